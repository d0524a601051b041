// libFuzzer target over localization text and Base64 text: both parsers take
// any bytes without crashing; texts that do not parse are reported as errors.
#include "core/Base64.h"
#include "core/Exceptions.h"
#include "core/Localization.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Quelix::ByteVector bytes(data, data + size);
    try {
        Quelix::Localization texts(bytes);
        texts.ContainsKey("a");
    } catch (const Quelix::Exception&) {}
    Quelix::ByteVectorPtr decoded = Quelix::Base64Decode(std::string(bytes.begin(), bytes.end()));
    Quelix::Base64Encode(decoded);
    return 0;
}
