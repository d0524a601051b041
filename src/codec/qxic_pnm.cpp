// PNM codec of the qxic interface: the six Netpbm formats P1 to P6 are read,
// P4, P5 and P6 are written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/qxic_codec.h"

namespace {

const char* const kFormats[] = {"pnm", nullptr};

// Character classes: 0 line end, 1 blank, 2 digit, 3 "P", 4 "#", 5 other. A
// carriage return counts as a line end: it ends a comment, as in netpbm's
// readers; between and after tokens it is a blank all the same.
int charClass(unsigned char c)
{
    if (c == '\n' || c == '\r') return 0;
    if (c == '\t' || c == ' ') return 1;
    if (c >= '0' && c <= '9') return 2;
    if (c == 'P') return 3;
    if (c == '#') return 4;
    return 5;
}

// Token automata: M for the magic, N for every later number.
const int kTableM[4][6] = {{0, 0, 2, 1, 3, -9}, {-9, -9, 2, -9, -9, -9}, {-1, -1, 2, -9, -9, -9}, {0, 3, 3, 3, 3, 3}};
const int kTableN[4][6] = {{0, 0, 2, -9, 3, -9}, {-9, -9, 2, -9, -9, -9}, {-1, -1, 2, -9, -9, -9}, {0, 3, 3, 3, 3, 3}};

// Largest number a header or text sample may hold; beyond it the data is refused.
constexpr int64_t kMaxNumber = INT32_MAX;

enum class Token { Number, Syntax, End };

// Reads one decimal token from pos with the given table; pos ends right after
// the blank or line end that closed the token. A "#" right after a token's
// digits closes it too, and its comment runs to the line end: the Netpbm
// formats allow a comment anywhere in a header (netpbm reads "P5#c", "64#c"
// followed by a line end), so pos then ends right after that line end.
Token readToken(const unsigned char* d, uint64_t size, uint64_t& pos, const int (*table)[6], int64_t& value,
                bool* after_p = nullptr, bool end_closes = false)
{
    int state = 0;
    bool seen_p = false;
    int64_t number = 0;
    bool in_token = false;
    for (; pos < size; ++pos) {
        const int kind = charClass(d[pos]);
        const bool comment_closes = state == 2 && kind == 4;
        const int next = comment_closes ? -1 : table[state][kind];
        if (next == -9) return Token::Syntax;
        if (next == -1) {
            if (comment_closes)
                while (pos < size && charClass(d[pos]) != 0) ++pos;
            if (pos < size) ++pos;
            value = number;
            if (after_p) *after_p = seen_p;
            return Token::Number;
        }
        if (next == 0) {
            in_token = false;
            number = 0;
            seen_p = false;
        } else if (next == 1) {
            seen_p = true;
        } else if (next == 2) {
            if (!in_token) number = 0;
            in_token = true;
            number = number * 10 + (d[pos] - '0');
            if (number > kMaxNumber) return Token::Syntax;
        }
        state = next;
    }
    // The last sample of a text body may end with the data.
    if (end_closes && state == 2) {
        value = number;
        return Token::Number;
    }
    return Token::End;
}

struct PnmHeader {
    int type = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maximum = 1;
    int depth = 1;      // bits per sample
    uint64_t body = 0;  // first byte of the body
};

bool parseHeader(const qxic_codec_io_t* io, PnmHeader& h)
{
    if (!io || !io->data) return false;
    const unsigned char* d = io->data;
    uint64_t pos = 0;
    int64_t value = 0;
    bool after_p = false;
    if (readToken(d, io->size, pos, kTableM, value, &after_p) != Token::Number || !after_p || value < 1 || value > 6)
        return false;
    h.type = int(value);
    const int numbers = (h.type == 1 || h.type == 4) ? 2 : 3;
    int64_t fields[3] = {0, 0, 1};
    for (int i = 0; i < numbers; ++i)
        if (readToken(d, io->size, pos, kTableN, fields[i]) != Token::Number) return false;
    if (!qxic_detail::sizeWithinLimit(fields[0], fields[1])) return false;
    if (fields[2] < 1 || fields[2] > 65535) return false;
    h.width = int32_t(fields[0]);
    h.height = int32_t(fields[1]);
    h.maximum = int32_t(fields[2]);
    h.body = pos;
    if (h.type == 1 || h.type == 4) {
        h.depth = 1;
    } else {
        // Samples of fewer than 8 bits are still stored one byte each and
        // decode to 8 bits; a maximum above 255 means two bytes a sample.
        h.depth = h.maximum <= 255 ? 8 : 16;
    }
    return true;
}

int32_t bitsPerPixel(const PnmHeader& h) { return (h.type == 3 || h.type == 6) ? 3 * h.depth : h.depth; }

inline void setBit(unsigned char* bits, uint64_t index)
{
    bits[index >> 3] = uint8_t(bits[index >> 3] | (0x80u >> (index & 7)));
}

// Samples run from 0 to the header's maximum: below 255 they are scaled to
// 0..255, rounded to nearest (a sample above the maximum counts as the
// maximum), as the Netpbm formats define them.
void scaleSamples(unsigned char* samples, uint64_t count, int32_t maximum)
{
    if (maximum >= 255 || maximum < 1) return;
    unsigned char table[256];
    for (int v = 0; v < 256; ++v) {
        const int s = v < maximum ? v : maximum;
        table[v] = uint8_t((s * 255 + maximum / 2) / maximum);
    }
    for (uint64_t i = 0; i < count; ++i) samples[i] = table[samples[i]];
}

// Text samples: each token of table N is one sample (the last one may end with
// the data). False when the data end, or a character the table rejects comes,
// before all samples are read. Below a maximum of 255 a sample above the maximum
// is stored as the maximum (scaled later); at 255 each sample keeps its low 8 bits.
bool readTextSamples(const unsigned char* d, uint64_t size, uint64_t pos, uint64_t count, unsigned char* out,
                     int32_t maximum)
{
    for (uint64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        if (readToken(d, size, pos, kTableN, value, nullptr, true) != Token::Number) return false;
        if (maximum < 255 && value > maximum) value = maximum;
        out[i] = uint8_t(value);
    }
    return true;
}

// Fewest body bytes that can hold the samples of a header: P4, P5 and P6 their
// bytes, P1 one character a pixel, P2 and P3 a digit and a separator a sample
// (none after the last). A shorter body is refused before any buffer is made.
uint64_t leastBodyBytes(const PnmHeader& h)
{
    const uint64_t n = uint64_t(h.width) * uint64_t(h.height);
    switch (h.type) {
    case 1: return n;
    case 4: return (uint64_t(h.width) + 7) / 8 * uint64_t(h.height);
    case 5: return n;
    case 6: return 3 * n;
    case 2: return 2 * n - 1;
    default: return 6 * n - 1;
    }
}

}  // namespace

extern "C" {

const char* const* qxic_pnm_get_formats(void) { return kFormats; }

int32_t qxic_pnm_can_decode(qxic_codec_io_t* io)
{
    return io && io->data && io->size >= 2 && io->data[0] == 'P' && io->data[1] >= '1' && io->data[1] <= '6';
}

int32_t qxic_pnm_get_image_info(qxic_codec_io_t* io, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    PnmHeader h;
    if (!parseHeader(io, h)) return QXIC_E_CODEC_ERROR;
    *width = h.width;
    *height = h.height;
    *bits_per_pixel = bitsPerPixel(h);
    *resolution = 0;
    *scale_units = 0;
    *horizontal_scale = *vertical_scale = 1;
    return 0;
}

int32_t qxic_pnm_decode(qxic_codec_io_t* io, int32_t, unsigned char** pixels, uint64_t* size)
{
    PnmHeader h;
    if (!parseHeader(io, h)) return QXIC_E_CODEC_ERROR;
    // Two-byte samples have no decoded layout: refused rather than returned as zeros.
    if (h.depth > 8) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    const uint64_t w = uint64_t(h.width), rows = uint64_t(h.height), n = w * rows;
    const uint64_t out_size = qxic_detail::decodedSize(h.width, h.height, bitsPerPixel(h));
    if (io->size - h.body < leastBodyBytes(h)) return QXIC_E_IMAGE_PARSE_ERROR;
    unsigned char* out = static_cast<unsigned char*>(std::calloc(out_size, 1));
    if (!out) return QXIC_E_MEM_ALLOC;
    const unsigned char* d = io->data;
    const uint64_t remaining = io->size - h.body;
    int32_t code = 0;
    switch (h.type) {
    case 4: {
        const uint64_t row = (w + 7) / 8;
        if (remaining < row * rows) {
            code = QXIC_E_IMAGE_PARSE_ERROR;
            break;
        }
        for (uint64_t y = 0; y < rows; ++y) {
            const unsigned char* src = d + h.body + y * row;
            for (uint64_t x = 0; x < w; ++x)
                if (src[x >> 3] & (0x80u >> (x & 7))) setBit(out, y * w + x);
        }
        break;
    }
    case 1: {
        // Plain PBM: every "0" or "1" is one pixel, with or without white
        // space between them; "#" comments run to the line end.
        uint64_t pos = h.body, i = 0;
        while (i < n && pos < io->size) {
            const unsigned char c = d[pos++];
            if (c == '#') {
                while (pos < io->size && charClass(d[pos]) != 0) ++pos;
            } else if (c == '0' || c == '1') {
                if (c == '1') setBit(out, i);
                ++i;
            } else if (charClass(c) > 1) {
                break;
            }
        }
        if (i < n) code = QXIC_E_IMAGE_PARSE_ERROR;  // pixels missing
        break;
    }
    case 5:
    case 6: {
        const uint64_t bytes = h.type == 6 ? 3 * n : n;
        if (remaining < bytes) {
            code = QXIC_E_IMAGE_PARSE_ERROR;
            break;
        }
        std::memcpy(out, d + h.body, bytes);
        scaleSamples(out, bytes, h.maximum);
        break;
    }
    default: {  // 2 and 3
        const uint64_t count = h.type == 3 ? 3 * n : n;
        if (!readTextSamples(d, io->size, h.body, count, out, h.maximum)) {
            code = QXIC_E_IMAGE_PARSE_ERROR;  // samples missing
            break;
        }
        scaleSamples(out, count, h.maximum);
    }
    }
    if (code != 0) {
        std::free(out);
        return code;
    }
    *pixels = out;
    *size = out_size;
    return 0;
}

int32_t qxic_pnm_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t,
                        const char*, unsigned char** out, uint64_t* out_size, double)
{
    if (!io || !io->data || !out || !out_size) return QXIC_E_NULL_POINTER;
    const uint64_t needed = qxic_detail::decodedSize(width, height, bits_per_pixel);
    if (needed == 0) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (io->size < needed) return QXIC_E_INPUT_IMAGE_BUFFER_WRONG_SIZE;
    char header[64];
    int header_len = 0;
    const long w = width, rows = height;
    if (bits_per_pixel == 24)
        header_len = std::snprintf(header, sizeof header, "P6\n%ld %ld\n%d\n", w, rows, 255);
    else if (bits_per_pixel == 8)
        header_len = std::snprintf(header, sizeof header, "P5\n%ld %ld\n%d\n", w, rows, 255);
    else
        header_len = std::snprintf(header, sizeof header, "P4\n%ld %ld\n", w, rows);
    const uint64_t row = (uint64_t(w) + 7) / 8;
    const uint64_t body = bits_per_pixel == 1 ? row * uint64_t(rows) : needed;
    unsigned char* buffer = static_cast<unsigned char*>(std::calloc(header_len + body, 1));
    if (!buffer) return QXIC_E_MEM_ALLOC;
    std::memcpy(buffer, header, header_len);
    unsigned char* dst = buffer + header_len;
    if (bits_per_pixel == 1) {
        for (uint64_t y = 0; y < uint64_t(rows); ++y)
            for (uint64_t x = 0; x < uint64_t(w); ++x) {
                const uint64_t bit = y * uint64_t(w) + x;
                if (io->data[bit >> 3] & (0x80u >> (bit & 7))) dst[y * row + (x >> 3)] |= uint8_t(0x80u >> (x & 7));
            }
    } else {
        std::memcpy(dst, io->data, needed);
    }
    *out = buffer;
    *out_size = header_len + body;
    return 0;
}

qxic_codec_t* qxic_pnm_get_codec(void)
{
    static qxic_codec_t codec = {nullptr,         qxic_pnm_can_decode, qxic_pnm_get_image_info, nullptr,
                                 qxic_pnm_encode, qxic_pnm_decode,     qxic_pnm_get_formats,    qxic_pnm_get_formats};
    return &codec;
}

}  // extern "C"
