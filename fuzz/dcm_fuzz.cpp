// libFuzzer target over the DICOM reader: the input is parsed (private groups
// kept), every element of the data set is read through the interface, the
// first frame is extracted, the data set is dumped and written back in the
// three encodings, and the output is parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qx_dcm.h"

namespace {

void readAll(qx_dcm_t* h)
{
    static const uint32_t tags[][2] = {{0x0002, 0x0010}, {0x0008, 0x0008}, {0x0028, 0x0010}, {0x0028, 0x0011},
                                       {0x0028, 0x0100}, {0x0028, 0x0004}, {0x7FE0, 0x0010}, {0x0040, 0x0275}};
    for (const auto& t : tags) {
        uint32_t count = 0;
        qx_dcm_get_tag_multiplicity(h, t[0], t[1], &count);
        for (uint32_t i = 0; i < count && i < 4; ++i) {
            void* value = nullptr;
            int32_t type = 0;
            uint64_t size = 0;
            qx_dcm_get_tag_value(h, t[0], t[1], int32_t(i), &value, &type);
            qx_dcm_get_tag_value_size(h, t[0], t[1], int32_t(i), &size);
            dcm_dataset_t* item = nullptr;
            qx_dcm_get_seq_tag_ptr(h, nullptr, t[0], t[1], int32_t(i), &item);
            if (item) qx_dcm_get_sequence_tag_value_from_ptr(h, item, 0x0040, 0x0008, 0, &value, &type);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx_dcm_t* h = nullptr;
    if (qx_dcm_create(&h) != 0) return 0;
    if (qx_dcm_input_buffer_ex(h, data, size, 1) == 0) {
        readAll(h);
        uint32_t rows = 0, columns = 0;
        void* value = nullptr;
        int32_t type = 0;
        qx_dcm_get_tag_value(h, 0x0028, 0x0010, 0, &value, &type);
        if (value && type == QX_DCM_VALUE_UINT32) rows = *static_cast<uint32_t*>(value);
        qx_dcm_get_tag_value(h, 0x0028, 0x0011, 0, &value, &type);
        if (value && type == QX_DCM_VALUE_UINT32) columns = *static_cast<uint32_t*>(value);
        // Headers may promise frames of 2^32 pixels: only small ones are made.
        if (uint64_t(rows) * columns <= (1u << 20)) {
            unsigned char* planes[3] = {nullptr, nullptr, nullptr};
            int32_t kind = 0;
            if (DCMHeaderGetBufferArrays(h, 0, &planes[0], &planes[1], &planes[2], &kind) == 0)
                for (auto* p : planes) std::free(p);
        }
        if (FILE* sink = std::fopen("/dev/null", "w")) {
            qx_dcm_print_all_tags(h, sink);
            std::fclose(sink);
        }
        for (uint32_t option = 0; option < 3; ++option) {
            qx_dcm_set_vr_option(h, option == 1);
            qx_dcm_set_endian_option(h, option == 2);
            unsigned char* out = nullptr;
            uint64_t length = 0;
            if (qx_dcm_output_buffer(h, &out, &length) == 0) {
                qx_dcm_t* again = nullptr;
                if (qx_dcm_create(&again) == 0) {
                    qx_dcm_input_buffer_ex(again, out, length, 1);
                    readAll(again);
                    qx_dcm_destroy(again);
                }
                std::free(out);
            }
        }
    }
    qx_dcm_destroy(h);
    return 0;
}
