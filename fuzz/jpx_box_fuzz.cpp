// The box library's reader over arbitrary bytes: read, walk every box and field
// count, render, and read the rendering again.
#include <cstddef>
#include <cstdint>

#include "qx_jpx.h"

namespace {

// Walks the sibling chain starting at id, reading each listed field's count, last integer and
// buffer, and recurses into super boxes up to depth 64; depth and the 10000-step guard bound the
// work on long or cyclic chains.
void walk(qx_jpx_t* h, uint32_t id, int depth)
{
    static const uint32_t fields[] = {QX_JPX_FIELD_PAYLOAD, QX_JPX_IHDR_HEIGHT, QX_JPX_COLR_METH, QX_JPX_COLR_PROFILE,
                                      QX_JPX_PCLR_C,        QX_JPX_CDEF_CN,     QX_JPX_RES_VE,    QX_JPX_INST_XO,
                                      QX_JPX_RREQ_SM,       QX_JPX_OPCT_CV,     QX_JPX_FTYP_CL,   QX_JPX_URL_LOC};
    // The loop ends on reaching the root id, after 10000 siblings, or when the next-id call fails.
    for (int guard = 0; id != QX_JPX_ROOT_ID && guard < 10000; ++guard) {
        for (uint32_t f : fields) {
            uint64_t count = 0, width = 0, value = 0;
            if (qx_jpx_get_box_field_count(h, id, f, &count, &width) == 0 && count) {
                // Only the last index, count - 1, is read; the test above skips a zero count.
                qx_jpx_get_box_field_int(h, id, f, count - 1, &value);
                uint8_t* buf = nullptr;
                if (qx_jpx_get_box_field_buffer(h, id, f, &count, &width, &buf) == 0) qx_jpx_free(h, buf);
            }
        }
        uint8_t super = 0;
        uint32_t child = 0;
        if (depth < 64 && qx_jpx_is_box_super(h, id, &super) == 0 && super &&
            qx_jpx_get_first_child_box_id(h, id, &child) == 0)
            walk(h, child, depth + 1);
        // The call overwrites id with the next sibling, which advances the loop.
        if (qx_jpx_get_next_box_id(h, id, &id) != 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx_jpx_t* h = nullptr;
    if (qx_jpx_create(&h) != 0) return 0;
    if (qx_jpx_set_input_image(h, data, size) == 0) {
        uint32_t first = 0;
        if (qx_jpx_get_first_child_box_id(h, QX_JPX_ROOT_ID, &first) == 0) walk(h, first, 0);
        uint8_t* out = nullptr;
        uint64_t length = 0;
        if (qx_jpx_get_output_image(h, &out, &length) == 0) {
            qx_jpx_t* again = nullptr;
            if (qx_jpx_create(&again) == 0) {
                // A rendering this library produced must parse again; otherwise the trap reports
                // it as a crash.
                if (qx_jpx_set_input_image(again, out, length) != 0) __builtin_trap();  // our own rendering reads back
                qx_jpx_destroy(again);
            }
            qx_jpx_free(h, out);
        }
    }
    qx_jpx_destroy(h);
    return 0;
}
