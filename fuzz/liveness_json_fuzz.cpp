// libFuzzer target over the scoring library's JSON entry points: a liveness
// request through qx_scoring_fuse_liveness, and one algorithm object through
// the record reader and writer. Any bytes give an answer or a stored code,
// never a crash; a record that reads back keeps its invariants.
#include "qx_scoring.h"

#include "scoring/AlgorithmData.h"

#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void CheckAnswer(qx_scoring_t* h, const std::string& text)
{
    const int answer = qx_scoring_fuse_liveness(h, text.c_str());
    const int code = qx_scoring_get_last_error(h);
    const bool known = code == 0 || (code >= 300 && code <= 303) || code == 100;
    if (!known || (code != 0 && answer != -1) || (answer != 1 && answer != 2 && answer != -1)) std::abort();
    if (code != 0 && qx_scoring_get_last_error_details(h)[0] == '\0') std::abort();
}

void CheckRecord(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return;
        Quelix::VideoApi::AlgorithmData record = Quelix::VideoApi::AlgorithmData::Deserialize(value);
        if (!(record.score() <= 100) || (record.comparison() != 1 && record.comparison() != 2)) std::abort();
        Quelix::VideoApi::AlgorithmData::Deserialize(record.Serialize());
    } catch (const std::exception&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qx_scoring_t* h = qx_scoring_create();
    if (size == 0) return 0;
    // The first byte picks how the rest is used: the whole request, the
    // "algorithms" array of a request, or one algorithm object.
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text(body.c_str());  // up to the first NUL, as a C caller passes it
    switch (data[0] % 3) {
    case 0: CheckAnswer(h, text); break;
    case 1:
        CheckAnswer(h, "{\"video\": {\"workflow_data\": {\"security_level\": 50, \"algorithms\": [" + text + "]}}}");
        break;
    default: CheckRecord(body); break;
    }
    return 0;
}
