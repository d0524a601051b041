/*
 * Copies a strided 8-bit grey buffer row by row into a dlib image and returns the boxes dlib's
 * frontal-face detector finds in it.
 */
#include "DlibHogOracle.h"

#include <dlib/array2d.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <cstring>

namespace oracle {

std::vector<HogBox> dlibHogFaces(const unsigned char* grey, long rows, long cols, size_t step)
{
    // The detector is built on the first call and shared by every later call.
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::array2d<unsigned char> image(rows, cols);
    for (long y = 0; y < rows; ++y) std::memcpy(&image[y][0], grey + static_cast<size_t>(y) * step, cols);
    std::vector<HogBox> faces;
    for (const dlib::rectangle& r : detector(image)) faces.push_back({r.left(), r.top(), r.right(), r.bottom()});
    return faces;
}

}  // namespace oracle
