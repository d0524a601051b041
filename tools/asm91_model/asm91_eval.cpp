// Measures the 91-point finder of a configuration text against dlib's
// annotated faces: the landmarks that coincide with dlib points, as a mean
// error in inter-eye distances per face and per landmark group. Used to tune
// the model tool's parameters by leaving training photos out (README.md).
//
//   asm91_eval <configuration .xml> <annotations .xml> <faces dir> [options]
//     --upscale F     run the finder on the images enlarged F times (default 1)
//     --eyes          start every face from its annotated eye centres instead
//                     of the cascade's proposals
//     --only NAME     only faces of this photo (repeatable)
//     --verbose       one line per face
#include "Face91.h"
#include "VuzaDozuru_SDK.h"
#include "core/XMLDocument.h"
#include "features/ModuleHandles.h"
#include "vuzadozuru/VuzaDozuru_SDK_Lib.h"
#include "image/Image.h"
#include "shapes/SearchEngines.h"
#include "shapes/Shape2D.h"
#include "shapes/XML_ShapeModel_Parser.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using face91::P;

namespace {
double dist(const P& a, const P& b) { return std::hypot(a.x - b.x, a.y - b.y); }
// Mean of the 8 points of an eye ring starting at `first`; 16 is the right eye and 24 the left, so
// it gives an eye centre for either the true or the found shape.
P centre(const std::vector<P>& s, int first)
{
    P c;
    for (int i = first; i < first + 8; ++i) c.x += s[size_t(i)].x / 8, c.y += s[size_t(i)].y / 8;
    return c;
}
// Reporting group of a 91-point landmark by index range. Only landmarks with a dlib index reach
// it, so the head top (84-90) never does, and "nose" collects only 35, 39 and 43.
const char* group(int i)
{
    if (i >= 67 && i <= 83) return "outline";
    if (i >= 47 && i <= 66) return "lips";
    if (i >= 16 && i <= 31) return "eyes";
    if (i <= 15) return "brows";
    return "nose";
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: asm91_eval <configuration .xml> <annotations .xml> <faces dir> [--upscale F] [--eyes] "
                     "[--only NAME]... [--verbose]\n";
        return 2;
    }
    double upscale = 1;
    // Two options are missing from the usage text. --truth starts the search engine alone from the
    // true shape, and --draw names a directory that receives one picture per matched face.
    bool fromEyes = false, verbose = false, fromTruth = false;
    std::set<std::string> only;
    std::string drawDir;
    int drawn = 0;
    // Options start after the three positional arguments. A value-taking option given last, with
    // no value after it, is reported as unknown.
    for (int a = 4; a < argc; ++a) {
        const std::string o = argv[a];
        if (o == "--upscale" && a + 1 < argc)
            upscale = std::stod(argv[++a]);
        else if (o == "--eyes")
            fromEyes = true;
        else if (o == "--only" && a + 1 < argc)
            only.insert(argv[++a]);
        else if (o == "--verbose")
            verbose = true;
        else if (o == "--truth")
            fromTruth = true;
        else if (o == "--draw" && a + 1 < argc)
            drawDir = argv[++a];
        else {
            std::cerr << "unknown option " << o << "\n";
            return 2;
        }
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    VuzaDozuru_SDK_Lib* lib = VuzaDozuru_SDK_Lib::create();
    {
        AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
        if (!doc->setText((text.str() + "\n").c_str())) {
            std::cerr << "configuration text does not parse\n";
            return 1;
        }
        AutoIObjectPtr<IXMLIterator> it = doc->parse();
        lib->parseVuzaDozuru_SDK(*it, P_USING_FP_CONFIG);
    }

    // The search engine alone, for searches that start at the true shape.
    AutoIObjectPtr<ISearchEngine> engine;
    AutoIObjectPtr<XMLDocument> engineDoc(XMLDocument::create());
    // With --truth the ASM3DSearchEngine element is cut out of the configuration text. It runs
    // from its opening tag through the closing tag, which is 20 characters long, hence b + 20.
    if (fromTruth) {
        const std::string t = text.str();
        const size_t a = t.find("<ASM3DSearchEngine"), b = t.find("</ASM3DSearchEngine>");
        const std::string element = t.substr(a, b + 20 - a) + "\n";
        engineDoc->setText(element.c_str());
        AutoIObjectPtr<IXMLIterator> it = engineDoc->parse();
        engine = parseSE(*it, P_USING_FP_CONFIG);
    }
    const std::vector<face91::AnnotatedFace> faces = face91::readDlibAnnotations(argv[2]);
    // pointSum holds, per landmark, the sum of errors over matched faces; groups maps a group name
    // to (error sum, count).
    std::vector<double> pointSum(91, 0.0);
    std::map<std::string, std::pair<double, int>> groups;
    double sum = 0;
    int matched = 0, considered = 0;
    std::string file;
    cv::Mat bgr;
    for (const face91::AnnotatedFace& face : faces) {
        if (!only.empty() && !only.count(face.file)) continue;
        ++considered;
        const std::vector<P> truth = face91::from68(face.points);
        // The unit of every error is the distance between the true eye-ring centres. For example,
        // a 3 px miss on a face whose eyes are 60 px apart counts as 0.05.
        const P tl = centre(truth, 24), tr = centre(truth, 16);
        const double eyes = dist(tl, tr);
        // The image is reloaded only when the file name changes, so faces of one photo that follow
        // each other share one load.
        const bool newImage = face.file != file;
        if (newImage) {
            file = face.file;
            cv::Mat original = cv::imread(std::string(argv[3]) + "/" + file, cv::IMREAD_COLOR);
            if (original.empty()) {
                std::cerr << "cannot read " << file << "\n";
                return 1;
            }
            // Only the image is enlarged. The truth stays in photo coordinates, and points given
            // to or read from the finder are scaled by upscale.
            if (upscale != 1)
                cv::resize(original, bgr, cv::Size(), upscale, upscale, cv::INTER_LINEAR);
            else
                bgr = original;
        }
        // The finder runs once per image, or once per face with --eyes; with --truth it never
        // runs.
        if ((newImage || fromEyes) && !fromTruth) {
            lib->SetImage(uint32_t(bgr.cols), uint32_t(bgr.rows), int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data);
            if (fromEyes)
                lib->SetEyes(uint32_t(std::lround(tl.x * upscale)), uint32_t(std::lround(tl.y * upscale)),
                             uint32_t(std::lround(tr.x * upscale)), uint32_t(std::lround(tr.y * upscale)));
            lib->FindObjects(0, 0, 0.0f, 0.0);
        }
        bool found = false;
        std::vector<P> searched;
        // The start shape is the true 91-point shape in the enlarged image. The search rectangle
        // is twice its bounding box and centred on it: x0 = 100 and w = 80 give rect.x = 60 and
        // width 160.
        if (fromTruth) {
            cv::Mat grey;
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            Image image;
            image.create_from_Mat(grey);
            AutoIObjectPtr<Shape2D> start(Shape2D::create());
            start->setPointCount(91);
            double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
            for (uint32_t i = 0; i < 91; ++i) {
                const P q{truth[i].x * upscale, truth[i].y * upscale};
                start->setPoint(i, {q.x, q.y});
                x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
            }
            start->setAnchorPointIndexes(face91::kAnchor1, face91::kAnchor2);
            const double w = x1 - x0, h = y1 - y0;
            Rect<int> rect;
            rect.x = int(x0 - w / 2), rect.y = int(y0 - h / 2), rect.width = int(2 * w), rect.height = int(2 * h);
            // The start shape is moved into the rectangle's frame before the engine is initialised
            // with that rectangle.
            start->translate(Vector2D{-double(rect.x), -double(rect.y)});
            engine->initSearchParameters(image, *start, rect);
            AutoIObjectPtr<Shape2D> result = engine->search();
            searched.resize(91);
            for (uint32_t i = 0; i < 91; ++i)
                searched[i] = {result->getPoint(i).x / upscale, result->getPoint(i).y / upscale};
        }
        // With --truth there is one result to score; otherwise each found object is tried until
        // one matches this face.
        const uint32_t candidates = fromTruth ? 1 : lib->GetObjectsCount();
        for (uint32_t j = 0; j < candidates && !found; ++j) {
            std::vector<P> s(91);
            if (fromTruth)
                s = searched;
            else
                for (uint32_t i = 0; i < 91; ++i) {
                    lib->GetObjectPoint(j, i, s[i].x, s[i].y);
                    s[i].x /= upscale, s[i].y /= upscale;
                }
            // A candidate matches only if both of its eye centres lie within half an eye distance
            // of the true ones, for example within 30 px when the eyes are 60 px apart.
            if (dist(centre(s, 24), tl) > 0.5 * eyes || dist(centre(s, 16), tr) > 0.5 * eyes) continue;
            double e = 0;
            int n = 0;
            // Only the 48 landmarks that coincide with dlib points are scored: the 11 listed
            // corners and centres, the 20 lip points and the 17 outline points. So n is never
            // zero.
            for (int i = 0; i < 91; ++i)
                if (face91::dlibIndexOf(i) >= 0) {
                    const double d = dist(s[size_t(i)], truth[size_t(i)]) / eyes;
                    e += d, ++n;
                    pointSum[size_t(i)] += d;
                    groups[group(i)].first += d, groups[group(i)].second++;
                }
            // Each matched face adds its mean error once, and the summary divides the total by the
            // number of matches.
            sum += e / n;
            ++matched;
            found = true;
            if (verbose) std::printf("%s eyes %.0f px: error %.3f\n", face.file.c_str(), eyes, e / n);
            // The view is taken from the photo before enlargement. The box is 3 eye distances wide
            // and 3.2 high, starting one eye distance left of and above the right eye centre, and
            // it is scaled so that the eyes end up 200 px apart.
            if (!drawDir.empty()) {
                cv::Mat view;
                const double z = 200 / eyes;
                const cv::Rect box(int(tr.x - eyes), int(tr.y - eyes), int(3 * eyes), int(3.2 * eyes));
                cv::Mat original = cv::imread(std::string(argv[3]) + "/" + file, cv::IMREAD_COLOR);
                cv::Mat padded;
                // The 200 px border keeps the box inside the image for faces near an edge; the box
                // is shifted by the same 200 px on the next line.
                cv::copyMakeBorder(original, padded, 200, 200, 200, 200, cv::BORDER_CONSTANT);
                cv::resize(padded(box + cv::Point(200, 200)), view, cv::Size(), z, z, cv::INTER_CUBIC);
                for (int i = 0; i < 91; ++i) {
                    auto at = [&](const P& q) { return cv::Point(int((q.x - box.x) * z), int((q.y - box.y) * z)); };
                    if (face91::dlibIndexOf(i) >= 0) {
                        // Green dots mark the true points and yellow lines run to the found ones.
                        // Red dots mark all 91 found points, resampled ones included.
                        cv::circle(view, at(truth[size_t(i)]), 3, cv::Scalar(0, 255, 0), -1);
                        cv::line(view, at(truth[size_t(i)]), at(s[size_t(i)]), cv::Scalar(0, 255, 255), 1);
                    }
                    cv::circle(view, at(s[size_t(i)]), 2, cv::Scalar(0, 0, 255), -1);
                }
                cv::imwrite(drawDir + "/face" + std::to_string(drawn++) + ".png", view);
            }
        }
        if (!found && verbose) std::printf("%s eyes %.0f px: not found\n", face.file.c_str(), eyes);
    }
    std::printf("found %d of %d faces; mean error %.4f eye distances\n", matched, considered,
                matched ? sum / matched : 0.0);
    // Groups print in the map's alphabetical order. A group exists only once a face has matched,
    // so its count is never zero.
    for (const auto& g : groups) std::printf("  %-8s %.4f\n", g.first.c_str(), g.second.first / g.second.second);
    if (verbose && matched) {
        std::printf("per landmark:");
        // Per-landmark means divide by matched faces, since each matched face adds one error to
        // every scored landmark.
        for (int i = 0; i < 91; ++i)
            if (face91::dlibIndexOf(i) >= 0) std::printf(" %d:%.3f", i, pointSum[size_t(i)] / matched);
        std::printf("\n");
    }
    lib->destroy();
    return 0;
}
