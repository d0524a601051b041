// Debug drawings of shapes on images.
#include "shapes/Shape2D.h"
#include "shapes/ShapeTopology.h"

#include "image/Image.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {
// Wraps the Image's pixel buffer without copying, so drawing on the result changes the Image
// itself.
cv::Mat view(Image& image) { return cv::cvarrToMat(image.getIplImage()); }
}

void ShapeToImage(Image& image, const Shape2D& shape)
{
    const double x0 = shape.minX(), y0 = shape.minY();
    // Each size is the rounded extent plus one, so x from 10.2 to 20.6 gives floor(10.4 + 0.5) + 1
    // = 11 columns. The shape is shifted so that its minimum corner lands on pixel (0, 0).
    const unsigned width = unsigned(std::floor(shape.maxX() - x0 + 0.5)) + 1;
    const unsigned height = unsigned(std::floor(shape.maxY() - y0 + 0.5)) + 1;
    image.recreate(width, height, Image::FORMAT_8U, 1);
    cv::Mat m = view(image);
    m.setTo(cv::Scalar(255));
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        const cv::Point c(int(std::floor(p.x - x0 + 0.5)), int(std::floor(p.y - y0 + 0.5)));
        // Each point is a 3x3 square outline, clipped at the canvas edges.
        cv::rectangle(m, c - cv::Point(1, 1), c + cv::Point(1, 1), cv::Scalar(0));
    }
}

void ShapeToImage(const char* path, const Shape2D& shape)
{
    // The temporary image is released by AutoIObjectPtr after saving.
    AutoIObjectPtr<Image> image(Image::create());
    ShapeToImage(*image, shape);
    image->save(path);
}

void ShapeTopologyAsImage(Image& image, const Shape2D& shape, bool drawIndexes, double normalLength)
{
    // Draws in place at the points' own coordinates, unlike ShapeToImage, which shifts and
    // resizes.
    if (!image.isValid() || image.getChannelCount() != 3 || image.getFormat() != Image::FORMAT_8U)
        throw std::invalid_argument("Shape2D - Invalid image passed to ShapeTopologyAsImage");
    cv::Mat m = view(image);
    const ShapeTopology* topology = shape.getTopology();
    for (uint32_t i = 0; i < shape.getPointCount(); ++i) {
        const Point2D p = shape.getPoint(i);
        const cv::Point c(int(std::lround(p.x)), int(std::lround(p.y)));
        cv::circle(m, c, 2, cv::Scalar(0, 255, 0), cv::FILLED);
        if (drawIndexes)
            cv::putText(m, std::to_string(i), c + cv::Point(3, -3), cv::FONT_HERSHEY_PLAIN, 0.7,
                        cv::Scalar(255, 255, 0));
        // Points past the topology's count get only a dot and a label, because both the link and
        // the normal come from the topology.
        if (!topology || int64_t(i) >= int64_t(topology->getNumPoints())) continue;
        const PointLinks& links = topology->getPointLinks(int32_t(i));
        // A negative next index, or one past the shape's last point, draws no link.
        if (links.next >= 0 && uint32_t(links.next) < shape.getPointCount()) {
            const Point2D q = shape.getPoint(uint32_t(links.next));
            cv::line(m, c, cv::Point(int(std::lround(q.x)), int(std::lround(q.y))), cv::Scalar(255, 0, 0));
        }
        // A normalLength of zero or less turns the arrows off; otherwise the tip is p plus the
        // unit normal times normalLength.
        if (normalLength > 0) {
            const Vector2D n = shape.getNormal(i);
            const cv::Point tip(int(std::lround(p.x + n.x * normalLength)), int(std::lround(p.y + n.y * normalLength)));
            cv::arrowedLine(m, c, tip, cv::Scalar(0, 0, 255));
        }
    }
}

void ShapeTopologyAsImage(const Image& image, const Shape2D& shape, bool drawIndexes, double normalLength,
                          Image& result)
{
    if (!image.isValid() || image.getFormat() != Image::FORMAT_8U ||
        (image.getChannelCount() != 1 && image.getChannelCount() != 3))
        throw std::invalid_argument("Shape2D - Invalid image passed to ShapeTopologyAsImage");
    // The result is recreated before it is wrapped, so target already has the size and type of the
    // output and the conversion or copy writes into result's own pixels; the input image is left
    // unchanged.
    result.recreate(image.getWidth(), image.getHeight(), Image::FORMAT_8U, 3);
    cv::Mat source = cv::cvarrToMat(image.getIplImage());
    cv::Mat target = view(result);
    if (image.getChannelCount() == 1)
        cv::cvtColor(source, target, cv::COLOR_GRAY2RGB);
    else
        source.copyTo(target);
    ShapeTopologyAsImage(result, shape, drawIndexes, normalLength);
}

void SaveShapeTopologyAsImage(const char* path, const Image& image, const Shape2D& shape, bool drawIndexes,
                              double normalLength)
{
    AutoIObjectPtr<Image> copy(Image::create());
    ShapeTopologyAsImage(image, shape, drawIndexes, normalLength, *copy);
    copy->save(path);
}
