// Calibrates the client and server quality profiles of the capture workflows on
// real frames. Frames: python3-skimage's astronaut and the annotated faces of
// dlib's example photos (each face cut out with room around it), made the size a
// camera frame reaches the face-quality engine (480 x 640, upright). Variants made
// here: blurred (Gaussian, sigma 4 px), darkened (x 0.2) and turned (35 degrees).
// For each rule the threshold lies halfway between the worst well-lit frontal
// frame and the best frame of the variant it must refuse; a rule is kept only
// when the two sets do not overlap.
//
//   profile_calibrate <resource folder>   writes client_profile_standard.xml and
//                                         server_profile_standard.xml there and
//                                         prints the measured table
#include "qx_drevant.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char* kDlibFaces = "/usr/share/doc/libdlib19.1/examples/faces/";

struct Frame {
    std::string name;
    cv::Mat bgr;           // 480 x 640
    double upscale = 1.0;  // how much the photo's pixels were enlarged
};

double coverScale(const cv::Mat& image) { return std::max(480.0 / image.cols, 640.0 / image.rows); }

cv::Mat portrait(const cv::Mat& image)
{
    // Cover 480 x 640 and crop at the centre, as the synthetic camera does.
    double scale = coverScale(image);
    cv::Mat scaled;
    cv::resize(image, scaled, cv::Size(), scale, scale, scale > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
    int x = (scaled.cols - 480) / 2, y = (scaled.rows - 640) / 2;
    return scaled(cv::Rect(x, y, 480, 640)).clone();
}

std::vector<Frame> realFrames()
{
    std::vector<Frame> frames;
    cv::Mat astronaut = cv::imread(kAstronaut, cv::IMREAD_COLOR);
    if (!astronaut.empty()) {
        frames.push_back({"astronaut", portrait(astronaut), coverScale(astronaut)});
        // Farther from and nearer to the camera: the photo with a reflected border, or cut closer.
        for (double zoom : {0.8, 0.9, 1.1}) {
            cv::Mat framed;
            if (zoom < 1) {
                int pad = static_cast<int>(astronaut.cols * (1 / zoom - 1) / 2);
                cv::copyMakeBorder(astronaut, framed, pad, pad, pad, pad, cv::BORDER_REFLECT);
            } else {
                int cut = static_cast<int>(astronaut.cols * (1 - 1 / zoom) / 2);
                framed = astronaut(cv::Rect(cut, cut, astronaut.cols - 2 * cut, astronaut.rows - 2 * cut)).clone();
            }
            frames.push_back({"astronaut x" + std::to_string(zoom).substr(0, 3), portrait(framed), coverScale(framed)});
        }
    }
    for (const char* list : {"training.xml", "testing.xml"}) {
        std::ifstream in(std::string(kDlibFaces) + list);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::regex image("<image file='([^']+)'"),
            box("<box top='(-?\\d+)' left='(-?\\d+)' width='(\\d+)' height='(\\d+)'");
        std::string current;
        cv::Mat photo;
        std::istringstream lines(text);
        std::string line;
        int index = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, image)) {
                current = m[1];
                photo = cv::imread(std::string(kDlibFaces) + current, cv::IMREAD_COLOR);
                index = 0;
            } else if (std::regex_search(line, m, box) && !photo.empty()) {
                int top = std::stoi(m[1]), left = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
                // Room around the face: 2.6 face widths across, 3:4, face a little above the centre.
                int cw = static_cast<int>(w * 2.6), ch = cw * 4 / 3;
                int cx = left + w / 2 - cw / 2, cy = top + h / 2 - ch * 9 / 20;
                cv::Rect crop(cx, cy, cw, ch);
                ++index;
                if ((crop & cv::Rect(0, 0, photo.cols, photo.rows)) != crop) continue;  // needs the whole surround
                frames.push_back(
                    {current + "#" + std::to_string(index), portrait(photo(crop)), coverScale(photo(crop))});
            }
        }
    }
    return frames;
}

cv::Mat blurred(const cv::Mat& m)
{
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(0, 0), 4.0);
    return out;
}
cv::Mat darkened(const cv::Mat& m)
{
    cv::Mat out;
    m.convertTo(out, -1, 0.2, 0);
    return out;
}
cv::Mat turned(const cv::Mat& m)
{
    cv::Mat r = cv::getRotationMatrix2D(cv::Point2f(m.cols / 2.0f, m.rows / 2.0f), 35, 1.0), out;
    cv::warpAffine(m, out, r, m.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

// Metrics of face 0, or none without a face.
struct Measure {
    bool face = false;
    double value[63] = {};
};

Measure measure(qx_drevant_t* engine, const cv::Mat& bgr)
{
    Measure out;
    if (qx_drevant_set_image_raw(engine, bgr.data, static_cast<unsigned>(bgr.total() * 3),
                                 QX_DREVANT_COLOR_FORMAT_BGR24, static_cast<unsigned>(bgr.cols),
                                 static_cast<unsigned>(bgr.rows), static_cast<unsigned>(bgr.step), 0) < 0)
        return out;
    if (qx_drevant_get_face_count(engine) < 1) return out;
    qx_drevant_face_t* face = qx_drevant_get_face(engine, 0);
    if (!face) return out;
    out.face = true;
    for (int metric : {4, 10, 11, 13, 14, 19, 20, 22})
        out.value[metric] = qx_drevant_face_get_metric_score(engine, face, static_cast<qx_drevant_metric_t>(metric));
    qx_drevant_face_destroy(engine, face);
    return out;
}

struct Rule {
    int metric;
    const char* element;
    const char* section;
    bool lower;  // the variant falls below the good frames (a minimum) or above (a maximum)
    double threshold = 0;
    bool kept = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: profile_calibrate <resource folder>\n");
        return 2;
    }
    if (qx_drevant_set_classifier_data_file("mobile") != 0) return 1;
    qx_drevant_t* engine = qx_drevant_create();
    std::vector<Frame> frames = realFrames();
    std::vector<Measure> good, blur, dark, turn, sharpGood, sharpBlur;
    std::printf("%-26s %6s %6s %6s %6s %6s %6s\n", "frame", "eyes", "bright", "focus", "sharp", "roll", "yaw");
    for (const Frame& f : frames) {
        Measure g = measure(engine, f.bgr);
        if (!g.face || g.value[4] < 30) continue;  // only frames whose face the engine finds, eyes 30 px apart
        good.push_back(g);
        blur.push_back(measure(engine, blurred(f.bgr)));
        // Photos enlarged more than twice are soft already: the blur rule learns from the others.
        if (f.upscale <= 2.0) {
            sharpGood.push_back(g);
            sharpBlur.push_back(blur.back());
        }
        dark.push_back(measure(engine, darkened(f.bgr)));
        turn.push_back(measure(engine, turned(f.bgr)));
        std::printf("%-26s %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f\n", f.name.c_str(), g.value[4], g.value[14], g.value[19],
                    g.value[20], g.value[22], g.value[10]);
    }
    std::vector<Rule> rules = {{14, "percent_facial_brightness", "face_characteristics", true},
                               {20, "sharpness_likelihood", "anomalies", true},
                               {19, "focus_likelihood", "anomalies", false}};
    auto calibrate = [](Rule& rule, const std::vector<Measure>& g, const std::vector<Measure>& bad) {
        double worstGood = rule.lower ? 1e9 : -1e9, bestBad = rule.lower ? -1e9 : 1e9;
        for (const Measure& m : g)
            worstGood =
                rule.lower ? std::min(worstGood, m.value[rule.metric]) : std::max(worstGood, m.value[rule.metric]);
        int badFaces = 0;
        for (const Measure& m : bad) {
            if (!m.face) continue;  // a variant whose face is lost fails anyway
            ++badFaces;
            bestBad = rule.lower ? std::max(bestBad, m.value[rule.metric]) : std::min(bestBad, m.value[rule.metric]);
        }
        rule.kept = badFaces == 0 || (rule.lower ? bestBad < worstGood : bestBad > worstGood);
        rule.threshold = badFaces == 0 ? worstGood : (worstGood + bestBad) / 2;
        std::printf("%-26s good %s %.2f, variant %s %.2f (%d faces): %s %.2f\n", rule.element,
                    rule.lower ? "min" : "max", worstGood, rule.lower ? "max" : "min", bestBad, badFaces,
                    rule.kept ? (rule.lower ? "min" : "max") : "not separable, left out", rule.threshold);
    };
    calibrate(rules[0], good, dark);
    calibrate(rules[1], sharpGood, sharpBlur);
    calibrate(rules[2], sharpGood, sharpBlur);
    std::printf("(blur rules from %zu frames at camera resolution)\n", sharpGood.size());
    // The roll of the eye line: the turned frames against the frontal ones.
    double roll = 0, turnedRoll = 1e9;
    for (const Measure& m : good) roll = std::max(roll, std::fabs(m.value[22]));
    int turnedFaces = 0;
    for (const Measure& m : turn) {
        if (!m.face) continue;
        ++turnedFaces;
        turnedRoll = std::min(turnedRoll, std::fabs(m.value[22]));
    }
    // Turned faces that the finder still finds must be told apart by the eye line.
    bool rollKept = turnedFaces == 0 || turnedRoll > roll;
    double rollLimit = turnedFaces ? (roll + turnedRoll) / 2 : roll + 5;
    std::printf("eye_axis_angle             good |max| %.2f, turned |min| %.2f (%d of %zu faces found): %s %.2f\n",
                roll, turnedRoll, turnedFaces, turn.size(), rollKept ? "+-" : "not separable, left out", rollLimit);
    std::printf("%zu frames of %zu used\n", good.size(), frames.size());

    auto number = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    auto write = [&](const std::string& path, const char* title, double eyeMin) {
        std::ostringstream x;
        x << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<!-- " << title
          << "\n  Written by tools/profile_calibrate from " << good.size()
          << " real frames (skimage astronaut, dlib example faces) and their\n"
             "  blurred, darkened and turned variants; do not edit by hand. -->\n<profile version=\"6000000\">\n";
        x << "<face_characteristics>\n";
        if (rules[0].kept)
            x << "\t<percent_facial_brightness units=\"%\" min=\"" << number(rules[0].threshold)
              << "\" pref=\"50\"/>\n";
        x << "\t<pose_angle_yaw units=\"degrees\" min=\"-25\" pref=\"0\" max=\"25\"/>\n";
        x << "</face_characteristics>\n<anomalies>\n";
        if (rules[1].kept) x << "\t<sharpness_likelihood units=\"%\" min=\"" << number(rules[1].threshold) << "\"/>\n";
        if (rules[2].kept) x << "\t<focus_likelihood units=\"%\" max=\"" << number(rules[2].threshold) << "\"/>\n";
        x << "</anomalies>\n<image_geometry>\n";
        x << "\t<image_width units=\"pixels\" min=\"100\"/>\n";
        x << "\t<eye_separation units=\"pixels\" min=\"" << number(eyeMin) << "\" pref=\"90\"/>\n";
        x << "\t<eye_axis_location_ratio min=\"0.1\" pref=\"0.6\" max=\"0.95\"/>\n";
        x << "\t<centerline_location_ratio min=\"0.1\" pref=\"0.5\" max=\"0.9\"/>\n";
        x << "\t<image_width_to_head_width_ratio min=\"1.0\" pref=\"1.75\" max=\"8.0\"/>\n";
        x << "\t<head_height_to_image_height_ratio min=\"0.1\" pref=\"0.7\" max=\"1.0\"/>\n";
        if (rollKept)
            x << "\t<eye_axis_angle units=\"degrees\" min=\"-" << number(rollLimit) << "\" pref=\"0\" max=\""
              << number(rollLimit) << "\"/>\n";
        x << "</image_geometry>\n<image_storage>\n\t<image_format min=\"1\" pref=\"14\" "
             "max=\"14\"/>\n</image_storage>\n</profile>\n";
        std::ofstream(path) << x.str();
    };
    std::string folder = argv[1];
    write(folder + "/client_profile_standard.xml", "Client (device) quality profile of the capture workflows.", 30);
    write(folder + "/server_profile_standard.xml", "Server quality profile of the capture workflows.", 30);
    qx_drevant_destroy(engine);
    return 0;
}
