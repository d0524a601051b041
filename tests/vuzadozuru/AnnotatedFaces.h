// The 68-point annotated faces of dlib's example data
// (testing_with_face_landmarks.xml and training_with_face_landmarks.xml).
#pragma once

#include "core/Point2D.h"

#include <string>
#include <vector>

struct AnnotatedFace {
    std::string image;  // full path
    int imageWidth = 0, imageHeight = 0;
    long left = 0, top = 0, width = 0, height = 0;  // dlib's face box
    std::vector<Point2D> parts;                     // 68 landmarks
};

// Every face of both files that carries all 68 landmarks.
const std::vector<AnnotatedFace>& annotatedFaces();

// Eye centres as the 68-point face-point mapper places them (subject's left eye
// at larger x): means of 43, 44, 46, 47 and of 37, 38, 40, 41.
Point2D leftEyeOf(const std::vector<Point2D>& parts);
Point2D rightEyeOf(const std::vector<Point2D>& parts);
