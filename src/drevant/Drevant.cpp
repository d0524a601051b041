// Quelix::DrevantApi::Drevant: life cycle, copy, the classifier pool's engine
// operations and the metric facts.
#include "drevant/Drevant.h"

#include "core/LoggingUtil.h"
#include "drevant/DrevantException.h"
#include "drevant/DrevantStrings.h"
#include "drevant/EngineTrace.h"
#include "drevant/MetricTable.h"

namespace Quelix {
namespace DrevantApi {

const char* const kVersionString = "Quelix Drevant Library, version 6.10.3.1 r164470";

namespace {

// The static pool entry points call this as well as the constructor, so logging is configured even
// when no engine exists yet. The engine's log tag reads QX_DREVANT_LOG_FILE and
// QX_DREVANT_LOG_LEVEL.
void SetUpLogging() { Quelix::LoggingUtil::Initialize("QX_DREVANT_LOG_FILE", "QX_DREVANT_LOG_LEVEL", kLogTag); }

}  // namespace

Drevant::Drevant()
{
    SetUpLogging();
    if (Quelix::LoggingUtil::Enabled(kLogTag, LOG_INFO)) Quelix::LoggingUtil::Write(LOG_INFO, kLogTag, kVersionString);
    // Starts as an empty buffer rather than null, so GetFaceDetectionData always returns a buffer.
    // detection_data_set_ stays false, so the first search is a full search, not tracking.
    detection_data_ = boost::make_shared<Quelix::ByteVector>();
}

Drevant::~Drevant()
{
    try {
        DREVANT_TRACE("~Drevant");
        // The faces go first: each lets go of its face-attribute instance, so
        // that the thread's instances can return to the pool below.
        faces_.clear();
        // The engine drops its own references before the call below. The pool takes instances back
        // only when nothing but the thread slot and the active list holds them.
        face_finder_.reset();
        face_attribute_.reset();
        detections_.clear();
        // If another engine on the same thread still holds the instances, they stay bound to the
        // thread.
        ReleaseThreadClassifiers();
    } catch (...) {
        // Nothing may leave a destructor; the instances stay with the thread.
    }
}

Drevant& Drevant::operator=(const Drevant& other)
{
    DREVANT_TRACE("operator=");
    // This runs before the self-assignment test, so even `a = a` throws 802 without a data file,
    // and binds this thread's instances.
    CheckClassifiers();
    if (this == &other) return *this;
    // Everything is copied before anything of this engine changes.
    SharedIplImage image = other.image_ ? ClonePackedImage(*other.image_) : image_;
    SharedIplImage finderImage = other.finder_image_ ? ClonePackedImage(*other.finder_image_) : finder_image_;
    // Only the first face_count_ records are taken, clamped to the vector's length; a negative
    // count takes none. Example: face_count_ 3 with 2 stored records copies 2.
    std::vector<ObjectDetectionData> records(
        other.detections_.begin(),
        other.detections_.begin() + std::min<size_t>(size_t(std::max(other.face_count_, 0)), other.detections_.size()));
    image_loaded_ = other.image_loaded_;
    faces_detected_ = other.faces_detected_;
    image_ = image;
    finder_image_ = finderImage;
    image_format_ = other.image_format_;
    image_size_ = other.image_size_;
    min_size_ = other.min_size_;
    max_size_ = other.max_size_;
    granularity_ = other.granularity_;
    sensitivity_ = other.sensitivity_;
    detection_mode_ = other.detection_mode_;
    // The count follows the copied records, not other.face_count_, so it never exceeds the records
    // taken.
    face_count_ = int(records.size());
    detections_.insert(detections_.end(), records.begin(), records.end());
    return *this;
}

// Returns the exception object; the caller decides whether to throw it.
DrevantException Drevant::GetException(int code) { return DrevantException(code); }

void Drevant::SetClassifierDataFile(const std::string& name)
{
    // Logging is set up here too, since the data file is normally set before any engine is
    // constructed.
    SetUpLogging();
    DREVANT_TRACE("SetClassifierDataFile");
    DrevantApi::SetClassifierDataFile(name);
}

void Drevant::ClearClassifierDataFile() { DrevantApi::ClearClassifierDataFile(); }

void Drevant::InitClassifierPool(int count)
{
    SetUpLogging();
    DREVANT_TRACE("InitClassifierPool");
    // A negative count gives 803. This call also turns returning on, which ClearClassifierPool
    // turns off.
    AdjustInactiveClassifierPool(count);
}

void Drevant::ClearClassifierPool()
{
    SetUpLogging();
    DREVANT_TRACE("ClearClassifierPool");
    ClearAllClassifiers();
}

int Drevant::GetClassifierType() { return GetFFClassifierType(); }

int Drevant::GetActiveClassifierCount() { return DrevantApi::GetActiveClassifierCount(); }

int Drevant::GetInactiveClassifierCount() { return DrevantApi::GetInactiveClassifierCount(); }

int Drevant::GetClassifierCount()
{
    // These are two separate reads of the pool. The sum is not one snapshot if other threads bind
    // or return instances in between.
    return DrevantApi::GetActiveClassifierCount() + DrevantApi::GetInactiveClassifierCount();
}

void Drevant::CheckClassifiers()
{
    // The data-file check comes first, so 802 is reported ahead of any binding failure.
    CheckDataFileSet();
    // A bound finder is kept for the engine's life. Searches rebind to the calling thread's own
    // finder in DetectFaces, because the engine may have moved threads.
    if (!face_finder_) {
        face_finder_ = GetThreadVuzaDozuruClassifier();
        if (!face_finder_) throw DrevantException(QX_DREVANT_E_FINDER_NULL_POINTER_PARAMETER);
    }
    // A handle holding a null library counts as unbound and is replaced by the thread's instance.
    if (!face_attribute_ || face_attribute_->lib == nullptr) {
        face_attribute_ = GetThreadZiveZezodorozClassifier();
        if (!face_attribute_ || face_attribute_->lib == nullptr)
            throw DrevantException(QX_DREVANT_E_ATTRIBUTE_NULL_POINTER_PARAMETER);
    }
}

int Drevant::GetMetricUnit(int metric)
{
    DREVANT_TRACE("GetMetricUnit");
    CheckClassifiers();
    // Position in this array gives the unit code: pixels 1, bits 2, degrees 3, percent 4, bytes 5,
    // years 6. Any key not listed gives no unit.
    static const char* const kUnitKeys[] = {METRIC_UNIT_PIXELS,  METRIC_UNIT_BITS,  METRIC_UNIT_DEGREES,
                                            METRIC_UNIT_PERCENT, METRIC_UNIT_BYTES, METRIC_UNIT_YEARS};
    const std::string key = GetUnitKey(static_cast<qx_drevant_metric_t>(metric));
    for (int u = 0; u < 6; ++u)
        if (key == kUnitKeys[u]) return u + 1;
    return QX_DREVANT_METRIC_UNIT_NO_UNIT;
}

double Drevant::GetMetricMinimum(int metric)
{
    DREVANT_TRACE("GetMetricMinimum");
    CheckClassifiers();
    return DrevantApi::GetMetricMinimum(metric);
}

double Drevant::GetMetricMaximum(int metric)
{
    DREVANT_TRACE("GetMetricMaximum");
    CheckClassifiers();
    return DrevantApi::GetMetricMaximum(metric);
}

static const MetricInfo& CorrectableInfo(int metric)
{
    // An unknown metric and a metric without a correctable window both end in the same
    // no-correctable-value error.
    const MetricInfo* info = FindMetricInfo(metric);
    if (info == nullptr || !info->hasCorrectableWindow) throw DrevantException(QX_DREVANT_E_NO_CORRECTABLE_VALUE);
    return *info;
}

double Drevant::GetMetricCorrectableMinimum(int metric)
{
    DREVANT_TRACE("GetMetricCorrectableMinimum");
    CheckClassifiers();
    return CorrectableInfo(metric).correctableMinimum;
}

double Drevant::GetMetricCorrectableMaximum(int metric)
{
    DREVANT_TRACE("GetMetricCorrectableMaximum");
    CheckClassifiers();
    return CorrectableInfo(metric).correctableMaximum;
}

MetricList Drevant::GetCategoryMetrics(int category)
{
    DREVANT_TRACE("GetCategoryMetrics");
    CheckClassifiers();
    auto list = std::make_shared<std::vector<qx_drevant_metric_t>>();
    // Scans metric numbers 1 to 62 in ascending order. A category that no metric belongs to yields
    // an empty, non-null list.
    for (int m = 1; m <= 62; ++m)
        if (Profile::GetImageMetricCategory(m) == category) list->push_back(static_cast<qx_drevant_metric_t>(m));
    return list;
}

}  // namespace DrevantApi
}  // namespace Quelix
