// Boundary of the DICOM interface (include/qx_dcm.h): checks the handle, calls
// the data set operations and turns every exception into a status.
#include <charconv>
#include <cstring>
#include <new>
#include <string>

#include "codec/dcm/DcmDataSet.h"
#include "codec/dcm/DcmFrames.h"
#include "codec/dcm/DcmIdentity.h"

using namespace qxdcm;

// Per-handle state. data_set stays null until a parse or a writing call creates it. manager is
// null for handles from qx_dcm_create, which then allocate with the C library, and set for handles
// from qx_dcm_create_with_memory_manager. The two options are only stored here and read when
// qx_dcm_output_buffer serialises the data set.
struct qx_dcm_s {
    dcm_dataset_t* data_set;
    dcm_memory_manager_t* manager;
    uint32_t vr_option;
    uint32_t endian_option;
};

namespace {

// Classifies the exception being handled by rethrowing it, so it must be called from inside a
// catch block; with no active exception a bare throw calls std::terminate. DcmWriteError maps to
// QX_DCM_E_VALUE_TOO_LONG, and every other exception, whatever its cause, maps to
// QX_DCM_E_NO_MEMORY.
int32_t statusOfException()
{
    try {
        throw;
    } catch (const DcmWriteError&) {
        return QX_DCM_E_VALUE_TOO_LONG;
    } catch (...) {
        return QX_DCM_E_NO_MEMORY;
    }
}

// Wraps the body of an exported function. A null handle returns QX_DCM_E_NULL_HANDLE before f
// runs, f's own return value is the status, and any exception leaving f becomes a status instead
// of crossing the C boundary.
template <typename F> int32_t guarded(qx_dcm_t* h, F&& f)
{
    if (!h) return QX_DCM_E_NULL_HANDLE;
    try {
        return f();
    } catch (...) {
        return statusOfException();
    }
}

// The handle's data set, made empty when the handle holds none.
dcm_dataset_t* dataSet(qx_dcm_t* h)
{
    // Writing calls go through here so they work on a fresh handle. Reading calls use h->data_set
    // directly and may pass null down to the lookup functions.
    if (!h->data_set) h->data_set = dcm_new_dataset(h->manager);
    return h->data_set;
}

// True only for an existing element and an index in 0..count-1. The sign check comes first, so a
// negative index is never converted into a large unsigned one.
bool found(const dcm_element_t* el, int32_t index) { return el && index >= 0 && uint32_t(index) < el->count; }

// Resets the outputs before any other check, so a caller sees a null value and the sequence type
// when the handle is null or nothing is found.
void clear(void** value, int32_t* type)
{
    if (value) *value = nullptr;
    if (type) *type = QX_DCM_VALUE_SEQUENCE;
}

// The first element of the item's first group, or null when the item is null or has no groups.
const dcm_element_t* firstElementOf(const dcm_dataset_t* item)
{
    return item && item->groups ? item->groups->elements : nullptr;
}

// Value pointer and type code of value index of a found element.
void valueOf(const dcm_element_t* el, int32_t index, void** value, int32_t* type)
{
    dcm_value_of(el, index, value, type);
}

// Size in bytes of one value as the getters report it. Every numeric kind gives 8, including the
// 32-bit ones. A string gives its length plus one for the terminator, so "ABC" gives 4. 16-bit and
// byte arrays give 2 and 1, and a fragment gives its own length. A sequence item gives a count
// taken from the item's first element. Anything not found gives 0.
uint64_t valueSize(const dcm_element_t* el, int32_t index)
{
    if (!found(el, index)) return 0;
    switch (el->kind) {
    case DCM_KIND_DOUBLE:
    case DCM_KIND_INT32:
    case DCM_KIND_UINT32: return 8;
    case DCM_KIND_STRING: {
        const auto* s = static_cast<const dcm_string_t*>(el->values);
        return s ? uint64_t(s[index].length) + 1 : 0;
    }
    case DCM_KIND_UINT16: return 2;
    case DCM_KIND_BYTES: return 1;
    case DCM_KIND_SEQUENCE: {
        const dcm_element_t* first = firstElementOf(static_cast<dcm_dataset_t**>(el->values)[index]);
        if (!first) return 0;
        // For OB and UN the count is capped by the byte length, and for OW by half of it: an OW
        // element with count 100 and byte_length 150 gives 75.
        if (first->vr == VR_OB || first->vr == VR_UN)
            return first->count < first->byte_length ? first->count : first->byte_length;
        if (first->vr == VR_OW) return first->count < first->byte_length / 2 ? first->count : first->byte_length / 2;
        return first->count;
    }
    case DCM_KIND_FRAGMENTS: return static_cast<const dcm_fragment_t*>(el->values)[index].length;
    default: return 0;
    }
}

// Follows a tag path. Returns the element named by the last node, or the
// first element on the way that is not a sequence (*stopped_early set);
// *node_out receives the node that named it. Null when a node is not found.
const dcm_element_t* walkPath(const dcm_dataset_t* ds, const qx_dcm_tag_path_t* path, bool* stopped_early,
                              const qx_dcm_tag_path_t** node_out)
{
    *stopped_early = false;
    // Looks up each node in the current data set and descends into item node->index of a sequence.
    // For the path (A,0)->(B,2), the result is B from item 0 of A, with *node_out at the (B,2)
    // node. If A is not a sequence, A itself comes back with *stopped_early set. A null path
    // returns null and leaves *node_out untouched.
    for (const qx_dcm_tag_path_t* node = path; node; node = node->next) {
        const dcm_element_t* el = dcm_find_tag(ds, node->group, node->element);
        // The index is checked against the count at every level, not only at the last node.
        if (!el || node->index >= el->count) return nullptr;
        *node_out = node;
        if (!node->next) return el;
        if (el->kind != DCM_KIND_SEQUENCE || !el->values) {
            *stopped_early = true;
            return el;
        }
        ds = static_cast<dcm_dataset_t**>(el->values)[node->index];
    }
    return nullptr;
}

// Element kind expected for each value type code. qx_dcm_set_tag_value indexes this table by the
// type after checking the range up to QX_DCM_VALUE_BYTE, so its order follows the type codes.
const uint32_t* kindsOfTypes()
{
    static const uint32_t kinds[] = {DCM_KIND_SEQUENCE, DCM_KIND_DOUBLE, DCM_KIND_STRING, DCM_KIND_INT32,
                                     DCM_KIND_UINT32,   DCM_KIND_UINT16, DCM_KIND_BYTES};
    return kinds;
}

int32_t inputBuffer(qx_dcm_t* h, const unsigned char* data, uint64_t length, int32_t keep_private)
{
    // The old data set is freed and the pointer cleared before parsing. If the parse throws, the
    // handle holds no freed data set, and guarded turns the exception into a status.
    dcm_free_structs(h->manager, h->data_set);
    h->data_set = nullptr;
    ParseStatus status = ParseStatus::ok;
    h->data_set = dcm_parse_buffer_ex(h->manager, data, length, keep_private, &status);
    // Only ParseStatus::ok counts as success. unreadable_syntax has its own status, and every
    // other parse status is reported as damaged data.
    switch (status) {
    case ParseStatus::ok: return 0;
    case ParseStatus::unreadable_syntax: return QX_DCM_E_UNSUPPORTED_SYNTAX;
    default: return QX_DCM_E_DAMAGED_DATA;
    }
}

}  // namespace

extern "C" {

// calloc leaves data_set and manager null and both options 0. A null manager makes qx_dcm_destroy
// release the handle with std::free.
int32_t qx_dcm_create(qx_dcm_t** out)
{
    if (!out) return QX_DCM_E_NULL_HANDLE;
    *out = static_cast<qx_dcm_t*>(std::calloc(1, sizeof(qx_dcm_t)));
    return *out ? 0 : QX_DCM_E_NO_MEMORY;
}

int32_t qx_dcm_create_with_memory_manager(qx_dcm_t** out, void* user_data, qx_dcm_alloc_fn alloc,
                                          qx_dcm_free_fn free_fn)
{
    if (!out) return QX_DCM_E_NULL_HANDLE;
    *out = nullptr;
    // The manager must exist before it can allocate itself, so its own storage and the handle's
    // come from this stack copy holding the caller's functions.
    const dcm_memory_manager_t given{user_data, alloc, free_fn};
    auto* manager = static_cast<dcm_memory_manager_t*>(dcm_malloc(&given, sizeof(dcm_memory_manager_t)));
    if (!manager) return QX_DCM_E_NO_MEMORY;
    *manager = given;
    auto* h = static_cast<qx_dcm_t*>(dcm_malloc(&given, sizeof(qx_dcm_t)));
    if (!h) {
        // On failure the manager block is returned through the same functions, so nothing stays
        // allocated and *out stays null.
        dcm_free(&given, manager);
        return QX_DCM_E_NO_MEMORY;
    }
    // Zeroed so data_set is null and both options are 0, as with qx_dcm_create.
    std::memset(h, 0, sizeof *h);
    h->manager = manager;
    *out = h;
    return 0;
}

int32_t qx_dcm_destroy(qx_dcm_t* h)
{
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // The data set is released first, while the manager it was allocated with is still valid.
    dcm_free_structs(h->manager, h->data_set);
    if (h->manager) {
        // The manager is copied to the stack because, once h->manager is freed, the call that
        // frees h would otherwise read released memory.
        const dcm_memory_manager_t copy = *h->manager;
        dcm_free(&copy, h->manager);
        dcm_free(&copy, h);
    } else {
        std::free(h);
    }
    return 0;
}

int32_t qx_dcm_set_vr_option(qx_dcm_t* h, uint32_t option)
{
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // Only 0 and 1 are accepted; the value is used only at output time.
    if (option > 1) return QX_DCM_E_INVALID_OPTION;
    h->vr_option = option;
    return 0;
}

int32_t qx_dcm_set_endian_option(qx_dcm_t* h, uint32_t option)
{
    if (!h) return QX_DCM_E_NULL_HANDLE;
    if (option > 1) return QX_DCM_E_INVALID_OPTION;
    h->endian_option = option;
    return 0;
}

int32_t qx_dcm_input_buffer(qx_dcm_t* h, const unsigned char* data, uint64_t length)
{
    // Passes keep_private 0; qx_dcm_input_buffer_ex lets the caller choose it.
    return guarded(h, [&] { return inputBuffer(h, data, length, 0); });
}

int32_t qx_dcm_input_buffer_ex(qx_dcm_t* h, const unsigned char* data, uint64_t length, int32_t keep_private)
{
    return guarded(h, [&] { return inputBuffer(h, data, length, keep_private); });
}

int32_t qx_dcm_get_tag_multiplicity(qx_dcm_t* h, uint32_t group, uint32_t element, uint32_t* count_out)
{
    // The output is zeroed before the handle check, so a missing tag and a null handle both leave
    // 0. A missing tag still returns status 0.
    if (count_out) *count_out = 0;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    const dcm_element_t* el = dcm_find_tag(h->data_set, group, element);
    if (count_out && el) *count_out = el->count;
    return 0;
}

int32_t qx_dcm_get_tag_value(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, void** value_out,
                             int32_t* type_out)
{
    clear(value_out, type_out);
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // Status is 0 whether or not the tag exists; the outputs hold only what dcm_value_of writes
    // over the cleared values.
    valueOf(dcm_find_tag(h->data_set, group, element), index, value_out, type_out);
    return 0;
}

int32_t qx_dcm_get_tag_value_size(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, uint64_t* size_out)
{
    if (size_out) *size_out = 0;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // Gives 0 when the tag or index is missing, as valueSize returns.
    if (size_out) *size_out = valueSize(dcm_find_tag(h->data_set, group, element), index);
    return 0;
}

int32_t qx_dcm_get_tag_offset(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, int32_t* offset_out)
{
    if (offset_out) *offset_out = 0;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    const dcm_element_t* el = dcm_find_tag(h->data_set, group, element);
    // The offset belongs to the element, not to the index, which is only checked. It is cut to its
    // low 32 bits and read as signed, so 0x100000010 gives 16 and 0x80000000 gives a negative
    // number.
    if (offset_out && found(el, index)) *offset_out = int32_t(uint32_t(uint64_t(el->offset)));
    return 0;
}

int32_t qx_dcm_get_buffer_value(qx_dcm_t* h, void** data_out, uint32_t* count_out, uint32_t* sample_size_out)
{
    if (data_out) *data_out = nullptr;
    if (count_out) *count_out = 0;
    // Sample size defaults to 1 and count to 0, so a data set without the element reports an empty
    // byte buffer.
    if (sample_size_out) *sample_size_out = 1;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    const dcm_element_t* el = dcm_find_tag(h->data_set, 0x7FE0, 0x0010);
    if (!el) return 0;
    // Fragments are read one by one through qx_dcm_get_tag_value.
    if (data_out && el->kind != DCM_KIND_FRAGMENTS && el->kind != DCM_KIND_SEQUENCE && el->kind != DCM_KIND_STRING)
        *data_out = el->values;
    // count is the element's count, so for 16-bit samples it counts samples, not bytes. The data
    // pointer, when set, is the element's own storage inside the data set and is not a copy.
    if (count_out) *count_out = el->count;
    if (sample_size_out) *sample_size_out = el->kind == DCM_KIND_UINT16 ? 2 : 1;
    return 0;
}

int32_t qx_dcm_get_seq_tag_ptr(qx_dcm_t* h, dcm_dataset_t* ds, uint32_t group, uint32_t element, int32_t index,
                               dcm_dataset_t** item_out)
{
    if (item_out) *item_out = nullptr;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // A null ds means the top-level data set. The returned item belongs to the data set and can be
    // passed back as ds to read inside that item.
    const dcm_element_t* el = dcm_find_tag(ds ? ds : h->data_set, group, element);
    if (item_out && found(el, index) && el->kind == DCM_KIND_SEQUENCE && el->values)
        *item_out = static_cast<dcm_dataset_t**>(el->values)[index];
    return 0;
}

int32_t qx_dcm_get_sequence_tag_value_from_ptr(qx_dcm_t* h, dcm_dataset_t* ds, uint32_t group, uint32_t element,
                                               int32_t index, void** value_out, int32_t* type_out)
{
    clear(value_out, type_out);
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // Works like qx_dcm_get_tag_value but looks in item ds, or in the top level when ds is null.
    // Together with qx_dcm_get_seq_tag_ptr, this lets a caller read nested items one level at a
    // time.
    valueOf(dcm_find_tag(ds ? ds : h->data_set, group, element), index, value_out, type_out);
    return 0;
}

int32_t qx_dcm_get_sequence_tag_value(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, uint32_t item_group,
                                      uint32_t item_element, int32_t item_index, void** value_out, int32_t* type_out)
{
    clear(value_out, type_out);
    if (!h) return QX_DCM_E_NULL_HANDLE;
    const dcm_element_t* el = dcm_find_tag(h->data_set, group, element);
    // When the outer element is not a sequence, the item arguments are ignored and its value at
    // index comes back, as if the outer tag had been asked for directly.
    if (!found(el, index)) return 0;
    if (el->kind == DCM_KIND_SEQUENCE) {
        const dcm_dataset_t* item = el->values ? static_cast<dcm_dataset_t**>(el->values)[index] : nullptr;
        valueOf(dcm_find_tag(item, item_group, item_element), item_index, value_out, type_out);
    } else {
        valueOf(el, index, value_out, type_out);
    }
    return 0;
}

int32_t qx_dcm_get_tag_multiplicity_by_id(qx_dcm_t* h, const qx_dcm_tag_path_t* path, uint32_t* count_out)
{
    if (count_out) *count_out = 0;
    if (!h) return QX_DCM_E_NULL_HANDLE;
    bool early = false;
    const qx_dcm_tag_path_t* node = nullptr;
    const dcm_element_t* el = walkPath(h->data_set, path, &early, &node);
    // A path that stops at a non-sequence element before its last node reports 0, so only an
    // element named by the last node is counted.
    if (count_out && el && !early) *count_out = el->count;
    return 0;
}

int32_t qx_dcm_get_tag_value_by_id(qx_dcm_t* h, const qx_dcm_tag_path_t* path, void** value_out, int32_t* type_out)
{
    clear(value_out, type_out);
    if (!h) return QX_DCM_E_NULL_HANDLE;
    bool early = false;
    const qx_dcm_tag_path_t* node = nullptr;
    const dcm_element_t* el = walkPath(h->data_set, path, &early, &node);
    // A sequence element yields nothing here. A path that stops early yields the plain element it
    // ran into, read at the index of the node that named it.
    if (!el || !node || el->kind == DCM_KIND_SEQUENCE) return 0;
    valueOf(el, int32_t(node->index), value_out, type_out);
    return 0;
}

int32_t qx_dcm_set_tag_id(qx_dcm_t* h, qx_dcm_tag_path_t* path, uint32_t group, uint32_t element, uint32_t index,
                          qx_dcm_tag_path_t** path_out)
{
    // Set first, so the caller keeps the old list head if the handle is null or allocation throws.
    if (path_out) *path_out = path;
    return guarded(h, [&] {
        // Nodes come from the handle's manager, so the list is to be released with
        // qx_dcm_delete_tag_id on a handle using the same manager.
        auto* node = static_cast<qx_dcm_tag_path_t*>(dcmAllocZero(h->manager, sizeof(qx_dcm_tag_path_t)));
        node->group = group;
        node->element = element;
        node->index = index;
        // A call with a null path creates the head; later calls walk to the tail and append there.
        // Three calls with (A,0), (B,1), (C,0) give A->B->C.
        if (!path) {
            path = node;
        } else {
            qx_dcm_tag_path_t* last = path;
            while (last->next) last = last->next;
            last->next = node;
        }
        if (path_out) *path_out = path;
        return int32_t(0);
    });
}

int32_t qx_dcm_delete_tag_id(qx_dcm_t* h, qx_dcm_tag_path_t* path)
{
    if (!h) return QX_DCM_E_NULL_HANDLE;
    // next is read before the node is freed; the whole chain from path onward is released.
    while (path) {
        qx_dcm_tag_path_t* next = path->next;
        dcm_free(h->manager, path);
        path = next;
    }
    return 0;
}

int32_t qx_dcm_print_all_tags(qx_dcm_t* h, FILE* file)
{
    return guarded(h, [&] {
        // An empty prefix and depth 0 start the listing at the top-level data set.
        dcm_print_all_tags(file, h->data_set, "", 0);
        return int32_t(0);
    });
}

// Converts the value to text according to type and stores it with dcm_add_str_to_tag in the data
// set, creating the data set if needed. A null value does nothing and returns 0; an unknown type
// stores empty text.
int32_t qx_dcm_add_tag(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, const void* value, int32_t type)
{
    return guarded(h, [&] {
        if (!value) return int32_t(0);
        char buffer[80];
        const char* text = "";
        size_t length = 0;
        switch (type) {
        case QX_DCM_VALUE_DOUBLE: {
            double d;
            std::memcpy(&d, value, sizeof d);
            // Uses 17 significant digits in general format, so 0.1 becomes "0.10000000000000001".
            // The end bound keeps the last of the 80 bytes free for the terminator written next.
            auto r = std::to_chars(buffer, buffer + sizeof buffer - 1, d, std::chars_format::general, 17);
            *r.ptr = '\0';
            text = buffer;
            length = size_t(r.ptr - buffer);
            break;
        }
        case QX_DCM_VALUE_STRING:
            text = static_cast<const char*>(value);
            length = std::strlen(text);
            break;
        // Both 32-bit types read 8 bytes from value as an int64, so the caller's storage must be 8
        // bytes wide. The UINT16 case below reads 4 bytes as an int32.
        case QX_DCM_VALUE_INT32:
        case QX_DCM_VALUE_UINT32: {
            int64_t v;
            std::memcpy(&v, value, sizeof v);
            auto r = std::to_chars(buffer, buffer + sizeof buffer - 1, v);
            *r.ptr = '\0';
            text = buffer;
            length = size_t(r.ptr - buffer);
            break;
        }
        case QX_DCM_VALUE_UINT16: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            auto r = std::to_chars(buffer, buffer + sizeof buffer - 1, v);
            *r.ptr = '\0';
            text = buffer;
            length = size_t(r.ptr - buffer);
            break;
        }
        default: break;
        }
        dcm_add_str_to_tag(h->manager, dataSet(h), group, element, index, text, length);
        return int32_t(0);
    });
}

int32_t qx_dcm_set_tag_value(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, const void* value,
                             int32_t type)
{
    return guarded(h, [&] {
        dcm_element_t* el = dcm_find_tag(h->data_set, group, element);
        // A missing element or index, a null value, or a type outside 0..QX_DCM_VALUE_BYTE changes
        // nothing and returns 0. Only a kind mismatch on an existing element is reported as an
        // error.
        if (!found(el, index) || !value || type < 0 || type > QX_DCM_VALUE_BYTE) return int32_t(0);
        const uint32_t wanted = kindsOfTypes()[type];
        // A fragments element accepts the sequence type, which then writes nothing.
        const bool fragments = el->kind == DCM_KIND_FRAGMENTS && type == QX_DCM_VALUE_SEQUENCE;
        if (el->kind != wanted && !fragments) return int32_t(QX_DCM_E_WRONG_VALUE_TYPE);
        switch (type) {
        case QX_DCM_VALUE_SEQUENCE: return int32_t(0);
        case QX_DCM_VALUE_DOUBLE: std::memcpy(static_cast<double*>(el->values) + index, value, 8); break;
        case QX_DCM_VALUE_STRING:
            // Strings are stored again through dcm_add_str_to_tag. The other kinds are overwritten
            // in place in the element's array at index.
            dcm_add_str_to_tag(h->manager, h->data_set, group, element, index, static_cast<const char*>(value), 0);
            break;
        case QX_DCM_VALUE_INT32:
        case QX_DCM_VALUE_UINT32: {
            int64_t v;
            std::memcpy(&v, value, sizeof v);
            // Only the low 32 bits of the 8-byte input are kept: -1 becomes 0xFFFFFFFF.
            const uint32_t low = uint32_t(uint64_t(v));
            std::memcpy(static_cast<uint32_t*>(el->values) + index, &low, 4);
            break;
        }
        case QX_DCM_VALUE_UINT16: std::memcpy(static_cast<uint16_t*>(el->values) + index, value, 2); break;
        case QX_DCM_VALUE_BYTE: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            // Only the low 8 bits of the 4-byte input are kept: 300 becomes 44.
            static_cast<unsigned char*>(el->values)[index] = uint8_t(v);
            break;
        }
        }
        // The element's cached text is dropped so it no longer describes the old value; the
        // sequence case returns before this.
        dcm_free(h->manager, el->text);
        el->text = nullptr;
        return int32_t(0);
    });
}

int32_t qx_dcm_delete_tag(qx_dcm_t* h, uint32_t group, uint32_t element)
{
    if (!h) return QX_DCM_E_NULL_HANDLE_1;
    dcm_delete_tag(h->manager, h->data_set, group, element);
    return 0;
}

int32_t qx_dcm_add_buffer_value(qx_dcm_t* h, const unsigned char* data, uint64_t length, uint32_t sample_size)
{
    return guarded(h, [&] {
        // A null pointer is accepted only together with length 0.
        if (!data && length) return int32_t(QX_DCM_E_SHORT_READ);
        if (length > 0xFFFFFFFEull) return int32_t(QX_DCM_E_VALUE_TOO_LONG);
        dcm_dataset_t* ds = dataSet(h);
        const dcm_memory_manager_t* m = h->manager;
        dcm_element_t* el = dcm_find_tag(ds, 0x7FE0, 0x0010);
        // Compressed data sets keep the buffer as fragments. A non-fragment element is replaced by
        // an empty fragments element, then data is appended as one new fragment at index -1. Null
        // data with length 0 is passed on as an empty string.
        if (dcm_is_compressed(ds)) {
            // el is cleared in the same expression as the deletion, so the next line never looks
            // at the deleted element.
            if (el && el->kind != DCM_KIND_FRAGMENTS) el = nullptr, dcm_delete_tag(m, ds, 0x7FE0, 0x0010);
            if (!el) dcm_add_tag(m, ds, 0x7FE0, 0x0010, VR_OB, 0, DCM_KIND_FRAGMENTS, nullptr);
            dcm_add_str_to_tag(m, ds, 0x7FE0, 0x0010, -1,
                               reinterpret_cast<const char*>(data ? data : (const unsigned char*)""), length);
            return int32_t(0);
        }
        // Uncompressed data is kept as one contiguous array. The old bytes of a 16-bit or byte
        // element are copied in front of the new ones, and the element is added again with the
        // combined array.
        const bool words = sample_size >= 2;
        uint64_t old_bytes = 0;
        if (el && el->values && (el->kind == DCM_KIND_UINT16 || el->kind == DCM_KIND_BYTES)) {
            const uint32_t held = el->kind == DCM_KIND_UINT16 ? 2 : 1;
            // sample_size 0 and 1 both mean bytes. An element that already holds samples must
            // match the requested width, so adding bytes to a 16-bit element is refused; an empty
            // element may change width.
            if (el->count && held != (sample_size < 2 ? 1 : sample_size)) return int32_t(QX_DCM_E_SAMPLE_SIZE_MISMATCH);
            old_bytes = uint64_t(held) * el->count;
        }
        const uint64_t total = old_bytes + length;
        if (total > 0xFFFFFFFEull) return int32_t(QX_DCM_E_VALUE_TOO_LONG);
        void* values = dcmAlloc(m, size_t(total));
        if (old_bytes) std::memcpy(values, el->values, size_t(old_bytes));
        if (length) std::memcpy(static_cast<unsigned char*>(values) + old_bytes, data, size_t(length));
        // For 16-bit data the count is total/2: 2000 held bytes plus 501 new give 2501 bytes and a
        // count of 1250.
        dcm_add_tag(m, ds, 0x7FE0, 0x0010, words ? VR_OW : VR_OB, uint32_t(words ? total / 2 : total),
                    words ? DCM_KIND_UINT16 : DCM_KIND_BYTES, &values);
        return int32_t(0);
    });
}

int32_t qx_dcm_set_buffer_value(qx_dcm_t* h, const unsigned char* data, uint64_t length, uint32_t sample_size)
{
    return guarded(h, [&] {
        if (!data && length) return int32_t(QX_DCM_E_SHORT_READ);
        if (length > 0xFFFFFFFEull) return int32_t(QX_DCM_E_VALUE_TOO_LONG);
        dcm_dataset_t* ds = dataSet(h);
        void* values = dcmAlloc(h->manager, size_t(length));
        if (length) std::memcpy(values, data, size_t(length));
        try {
            // Replaces the element outright. A compressed data set gets one encapsulated block of
            // length bytes; otherwise sample_size picks bytes, or 16-bit samples with count
            // length/2.
            if (dcm_is_compressed(ds))
                dcm_add_tag(h->manager, ds, 0x7FE0, 0x0010, VR_OB, uint32_t(length), DCM_KIND_ENCAPSULATED, &values);
            else if (sample_size < 2)
                dcm_add_tag(h->manager, ds, 0x7FE0, 0x0010, VR_OB, uint32_t(length), DCM_KIND_BYTES, &values);
            else
                dcm_add_tag(h->manager, ds, 0x7FE0, 0x0010, VR_OW, uint32_t(length / 2), DCM_KIND_UINT16, &values);
        } catch (...) {
            // If dcm_add_tag throws, the copy is freed and the exception passed on, so guarded
            // still reports it.
            dcm_free(h->manager, values);
            throw;
        }
        return int32_t(0);
    });
}

int32_t qx_dcm_add_to_buffer_value(qx_dcm_t* h, const unsigned char* data, uint64_t length)
{
    return guarded(h, [&] {
        dcm_element_t* el = dcm_find_tag(h->data_set, 0x7FE0, 0x0010);
        // Only an existing byte, 16-bit or encapsulated element can grow; anything else, including
        // an absent element, returns QX_DCM_E_SHORT_READ.
        if (!el || (el->kind != DCM_KIND_BYTES && el->kind != DCM_KIND_UINT16 && el->kind != DCM_KIND_ENCAPSULATED))
            return int32_t(QX_DCM_E_SHORT_READ);
        if (!data && length) return int32_t(QX_DCM_E_SHORT_READ);
        // array_bytes is the storage the element's count accounts for, and byte_length is where
        // the next data goes. A 16-bit element with count 100 and byte_length 200 that receives 50
        // bytes moves to a zeroed 250-byte block; byte_length becomes 250 and count stays 100.
        const uint64_t array_bytes = el->values ? uint64_t(el->count) * (el->kind == DCM_KIND_UINT16 ? 2 : 1) : 0;
        const uint64_t at = el->byte_length;
        if (at + length > 0xFFFFFFFEull * 2) return int32_t(QX_DCM_E_VALUE_TOO_LONG);
        if (at + length > array_bytes) {
            auto* bigger = static_cast<unsigned char*>(dcmAllocZero(h->manager, size_t(at + length)));
            // Only bytes below byte_length that the old array actually holds are carried over; the
            // rest of the new block stays zero.
            const uint64_t keep = at < array_bytes ? at : array_bytes;
            if (keep) std::memcpy(bigger, el->values, size_t(keep));
            dcm_free(h->manager, el->values);
            el->values = bigger;
        }
        if (length) std::memcpy(static_cast<unsigned char*>(el->values) + at, data, size_t(length));
        el->byte_length = at + length;
        return int32_t(0);
    });
}

int32_t qx_dcm_output_buffer(qx_dcm_t* h, unsigned char** buffer_out, uint64_t* length_out)
{
    return qx_dcm_output_buffer_with_alternate_alloc(h, buffer_out, length_out, nullptr, nullptr, nullptr);
}

int32_t qx_dcm_output_buffer_with_alternate_alloc(qx_dcm_t* h, unsigned char** buffer_out, uint64_t* length_out,
                                                  void* user_data, qx_dcm_alloc_fn alloc, qx_dcm_free_fn free_fn)
{
    if (buffer_out) *buffer_out = nullptr;
    if (length_out) *length_out = 0;
    return guarded(h, [&] {
        const dcm_memory_manager_t other{user_data, alloc, free_fn};
        // The caller's allocator is used for the output only when both functions are given.
        // Otherwise the buffer comes from the handle's manager and is released through it.
        const dcm_memory_manager_t* out_m = alloc && free_fn ? &other : h->manager;
        // An image whose SOP class nobody named is written as a Secondary Capture Image.
        if (dcm_holds_image(dataSet(h))) dcm_complete_secondary_capture(h->manager, dataSet(h));
        uint64_t length = 0;
        unsigned char* buffer =
            dcm_tags_to_buffer(h->manager, dataSet(h), &length, h->vr_option, h->endian_option, out_m);
        // With no buffer_out the buffer is freed at once with the same manager, so a caller can
        // ask for the length alone.
        if (buffer_out)
            *buffer_out = buffer;
        else
            dcm_free(out_m, buffer);
        if (length_out) *length_out = length;
        return int32_t(0);
    });
}

int32_t DCMHeaderGetBufferArrays(qx_dcm_t* h, int32_t frame, unsigned char** p0, unsigned char** p1, unsigned char** p2,
                                 int32_t* kind_out)
{
    unsigned char** outs[3] = {p0, p1, p2};
    // This entry point does not report bits, rows and columns.
    return dcm_frame_buffers(h, frame, outs, kind_out, nullptr, nullptr, nullptr);
}

}  // extern "C"

int32_t qxdcm::dcm_frame_buffers(qx_dcm_t* h, int32_t frame, unsigned char** outs[3], int32_t* kind_out,
                                 int32_t* bits_out, int32_t* rows_out, int32_t* columns_out)
{
    // All outputs are cleared first, so every failure path, including a null handle, leaves them
    // null or 0.
    for (int i = 0; i < 3; ++i)
        if (outs[i]) *outs[i] = nullptr;
    if (kind_out) *kind_out = 0;
    if (bits_out) *bits_out = 0;
    if (rows_out) *rows_out = 0;
    if (columns_out) *columns_out = 0;
    if (!h) return QX_DCM_E_NULL_HANDLE_1;
    void** m[3] = {nullptr, nullptr, nullptr};
    int32_t bits = 0, rows = 0, columns = 0, kind = 0;
    // Up to three planes come back as pointer arrays whose first entry is the plane itself; kind,
    // bits and geometry describe them.
    int32_t code = DCMHeaderToMatrices(h->data_set, frame, &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns);
    if (code) return code;
    // One plane's size is rows*columns, doubled for 16 bits: 512x512 at 16 bits gives 524288
    // bytes.
    const uint64_t bytes = uint64_t(rows) * uint64_t(columns) * (bits == 16 ? 2 : 1);
    try {
        for (int i = 0; i < 3; ++i) {
            if (!m[i]) continue;
            // Planes the caller did not ask for are not copied, but they are still freed below.
            if (outs[i]) {
                *outs[i] = static_cast<unsigned char*>(dcmAlloc(h->manager, size_t(bytes)));
                std::memcpy(*outs[i], m[i][0], size_t(bytes));
            }
        }
    } catch (...) {
        // An allocation failure releases every copy already made, so the caller gets all requested
        // planes or none.
        for (int i = 0; i < 3; ++i)
            if (outs[i]) {
                dcm_free(h->manager, *outs[i]);
                *outs[i] = nullptr;
            }
        code = QX_DCM_E_NO_MEMORY;
    }
    // The temporary matrices are freed with std::free whether or not copying worked.
    for (int i = 0; i < 3; ++i) {
        if (!m[i]) continue;
        std::free(m[i][0]);
        std::free(m[i]);
    }
    // Kind, bits and geometry are reported only on success.
    if (!code) {
        if (kind_out) *kind_out = kind;
        if (bits_out) *bits_out = bits;
        if (rows_out) *rows_out = rows;
        if (columns_out) *columns_out = columns;
    }
    return code;
}

int32_t qxdcm::dcm_handle_complete_secondary_capture(qx_dcm_t* h)
{
    return guarded(h, [&] {
        // Creates an empty data set first when the handle holds none.
        dcm_complete_secondary_capture(h->manager, dataSet(h));
        return 0;
    });
}
