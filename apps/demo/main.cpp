// Demo host: judges the faces of sample photos with the face-quality engine.
// For each face it prints the 62 quality metrics (value and status against a
// built-in ICAO-style profile, apps/demo/icao_profile.xml) and the face's
// compliance and compliance score.
//   lumivex_demo [--model mobile|legacy|FILE] [photo ...]
// Default model: the "High Accuracy" landmark model built with the library
// (falls back to "mobile"); default photos: skimage's astronaut and two of
// dlib's example photos.
#include "IcaoProfile.h"
#include "qx_drevant.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Indexed by the metric number that main's loop casts to qx_drevant_metric_t, 1 to 62. Entry 0 is
// empty so that kMetricNames[m] needs no offset, which makes 63 entries.
const char* const kMetricNames[63] = {"",
                                      "image_width",
                                      "image_height",
                                      "number_channels",
                                      "eye_separation",
                                      "eye_axis_location_ratio",
                                      "centerline_location_ratio",
                                      "height_to_width_ratio",
                                      "image_width_to_head_width_ratio",
                                      "head_height_to_image_height_ratio",
                                      "pose_angle_yaw",
                                      "pose_angle_pitch",
                                      "degree_of_illumination_asymmetry",
                                      "facial_dynamic_range",
                                      "percent_facial_brightness",
                                      "brightness_score",
                                      "percent_facial_saturation",
                                      "smile_likelihood",
                                      "shadows_likelihood",
                                      "focus_likelihood",
                                      "sharpness_likelihood",
                                      "unnatural_color_likelihood",
                                      "eye_axis_angle",
                                      "eye_contrast",
                                      "glasses_likelihood",
                                      "dark_glasses_likelihood",
                                      "glare_likelihood",
                                      "heavy_frames_likelihood",
                                      "frame_covered_right_eye_likelihood",
                                      "hair_covered_right_eye_likelihood",
                                      "right_eye_closed_likelihood",
                                      "right_eye_valid_likelihood",
                                      "frame_covered_left_eye_likelihood",
                                      "hair_covered_left_eye_likelihood",
                                      "left_eye_closed_likelihood",
                                      "left_eye_valid_likelihood",
                                      "off_angle_gaze_likelihood",
                                      "redeye_likelihood",
                                      "forehead_covering_likelihood",
                                      "estimated_age",
                                      "age_child_confidence",
                                      "age_youth_confidence",
                                      "age_adult_confidence",
                                      "age_senior_confidence",
                                      "female_confidence",
                                      "male_confidence",
                                      "race_white_confidence",
                                      "race_black_confidence",
                                      "race_asian_confidence",
                                      "percent_background_gray",
                                      "percent_background_uniformity",
                                      "degree_of_clutter",
                                      "background_type",
                                      "percent_color_balanced",
                                      "background_pad_type",
                                      "conditional_padding",
                                      "jpeg_quality_level",
                                      "file_size",
                                      "j2k_compression_ratio",
                                      "j2k_roi_foreground_compression_ratio",
                                      "j2k_roi_background_compression_ratio",
                                      "image_format",
                                      "mask_likelihood"};

// Indexed by what qx_drevant_get_metric_unit answers. The print uses only 1 to 7, so 0 and any
// other answer print an empty unit.
const char* const kUnits[8] = {"", "px", "bits", "deg", "%", "bytes", "years", ""};
// Indexed by what qx_drevant_face_get_metric_status answers; an answer below 0 or above 4 prints
// "?" instead of reading past the table.
const char* const kStatus[5] = {"-", "ok", "too low", "too high", "not allowed"};

// Reads the whole file as bytes and has no error of its own: a missing or unreadable path gives an
// empty vector, and main learns of it only through qx_drevant_set_image_formatted's answer for
// that buffer.
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True only when the file opens for reading, so a file that exists but cannot be read counts as
// absent.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

// Works in a fixed order: choose the model, hand it to the library, create one handle, read the
// profile with it, then judge each photo with that handle and profile. The exit code is 1 when
// setup fails or any photo is refused, and 0 otherwise.
int main(int argc, char** argv)
{
    std::printf("Lumivex %s, %s\n", LUMIVEX_VERSION, qx_drevant_get_version_string());
    // The built-in landmark model is used only when its file opens; otherwise the default is
    // "mobile", and --model overrides either one.
    std::string model = Exists(LUMIVEX_LANDMARK_MODEL) ? LUMIVEX_LANDMARK_MODEL : "mobile";
    std::vector<std::string> photos;
    // Each --model takes the next argument as its value, and a later one wins. A --model at the
    // very end has no value and is taken as a photo path, like every other argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            model = argv[++i];
        else
            photos.push_back(a);
    }
    // When no photo is given, three sample photos at fixed system paths are judged; a path that is
    // not there fails like any other photo.
    if (photos.empty())
        photos = {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                  "/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg",
                  "/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg"};

    // Set before qx_drevant_create, so a nonzero answer ends the demo while no handle exists and
    // nothing needs destroying.
    int code = qx_drevant_set_classifier_data_file(model.c_str());
    if (code != 0) {
        std::fprintf(stderr, "classifier data file %s: error %d\n", model.c_str(), code);
        return 1;
    }
    // Any model other than "mobile" or "legacy", a file path included, is printed as "High
    // Accuracy".
    std::printf("face finder: %s\n", model == "mobile" ? "mobile" : model == "legacy" ? "legacy" : "High Accuracy");
    qx_drevant_t* h = qx_drevant_create();
    if (!h) return 1;
    // If kIcaoProfile is a character array, sizeof counts its closing zero, and the minus one
    // leaves that out of the length. The profile is read once and used for every face.
    qx_drevant_profile_t* icao = qx_drevant_read_profile(h, kIcaoProfile, sizeof(kIcaoProfile) - 1, 0);
    if (!icao) {
        std::fprintf(stderr, "ICAO profile: error %d %s\n", qx_drevant_get_last_error(h),
                     qx_drevant_get_last_error_details(h));
        qx_drevant_destroy(h);
        return 1;
    }
    // Stays 0 unless a photo fails; a failing photo sets it to 1, and the loop goes on with the
    // next photo.
    int status = 0;
    for (const std::string& path : photos) {
        const std::vector<unsigned char> bytes = ReadFile(path);
        // A negative answer skips the photo; the error text is read from the handle that refused
        // it.
        if (qx_drevant_set_image_formatted(h, bytes.data(), bytes.size(), 0.0) < 0) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), qx_drevant_get_last_error_details(h));
            status = 1;
            continue;
        }
        // A negative count is an error; zero prints the photo's header and no face.
        const int faces = qx_drevant_get_face_count(h);
        if (faces < 0) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), qx_drevant_get_last_error_details(h));
            status = 1;
            continue;
        }
        std::printf("\n%s: %d face(s)\n", path.c_str(), faces);
        for (int i = 0; i < faces; ++i) {
            // Each face handle is destroyed at the end of its own iteration, after its metrics and
            // compliance are printed.
            qx_drevant_face_t* face = qx_drevant_get_face(h, i);
            std::printf("  face %d (detection quality %.3f)\n", i, qx_drevant_face_get_face_score(h, face));
            std::printf("    %-2s  %-37s %12s %-6s  %s\n", "no", "metric", "value", "unit", "ICAO-style profile");
            // Metric numbers 1 to 62 line up with kMetricNames, so m indexes it directly.
            for (int m = 1; m <= 62; ++m) {
                const qx_drevant_metric_t metric = static_cast<qx_drevant_metric_t>(m);
                const double value = qx_drevant_face_get_metric_score(h, face, metric);
                // Read straight after the score call, before the unit and status calls run. A
                // nonzero last error marks this metric as unavailable instead of printing whatever
                // the score call returned.
                const bool known = qx_drevant_get_last_error(h) == 0;
                const int unit = qx_drevant_get_metric_unit(h, metric);
                const int s = qx_drevant_face_get_metric_status(h, face, icao, metric);
                // Stays "unavailable" unless the value is known; snprintf cuts the text at 32
                // bytes rather than overflowing.
                char text[32] = "unavailable";
                if (known) std::snprintf(text, sizeof(text), "%.3f", value);
                std::printf("    %2d  %-37s %12s %-6s  %s\n", m, kMetricNames[m], text,
                            unit >= 1 && unit <= 7 ? kUnits[unit] : "", s >= 0 && s <= 4 ? kStatus[s] : "?");
            }
            // Compliance and its score are judged against the same profile as the metric statuses
            // above; any nonzero answer prints as compliant.
            const int compliant = qx_drevant_face_is_compliant(h, face, icao);
            const double score = qx_drevant_face_get_compliance_score(h, face, icao);
            std::printf("    ICAO-style compliance: %s (score %.1f of 100)\n",
                        compliant ? "compliant" : "not compliant", score);
            qx_drevant_face_destroy(h, face);
        }
    }
    // Destroyed once, after the last photo, because every photo shares this handle.
    qx_drevant_destroy(h);
    return status;
}
