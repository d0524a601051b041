// The eye model of the "mobile" face finder: a cascade of regression trees that
// places the two eye centres inside a face box (trained by tools/eye_model_train
// when the library is built, and built in). It is read once per process and
// shared; locating eyes only reads it, so threads may share it.
#pragma once

#include "core/Point2D.h"

#include <cstddef>
#include <memory>

class Image;

class EyeModel {
public:
    // The built-in model, or none when it cannot be read (the finder then keeps
    // the eyes of its cascades and its box).
    static std::shared_ptr<const EyeModel> builtin();
    // For tools that measure a model the library was not built with: finders
    // configured from now on use `model` in place of the built-in one (null: the
    // built-in one again). Finders already configured keep theirs.
    static void replaceBuiltin(std::shared_ptr<const EyeModel> model);
    // A model from a serialised dlib shape predictor whose points are the two eye
    // centres (the subject's left eye, then the right one), or the four eyelid
    // points of each eye (the left eye's, then the right eye's: dlib's 68-point
    // 43, 44, 46, 47 and 37, 38, 40, 41) followed by any others, an eye centre
    // being the mean of its eyelid points; throws dlib::serialization_error when
    // the bytes are not one.
    static std::shared_ptr<const EyeModel> fromBytes(const char* data, std::size_t size);
    // The same from a zlib stream of those bytes; none when it does not inflate
    // (or inflates to more than 16 MB) or is not such a model.
    static std::shared_ptr<const EyeModel> fromCompressed(const unsigned char* data, std::size_t size);

    // The subject's left eye (at the larger x of an upright face) and right eye
    // in an 8-bit grey image, from the face box (left, top) - (right, bottom) as
    // the face cascade draws it: the trees run in the box, then again on the face
    // turned upright on the eyes of that first fit, in the box around them
    // (boxAroundEyes), grown and shrunk by a tenth and on the mirrored face, and
    // the eyes are the mean of those six fits. Sub-pixel positions.
    // `spread`, when given, receives how far the two fits' eyes lie apart, in eye
    // distances (the larger of the two eyes): a box that held the face well gives
    // two fits that agree. False for an image that is not 8-bit grey, or a box of
    // less than 8 pixels a side or whose centre lies outside the image.
    bool locate(const Image& grey, double left, double top, double right, double bottom, Point2D& leftEye,
                Point2D& rightEye, double* spread = nullptr) const;
    bool locate(const unsigned char* pixels, int width, int height, std::size_t stride, double left, double top,
                double right, double bottom, Point2D& leftEye, Point2D& rightEye, double* spread = nullptr) const;

    // The square box in which the face cascade holds two eyes: their distance is
    // 1 - 2 x 0.29 of its side, their midpoint half-way across and 0.376 of the
    // side down.
    static void boxAroundEyes(const Point2D& leftEye, const Point2D& rightEye, double& left, double& top, double& right,
                              double& bottom);

    ~EyeModel();
    EyeModel(const EyeModel&) = delete;
    EyeModel& operator=(const EyeModel&) = delete;

private:
    EyeModel();
    struct Trees;
    std::unique_ptr<Trees> trees_;
};
