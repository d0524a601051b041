#include "vuzadozuru/EyeModel.h"

#include "image/Image.h"
#include "image/ImageGetData.h"
#include "vuzadozuru/LandmarkModelCache.h"

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <istream>
#include <mutex>
#include <streambuf>
#include <vector>

namespace Quelix {
namespace FinderEyeModel {
extern const unsigned char eye_model[];
extern const uint64_t eye_model_size;
}  // namespace FinderEyeModel
}  // namespace Quelix

namespace {

const double kBoxEyeX = 0.29, kBoxEyeY = 0.376;
const double kScales = 0.1;
// The largest box side at which the second fit runs (the model learnt on boxes of
// about 60 to 310 pixels).
const double kMaxSide = 320;

class ByteRangeBuffer : public std::streambuf {
public:
    ByteRangeBuffer(char* data, std::size_t size) { setg(data, data, data + size); }
};

// A zlib stream inflated; false on a damaged stream or one larger than 16 MB.
bool inflateModel(const unsigned char* data, std::size_t size, std::vector<char>& out)
{
    if (data == nullptr || size > (64u << 20)) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    unsigned char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out.size() > (16u << 20)) status = Z_MEM_ERROR;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}
}  // namespace

// The parts of a serialised dlib shape_predictor (version 1), in its order. The
// fit is dlib's, except that the points stay in sub-pixel precision (dlib's own
// operator rounds them to whole pixels, a sixth of a degree of roll per pixel
// on a face whose eyes lie 30 pixels apart).
struct EyeModel::Trees {
    dlib::matrix<float, 0, 1> initial;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;

    template <class View> void fit(const View& img, const dlib::rectangle& rect, Point2D& left, Point2D& right) const
    {
        using namespace dlib::impl;
        dlib::matrix<float, 0, 1> shape = initial;
        std::vector<float> pixels;
        for (size_t level = 0; level < forests.size(); ++level) {
            extract_feature_pixel_values(img, rect, shape, initial, anchors[level], deltas[level], pixels);
            unsigned long leaf = 0;
            for (const regression_tree& tree : forests[level]) shape += tree(pixels, leaf);
        }
        // two points: the eye centres; more: each eye's four eyelid points first
        // (the subject's left eye, then the right one), the eye centre their mean
        const dlib::point_transform_affine toImage = unnormalizing_tform(rect);
        const long n = shape.size() / 2, per = n == 2 ? 1 : 4;
        dlib::dpoint a(0, 0), b(0, 0);
        for (long i = 0; i < per; ++i) {
            a += toImage(dlib::dpoint(location(shape, unsigned(i))));
            b += toImage(dlib::dpoint(location(shape, unsigned(per + i))));
        }
        left = Point2D{a.x() / double(per), a.y() / double(per)};
        right = Point2D{b.x() / double(per), b.y() / double(per)};
    }
};

EyeModel::EyeModel() : trees_(new Trees) {}
EyeModel::~EyeModel() = default;

std::shared_ptr<const EyeModel> EyeModel::fromBytes(const char* data, std::size_t size)
{
    Quelix::CheckShapePredictorStream(data, size);
    std::shared_ptr<EyeModel> model(new EyeModel);
    ByteRangeBuffer buffer(const_cast<char*>(data), size);
    std::istream in(&buffer);
    int version = 0;
    Trees& t = *model->trees_;
    dlib::deserialize(version, in);
    dlib::deserialize(t.initial, in);
    dlib::deserialize(t.forests, in);
    dlib::deserialize(t.anchors, in);
    dlib::deserialize(t.deltas, in);
    const long points = t.initial.size() / 2;
    if (version != 1 || t.initial.size() % 2 != 0 || (points != 2 && points < 8) ||
        t.anchors.size() != t.forests.size() || t.deltas.size() != t.forests.size())
        throw dlib::serialization_error("not an eye model");
    return model;
}

std::shared_ptr<const EyeModel> EyeModel::fromCompressed(const unsigned char* data, std::size_t size)
{
    std::vector<char> bytes;
    if (!inflateModel(data, size, bytes)) return nullptr;
    try {
        return fromBytes(bytes.data(), bytes.size());
    } catch (const dlib::serialization_error&) {
        return nullptr;
    }
}

namespace {
std::mutex builtinLock;
std::shared_ptr<const EyeModel> replacement;
}  // namespace

std::shared_ptr<const EyeModel> EyeModel::builtin()
{
    static std::shared_ptr<const EyeModel> model;
    static bool tried = false;
    std::lock_guard<std::mutex> lock(builtinLock);
    if (replacement) return replacement;
    if (tried) return model;
    tried = true;
    model = fromCompressed(Quelix::FinderEyeModel::eye_model, Quelix::FinderEyeModel::eye_model_size);
    return model;
}

void EyeModel::replaceBuiltin(std::shared_ptr<const EyeModel> model)
{
    std::lock_guard<std::mutex> lock(builtinLock);
    replacement = std::move(model);
}

void EyeModel::boxAroundEyes(const Point2D& l, const Point2D& r, double& left, double& top, double& right,
                             double& bottom)
{
    const double side = std::hypot(l.x - r.x, l.y - r.y) / (1 - 2 * kBoxEyeX);
    left = (l.x + r.x) / 2 - side / 2;
    top = (l.y + r.y) / 2 - kBoxEyeY * side;
    right = left + side;
    bottom = top + side;
}

bool EyeModel::locate(const Image& grey, double left, double top, double right, double bottom, Point2D& leftEye,
                      Point2D& rightEye, double* spread) const
{
    if (!grey.isValid() || grey.getFormat() != Image::FORMAT_8U || grey.getChannelCount() != 1) return false;
    const unsigned char* px = ImageGetData::getData<unsigned char>(grey.getFormat(), grey.getIplImage());
    return locate(px, static_cast<int>(grey.getWidth()), static_cast<int>(grey.getHeight()), grey.getStride(), left,
                  top, right, bottom, leftEye, rightEye, spread);
}

bool EyeModel::locate(const unsigned char* pixels, int width, int height, std::size_t stride, double left, double top,
                      double right, double bottom, Point2D& leftEye, Point2D& rightEye, double* spread) const
{
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    const cv::Mat header(height, width, CV_8UC1, const_cast<unsigned char*>(pixels), stride);
    const dlib::cv_image<unsigned char> view(header);
    const double limit = 8.0 * (double(width) + double(height));
    Point2D l, r, firstL, firstR;
    for (int pass = 0; pass < 2; ++pass) {
        const double cx = (left + right) / 2, cy = (top + bottom) / 2;
        if (!(right - left >= 8 && bottom - top >= 8 && right - left <= limit && bottom - top <= limit)) return false;
        if (!(cx >= 0 && cy >= 0 && cx < width && cy < height)) return false;
        if (pass == 0) {
            trees_->fit(view,
                        dlib::rectangle(std::lround(left), std::lround(top), std::lround(right), std::lround(bottom)),
                        l, r);
        } else {
            // The face turned upright on the eyes of the first fit: the mean of the
            // fits in the box around those eyes, in that box grown and shrunk by
            // kScales about its centre, and of the same fits on the mirrored face,
            // mirrored back, then turned back into the image. On faces the model
            // has not seen, the six fits place the eyes closer than one fit (0.053
            // to 0.050 eye distances), and turning the face upright first brings
            // a few more rolls within 3 degrees of the teacher's.
            // (A face larger than the model's training faces is turned at a scale
            // that makes its box kMaxSide pixels wide.)
            const double zoom = std::max(1.0, (right - left) / kMaxSide), side = (right - left) / zoom;
            const double angle = std::atan2(l.y - r.y, l.x - r.x);
            const double c = zoom * std::cos(angle), s = zoom * std::sin(angle);
            const int n = int(std::ceil(2 * side)) | 1;
            const double half = (n - 1) / 2.0;
            const Point2D mid{(l.x + r.x) / 2, (l.y + r.y) / 2};
            // image point = mid + zoom R (crop point - (half, half))
            const cv::Matx23d toImage(c, -s, mid.x - c * half + s * half, s, c, mid.y - s * half - c * half);
            cv::Mat upright, flipped;
            cv::warpAffine(header, upright, toImage, cv::Size(n, n), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                           cv::BORDER_REPLICATE);
            cv::flip(upright, flipped, 1);
            const dlib::cv_image<unsigned char> straight(upright), mirror(flipped);
            const double w1 = n - 1, cx2 = half, top2 = half - kBoxEyeY * side, cy2 = top2 + side / 2;
            const double scales[3] = {1.0, 1.0 - kScales, 1.0 + kScales};
            const int ns = 3;
            Point2D sumL{0, 0}, sumR{0, 0};
            for (int k = 0; k < ns; ++k) {
                const double h = side * scales[k] / 2;
                const double bl = cx2 - h, br = cx2 + h, bt = cy2 - (cy2 - top2) * scales[k], bb = bt + 2 * h;
                Point2D a, b, ml, mr;
                trees_->fit(straight,
                            dlib::rectangle(std::lround(bl), std::lround(bt), std::lround(br), std::lround(bb)), a, b);
                trees_->fit(
                    mirror,
                    dlib::rectangle(std::lround(w1 - br), std::lround(bt), std::lround(w1 - bl), std::lround(bb)), ml,
                    mr);
                sumL = Point2D{sumL.x + a.x + w1 - mr.x, sumL.y + a.y + mr.y};
                sumR = Point2D{sumR.x + b.x + w1 - ml.x, sumR.y + b.y + ml.y};
            }
            const Point2D ul{sumL.x / (2 * ns), sumL.y / (2 * ns)}, ur{sumR.x / (2 * ns), sumR.y / (2 * ns)};
            l = Point2D{toImage(0, 0) * ul.x + toImage(0, 1) * ul.y + toImage(0, 2),
                        toImage(1, 0) * ul.x + toImage(1, 1) * ul.y + toImage(1, 2)};
            r = Point2D{toImage(0, 0) * ur.x + toImage(0, 1) * ur.y + toImage(0, 2),
                        toImage(1, 0) * ur.x + toImage(1, 1) * ur.y + toImage(1, 2)};
        }
        boxAroundEyes(l, r, left, top, right, bottom);
        if (pass == 0) firstL = l, firstR = r;
    }
    leftEye = l;
    rightEye = r;
    if (spread) {
        const double iod = std::max(1e-9, std::hypot(l.x - r.x, l.y - r.y));
        *spread =
            std::max(std::hypot(l.x - firstL.x, l.y - firstL.y), std::hypot(r.x - firstR.x, r.y - firstR.y)) / iod;
    }
    return true;
}
