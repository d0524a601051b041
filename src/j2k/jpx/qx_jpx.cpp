// Boundary of the box library: checks the handle, runs the engine inside an entry
// and returns its status. No exception leaves these functions.
#include "qx_jpx.h"

#include <cstring>
#include <new>

#include "j2k/jpx/JpxHandle.h"

using namespace qxj2k;

// Exposes the box library as C functions on an opaque handle whose only member is the engine's
// jpx_handle. Every call except the version query first checks the handle through live, then runs
// engine work inside jpx_call_entry, which turns an engine failure into a status code. The entry
// helpers pass that status ahead of the body's own result. Reading calls go through reading_entry,
// which discards the tree on failure. Box queries go through with_box, which needs a tree and a
// known id. Callers must create a handle first, use it, and destroy it once.
struct qx_jpx_s {
    jpx_handle h;
};

namespace {

// The magic is written last in create and cleared in destroy, so a block whose setup did not
// finish never counts as live.
jpx_handle* live(qx_jpx_t* handle) { return handle && handle->h.magic == JPX_MAGIC ? &handle->h : nullptr; }

// Runs body as an entry of the handle: QX_JPX_E_INVALID_HANDLE for a dead handle.
template <class Body> int entry(qx_jpx_t* handle, Body&& body)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    int result = 0;
    // A nonzero status means the engine failed partway, and result may still hold its initial 0,
    // so the status is returned in preference.
    int status = jpx_call_entry(&h->env, [&] { result = body(h); });
    return status ? status : result;
}

// The tree after a failing read is gone: later calls answer 8.
template <class Body> int reading_entry(qx_jpx_t* handle, Body&& body)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    int status = jpx_call_entry(&h->env, [&] { body(h); });
    // Only the handle's references are reset: root and input become null, last_id becomes -1 and
    // the by-id count becomes 0, so every id lookup afterwards finds nothing.
    if (status) {
        h->root = nullptr;
        h->input = nullptr;
        h->last_id = -1;
        h->by_id_count = 0;
    }
    return status;
}

template <class Op> int with_box(qx_jpx_t* handle, uint32_t id, Op&& op)
{
    return entry(handle, [&](jpx_handle* h) -> int {
        // The tree check comes before the id lookup, so without a tree every id gets 8, never 3.
        if (!h->root) return QX_JPX_E_NO_TREE;
        jpx_box* box = jpx_find(h, id);
        if (!box) return QX_JPX_E_INVALID_ARGUMENT;
        return op(h, box);
    });
}

}  // namespace

extern "C" {

int qx_jpx_get_library_version(uint32_t* number, char* text, uint32_t* length)
{
    if (number) *number = JPX_VERSION_NUMBER;
    if (text && length) {
        // The needed length counts the terminating NUL, so a 20-character banner needs 21. A
        // shorter buffer gets that number back in length with status 5, and nothing is written to
        // text.
        uint32_t need = static_cast<uint32_t>(std::strlen(kJpxBanner) + 1);
        if (*length < need) {
            *length = need;
            return QX_JPX_E_SIZE;
        }
        std::memcpy(text, kJpxBanner, need);
    }
    return 0;
}

int qx_jpx_create(qx_jpx_t** handle) { return qx_jpx_create_with_memory_manager(handle, nullptr, nullptr, nullptr); }

int qx_jpx_create_with_memory_manager(qx_jpx_t** handle, void* user_data, qx_jpx_alloc_fn allocate,
                                      qx_jpx_free_fn release)
{
    // A null out-pointer has nowhere to put a handle, so it is reported as a memory failure.
    if (!handle) return QX_JPX_E_MEMORY;
    *handle = nullptr;
    try {
        // The allocator record is built on the stack first because the handle's own block is
        // allocated through it. It is copied into the handle once the block exists.
        jpx_allocator record{};
        record.user_data = user_data;
        record.allocate = allocate;
        record.release = release;
        void* block = QuelixMalloc(&record, sizeof(qx_jpx_s));
        if (!block) return QX_JPX_E_MEMORY;
        std::memset(block, 0, sizeof(qx_jpx_s));
        auto* made = static_cast<qx_jpx_s*>(block);
        jpx_handle* h = &made->h;
        new (&h->env) jpx_env();
        h->allocator = record;
        // The environment points at the handle's copy of the allocator, not at the stack record,
        // so it stays valid after this function returns.
        h->env.allocator = &h->allocator;
        // Windows of file writers hold up to 4 MiB, so a file is written in few pieces.
        h->env.write_window_limit = 0x400000;
        // On a failed startup the environment is torn down and the block is released through the
        // stack record, since the handle never became live.
        int status = jpx_call_entry(&h->env, [&] { JPX_Qx_StartupCompressionSystem(&h->env); });
        if (status) {
            h->env.~jpx_env();
            QuelixFree(&record, block);
            return QX_JPX_E_MEMORY;
        }
        h->last_id = 0;
        h->resolution_level = -1;
        h->quality_level = 1;
        h->output_type = 74;
        // The magic is set only after all defaults are in place, making the handle visible to live
        // last.
        h->magic = JPX_MAGIC;
        *handle = made;
        return 0;
    } catch (...) {
        return QX_JPX_E_MEMORY;
    }
}

int qx_jpx_destroy(qx_jpx_t* handle)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    // Tree deletion and shutdown each run in their own entry, so a failure in the first does not
    // skip the second.
    int status = jpx_call_entry(&h->env, [&] { jpx_delete_tree(h); });
    jpx_drop_index(h);
    int shutdown = jpx_call_entry(&h->env, [&] { JPX_Qx_ShutdownCompressionSystem(&h->env); });
    h->magic = 0;
    // The allocator is copied out before the block holding it is released, because QuelixFree
    // needs the record after the handle memory is gone.
    jpx_allocator record = h->allocator;
    h->env.~jpx_env();
    QuelixFree(&record, handle);
    // A tree-deletion failure is reported in preference to a shutdown failure.
    return status ? status : shutdown;
}

int qx_jpx_register_callbacks(qx_jpx_t* handle, void* value1, void* value2, void* value3, void* value4, void* value5)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    // The five values are stored unchecked. The first and fourth are cast to the abort and
    // progress callback types; the others stay untyped pointers.
    h->allocator.abort_poll = reinterpret_cast<j2k_abort_callback>(value1);
    h->allocator.callback2 = value2;
    h->allocator.callback3 = value3;
    h->allocator.progress = reinterpret_cast<j2k_progress_callback>(value4);
    h->allocator.callback5 = value5;
    return 0;
}

int qx_jpx_free(qx_jpx_t* handle, void* buffer)
{
    return entry(handle, [&](jpx_handle* h) {
        JPX_SafeFreeInternal(&h->env, buffer);
        return 0;
    });
}

int qx_jpx_set_input_image(qx_jpx_t* handle, const uint8_t* data, uint64_t length)
{
    // The argument check applies only to a live handle. A dead one falls through to reading_entry
    // and gets the invalid-handle status. Null data with length 0 is passed on.
    if (live(handle) && !data && length) return QX_JPX_E_INVALID_ARGUMENT;
    return reading_entry(handle, [&](jpx_handle* h) { jpx_read_input(h, data, length, nullptr); });
}

int qx_jpx_set_input_image_file(qx_jpx_t* handle, const char* path)
{
    // A null path on a live handle is reported as an open failure, matching what a failed file
    // open returns.
    if (live(handle) && !path) return QX_JPX_E_FILE_OPEN;
    return reading_entry(handle, [&](jpx_handle* h) { jpx_read_input(h, nullptr, 0, path); });
}

int qx_jpx_set_input_jpx_region_level(qx_jpx_t* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    // The corners are stored without checking their order or the image size.
    h->region_x0 = x0, h->region_y0 = y0, h->region_x1 = x1, h->region_y1 = y1;
    return 0;
}

int qx_jpx_set_input_jpx_resolution_level(qx_jpx_t* handle, int32_t level, uint32_t mode)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    if (level <= 0) return QX_JPX_E_INVALID_ARGUMENT;
    // Only the low 16 bits are kept, so a level of 0x10003 is stored as 3.
    h->resolution_level = level & 0xFFFF;
    h->resolution_mode = mode;
    return 0;
}

int qx_jpx_set_input_jpx_quality_level(qx_jpx_t* handle, int32_t layers)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    if (layers <= 0) return QX_JPX_E_INVALID_ARGUMENT;
    h->quality_level = layers & 0xFFFF;
    return 0;
}

int qx_jpx_set_output_type(qx_jpx_t* handle, uint32_t type)
{
    jpx_handle* h = live(handle);
    if (!h) return QX_JPX_E_INVALID_HANDLE;
    if (!jpx_output_type_accepted(type)) return QX_JPX_E_INVALID_ARGUMENT;
    h->output_type = type;
    return 0;
}

int qx_jpx_get_next_box_id_by_type(qx_jpx_t* handle, uint32_t type, uint32_t after_id, uint32_t* id)
{
    return entry(handle, [&](jpx_handle* h) -> int {
        if (!h->root) return QX_JPX_E_NO_TREE;
        // A null out-pointer is accepted as a successful call that searches nothing.
        if (!id) return 0;
        jpx_box* box = jpx_find_next_of_type(h, type, after_id);
        if (!box) return QX_JPX_E_INVALID_ARGUMENT;
        *id = box->id;
        return 0;
    });
}

int qx_jpx_get_box_count_by_type(qx_jpx_t* handle, uint32_t type, uint64_t* count)
{
    return entry(handle, [&](jpx_handle* h) -> int {
        if (!h->root) return QX_JPX_E_NO_TREE;
        // Counting starts at the root's first child, so the root itself is never counted.
        if (count) *count = jpx_count_boxes_of_type(jpx_first_child(h->root), type);
        return 0;
    });
}

int qx_jpx_get_box_type_by_id(qx_jpx_t* handle, uint32_t id, uint32_t* type)
{
    return with_box(handle, id, [&](jpx_handle*, jpx_box* box) {
        if (type) *type = jpx_box_type(box);
        return 0;
    });
}

int qx_jpx_get_next_box_id(qx_jpx_t* handle, uint32_t id, uint32_t* next_id)
{
    return with_box(handle, id, [&](jpx_handle*, jpx_box* box) {
        // The last box in its sibling list reports QX_JPX_ROOT_ID as its next id.
        if (next_id) *next_id = box->next ? box->next->id : QX_JPX_ROOT_ID;
        return 0;
    });
}

int qx_jpx_get_first_child_box_id(qx_jpx_t* handle, uint32_t id, uint32_t* child_id)
{
    return with_box(handle, id, [&](jpx_handle*, jpx_box* box) -> int {
        // Both a box that is not a superbox and a superbox with no children give invalid argument.
        if (box->kind != JPX_KIND_SUPER || !jpx_first_child(box)) return QX_JPX_E_INVALID_ARGUMENT;
        if (child_id) *child_id = jpx_first_child(box)->id;
        return 0;
    });
}

int qx_jpx_is_box_super(qx_jpx_t* handle, uint32_t id, uint8_t* is_super)
{
    return with_box(handle, id, [&](jpx_handle*, jpx_box* box) {
        if (is_super) *is_super = box->kind == JPX_KIND_SUPER ? 1 : 0;
        return 0;
    });
}

int qx_jpx_add_box(qx_jpx_t* handle, uint32_t type, uint32_t reference_id, uint32_t position, uint32_t* new_id)
{
    return entry(handle, [&](jpx_handle* h) { return jpx_add_box(h, type, reference_id, position, new_id); });
}

int qx_jpx_delete_box(qx_jpx_t* handle, uint32_t id)
{
    return entry(handle, [&](jpx_handle* h) { return jpx_delete_box(h, id); });
}

int qx_jpx_get_box_field_int(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t index, uint64_t* value)
{
    // A missing value pointer is refused here, before the box's getter could write through it.
    if (live(handle) && !value) return QX_JPX_E_INVALID_ARGUMENT;
    return with_box(handle, id,
                    [&](jpx_handle*, jpx_box* box) { return box->ops.get_int_field(box, field, index, value); });
}

int qx_jpx_set_box_field_int(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t index, uint64_t value)
{
    return with_box(handle, id, [&](jpx_handle* h, jpx_box* box) {
        return box->ops.set_int_field(box, &h->env, field, index, value);
    });
}

int qx_jpx_get_box_field_count(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t* count, uint64_t* width)
{
    return with_box(handle, id, [&](jpx_handle*, jpx_box* box) {
        // The counts land in locals first, so the caller's outputs are written only when the
        // getter succeeds.
        uint64_t c = 0, w = 0;
        int r = box->ops.get_field_count(box, field, &c, &w);
        if (r == 0) {
            if (count) *count = c;
            if (width) *width = w;
        }
        return r;
    });
}

int qx_jpx_get_box_field_buffer(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t* count, uint64_t* width,
                                uint8_t** buffer)
{
    return with_box(handle, id, [&](jpx_handle* h, jpx_box* box) {
        return box->ops.get_buffer_field(box, &h->env, field, count, width, buffer);
    });
}

int qx_jpx_set_box_field_buffer(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t count, uint64_t width,
                                const uint8_t* source)
{
    return with_box(handle, id, [&](jpx_handle* h, jpx_box* box) {
        return box->ops.set_buffer_field(box, &h->env, field, count, width, source);
    });
}

int qx_jpx_get_box_buffer(qx_jpx_t* handle, uint32_t id, uint64_t* length, uint8_t** buffer)
{
    return entry(handle, [&](jpx_handle* h) { return jpx_get_box_buffer(h, id, length, buffer); });
}

int qx_jpx_get_output_image(qx_jpx_t* handle, uint8_t** buffer, uint64_t* length)
{
    // The image is produced into a buffer here and into a file in the function below. Both go
    // through jpx_output_image, with the unused destination passed as null.
    return entry(handle, [&](jpx_handle* h) { return jpx_output_image(h, buffer, length, nullptr); });
}

int qx_jpx_get_output_image_file(qx_jpx_t* handle, const char* path)
{
    if (live(handle) && !path) return QX_JPX_E_FILE_OPEN;
    return entry(handle, [&](jpx_handle* h) { return jpx_output_image(h, nullptr, nullptr, path); });
}

}  // extern "C"
