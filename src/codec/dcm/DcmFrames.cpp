// Frames of native pixel data as matrices, matrix and raw-file helpers, and
// the derived image writers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/dcm/DcmDataSet.h"
#include "codec/dcm/DcmFrames.h"
#include "codec/dcm/DcmIdentity.h"
#include "core/FileUtil.h"

using namespace qxdcm;

namespace {

// Allocates rows × columns samples as an array of row pointers into one zeroed block. So m[0] is
// the whole block and m[r] = m[0] + r × columns; with 3 columns, m[1] is m[0] + 3. *out is null
// after any failure. Sizes that are not positive, or above kMaxMatrixSamples samples, report
// QX_DCM_E_NO_MEMORY.
template <typename T> int32_t mallocMatrix(int32_t rows, int32_t columns, T*** out)
{
    if (out) *out = nullptr;
    if (!out || rows <= 0 || columns <= 0) return QX_DCM_E_NO_MEMORY;
    const uint64_t n = uint64_t(rows) * uint64_t(columns);
    if (n > kMaxMatrixSamples) return QX_DCM_E_NO_MEMORY;
    T** m = static_cast<T**>(std::malloc(sizeof(T*) * size_t(rows)));
    if (!m) return QX_DCM_E_NO_MEMORY;
    T* block = static_cast<T*>(std::calloc(size_t(n), sizeof(T)));
    if (!block) {
        std::free(m);
        return QX_DCM_E_NO_MEMORY;
    }
    for (int32_t r = 0; r < rows; ++r) m[r] = block + uint64_t(r) * uint64_t(columns);
    *out = m;
    return 0;
}

// Frees the block through m[0] and then the row pointers, which matches only the layout
// mallocMatrix builds. A null matrix is ignored.
template <typename T> void deleteMatrix(T** m)
{
    if (!m) return;
    std::free(m[0]);
    std::free(m);
}

const dcm_element_t* find(const dcm_dataset_t* ds, uint32_t g, uint32_t e) { return dcm_find_tag(ds, g, e); }

// The three planes of a frame in Planar Configuration 1: plane i begins at i x plane
// (a third of the whole frame) in the n values present. What a short last frame
// lacks is the end of its last plane or planes, whose matrices keep their zeros.
template <typename T> void copyPlanes(T* const planes[3], const T* src, uint64_t n, uint64_t plane)
{
    // Copies each plane up to the values present. For example, per_frame 12 gives planes of 4;
    // with n = 9, planes 0 and 1 get 4 values each, and plane 2 gets 1 value and keeps 3 zeros.
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t begin = i * plane;
        if (begin >= n) break;
        std::memcpy(planes[i], src + begin, size_t(std::min(plane, n - begin)) * sizeof(T));
    }
}

// First value of an element where a whole number is meant (dcm_integer_value):
// 1 when read, 0 when absent, -1 when present but no whole number.
int firstInteger(const dcm_dataset_t* ds, uint32_t g, uint32_t e, int64_t* out)
{
    int64_t v = 0;
    // Reads value 0. On any result other than these two, 0 is returned and *out is left as the
    // caller set it.
    switch (dcm_integer_of(ds, g, e, 0, &v)) {
    case DcmInteger::ok: *out = v; return 1;
    case DcmInteger::not_whole: return -1;
    default: return 0;
    }
}

// Returns the first string value, or null when the element is absent, not a string, or empty.
const char* firstText(const dcm_dataset_t* ds, uint32_t g, uint32_t e)
{
    const dcm_element_t* el = find(ds, g, e);
    if (!el || el->kind != DCM_KIND_STRING || !el->count || !el->values) return nullptr;
    return static_cast<const dcm_string_t*>(el->values)[0].text;
}

// A null text never matches.
bool startsWith(const char* text, const char* head) { return text && std::strncmp(text, head, std::strlen(head)) == 0; }

uint8_t clampByte(double v)
{
    // Truncation toward zero, then limited to 0..255.
    long t = long(v);
    // For example, -3.7 gives 0, 254.9 gives 254 and 300 gives 255.
    return uint8_t(t < 0 ? 0 : t > 255 ? 255 : t);
}

// Owns up to three matrices. word[i] records whether m[i] holds 16-bit or byte samples, so the
// destructor frees it through the matching type. Setting a slot to null hands its matrix to the
// caller, because deleteMatrix skips null.
struct Matrices {
    void** m[3] = {nullptr, nullptr, nullptr};
    bool word[3] = {false, false, false};
    ~Matrices()
    {
        for (int i = 0; i < 3; ++i) {
            if (word[i])
                deleteMatrix(reinterpret_cast<uint16_t**>(m[i]));
            else
                deleteMatrix(reinterpret_cast<unsigned char**>(m[i]));
        }
    }
    // The type flag is set before allocating, so it is right even when the allocation fails and
    // leaves the slot null.
    int32_t make(int i, bool is_word, int32_t rows, int32_t columns)
    {
        word[i] = is_word;
        return is_word ? mallocMatrix(rows, columns, reinterpret_cast<uint16_t***>(&m[i]))
                       : mallocMatrix(rows, columns, reinterpret_cast<unsigned char***>(&m[i]));
    }
};

// A frame of one bit a sample (Bits Allocated 1, DICOM PS3.5 8.1.1 and 8.2): the
// bits run on across row ends and from one frame into the next (a frame may start
// inside a byte), pixel k of the data in bit k % 8 of byte k / 8 (bit k % 16 of
// word k / 16 in 16-bit words, the same bits in little-endian OW). Each sample
// comes out as a byte 0 or 1, as pydicom and dcmtk give it. A last frame that
// lacks less than half of its bits is completed with zeros, as frames of whole
// bytes are.
int32_t extractBits(const dcm_element_t* pixels, bool words, int64_t samples, int32_t frame, int32_t rows,
                    int32_t columns, Matrices& out, int32_t* kind_out, int32_t* bits_out)
{
    // One-bit samples are grey (bilevel images, masks); colour has none.
    if (samples != 1) return QX_DCM_E_BIT_DEPTH;
    // For example, rows 3 and columns 5 give 15 pixels, so frame 1 starts at bit 15, which is bit
    // 7 of byte 1.
    const uint64_t pixel_count = uint64_t(rows) * uint64_t(columns);
    const uint64_t held_bits = (pixels->values ? uint64_t(pixels->count) : 0) * (words ? 16 : 8);
    const uint64_t first = uint64_t(frame) * pixel_count;
    if (first >= held_bits) return QX_DCM_E_FRAME_BEYOND_DATA;
    const uint64_t n = std::min(held_bits - first, pixel_count);
    // The frame must have at least half its bits, rounded up: 15 pixels need n ≥ 8. Missing pixels
    // stay 0.
    if (n < pixel_count - pixel_count / 2) return QX_DCM_E_SHORT_READ;
    *kind_out = QX_DCM_PIXEL_GREY8;
    if (bits_out) *bits_out = 8;
    if (out.make(0, false, rows, columns)) return QX_DCM_E_NO_MEMORY;
    unsigned char* plane = reinterpret_cast<unsigned char**>(out.m[0])[0];
    const auto* bytes = static_cast<const unsigned char*>(pixels->values);
    const auto* words16 = static_cast<const uint16_t*>(pixels->values);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t bit = first + k;
        // Each sample is the single bit at absolute position first + k, taken from a word or from
        // a byte.
        plane[k] = words ? (words16[bit >> 4] >> (bit & 15)) & 1 : (bytes[bit >> 3] >> (bit & 7)) & 1;
    }
    return 0;
}

// Reads one frame of native pixel data into out. It checks rows, columns and the image attributes
// in turn, then picks the pixel kind from Photometric Interpretation and Samples per Pixel. It
// then copies the samples: packed bits, 16-bit words (grey with Bits Stored masking and sign, or
// three colour planes), or bytes (grey, colour planes, or YBR_FULL_422 converted to RGB). An
// attribute present but not whole gives QX_DCM_E_DAMAGED_DATA.
int32_t extract(const dcm_dataset_t* ds, int32_t frame, Matrices& out, int32_t* kind_out, int32_t* bits_out,
                int32_t* rows_out, int32_t* columns_out)
{
    int64_t rows = 0, columns = 0;
    const int have_rows = firstInteger(ds, 0x0028, 0x0010, &rows);
    const int have_columns = firstInteger(ds, 0x0028, 0x0011, &columns);
    if (have_rows < 0 || have_columns < 0) return QX_DCM_E_DAMAGED_DATA;
    if (!have_rows || !have_columns) return QX_DCM_E_SHORT_READ;
    // Beyond the largest matrix either alone: no matrix (and no product that wraps).
    if (rows <= 0 || columns <= 0 || uint64_t(rows) > kMaxMatrixSamples || uint64_t(columns) > kMaxMatrixSamples)
        return QX_DCM_E_NO_MEMORY;
    // Rows and columns are reported as soon as they pass, even if a later check fails.
    if (rows_out) *rows_out = int32_t(rows);
    if (columns_out) *columns_out = int32_t(columns);
    const dcm_element_t* pixels = find(ds, 0x7FE0, 0x0010);
    int64_t bits_allocated = 0, bits_stored = 0, representation = 0, frames = 1, samples = 1, planar = 0;
    const int have_allocated = firstInteger(ds, 0x0028, 0x0100, &bits_allocated);
    const int have_stored = firstInteger(ds, 0x0028, 0x0101, &bits_stored);
    const int have_representation = firstInteger(ds, 0x0028, 0x0103, &representation);
    const int have_frames = firstInteger(ds, 0x0028, 0x0008, &frames);
    const int have_samples = firstInteger(ds, 0x0028, 0x0002, &samples);
    if (have_allocated < 0 || have_stored < 0 || have_representation < 0 || have_frames < 0 || have_samples < 0)
        return QX_DCM_E_DAMAGED_DATA;
    // When Bits Allocated is absent, it is taken as 16 for word pixel data and 8 otherwise.
    if (!have_allocated) bits_allocated = pixels && pixels->kind == DCM_KIND_UINT16 ? 16 : 8;
    // A provisional report, with values outside 0..64 shown as 0. The branches that copy samples
    // later overwrite it with 8 or 16.
    if (bits_out) *bits_out = int32_t(bits_allocated < 0 || bits_allocated > 64 ? 0 : bits_allocated);
    if (!have_stored) bits_stored = bits_allocated;
    const bool is_signed = representation != 0;
    // A missing Number of Frames, or one below 1, means one frame. The frame asked for is then
    // clamped into 0..frames-1, so frame 7 of 5 reads frame 4.
    if (!have_frames || frames < 1) frames = 1;
    if (frame < 0) frame = 0;
    if (frame >= frames) frame = int32_t(frames - 1);
    if (samples != 1 && samples != 3) return QX_DCM_E_SAMPLES_PER_PIXEL;
    const char* photometric = firstText(ds, 0x0028, 0x0004);
    int32_t code;
    // Order matters: YBR_FULL_422 is tested before YBR_FULL, because a prefix test for YBR_FULL
    // also matches YBR_FULL_422. Without Photometric Interpretation, the kind is grey whether
    // there are 1 or 3 samples.
    if (startsWith(photometric, "RGB") && samples == 3)
        code = QX_DCM_PIXEL_RGB8;
    else if ((startsWith(photometric, "MONOCHROME1") || startsWith(photometric, "MONOCHROME2")) && samples == 1)
        code = QX_DCM_PIXEL_GREY8;
    else if (startsWith(photometric, "YBR_FULL_422") && samples == 3)
        code = QX_DCM_PIXEL_YBR_FULL_422_AS_RGB8;
    else if (startsWith(photometric, "YBR_FULL") && samples == 3)
        code = QX_DCM_PIXEL_YBR_FULL8;
    else if (startsWith(photometric, "PALETTE COLOR") && samples == 1)
        code = QX_DCM_PIXEL_GREY8;
    else if (!photometric && samples == 3)
        code = QX_DCM_PIXEL_GREY8;
    else if (!photometric && samples == 1)
        code = QX_DCM_PIXEL_GREY8;
    else
        return QX_DCM_E_PHOTOMETRIC;
    // Colour data must state Planar Configuration; its absence is an error of its own.
    if (samples == 3) {
        const int have_planar = firstInteger(ds, 0x0028, 0x0006, &planar);
        if (have_planar < 0) return QX_DCM_E_DAMAGED_DATA;
        if (!have_planar) return QX_DCM_E_PLANAR_CONFIGURATION;
    }
    // Missing pixel data, or pixel data held as text or as a sequence, counts as a short read.
    // Fragments mean compressed data, which this function does not decode.
    if (!pixels || pixels->kind == DCM_KIND_STRING || pixels->kind == DCM_KIND_SEQUENCE) return QX_DCM_E_SHORT_READ;
    if (pixels->kind == DCM_KIND_FRAGMENTS || pixels->kind == DCM_KIND_ENCAPSULATED) return QX_DCM_E_NOT_NATIVE;
    // For example, Bits Allocated 16 with Bits Stored 12 passes, while Bits Allocated 32 or Bits
    // Stored 0 fails.
    if (!(1 <= bits_stored && bits_stored <= bits_allocated && bits_allocated <= 16)) return QX_DCM_E_BIT_DEPTH;
    if (rows <= 0 || columns <= 0 || uint64_t(rows) * uint64_t(columns) > kMaxMatrixSamples) return QX_DCM_E_NO_MEMORY;
    const bool words = pixels->kind == DCM_KIND_UINT16;
    const uint64_t pixel_count = uint64_t(rows) * uint64_t(columns);
    if (bits_allocated == 1)
        return extractBits(pixels, words, samples, frame, int32_t(rows), int32_t(columns), out, kind_out, bits_out);
    // YBR_FULL_422 stores two bytes per pixel: two Y values share one Cb and one Cr. So a 4×4
    // frame takes 32 values, while three samples take 48 and one sample takes 16.
    const uint64_t per_frame = code == QX_DCM_PIXEL_YBR_FULL_422_AS_RGB8 ? pixel_count * 2 : pixel_count * samples;
    const uint64_t held = pixels->values ? pixels->count : 0;
    // Frame f starts at value f × per_frame. A start at or past the values held means the frame is
    // beyond the data.
    const uint64_t start = uint64_t(frame) * per_frame;
    if (start >= held) return QX_DCM_E_FRAME_BEYOND_DATA;
    const uint64_t n = held - start < per_frame ? held - start : per_frame;
    // A short last frame is completed with zeros, but only while the data present
    // hold at least half of its samples (Bits Allocated 2 to 7, which DICOM does not
    // allow, count by the bits they would take, though their bytes are handed out one
    // a sample as they stand): the matrices stay within twice the samples held, never
    // a large image invented from a few bytes.
    const uint64_t stored_values =
        !words && bits_allocated < 8 ? (per_frame * uint64_t(bits_allocated) + 7) / 8 : per_frame;
    // With Bits Allocated 4 and per_frame 100, stored_values is (400 + 7) / 8 = 50, so 25 values
    // are enough. At 8 or 16 bits, the same frame needs 50 of 100.
    if (n < stored_values && n < stored_values - stored_values / 2) return QX_DCM_E_SHORT_READ;
    const int32_t R = int32_t(rows), C = int32_t(columns);
    if (words) {
        const uint16_t* src = static_cast<const uint16_t*>(pixels->values) + start;
        // Signed data becomes SIGNED16 for grey and RGB_SIGNED16 for RGB. Signed data of any other
        // colour kind is refused.
        if (is_signed && code == QX_DCM_PIXEL_GREY8)
            *kind_out = QX_DCM_PIXEL_SIGNED16;
        else if (is_signed && code == QX_DCM_PIXEL_RGB8)
            *kind_out = QX_DCM_PIXEL_RGB_SIGNED16;
        else if (is_signed)
            return QX_DCM_E_PHOTOMETRIC;
        else
            *kind_out = QX_DCM_PIXEL_UNSIGNED16;
        if (samples == 3) {
            if (bits_out) *bits_out = 16;
            for (int i = 0; i < 3; ++i)
                if (out.make(i, true, R, C)) return QX_DCM_E_NO_MEMORY;
            // With fewer than 3 values there is no whole pixel, so the three matrices stay zero.
            if (n < 3) return 0;
            uint16_t* planes[3] = {reinterpret_cast<uint16_t**>(out.m[0])[0], reinterpret_cast<uint16_t**>(out.m[1])[0],
                                   reinterpret_cast<uint16_t**>(out.m[2])[0]};
            // A nonzero Planar Configuration reads three planes one after another. Zero reads
            // interleaved triples, where value 3k + i goes to plane i.
            if (planar) {
                copyPlanes(planes, src, n, per_frame / 3);
            } else {
                for (uint64_t k = 0; k < n / 3; ++k)
                    for (int i = 0; i < 3; ++i) planes[i][k] = src[3 * k + i];
            }
            return 0;
        }
        // One 16-bit word a sample whatever Bits Stored says (as dcmtk and pydicom
        // read it), so that the matrix matches its pixel kind.
        if (bits_out) *bits_out = 16;
        if (out.make(0, true, R, C)) return QX_DCM_E_NO_MEMORY;
        // With Bits Stored 12, the mask is 0xFFF. When the data is signed and the top stored bit
        // is set, the upper bits are filled: 0x0800 becomes 0xF800, which is -2048 as int16.
        const uint32_t mask = (1u << bits_stored) - 1;
        uint16_t* plane = reinterpret_cast<uint16_t**>(out.m[0])[0];
        // Copies at most one frame of values present. Any pixels past them keep their zeros.
        for (uint64_t k = 0; k < n && k < pixel_count; ++k) {
            uint32_t v = src[k] & mask;
            if (is_signed && (v >> (bits_stored - 1)) & 1) v |= ~mask;
            plane[k] = uint16_t(v);
        }
        return 0;
    }
    // Byte matrices: one byte per sample, whatever Bits Allocated says.
    if (bits_out) *bits_out = 8;
    const unsigned char* src = static_cast<const unsigned char*>(pixels->values) + start;
    if (samples == 1) {
        *kind_out = QX_DCM_PIXEL_GREY8;
        if (out.make(0, false, R, C)) return QX_DCM_E_NO_MEMORY;
        // Grey bytes are copied directly, limited to one frame.
        std::memcpy(reinterpret_cast<unsigned char**>(out.m[0])[0], src, size_t(n < pixel_count ? n : pixel_count));
        return 0;
    }
    *kind_out = code;
    if (planar != 0 && planar != 1) return 0;
    for (int i = 0; i < 3; ++i)
        if (out.make(i, false, R, C)) return QX_DCM_E_NO_MEMORY;
    unsigned char* planes[3] = {reinterpret_cast<unsigned char**>(out.m[0])[0],
                                reinterpret_cast<unsigned char**>(out.m[1])[0],
                                reinterpret_cast<unsigned char**>(out.m[2])[0]};
    if (planar == 1) {
        copyPlanes(planes, src, n, per_frame / 3);
    } else if (code != QX_DCM_PIXEL_YBR_FULL_422_AS_RGB8) {
        for (uint64_t k = 0; k < n / 3 && k < pixel_count; ++k)
            for (int i = 0; i < 3; ++i) planes[i][k] = src[3 * k + i];
    } else {
        // Each 4-byte group Y0 Y1 Cb Cr gives pixels 2(q/4) and 2(q/4) + 1, which share Cb and Cr.
        // They are converted with the full-range BT.601 YCbCr-to-RGB coefficients and then
        // clamped; for example, Y 100, Cb 128, Cr 128 gives 100, 100, 100. An incomplete last
        // group is skipped.
        for (uint64_t q = 0; q + 4 <= n && 2 * (q / 4) < pixel_count; q += 4) {
            const double cb = src[q + 2] - 128.0, cr = src[q + 3] - 128.0;
            for (int h = 0; h < 2; ++h) {
                const uint64_t k = 2 * (q / 4) + h;
                if (k >= pixel_count) break;
                const double y = src[q + h];
                planes[0][k] = clampByte(y + 1.402 * cr);
                planes[1][k] = clampByte(y - 0.344136 * cb - 0.714136 * cr);
                planes[2][k] = clampByte(y + 1.772 * cb);
            }
        }
    }
    return 0;
}

// A buffer too short to parse becomes a new empty data set with status ok, so an empty header
// still yields a data set to fill.
dcm_dataset_t* parseOrEmpty(const unsigned char* data, uint64_t length, ParseStatus* status)
{
    dcm_dataset_t* ds = dcm_parse_buffer(nullptr, data, length, status);
    if (!ds && *status == ParseStatus::too_short) {
        *status = ParseStatus::ok;
        ds = dcm_new_dataset(nullptr);
    }
    return ds;
}

int32_t parseStatusCode(ParseStatus s)
{
    // Only an unreadable transfer syntax maps to unsupported syntax. Every other parse failure
    // counts as damaged data.
    return s == ParseStatus::unreadable_syntax ? QX_DCM_E_UNSUPPORTED_SYNTAX : QX_DCM_E_DAMAGED_DATA;
}

// Replaces the element with a single string value holding its own copy of text. dcm_add_tag stores
// the entry array as the element's values.
void setSingleText(dcm_dataset_t* ds, uint32_t g, uint32_t e, uint16_t vr, const char* text)
{
    auto* entry = static_cast<dcm_string_t*>(dcmAllocZero(nullptr, sizeof(dcm_string_t)));
    entry->text = dcmCopyText(nullptr, text, std::strlen(text));
    entry->length = uint32_t(std::strlen(text));
    void* values = entry;
    dcm_add_tag(nullptr, ds, g, e, vr, 1, DCM_KIND_STRING, &values);
}

// Writes a derived image: the header with the given pixel data (of a matrix, one
// sample a byte or a word, when from_matrix).
int32_t derivedFile(const char* path, const unsigned char* pixels, uint64_t bytes, bool words, uint32_t count,
                    unsigned char* header, uint64_t header_length, int32_t free_header, bool from_matrix)
{
    ParseStatus status;
    dcm_dataset_t* ds = nullptr;
    unsigned char* buffer = nullptr;
    int32_t code = 0;
    try {
        // The header is freed right after parsing and the pointer is nulled, so the catch-all
        // below cannot free it a second time.
        ds = parseOrEmpty(header, header_length, &status);
        if (free_header) std::free(header);
        header = nullptr;
        if (!ds) return parseStatusCode(status);
        // The pixels are copied into a fresh array that becomes the element's values. If
        // dcm_add_tag throws, the copy is freed here.
        void* values = dcmAlloc(nullptr, size_t(bytes));
        std::memcpy(values, pixels, size_t(bytes));
        try {
            dcm_add_tag(nullptr, ds, 0x7FE0, 0x0010, words ? VR_OW : VR_OB, count,
                        words ? DCM_KIND_UINT16 : DCM_KIND_BYTES, &values);
        } catch (...) {
            std::free(values);
            throw;
        }
        // A byte matrix holds one byte a pixel: the header of an image of packed bits
        // (Bits Allocated 1, whose frames the matrices hold unpacked) says 8.
        int64_t allocated = 0;
        // For example, a header saying Bits Allocated 1 written from a byte matrix is changed to
        // 8, because the matrix holds one byte per pixel.
        if (from_matrix && !words && firstInteger(ds, 0x0028, 0x0100, &allocated) == 1 && allocated == 1)
            dcm_add_str_to_tag(nullptr, ds, 0x0028, 0x0100, 0, "8", 0);
        // Lossy Image Compression (0028,2110) is set to the single value "01".
        setSingleText(ds, 0x0028, 0x2110, VR_CS, "01");
        // The first value of Image Type (0008,0008) becomes DERIVED.
        dcm_add_str_to_tag(nullptr, ds, 0x0008, 0x0008, 0, "DERIVED", 0);
        // Image Type holds at least two values; a derived image made here is secondary.
        if (dcm_find_tag(ds, 0x0008, 0x0008)->count < 2)
            dcm_add_str_to_tag(nullptr, ds, 0x0008, 0x0008, 1, "SECONDARY", 0);
        // The Derivation Description (0008,2111) takes its VR from the dictionary.
        setSingleText(ds, 0x0008, 0x2111, dcm_find_vr(0x0008, 0x2111), "Quelix Tomvel Compressed");
        dcm_complete_secondary_capture(nullptr, ds);
        uint64_t length = 0;
        buffer = dcm_tags_to_buffer(nullptr, ds, &length, 0, 0);
        // A null buffer from serialising is reported as a short write. Otherwise the whole buffer
        // goes to path.
        code = buffer ? writeWholeFile(path, buffer, length) : QX_DCM_E_SHORT_WRITE;
    } catch (const DcmWriteError&) {
        code = QX_DCM_E_VALUE_TOO_LONG;
    } catch (...) {
        if (free_header) std::free(header);
        code = QX_DCM_E_NO_MEMORY;
    }
    // The buffer and the data set are released on each path that gets past the parse.
    std::free(buffer);
    dcm_free_structs(nullptr, ds);
    return code;
}

FILE* openFile(const char* path, const char* mode)
{
    if (!path) return nullptr;
    // A null path opens nothing. An empty path stands for stdin when reading and stdout when
    // writing.
    if (!*path) return mode[0] == 'r' ? stdin : stdout;
    return std::fopen(path, mode);
}
void closeFile(FILE* f)
{
    // The standard streams are never closed here, so stdin and stdout stay usable after a read or
    // write.
    if (f && f != stdin && f != stdout) std::fclose(f);
}

// Reads rows × columns samples of T, starting offset bytes into the input, into a new matrix. A
// file's size is checked first, and it must hold the offset plus the whole matrix. From stdin, the
// offset bytes are read and dropped. With a null out, the matrix is read and then freed.
template <typename T> int32_t rawToMatrix(const char* path, uint64_t offset, int32_t rows, int32_t columns, T*** out)
{
    if (out) *out = nullptr;
    FILE* f = openFile(path, "rb");
    if (!f) return QX_DCM_E_OPEN_INPUT;
    int32_t code = 0;
    T** m = nullptr;
    // Negative sizes count as 0 here; mallocMatrix then rejects them.
    const uint64_t bytes = uint64_t(rows > 0 ? rows : 0) * uint64_t(columns > 0 ? columns : 0) * sizeof(T);
    if (f != stdin) {
        long end = -1;
        if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
        if (end < 0 || uint64_t(end) < offset + bytes) code = QX_DCM_E_FILE_TOO_SHORT;
        if (!code && std::fseek(f, long(offset), SEEK_SET) != 0) code = QX_DCM_E_SHORT_READ;
    } else {
        for (uint64_t i = 0; i < offset && !code; ++i)
            if (std::fgetc(f) == EOF) code = QX_DCM_E_FILE_TOO_SHORT;
    }
    if (!code) code = mallocMatrix(rows, columns, &m);
    if (!code) {
        for (int32_t r = 0; r < rows && !code; ++r)
            if (std::fread(m[r], sizeof(T), size_t(columns), f) != size_t(columns)) code = QX_DCM_E_SHORT_READ;
    }
    closeFile(f);
    if (code) {
        deleteMatrix(m);
        return code;
    }
    if (out)
        *out = m;
    else
        deleteMatrix(m);
    return 0;
}

// Writes the rows in order. free_matrix frees m only after a successful write, so after a failure
// the caller still owns m. A null m writes nothing but is still flushed.
template <typename T> int32_t matrixToRaw(const char* path, T** m, int32_t rows, int32_t columns, int32_t free_matrix)
{
    FILE* f = openFile(path, "wb");
    if (!f) return QX_DCM_E_OPEN_OUTPUT;
    int32_t code = 0;
    for (int32_t r = 0; m && r < rows && !code; ++r)
        if (std::fwrite(m[r], sizeof(T), size_t(columns > 0 ? columns : 0), f) != size_t(columns > 0 ? columns : 0))
            code = QX_DCM_E_SHORT_WRITE;
    if (std::fflush(f) != 0) code = QX_DCM_E_SHORT_WRITE;
    closeFile(f);
    if (!code && free_matrix) deleteMatrix(m);
    return code;
}

}  // namespace

namespace qxdcm {

// Reads the whole input into a malloc'ed buffer whose capacity doubles from 64 KiB; a 100 KiB file
// grows it to 64 KiB and then 128 KiB. A failed growth or a read error frees everything. Empty
// input is QX_DCM_E_OPEN_INPUT only when empty_is_error. The caller frees *data with free.
int32_t readWholeFile(const char* path, bool empty_is_error, unsigned char** data, uint64_t* length)
{
    *data = nullptr;
    *length = 0;
    FILE* f = openFile(path, "rb");
    if (!f) return QX_DCM_E_OPEN_INPUT;
    size_t size = 0, capacity = 0;
    unsigned char* buffer = nullptr;
    int32_t code = 0;
    for (;;) {
        if (size == capacity) {
            size_t grown = capacity ? capacity * 2 : 65536;
            auto* bigger = static_cast<unsigned char*>(std::realloc(buffer, grown));
            if (!bigger) {
                code = QX_DCM_E_NO_MEMORY;
                break;
            }
            buffer = bigger;
            capacity = grown;
        }
        size_t got = std::fread(buffer + size, 1, capacity - size, f);
        size += got;
        // A read of 0 bytes ends the loop, at end of file or on an error; ferror tells the two
        // apart.
        if (got == 0) {
            if (std::ferror(f)) code = QX_DCM_E_SHORT_READ;
            break;
        }
    }
    closeFile(f);
    if (!code && size == 0 && empty_is_error) code = QX_DCM_E_OPEN_INPUT;
    if (code) {
        std::free(buffer);
        return code;
    }
    *data = buffer;
    *length = size;
    return 0;
}

int32_t writeWholeFile(const char* path, const unsigned char* data, uint64_t length)
{
    FILE* f = openFile(path, "wb");
    if (!f) return QX_DCM_E_OPEN_OUTPUT;
    int32_t code = 0;
    // Succeeds only when WriteInPieces reports the full length and the flush succeeds.
    if (Quelix::WriteInPieces(f, data, size_t(length)) != length) code = QX_DCM_E_SHORT_WRITE;
    if (std::fflush(f) != 0) code = QX_DCM_E_SHORT_WRITE;
    closeFile(f);
    return code;
}

}  // namespace qxdcm

extern "C" {

// Matrices from these functions must be freed with DeleteByteMatrix or DeleteWordMatrix of the
// same type.
int32_t MallocByteMatrix(int32_t rows, int32_t columns, unsigned char*** out)
{
    return mallocMatrix(rows, columns, out);
}
int32_t MallocWordMatrix(int32_t rows, int32_t columns, uint16_t*** out) { return mallocMatrix(rows, columns, out); }
void DeleteByteMatrix(unsigned char** m) { deleteMatrix(m); }
void DeleteWordMatrix(uint16_t** m) { deleteMatrix(m); }

// Extracts one frame into up to three matrices. All outputs are zeroed first, so a failure leaves
// nulls and zeros. Each non-null m0..m2 receives its slot's matrix, which may be null, such as m1
// and m2 for grey. Matrices whose output pointer is null are freed by the Matrices destructor.
// Exceptions become QX_DCM_E_NO_MEMORY.
int32_t DCMHeaderToMatrices(const dcm_dataset_t* ds, int32_t frame, void*** m0, void*** m1, void*** m2,
                            int32_t* kind_out, int32_t* bits_out, int32_t* rows_out, int32_t* columns_out)
{
    void*** outs[3] = {m0, m1, m2};
    for (auto* o : outs)
        if (o) *o = nullptr;
    int32_t kind = 0;
    if (kind_out) *kind_out = 0;
    if (bits_out) *bits_out = 0;
    if (rows_out) *rows_out = 0;
    if (columns_out) *columns_out = 0;
    try {
        Matrices made;
        int32_t code = extract(ds, frame, made, &kind, bits_out, rows_out, columns_out);
        if (code) return code;
        if (kind_out) *kind_out = kind;
        for (int i = 0; i < 3; ++i) {
            if (outs[i]) {
                *outs[i] = made.m[i];
                // Nulling the slot hands the matrix to the caller, so the destructor leaves it
                // alone.
                made.m[i] = nullptr;
            }
        }
        return 0;
    } catch (...) {
        return QX_DCM_E_NO_MEMORY;
    }
}

// Splits interleaved triples into three new byte matrices; for example, data 1 2 3 4 5 6 gives m0
// {1,4}, m1 {2,5}, m2 {3,6}. Null data or fewer than 3 bytes leaves all three matrices zero.
// Triples past rows × columns are ignored.
int32_t LoadTriChannelMuxByteData(int32_t rows, int32_t columns, unsigned char*** m0, unsigned char*** m1,
                                  unsigned char*** m2, const unsigned char* data, uint64_t length)
{
    unsigned char*** outs[3] = {m0, m1, m2};
    unsigned char** made[3] = {nullptr, nullptr, nullptr};
    for (auto* o : outs)
        if (o) *o = nullptr;
    for (int i = 0; i < 3; ++i) {
        // If any of the three allocations fails, those already made are freed; slots not yet
        // filled are null and are skipped.
        if (mallocMatrix(rows, columns, &made[i])) {
            for (auto* m : made) deleteMatrix(m);
            return QX_DCM_E_NO_MEMORY;
        }
    }
    const uint64_t pixels = uint64_t(rows) * uint64_t(columns);
    if (data && length > 2)
        for (uint64_t k = 0; k < length / 3 && k < pixels; ++k)
            for (int i = 0; i < 3; ++i) made[i][0][k] = data[3 * k + i];
    for (int i = 0; i < 3; ++i) {
        if (outs[i])
            *outs[i] = made[i];
        else
            deleteMatrix(made[i]);
    }
    return 0;
}

// Parses data and extracts frame 0. With free_data set, data is freed whether the parse succeeds,
// fails or throws. A buffer too short to parse is not reported as a parse error here. The data set
// is released before returning.
int32_t DCMBufferToMatrices(unsigned char* data, uint64_t length, int32_t free_data, void*** m0, void*** m1, void*** m2,
                            int32_t* kind_out, int32_t* bits_out, int32_t* rows_out, int32_t* columns_out)
{
    ParseStatus status = ParseStatus::ok;
    dcm_dataset_t* ds = nullptr;
    try {
        ds = dcm_parse_buffer(nullptr, data, length, &status);
    } catch (...) {
        if (free_data) std::free(data);
        return QX_DCM_E_NO_MEMORY;
    }
    if (free_data) std::free(data);
    if (!ds && status != ParseStatus::too_short) return parseStatusCode(status);
    int32_t code = DCMHeaderToMatrices(ds, 0, m0, m1, m2, kind_out, bits_out, rows_out, columns_out);
    dcm_free_structs(nullptr, ds);
    return code;
}

int32_t DCMToMatrices(const char* path, void*** m0, void*** m1, void*** m2, int32_t* kind_out, int32_t* bits_out,
                      int32_t* rows_out, int32_t* columns_out)
{
    unsigned char* data = nullptr;
    uint64_t length = 0;
    int32_t code = readWholeFile(path, true, &data, &length);
    if (code) return code;
    // The buffer read from the file is handed over with free_data 1, so DCMBufferToMatrices frees
    // it.
    return DCMBufferToMatrices(data, length, 1, m0, m1, m2, kind_out, bits_out, rows_out, columns_out);
}

// Parses the buffer (too short means an empty data set), deletes pixel data and serialises the
// rest into a new buffer the caller frees. With a null buffer_out, the buffer is freed but its
// length is still reported.
int32_t DCMHeaderToBufferFromBuffer(const unsigned char* data, uint64_t length, unsigned char** buffer_out,
                                    uint64_t* length_out)
{
    if (buffer_out) *buffer_out = nullptr;
    if (length_out) *length_out = 0;
    ParseStatus status;
    dcm_dataset_t* ds = nullptr;
    try {
        ds = parseOrEmpty(data, length, &status);
        if (!ds) return parseStatusCode(status);
        dcm_delete_tag(nullptr, ds, 0x7FE0, 0x0010);
        uint64_t n = 0;
        unsigned char* buffer = dcm_tags_to_buffer(nullptr, ds, &n, 0, 0);
        dcm_free_structs(nullptr, ds);
        if (buffer_out)
            *buffer_out = buffer;
        else
            std::free(buffer);
        if (length_out) *length_out = n;
        return 0;
    } catch (const DcmWriteError&) {
        dcm_free_structs(nullptr, ds);
        return QX_DCM_E_VALUE_TOO_LONG;
    } catch (...) {
        dcm_free_structs(nullptr, ds);
        return QX_DCM_E_NO_MEMORY;
    }
}

int32_t DCMHeaderToBuffer(const char* path, unsigned char** buffer_out, uint64_t* length_out)
{
    if (buffer_out) *buffer_out = nullptr;
    if (length_out) *length_out = 0;
    unsigned char* data = nullptr;
    uint64_t length = 0;
    int32_t code = readWholeFile(path, true, &data, &length);
    if (code) return code;
    // data is freed here whatever the result, since the callee does not take it.
    code = DCMHeaderToBufferFromBuffer(data, length, buffer_out, length_out);
    std::free(data);
    return code;
}

// Writes m0 as the pixel data of a derived image built from header; m1 and m2 are not used. The
// whole matrix is copied in one piece from m0[0], which relies on mallocMatrix's single block.
// Words give count × 2 bytes: 512 × 512 words is 524288 bytes for 262144 values. For rejected
// input, the header is still freed when free_header is set.
int32_t MatricesToDCM(const char* path, void** m0, void** m1, void** m2, int32_t is_word, int32_t rows, int32_t columns,
                      unsigned char* header, uint64_t header_length, int32_t free_header)
{
    (void)m1;
    (void)m2;
    if (!m0 || !m0[0] || rows <= 0 || columns <= 0 || uint64_t(rows) * uint64_t(columns) > kMaxMatrixSamples) {
        if (free_header) std::free(header);
        return QX_DCM_E_SHORT_READ;
    }
    const uint64_t count = uint64_t(rows) * uint64_t(columns);
    return derivedFile(path, static_cast<const unsigned char*>(m0[0]), count * (is_word ? 2 : 1), is_word != 0,
                       uint32_t(count), header, header_length, free_header, true);
}

// Writes data as byte pixel data of a derived image. The length is capped at 0xFFFFFFFE, the
// largest defined 32-bit element length. Empty data uses "" as its source, so the copy always gets
// a valid pointer.
int32_t BufferToDCM(const char* path, const unsigned char* data, uint64_t length, unsigned char* header,
                    uint64_t header_length, int32_t free_header)
{
    if ((!data && length) || length > 0xFFFFFFFEull) {
        if (free_header) std::free(header);
        return QX_DCM_E_SHORT_READ;
    }
    return derivedFile(path, data ? data : reinterpret_cast<const unsigned char*>(""), length, false, uint32_t(length),
                       header, header_length, free_header, false);
}

int32_t RawToBuffer(const char* path, unsigned char** buffer_out, uint64_t* length_out)
{
    unsigned char* data = nullptr;
    uint64_t length = 0;
    // An empty file is not an error here; its length is reported as 0.
    int32_t code = readWholeFile(path, false, &data, &length);
    if (code) return code;
    if (buffer_out)
        *buffer_out = data;
    else
        std::free(data);
    if (length_out) *length_out = length;
    return 0;
}

int32_t BufferToRaw(const char* path, const unsigned char* data, uint64_t length)
{
    // Null data with a nonzero length is refused. Empty data writes an empty file.
    if (!data && length) return QX_DCM_E_SHORT_WRITE;
    return writeWholeFile(path, data, length);
}

// Thin typed wrappers over rawToMatrix and matrixToRaw; an empty path means stdin or stdout.
int32_t RawToByteMatrix(const char* path, uint64_t offset, int32_t rows, int32_t columns, unsigned char*** out)
{
    return rawToMatrix(path, offset, rows, columns, out);
}
int32_t ByteMatrixToRaw(const char* path, unsigned char** m, int32_t rows, int32_t columns, int32_t free_matrix)
{
    return matrixToRaw(path, m, rows, columns, free_matrix);
}
int32_t RawToWordMatrix(const char* path, uint64_t offset, int32_t rows, int32_t columns, uint16_t*** out)
{
    return rawToMatrix(path, offset, rows, columns, out);
}
int32_t WordMatrixToRaw(const char* path, uint16_t** m, int32_t rows, int32_t columns, int32_t free_matrix)
{
    return matrixToRaw(path, m, rows, columns, free_matrix);
}

}  // extern "C"
