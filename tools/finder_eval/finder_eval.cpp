// Measures the three face-finder configurations against dlib on the photos that
// Debian packages ship and on a video made from them, and prints one table.
//
// Reference: dlib's HOG face detector (upsampled once, so that the small faces of
// the group photos count) and its 68-point shape predictor (libdlib-data). A
// reference eye centre is the mean of the four eyelid points (37, 38, 40, 41 and
// 43, 44, 46, 47), as the 68-point face-point mapper places it; the reference roll
// is the angle of dlib's eye line; the reference yaw sign is the head's geometry:
// the nose tip (30) nearer to one jaw end than to the other (dlib 0 and 16), in
// outline widths.
//
// Photos: libdlib19.1's example photos (examples/faces/*.jpg) and python3-skimage's
// astronaut.png and camera.png, as they are. Video: per photo with a face, 24
// frames of 640 x 480 that follow its largest face with a camera that drifts,
// zooms (face 0.8 to 1.6 times its size in the photo, at least 40 eye-distance
// pixels) and tilts (-14 to 14 degrees) along smooth paths (seeded, so every run
// makes the same frames); dlib is run on every frame.
//
// Per configuration (0 "legacy", 1 "High Accuracy", 2 "mobile"), every face of
// ours is matched to the dlib face whose box overlaps its box most (intersection
// over union at least 0.25). Columns:
//   faces     faces found / dlib faces (on the same frames)
//   eye mean, eye p90   eye-centre error of every eye of every matched face,
//             in dlib's inter-eye distances
//   >0.25     share of matched faces with an eye further than 0.25 from dlib's
//   roll<=3   share of matched faces whose roll is within 3 degrees of dlib's eye line
//   yaw sign  matched faces turned 10 degrees or more by the geometry whose yaw has
//             the geometry's sign / all such faces (configurations 0 and 1)
//   ms/frame  time per 640 x 480 video frame, single thread
//   vs dlib   that time over dlib's HOG detector (no upsampling) + shape predictor
//   vs cv     that time over OpenCV's CascadeClassifier (haarcascade_frontalface_alt,
//             scale 1.1, 3 neighbours, 48-pixel minimum)
// Then the checks that must always hold: boxes with left < right and top < bottom,
// the same pose from two identical calls, detection of the large faces at every
// scale step from 1.05 to 1.25 (configuration 2; beside OpenCV's CascadeClassifier
// with the same face cascade, 2 neighbours and 48-pixel faces at the same steps,
// whose window grid misses some faces at the coarse steps), and configuration 2's tracking
// through each video (share of tracked faces with an eye further than 0.25 away).
//
// Held out: the "mobile" eye model is trained on the packaged photos, the same that
// this tool measures on. The held-out table measures configuration 2 with the
// models that eye_model_train makes without the photos of one fold
// (eye_photos.h): each photo, each video frame and each track is measured with
// the model that did not see its photo.
//
// Times are taken on a quiet machine only: the peers run interleaved with ours
// on the same frames, so the ratios bear some load, the milliseconds do not.
//
// Usage: finder_eval LANDMARK_MODEL_FILE DLIB_DAT [--quick] [--configs 210]
//   LANDMARK_MODEL_FILE  the packed model, as for VuzaDozuru_SDK_SetDataFile
//   DLIB_DAT             /usr/share/dlib/shape_predictor_68_face_landmarks.dat
//   --quick              photos only (no video, no tracking), one timing round
//   --configs            the configurations to measure, in that order
//   --track-detail       one line per tracked face (box, eyes, error)
//   --folds PREFIX       the held-out eye models PREFIX0.dat.z, PREFIX1.dat.z (default:
//                        those the build target eye_model_folds makes)
//   --held-out-only      the held-out rows of configuration 2 alone (no timing, no
//                        built-in model, no checks): for trying eye models
#include "VuzaDozuru_SDK.h"
#include "vuzadozuru/EyeModel.h"

#include "eye_photos.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml";
const double kPi = 3.14159265358979323846;

struct RefFace {
    cv::Rect2d box;
    cv::Point2d left, right;  // subject's eyes (left at larger x)
    double roll = 0;          // degrees
    double yaw = 0;           // degrees, the head's geometry (> 0: nose toward larger x)
    double iod() const { return std::hypot(left.x - right.x, left.y - right.y); }
};

struct Frame {
    std::string name;
    cv::Mat bgr;
    std::vector<RefFace> ref;
    int sequence = -1;  // video: index of its photo; photos: -1
    int fold = 0;       // its photo's fold (eye_photos.h)
};

struct Dlib {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor sp;
};

cv::Point2d meanOf(const dlib::full_object_detection& s, int a, int b, int c, int d)
{
    return {(s.part(a).x() + s.part(b).x() + s.part(c).x() + s.part(d).x()) / 4.0,
            (s.part(a).y() + s.part(b).y() + s.part(c).y() + s.part(d).y()) / 4.0};
}

RefFace refOf(const dlib::full_object_detection& s, const dlib::rectangle& r)
{
    RefFace f;
    f.box = cv::Rect2d(r.left(), r.top(), r.width(), r.height());
    f.left = meanOf(s, 43, 44, 46, 47);
    f.right = meanOf(s, 37, 38, 40, 41);
    f.roll = -std::atan2(f.left.y - f.right.y, f.left.x - f.right.x) * 180 / kPi;
    // Rotate the points upright on the eye line, then compare the nose tip's
    // distances to the two jaw ends.
    const double c = std::cos(f.roll * kPi / 180), sn = std::sin(f.roll * kPi / 180);
    auto ux = [&](int i) { return s.part(i).x() * c - s.part(i).y() * sn; };
    const double a = (ux(0) + ux(1)) / 2, b = (ux(15) + ux(16)) / 2, nose = ux(30);
    f.yaw = b > a ? ((nose - a) - (b - nose)) / (b - a) * 90 : 0;
    return f;
}

std::vector<RefFace> reference(Dlib& d, const cv::Mat& bgr, int upsample)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    dlib::array2d<unsigned char> img;
    dlib::assign_image(img, dlib::cv_image<unsigned char>(grey));
    std::vector<dlib::rectangle> boxes;
    if (upsample) {
        dlib::pyramid_up(img);
        boxes = d.detector(img);
        for (auto& r : boxes) r = dlib::rectangle(r.left() / 2, r.top() / 2, r.right() / 2, r.bottom() / 2);
        dlib::assign_image(img, dlib::cv_image<unsigned char>(grey));
    } else {
        boxes = d.detector(img);
    }
    std::vector<RefFace> out;
    for (const auto& r : boxes) out.push_back(refOf(d.sp(img, r), r));
    return out;
}

// Frames of a camera that follows the largest face of a photo.
std::vector<cv::Mat> video(const cv::Mat& photo, const RefFace& face, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 2 * kPi);
    const double p1 = u(rng), p2 = u(rng), p3 = u(rng), p4 = u(rng);
    const cv::Point2d centre = (face.left + face.right) * 0.5;
    const double base = std::max(1.0, 40.0 / std::max(1.0, face.iod()));
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        const double t = 2 * kPi * i / count;
        const double zoom = base * (1.2 + 0.4 * std::sin(t + p1));
        const double tilt = 14 * std::sin(t + p2);
        const cv::Point2d where(320 + 90 * std::sin(t + p3), 220 + 50 * std::sin(2 * t + p4));
        cv::Mat m = cv::getRotationMatrix2D(centre, tilt, zoom);
        m.at<double>(0, 2) += where.x - centre.x;
        m.at<double>(1, 2) += where.y - centre.y;
        cv::Mat frame;
        cv::warpAffine(photo, frame, m, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        out.push_back(frame);
    }
    return out;
}

struct Ours {
    cv::Rect2d box;
    double rawLeft = 0, rawRight = 0;  // the box's left and right as reported
    cv::Point2d left, right;
    double roll = 0, pitch = 0, yaw = 0;
};

cv::Point2d pointOf(VuzaDozuru_SDK_Lib* h, uint32_t face, uint32_t i)
{
    double x = 0, y = 0;
    VuzaDozuru_SDK_GetObjectPoint(h, face, i, &x, &y);
    return {x, y};
}

cv::Point2d meanPoint(VuzaDozuru_SDK_Lib* h, uint32_t face, std::initializer_list<uint32_t> idx)
{
    cv::Point2d s(0, 0);
    for (uint32_t i : idx) s += pointOf(h, face, i);
    return s * (1.0 / double(idx.size()));
}

std::vector<Ours> results(VuzaDozuru_SDK_Lib* h, int config)
{
    uint32_t n = 0;
    VuzaDozuru_SDK_GetObjectsCount(h, &n);
    std::vector<Ours> out;
    for (uint32_t i = 0; i < n; ++i) {
        Ours o;
        double l, t, r, b;
        VuzaDozuru_SDK_GetObjectBoundingBox(h, i, &l, &t, &r, &b);
        o.rawLeft = l;
        o.rawRight = r;
        o.box = cv::Rect2d(std::min(l, r), std::min(t, b), std::fabs(r - l), std::fabs(b - t));
        if (config == 2) {
            o.left = pointOf(h, i, 0);
            o.right = pointOf(h, i, 1);
        } else if (config == 1) {
            o.left = meanPoint(h, i, {43, 44, 46, 47});
            o.right = meanPoint(h, i, {37, 38, 40, 41});
        } else {
            o.left = meanPoint(h, i, {24, 25, 26, 27, 28, 29, 30, 31});
            o.right = meanPoint(h, i, {16, 17, 18, 19, 20, 21, 22, 23});
        }
        VuzaDozuru_SDK_GetObject3DPose(h, i, &o.roll, &o.pitch, &o.yaw);
        out.push_back(o);
    }
    return out;
}

int match(const Ours& o, const std::vector<RefFace>& ref)
{
    int best = -1;
    double bestIou = 0.25;
    for (size_t k = 0; k < ref.size(); ++k) {
        const double inter = (o.box & ref[k].box).area();
        const double iou = inter / (o.box.area() + ref[k].box.area() - inter);
        if (iou >= bestIou) {
            bestIou = iou;
            best = int(k);
        }
    }
    return best;
}

double eyeError(const cv::Point2d& p, const cv::Point2d& q, double iod)
{
    return std::hypot(p.x - q.x, p.y - q.y) / iod;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size())) - 1));
    return v[k];
}

template <class F> double millis(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
    size_t frames = 0, found = 0, refFaces = 0, matched = 0, far = 0, rollOk = 0, turned = 0, yawAgrees = 0;
    size_t badBoxes = 0, poseChanged = 0;
    std::vector<double> eyes;
};

void accumulate(Stats& s, const std::vector<Ours>& ours, const std::vector<RefFace>& ref, int config)
{
    s.frames++;
    s.found += ours.size();
    s.refFaces += ref.size();
    for (const Ours& o : ours) {
        if (!(o.rawLeft < o.rawRight)) s.badBoxes++;
        const int k = match(o, ref);
        if (k < 0) continue;
        const RefFace& r = ref[size_t(k)];
        s.matched++;
        const double el = eyeError(o.left, r.left, r.iod()), er = eyeError(o.right, r.right, r.iod());
        s.eyes.push_back(el);
        s.eyes.push_back(er);
        if (std::max(el, er) > 0.25) s.far++;
        double d = std::fabs(o.roll - r.roll);
        d = std::min(d, 360 - d);
        if (d <= 3) s.rollOk++;
        if (config != 2 && std::fabs(r.yaw) >= 10) {
            s.turned++;
            if ((o.yaw > 0) == (r.yaw > 0) && o.yaw != 0) s.yawAgrees++;
        }
    }
}

// One row of the table (t: ms/frame, vs dlib, vs cv).
void printRow(int config, const char* set, const Stats& s, const char (&t)[3][16])
{
    char faces[32], yaw[32] = "-";
    std::snprintf(faces, sizeof faces, "%zu/%zu", s.found, s.refFaces);
    if (config != 2) std::snprintf(yaw, sizeof yaw, "%zu/%zu", s.yawAgrees, s.turned);
    const double mean = s.eyes.empty() ? 0 : std::accumulate(s.eyes.begin(), s.eyes.end(), 0.0) / double(s.eyes.size());
    std::printf("%-7d %-9s %9s %8.3f %8.3f %6.1f%% %7.1f%% %9s %9s %8s %7s\n", config, set, faces, mean,
                percentile(s.eyes, 0.9), s.matched ? 100.0 * double(s.far) / double(s.matched) : 0.0,
                s.matched ? 100.0 * double(s.rollOk) / double(s.matched) : 0.0, yaw, t[0], t[1], t[2]);
}

VuzaDozuru_SDK_Lib* open(int config)
{
    VuzaDozuru_SDK_Lib* h = VuzaDozuru_SDK_Initialize(config);
    if (!h) std::fprintf(stderr, "configuration %d did not load\n", config);
    return h;
}

void setImage(VuzaDozuru_SDK_Lib* h, const cv::Mat& bgr)
{
    VuzaDozuru_SDK_SetImage(h, uint32_t(bgr.cols), uint32_t(bgr.rows), int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data);
}

struct Tracking {
    size_t frames = 0, tracked = 0, drifted = 0, lost = 0;
};

// Configuration 2 tracks through each video (of one fold, or all when fold < 0):
// the first frame of a video is searched, the others tracked from the previous
// frame's detection data.
Tracking track(VuzaDozuru_SDK_Lib* h, const std::vector<Frame>& frames, int fold, bool detail)
{
    Tracking t;
    std::vector<unsigned char> buffer;
    int sequence = -2;
    for (const Frame& f : frames) {
        if (fold >= 0 && f.fold != fold) continue;
        t.frames++;
        setImage(h, f.bgr);
        if (f.sequence != sequence) {
            sequence = f.sequence;
            VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
        } else {
            VuzaDozuru_SDK_TrackFace(h, buffer.data(), uint32_t(buffer.size()), 0, 0, 0.0f, 0.0);
        }
        uint32_t size = 0;
        VuzaDozuru_SDK_GetDetectionDataSize(h, &size);
        buffer.assign(size, 0);
        VuzaDozuru_SDK_GetDetectionData(h, buffer.data());
        const std::vector<Ours> ours = results(h, 2);
        if (ours.empty()) {
            t.lost++;
            continue;
        }
        for (const Ours& o : ours) {
            t.tracked++;
            const int k = match(o, f.ref);
            double err = -1;
            if (k >= 0) {
                const RefFace& r = f.ref[size_t(k)];
                err = std::max(eyeError(o.left, r.left, r.iod()), eyeError(o.right, r.right, r.iod()));
            }
            if (k < 0 || err > 0.25) t.drifted++;
            if (detail)
                std::printf("  track %s: box %.0f,%.0f %.0fx%.0f eyes (%.0f,%.0f) (%.0f,%.0f) %s %.3f\n",
                            f.name.c_str(), o.box.x, o.box.y, o.box.width, o.box.height, o.left.x, o.left.y, o.right.x,
                            o.right.y, k < 0 ? "no match" : "error", err);
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: %s LANDMARK_MODEL_FILE DLIB_DAT [--quick] [--configs 210] [--track-detail] [--folds PREFIX] "
            "[--held-out-only]\n",
            argv[0]);
        return 2;
    }
    bool quick = false, trackDetail = false, heldOutOnly = false;
    std::string folds = EYE_FOLD_MODELS;
    std::vector<int> configs = {2, 1, 0};
    for (int a = 3; a < argc; ++a) {
        if (std::strcmp(argv[a], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[a], "--held-out-only") == 0) {
            heldOutOnly = true;
        } else if (std::strcmp(argv[a], "--track-detail") == 0) {
            trackDetail = true;
        } else if (std::strcmp(argv[a], "--folds") == 0 && a + 1 < argc) {
            folds = argv[++a];
        } else if (std::strcmp(argv[a], "--configs") == 0 && a + 1 < argc) {
            configs.clear();
            for (const char* c = argv[++a]; *c; ++c)
                if (*c >= '0' && *c <= '2') configs.push_back(*c - '0');
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[a]);
            return 2;
        }
    }
    cv::setNumThreads(1);
    if (VuzaDozuru_SDK_SetDataFile(argv[1]) != 0) {
        std::fprintf(stderr, "cannot use the landmark model %s\n", argv[1]);
        return 1;
    }
    Dlib dl;
    dlib::deserialize(argv[2]) >> dl.sp;

    // ---- the frames and dlib's faces on them
    std::vector<Frame> photos, frames;
    for (size_t p = 0; p < sizeof kEyePhotos / sizeof *kEyePhotos; ++p) {
        Frame f;
        f.bgr = cv::imread(kEyePhotos[p].path, cv::IMREAD_COLOR);
        if (f.bgr.empty()) {
            std::fprintf(stderr, "missing %s\n", kEyePhotos[p].path);
            return 1;
        }
        f.name = std::strrchr(kEyePhotos[p].path, '/') + 1;
        f.fold = kEyePhotos[p].fold;
        f.ref = reference(dl, f.bgr, 1);
        photos.push_back(f);
        if (quick || f.ref.empty()) continue;
        const RefFace& big = *std::max_element(f.ref.begin(), f.ref.end(),
                                               [](const RefFace& a, const RefFace& b) { return a.iod() < b.iod(); });
        int i = 0;
        for (cv::Mat& m : video(f.bgr, big, 24, unsigned(1000 + p))) {
            Frame v;
            v.name = f.name + "#" + std::to_string(i++);
            v.bgr = m;
            v.ref = reference(dl, m, 1);
            v.sequence = int(p);
            v.fold = f.fold;
            frames.push_back(v);
        }
    }
    size_t photoFaces = 0, frameFaces = 0;
    for (const Frame& f : photos) photoFaces += f.ref.size();
    for (const Frame& f : frames) frameFaces += f.ref.size();
    std::printf("dlib faces: %zu on %zu photos, %zu on %zu video frames\n", photoFaces, photos.size(), frameFaces,
                frames.size());

    // ---- peers' time per video frame
    cv::CascadeClassifier cascade(kCascade);
    std::vector<cv::Mat> timing;
    for (const Frame& f : frames) timing.push_back(f.bgr);
    if (timing.empty())
        for (const Frame& f : photos) {
            cv::Mat m;
            cv::resize(f.bgr, m, cv::Size(640, 480));
            timing.push_back(m);
        }
    const int rounds = heldOutOnly ? 0 : quick ? 1 : 2;
    double dlibMs = 0, cvMs = 0;
    for (int r = 0; r < rounds; ++r)
        for (const cv::Mat& m : timing) {
            dlibMs += millis([&] {
                cv::Mat g;
                cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
                const dlib::cv_image<unsigned char> view(g);
                long sum = 0;
                for (const dlib::rectangle& b : dl.detector(view)) sum += dl.sp(view, b).part(0).x();
                volatile long keep = sum;
                (void)keep;
            });
            cvMs += millis([&] {
                cv::Mat g;
                std::vector<cv::Rect> hits;
                cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
                cascade.detectMultiScale(g, hits, 1.1, 3, 0, cv::Size(48, 48));
            });
        }
    dlibMs /= double(std::max(1, rounds) * timing.size());
    cvMs /= double(std::max(1, rounds) * timing.size());

    // ---- the three configurations
    std::printf("\n%-7s %-9s %9s %8s %8s %7s %8s %9s %9s %8s %7s\n", "config", "set", "faces", "eye mean", "eye p90",
                ">0.25", "roll<=3", "yaw sign", "ms/frame", "vs dlib", "vs cv");
    std::map<int, Stats> checks;
    for (int config : configs) {
        if (heldOutOnly) break;
        VuzaDozuru_SDK_Lib* h = open(config);
        if (!h) continue;
        Stats& chk = checks[config];
        for (int set = 0; set < 2; ++set) {
            const std::vector<Frame>& fs = set == 0 ? photos : frames;
            if (fs.empty()) continue;
            Stats s;
            for (const Frame& f : fs) {
                setImage(h, f.bgr);
                VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
                const std::vector<Ours> first = results(h, config);
                accumulate(s, first, f.ref, config);
                // the same call again on the same image: the same faces and poses
                VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
                const std::vector<Ours> again = results(h, config);
                bool same = again.size() == first.size();
                for (size_t i = 0; same && i < first.size(); ++i)
                    same = first[i].roll == again[i].roll && first[i].pitch == again[i].pitch &&
                           first[i].yaw == again[i].yaw && first[i].box == again[i].box;
                if (!same) chk.poseChanged++;
            }
            chk.badBoxes += s.badBoxes;
            double ms = 0;
            if (set == 1)
                for (int r = 0; r < rounds; ++r)
                    for (const cv::Mat& m : timing)
                        ms += millis([&] {
                            setImage(h, m);
                            VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
                        });
            ms /= double(std::max(1, rounds) * timing.size());
            char t[3][16] = {"-", "-", "-"};
            if (set == 1) {
                std::snprintf(t[0], 16, "%.1f", ms);
                std::snprintf(t[1], 16, "%.2f", ms / dlibMs);
                std::snprintf(t[2], 16, "%.2f", ms / cvMs);
            }
            printRow(config, set == 0 ? "photos" : "video", s, t);
        }
        VuzaDozuru_SDK_Release(h);
    }
    if (!heldOutOnly)
        std::printf("peers per video frame: dlib HOG + shape predictor %.1f ms, OpenCV cascade %.1f ms\n", dlibMs,
                    cvMs);

    // ---- configuration 2 with eye models that never saw the faces they are measured on
    if (heldOutOnly || std::find(configs.begin(), configs.end(), 2) != configs.end()) {
        std::printf("\nheld out: configuration 2 with an eye model trained without the photos of the face's fold\n");
        Stats photoStats, videoStats;
        Tracking tracking;
        bool complete = true;
        for (int fold = 0; fold < kEyeFolds && complete; ++fold) {
            const std::string file = folds + std::to_string(fold) + ".dat.z";
            std::ifstream in(file, std::ios::binary);
            const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                                   std::istreambuf_iterator<char>());
            const std::shared_ptr<const EyeModel> model = EyeModel::fromCompressed(bytes.data(), bytes.size());
            if (!model) {
                std::printf("no held-out model in %s (build the target eye_model_folds)\n", file.c_str());
                complete = false;
                break;
            }
            EyeModel::replaceBuiltin(model);
            VuzaDozuru_SDK_Lib* h = open(2);
            EyeModel::replaceBuiltin(nullptr);
            if (!h) return 1;
            for (int set = 0; set < 2; ++set)
                for (const Frame& f : set == 0 ? photos : frames) {
                    if (f.fold != fold) continue;
                    setImage(h, f.bgr);
                    VuzaDozuru_SDK_FindObjects(h, 0, 0, 0.0f, 0.0);
                    accumulate(set == 0 ? photoStats : videoStats, results(h, 2), f.ref, 2);
                }
            if (!quick) {
                const Tracking t = track(h, frames, fold, false);
                tracking.frames += t.frames;
                tracking.tracked += t.tracked;
                tracking.drifted += t.drifted;
                tracking.lost += t.lost;
            }
            VuzaDozuru_SDK_Release(h);
        }
        if (complete) {
            const char none[3][16] = {"-", "-", "-"};
            printRow(2, "photos", photoStats, none);
            if (!quick) {
                printRow(2, "video", videoStats, none);
                std::printf(
                    "tracking through the videos: %zu faces on %zu frames, %zu off the face, %zu frames "
                    "without a face\n",
                    tracking.tracked, tracking.frames, tracking.drifted, tracking.lost);
            }
        }
    }

    if (heldOutOnly) return 0;

    // ---- checks
    std::printf("\nboxes with left >= right: config 0 %zu, 1 %zu, 2 %zu\n", checks[0].badBoxes, checks[1].badBoxes,
                checks[2].badBoxes);
    std::printf("frames whose second identical call gave other faces or poses: config 0 %zu, 1 %zu, 2 %zu\n",
                checks[0].poseChanged, checks[1].poseChanged, checks[2].poseChanged);

    // configuration 2 at every scale step: dlib faces of 40 or more eye-distance
    // pixels found (matched) per step
    if (VuzaDozuru_SDK_Lib* h = open(2)) {
        const float steps[] = {1.05f, 1.10f, 1.15f, 1.20f, 1.25f};
        std::printf("\nconfiguration 2, large faces (dlib eye distance >= 40) found per scale step\n%-28s", "photo");
        for (float st : steps) std::printf(" %6.2f", st);
        std::printf("\n");
        size_t missed = 0, cvMissed = 0;
        for (const Frame& f : photos) {
            size_t large = 0;
            for (const RefFace& r : f.ref) large += r.iod() >= 40;
            if (!large) continue;
            std::string cvRow = "  OpenCV's cascade";
            cvRow.resize(28, ' ');
            std::printf("%-28s", f.name.c_str());
            cv::Mat grey;
            cv::cvtColor(f.bgr, grey, cv::COLOR_BGR2GRAY);
            for (float st : steps) {
                setImage(h, f.bgr);
                VuzaDozuru_SDK_FindObjects(h, 0, 0, st, 0.0);
                std::vector<Ours> found = results(h, 2);
                size_t got = 0, cvGot = 0;
                for (int who = 0; who < 2; ++who) {
                    if (who == 1) {
                        // the same cascade model with the same neighbours and minimum size
                        std::vector<cv::Rect> hits;
                        cascade.detectMultiScale(grey, hits, st, 2, 0, cv::Size(48, 48));
                        found.clear();
                        for (const cv::Rect& r : hits) {
                            Ours o;
                            o.box = r;
                            found.push_back(o);
                        }
                    }
                    std::vector<bool> hit(f.ref.size(), false);
                    for (const Ours& o : found) {
                        const int k = match(o, f.ref);
                        if (k >= 0) hit[size_t(k)] = true;
                    }
                    size_t n = 0;
                    for (size_t k = 0; k < f.ref.size(); ++k) n += hit[k] && f.ref[k].iod() >= 40;
                    (who == 0 ? got : cvGot) = n;
                }
                missed += large - got;
                cvMissed += large - cvGot;
                std::printf(" %3zu/%-2zu", got, large);
                char cell[48];
                std::snprintf(cell, sizeof cell, " %3zu/%-2zu", cvGot, large);
                cvRow += cell;
            }
            std::printf("\n%s\n", cvRow.c_str());
        }
        std::printf("large faces missed over all steps: %zu (OpenCV's cascade alone: %zu)\n", missed, cvMissed);

        // tracking through each video
        const Tracking t = track(h, frames, -1, trackDetail);
        std::printf(
            "configuration 2 tracking through the videos: %zu faces on %zu frames, %zu off the face "
            "(no dlib face under the box, or an eye further than 0.25), %zu frames without a face\n",
            t.tracked, t.frames, t.drifted, t.lost);
        VuzaDozuru_SDK_Release(h);
    }
    return 0;
}
