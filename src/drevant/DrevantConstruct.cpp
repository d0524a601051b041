// Constructed images and automatic enhancement of Quelix::DrevantApi::Drevant:
// a face's image rebuilt to meet a profile's geometry, enhanced towards its
// exposure metrics, encoded in the profile's image format and added to the
// engine as a new face; and the enhancement of a face's own image.
#include "codec/Qxic.h"
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"

#include "VuzaDozuru_SDK.h"

#include <cmath>

namespace Quelix {
namespace DrevantApi {

namespace {

// The fixed enhancement level used on constructed faces; it lies within the 0 to 10 range that
// FaceAutoEnhance accepts from callers.
constexpr double kConstructEnhanceLevel = 5.0;

}  // namespace

void Drevant::FaceAutoEnhance(qx_drevant_face_t* handle, qx_drevant_profile_t* profile, int maximumLevel)
{
    DREVANT_TRACE("FaceAutoEnhance");
    CheckClassifiers();
    // The unsigned cast rejects negatives as well: -1 becomes a huge value above 10 and gives 194.
    if (unsigned(maximumLevel) > 10u) throw GetException(QX_DREVANT_E_INVALID_MAX_LEVEL_ENHANCE);
    Face* face = GetFaceEntry(handle);
    // With no profile, the face is enhanced once at the given level, with no compliance target.
    if (profile == nullptr) {
        face->AutoEnhance(double(maximumLevel));
        return;
    }
    // UseValidProfile gives 129 for an unknown handle and 139 for a profile with problems. A
    // persisting profile is used under the store's lock.
    UseValidProfile(profile, [&](const Profile& p) { face->AutoEnhanceToCompliance(&p, double(maximumLevel)); });
}

qx_drevant_face_t* Drevant::FaceConstructImage(qx_drevant_face_t* handle, qx_drevant_profile_t* profileHandle)
{
    DREVANT_TRACE("FaceConstructImage");
    CheckClassifiers();
    // The profile as the caller judges with it (its scale kept), and the copy
    // that construction edits.
    std::unique_ptr<Profile> judge, work;
    // Both copies are made inside the callback, so a persisting profile is read under its lock.
    // Only the copies are used afterwards. judge takes p's scale explicitly through SetScale.
    UseValidProfile(profileHandle, [&](const Profile& p) {
        judge = std::make_unique<Profile>(&p);
        judge->SetScale(p.GetScale());
        work = std::make_unique<Profile>(&p);
    });
    // The face is looked up after the profile, so profile errors (129, 139) are reported before a
    // bad face handle (127).
    Face* face = GetFaceEntry(handle);

    SharedIplImage image;
    {
        // Construction works on a copy, so the caller's face is left unchanged. The copy ends at
        // this block's close, once its image has been taken.
        Face copy(face);
        copy.SetZiveZezodorozLibrary(GetThreadZiveZezodorozClassifier());
        // A face that already complies with the judging profile is passed on as it is,
        // unconstructed.
        if (!face->IsCompliant(judge.get())) copy.Construct(work.get());
        image = copy.GetImage();
    }

    // The face found again in the constructed image.
    if (DetectFaces(image) < 1)
        throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED, "No face was found in the constructed image.");
    // DetectFaces(image) has just bound the thread's finder into face_finder_. Only record 0, the
    // first face found, is used even when several are found.
    VuzaDozuru_SDK_Lib* finder = face_finder_.get();
    uint32_t dataSize = 0;
    ObjectDetectionData record;
    // The size is read only so that its status can be checked; the value itself goes unused.
    if (VuzaDozuru_SDK_GetDetectionDataSize(finder, &dataSize) != 0 ||
        VuzaDozuru_SDK_GetObjectDetectionData(finder, 0, record) != 0)
        throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED,
                               "The face finder gave no record of the constructed face.");
    std::unique_ptr<Face> made;
    try {
        // The new face gets an empty finder image; an allocation failure becomes 100.
        made = std::make_unique<Face>(image, SharedIplImage(), record);
    } catch (const std::bad_alloc&) {
        throw DrevantException(QX_DREVANT_E_OUT_OF_MEMORY);
    }
    made->SetZiveZezodorozLibrary(GetThreadZiveZezodorozClassifier());

    const MetricRange formatRange = judge->GetMetricRange(QX_DREVANT_METRIC_IMAGE_FORMAT);
    const MetricRange padRange = judge->GetMetricRange(QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE);
    if (IsSet(formatRange.pref)) made->SetMetricScore(QX_DREVANT_METRIC_IMAGE_FORMAT, formatRange.pref);
    if (IsSet(padRange.pref)) made->SetMetricScore(QX_DREVANT_METRIC_BACKGROUND_PAD_TYPE, padRange.pref);
    // A set preferred format is truncated to an integer (2.7 becomes 2). An unset one gives -1,
    // which EncoderName below rejects with 104 before any enhancement runs.
    const int format = IsSet(formatRange.pref) ? int(std::trunc(formatRange.pref)) : -1;
    // Region-of-interest JPEG 2000 needs no encoder name, because CompressJ2KROI produces its
    // bytes directly.
    const std::string formatName = format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI ? "" : EncoderName(format);

    // Enhanced first, then encoded: the storage metrics and the stored bytes
    // describe the image the new face holds.
    made->AutoEnhanceToCompliance(judge.get(), kConstructEnhanceLevel);
    const SharedIplImage out = made->GetImage();

    Quelix::ByteVectorPtr bytes;
    if (format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI) {
        const MetricRange r57 = judge->GetMetricRange(QX_DREVANT_METRIC_FILE_SIZE);
        const MetricRange r59 = judge->GetMetricRange(QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO);
        const MetricRange r60 = judge->GetMetricRange(QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO);
        if (!r57.IsFullyConstrained() || !r59.IsFullyConstrained() || !IsSet(r60.max))
            throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED,
                                   "Region-of-interest JPEG 2000 needs a minimum, preferred and maximum file size and "
                                   "foreground compression ratio, and a maximum background compression ratio.");
        // Region 5 of the new face is taken as the head rectangle coded at higher quality.
        const Rect<int> head = made->GetRegion(5);
        int size = 0;
        double fg = 0, bg = 0;
        // The size output goes unused; FILE_SIZE is set further down from the length of the bytes.
        bytes = CompressJ2KROI(out, cvRect(head.x, head.y, head.width, head.height), r57, r59, r60, size, fg, bg);
        if (!bytes || bytes->empty())
            throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED,
                                   "Region-of-interest JPEG 2000 could not meet the profile's file size and "
                                   "compression ratios.");
        made->SetRoiImage(bytes);
        made->SetMetricScore(QX_DREVANT_METRIC_J2K_ROI_FOREGROUND_COMPRESSION_RATIO, fg);
        made->SetMetricScore(QX_DREVANT_METRIC_J2K_ROI_BACKGROUND_COMPRESSION_RATIO, bg);
    } else {
        Quelix::QxicApi::Qxic codec;
        // The codec reads the enhanced image's pixels in place; it gives 114 if it refuses them.
        ReadPacked(codec, *out, reinterpret_cast<const unsigned char*>(out->imageData));
        std::optional<double> compression;
        if (format == QX_DREVANT_IMAGE_FORMAT_J2K) {
            const double fileSize = judge->GetMetricRange(QX_DREVANT_METRIC_FILE_SIZE).pref;
            double ratio;
            // A preferred file size of zero counts as absent. Otherwise the ratio is raw image
            // bytes over the target, for example 480 × 640 × 3 / 30000 = 30.72 for 24-bit pixels.
            if (!IsSet(fileSize) || fileSize == 0)
                ratio = judge->GetMetricRange(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO).pref;
            else
                ratio = double(codec.GetWidth()) * codec.GetHeight() * (codec.GetBpp() / 8) / fileSize;
            // Without a file size or a ratio the codec's own default applies.
            if (IsSet(ratio) && ratio > 0) {
                made->SetMetricScore(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO, ratio);
                compression = ratio;
            }
        } else if (format == QX_DREVANT_IMAGE_FORMAT_JPEG) {
            // For JPEG, the profile's preferred quality level, when set, is both recorded on the
            // face and given to the encoder. Otherwise the codec's default applies.
            const double quality = judge->GetMetricRange(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL).pref;
            if (IsSet(quality)) {
                made->SetMetricScore(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL, quality);
                compression = quality;
            }
        }
        // For formats other than J2K and JPEG, compression stays empty and the codec writes with
        // its own settings.
        bytes = WriteEncoded(codec, formatName, compression);
    }
    // The stored file size is the length of the encoded bytes, or 0 when there are none.
    made->SetMetricScore(QX_DREVANT_METRIC_FILE_SIZE, bytes ? double(bytes->size()) : 0.0);

    // As with GetFace, the handle is the Face's address. The new face is not added to detections_
    // or face_count_, so GetFace indexes never reach it.
    qx_drevant_face_t* key = reinterpret_cast<qx_drevant_face_t*>(made.get());
    faces_[key] = std::move(made);
    return key;
}

}  // namespace DrevantApi
}  // namespace Quelix
