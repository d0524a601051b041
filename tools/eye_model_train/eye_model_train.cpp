// Trains the eye model of the "mobile" face finder: a cascade of regression trees
// (dlib's shape_predictor_trainer) that places the two eyes inside a face box, and
// writes it zlib-compressed. The build makes the finder's model with it.
//
// Data: the photos that Debian packages ship (libdlib19.1's examples/faces/*.jpg,
// python3-skimage's astronaut.png and camera.png) and libdlib19.1's face chips of
// five more people (examples/johns, 55 chips of 150 x 150, their edges carried 75
// pixels outwards). Teacher: dlib's HOG detector (upsampled once) and
// libdlib-data's 68-point predictor. The model learns 19 of the teacher's points
// (kPoints): the four eyelid points of each eye, whose mean is the eye centre
// (43, 44, 46, 47 and 37, 38, 40, 41), the eye corners, five nose points and the
// middle of each brow. A model of the eye centres alone placed them as well on
// average but tilted its eye line more often: with the other points the fit keeps
// the eyes' line in the face's frame.
//
// Per photo, kFramesPerPhoto (per chip kFramesPerChip) frames of 640 x 480 are made
// around a randomly chosen face: zoomed so that its eyes lie 24 to 130 pixels apart,
// tilted by up to 24 degrees either way, mirrored half of the time, with gain and
// offset changes, and half of them blurred (a Gaussian of 0.5 to 2 pixels: video
// frames are often soft, and a model that learnt on sharp frames alone tilted its
// eye line on them more often; seeded, so a run makes the same frames). On each frame
// the teacher's 68-point predictor runs in the photo's face boxes carried onto the
// frame. The training boxes are those the finder meets:
//   - search boxes: the boxes of the finder's face cascade (opencv-data's
//     frontalface_alt as tools/cascade_convert strips it, run by OpenCV's
//     CascadeClassifier at step 1.1 with 2 neighbours and 48-pixel faces), each
//     given the teacher face whose eyes it holds;
//   - track boxes: the box a track puts around the eyes of the previous frame
//     (eye distance 0.42 of the side, eyes 0.376 of the side down), shifted by up
//     to 8 % of the side and scaled by 0.9 to 1.1.
// With --hold-out K the model is trained on the photos of the other folds only
// (tools/eye_model_train/eye_photos.h), so that tools/finder_eval can measure it
// on faces it has not seen.
//
// Trainer: 12 cascade levels of 60 trees of depth 4, 200 candidate pixels per
// level drawn around the eyes (0.2 of the box beyond them), shrinkage 0.1,
// oversampling 10 with a translation jitter of 0.1, seed "lumivex eyes".
//
// The build runs it (src/vuzadozuru/CMakeLists.txt); the same inputs and the same
// number of threads give the same bytes.
//
// Usage: eye_model_train DLIB_DAT FACE_CASCADE OUTPUT [--threads N] [--hold-out K]
//                        [--verbose]
//   DLIB_DAT      /usr/share/dlib/shape_predictor_68_face_landmarks.dat
//   FACE_CASCADE  the stripped face cascade as OpenCV XML (tools/cascade_convert)
//   OUTPUT        the zlib-compressed serialised predictor
//   --verbose     the teacher's faces per photo, the training boxes and the model's
//                 size on standard output (a build runs it quietly: only a failure
//                 is written, on standard error)
// PNG photos are read with LodePNG (8-bit RGB, the values OpenCV's reader gives):
// libpng under OpenCV's reader writes warnings such as "iCCP: known incorrect sRGB
// profile" to standard error.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor_trainer.h>
#include <dlib/opencv.h>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <zlib.h>

#include "eye_photos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kFramesPerPhoto = 40, kFramesPerChip = 10;
// Where the face cascade's boxes and a track's boxes hold the eyes.
const double kBoxEyeX = 0.29, kBoxEyeY = 0.376;

// The teacher's points the model learns: each eye's four eyelid points (the
// subject's left eye first, as EyeModel reads them), then the eye corners, the
// nose and the middle of the brows, which hold the eyes' line when an eye alone
// is unclear.
const int kPoints[] = {43, 44, 46, 47, 37, 38, 40, 41, 36, 39, 42, 45, 27, 30, 31, 33, 35, 19, 24};

struct Face {
    dlib::rectangle box;              // the teacher's box
    cv::Point2d left, right;          // subject's eyes (left at the larger x)
    std::vector<dlib::point> points;  // kPoints
    double iod() const { return std::hypot(left.x - right.x, left.y - right.y); }
};

cv::Point2d meanOf(const dlib::full_object_detection& s, int a, int b, int c, int d)
{
    return {(s.part(a).x() + s.part(b).x() + s.part(c).x() + s.part(d).x()) / 4.0,
            (s.part(a).y() + s.part(b).y() + s.part(c).y() + s.part(d).y()) / 4.0};
}

Face faceOf(const dlib::full_object_detection& s, const dlib::rectangle& r)
{
    Face f;
    f.box = r;
    f.left = meanOf(s, 43, 44, 46, 47);
    f.right = meanOf(s, 37, 38, 40, 41);
    for (int i : kPoints) f.points.push_back(s.part(unsigned(i)));
    return f;
}

struct Sample {
    int image = 0;
    dlib::rectangle box;
    cv::Point2d left, right;
    std::vector<dlib::point> points;
    bool track = false;
};

struct Source {
    std::string path;
    int fold;   // eye_photos.h; -1: training only
    bool chip;  // a face chip of kEyeChipFolders
};

struct Data {
    std::vector<Source> sources;
    dlib::array<dlib::array2d<unsigned char>> images;
    std::vector<int> photoOf;  // per image
    std::vector<Sample> samples;
};

dlib::rectangle eyeBox(const cv::Point2d& left, const cv::Point2d& right, double scale, double dx, double dy)
{
    const double iod = std::hypot(left.x - right.x, left.y - right.y);
    const double side = iod / (1 - 2 * kBoxEyeX) * scale;
    const cv::Point2d mid = (left + right) * 0.5;
    const double x0 = mid.x - side / 2 + dx * side, y0 = mid.y - kBoxEyeY * side + dy * side;
    return dlib::rectangle(long(std::lround(x0)), long(std::lround(y0)), long(std::lround(x0 + side)),
                           long(std::lround(y0 + side)));
}

// The photo as 8-bit BGR; empty when it cannot be read.
cv::Mat readPhoto(const std::string& path)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> file;
    if (lodepng::load_file(file, path) != 0) return {};
    if (file.size() < sizeof signature || std::memcmp(file.data(), signature, sizeof signature) != 0)
        return cv::imdecode(file, cv::IMREAD_COLOR);
    std::vector<unsigned char> rgb;
    unsigned width = 0, height = 0;
    if (lodepng::decode(rgb, width, height, file, LCT_RGB, 8) != 0 || width == 0 || height == 0) return {};
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(int(height), int(width), CV_8UC3, rgb.data()), bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

void makeData(Data& data, dlib::shape_predictor& teacher, const char* cascadeFile, bool verbose)
{
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    cv::CascadeClassifier cascade(cascadeFile);
    if (cascade.empty()) throw std::runtime_error(std::string("cannot read ") + cascadeFile);
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t p = 0; p < data.sources.size(); ++p) {
        const char* const path = data.sources[p].path.c_str();
        cv::Mat photo = readPhoto(path);
        if (photo.empty()) throw std::runtime_error(std::string("missing ") + path);
        // a face chip is cut close around the face: its edges are carried outwards
        // so that the face cascade and the teacher find the face whole
        if (data.sources[p].chip) cv::copyMakeBorder(photo, photo, 75, 75, 75, 75, cv::BORDER_REPLICATE);
        cv::Mat grey;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        dlib::array2d<unsigned char> up;
        dlib::assign_image(up, dlib::cv_image<unsigned char>(grey));
        dlib::pyramid_up(up);
        std::vector<Face> faces;
        for (const dlib::rectangle& r2 : detector(up)) {
            const dlib::rectangle r(r2.left() / 2, r2.top() / 2, r2.right() / 2, r2.bottom() / 2);
            faces.push_back(faceOf(teacher(dlib::cv_image<unsigned char>(grey), r), r));
        }
        if (verbose && !data.sources[p].chip)
            std::printf("%s: %zu teacher faces\n", std::strrchr(path, '/') + 1, faces.size());
        if (faces.empty()) continue;
        for (int k = 0; k < (data.sources[p].chip ? kFramesPerChip : kFramesPerPhoto); ++k) {
            const Face& target = faces[size_t(u(rng) * double(faces.size())) % faces.size()];
            const double iod = std::exp(std::log(24.0) + u(rng) * (std::log(130.0) - std::log(24.0)));
            const double zoom = iod / std::max(1.0, target.iod());
            const double tilt = (u(rng) * 2 - 1) * 24;
            const bool mirror = u(rng) < 0.5;
            const cv::Point2d centre = (target.left + target.right) * 0.5;
            const cv::Point2d where(120 + u(rng) * 400, 100 + u(rng) * 260);
            cv::Mat m = cv::getRotationMatrix2D(centre, tilt, zoom);
            m.at<double>(0, 2) += where.x - centre.x;
            m.at<double>(1, 2) += where.y - centre.y;
            if (mirror) {
                m.row(0) *= -1;
                m.at<double>(0, 2) += 639;
            }
            cv::Mat frame;
            cv::warpAffine(photo, frame, m, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            const double gain = 0.6 + 0.8 * u(rng), offset = (u(rng) * 2 - 1) * 30;
            frame.convertTo(frame, -1, gain, offset);
            if (u(rng) < 0.5) cv::GaussianBlur(frame, frame, cv::Size(0, 0), 0.5 + 1.5 * u(rng));
            cv::Mat frameGrey;
            cv::cvtColor(frame, frameGrey, cv::COLOR_BGR2GRAY);
            const dlib::cv_image<unsigned char> view(frameGrey);

            // the teacher's faces on the frame, from the photo's boxes carried over
            std::vector<Face> onFrame;
            for (const Face& f : faces) {
                const cv::Point2d c((f.box.left() + f.box.right()) / 2.0, (f.box.top() + f.box.bottom()) / 2.0);
                const cv::Point2d q(m.at<double>(0, 0) * c.x + m.at<double>(0, 1) * c.y + m.at<double>(0, 2),
                                    m.at<double>(1, 0) * c.x + m.at<double>(1, 1) * c.y + m.at<double>(1, 2));
                const double half = f.box.width() * zoom / 2;
                if (q.x - half < 0 || q.y - half < 0 || q.x + half > 639 || q.y + half > 479 || half < 10) continue;
                const dlib::rectangle r(long(q.x - half), long(q.y - half), long(q.x + half), long(q.y + half));
                onFrame.push_back(faceOf(teacher(view, r), r));
            }
            if (onFrame.empty()) continue;
            const int image = int(data.images.size());
            data.images.resize(data.images.size() + 1);
            dlib::assign_image(data.images.back(), view);
            data.photoOf.push_back(int(p));

            std::vector<cv::Rect> hits;
            cascade.detectMultiScale(frameGrey, hits, 1.1, 2, 0, cv::Size(48, 48));
            for (const cv::Rect& hit : hits) {
                const cv::Rect2d box(hit);
                const double l = box.x, t = box.y, r = box.x + box.width, b = box.y + box.height;
                // the teacher face whose eyes the box holds, nearest to where the box puts them
                int best = -1;
                double bestD = 0.3 * box.width;
                for (size_t j = 0; j < onFrame.size(); ++j) {
                    if (!box.contains(onFrame[j].left) || !box.contains(onFrame[j].right)) continue;
                    const cv::Point2d expected(l + 0.5 * box.width, t + kBoxEyeY * box.height);
                    const double dd = cv::norm((onFrame[j].left + onFrame[j].right) * 0.5 - expected);
                    if (dd < bestD) bestD = dd, best = int(j);
                }
                if (best < 0) continue;
                Sample s;
                s.image = image;
                s.box = dlib::rectangle(long(std::lround(l)), long(std::lround(t)), long(std::lround(r)),
                                        long(std::lround(b)));
                s.left = onFrame[size_t(best)].left;
                s.right = onFrame[size_t(best)].right;
                s.points = onFrame[size_t(best)].points;
                data.samples.push_back(s);
            }
            for (const Face& f : onFrame) {
                if (f.iod() < 20) continue;
                Sample s;
                s.image = image;
                s.box = eyeBox(f.left, f.right, 0.9 + 0.2 * u(rng), (u(rng) * 2 - 1) * 0.08, (u(rng) * 2 - 1) * 0.08);
                s.left = f.left;
                s.right = f.right;
                s.points = f.points;
                s.track = true;
                data.samples.push_back(s);
            }
        }
    }
}

dlib::shape_predictor train(const Data& data, const std::vector<bool>& use, unsigned threads)
{
    // dlib's trainer wants one list of objects per image: the unused images get none.
    std::vector<std::vector<dlib::full_object_detection>> objects(data.images.size());
    for (size_t i = 0; i < data.samples.size(); ++i) {
        if (!use[i]) continue;
        const Sample& s = data.samples[i];
        objects[size_t(s.image)].push_back(dlib::full_object_detection(s.box, s.points));
    }
    dlib::shape_predictor_trainer trainer;
    trainer.set_cascade_depth(12);
    trainer.set_num_trees_per_cascade_level(60);
    trainer.set_tree_depth(4);
    trainer.set_feature_pool_size(200);
    trainer.set_nu(0.1);
    trainer.set_oversampling_amount(10);
    trainer.set_oversampling_translation_jitter(0.1);
    trainer.set_padding_mode(dlib::shape_predictor_trainer::landmark_relative);
    trainer.set_feature_pool_region_padding(0.2);
    trainer.set_random_seed("lumivex eyes");
    trainer.set_num_threads(threads);
    return trainer.train(data.images, objects);
}

std::string bytesOf(const dlib::shape_predictor& sp)
{
    std::ostringstream raw;
    dlib::serialize(sp, raw);
    return raw.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DLIB_DAT FACE_CASCADE OUTPUT [--threads N] [--hold-out K] [--verbose]\n",
                     argv[0]);
        return 2;
    }
    unsigned threads = 1;
    int holdOut = -1;
    bool verbose = false;
    for (int a = 4; a < argc; ++a) {
        if (std::strcmp(argv[a], "--verbose") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[a], "--threads") == 0 && a + 1 < argc) {
            threads = unsigned(std::max(1, std::atoi(argv[++a])));
        } else if (std::strcmp(argv[a], "--hold-out") == 0 && a + 1 < argc) {
            holdOut = std::atoi(argv[++a]);
            if (holdOut < 0 || holdOut >= kEyeFolds) {
                std::fprintf(stderr, "--hold-out: a fold from 0 to %d\n", kEyeFolds - 1);
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[a]);
            return 2;
        }
    }
    try {
        cv::setNumThreads(1);
        dlib::shape_predictor teacher;
        dlib::deserialize(argv[1]) >> teacher;
        Data data;
        for (const EyePhoto& photo : kEyePhotos) data.sources.push_back(Source{photo.path, photo.fold, false});
        for (const char* folder : kEyeChipFolders) {
            std::vector<cv::String> files;
            cv::glob(std::string(folder) + "/*.jpg", files);  // sorted
            if (files.empty()) throw std::runtime_error(std::string("no face chips in ") + folder);
            for (const cv::String& file : files) data.sources.push_back(Source{file, -1, true});
        }
        makeData(data, teacher, argv[2], verbose);
        std::vector<bool> use(data.samples.size());
        size_t searches = 0, tracks = 0;
        for (size_t i = 0; i < data.samples.size(); ++i) {
            use[i] = data.sources[size_t(data.photoOf[size_t(data.samples[i].image)])].fold != holdOut;
            if (use[i]) (data.samples[i].track ? tracks : searches)++;
        }
        if (verbose) {
            std::printf("%zu frames; training on %zu search boxes and %zu track boxes", data.images.size(), searches,
                        tracks);
            if (holdOut >= 0) std::printf(" (fold %d held out)", holdOut);
            std::printf("\n");
        }
        const dlib::shape_predictor sp = train(data, use, threads);

        const std::string bytes = bytesOf(sp);
        uLongf packedSize = compressBound(uLong(bytes.size()));
        std::vector<Bytef> packed(packedSize);
        if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()),
                      9) != Z_OK)
            throw std::runtime_error("zlib failed");
        // written beside, then renamed: a build never sees half a model
        const std::string partial = std::string(argv[3]) + ".partial";
        std::ofstream out(partial, std::ios::binary);
        out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packedSize));
        out.close();
        if (!out || std::rename(partial.c_str(), argv[3]) != 0) {
            std::remove(partial.c_str());
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
        }
        if (verbose)
            std::printf("model: %zu bytes, %lu compressed, written to %s\n", bytes.size(), (unsigned long)packedSize,
                        argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "eye_model_train: %s\n", e.what());
        return 1;
    }
    return 0;
}
