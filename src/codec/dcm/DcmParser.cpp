// Parser: builds a data set from a Part 10 file or a bare data set in any of
// the PS3.5 encodings (implicit or explicit VR, little or big endian), with
// sequences, encapsulated pixel data and the transfer syntax switch after the
// file meta group. Lengths are clipped to the bytes present and arrays are
// sized from those bytes, so damaged input never makes a read past the buffer
// or an allocation beyond what it holds.
#include <cstring>
#include <new>

#include "codec/dcm/DcmDataSet.h"

namespace qxdcm {

namespace {

// Item, Item Delimitation and Sequence Delimitation tags, packed as group in the high 16 bits and
// element in the low 16, the form rdTag returns.
constexpr uint32_t kItem = 0xFFFEE000u;
constexpr uint32_t kItemDelimiter = 0xFFFEE00Du;
constexpr uint32_t kSequenceDelimiter = 0xFFFEE0DDu;

// Reads 2 bytes in the given byte order. For example, the bytes 02 00 give 0x0002 little endian
// and 0x0200 big endian.
uint16_t rd16(const unsigned char* p, bool little)
{
    return little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}
uint32_t rd32(const unsigned char* p, bool little)
{
    return little ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
                  : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Group then element, each read in the given byte order.
uint32_t rdTag(const unsigned char* p, bool little) { return (uint32_t(rd16(p, little)) << 16) | rd16(p + 2, little); }

// Byte order and VR form of the bytes being read. parseInternal can change its copy at the
// transfer syntax switch, and a UN sequence gets its own.
struct Encoding {
    bool little;
    bool explicit_vr;
};

// State shared by every nested parse of one buffer. The two flags stop all loops up the stack once
// set, and dcm_parse_buffer_ex turns them into a failure status.
struct Context {
    const dcm_memory_manager_t* m;
    int keep_private;
    // Added to value positions so offsets count from the file start, 132 bytes of preamble and
    // magic included.
    int64_t offset_base;
    const unsigned char* origin;  // start of the top-level parsed range
    bool too_deep = false;
    bool unreadable = false;
};

// Appends one entry to the growing value array of an element.
template <typename T>
void appendValue(const dcm_memory_manager_t* m, dcm_element_t* el, uint32_t& capacity, const T& value)
{
    // Capacity is kept by the caller apart from count and doubles from 4 (4, 8, 16 ...). If the
    // new block cannot be made, values and count stay as they were.
    if (el->count == capacity) {
        uint32_t grown = capacity ? capacity * 2 : 4;
        T* bigger = static_cast<T*>(dcmAllocZero(m, sizeof(T) * size_t(grown)));
        if (el->count) std::memcpy(bigger, el->values, sizeof(T) * el->count);
        dcm_free(m, el->values);
        el->values = bigger;
        capacity = grown;
    }
    static_cast<T*>(el->values)[el->count++] = value;
}

// Declared ahead because sequence items recurse through parseItems back into it.
dcm_dataset_t* parseInternal(Context& ctx, const unsigned char* start, size_t length, Encoding enc, bool in_item,
                             size_t* stop, int depth);

// Splits a text value at backslashes into string entries (DA values lose
// their points, TM values their colons).
void decodeText(const dcm_memory_manager_t* m, dcm_element_t* el, const unsigned char* value, size_t n)
{
    // Counts backslashes, so "A\B\" gives three entries, the last empty.
    size_t parts = 1;
    for (size_t i = 0; i < n; ++i)
        if (value[i] == '\\') ++parts;
    el->values = dcmAllocZero(m, sizeof(dcm_string_t) * parts);
    el->count = uint32_t(parts);
    auto* entries = static_cast<dcm_string_t*>(el->values);
    size_t begin = 0;
    for (size_t k = 0; k < parts; ++k) {
        size_t end = begin;
        while (end < n && value[end] != '\\') ++end;
        char* text = dcmCopyText(m, reinterpret_cast<const char*>(value + begin), end - begin);
        size_t len = end - begin;
        if (el->vr == VR_DA || el->vr == VR_TM) {
            const char drop = el->vr == VR_DA ? '.' : ':';
            size_t w = 0;
            // Compacts the copy in place; w never passes r. A TM "10:30" becomes "1030" with
            // length 4.
            for (size_t r = 0; r < len; ++r)
                if (text[r] != drop) text[w++] = text[r];
            text[w] = '\0';
            len = w;
        }
        entries[k].text = text;
        entries[k].length = uint32_t(len);
        begin = end + 1;
    }
}

void decodeNumberText(const dcm_memory_manager_t* m, dcm_element_t* el, const unsigned char* value, size_t n)
{
    // The raw text is kept whole in el->text. An empty value leaves values null and count zero.
    el->text = dcmCopyText(m, reinterpret_cast<const char*>(value), n);
    if (n == 0) return;
    size_t parts = 1;
    for (size_t i = 0; i < n; ++i)
        if (value[i] == '\\') ++parts;
    const bool ds = el->vr == VR_DS;
    el->kind = ds ? DCM_KIND_DOUBLE : DCM_KIND_INT32;
    el->values = dcmAllocZero(m, kindWidth(el->kind) * parts);
    el->count = uint32_t(parts);
    // Each part converts up to its backslash: a copy with the separators cut.
    char* scratch = dcmCopyText(m, el->text, n);
    char* part = scratch;
    for (size_t k = 0; k < parts; ++k) {
        char* sep = std::strchr(part, '\\');
        if (sep) *sep = '\0';
        if (ds) {
            static_cast<double*>(el->values)[k] = dcm_leading_double(part);
        } else {
            int64_t v = dcm_leading_integer(part);
            // IS values outside int32 are clamped. For example, "3000000000" is stored as
            // INT32_MAX.
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            static_cast<int32_t*>(el->values)[k] = int32_t(v);
        }
        // Past the last part, this lands on the terminating NUL. That only happens after the final
        // iteration, because parts equals backslashes plus one.
        part = sep ? sep + 1 : part + std::strlen(part);
    }
    dcm_free(m, scratch);
}

// Decodes a value of the given bytes by the element's VR.
void decodeValue(const dcm_memory_manager_t* m, dcm_element_t* el, const unsigned char* value, size_t avail,
                 bool little)
{
    // Only avail bytes are read, the value length already clipped to the buffer. Counts come from
    // avail / width, so trailing odd bytes are dropped: avail 7 with width 2 gives 3 values.
    const uint16_t vr = el->vr;
    if (isTextVr(vr)) {
        el->kind = DCM_KIND_STRING;
        size_t n = 0;
        while (n < avail && value[n]) ++n;
        if (n) decodeText(m, el, value, n);
        return;
    }
    if (vr == VR_DS || vr == VR_IS) {
        el->kind = vr == VR_DS ? DCM_KIND_DOUBLE : DCM_KIND_INT32;
        size_t n = 0;
        while (n < avail && value[n]) ++n;
        decodeNumberText(m, el, value, n);
        return;
    }
    if (vr == VR_FD || vr == VR_FL) {
        el->kind = DCM_KIND_DOUBLE;
        const size_t width = vr == VR_FD ? 8 : 4;
        const size_t count = avail / width;
        if (!count) return;
        auto* out = static_cast<double*>(dcmAlloc(m, count * sizeof(double)));
        el->values = out;
        el->count = uint32_t(count);
        for (size_t i = 0; i < count; ++i) {
            unsigned char b[8];
            // Gathers the bytes in host little-endian order by reversing them for a big-endian
            // source, then reinterprets them. FL values are widened to double.
            for (size_t k = 0; k < width; ++k) b[k] = value[i * width + (little ? k : width - 1 - k)];
            if (width == 8) {
                std::memcpy(&out[i], b, 8);
            } else {
                float f;
                std::memcpy(&f, b, 4);
                out[i] = f;
            }
        }
        return;
    }
    if (vr == VR_SL || vr == VR_SS || vr == VR_UL || vr == VR_US || vr == VR_AT) {
        const bool wide = vr == VR_SL || vr == VR_UL || vr == VR_AT;
        const size_t width = wide ? 4 : 2;
        // Every integer VR lands in 32-bit slots. US and SS widen from 2 bytes, and an AT holds
        // group << 16 | element.
        el->kind = (vr == VR_SL || vr == VR_SS) ? DCM_KIND_INT32 : DCM_KIND_UINT32;
        const size_t count = avail / width;
        if (!count) return;
        auto* out = static_cast<uint32_t*>(dcmAlloc(m, count * 4));
        el->values = out;
        el->count = uint32_t(count);
        for (size_t i = 0; i < count; ++i) {
            const unsigned char* p = value + i * width;
            if (vr == VR_AT)
                out[i] = (uint32_t(rd16(p, little)) << 16) | rd16(p + 2, little);
            else if (wide)
                out[i] = rd32(p, little);
            else if (vr == VR_SS)
                out[i] = uint32_t(int32_t(int16_t(rd16(p, little))));
            else
                out[i] = rd16(p, little);
        }
        return;
    }
    if (vr == VR_OW) {
        el->kind = DCM_KIND_UINT16;
        // byte_length keeps the odd byte that count = avail / 2 leaves out.
        el->byte_length = avail;
        const size_t count = avail / 2;
        if (!count) return;
        auto* out = static_cast<uint16_t*>(dcmAlloc(m, count * 2));
        el->values = out;
        el->count = uint32_t(count);
        for (size_t i = 0; i < count; ++i) out[i] = rd16(value + 2 * i, little);
        return;
    }
    if (vr == VR_OB || vr == VR_UN) {
        el->kind = DCM_KIND_BYTES;
        el->byte_length = avail;
        if (!avail) return;
        el->values = dcmAlloc(m, avail);
        std::memcpy(el->values, value, avail);
        el->count = uint32_t(avail);
        return;
    }
    // A VR code this library does not decode: one entry with the raw bytes,
    // written back as they were read.
    el->kind = DCM_KIND_STRING;
    // Bytes are copied verbatim with an explicit length, so embedded NULs survive.
    el->values = dcmAllocZero(m, sizeof(dcm_string_t));
    el->count = 1;
    auto* entry = static_cast<dcm_string_t*>(el->values);
    entry->text = dcmCopyText(m, reinterpret_cast<const char*>(value), avail);
    entry->length = uint32_t(avail);
}

// Items of a sequence within [start, start + length); returns the bytes used.
size_t parseItems(Context& ctx, dcm_element_t* el, const unsigned char* start, size_t length, Encoding enc, int depth)
{
    // The loop needs 8 bytes for each item header. Any other tag, such as a Sequence Delimitation,
    // ends it, and its 8 header bytes are already counted in pos.
    el->kind = DCM_KIND_SEQUENCE;
    uint32_t capacity = 0;
    size_t pos = 0;
    while (length - pos >= 8 && !ctx.too_deep && !ctx.unreadable) {
        const uint32_t tag = rdTag(start + pos, enc.little);
        const uint32_t item_length = rd32(start + pos + 4, enc.little);
        pos += 8;
        if (tag != kItem) break;
        const size_t left = length - pos;
        // A defined item length is clipped to the bytes left. An undefined length (0xFFFFFFFF)
        // takes everything left, and the nested parse stops at the Item Delimitation.
        const size_t range = item_length > left ? left : item_length;
        // Sets the shared flag instead of recursing, so every enclosing loop unwinds and the whole
        // parse fails with too_deep.
        if (depth + 1 > kMaxNesting) {
            ctx.too_deep = true;
            break;
        }
        size_t used = 0;
        dcm_dataset_t* item = parseInternal(ctx, start + pos, range, enc, true, &used, depth + 1);
        // If appending fails, the item just parsed is owned by nobody yet and is freed here.
        try {
            appendValue<dcm_dataset_t*>(ctx.m, el, capacity, item);
        } catch (...) {
            dcm_free_structs(ctx.m, item);
            throw;
        }
        pos += used;
        // A defined-length item ends at its length whatever its elements say.
        if (item_length != 0xFFFFFFFFu && used < range) pos += range - used;
    }
    return pos;
}

// Fragments of encapsulated pixel data: the first item (the basic offset
// table) is skipped, every later item is one fragment.
size_t parseFragments(Context& ctx, dcm_element_t* el, const unsigned char* start, size_t length, bool little)
{
    el->kind = DCM_KIND_FRAGMENTS;
    uint32_t capacity = 0;
    size_t pos = 0;
    bool first = true;
    // The basic offset table item is skipped, but its bytes are still counted in pos. Each later
    // item gets its own block of n bytes, zero-length fragments included.
    while (length - pos >= 8) {
        const uint32_t tag = rdTag(start + pos, little);
        const uint32_t item_length = rd32(start + pos + 4, little);
        pos += 8;
        if (tag != kItem) break;
        const size_t left = length - pos;
        const size_t n = item_length > left ? left : item_length;
        if (first) {
            first = false;
        } else {
            dcm_fragment_t f{n, static_cast<unsigned char*>(dcmAlloc(ctx.m, n))};
            if (n) std::memcpy(f.bytes, start + pos, n);
            try {
                appendValue<dcm_fragment_t>(ctx.m, el, capacity, f);
            } catch (...) {
                dcm_free(ctx.m, f.bytes);
                throw;
            }
        }
        pos += n;
    }
    return pos;
}

// Cuts the flat element list into groups of equal group number, in order.
void makeGroups(const dcm_memory_manager_t* m, dcm_dataset_t* ds)
{
    // Runs of consecutive elements with the same group become one group node. A group number that
    // comes back after another group starts a second node, and parse order is kept.
    dcm_group_t* tail = nullptr;
    dcm_element_t* last = nullptr;
    while (ds->pending) {
        dcm_element_t* el = ds->pending;
        if (!tail || tail->group != el->group) {
            auto* g = static_cast<dcm_group_t*>(dcmAllocZero(m, sizeof(dcm_group_t)));
            g->group = el->group;
            if (tail)
                tail->next = g;
            else
                ds->groups = g;
            tail = g;
            ++ds->group_count;
            last = nullptr;
        }
        ds->pending = el->next;
        el->next = nullptr;
        if (last)
            last->next = el;
        else
            tail->elements = el;
        last = el;
        ++tail->element_count;
    }
}

// Native pixel data become 16-bit words when Bits Allocated is above 8.
void pixelDataPostStep(dcm_dataset_t* ds, bool little)
{
    dcm_group_t* g = ds->groups;
    while (g && g->group < 0x7FE0) g = g->next;
    if (!g || g->group != 0x7FE0) return;
    dcm_element_t* el = g->elements;
    while (el && el->element < 0x0010) el = el->next;
    if (!el || el->element != 0x0010 || el->kind == DCM_KIND_FRAGMENTS || el->kind == DCM_KIND_SEQUENCE) return;
    bool words = false;
    dcm_group_t* g28 = ds->groups;
    while (g28 && g28->group <= 0x0027) g28 = g28->next;
    if (g28 && g28->group == 0x0028) {
        dcm_element_t* bits = g28->elements;
        while (bits && bits->element < 0x0100) bits = bits->next;
        if (bits && bits->element == 0x0100 && bits->count > 0 && bits->values && bits->kind == DCM_KIND_UINT32)
            words = static_cast<uint32_t*>(bits->values)[0] > 8;
    }
    if (el->kind != DCM_KIND_BYTES) return;
    if (words) {
        el->vr = VR_OW;
        el->kind = DCM_KIND_UINT16;
        // Words are decoded in place in the byte block: each pair is read in the file's byte order
        // and stored in host order. An odd final byte drops out of count.
        el->count /= 2;
        auto* bytes = static_cast<unsigned char*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i) {
            uint16_t v = rd16(bytes + 2 * i, little);
            std::memcpy(bytes + 2 * i, &v, 2);
        }
    } else {
        el->vr = VR_OB;
    }
}

dcm_dataset_t* parseInternal(Context& ctx, const unsigned char* start, size_t length, Encoding enc, bool in_item,
                             size_t* stop, int depth)
{
    const dcm_memory_manager_t* m = ctx.m;
    dcm_dataset_t* ds = dcm_new_dataset(m);
    dcm_element_t* tail = nullptr;
    const dcm_element_t* pending_syntax = nullptr;
    bool in_meta = false;  // inside a leading file meta group (group 0002)
    size_t pos = 0;
    try {
        // Each pass needs at least the 4-byte tag. A header that does not fit breaks out further
        // down, leaving pos at that element, and the caller then sees that pos.
        while (pos < length && length - pos >= 4 && !ctx.too_deep && !ctx.unreadable) {
            const unsigned char* p = start + pos;
            uint32_t group = rd16(p, enc.little), element = rd16(p + 2, enc.little);
            if (in_item && group == 0xFFFE && element == 0xE00D) {
                // Consumes the tag and its 4-byte length when they are present, or only the tag
                // when fewer than 4 bytes follow it.
                pos += length - pos - 4 >= 4 ? 8 : 4;
                break;
            }
            // Left unconsumed so parseItems reads it as a non-item tag and ends the sequence.
            if (in_item && group == 0xFFFE && element == 0xE0DD) break;
            // A file meta group is recognised only at the start of a top-level parse, never inside
            // items.
            if (!in_item && pos == 0) in_meta = group == 0x0002;
            // The syntax takes effect at the first element that is not a later meta element,
            // either a group other than 0002 or an element number below (0002,0010).
            if (pending_syntax && (group != 0x0002 || element < 0x0010)) {
                in_meta = false;
                const char* uid = pending_syntax->kind == DCM_KIND_STRING && pending_syntax->count
                                      ? static_cast<const dcm_string_t*>(pending_syntax->values)[0].text
                                      : nullptr;
                if (uid && std::strcmp(uid, kExplicitBig) == 0) {
                    // Flips the byte order. The tag just read was decoded in the old order, so it
                    // is reread below.
                    enc.little = !enc.little;
                    enc.explicit_vr = true;
                } else if (uid && std::strcmp(uid, kExplicitLittle) == 0) {
                    enc.explicit_vr = true;
                } else if (uid && std::strcmp(uid, kImplicitLittle) == 0) {
                    enc.explicit_vr = false;
                } else if (uid && *uid) {
                    if (isUnreadableSyntax(uid)) {
                        ctx.unreadable = true;
                        break;
                    }
                    // Any other named syntax that is not refused is read as explicit VR in the
                    // current byte order.
                    enc.explicit_vr = true;
                } else {
                    // No text: the encoding is read from the element itself.
                    enc.explicit_vr = length - pos >= 6 && isKnownVr(vrCode(char(p[4]), char(p[5])));
                }
                pending_syntax = nullptr;
                // The tag bytes are reread under the encoding just chosen.
                group = rd16(p, enc.little);
                element = rd16(p + 2, enc.little);
            } else if (in_meta && group != 0x0002) {
                // A file meta group without a transfer syntax: the data set's
                // encoding is read from its first element.
                in_meta = false;
                enc.explicit_vr = length - pos >= 6 && isKnownVr(vrCode(char(p[4]), char(p[5])));
            }
            uint16_t vr;
            uint64_t declared;
            size_t header;
            bool implicit_ox = false;
            if (enc.explicit_vr) {
                if (length - pos < 8) break;
                vr = vrCode(char(p[4]), char(p[5]));
                // Short-form explicit VRs carry a 2-byte length, giving an 8-byte header. The
                // others have 2 reserved bytes and a 4-byte length, giving 12.
                if (isShortFormVr(vr)) {
                    declared = rd16(p + 6, enc.little);
                    header = 8;
                } else {
                    if (length - pos < 12) break;
                    declared = rd32(p + 8, enc.little);
                    header = 12;
                }
            } else {
                if (length - pos < 8) break;
                declared = rd32(p + 4, enc.little);
                header = 8;
                // Implicit VR takes the VR from the dictionary. An FD entry with length 4 is read
                // as FL, and OX is decoded as UN bytes and restored to OX after decoding.
                vr = dcm_find_vr(group, element);
                if (vr == VR_FD && declared == 4) vr = VR_FL;
                if (vr == VR_OX) {
                    vr = VR_UN;
                    implicit_ox = true;
                }
            }
            const size_t value_start = pos + header;
            const size_t left = length - value_start;
            const bool undefined = declared == 0xFFFFFFFFu;
            // Declared lengths are clipped to the bytes present. For example, declared 1000 with
            // 10 bytes left gives avail 10, so a damaged length never reads past the buffer.
            const size_t avail = declared > left ? left : size_t(declared);
            const bool pixel_data = group == 0x7FE0 && element == 0x0010;
            // Only top-level Pixel Data with undefined length is encapsulated. Inside an item it
            // is read by its clipped length.
            const bool encapsulated = pixel_data && undefined && !in_item;
            bool sequence = !encapsulated && vr == VR_SQ;
            Encoding item_enc = enc;
            if (!encapsulated && vr == VR_UN && undefined && left >= 4) {
                const uint32_t next = rdTag(start + value_start, enc.little);
                if (next == kItem || next == kSequenceDelimiter) {
                    // An undefined-length UN holds a sequence in implicit VR
                    // little endian (PS3.5 6.2.2).
                    sequence = true;
                    vr = VR_SQ;
                    item_enc = Encoding{true, false};
                }
            }
            // An undefined-length sequence or fragment list may use everything left, because its
            // end is found by delimiters. The returned byte count then moves pos.
            const size_t range = (sequence || encapsulated) && undefined ? left : avail;
            // Odd groups are private. Unless kept, they are skipped, and a private sequence is
            // still walked into a scratch element only to learn how many bytes it spans.
            const bool keep = !(group & 1) || ctx.keep_private;
            if (!keep) {
                if (sequence) {
                    dcm_element_t scratch{};
                    size_t used = 0;
                    try {
                        used = parseItems(ctx, &scratch, start + value_start, range, item_enc, depth);
                    } catch (...) {
                        free_element(m, &scratch);
                        throw;
                    }
                    free_element(m, &scratch);
                    pos = value_start + used;
                } else {
                    pos = value_start + range;
                }
                continue;
            }
            // The element is linked into the pending list before its value is decoded, so the data
            // set already holds it if decoding throws.
            auto* el = static_cast<dcm_element_t*>(dcmAllocZero(m, sizeof(dcm_element_t)));
            el->group = group;
            el->element = element;
            el->vr = pixel_data && !sequence ? VR_OB : vr;
            // File offset of the value. For example, with a preamble, origin is data + 132 and the
            // base is 132, so a value 10 bytes into the range sits at 142.
            el->offset = int64_t(start + value_start - ctx.origin) + ctx.offset_base;
            if (tail)
                tail->next = el;
            else
                ds->pending = el;
            tail = el;
            if (encapsulated) {
                pos = value_start + parseFragments(ctx, el, start + value_start, range, enc.little);
            } else if (sequence) {
                pos = value_start + parseItems(ctx, el, start + value_start, range, item_enc, depth);
            } else {
                decodeValue(m, el, start + value_start, avail, enc.little);
                if (implicit_ox) el->vr = VR_OX;
                pos = value_start + avail;
            }
            // Remembered so the switch happens when the next element is read, after the remaining
            // meta elements.
            if (group == 0x0002 && element == 0x0010) pending_syntax = el;
        }
        makeGroups(m, ds);
        // Uses the byte order in force at the end, which is the data set's order after any
        // transfer syntax switch.
        pixelDataPostStep(ds, enc.little);
    } catch (...) {
        dcm_free_structs(m, ds);
        throw;
    }
    // Bytes consumed. parseItems uses this to step past an undefined-length item and its
    // delimiter.
    if (stop) *stop = pos;
    return ds;
}

}  // namespace

dcm_dataset_t* dcm_parse_buffer(const dcm_memory_manager_t* m, const unsigned char* data, uint64_t length,
                                ParseStatus* status)
{
    // Private groups are dropped.
    return dcm_parse_buffer_ex(m, data, length, 0, status);
}

dcm_dataset_t* dcm_parse_buffer_ex(const dcm_memory_manager_t* m, const unsigned char* data, uint64_t length,
                                   int keep_private, ParseStatus* status)
{
    ParseStatus dummy;
    // A local status stands in when the caller passes none, so the writes below need no checks.
    if (!status) status = &dummy;
    *status = ParseStatus::ok;
    if (!data) {
        *status = ParseStatus::too_short;
        return nullptr;
    }
    size_t start = 0;
    int64_t base = 0;
    // A 128-byte preamble followed by the magic, or the magic alone. Both use base 132 so offsets
    // match a full Part 10 file.
    if (length >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) {
        start = 132;
        base = 132;
    } else if (length >= 4 && std::memcmp(data, "DICM", 4) == 0) {
        start = 4;
        base = 132;
    }
    // Six bytes are needed to look at the possible VR letters of the first element.
    if (length - start < 6) {
        *status = ParseStatus::too_short;
        return nullptr;
    }
    const unsigned char* p = data + start;
    Encoding enc;
    // Guesses the byte order from the first group number read little endian. For example, 02 00
    // gives 2, below 256, so little endian; 00 02 gives 512, so big endian.
    enc.little = uint16_t(p[0] | (p[1] << 8)) < 256;
    enc.explicit_vr = isKnownVr(vrCode(char(p[4]), char(p[5])));
    Context ctx{m, keep_private, base, p};
    size_t stop = 0;
    dcm_dataset_t* ds = parseInternal(ctx, p, size_t(length - start), enc, false, &stop, 0);
    // Either flag means the tree is incomplete, so it is freed and null is returned. Other damage
    // still yields the partly parsed data set with status ok.
    if (ctx.too_deep || ctx.unreadable) {
        *status = ctx.too_deep ? ParseStatus::too_deep : ParseStatus::unreadable_syntax;
        dcm_free_structs(m, ds);
        return nullptr;
    }
    return ds;
}

}  // namespace qxdcm
