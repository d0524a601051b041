// libFuzzer target of the face-record decoders: the input is read as a 2005,
// INCITS 385-2004 and 2011 record; what decodes is written to JSON and encoded
// again. Input that starts with '{' or '[' is taken as a JSON record and encoded
// with each record type. Run with -close_fd_mask=1: error lists print.
#include "core/JsonUtil.h"
#include "records/FacialImageRecord2005.h"
#include "records/FacialImageRecord2011.h"

#include <json/value.h>

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace biometric_objects;

template <class Record> void Encode(const Json::Value& data)
{
    Record record;
    ErrorManager errors;
    BinaryDataWriter writer;
    EncodeContext context;
    context.error_manager = &errors;
    try {
        record.Encode(data, Json::Value(), &writer, &context);
    } catch (const Quelix::QuelixException&) {
        // images the record cannot hold
    }
}

template <class Record> void DecodeAndBack(const SharedBytes& bytes)
{
    Record record;
    ErrorManager errors;
    BinaryDataReader reader(bytes);
    reader.set_error_manager(&errors);
    DecodeContext context;
    context.reader = &reader;
    try {
        record.Decode(Json::Value(), &context);
    } catch (const Quelix::QuelixException&) {
        return;  // truncated or foreign data
    }
    EncodeJsonContext json_context;
    json_context.encode_descriptions = bytes->size() % 2 == 0;
    Json::Value json(Json::objectValue);
    record.EncodeJson(&json, &json_context);
    Encode<Record>(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && (data[0] == '{' || data[0] == '[')) {
        // Read as the face-quality engine reads a records JSON: with the depth bound
        // of JSON from outside the library.
        Json::Value json;
        const char* text = reinterpret_cast<const char*>(data);
        if (!Quelix::JsonUtil::Parse(text, text + size, json)) return 0;
        Encode<FacialImageRecord2005>(json);
        Encode<incits::FacialImageRecord_385_2004>(json);
        Encode<FacialImageRecord2011>(json);
        return 0;
    }
    SharedBytes bytes = boost::make_shared<std::vector<unsigned char>>(data, data + size);
    DecodeAndBack<FacialImageRecord2005>(bytes);
    DecodeAndBack<incits::FacialImageRecord_385_2004>(bytes);
    DecodeAndBack<FacialImageRecord2011>(bytes);
    return 0;
}
