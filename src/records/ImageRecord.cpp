#include "records/BiometricObjectCodec.h"

#include "codec/Qxic.h"
#include "records/DataField.h"
#include "records/FacialImageRecord2005.h"

#include <algorithm>

namespace biometric_objects {

namespace {

bool IsIntMember(const Json::Value& info, const char* name)
{
    const Json::Value* member = FindMember(info, name);
    return member && member->isInt();
}

bool StartsWith(const std::vector<unsigned char>& bytes, std::initializer_list<unsigned char> head)
{
    if (bytes.size() < head.size()) return false;
    return std::equal(head.begin(), head.end(), bytes.begin());
}

// The image codec names every input of its JPEG 2000 codec "jp2": JP2 files, bare
// codestreams and the lossless JPEG that the baseline JPEG codec leaves to it.
// Records must know which of them they hold.
std::string ActualFormat(const std::string& decoded_as, const std::vector<unsigned char>& bytes)
{
    if (decoded_as != "jp2") return decoded_as;
    if (StartsWith(bytes, {0xFF, 0x4F, 0xFF, 0x51})) return "j2k";
    if (StartsWith(bytes, {0xFF, 0xD8, 0xFF})) return "jpgl";
    return decoded_as;
}

// Image bytes that the record may keep as they are under `storage`.
bool Storable(const std::string& storage, const std::string& current)
{
    if (storage == current) return true;
    if (storage == "jp2") return current == "jp2l" || current == "j2k";
    // Lossless JPEG is JPEG all the same; re-encoding it would only lose detail.
    if (storage == "jpg") return current == "jpgl";
    return false;
}

// Whether the bytes carry the signature of the storage format: a JPEG start
// of image, or a JPEG 2000 codestream or JP2 signature box.
bool CarriesFormat(const std::string& storage, const std::vector<unsigned char>& bytes)
{
    if (storage == "jpg") return StartsWith(bytes, {0xFF, 0xD8, 0xFF});
    if (storage == "jp2")
        return StartsWith(bytes, {0xFF, 0x4F, 0xFF, 0x51}) ||
               StartsWith(bytes, {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A});
    return false;
}

}  // namespace

void ImageRecord::UpdateImageDataAndInfo(std::vector<unsigned char>* image, const Json::Value& data, Json::Value* info,
                                         EncodeContext* context)
{
    if (image->empty()) throw Quelix::QuelixException(kErrorImage, "Image date is null or empty");
    Quelix::QxicApi::Qxic codec;
    const Json::Value* raw_member = FindMember(*info, "isRawImage");
    bool raw = raw_member && JsonTruth(*raw_member);
    std::string current;
    try {
        if (raw) {
            if (!IsIntMember(*info, "height") || !IsIntMember(*info, "width") || !IsIntMember(*info, "bitsPerPixel")) {
                throw Quelix::QuelixException(kErrorImage, "Raw image must have height, width and pixel depth defined");
            }
            codec.ReadRawImage((*info)["width"].asInt(), (*info)["height"].asInt(), (*info)["bitsPerPixel"].asInt(),
                               "raw", image->data(), image->size());
            current = "raw";
        } else {
            codec.ReadImage(image->data(), image->size());
            // The header is read here: an image whose codec cannot read it
            // fails now, not later while its size is asked.
            codec.GetWidth();
            current = ActualFormat(codec.GetDecodeFormat(), *image);
        }
    } catch (const Quelix::QxicApi::QxicException& e) {
        const std::string message = std::string("Cannot determine image type and size: ") + e.what();
        // A record read from elsewhere (an e-passport's JPEG 2000 face, say)
        // already states what its image is: it is written back as it came.
        if (!raw && context && context->error_manager && IsIntMember(*info, "width") && IsIntMember(*info, "height")) {
            const std::string storage = GetStorageFormat(info, &codec);
            if (CarriesFormat(storage, *image)) {
                ReportEncodeError(context, kErrorImage,
                                  message +
                                      "; the image is kept as it is, with the width and height of its image "
                                      "information");
                return;
            }
        }
        throw Quelix::QuelixException(kErrorImage, message);
    }

    std::string storage = GetStorageFormat(info, &codec);
    if (storage.empty()) storage = UpdateJsonImageFormat(current, info, &codec);

    Quelix::ByteVectorPtr encoded;
    if (!Storable(storage, current)) {
        const Json::Value* settings = FindMember(data, "image");
        const Json::Value* compression = settings ? FindMember(*settings, "compressionValue") : nullptr;
        if (compression && compression->isNumeric()) codec.SetEncodeCompression(compression->asDouble());
        encoded = codec.WriteImage(storage);
    }
    // The codec reads the original bytes in place: replace them only when done.
    UpdateJsonImageMetadataFields(info, &codec);
    if (encoded) image->assign(encoded->begin(), encoded->end());
}

std::string StoreAsJpgOrJp2(const std::string& format, Json::Value* info)
{
    if (format == "jpg") {
        (*info)["imageDataType"] = 0;
        return format;
    }
    if (format == "jp2") {
        (*info)["imageDataType"] = 1;
        return format;
    }
    throw Quelix::QuelixException(kErrorImage, FillMessage("Image format is '%1%', must be 'jpg' or 'jp2'", {format}));
}

void FillImageSize(Json::Value* info, Quelix::QxicApi::Qxic* image)
{
    if (!IsIntMember(*info, "width")) (*info)["width"] = image->GetWidth();
    if (!IsIntMember(*info, "height")) (*info)["height"] = image->GetHeight();
}

}  // namespace biometric_objects
