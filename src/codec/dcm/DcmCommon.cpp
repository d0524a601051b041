// Memory manager, VR tables, the data dictionary lookup, number conversions
// and release of data sets.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "codec/dcm/DcmDataSet.h"

namespace qxdcm {

namespace {

// One row of the built-in dictionary. dcm_find_vr takes the group and element masks from a group's
// first row only, and its binary search needs each group's rows sorted by element.
struct DictionaryEntry {
    uint16_t group;
    uint16_t group_mask;
    uint16_t element;
    uint16_t element_mask;
    uint16_t vr;
};
constexpr uint16_t VR(char a, char b) { return vrCode(a, b); }

#include "codec/dcm/DcmDictionaryTable.inc"

const uint16_t kKnownVrs[] = {VR_AE, VR_AS, VR_AT, VR_CS, VR_DA, VR_DS, VR_DT, VR_FD, VR_FL,
                              VR_IS, VR_LO, VR_LT, VR_OB, VR_OW, VR_PN, VR_SH, VR_SL, VR_SQ,
                              VR_SS, VR_ST, VR_TM, VR_UI, VR_UL, VR_UN, VR_US, VR_UT};
const uint16_t kShortVrs[] = {VR_AE, VR_AS, VR_AT, VR_CS, VR_DA, VR_DS, VR_DT, VR_FD, VR_FL, VR_IS, VR_LO,
                              VR_LT, VR_PN, VR_SH, VR_SL, VR_SS, VR_ST, VR_TM, VR_UI, VR_UL, VR_US, VR_QQ};
const uint16_t kTextVrs[] = {VR_AE, VR_AS, VR_CS, VR_DA, VR_DT, VR_LO, VR_LT, VR_PN, VR_SH, VR_ST, VR_TM, VR_UI, VR_UT};

template <size_t N> bool contains(const uint16_t (&list)[N], uint16_t vr)
{
    for (uint16_t v : list)
        if (v == vr) return true;
    return false;
}

// A manager counts only when it supplies both alloc and free. Otherwise allocation and release
// both fall back to the system heap, so a block goes back to the heap that gave it as long as the
// same manager is passed.
bool managed(const dcm_memory_manager_t* m) { return m && m->alloc && m->free; }

}  // namespace

const char* const kImplicitLittle = "1.2.840.10008.1.2";
const char* const kExplicitLittle = "1.2.840.10008.1.2.1";
const char* const kExplicitBig = "1.2.840.10008.1.2.2";
const char* const kPrivateJpeg2000Syntax = QXDCM_PRIVATE_J2K_SYNTAX;

bool isKnownVr(uint16_t vr) { return contains(kKnownVrs, vr); }
bool isShortFormVr(uint16_t vr) { return contains(kShortVrs, vr); }
bool isTextVr(uint16_t vr) { return contains(kTextVrs, vr); }

// Maps a VR to the storage kind of its values array. Any VR not named here, UN included, is kept
// as strings.
uint32_t kindOfVr(uint16_t vr)
{
    if (vr == VR_AT || vr == VR_UL || vr == VR_US) return DCM_KIND_UINT32;
    if (vr == VR_DS || vr == VR_FD || vr == VR_FL) return DCM_KIND_DOUBLE;
    if (vr == VR_IS || vr == VR_SL || vr == VR_SS) return DCM_KIND_INT32;
    if (vr == VR_OB) return DCM_KIND_BYTES;
    if (vr == VR_OW) return DCM_KIND_UINT16;
    if (vr == VR_SQ) return DCM_KIND_SEQUENCE;
    return DCM_KIND_STRING;
}

// Byte size of one entry of an element's values array for a kind; an unknown kind gives 0.
size_t kindWidth(uint32_t kind)
{
    switch (kind) {
    case DCM_KIND_DOUBLE: return sizeof(double);
    case DCM_KIND_STRING: return sizeof(dcm_string_t);
    case DCM_KIND_INT32: return sizeof(int32_t);
    case DCM_KIND_UINT32: return sizeof(uint32_t);
    case DCM_KIND_UINT16: return sizeof(uint16_t);
    case DCM_KIND_BYTES: return 1;
    case DCM_KIND_SEQUENCE: return sizeof(dcm_dataset_t*);
    case DCM_KIND_ENCAPSULATED: return 1;
    case DCM_KIND_FRAGMENTS: return sizeof(dcm_fragment_t);
    default: return 0;
    }
}

// The comparison is exact, so a UID with a trailing space does not count as native; null is not
// native either.
bool isNativeSyntax(const char* uid)
{
    return uid && (std::strcmp(uid, kImplicitLittle) == 0 || std::strcmp(uid, kExplicitLittle) == 0 ||
                   std::strcmp(uid, kExplicitBig) == 0);
}

bool isUnreadableSyntax(const char* uid)
{
    // Deflated explicit VR little endian and JPIP referenced deflate compress
    // the data set itself.
    return uid && (std::strcmp(uid, "1.2.840.10008.1.2.1.99") == 0 || std::strcmp(uid, "1.2.840.10008.1.2.4.95") == 0);
}

void* dcm_malloc(const dcm_memory_manager_t* m, size_t size)
{
    if (managed(m)) return m->alloc(m->user_data, size);
    return std::malloc(size);
}

void dcm_free(const dcm_memory_manager_t* m, void* block)
{
    // Freeing null does nothing, so pointers that were never set may be passed.
    if (!block) return;
    if (managed(m))
        m->free(m->user_data, block);
    else
        std::free(block);
}

void* dcmAlloc(const dcm_memory_manager_t* m, size_t size)
{
    // A zero size asks for one byte, so a null return can only mean exhaustion and becomes
    // std::bad_alloc.
    void* block = dcm_malloc(m, size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void* dcmAllocZero(const dcm_memory_manager_t* m, size_t size)
{
    void* block = dcmAlloc(m, size);
    std::memset(block, 0, size ? size : 1);
    return block;
}

// The copy is always NUL-terminated. With length 0, text is not read and may be null, which gives
// an empty string.
char* dcmCopyText(const dcm_memory_manager_t* m, const char* text, size_t length)
{
    char* copy = static_cast<char*>(dcmAlloc(m, length + 1));
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

uint16_t dcm_find_vr(uint32_t group, uint32_t element)
{
    // Only the low 16 bits count. Odd groups are private and have no dictionary rows, so they give
    // UN.
    group &= 0xFFFF;
    element &= 0xFFFF;
    if (group & 1) return VR_UN;
    int row = -1;
    // Even groups up to 0x0040 are indexed directly: 0x0028 reads slot 0x14. Groups 0x0041 to
    // 0x004F have no row and give UN.
    if (group <= 0x0040) {
        row = group_lookup_table[group / 2];
    } else if (group >= 0x0050) {
        // Rows are in ascending group order. The scan stops at the first row whose group is not
        // below the masked group, and only an equal group selects that row.
        for (int r = 0; r < kDictionaryRows; ++r) {
            const DictionaryEntry& first = datadict[group_row_start[r]];
            const uint32_t masked = group & first.group_mask;
            if (first.group < masked) continue;
            if (first.group == masked) row = r;
            break;
        }
    }
    if (row < 0) return VR_UN;
    const DictionaryEntry* entries = datadict + group_row_start[row];
    const uint32_t n = group_size_table[row];
    const uint32_t wanted = element & entries[0].element_mask;
    // First entry whose element is not below the wanted one; the terminator
    // follows the last entry.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (entries[mid].element < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals n when every element is smaller, and it then lands on the terminator; this is why
    // the VR_ZZ test comes first.
    const DictionaryEntry& e = entries[lo];
    // An unmatched element 0 is a group length, which is UL; any other miss gives UN.
    if (e.vr == VR_ZZ || e.element != wanted) return element == 0 ? VR_UL : VR_UN;
    return e.vr;
}

double dcm_leading_double(const char* text)
{
    // Null input, or text with no leading number, gives 0. One '+' is dropped after the white
    // space because from_chars accepts only a minus sign.
    if (!text) return 0.0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    const char* begin = text;
    if (*begin == '+') ++begin;
    const char* end = begin + std::strlen(begin);
    double value = 0.0;
    auto result = std::from_chars(begin, end, value, std::chars_format::general);
    // from_chars reports overflow and underflow alike, so the sign of the last exponent decides:
    // "1e-400" gives 0 and "-1e400" gives -HUGE_VAL.
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond double: the nearest infinity or zero, as strtod gives.
        bool negative = *begin == '-';
        const char* p = begin + (negative ? 1 : 0);
        bool tiny = false;
        for (const char* q = p; q < result.ptr; ++q)
            if (*q == 'e' || *q == 'E') tiny = q[1] == '-';
        value = tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    return value;
}

int64_t dcm_leading_integer(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    // Reading stops at the first non-digit, so "12.7" gives 12 and " -8x" gives -8.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Before a digit that might overflow, the value clamps to INT64_MAX and the remaining
        // digits are ignored; with a minus sign the result is -INT64_MAX.
        if (value > (INT64_MAX - 9) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

DcmInteger dcm_integer_value(int32_t type, const void* value, int64_t* out)
{
    if (!value) return DcmInteger::absent;
    switch (type) {
    case QX_DCM_VALUE_INT32: *out = *static_cast<const int32_t*>(value); return DcmInteger::ok;
    case QX_DCM_VALUE_UINT32: *out = *static_cast<const uint32_t*>(value); return DcmInteger::ok;
    case QX_DCM_VALUE_UINT16: *out = *static_cast<const uint16_t*>(value); return DcmInteger::ok;
    case QX_DCM_VALUE_BYTE: *out = *static_cast<const unsigned char*>(value); return DcmInteger::ok;
    case QX_DCM_VALUE_DOUBLE: {
        const double d = *static_cast<const double*>(value);
        // 2^63 is the first double beyond int64; NaN fails every comparison.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d)
            return DcmInteger::not_whole;
        *out = int64_t(d);
        return DcmInteger::ok;
    }
    // Only one decimal integer with spaces around it is accepted. " -42 " gives -42 and "+7" gives
    // 7, while "+-5", "-", "1.5" and "7 8" are not_whole.
    case QX_DCM_VALUE_STRING: {
        const char* text = *static_cast<const char* const*>(value);
        if (!text) return DcmInteger::absent;
        while (*text == ' ') ++text;
        if (!*text) return DcmInteger::absent;  // an empty value
        // from_chars takes a minus sign but no plus sign.
        const char* begin = *text == '+' ? text + 1 : text;
        const char* digits = *text == '-' ? begin + 1 : begin;
        const char* end = digits;
        while (*end >= '0' && *end <= '9') ++end;
        const char* rest = end;
        while (*rest == ' ') ++rest;
        if (end == digits || *rest) return DcmInteger::not_whole;
        int64_t v = 0;
        // A value beyond int64, such as twenty nines, makes from_chars fail and counts as
        // not_whole.
        auto r = std::from_chars(begin, end, v);
        if (r.ec != std::errc() || r.ptr != end) return DcmInteger::not_whole;
        *out = v;
        return DcmInteger::ok;
    }
    // Other types count as absent, including the sequence type that dcm_value_of reports for
    // sequences and fragments.
    default: return DcmInteger::absent;
    }
}

void dcm_value_of(const dcm_element_t* el, int32_t index, void** value, int32_t* type)
{
    // The outputs are reset first, so a missing element, an out-of-range index or an element with
    // no values leaves null and the sequence type.
    if (value) *value = nullptr;
    if (type) *type = QX_DCM_VALUE_SEQUENCE;
    if (!el || index < 0 || uint32_t(index) >= el->count || !el->values) return;
    void* v = nullptr;
    int32_t t = QX_DCM_VALUE_SEQUENCE;
    switch (el->kind) {
    case DCM_KIND_DOUBLE:
        v = static_cast<double*>(el->values) + index;
        t = QX_DCM_VALUE_DOUBLE;
        break;
    case DCM_KIND_STRING:
        v = &static_cast<dcm_string_t*>(el->values)[index].text;
        t = QX_DCM_VALUE_STRING;
        break;
    case DCM_KIND_INT32:
        v = static_cast<int32_t*>(el->values) + index;
        t = QX_DCM_VALUE_INT32;
        break;
    case DCM_KIND_UINT32:
        v = static_cast<uint32_t*>(el->values) + index;
        t = QX_DCM_VALUE_UINT32;
        break;
    case DCM_KIND_UINT16:
        v = static_cast<uint16_t*>(el->values) + index;
        t = QX_DCM_VALUE_UINT16;
        break;
    case DCM_KIND_BYTES:
        v = static_cast<unsigned char*>(el->values) + index;
        t = QX_DCM_VALUE_BYTE;
        break;
    // A sequence item yields the values of the first element of its first group, still typed as
    // sequence, so numeric readers treat it as absent.
    case DCM_KIND_SEQUENCE: {
        const dcm_dataset_t* item = static_cast<dcm_dataset_t**>(el->values)[index];
        const dcm_element_t* first = item && item->groups ? item->groups->elements : nullptr;
        v = first ? first->values : nullptr;
        break;
    }
    // A fragment yields its bytes under the sequence type as well; encapsulated and unknown kinds
    // yield null.
    case DCM_KIND_FRAGMENTS: v = static_cast<dcm_fragment_t*>(el->values)[index].bytes; break;
    default: break;
    }
    if (value) *value = v;
    if (type) *type = t;
}

DcmInteger dcm_integer_of(const dcm_dataset_t* data_set, uint32_t group, uint32_t element, int32_t index, int64_t* out)
{
    void* value = nullptr;
    int32_t type = QX_DCM_VALUE_SEQUENCE;
    // A missing tag gives a null element, which dcm_value_of turns into a null value and
    // dcm_integer_value into absent.
    dcm_value_of(dcm_find_tag(data_set, group, element), index, &value, &type);
    return dcm_integer_value(type, value, out);
}

std::string dcm_format_ds(double value)
{
    char buffer[64];
    // Zero and negative zero both give "0".
    if (value == 0.0) return "0";
    std::string best;
    // Each round adds one significant digit and keeps the last text that fits 16 characters,
    // stopping once the text reads back exactly through dcm_leading_double. For 0.1 the first
    // round gives "0.1". For 1/3 the fourteenth round gives "0.33333333333333" (16 characters),
    // and the fifteenth is too long.
    for (int precision = 1; precision <= 17; ++precision) {
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
        std::string text(buffer, r.ptr);
        for (char& c : text)
            if (c == 'e') c = 'E';
        if (text.size() > 16) break;
        best = text;
        if (dcm_leading_double(best.c_str()) == value) break;
    }
    if (best.empty()) {
        // Not even one significant digit fits (cannot happen for finite values).
        best = "0";
    }
    return best;
}

dcm_dataset_t* dcm_new_dataset(const dcm_memory_manager_t* m)
{
    return static_cast<dcm_dataset_t*>(dcmAllocZero(m, sizeof(dcm_dataset_t)));
}

// Releases what an element owns, recursing into sequence items, but not the element itself. The
// pointers are reset, so a second call frees nothing twice.
void free_element(const dcm_memory_manager_t* m, dcm_element_t* el)
{
    if (!el) return;
    dcm_free(m, el->text);
    el->text = nullptr;
    if (el->values) {
        if (el->kind == DCM_KIND_STRING) {
            auto* s = static_cast<dcm_string_t*>(el->values);
            for (uint32_t i = 0; i < el->count; ++i) dcm_free(m, s[i].text);
        } else if (el->kind == DCM_KIND_SEQUENCE) {
            auto* items = static_cast<dcm_dataset_t**>(el->values);
            for (uint32_t i = 0; i < el->count; ++i) dcm_free_structs(m, items[i]);
        } else if (el->kind == DCM_KIND_FRAGMENTS) {
            auto* f = static_cast<dcm_fragment_t*>(el->values);
            for (uint32_t i = 0; i < el->count; ++i) dcm_free(m, f[i].bytes);
        }
        dcm_free(m, el->values);
        el->values = nullptr;
    }
}

namespace {
void freeElementList(const dcm_memory_manager_t* m, dcm_element_t* el)
{
    while (el) {
        // next must be read before the element is freed.
        dcm_element_t* next = el->next;
        free_element(m, el);
        dcm_free(m, el);
        el = next;
    }
}
}  // namespace

void dcm_free_structs(const dcm_memory_manager_t* m, dcm_dataset_t* ds)
{
    if (!ds) return;
    dcm_group_t* g = ds->groups;
    while (g) {
        dcm_group_t* next = g->next;
        freeElementList(m, g->elements);
        dcm_free(m, g);
        g = next;
    }
    // Elements in the pending list belong to the data set and are freed with it.
    freeElementList(m, ds->pending);
    dcm_free(m, ds);
}

dcm_group_t* dcm_find_group(const dcm_dataset_t* ds, uint32_t group)
{
    if (!ds) return nullptr;
    group &= 0xFFFF;
    for (dcm_group_t* g = ds->groups; g; g = g->next)
        if (g->group == group) return g;
    return nullptr;
}

dcm_element_t* dcm_find_tag(const dcm_dataset_t* ds, uint32_t group, uint32_t element)
{
    if (!ds) return nullptr;
    group &= 0xFFFF;
    element &= 0xFFFF;
    // A group that does not match is skipped rather than ending the search, so every group with
    // that number is searched in list order.
    for (dcm_group_t* g = ds->groups; g; g = g->next) {
        if (g->group != group) continue;
        for (dcm_element_t* e = g->elements; e; e = e->next)
            if (e->element == element) return e;
    }
    return nullptr;
}

const char* dcm_transfer_syntax(const dcm_dataset_t* ds)
{
    const dcm_element_t* ts = dcm_find_tag(ds, 0x0002, 0x0010);
    // Null unless (0002,0010) is stored as text with at least one value; the first value is
    // returned and stays owned by the data set.
    if (!ts || ts->kind != DCM_KIND_STRING || ts->count == 0 || !ts->values) return nullptr;
    return static_cast<const dcm_string_t*>(ts->values)[0].text;
}

bool dcm_is_compressed(const dcm_dataset_t* ds)
{
    const char* uid = dcm_transfer_syntax(ds);
    // A data set with no transfer syntax counts as uncompressed.
    return uid && !isNativeSyntax(uid);
}

}  // namespace qxdcm
