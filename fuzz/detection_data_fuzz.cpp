// Detection-data buffers from callers: decoding, plain and encrypted, never
// reads outside the buffer and leaves no faces when it fails; a buffer that
// decodes writes back to the same number of faces.
#include "vuzadozuru/DetectionData.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool encrypt : {false, true}) {
        // A copy of exactly `size` bytes, so any read past it is caught.
        std::vector<uint8_t> copy(data, data + size);
        AutoIObjectPtr<DetectionData> list(DetectionData::create());
        list->encrypt = encrypt;
        if (list->fromOpaqueBuffer(copy.data(), copy.size())) {
            std::vector<uint8_t> out(list->getOpaqueBufferSize());
            if (!list->toOpaqueBuffer(out.data())) std::abort();
            AutoIObjectPtr<DetectionData> again(DetectionData::create());
            again->encrypt = encrypt;
            if (!again->fromOpaqueBuffer(out.data(), out.size()) || again->getCount() != list->getCount()) std::abort();
        } else if (list->getCount() != 0) {
            std::abort();
        }
        AutoIObjectPtr<DetectionData> single(DetectionData::create());
        single->encrypt = encrypt;
        if (!single->fromOpaqueBufferSingle(copy.data(), copy.size()) && single->getCount() != 0) std::abort();
    }
    return 0;
}
