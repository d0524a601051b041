/*
 * Reads DICOM objects, both for the header information of an image record and for decoding their
 * frames into a chain of decoded records. A Dicom handle wraps the DICOM library for the length of
 * one call. Helpers read element values as whole numbers, reals or trimmed text, and sort the
 * transfer syntax into native, run-length, JPEG, JPEG 2000 or other. Encapsulated pixel data are
 * split into fragments and grouped into frames. Each frame's joined bytes are swapped into the
 * input record by FrameBytes, so the JPEG and JPEG 2000 readers run on that frame alone.
 * internal_decode_dicom walks the chosen frames and expands palettes. It then keeps the data set,
 * without its pixel data, in the decoded record.
 */
#include "j2k/DicomInput.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "j2k/Api.h"
#include "j2k/CodestreamReformat.h"
#include "j2k/DecodeJ2k.h"
#include "j2k/Detect.h"
#include "j2k/Jp2.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/RateControl.h"
#include "codec/dcm/DcmDataSet.h"
#include "codec/dcm/DcmFrames.h"
#include "qx_dcm.h"

namespace qxj2k {

namespace {

int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

// These allocation hooks route the DICOM library's memory through the environment's tracked
// allocator, with env passed as the library's opaque context.
void* dcm_alloc(void* env, size_t size) { return SafeMallocInternal(static_cast<j2k_env*>(env), size); }
void dcm_free(void* env, void* block)
{
    if (block) SafeFreeInternal(static_cast<j2k_env*>(env), block);
}

// A DICOM handle over the record's bytes, destroyed on every path.
struct Dicom {
    // h is cleared when creation reports failure, so the destructor never destroys a handle that
    // was not made.
    qx_dcm_t* h = nullptr;
    Dicom(j2k_env* env, const uint8_t* data, uint64_t length, int32_t keep_private)
    {
        if (qx_dcm_create_with_memory_manager(&h, env, dcm_alloc, dcm_free) != 0 || !h) {
            h = nullptr;
            ErrorExit(env, QX_J2K_E_DICOM);
        }
        if (!data || qx_dcm_input_buffer_ex(h, data, length, keep_private) != 0) ErrorExit(env, QX_J2K_E_DICOM);
    }
    ~Dicom()
    {
        if (h) j2k_capture_status([&] { qx_dcm_destroy(h); });
    }
    Dicom(const Dicom&) = delete;
    Dicom& operator=(const Dicom&) = delete;
};

// An element counts as present only with a positive multiplicity, so an element with no values
// reads as absent.
bool present(qx_dcm_t* h, uint32_t group, uint32_t element)
{
    uint32_t n = 0;
    return qx_dcm_get_tag_multiplicity(h, group, element, &n) == 0 && n > 0;
}

// Value index of an element where a whole number is meant, read as the DICOM
// library's frame extraction reads it (one reading for both); false when absent.
// A value that is no whole number (text "1e1", "1.5" or "nan", a DS of 1.5 or NaN)
// is refused as a damaged file.
bool integer_of(j2k_env* env, qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, int64_t* out)
{
    void* v = nullptr;
    int32_t type = 0;
    if (qx_dcm_get_tag_value(h, group, element, index, &v, &type) != 0 || !v) return false;
    // Only a value that is not whole is an error. Any other result that is not ok, such as a value
    // type the reader does not take, reads as absent.
    switch (qxdcm::dcm_integer_value(type, v, out)) {
    case qxdcm::DcmInteger::ok: return true;
    case qxdcm::DcmInteger::not_whole: ErrorExit(env, QX_J2K_E_BAD_FILE);
    default: return false;
    }
}

// Value index of an element as a real number (integer, floating point or decimal
// text) that a float holds; false when absent or not such a number.
bool real_of(qx_dcm_t* h, uint32_t group, uint32_t element, int32_t index, float* out)
{
    void* v = nullptr;
    int32_t type = 0;
    if (qx_dcm_get_tag_value(h, group, element, index, &v, &type) != 0 || !v) return false;
    double d = 0;
    switch (type) {
    case QX_DCM_VALUE_DOUBLE: d = *static_cast<double*>(v); break;
    case QX_DCM_VALUE_INT32: d = *static_cast<int32_t*>(v); break;
    case QX_DCM_VALUE_UINT32: d = *static_cast<uint32_t*>(v); break;
    case QX_DCM_VALUE_UINT16: d = *static_cast<uint16_t*>(v); break;
    case QX_DCM_VALUE_BYTE: d = *static_cast<uint8_t*>(v); break;
    case QX_DCM_VALUE_STRING: {
        const char* s = *static_cast<char**>(v);
        if (!s) return false;
        char* end = nullptr;
        // strtod takes the leading number and ignores what follows, so "12.5 " reads as 12.5. Only
        // text with no number at the start is refused.
        d = std::strtod(s, &end);
        if (end == s) return false;
        break;
    }
    default: return false;
    }
    if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return false;  // NaN, infinities, beyond float
    *out = static_cast<float>(d);
    return true;
}

// First value of a text element without surrounding spaces and padding; "" when
// absent or not text.
std::string text_of(qx_dcm_t* h, uint32_t group, uint32_t element)
{
    void* v = nullptr;
    int32_t type = 0;
    // Non-text values give "" like absent ones, so callers cannot tell the two apart.
    if (qx_dcm_get_tag_value(h, group, element, 0, &v, &type) != 0 || !v || type != QX_DCM_VALUE_STRING) return "";
    const char* s = *static_cast<char**>(v);
    std::string t = s ? s : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    size_t b = 0;
    while (b < t.size() && t[b] == ' ') ++b;
    return t.substr(b);
}

// A prefix longer than s never compares equal, so short strings never match.
bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

enum class Syntax { native, rle, jpeg, j2k, other };

// An empty transfer syntax (no text element) counts as native. UIDs outside the lists become
// other, which the decode refuses.
Syntax syntax_of(const std::string& uid)
{
    if (uid.empty()) return Syntax::native;
    static const char* const j2k[] = {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.92",
                                      "1.2.840.10008.1.2.4.93"};
    static const char* const jpeg[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57",
                                       "1.2.840.10008.1.2.4.70"};
    static const char* const native[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
    for (const char* u : j2k)
        if (uid == u) return Syntax::j2k;
    for (const char* u : jpeg)
        if (uid == u) return Syntax::jpeg;
    for (const char* u : native)
        if (uid == u) return Syntax::native;
    if (uid == "1.2.840.10008.1.2.5") return Syntax::rle;
    return Syntax::other;
}

// A view into a value held by the DICOM handle: valid only while that handle lives, and not owned.
struct Fragment {
    const uint8_t* bytes;
    uint64_t length;
};

// The fragments of encapsulated pixel data (the basic offset table left out);
// none for native pixel data.
std::vector<Fragment> fragments_of(qx_dcm_t* h)
{
    std::vector<Fragment> list;
    uint32_t n = 0;
    // Each value of the pixel data element is one fragment. A value that is not a sequence item
    // means native pixel data, and then the whole list is dropped.
    qx_dcm_get_tag_multiplicity(h, 0x7FE0, 0x0010, &n);
    for (uint32_t i = 0; i < n; ++i) {
        void* v = nullptr;
        int32_t type = 0;
        uint64_t size = 0;
        qx_dcm_get_tag_value(h, 0x7FE0, 0x0010, static_cast<int32_t>(i), &v, &type);
        if (type != QX_DCM_VALUE_SEQUENCE) return {};
        qx_dcm_get_tag_value_size(h, 0x7FE0, 0x0010, static_cast<int32_t>(i), &size);
        // A null value pointer gets length 0, so a later copy never reads from it.
        list.push_back({static_cast<const uint8_t*>(v), v ? size : 0});
    }
    return list;
}

// Checks whether the end marker ends at the fragment's last byte or up to positions-1 bytes
// earlier, which allows for padding. For example, with positions 2 and length 10, bytes 8-9 are
// tested, then bytes 7-8.
bool ends_within(const Fragment& f, int positions)
{
    for (int k = 0; k < positions; ++k) {
        // A fragment too short for the next position ends the search.
        if (f.length < static_cast<uint64_t>(k) + 2) break;
        const uint64_t p = f.length - 2 - static_cast<uint64_t>(k);
        if (f.bytes[p] == 0xFF && f.bytes[p + 1] == 0xD9) return true;
    }
    return false;
}

// Fragments [first, last] of every frame, in one pass: one fragment a frame for
// run-length data; otherwise a frame ends with the fragment whose end marker lies
// within `positions` of its end (or with the last fragment).
std::vector<std::pair<size_t, size_t>> frame_ranges(const std::vector<Fragment>& list, bool one_each, int positions)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        // For run-length data every fragment closes a frame. Otherwise only a fragment ending in
        // the marker does.
        if (!one_each && !ends_within(list[i], positions)) continue;
        ranges.emplace_back(start, i);
        start = i + 1;
    }
    // Trailing fragments with no marker form one last frame. For example, fragments A (no marker),
    // B (marker) and C (no marker) give [0,1] and [2,2].
    if (start < list.size()) ranges.emplace_back(start, list.size() - 1);
    return ranges;
}

// The joined bytes of fragments [first, last] in a tracked block.
uint8_t* join(j2k_env* env, const std::vector<Fragment>& list, size_t first, size_t last, uint64_t* length)
{
    uint64_t n = 0;
    for (size_t i = first; i <= last; ++i) n += list[i].length;
    // A frame whose fragments are all empty cannot be decoded.
    if (n == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // On 32-bit builds the total must also fit a size_t before allocating.
    if (n > SIZE_MAX) ErrorExit(env, QX_J2K_E_MEMORY);
    auto* out = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(n)));
    uint64_t at = 0;
    for (size_t i = first; i <= last; ++i) {
        // Zero-length fragments are skipped, since their bytes pointer may be null.
        if (list[i].length) std::memcpy(out + at, list[i].bytes, static_cast<size_t>(list[i].length));
        at += list[i].length;
    }
    *length = n;
    return out;
}

// While alive, the record's data are the joined bytes of one frame (with the
// type and codestream position they bring); the record's own come back at the end.
struct FrameBytes {
    j2k_env* env;
    j2k_image* record;
    // data, length, offset and type hold the record's own values until the destructor puts them
    // back. type is saved because the readers run on the frame write their own type into the
    // record.
    uint8_t* data;
    uint64_t length, offset;
    int32_t type;
    // The joined block belongs to FrameBytes and is freed in its destructor; the caller must not
    // free it.
    uint8_t* joined;
    FrameBytes(j2k_env* e, j2k_image* r, uint8_t* bytes, uint64_t n)
        : env(e),
          record(r),
          data(r->data),
          length(r->data_length),
          offset(r->codestream_offset),
          type(r->type),
          joined(bytes)
    {
        r->data = bytes;
        r->data_length = n;
        // The joined frame begins with its codestream or JPEG data, so readers start at byte 0.
        r->codestream_offset = 0;
    }
    ~FrameBytes()
    {
        record->data = data;
        record->data_length = length;
        record->codestream_offset = offset;
        record->type = type;
        j2k_capture_status([&] { SafeFreeInternal(env, joined); });
    }
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;
};

// Returns a zero-filled plane, so bytes that a decoder does not write read as 0. A zero-sample
// plane is refused as a bad file. samples*bytes is checked against SIZE_MAX before multiplying;
// for example, 512x512 two-byte samples give 524288 bytes.
uint8_t* plane(j2k_env* env, uint64_t samples, int bytes)
{
    if (samples == 0) ErrorExit(env, QX_J2K_E_BAD_FILE);
    if (samples > SIZE_MAX / static_cast<uint64_t>(bytes)) ErrorExit(env, QX_J2K_E_MEMORY);
    return static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(samples) * static_cast<size_t>(bytes)));
}

// Offsets in the run-length header are little-endian.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// PackBits (DICOM PS3.5 G.3.1) into every stride-th byte of out, at most count
// bytes; what the segment does not cover stays as it was.
void packbits(const uint8_t* s, uint64_t n, uint8_t* out, uint64_t stride, uint64_t count)
{
    // A control byte c of 0..127 copies c+1 literal bytes, -1..-127 repeats the next byte 1-c
    // times, and -128 does nothing. For example, FE 07 writes 07 three times. Every write checks o
    // < count and every read checks i < n, so output stops at count samples even when the segment
    // is longer or truncated.
    uint64_t i = 0, o = 0;
    while (i < n && o < count) {
        const int c = static_cast<int8_t>(s[i++]);
        if (c >= 0) {
            for (int k = 0; k <= c && i < n && o < count; ++k) out[(o++) * stride] = s[i++];
        } else if (c != -128) {
            if (i >= n) break;
            const uint8_t v = s[i++];
            for (int k = 0; k < 1 - c && o < count; ++k) out[(o++) * stride] = v;
        }
    }
}

// What the whole decode needs of the data set.
struct Object {
    uint64_t rows = 0, columns = 0;
    int samples = 1;    // Samples per Pixel
    int allocated = 8;  // Bits Allocated
    uint8_t sign = 0;   // 0x80 for signed samples
    std::string photometric;
    Syntax syntax = Syntax::native;
    // Palette colour: entries of the three tables, first mapped index, table bits.
    bool palette = false;
    std::vector<uint16_t> lut[3];
    int64_t first_mapped = 0;
};

// Frame of a run-length object: per channel its byte planes from the most
// significant byte on, one segment each (DICOM PS3.5 Annex G).
void decode_rle_frame(j2k_env* env, const Object& o, const j2k_image* input, const uint8_t* data, uint64_t n,
                      j2k_image* frame)
{
    // The header of a run-length frame is 64 bytes: a segment count and fifteen offsets.
    if (n < 64) ErrorExit(env, QX_J2K_E_BAD_FILE);
    const uint32_t segments = le32(data);
    // The header holds at most fifteen offsets.
    if (segments > 15) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // Bytes per sample come from Bits Allocated; for example, 16 bits gives B = 2.
    const int B = std::max(1, (o.allocated + 7) / 8);
    const uint64_t N = o.rows * o.columns;
    const int C = o.samples;
    // A PackBits byte pair gives at most 128 bytes: larger images cannot be in the frame.
    if (N * static_cast<uint64_t>(B) * static_cast<uint64_t>(C) > 64 * n) ErrorExit(env, QX_J2K_E_BAD_FILE);
    frame->channels = j2k_new_channels(env, static_cast<uint64_t>(C));
    frame->channel_count = static_cast<uint64_t>(C);
    for (int c = 0; c < C; ++c) {
        j2k_channel& ch = frame->channels[c];
        // Every channel takes the depth of the input's first channel, from the header read
        // earlier.
        ch.depth = input->channels[0].depth;
        ch.samples = plane(env, N, sample_bytes(ch.depth));
    }
    uint32_t s = 0;
    for (int c = 0; c < C && s < segments; ++c) {
        j2k_channel& ch = frame->channels[c];
        const int S = sample_bytes(ch.depth);
        for (int b = 0; b < B && s < segments; ++b, ++s) {
            // Segment s starts at the offset in header slot s. It ends at the next slot's offset,
            // or at the frame's end for the last segment.
            const uint64_t start = le32(data + 4 + 4 * s);
            const uint64_t end = s + 1 < segments ? le32(data + 8 + 4 * s) : n;
            if (start < 64 || start > end || end > n) ErrorExit(env, QX_J2K_E_BAD_FILE);
            // Segments come most significant byte first. With B = 2, the first segment fills byte
            // 1 of each little-endian sample, and the second fills byte 0.
            const int at = B - 1 - b;  // byte of the little-endian sample this segment fills
            // When the depth needs fewer bytes than were allocated (for example 8-bit samples in
            // 16-bit words), the upper segments are skipped. Segments beyond C*B are never read,
            // and missing ones leave zeros.
            if (at >= S) continue;     // bits above the depth
            packbits(data + start, end - start, ch.samples + at, static_cast<uint64_t>(S), N);
        }
    }
}

// Palette expansion (DICOM PS3.3 C.7.6.3.1.5): the index plane of a frame becomes
// three channels of the tables' entries.
void expand_palette(j2k_env* env, const Object& o, const j2k_image* decoded, uint8_t index_depth, j2k_image* frame)
{
    // A frame without an index plane stays as it is.
    if (!frame->channels || !frame->channels[0].samples) return;
    const uint64_t N = frame->height * frame->width;
    const bool wide_index = sample_bytes(frame->channels[0].depth) == 2;
    const uint8_t* index = frame->channels[0].samples;
    const uint64_t E = o.lut[0].size();
    // below_256 holds when every entry of all three tables fits in a byte, and low_zero when every
    // entry's low byte is 0.
    bool below_256 = true, low_zero = true;
    for (const auto& t : o.lut)
        for (uint16_t v : t) {
            below_256 = below_256 && v < 256;
            low_zero = low_zero && (v & 0xFF) == 0;
        }
    bool one_byte = depth_bits(index_depth) <= 8;
    // With dcm_reduce_extra_bit_depth set, 16-bit tables still give 8-bit output when no
    // information is lost. Entries under 256 are kept as they are; entries with a zero low byte
    // keep their high byte, so 0x1200 becomes 0x12.
    if (!one_byte && decoded->dcm_reduce_extra_bit_depth && (below_256 || low_zero)) one_byte = true;
    // The sign bit of the index depth is carried to the output channels.
    const uint8_t out_depth = static_cast<uint8_t>((one_byte ? 8 : 16) | (index_depth & 0x80));
    j2k_channel* out = j2k_new_channels(env, 3);
    for (int c = 0; c < 3; ++c) {
        out[c].depth = out_depth;
        out[c].stored_bits = out_depth;
        out[c].samples = plane(env, N, one_byte ? 1 : 2);
        const uint16_t* t = o.lut[c].data();
        for (uint64_t i = 0; i < N; ++i) {
            int64_t k = wide_index ? reinterpret_cast<const uint16_t*>(index)[i] : index[i];
            // The first table entry serves the first mapped index value.
            k -= o.first_mapped;
            // Indexes are clamped to the table. For example, with first_mapped 16 and 256 entries,
            // index 10 gives k = -6, which becomes entry 0, and index 300 gives 284, which becomes
            // entry 255.
            if (k < 0) k = 0;
            if (static_cast<uint64_t>(k) >= E) k = static_cast<int64_t>(E) - 1;
            const uint16_t v = t[k];
            if (one_byte)
                out[c].samples[i] = static_cast<uint8_t>(below_256 ? v : v >> 8);
            else
                reinterpret_cast<uint16_t*>(out[c].samples)[i] = v;
        }
    }
    // The index planes are freed only after all three channels are built from them.
    for (uint64_t c = 0; c < frame->channel_count; ++c) free_if_tracked(env, frame->channels[c].samples);
    free_if_tracked(env, frame->channels);
    frame->channels = out;
    frame->channel_count = 3;
}

// An uncompressed frame through the DICOM library's frame extraction.
void decode_native_frame(j2k_env* env, qx_dcm_t* h, const Object& o, const j2k_image* input, int64_t index,
                         j2k_image* frame)
{
    // Bits Allocated 1 (bits packed across rows and frames) is refused, whatever the
    // number of frames: this library's outputs have no packed one-bit layout (a DICOM
    // output would declare bytes as bits). DCMHeaderGetBufferArrays unpacks such frames.
    if (o.allocated == 1) ErrorExit(env, QX_J2K_E_DICOM);
    // The stored values per pixel: 2 for YBR_FULL_422 (two lumas share one chroma pair), 1 for a
    // palette index, otherwise Samples per Pixel.
    const int S = (o.samples == 3 && begins(o.photometric, "YBR_FULL_422")) ? 2 : o.palette ? 1 : o.samples;
    const uint64_t bytes = o.allocated <= 8 ? 1 : 2;
    void* pixels = nullptr;
    uint32_t count = 0, size = 1;
    qx_dcm_get_buffer_value(h, &pixels, &count, &size);
    // The buffer must hold frames 0 through index. For example, 512x512 one-channel 16-bit frames
    // take 524288 bytes each, so 1048576 bytes allow index 0 or 1.
    const uint64_t held = static_cast<uint64_t>(count) * size;
    const uint64_t frame_bytes = o.rows * o.columns * static_cast<uint64_t>(S) * bytes;
    if (!pixels || held / frame_bytes < static_cast<uint64_t>(index) + 1) ErrorExit(env, QX_J2K_E_DICOM);
    uint8_t* p[3] = {};
    // The extraction fills up to three planes through these pointers, and this function then owns
    // them.
    unsigned char** outs[3] = {&p[0], &p[1], &p[2]};
    int32_t kind = 0, bits = 0, rows = 0, columns = 0;
    if (qxdcm::dcm_frame_buffers(h, static_cast<int32_t>(index), outs, &kind, &bits, &rows, &columns) != 0)
        ErrorExit(env, QX_J2K_E_DICOM);
    // words is true when the extraction delivered 16-bit samples, whatever the header's depth.
    const bool words =
        kind == QX_DCM_PIXEL_UNSIGNED16 || kind == QX_DCM_PIXEL_SIGNED16 || kind == QX_DCM_PIXEL_RGB_SIGNED16;
    // The planes must be the frame the record describes, whatever the header says:
    // every later step reads rows x columns samples of them.
    if (static_cast<uint64_t>(rows) != o.rows || static_cast<uint64_t>(columns) != o.columns || words != (bits == 16)) {
        for (uint8_t* block : p) free_if_tracked(env, block);
        ErrorExit(env, QX_J2K_E_DICOM);
    }
    const int C = o.palette ? 1 : o.samples;
    frame->channels = j2k_new_channels(env, static_cast<uint64_t>(C));
    frame->channel_count = static_cast<uint64_t>(C);
    const uint64_t N = o.rows * o.columns;
    // Planes beyond the channel count are freed, so every plane is either kept or released.
    for (int c = 0; c < 3; ++c) {
        if (c >= C) {
            free_if_tracked(env, p[c]);
            continue;
        }
        if (!p[c]) ErrorExit(env, QX_J2K_E_DICOM);
        j2k_channel& ch = frame->channels[c];
        ch.depth = input->channels[0].depth;
        const int want = sample_bytes(ch.depth);
        if (want == 1 && words) {
            // Samples of up to 8 bits held in 16-bit words (signed ones among them).
            for (uint64_t i = 0; i < N; ++i) p[c][i] = static_cast<uint8_t>(reinterpret_cast<uint16_t*>(p[c])[i]);
        } else if (want == 2 && !words) {
            // A depth needing two bytes cannot be served by byte planes.
            ErrorExit(env, QX_J2K_E_DICOM);
        }
        // The plane now belongs to the frame's channel.
        ch.samples = p[c];
    }
}

}  // namespace

float dicom_modality_ratio(const char* modality)
{
    // Only the first two letters count, in any case; for example, "mr" gives 15. Fewer than two
    // letters give the default 10.
    if (!modality || !modality[0] || !modality[1]) return 10.0f;
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(modality[0])));
    const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(modality[1])));
    auto is = [&](const char* m) { return a == m[0] && b == m[1]; };
    if (is("CT")) return 10.0f;
    if (is("CR") || is("DR")) return 20.0f;
    if (is("US")) return 8.0f;
    if (is("MR") || is("MG")) return 15.0f;
    if (is("NM")) return 9.0f;
    return 10.0f;
}

int image_info_from_dcm(j2k_env* env, j2k_image* record, int mode, uint64_t flags)
{
    // A negative type is kept negative after the DICOM type is refined below.
    const bool negative = record->type < 0;
    // Private groups are not kept for a header read.
    Dicom d(env, record->data, record->data_length, 0);
    qx_dcm_t* h = d.h;
    int64_t rows = 0, columns = 0;
    // Rows and Columns are required and must lie in 1..65535.
    if (!integer_of(env, h, 0x0028, 0x0010, 0, &rows) || !integer_of(env, h, 0x0028, 0x0011, 0, &columns) || rows < 1 ||
        columns < 1 || rows > 65535 || columns > 65535)
        ErrorExit(env, QX_J2K_E_BAD_FILE);
    int64_t allocated = 8, stored = 0, representation = 0, samples = 1;
    integer_of(env, h, 0x0028, 0x0100, 0, &allocated);
    // A missing Bits Stored falls back to Bits Allocated.
    if (!integer_of(env, h, 0x0028, 0x0101, 0, &stored)) stored = allocated;
    integer_of(env, h, 0x0028, 0x0103, 0, &representation);
    integer_of(env, h, 0x0028, 0x0002, 0, &samples);
    // Depths the channel records can describe.
    if (allocated < 1 || allocated > 32 || stored < 1 || stored > allocated) ErrorExit(env, QX_J2K_E_BAD_FILE);
    if (samples < 1 || samples > 4) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    // A nonzero Pixel Representation marks signed samples with bit 0x80 in the depth byte.
    const uint8_t sign = representation != 0 ? 0x80 : 0;
    uint64_t channels = static_cast<uint64_t>(samples);
    // A palette image is described by its three expanded channels, whatever Samples per Pixel
    // says.
    if (begins(text_of(h, 0x0028, 0x0004), "PALETTE COLOR")) {
        record->palette_flag = 1;
        channels = 3;
    }
    // The channel list is always rebuilt from the data set.
    free_if_tracked(env, record->channels);
    record->channels = nullptr;
    record->channel_count = 0;
    record->channels = j2k_new_channels(env, channels);
    record->channel_count = channels;
    record->height = static_cast<uint64_t>(rows);
    record->width = static_cast<uint64_t>(columns);
    const uint8_t depth = static_cast<uint8_t>(static_cast<int>(stored) | sign);
    // stored_bits of each channel gets Bits Allocated, with the sign bit; depth gets Bits Stored.
    const uint8_t container = static_cast<uint8_t>(static_cast<int>(allocated) | sign);
    for (uint64_t c = 0; c < channels; ++c) {
        record->channels[c].depth = depth;
        record->channels[c].stored_bits = container;
    }
    const Syntax syntax = syntax_of(text_of(h, 0x0002, 0x0010));
    int32_t type = QX_J2K_TYPE_DICOM;
    if (syntax == Syntax::j2k) type = QX_J2K_TYPE_DICOM_J2K;
    if (syntax == Syntax::jpeg) type = QX_J2K_TYPE_DICOM_JPEG;
    record->type = negative ? -type : type;
    // Native, run-length and other syntaxes all keep the DICOM type and return here with the data
    // set's values. Only JPEG and JPEG 2000 frames are opened for their own headers.
    if (type == QX_J2K_TYPE_DICOM) return 0;

    const std::vector<Fragment> list = fragments_of(h);
    if (list.empty() || (list.size() == 1 && list[0].length == 0)) ErrorExit(env, QX_J2K_E_BAD_FILE);
    // Only the first frame is read for the header, with the marker searched within two bytes of a
    // fragment's end.
    const auto ranges = frame_ranges(list, false, 2);
    if (ranges.empty()) ErrorExit(env, QX_J2K_E_BAD_FILE);
    uint64_t n = 0;
    uint8_t* joined = join(env, list, ranges[0].first, ranges[0].second, &n);
    {
        // While this scope lasts, the record's data are the first frame. On leaving, the data,
        // offset and the type set above come back and the joined block is freed.
        FrameBytes frame(env, record, joined, n);
        if (type == QX_J2K_TYPE_DICOM_J2K) {
            const int32_t inner = image_info_get_type(joined, n);
            if (inner == QX_J2K_TYPE_J2K)
                image_info_from_j2k(env, record, mode, flags & ~uint64_t(1));
            else if (inner == QX_J2K_TYPE_JP2)
                image_info_from_jp2(env, record, static_cast<int>(flags & ~uint64_t(1)));
            else
                ErrorExit(env, QX_J2K_E_BAD_FILE);
        } else {
            int status = jpg_image_info(env, record);
            if (status) ErrorExit(env, status);
        }
        // The frame readers write their own depths. The data set's sign and allocation are put
        // back on every channel.
        for (uint64_t c = 0; c < record->channel_count; ++c) {
            record->channels[c].depth |= sign;
            record->channels[c].stored_bits = container;
        }
    }
    return 0;
}

void internal_decode_dicom(j2k_env* env, int32_t codestream_mode, uint64_t flags, int64_t worker_threads,
                           j2k_image* input, j2k_image* decoded, j2k_image* output)
{
    // The frames and the data set of an earlier decode go.
    if (decoded->next_frame) {
        internal_reset_image(env, decoded->next_frame);
        free_if_tracked(env, decoded->next_frame);
        decoded->next_frame = nullptr;
    }
    free_if_tracked(env, decoded->dicom_header);
    decoded->dicom_header = nullptr;
    decoded->dicom_header_length = 0;
    internal_free_image(env, decoded);
    // The input must have had its header read, because its first channel's depth is used below.
    if (!input->channels || !input->channel_count) ErrorExit(env, QX_J2K_E_NO_INPUT);

    // Private groups are kept when the output asks to copy them into a DICOM output.
    Dicom d(env, input->data, input->data_length, output ? output->dicom.copy_private_groups : 0);
    qx_dcm_t* h = d.h;
    Object o;
    int64_t v = 0;
    if (!integer_of(env, h, 0x0028, 0x0010, 0, &v) || v < 1 || v > 65535) ErrorExit(env, QX_J2K_E_BAD_FILE);
    o.rows = static_cast<uint64_t>(v);
    if (!integer_of(env, h, 0x0028, 0x0011, 0, &v) || v < 1 || v > 65535) ErrorExit(env, QX_J2K_E_BAD_FILE);
    o.columns = static_cast<uint64_t>(v);
    if (integer_of(env, h, 0x0028, 0x0002, 0, &v)) {
        if (v < 1 || v > 4) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
        o.samples = static_cast<int>(v);
    }
    if (integer_of(env, h, 0x0028, 0x0100, 0, &v)) {
        // Decoding accepts at most 16 allocated bits, narrower than the 32 the header read
        // accepts.
        if (v < 1 || v > 16) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
        o.allocated = static_cast<int>(v);
    }
    if (depth_bits(input->channels[0].depth) > 16) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    if (integer_of(env, h, 0x0028, 0x0103, 0, &v) && v != 0) o.sign = 0x80;
    o.photometric = text_of(h, 0x0028, 0x0004);

    // Default compression ratio of the modality.
    if (output && present(h, 0x0008, 0x0060) && !output->coding.options.rate_targets) {
        const std::string modality = text_of(h, 0x0008, 0x0060);
        auto* t = static_cast<rate_target*>(SafeCallocInternal(env, sizeof(rate_target)));
        *t = rate_target{-1, -1, 0, dicom_modality_ratio(modality.c_str()), 0, nullptr};
        output->coding.options.rate_targets = t;
    }
    // Window of the first channel.
    j2k_channel& first_channel = input->channels[0];
    float real = 0;
    // The window is taken only when the channel has none yet. The centre has the rescale intercept
    // (0028,1052) subtracted when that element is present.
    if (real_of(h, 0x0028, 0x1050, 0, &real) && first_channel.window_centre == 0.0f) {
        first_channel.window_centre = real;
        if (real_of(h, 0x0028, 0x1052, 0, &real)) first_channel.window_centre -= real;
    }
    if (real_of(h, 0x0028, 0x1051, 0, &real) && first_channel.window_width == 0.0f) first_channel.window_width = real;

    o.syntax = syntax_of(text_of(h, 0x0002, 0x0010));
    if (o.syntax == Syntax::other) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);

    int64_t frames = 1;
    // A missing or non-positive Number of Frames means one frame.
    if (integer_of(env, h, 0x0028, 0x0008, 0, &v) && v >= 1) frames = v;
    const int32_t out_type = output ? magnitude(output->type) : 0;
    const bool every_frame = out_type == QX_J2K_TYPE_DICOM || out_type == QX_J2K_TYPE_DICOM_J2K ||
                             out_type == QX_J2K_TYPE_DICOM_JPEG || out_type == QX_J2K_TYPE_DICOM_JPIP;
    int64_t start = 0, count = 1;
    // A negative frame index decodes every frame for a DICOM output, and otherwise only the first.
    // A set index decodes that one frame and must be below the frame count.
    if (decoded->dicom_frame_index < 0) {
        count = every_frame ? frames : 1;
    } else {
        if (decoded->dicom_frame_index >= frames) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        start = decoded->dicom_frame_index;
    }

    // MONOCHROME1 sets inversion unless invert_flag is already 2.
    if (begins(o.photometric, "MONOCHROME1") && input->invert_flag != 2) input->invert_flag = 1;
    if (begins(o.photometric, "PALETTE COLOR")) {
        o.palette = true;
        input->palette_flag = 1;
        int64_t entries = 0, first_mapped = 0, bits = 0;
        // The descriptor's three values are read in order: entries, first mapped value and bits
        // per entry.
        integer_of(env, h, 0x0028, 0x1101, 0, &entries);
        integer_of(env, h, 0x0028, 0x1101, 1, &first_mapped);
        integer_of(env, h, 0x0028, 0x1101, 2, &bits);
        uint32_t red = 0;
        qx_dcm_get_tag_multiplicity(h, 0x0028, 0x1201, &red);
        // When the descriptor gives no entry count, the red table's multiplicity is used.
        uint64_t E = entries > 0 ? static_cast<uint64_t>(entries) : red;
        if (bits != 8 && bits != 16) return;  // no table this decoder can use: no samples
        // Indexes are at most 16 bits: a first mapped value further out maps every
        // index to one end of the tables all the same.
        o.first_mapped = std::clamp<int64_t>(first_mapped, -(int64_t(1) << 32), int64_t(1) << 32);
        static const uint32_t tables[3] = {0x1201, 0x1202, 0x1203};
        for (int c = 0; c < 3; ++c) {
            uint32_t n = 0;
            void* values = nullptr;
            int32_t type = 0;
            qx_dcm_get_tag_multiplicity(h, 0x0028, tables[c], &n);
            qx_dcm_get_tag_value(h, 0x0028, tables[c], 0, &values, &type);
            if (E == 0 || n < E || !values) return;  // tables not held: no samples
            o.lut[c].resize(static_cast<size_t>(E));
            for (uint64_t i = 0; i < E; ++i) {
                // Table values of any of the three integer types are cut to 16 bits; any other
                // type leaves the decode with no samples.
                if (type == QX_DCM_VALUE_UINT16)
                    o.lut[c][i] = static_cast<const uint16_t*>(values)[i];
                else if (type == QX_DCM_VALUE_UINT32)
                    o.lut[c][i] = static_cast<uint16_t>(static_cast<const uint32_t*>(values)[i]);
                else if (type == QX_DCM_VALUE_INT32)
                    o.lut[c][i] = static_cast<uint16_t>(static_cast<const int32_t*>(values)[i]);
                else
                    return;
            }
        }
    }

    std::vector<Fragment> list;
    std::vector<std::pair<size_t, size_t>> ranges;
    if (o.syntax != Syntax::native) {
        list = fragments_of(h);
        if (list.empty() || (list.size() == 1 && list[0].length == 0)) ErrorExit(env, QX_J2K_E_BAD_FILE);
        // Frames of encapsulated data end where the marker lies within 16 bytes of a fragment's
        // end; run-length data take one fragment per frame.
        ranges = frame_ranges(list, o.syntax == Syntax::rle, 16);
    }
    // The index depth keeps the input's bit count plus the sign bit for palette expansion.
    const uint8_t index_depth = static_cast<uint8_t>(depth_bits(input->channels[0].depth) | o.sign);
    int64_t decoded_frames = 0;
    j2k_image* frame = decoded;
    // The first frame is decoded into `decoded` itself; each later one is linked in through
    // next_frame.
    for (int64_t k = 0; k < count; ++k) {
        if (k > 0) {
            auto* next = static_cast<j2k_image*>(SafeCallocInternal(env, sizeof(j2k_image)));
            j2k_image_init(next);
            frame->next_frame = next;
            frame = next;
        }
        frame->type = QX_J2K_TYPE_RAW;
        frame->height = o.rows;
        frame->width = o.columns;
        uint8_t stored = 0;
        if (o.syntax == Syntax::native) {
            decode_native_frame(env, h, o, input, start + k, frame);
            // Native frames keep the input's stored bits without the sign bit, which is added back
            // below.
            stored = static_cast<uint8_t>(input->channels[0].stored_bits & 0x7F);
        } else {
            // A requested frame past the grouped fragments means the file is damaged.
            if (static_cast<uint64_t>(start + k) >= ranges.size()) ErrorExit(env, QX_J2K_E_BAD_FILE);
            const auto& range = ranges[static_cast<size_t>(start + k)];
            uint64_t n = 0;
            uint8_t* joined = join(env, list, range.first, range.second, &n);
            FrameBytes bytes(env, input, joined, n);
            // Compressed frames report whole bytes: a 12-bit depth gives 16.
            stored = static_cast<uint8_t>((depth_bits(input->channels[0].depth) + 7) / 8 * 8);
            if (o.syntax == Syntax::rle) {
                // For YBR run-length data, the output's colour transform is turned off.
                if (begins(o.photometric, "YBR") && output) output->coding.options.colour_transform = 0;
                decode_rle_frame(env, o, input, joined, n, frame);
            } else if (o.syntax == Syntax::jpeg) {
                // The frame is read as the JPEG it is: a palette's index is one component.
                const uint8_t palette_flag = input->palette_flag;
                input->palette_flag = 0;
                struct Restore {
                    j2k_image* in;
                    uint8_t flag;
                    ~Restore() { in->palette_flag = flag; }
                } restore{input, palette_flag};
                input->type = -QX_J2K_TYPE_JPEG;
                int status = jpg_image_info(env, input);
                if (status) ErrorExit(env, status);
                if (begins(o.photometric, "RGB")) input->jpeg_rgb = 1;
                internal_decode_jpg(env, input, frame);
            } else {
                const int32_t inner = image_info_get_type(joined, n);
                if (inner != QX_J2K_TYPE_J2K && inner != QX_J2K_TYPE_JP2) ErrorExit(env, QX_J2K_E_BAD_FILE);
                if (out_type == QX_J2K_TYPE_J2K && inner == QX_J2K_TYPE_J2K) {
                    // A codestream output takes the frame's codestream as it is, or
                    // reformatted in the codestream domain.
                    uint64_t length = n;
                    while (length >= 2 && !(joined[length - 2] == 0xFF && joined[length - 1] == 0xD9)) --length;
                    if (length < 2) length = n;
                    // With nothing to change, the codestream is copied as it is. A borrowed output
                    // buffer is written only when the codestream fits in it.
                    if (NoJ2KChangeParameter(output) && NoJ2KChangeParameter(decoded)) {
                        if (output->data_borrowed) {
                            if (length <= output->data_length) std::memcpy(output->data, joined, length);
                        } else {
                            output->data = static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(length)));
                            std::memcpy(output->data, joined, static_cast<size_t>(length));
                        }
                        output->data_length = length;
                    } else {
                        // The input is narrowed to the trimmed codestream for reformatting.
                        input->type = -QX_J2K_TYPE_J2K;
                        input->data_length = length;
                        internal_reformat_image(env, input, decoded, output);
                    }
                    output->pass_through = 1;
                    // The frame loop and the header build are skipped, so decoded gets no
                    // dicom_header on this path.
                    return;
                }
                // error_handling 1 refuses a JP2 file wrapped inside a frame.
                if (inner == QX_J2K_TYPE_JP2 && frame->error_handling == 1) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
                input->type = -inner;
                // The JP2 boxes are read first, so the codestream position inside the frame is
                // known.
                if (inner == QX_J2K_TYPE_JP2) image_info_from_jp2(env, input, 0);
                // The coefficient output takes the frame's reconstructed components.
                const bool coefficients = out_type == QX_J2K_TYPE_COEFFICIENTS;
                // Bit 0 is cleared because the frame is a joined block, not the mapped file. Only
                // a coefficient output is passed on to the decoder.
                internal_decode_j2k(env, codestream_mode, flags & ~uint64_t(1), worker_threads, input, frame,
                                    coefficients ? output : nullptr, nullptr, 0);
                if (!coefficients) frame->type = QX_J2K_TYPE_RAW;
            }
        }
        if (!frame->channels) ErrorExit(env, QX_J2K_E_INTERNAL);
        // A coefficient output keeps the index plane unexpanded.
        if (o.palette && out_type != QX_J2K_TYPE_COEFFICIENTS) {
            expand_palette(env, o, decoded, index_depth, frame);
            // After expansion, stored follows the table depth (8 or 16) rather than the index
            // depth.
            stored = static_cast<uint8_t>(depth_bits(frame->channels[0].depth));
        }
        // Every channel of the frame gets the data set's sign bit, both in its depth and in its
        // stored bits.
        for (uint64_t c = 0; c < frame->channel_count; ++c) {
            frame->channels[c].depth = static_cast<uint8_t>(frame->channels[c].depth | o.sign);
            frame->channels[c].stored_bits = static_cast<uint8_t>(stored | o.sign);
        }
        frame->byte_order = 0;
        ++decoded_frames;
    }

    // The data set without its pixel data, for a DICOM output.
    if (o.palette) {
        // The palette descriptors, tables and photometric element are replaced by RGB, since the
        // frames now hold expanded colour.
        static const uint32_t gone[] = {0x1101, 0x1102, 0x1103, 0x1201, 0x1202, 0x1203, 0x0004};
        for (uint32_t e : gone) qx_dcm_delete_tag(h, 0x0028, e);
        if (qx_dcm_add_tag(h, 0x0028, 0x0004, 0, "RGB", 2) != 0) ErrorExit(env, QX_J2K_E_DICOM);
    } else if (o.syntax == Syntax::native && o.samples == 3 && begins(o.photometric, "YBR_FULL_422")) {
        // The frames were converted to RGB by the extraction.
        qx_dcm_delete_tag(h, 0x0028, 0x0004);
        if (qx_dcm_add_tag(h, 0x0028, 0x0004, 0, "RGB", 2) != 0) ErrorExit(env, QX_J2K_E_DICOM);
    }
    // When fewer frames were decoded than the data set declares, Number of Frames is rewritten as
    // decimal text of the decoded count.
    if (decoded_frames != frames) {
        const std::string n = std::to_string(decoded_frames);
        qx_dcm_delete_tag(h, 0x0028, 0x0008);
        if (qx_dcm_add_tag(h, 0x0028, 0x0008, 0, n.c_str(), 2) != 0) ErrorExit(env, QX_J2K_E_DICOM);
    }
    // The pixel data leave the data set; the decoded frames replace them.
    qx_dcm_delete_tag(h, 0x7FE0, 0x0010);
    unsigned char* header = nullptr;
    uint64_t length = 0;
    // The header block comes from the environment's allocator through the hooks, and decoded owns
    // it until the next decode frees it.
    if (qx_dcm_output_buffer_with_alternate_alloc(h, &header, &length, env, dcm_alloc, dcm_free) != 0)
        ErrorExit(env, QX_J2K_E_DICOM);
    decoded->dicom_header = header;
    decoded->dicom_header_length = length;
    decoded->byte_order = 0;
}

}  // namespace qxj2k
