// Record objects: records and the blocks they are made of.
#pragma once

#include "records/BinaryData.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace Quelix {
namespace QxicApi {
class Qxic;
}
}  // namespace Quelix

namespace biometric_objects {

class IBiometricObjectCodec {
public:
    virtual ~IBiometricObjectCodec() = default;
    // Reads the object from the binary record.
    virtual void Decode(const Json::Value& options, DecodeContext* context) = 0;
    // Writes the object's JSON form into `out`.
    virtual void EncodeJson(Json::Value* out, EncodeJsonContext* context) = 0;
    // Writes the binary form of the object described by `data`.
    virtual void Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                        EncodeContext* context) = 0;
    virtual void DecodeJson(const Json::Value& /*in*/, DecodeJsonContext* /*context*/) {}
    virtual void GetMetadata(Json::Value* /*out*/) {}
};

class BiometricObjectCodecBase : public IBiometricObjectCodec {};

// A block that carries an encoded image.
class ImageRecord : public BiometricObjectCodecBase {
public:
    // The storage format that the image information names, or "".
    virtual std::string GetStorageFormat(Json::Value* info, Quelix::QxicApi::Qxic* image) = 0;
    // Chooses the storage format for an image of `format`, records it in `info` and
    // returns it; throws QuelixException(14) when the record cannot hold it.
    virtual std::string UpdateJsonImageFormat(std::string format, Json::Value* info, Quelix::QxicApi::Qxic* image) = 0;
    // Writes into `info` what the decoded image tells.
    virtual void UpdateJsonImageMetadataFields(Json::Value* info, Quelix::QxicApi::Qxic* image) = 0;

    // Brings the image and its image information into agreement: decodes the image,
    // decides the storage format, re-encodes when the formats differ and completes
    // `info`. Throws QuelixException(14) for images the record cannot hold.
    // With a context, an image that cannot be decoded while `info` already names
    // its storage format (which the bytes carry) and its width and height is kept
    // as it is: error 14 goes to the context's error list instead.
    void UpdateImageDataAndInfo(std::vector<unsigned char>* image, const Json::Value& data, Json::Value* info,
                                EncodeContext* context = nullptr);
};

}  // namespace biometric_objects
