// Part 10 writer: 128-byte preamble, "DICM", the file meta group in explicit
// VR little endian, then the data set in the encoding chosen by the options
// (explicit or implicit VR, little or big endian) or, for a transfer syntax
// other than the three native ones, explicit VR little endian under that
// syntax. The transfer syntax element and every group length are settled in
// the data set before it is written. Lengths come from one pass, bytes from a
// second; both use the same value encoders, so the buffer is exactly full.
#include <cstring>
#include <string>

#include "codec/dcm/DcmDataSet.h"
#include "codec/dcm/DcmIdentity.h"

namespace qxdcm {

namespace {

// Both public entry points first run decideTransferSyntax, which may add (0002,0010) and rewrite
// the caller's VR and endian options, then computeDataSetLength, which edits the data set in place
// by replacing each group's (gggg,0000) element with one holding the group's byte count. Even
// dcm_tags_length therefore leaves the data set changed. dcm_tags_to_buffer allocates that length
// plus 132, and writeDataSet walks groups and elements, writing each header before handing the
// value to writeValue. Out is the one cursor all writers share: its byte order is switched per
// group, and every write checks the space left, so a length pass that disagrees with the byte pass
// throws DcmWriteError instead of running past the buffer.
constexpr uint64_t kMaxLong = 0xFFFFFFFEull;
// kMaxShort is the largest 16-bit length field; kMaxLong stops one below 0xFFFFFFFF, because that
// value in a 32-bit length field means undefined length.
constexpr uint64_t kMaxShort = 0xFFFFull;

// The data set encoding chosen by the options; group 0002 ignores it and is always explicit VR
// little endian.
struct Encoding {
    bool implicit;
    bool little;
};

// Rounds up to the even length every DICOM value occupies, e.g. even(5) = 6 and even(4) = 4.
uint64_t even(uint64_t n) { return n + (n & 1); }

bool isPixelData(const dcm_element_t* el) { return el->group == 0x7FE0 && el->element == 0x0010; }
bool isEncapsulated(const dcm_element_t* el)
{
    // Only (7FE0,0010) of these two kinds is written as an undefined-length item sequence; pixel
    // data of other kinds is written as an ordinary value.
    return isPixelData(el) && (el->kind == DCM_KIND_FRAGMENTS || el->kind == DCM_KIND_ENCAPSULATED);
}

// The VR letters written for an element.
uint16_t writtenVr(const dcm_element_t* el)
{
    if (isEncapsulated(el)) return VR_OB;
    // OX is resolved at write time: a 16-bit word array is written as OW, anything else as OB.
    if (el->vr == VR_OX) return el->kind == DCM_KIND_UINT16 ? VR_OW : VR_OB;
    return el->vr;
}

// Value i of a numeric element, whatever kind holds it.
double numberAt(const dcm_element_t* el, uint32_t i)
{
    // An index past count or a missing array reads as 0, so callers can loop to count without
    // checking the array.
    if (!el->values || i >= el->count) return 0;
    switch (el->kind) {
    case DCM_KIND_DOUBLE: return static_cast<const double*>(el->values)[i];
    case DCM_KIND_INT32: return static_cast<const int32_t*>(el->values)[i];
    case DCM_KIND_UINT32: return static_cast<const uint32_t*>(el->values)[i];
    case DCM_KIND_UINT16: return static_cast<const uint16_t*>(el->values)[i];
    case DCM_KIND_BYTES:
    case DCM_KIND_ENCAPSULATED: return static_cast<const unsigned char*>(el->values)[i];
    case DCM_KIND_STRING: return dcm_leading_double(static_cast<const dcm_string_t*>(el->values)[i].text);
    default: return 0;
    }
}

uint64_t integerAt(const dcm_element_t* el, uint32_t i)
{
    if (!el->values || i >= el->count) return 0;
    switch (el->kind) {
    case DCM_KIND_INT32: return uint64_t(int64_t(static_cast<const int32_t*>(el->values)[i]));
    case DCM_KIND_UINT32: return static_cast<const uint32_t*>(el->values)[i];
    case DCM_KIND_UINT16: return static_cast<const uint16_t*>(el->values)[i];
    case DCM_KIND_BYTES:
    case DCM_KIND_ENCAPSULATED: return static_cast<const unsigned char*>(el->values)[i];
    case DCM_KIND_STRING: return uint64_t(dcm_leading_integer(static_cast<const dcm_string_t*>(el->values)[i].text));
    case DCM_KIND_DOUBLE: {
        double d = static_cast<const double*>(el->values)[i];
        // NaN fails d == d and becomes 0; values beyond about ±9.2e18 are clamped to the int64
        // limits, so 1e19 yields INT64_MAX rather than an out-of-range conversion.
        if (!(d == d)) return 0;
        if (d >= 9.2e18) return uint64_t(INT64_MAX);
        if (d <= -9.2e18) return uint64_t(INT64_MIN);
        return uint64_t(int64_t(d));
    }
    default: return 0;
    }
}

// Text of a text, DS or IS value (entries joined by backslashes), unpadded.
std::string textOf(const dcm_element_t* el)
{
    // A DS or IS value keeps the text it was read with, so "1.50" comes out as "1.50" and not as a
    // reformatted number.
    if ((el->vr == VR_DS || el->vr == VR_IS) && el->text && *el->text) return el->text;
    std::string out;
    if (el->kind == DCM_KIND_STRING) {
        const auto* s = static_cast<const dcm_string_t*>(el->values);
        for (uint32_t i = 0; s && i < el->count; ++i) {
            if (i) out += '\\';
            if (s[i].text) out.append(s[i].text, s[i].length);
        }
        return out;
    }
    for (uint32_t i = 0; i < el->count; ++i) {
        if (i) out += '\\';
        if (el->vr == VR_DS || el->kind == DCM_KIND_DOUBLE)
            out += dcm_format_ds(numberAt(el, i));
        else
            out += std::to_string(int32_t(uint32_t(integerAt(el, i))));
    }
    return out;
}

bool isTextual(uint16_t vr) { return isTextVr(vr) || vr == VR_DS || vr == VR_IS; }

// Width of one value of a fixed-width numeric VR, 0 for other VRs.
size_t numericWidth(uint16_t vr)
{
    if (vr == VR_UL || vr == VR_SL || vr == VR_FL || vr == VR_AT) return 4;
    if (vr == VR_US || vr == VR_SS || vr == VR_OW) return 2;
    if (vr == VR_FD) return 8;
    return 0;
}

uint64_t computeDataSetLength(const dcm_memory_manager_t* m, dcm_dataset_t* ds, Encoding enc);

// Order matters and must match writeValue branch for branch: encapsulated pixel data, then
// sequences, then text VRs, then fixed-width numeric VRs, then the element's kind.
uint64_t valueLength(const dcm_memory_manager_t* m, dcm_element_t* el, Encoding enc)
{
    if (isEncapsulated(el)) {
        if (el->kind == DCM_KIND_ENCAPSULATED) return even(el->count);
        uint64_t sum = 0;
        const auto* f = static_cast<const dcm_fragment_t*>(el->values);
        // Each fragment costs an 8-byte item header plus its even-padded bytes; a 5-byte fragment
        // adds 14.
        for (uint32_t i = 0; f && i < el->count; ++i) sum += even(f[i].length) + 8;
        return sum;
    }
    const uint16_t vr = el->vr;
    if (el->kind == DCM_KIND_SEQUENCE) {
        uint64_t sum = 0;
        auto* items = static_cast<dcm_dataset_t**>(el->values);
        for (uint32_t i = 0; items && i < el->count; ++i) {
            // Measuring an item also refreshes that item's group lengths; each item adds its own
            // length plus an 8-byte item tag and length.
            uint64_t item = items[i] ? computeDataSetLength(m, items[i], enc) : 0;
            if (item > kMaxLong) throw DcmWriteError("sequence item too long");
            sum += item + 8;
        }
        return sum;
    }
    if (isTextual(vr)) return even(textOf(el).size());
    if (size_t w = numericWidth(vr)) return uint64_t(w) * el->count;
    switch (el->kind) {
    case DCM_KIND_STRING: {
        const auto* s = static_cast<const dcm_string_t*>(el->values);
        // For a non-text VR held as strings only the first entry is written, padded to even;
        // writeValue writes the same single entry.
        return s && el->count ? even(s[0].length) : 0;
    }
    case DCM_KIND_UINT16: return 2ull * el->count;
    case DCM_KIND_DOUBLE:
    case DCM_KIND_INT32:
    case DCM_KIND_UINT32:
    case DCM_KIND_BYTES:
    case DCM_KIND_ENCAPSULATED: return even(el->count);
    default: return 0;
    }
}

uint64_t headerSize(const dcm_element_t* el, bool implicit)
{
    // Implicit VR and short-form explicit headers are tag + 4 bytes; long-form explicit headers
    // add two reserved bytes and a 32-bit length, giving 12.
    uint64_t size = implicit ? 8 : (isShortFormVr(writtenVr(el)) ? 8 : 12);
    // The 16 extra bytes are the empty basic offset table item and the sequence delimiter, each a
    // tag plus a zero length.
    if (isEncapsulated(el)) size += 16;
    return size;
}

// Checks that a value length fits the length field it is written into.
void checkFits(const dcm_element_t* el, uint64_t length, bool implicit)
{
    const bool shortForm = !implicit && isShortFormVr(writtenVr(el));
    if (length > (shortForm ? kMaxShort : kMaxLong)) throw DcmWriteError("value too long for its length field");
}

// Group lengths are refreshed here: an old one is dropped, a new one added
// in front of every group that holds anything.
uint64_t computeDataSetLength(const dcm_memory_manager_t* m, dcm_dataset_t* ds, Encoding enc)
{
    uint64_t total = 0;
    dcm_group_t** link = &ds->groups;
    while (*link) {
        dcm_group_t* g = *link;
        // A leading element 0000 is taken as a stale group length and removed, owned value first
        // and then the element block itself; a group left with nothing is unlinked and freed, and
        // the loop continues without advancing link.
        if (g->elements && g->elements->element == 0x0000) {
            dcm_element_t* old = g->elements;
            g->elements = old->next;
            free_element(m, old);
            dcm_free(m, old);
            --g->element_count;
            if (!g->elements) {
                *link = g->next;
                --ds->group_count;
                dcm_free(m, g);
                continue;
            }
        }
        // The sum excludes the group length element itself, which is why the removal above comes
        // before it.
        const bool implicit = g->group == 0x0002 ? false : enc.implicit;
        uint64_t sum = 0;
        for (dcm_element_t* el = g->elements; el; el = el->next) {
            const uint64_t value = valueLength(m, el, enc);
            if (!isEncapsulated(el)) checkFits(el, value, implicit);
            sum += headerSize(el, implicit) + value;
        }
        if (sum > 0xFFFFFFFFull) throw DcmWriteError("group too long for its group length");
        if (sum) {
            // If the value array cannot be had, the zeroed element is released before the
            // exception goes on, so nothing leaks into the data set.
            auto* el = static_cast<dcm_element_t*>(dcmAllocZero(m, sizeof(dcm_element_t)));
            try {
                el->values = dcmAlloc(m, sizeof(uint32_t));
            } catch (...) {
                dcm_free(m, el);
                throw;
            }
            *static_cast<uint32_t*>(el->values) = uint32_t(sum);
            el->group = g->group;
            el->element = 0;
            el->vr = VR_UL;
            el->kind = DCM_KIND_UINT32;
            el->count = 1;
            el->next = g->elements;
            g->elements = el;
            ++g->element_count;
            // The inserted UL element is 12 bytes in both encodings (8-byte header plus 4-byte
            // value), hence sum + 12; e.g. one 8-byte-header element with a 6-byte value gives a
            // group length of 14 and adds 26 to the total.
            total += sum + 12;
        }
        link = &g->next;
    }
    return total;
}

// Settles (0002,0010): a syntax other than the native ones stays and forces
// explicit VR little endian; otherwise the options choose it.
void decideTransferSyntax(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t& vr_option,
                          uint32_t& endian_option)
{
    dcm_complete_file_meta(m, ds);
    const char* uid = dcm_transfer_syntax(ds);
    // A non-empty, non-native syntax is left in place and the options are zeroed, which encodingOf
    // turns into explicit VR little endian.
    if (uid && *uid && !isNativeSyntax(uid)) {
        vr_option = 0;
        endian_option = 0;
        return;
    }
    // Implicit VR wins over the endian option: vr_option 1 gives implicit little endian whatever
    // endian_option holds.
    const char* chosen = vr_option == 1 ? kImplicitLittle : endian_option == 1 ? kExplicitBig : kExplicitLittle;
    auto* entry = static_cast<dcm_string_t*>(dcmAllocZero(m, sizeof(dcm_string_t)));
    try {
        entry->text = dcmCopyText(m, chosen, std::strlen(chosen));
    } catch (...) {
        dcm_free(m, entry);
        throw;
    }
    // The length is taken from the UID text and does not include its terminating NUL.
    entry->length = uint32_t(std::strlen(chosen));
    void* values = entry;
    dcm_add_tag(m, ds, 0x0002, 0x0010, VR_UI, 1, DCM_KIND_STRING, &values);
    // Implicit VR is only defined little endian here, so the endian option is cleared to keep
    // encodingOf consistent.
    if (vr_option == 1) endian_option = 0;
}

struct Out {
    unsigned char* p;
    unsigned char* end;
    bool little;
    void need(uint64_t n)
    {
        // Every write goes through this check, so the buffer sized by the length pass can never be
        // overrun.
        if (uint64_t(end - p) < n) throw DcmWriteError("output longer than computed");
    }
    void bytes(const void* data, uint64_t n)
    {
        need(n);
        if (n) std::memcpy(p, data, size_t(n));
        p += n;
    }
    void fill(unsigned char c, uint64_t n)
    {
        need(n);
        std::memset(p, c, size_t(n));
        p += n;
    }
    void u16(uint32_t v)
    {
        need(2);
        if (little) {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        } else {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        }
        p += 2;
    }
    void u32(uint32_t v)
    {
        need(4);
        // Byte k of the value goes to position k when little and 3-k otherwise; 0x11223344 becomes
        // 44 33 22 11 little endian and 11 22 33 44 big endian.
        for (int k = 0; k < 4; ++k) p[little ? k : 3 - k] = uint8_t(v >> (8 * k));
        p += 4;
    }
    void swapped(const unsigned char* b, size_t width)
    {
        need(width);
        // Copies the value's bytes in memory order when little and reversed when big; used for FD
        // and FL.
        for (size_t k = 0; k < width; ++k) p[k] = b[little ? k : width - 1 - k];
        p += width;
    }
    void tag(uint32_t group, uint32_t element)
    {
        u16(group);
        u16(element);
    }
};

void writeDataSet(const dcm_memory_manager_t* m, dcm_dataset_t* ds, Out& out, Encoding enc);

void writeValue(const dcm_memory_manager_t* m, dcm_element_t* el, Out& out, Encoding enc, uint64_t length)
{
    const uint16_t vr = el->vr;
    if (isEncapsulated(el)) {
        out.tag(0xFFFE, 0xE000);
        out.u32(0);
        if (el->kind == DCM_KIND_ENCAPSULATED) {
            out.bytes(el->values, el->count);
            out.fill(0, el->count & 1);
        } else {
            const auto* f = static_cast<const dcm_fragment_t*>(el->values);
            for (uint32_t i = 0; f && i < el->count; ++i) {
                if (even(f[i].length) > kMaxLong) throw DcmWriteError("fragment too long");
                out.tag(0xFFFE, 0xE000);
                out.u32(uint32_t(even(f[i].length)));
                out.bytes(f[i].bytes, f[i].length);
                out.fill(0, f[i].length & 1);
            }
        }
        out.tag(0xFFFE, 0xE0DD);
        out.u32(0);
        return;
    }
    if (el->kind == DCM_KIND_SEQUENCE) {
        auto* items = static_cast<dcm_dataset_t**>(el->values);
        for (uint32_t i = 0; items && i < el->count; ++i) {
            // Re-measuring drops the group lengths added in the length pass and inserts equal
            // ones, so the item length written matches the one valueLength counted.
            const uint64_t item = items[i] ? computeDataSetLength(m, items[i], enc) : 0;
            out.tag(0xFFFE, 0xE000);
            out.u32(uint32_t(item));
            if (items[i]) writeDataSet(m, items[i], out, enc);
        }
        return;
    }
    if (isTextual(vr)) {
        const std::string text = textOf(el);
        out.bytes(text.data(), text.size());
        // An odd-length text is padded to even with a NUL for UI and a space for every other text
        // VR.
        out.fill(vr == VR_UI ? 0 : ' ', text.size() & 1);
        return;
    }
    if (numericWidth(vr)) {
        for (uint32_t i = 0; i < el->count; ++i) {
            if (vr == VR_FD) {
                double d = numberAt(el, i);
                unsigned char b[8];
                std::memcpy(b, &d, 8);
                out.swapped(b, 8);
            } else if (vr == VR_FL) {
                float f = float(numberAt(el, i));
                unsigned char b[4];
                std::memcpy(b, &f, 4);
                out.swapped(b, 4);
            } else if (vr == VR_AT) {
                const uint32_t v = uint32_t(integerAt(el, i));
                // AT is written as two 16-bit words, group first, so each half follows the output
                // byte order.
                out.u16(v >> 16);
                out.u16(v & 0xFFFF);
            } else if (vr == VR_UL || vr == VR_SL) {
                out.u32(uint32_t(integerAt(el, i)));
            } else {
                // US, SS and OW keep only the low 16 bits of each value.
                out.u16(uint32_t(integerAt(el, i)) & 0xFFFF);
            }
        }
        return;
    }
    switch (el->kind) {
    case DCM_KIND_STRING: {
        const auto* s = static_cast<const dcm_string_t*>(el->values);
        if (s && el->count) {
            out.bytes(s[0].text, s[0].length);
            out.fill(0, s[0].length & 1);
        }
        return;
    }
    case DCM_KIND_UINT16: {
        const auto* w = static_cast<const uint16_t*>(el->values);
        for (uint32_t i = 0; w && i < el->count; ++i) out.u16(w[i]);
        return;
    }
    case DCM_KIND_DOUBLE:
    case DCM_KIND_INT32:
    case DCM_KIND_UINT32:
    case DCM_KIND_BYTES:
    case DCM_KIND_ENCAPSULATED:
        if (el->values) out.bytes(el->values, el->count);
        out.fill(0, el->count & 1);
        return;
    default: (void)length; return;
    }
}

void writeDataSet(const dcm_memory_manager_t* m, dcm_dataset_t* ds, Out& out, Encoding enc)
{
    for (dcm_group_t* g = ds->groups; g; g = g->next) {
        const bool meta = g->group == 0x0002;
        const bool implicit = meta ? false : enc.implicit;
        // The meta group is always little endian; the flag is set back to the data set's order
        // after every group.
        out.little = meta ? true : enc.little;
        for (dcm_element_t* el = g->elements; el; el = el->next) {
            const uint64_t length = valueLength(m, el, enc);
            out.tag(el->group, el->element);
            const bool encapsulated = isEncapsulated(el);
            if (implicit) {
                out.u32(encapsulated ? 0xFFFFFFFFu : uint32_t(length));
            } else {
                const uint16_t vr = writtenVr(el);
                out.need(2);
                // The VR letters are written first letter first in either byte order, since vr
                // keeps the first letter in its high byte.
                out.p[0] = uint8_t(vr >> 8);
                out.p[1] = uint8_t(vr);
                out.p += 2;
                if (isShortFormVr(vr)) {
                    out.u16(uint32_t(length));
                } else {
                    // Long-form explicit headers carry two zero bytes before the 32-bit length;
                    // encapsulated pixel data puts 0xFFFFFFFF there.
                    out.u16(0);
                    out.u32(encapsulated ? 0xFFFFFFFFu : uint32_t(length));
                }
            }
            writeValue(m, el, out, enc, length);
        }
        out.little = enc.little;
    }
}

Encoding encodingOf(uint32_t vr_option, uint32_t endian_option)
{
    Encoding enc;
    enc.implicit = vr_option == 1;
    // Implicit VR forces little endian; otherwise only endian_option 1 selects big endian.
    enc.little = enc.implicit || endian_option != 1;
    return enc;
}

}  // namespace

uint64_t dcm_tags_length(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t vr_option, uint32_t endian_option)
{
    decideTransferSyntax(m, ds, vr_option, endian_option);
    // The 132 bytes are the 128-byte preamble and the 4-byte "DICM" magic.
    return computeDataSetLength(m, ds, encodingOf(vr_option, endian_option)) + 132;
}

unsigned char* dcm_tags_to_buffer(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint64_t* length_out,
                                  uint32_t vr_option, uint32_t endian_option, const dcm_memory_manager_t* out_m)
{
    // The reported length stays 0 unless the whole buffer is written.
    if (length_out) *length_out = 0;
    decideTransferSyntax(m, ds, vr_option, endian_option);
    const Encoding enc = encodingOf(vr_option, endian_option);
    const uint64_t length = computeDataSetLength(m, ds, enc) + 132;
    if (length > SIZE_MAX) throw std::bad_alloc();
    const dcm_memory_manager_t* buffer_m = out_m ? out_m : m;
    // The buffer comes from out_m when given, else from the data set's manager, and is freed with
    // the same one on any failure.
    auto* buffer = static_cast<unsigned char*>(dcmAlloc(buffer_m, size_t(length)));
    try {
        Out out{buffer, buffer + length, true};
        out.fill(0, 128);
        out.bytes("DICM", 4);
        writeDataSet(m, ds, out, enc);
        // Ending before the buffer's end means the two passes disagreed, so the partly filled
        // buffer is not returned.
        if (out.p != out.end) throw DcmWriteError("output shorter than computed");
    } catch (...) {
        dcm_free(buffer_m, buffer);
        throw;
    }
    if (length_out) *length_out = length;
    return buffer;
}

}  // namespace qxdcm
