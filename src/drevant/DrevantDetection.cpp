// Face detection and face handles of Quelix::DrevantApi::Drevant: detection
// settings, the face-finder run (full search, or tracking from detection data a
// caller handed in), faces added from eye positions, the failure-to-detect
// reason and the per-face operations.
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"
#include "shapes/FacePoints.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Quelix {
namespace DrevantApi {

// In the default case, a computed code that is not its own row in the error table, or that comes
// out as 0 (status -807), becomes the internal-error code. Every path throws with the raw status
// in the message.
void ThrowOnFinderStatus(int32_t status)
{
    if (status == 0) return;
    // 807 + s where the table has that row (-1 gives 806, 1 gives 808); the
    // statuses without one take the row that names their cause: a null
    // handle 808, a null pointer 804, memory 100, and a refused argument 1.
    int code;
    switch (status) {
    case 2: code = QX_DREVANT_E_FINDER_INVALID_HANDLE_PROVIDED; break;
    case 3: code = QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER; break;
    case 7: code = QX_DREVANT_E_OUT_OF_MEMORY; break;
    default:
        code = 807 + status;
        if (GetErrorInfo(code).code != code || code == 0) code = QX_DREVANT_E_INTERNAL_ERROR;
        break;
    }
    throw DrevantException(code, "The face finder failed with status " + std::to_string(status) + ".");
}

namespace {
void FinderStatus(int32_t status) { ThrowOnFinderStatus(status); }
}  // namespace

double Drevant::GetFaceDetectionMinSize()
{
    DREVANT_TRACE("GetFaceDetectionMinSize");
    CheckClassifiers();
    return min_size_;
}

double Drevant::GetFaceDetectionMaxSize()
{
    DREVANT_TRACE("GetFaceDetectionMaxSize");
    CheckClassifiers();
    return max_size_;
}

void Drevant::SetFaceDetectionSize(double minimum, double maximum)
{
    DREVANT_TRACE("SetFaceDetectionSize");
    CheckClassifiers();
    // Equal values return before validation, so the detected state survives. A real change clears
    // faces_detected_, so the next count or face request searches again.
    if (minimum == min_size_ && maximum == max_size_) return;
    // The negated tests also reject not-a-number. 0 is refused and 1 is allowed; min may equal
    // max.
    if (!(minimum > 0 && minimum <= 1)) throw DrevantException(QX_DREVANT_E_INVALID_MINIMUM_SIZE);
    if (!(maximum > 0 && maximum <= 1)) throw DrevantException(QX_DREVANT_E_INVALID_MAXIMUM_SIZE);
    if (maximum < minimum) throw DrevantException(QX_DREVANT_E_INVALID_RELATIVE_SIZE);
    min_size_ = minimum;
    max_size_ = maximum;
    faces_detected_ = 0;
}

double Drevant::GetFaceDetectionSensitivity()
{
    DREVANT_TRACE("GetFaceDetectionSensitivity");
    CheckClassifiers();
    return sensitivity_;
}

void Drevant::SetFaceDetectionSensitivity(double sensitivity)
{
    DREVANT_TRACE("SetFaceDetectionSensitivity");
    CheckClassifiers();
    // As with sizes: an unchanged value keeps the detected state; otherwise the value must lie in
    // (0, 1] and forces a new search.
    if (sensitivity == sensitivity_) return;
    if (!(sensitivity > 0 && sensitivity <= 1)) throw DrevantException(QX_DREVANT_E_INVALID_SENSITIVITY);
    sensitivity_ = sensitivity;
    faces_detected_ = 0;
}

double Drevant::GetFaceDetectionGranularity()
{
    DREVANT_TRACE("GetFaceDetectionGranularity");
    CheckClassifiers();
    return granularity_;
}

void Drevant::SetFaceDetectionGranularity(double granularity)
{
    DREVANT_TRACE("SetFaceDetectionGranularity");
    CheckClassifiers();
    if (granularity == granularity_) return;
    // Like sensitivity: the value must lie in (0, 1], and any change forces a new search. Higher
    // granularity means smaller scale steps (see the search-step arithmetic in DetectFaces).
    if (!(granularity > 0 && granularity <= 1)) throw DrevantException(QX_DREVANT_E_INVALID_GRANULARITY);
    granularity_ = granularity;
    faces_detected_ = 0;
}

int Drevant::GetFaceDetectionMode()
{
    DREVANT_TRACE("GetFaceDetectionMode");
    CheckClassifiers();
    // The obscured-face mode is stored internally as index 5 and reported as its public constant.
    // Any other stored value throws.
    if (detection_mode_ >= 0 && detection_mode_ <= 4) return detection_mode_;
    if (detection_mode_ == 5) return QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE;
    throw DrevantException(QX_DREVANT_E_INVALID_FACE_DETECTION_MODE);
}

void Drevant::SetFaceDetectionMode(int mode)
{
    DREVANT_TRACE("SetFaceDetectionMode");
    CheckClassifiers();
    // The stored index is translated first, so asking for the obscured mode when it is already set
    // returns early, without the classifier-type check.
    const int current = detection_mode_ == 5 ? int(QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE) : detection_mode_;
    if (mode == current) return;
    int index;
    if (mode >= 0 && mode <= 4) {
        index = mode;
    } else if (mode == QX_DREVANT_FACE_DETECTION_MODE_OBSCURED_FACE) {
        // The obscured-face mode needs a model-file data file (type 1); the "legacy" (0) and
        // "mobile" (2) types are refused.
        if (GetFFClassifierType() != 1) throw DrevantException(QX_DREVANT_E_UNSUPPORTED_IN_MOBILE_MODE);
        index = 5;
    } else {
        throw DrevantException(QX_DREVANT_E_INVALID_FACE_DETECTION_MODE);
    }
    detection_mode_ = index;
    faces_detected_ = 0;
}

Quelix::ByteVectorPtr Drevant::GetFaceDetectionData()
{
    CheckClassifiers();
    // Each search replaces this buffer with a new one, so a buffer obtained earlier keeps the data
    // of the run it came from.
    return detection_data_;
}

void Drevant::SetFaceDetectionData(const Quelix::ByteVectorPtr& data)
{
    CheckClassifiers();
    if (!data) throw DrevantException(QX_DREVANT_E_NULL_POINTER, "buffer is NULL.");
    detection_data_ = data;
    // An empty buffer is stored but does not turn tracking on. Once on, nothing here turns it off,
    // and later searches track from the data of the previous run.
    if (!data->empty()) detection_data_set_ = true;
}

int Drevant::DetectFaces(const SharedIplImage& image)
{
    // The finder is rebound on every run, so the calling thread's own instance is always used.
    face_finder_ = GetThreadVuzaDozuruClassifier();
    if (!face_finder_) throw DrevantException(QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER);
    VuzaDozuru_SDK_Lib* finder = face_finder_.get();
    const uint32_t width = uint32_t(image->width), height = uint32_t(image->height);
    void* grey = nullptr;
    // The row stride is width × channels, since rows are packed. The grey image this returns is
    // not needed here.
    FinderStatus(VuzaDozuru_SDK_SetImageWithRaw(finder, width, height, int32_t(width) * image->nChannels,
                                                image->nChannels == 1 ? FACE_IMAGE_GRAY : FACE_IMAGE_RGB, image.get(),
                                                &grey));
    FinderStatus(VuzaDozuru_SDK_SetFaceDetectionMode(finder, detection_mode_));
    uint32_t minFace = 0, maxFace = 0;
    float scaleStep = 0.0f;
    double threshold = 0.0;
    // In passport mode, the sizes, step and threshold are all passed as zero.
    if (detection_mode_ != QX_DREVANT_FACE_DETECTION_MODE_PASSPORT_FACE) {
        const double d = std::min(width, height);
        // Example: 480×640 with min 0.1, max 1.0 and granularity 0.2 gives d 480, minFace 48,
        // maxFace 480, r 10. The exponent is 1/(0.2 × (47.19 − 5) + 5) = 1/13.44, so the step is
        // about 1.187.
        minFace = uint32_t(std::max(min_size_ * d, 48.0));
        maxFace = uint32_t(std::min(d, max_size_ * d));
        // Both sizes are floored at 48. An image smaller than 48 pixels therefore searches a
        // single size, r = 1.
        if (maxFace <= 48) maxFace = 48;
        const double r = double(maxFace) / double(minFace);
        scaleStep = float(std::pow(r, 1.0 / (granularity_ * (std::log(r) / std::log(1.05) - 5) + 5)));
        // A single search size (r = 1, or a step that rounds to 1 as a float)
        // still needs a step above 1 for the face finder, which refuses 1.
        if (!(scaleStep > 1.0f)) scaleStep = 1.05f;
        // Sensitivity 0.7 gives threshold 0.15; sensitivity 1 gives 0.
        threshold = (1 - sensitivity_) * 0.5;
    }
    // Tracking from detection data starts only after a caller has handed in a non-empty buffer.
    if (detection_data_set_)
        FinderStatus(VuzaDozuru_SDK_TrackFace(finder, detection_data_->data(), uint32_t(detection_data_->size()),
                                              minFace, maxFace, scaleStep, threshold));
    else
        FinderStatus(VuzaDozuru_SDK_FindObjects(finder, minFace, maxFace, scaleStep, threshold));
    uint32_t count = 0;
    FinderStatus(VuzaDozuru_SDK_GetObjectsCount(finder, &count));
    // The records are all that is read from here on.
    if (uint64_t(width) * height > kLargeImagePixels) FinderStatus(VuzaDozuru_SDK_ReleaseImages(finder));
    return int(count);
}

void Drevant::DetectFaces()
{
    // Records are cleared and the detected flag dropped before anything can throw. A failed search
    // therefore leaves no records, and the next count retries.
    detections_.clear();
    if (!image_loaded_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
    faces_detected_ = 0;
    const int n = DetectFaces(image_);
    VuzaDozuru_SDK_Lib* finder = face_finder_.get();
    // The detection data follows every run, also one that found no face: a
    // tracking caller that hands it on then searches the next frame afresh
    // instead of tracking a face that has gone.
    uint32_t size = 0;
    FinderStatus(VuzaDozuru_SDK_GetDetectionDataSize(finder, &size));
    // A zero-filled buffer of the reported size; with size 0 it stays empty, and the finder is not
    // asked for data.
    auto data = boost::make_shared<Quelix::ByteVector>(size, 0);
    if (size > 0) FinderStatus(VuzaDozuru_SDK_GetDetectionData(finder, data->data()));
    // Records are collected into a local vector and swapped in only after every read has
    // succeeded.
    std::vector<ObjectDetectionData> records(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) FinderStatus(VuzaDozuru_SDK_GetObjectDetectionData(finder, uint32_t(i), records[i]));
    detection_data_ = data;
    detections_.swap(records);
    face_count_ = n;
    faces_detected_ = 1;
}

int Drevant::GetFaceCount()
{
    DREVANT_TRACE("GetFaceCount");
    CheckClassifiers();
    if (!image_loaded_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
    // The search runs lazily, on the first count after a load or a settings change.
    if (!faces_detected_) DetectFaces();
    return face_count_;
}

void Drevant::SetImageForVuzaDozuru()
{
    VuzaDozuru_SDK_Lib* finder = face_finder_.get();
    void* grey = nullptr;
    const uint32_t width = uint32_t(image_->width), height = uint32_t(image_->height);
    FinderStatus(VuzaDozuru_SDK_SetImageWithRaw(finder, width, height, int32_t(width) * image_->nChannels,
                                                image_->nChannels == 1 ? FACE_IMAGE_GRAY : FACE_IMAGE_RGB, image_.get(),
                                                &grey));
    // The grey image is cloned into finder_image_, which faces made by AddFace receive along with
    // the colour image.
    if (grey == nullptr) throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "The face finder gave no grey image.");
    finder_image_ = ClonePackedImage(*static_cast<const IplImage*>(grey));
}

int Drevant::AddUndetectedFace(Quelix::FloatPoint left, Quelix::FloatPoint right)
{
    DREVANT_TRACE("AddUndetectedFace");
    CheckClassifiers();
    if (!image_loaded_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
    // Bounds are inclusive of the width and height. The left eye must have the larger x, for
    // example left (300, 256) and right (180, 257).
    const float W = float(image_->width), H = float(image_->height);
    const auto inside = [W, H](const Quelix::FloatPoint& p) {
        return p.x >= 0 && p.x <= W && p.y >= 0 && p.y <= H;  // also false for not-a-number
    };
    if (!(left.x > right.x) || !inside(left) || !inside(right))
        throw DrevantException(QX_DREVANT_E_EYE_LOCATIONS_INVALID);
    // Rebound for the same reason as DetectFaces: the calling thread's finder must be the one that
    // gets the image.
    face_finder_ = GetThreadVuzaDozuruClassifier();
    if (!face_finder_) throw DrevantException(QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER);
    SetImageForVuzaDozuru();
    VuzaDozuru_SDK_Lib* finder = face_finder_.get();
    if (VuzaDozuru_SDK_SetFaceDetectionMode(finder, detection_mode_) != 0)
        throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "The face finder refused the detection mode.");
    // The eye coordinates are truncated to whole pixels.
    if (VuzaDozuru_SDK_FindObjectGivenEyes(finder, uint32_t(left.x), uint32_t(left.y), uint32_t(right.x),
                                           uint32_t(right.y)) != 0)
        throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "The face finder refused the eye positions.");
    ObjectDetectionData record;
    if (VuzaDozuru_SDK_GetObjectDetectionData(finder, 0, record) != 0)
        throw DrevantException(QX_DREVANT_E_NO_FACE_DETECTED_FROM_EYE_LOCATIONS);
    // The record is appended after any detected ones, and the returned index is its position. The
    // detected flag is set so the appended record is not lost to a lazy search.
    detections_.push_back(record);
    faces_detected_ = 1;
    face_count_ = int(detections_.size());
    return face_count_ - 1;
}

qx_drevant_face_t* Drevant::AddFace(int index)
{
    if (!image_loaded_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
    if (!faces_detected_) DetectFaces();
    // Both bounds are checked, because after operator= the count and the record vector need not
    // describe the same records.
    if (index < 0 || index >= face_count_ || size_t(index) >= detections_.size())
        throw DrevantException(QX_DREVANT_E_INVALID_FACE_INDEX);
    auto face = std::make_unique<Face>(image_, finder_image_, detections_[size_t(index)]);
    face->SetMetricScore(QX_DREVANT_METRIC_IMAGE_FORMAT, double(unsigned(image_format_)));
    face->SetMetricScore(QX_DREVANT_METRIC_FILE_SIZE, double(image_size_));
    qx_drevant_face_t* handle = reinterpret_cast<qx_drevant_face_t*>(face.get());
    // The handle stays valid across image changes until FaceDestroy or the engine's end.
    faces_[handle] = std::move(face);
    return handle;
}

qx_drevant_face_t* Drevant::GetFace(int index)
{
    DREVANT_TRACE("GetFace");
    CheckClassifiers();
    return AddFace(index);
}

Face* Drevant::GetFaceEntry(qx_drevant_face_t* handle)
{
    const auto it = faces_.find(handle);
    if (it == faces_.end()) throw DrevantException(QX_DREVANT_E_INVALID_FACE_HANDLE);
    // Each lookup gives the face the calling thread's face-attribute instance, so a face used from
    // several threads always works with the current thread's.
    it->second->SetZiveZezodorozLibrary(GetThreadZiveZezodorozClassifier());
    return it->second.get();
}

void Drevant::FaceDestroy(qx_drevant_face_t* handle)
{
    DREVANT_TRACE("FaceDestroy");
    // Destroying a face needs neither a data file nor bound instances.
    const auto it = faces_.find(handle);
    if (it == faces_.end()) throw DrevantException(QX_DREVANT_E_INVALID_FACE_HANDLE);
    faces_.erase(it);
}

// Unlike the other checked operations, this does not call CheckClassifiers; a search it starts
// still binds the thread's finder itself.
int Drevant::GetFtdReason()
{
    if (!faces_detected_) {
        if (!image_loaded_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
        DetectFaces();
    }
    if (face_count_ != 0) return -1;
    // Returns -1 unless no face was found in an image exactly 480 wide and 640 high. Only then is
    // a face tried from fixed eye positions.
    if (image_->width != 480 || image_->height != 640) return -1;
    Quelix::FloatPoint left, right;
    left.x = 300.2f;
    left.y = 256.8f;
    right.x = 180.4f;
    right.y = 257.5f;
    // The appended record stays: afterwards GetFaceCount reports 1, and index 0 refers to this
    // face.
    AddUndetectedFace(left, right);
    if (face_count_ != 1) return -1;
    qx_drevant_face_t* handle = AddFace(0);
    int condition;
    // The temporary face is erased on both the normal and the throwing path, so no handle leaks.
    try {
        condition = GetFaceEntry(handle)->GetFailureCondition();
    } catch (...) {
        faces_.erase(handle);
        throw;
    }
    faces_.erase(handle);
    return condition;
}

static Quelix::FloatPoint ToFloat(const Point2D& p)
{
    Quelix::FloatPoint f;
    f.x = float(p.x);
    f.y = float(p.y);
    return f;
}

Quelix::FloatPoint Drevant::FaceGetFeatureLocation(qx_drevant_face_t* face, int feature)
{
    DREVANT_TRACE("FaceGetFeatureLocation");
    CheckClassifiers();
    return ToFloat(GetFaceEntry(face)->GetFeatureLocation(feature));
}

double Drevant::FaceGetMetricScore(qx_drevant_face_t* face, int metric)
{
    DREVANT_TRACE("FaceGetMetricScore");
    CheckClassifiers();
    return GetFaceEntry(face)->GetMetricScore(metric);
}

// These three skip CheckClassifiers and tracing. GetFaceEntry still binds the thread's
// face-attribute instance to the face.
int Drevant::FaceGetShapePointsCount(qx_drevant_face_t* face) { return GetFaceEntry(face)->GetShapePointsCount(); }

Quelix::FloatPoint Drevant::FaceGetShapePoint(qx_drevant_face_t* face, int index)
{
    return ToFloat(GetFaceEntry(face)->GetShapePoint(index));
}

double Drevant::FaceGetFaceScore(qx_drevant_face_t* face) { return GetFaceEntry(face)->GetFaceScore(); }

}  // namespace DrevantApi
}  // namespace Quelix
