// Element edits: add or replace, delete, set a value from text.
#include <cstring>

#include "codec/dcm/DcmDataSet.h"

namespace qxdcm {

namespace {

// The largest length an element's 32-bit length field gives (all ones means undefined).
constexpr uint64_t kMaxValueBytes = 0xFFFFFFFEull;

// Returns the group with this number, adding it when absent. The scan stops at the first group not
// numbered below it, and a new group goes there, so an ascending list stays ascending. For
// example, with groups 0x0008 and 0x0028, a new 0x0010 goes between them. group_count follows each
// addition.
dcm_group_t* findOrAddGroup(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group)
{
    dcm_group_t* prev = nullptr;
    dcm_group_t* g = ds->groups;
    while (g && g->group < group) {
        prev = g;
        g = g->next;
    }
    if (g && g->group == group) return g;
    // A group of the same number later in the list (data sets read from an
    // unordered buffer) is still the one to use.
    for (dcm_group_t* later = g; later; later = later->next)
        if (later->group == group) return later;
    // Zeroed memory, so the new group starts with no elements and an element_count of 0.
    auto* fresh = static_cast<dcm_group_t*>(dcmAllocZero(m, sizeof(dcm_group_t)));
    fresh->group = group;
    fresh->next = g;
    if (prev)
        prev->next = fresh;
    else
        ds->groups = fresh;
    ++ds->group_count;
    return fresh;
}

// Walks the links to unlink this group. A group not in the list leaves everything unchanged. Only
// the group record is freed, so dcm_delete_tag calls this only once element_count has reached 0.
void removeGroup(const dcm_memory_manager_t* m, dcm_dataset_t* ds, dcm_group_t* group)
{
    dcm_group_t** link = &ds->groups;
    while (*link && *link != group) link = &(*link)->next;
    if (!*link) return;
    *link = group->next;
    --ds->group_count;
    dcm_free(m, group);
}

// Grows the value array of a fixed-width kind to n entries, new entries zero.
void growValues(const dcm_memory_manager_t* m, dcm_element_t* el, uint32_t n)
{
    // Never shrinks: a request at or below count leaves the array as it is.
    if (n <= el->count) return;
    const size_t width = kindWidth(el->kind);
    // The new array is zeroed and the old entries are copied to its front. For example, a UINT16
    // element going from count 2 to 5 gets 10 bytes: 4 are copied and 3 zero entries follow.
    void* bigger = dcmAllocZero(m, width * size_t(n));
    if (el->count && el->values) std::memcpy(bigger, el->values, width * size_t(el->count));
    // Each new string entry gets its own allocated empty text, so no string entry is left without
    // text. If any of these copies throws, the copies made so far and the new array are released
    // and the element is untouched.
    if (el->kind == DCM_KIND_STRING) {
        auto* s = static_cast<dcm_string_t*>(bigger);
        try {
            for (uint32_t i = el->count; i < n; ++i) s[i].text = dcmCopyText(m, "", 0);
        } catch (...) {
            for (uint32_t i = el->count; i < n; ++i) dcm_free(m, s[i].text);
            dcm_free(m, bigger);
            throw;
        }
    }
    // The old array is released and the element switched only after every step has succeeded.
    dcm_free(m, el->values);
    el->values = bigger;
    el->count = n;
}

}  // namespace

// Adds or replaces the element. A replaced element keeps its place in its group's list; it is
// cleared by free_element and then takes the new fields. A new element is inserted in ascending
// element order within its group, which is found or added, and the group's count rises. The
// element stores *values_in as its value array, as given, together with count and kind.
dcm_element_t* dcm_add_tag(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element,
                           uint16_t vr, uint32_t count, uint32_t kind, void** values_in)
{
    // Only the low 16 bits of group and element are used, both for finding and for storing.
    group &= 0xFFFF;
    element &= 0xFFFF;
    dcm_element_t* el = dcm_find_tag(ds, group, element);
    if (el) {
        free_element(m, el);
        el->text = nullptr;
    } else {
        el = static_cast<dcm_element_t*>(dcmAllocZero(m, sizeof(dcm_element_t)));
        dcm_group_t* g;
        try {
            // If adding the group throws, the element, not yet linked anywhere, is freed before
            // rethrowing.
            g = findOrAddGroup(m, ds, group);
        } catch (...) {
            dcm_free(m, el);
            throw;
        }
        el->group = group;
        el->element = element;
        dcm_element_t** link = &g->elements;
        while (*link && (*link)->element < element) link = &(*link)->next;
        el->next = *link;
        *link = el;
        ++g->element_count;
    }
    el->vr = vr;
    el->kind = kind;
    el->count = count;
    el->values = values_in ? *values_in : nullptr;
    return el;
}

// Removes one element and frees it. A missing data set, group or element leaves everything as it
// is. A group left holding only its group length element (0x0000) loses that too, and a group left
// empty is removed from the data set.
void dcm_delete_tag(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element)
{
    if (!ds) return;
    group &= 0xFFFF;
    element &= 0xFFFF;
    dcm_group_t* g = dcm_find_group(ds, group);
    if (!g) return;
    dcm_element_t** link = &g->elements;
    while (*link && (*link)->element != element) link = &(*link)->next;
    if (!*link) return;
    dcm_element_t* el = *link;
    *link = el->next;
    free_element(m, el);
    dcm_free(m, el);
    --g->element_count;
    // For example, group 0x0010 holding 0x0000 and 0x0020: deleting 0x0020 leaves count 1 with
    // 0x0000 first, so that element goes too, and then the group goes.
    if (g->element_count == 1 && g->elements && g->elements->element == 0x0000) {
        free_element(m, g->elements);
        dcm_free(m, g->elements);
        g->elements = nullptr;
        g->element_count = 0;
    }
    if (g->element_count == 0) removeGroup(m, ds, g);
}

// Sets value index of an element from text, creating the element first when absent. Its VR comes
// from dcm_find_vr and its kind from that VR. Index -1 appends after the last value. An index past
// the end grows the array with zero or empty entries. An index below -1 only creates the element.
// Sequences are left unchanged.
void dcm_add_str_to_tag(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element,
                        int32_t index, const char* text, uint64_t text_length)
{
    if (!ds) return;
    // A null text is treated as empty text of length 0.
    if (!text) {
        text = "";
        text_length = 0;
    }
    dcm_element_t* el = dcm_find_tag(ds, group, element);
    uint16_t vr = el ? el->vr : dcm_find_vr(group, element);
    uint32_t kind = el ? el->kind : kindOfVr(vr);
    // A new pixel data element is OB. It holds fragments when dcm_is_compressed says so, and
    // otherwise a string.
    if (!el && (group & 0xFFFF) == 0x7FE0 && (element & 0xFFFF) == 0x0010) {
        vr = VR_OB;
        kind = dcm_is_compressed(ds) ? DCM_KIND_FRAGMENTS : DCM_KIND_STRING;
    }
    // An element's values are bounded by its 32-bit length field: an index whose
    // values would not fit it (at the width each value takes here) is refused
    // before anything changes, instead of growing the array towards gigabytes.
    const uint64_t last = index == -1 ? (el ? uint64_t(el->count) : 0) : uint64_t(int64_t(index));
    // For example, a UINT16 element with index 0x7FFFFFFF needs 0x80000000 × 2 bytes, which
    // exceeds 0xFFFFFFFE, so the call throws and nothing is created. Fragments and sequences are
    // not bounded here.
    if (index >= -1 && kind != DCM_KIND_FRAGMENTS && kind != DCM_KIND_SEQUENCE && kindWidth(kind) != 0 &&
        (last + 1) * kindWidth(kind) > kMaxValueBytes)
        throw DcmWriteError("value index beyond what the element's length can hold");
    if (!el) el = dcm_add_tag(m, ds, group, element, vr, 0, kind, nullptr);
    // An index below -1 stops here, once the element exists.
    if (index < -1) return;
    const uint32_t at = index == -1 ? el->count : uint32_t(index);
    if (el->kind == DCM_KIND_SEQUENCE) return;
    if (el->kind == DCM_KIND_FRAGMENTS) {
        // The fragment gets its own copy of exactly text_length bytes; text needs no terminator
        // here. If growing the fragment array throws, that copy is freed before rethrowing.
        dcm_fragment_t f{text_length, static_cast<unsigned char*>(dcmAlloc(m, size_t(text_length)))};
        if (text_length) std::memcpy(f.bytes, text, size_t(text_length));
        auto* frags = static_cast<dcm_fragment_t*>(el->values);
        // An index inside the list replaces that fragment's bytes. Any other index, -1 included,
        // appends one fragment at the end, so fragments never have gaps.
        if (at < el->count) {
            dcm_free(m, frags[at].bytes);
            frags[at] = f;
        } else {
            dcm_fragment_t* bigger;
            try {
                bigger = static_cast<dcm_fragment_t*>(dcmAlloc(m, sizeof(dcm_fragment_t) * (size_t(el->count) + 1)));
            } catch (...) {
                dcm_free(m, f.bytes);
                throw;
            }
            if (el->count) std::memcpy(bigger, frags, sizeof(dcm_fragment_t) * el->count);
            bigger[el->count] = f;
            dcm_free(m, el->values);
            el->values = bigger;
            ++el->count;
        }
    } else {
        // Stops at + 1 from wrapping to 0 when an append meets a count of UINT32_MAX.
        if (at == UINT32_MAX) return;
        if (at >= el->count) growValues(m, el, at + 1);
        switch (el->kind) {
        case DCM_KIND_DOUBLE: static_cast<double*>(el->values)[at] = dcm_leading_double(text); break;
        case DCM_KIND_INT32: {
            int64_t v = dcm_leading_integer(text);
            // Results outside the int32 range are clamped, so 5000000000 is stored as INT32_MAX.
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            static_cast<int32_t*>(el->values)[at] = int32_t(v);
            break;
        }
        case DCM_KIND_UINT32:
            // Unsigned kinds keep only the low bits of the result: -1 is stored as 0xFFFFFFFF
            // here, 0xFFFF as UINT16 and 0xFF as a byte.
            static_cast<uint32_t*>(el->values)[at] = uint32_t(uint64_t(dcm_leading_integer(text)));
            break;
        case DCM_KIND_UINT16:
            static_cast<uint16_t*>(el->values)[at] = uint16_t(uint64_t(dcm_leading_integer(text)));
            break;
        case DCM_KIND_BYTES:
        case DCM_KIND_ENCAPSULATED:
            static_cast<unsigned char*>(el->values)[at] = uint8_t(uint64_t(dcm_leading_integer(text)));
            break;
        case DCM_KIND_STRING: {
            // A text_length of 0 means the length is measured up to the terminator.
            const size_t n = text_length ? size_t(text_length) : std::strlen(text);
            // The copy is made before the old text is freed, so a failing copy leaves the entry as
            // it was.
            char* copy = dcmCopyText(m, text, n);
            auto& entry = static_cast<dcm_string_t*>(el->values)[at];
            dcm_free(m, entry.text);
            entry.text = copy;
            entry.length = uint32_t(n);
            break;
        }
        default: return;
        }
    }
    // After a value change, the element's text is freed and cleared. Sequences, indexes below -1
    // and kinds not handled here return earlier and keep it.
    dcm_free(m, el->text);
    el->text = nullptr;
}

}  // namespace qxdcm
