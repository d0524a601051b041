// Demo host: finds the faces in a photo with the "mobile" face-finder
// configuration and prints each face's box, eyes and quality.
//   lumivex_demo [photo ...]   (default: skimage's astronaut photo)
#include "VuzaDozuru_SDK.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::printf("Lumivex %s\n", LUMIVEX_VERSION);
    std::vector<std::string> photos(argv + 1, argv + argc);
    if (photos.empty()) photos.push_back("/usr/lib/python3/dist-packages/skimage/data/astronaut.png");

    VuzaDozuru_SDK_Lib* finder = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    if (!finder) {
        std::fprintf(stderr, "the face finder did not load\n");
        return 1;
    }
    int status = 0;
    for (const std::string& path : photos) {
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        if (bgr.empty()) {
            std::fprintf(stderr, "%s: cannot read the photo\n", path.c_str());
            status = 1;
            continue;
        }
        uint32_t faces = 0;
        if (VuzaDozuru_SDK_SetImage(finder, bgr.cols, bgr.rows, static_cast<int32_t>(bgr.step), FACE_IMAGE_BGR,
                                    bgr.data) != 0 ||
            VuzaDozuru_SDK_FindObjects(finder, 0, 0, 0.0f, 0.0) != 0 ||
            VuzaDozuru_SDK_GetObjectsCount(finder, &faces) != 0) {
            std::fprintf(stderr, "%s: the search failed\n", path.c_str());
            status = 1;
            continue;
        }
        std::printf("%s: %d x %d, %u face(s)\n", path.c_str(), bgr.cols, bgr.rows, faces);
        for (uint32_t i = 0; i < faces; ++i) {
            double l, t, r, b, q, lx, ly, rx, ry;
            VuzaDozuru_SDK_GetObjectBoundingBox(finder, i, &l, &t, &r, &b);
            VuzaDozuru_SDK_GetObjectPoint(finder, i, 0, &lx, &ly);
            VuzaDozuru_SDK_GetObjectPoint(finder, i, 1, &rx, &ry);
            VuzaDozuru_SDK_GetObjectDetectionQuality(finder, i, &q);
            std::printf(
                "  face %u: box (%.0f, %.0f)-(%.0f, %.0f)  left eye (%.1f, %.1f)  right eye (%.1f, %.1f)"
                "  quality %.3f\n",
                i, l, t, r, b, lx, ly, rx, ry, q);
        }
    }
    VuzaDozuru_SDK_Release(finder);
    return status;
}
