// libFuzzer target over the face-quality engine's face-record entry points: the
// input is decoded as a binary record of the chosen format (options as the
// second byte chooses) and the JSON text that comes out is encoded again; input
// that starts with '{' is also taken as the JSON form {"data": ...} and encoded.
// Any bytes give a result or a stored code, never a crash.
//
// Input: format byte (1 to 3 after reduction), options byte, then the record.
// Seeds: fuzz/make_corpus (the records target's binary and JSON records);
// dictionary: fuzz/data_record.dict (the records one).
#include "qx_drevant.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

qx_drevant_t* engine = nullptr;

void encode(qx_drevant_data_record_format_t format, const std::string& json)
{
    size_t size = 0;
    const unsigned char* record = qx_drevant_encode_data_record(engine, format, json.c_str(), "", &size);
    if (!record) return;
    // What the engine encodes decodes again.
    const char* again = qx_drevant_decode_data_record(engine, format, record, size, "");
    if (!again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx_drevant_set_classifier_data_file("mobile");
    engine = qx_drevant_create();
    if (!engine) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const auto format = qx_drevant_data_record_format_t(data[0] % 3 + 1);
    static const char* const options[] = {"",
                                          "{}",
                                          "{\"embedImages\": false}",
                                          "{\"encodeDescriptions\": true}",
                                          "{\"embedImages\": false, \"encodeDescriptions\": true}",
                                          "[",
                                          "null",
                                          "{\"embedImages\": 7}"};
    const char* option = options[data[1] & 7];
    data += 2;
    size -= 2;
    if (const char* json = qx_drevant_decode_data_record(engine, format, data, size, option)) encode(format, json);
    if (size > 0 && data[0] == '{') encode(format, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
