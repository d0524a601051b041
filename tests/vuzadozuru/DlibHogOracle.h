// dlib's HOG frontal-face detector, the independent reference of the face
// finder's tests, in a file of its own that is compiled optimised and without
// the sanitizers (see CMakeLists.txt): it is no code under test, and
// instrumented, its search of the packaged photos took most of those tests'
// time (minutes on a loaded machine).
#pragma once

#include <cstddef>
#include <vector>

namespace oracle {

// A face box as dlib gives it: its first and last columns and rows.
struct HogBox {
    long left, top, right, bottom;
};

// The faces dlib's frontal-face detector finds in an 8-bit grey image of `rows`
// rows of `cols` pixels, `step` bytes apart. Not thread-safe (one detector).
std::vector<HogBox> dlibHogFaces(const unsigned char* grey, long rows, long cols, size_t step);

}  // namespace oracle
