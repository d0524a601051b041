// T.6 two-dimensional coding (ITU-T T.4 code tables, T.6 modes) of 1-bit
// images, encoder and decoder.
#include "codec/qxic_g4.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace qxic_fax {

namespace {

// A code word is held right-aligned in `code`, `length` bits long, and is written and read most
// significant bit first.
struct Code {
    uint16_t code;
    uint8_t length;
};

// Terminating codes of runs 0 to 63 (ITU-T T.4, tables 2 and 3).
const Code kWhiteTerm[64] = {{0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
                             {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
                             {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
                             {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
                             {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
                             {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
                             {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
                             {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8}};
const Code kBlackTerm[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12}};
// Make-up codes of runs 64 to 1728 in steps of 64.
const Code kWhiteMakeup[27] = {{0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
                               {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9},
                               {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9},
                               {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9}};
const Code kBlackMakeup[27] = {{0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
                               {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
                               {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
                               {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}};
// Make-up codes of runs 1792 to 2560 in steps of 64, both colours.
const Code kExtendedMakeup[13] = {{0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
                                  {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12}};

// The mode prefixes of T.6 are 0001 for pass and 001 for horizontal.
const Code kPass = {0x1, 4};
const Code kHorizontal = {0x1, 3};
// Vertical modes by d + 3 with d = b1 - a1: VR3, VR2, VR1, V0, VL1, VL2, VL3.
const Code kVertical[7] = {{0x03, 7}, {0x03, 6}, {0x03, 3}, {0x1, 1}, {0x02, 3}, {0x02, 6}, {0x02, 7}};
// Two EOL codes in a row end the coded data.
const Code kEol = {0x001, 12};

// m = run / 64 picks the make-up code. For m up to 27 (runs 64 to 1791) the colour's own table is
// used at m - 1; m from 28 to 40 uses the shared table. Example: run 200 gives m = 3, so the 192
// code, and putSpan codes the remaining 8 with a terminating code. The caller must keep 64 <= run
// < 2624.
Code makeup(bool white, int32_t run)
{
    const int32_t m = run >> 6;
    if (m <= 27) return white ? kWhiteMakeup[m - 1] : kBlackMakeup[m - 1];
    return kExtendedMakeup[m - 28];
}

// Reads bit x of a packed row, most significant bit first.
inline int pixel(const unsigned char* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Length of the run of `color` bits starting at bit bs, up to be.
int32_t findSpan(const unsigned char* row, int32_t bs, int32_t be, int color)
{
    // Whole bytes of the colour are skipped at once, but only when x is byte-aligned and at least
    // 8 bits remain before be. Otherwise the scan goes bit by bit. The result is 0 when the bit at
    // bs already differs.
    int32_t x = bs;
    const unsigned char whole = color ? 0xFF : 0x00;
    while (x < be) {
        if ((x & 7) == 0 && be - x >= 8 && row[x >> 3] == whole) {
            x += 8;
            continue;
        }
        if (pixel(row, x) != color) break;
        ++x;
    }
    return x - bs;
}

// The position of the first bit at or after bs that is not `color`, or be if there is none.
inline int32_t findDiff(const unsigned char* row, int32_t bs, int32_t be, int color)
{
    return bs + findSpan(row, bs, be, color);
}
// Like findDiff, but a start at or past the row end returns be without reading the row.
inline int32_t findDiff2(const unsigned char* row, int32_t bs, int32_t be, int color)
{
    return bs < be ? findDiff(row, bs, be, color) : be;
}

// Coder state: pending bits, output buffer (grown unless given), reference row.
struct Encoder {
    // The pending bits fill `data` from bit 7 down. `bit` counts how many are still free.
    uint32_t data = 0;
    int bit = 8;  // free bits of the pending byte
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    unsigned char* pos = nullptr;
    // Only a buffer allocated by the coder may grow. With a given buffer, a full buffer sets
    // overflow and later bytes are dropped.
    bool growable = false;
    bool overflow = false;

    bool putByte(unsigned char b)
    {
        if (pos == end) {
            if (!growable) {
                overflow = true;
                return false;
            }
            const size_t used = size_t(pos - start);
            // Growth doubles the used size, starting at 256 bytes. A failed realloc throws
            // bad_alloc while start stays valid, so the caller's catch can free it.
            const size_t grown = used ? used * 2 : 256;
            auto* bigger = static_cast<unsigned char*>(std::realloc(start, grown));
            if (!bigger) throw std::bad_alloc();
            start = bigger;
            pos = bigger + used;
            end = bigger + grown;
        }
        *pos++ = b;
        return true;
    }
    void putBits(uint32_t code, int length)
    {
        // Bits that don't fit the pending byte are sent in pieces. Example with bit = 5 and the
        // 7-bit code 0x03: the top 5 bits complete the byte, and the low 2 bits then start the
        // next byte as 0xC0, leaving bit = 6.
        while (length > bit) {
            data |= code >> (length - bit);
            length -= bit;
            putByte(uint8_t(data));
            data = 0;
            bit = 8;
        }
        data |= (code & ((1u << length) - 1)) << (bit - length);
        bit -= length;
        if (bit == 0) {
            putByte(uint8_t(data));
            data = 0;
            bit = 8;
        }
    }
    void putCode(const Code& c) { putBits(c.code, c.length); }
    void putSpan(int32_t span, bool white)
    {
        // Runs of 2624 or more take 2560 make-up codes until the remainder is below 2624, which
        // keeps makeup() within its 40 entries. Example: 3000 is coded as 2560 + 384 (m = 6) +
        // terminating 56.
        while (span >= 2624) {
            putCode(kExtendedMakeup[12]);
            span -= 2560;
        }
        if (span >= 64) {
            putCode(makeup(white, span));
            span -= (span >> 6) << 6;
        }
        putCode(white ? kWhiteTerm[span] : kBlackTerm[span]);
    }
    void flush()
    {
        // The last partial byte is padded with zero bits.
        if (bit != 8) putByte(uint8_t(data));
        data = 0;
        bit = 8;
    }

    // One row coded against the reference row (T.6 two-dimensional coding).
    void encode2DRow(const unsigned char* bp, const unsigned char* rp, int32_t bits)
    {
        // a0 starts at 0, an imaginary white pixel before the row. a1 and b1 are 0 when the row or
        // the reference starts black, or else the first black pixel. An all-white reference gives
        // b1 = bits.
        int32_t a0 = 0;
        int32_t a1 = pixel(bp, 0) != 0 ? 0 : findDiff(bp, 0, bits, 0);
        int32_t b1 = pixel(rp, 0) != 0 ? 0 : findDiff(rp, 0, bits, 0);
        for (;;) {
            const int32_t b2 = findDiff2(rp, b1, bits, b1 < bits ? pixel(rp, b1) : 0);
            // If b2 lies left of a1, pass mode is used and a0 jumps to b2 without changing colour.
            // Otherwise vertical mode is used when a1 is within 3 of b1, else horizontal mode.
            // Here d = b1 - a1, so index 0 (VR3) means a1 is 3 right of b1.
            if (b2 >= a1) {
                const int32_t d = b1 - a1;
                if (!(-3 <= d && d <= 3)) {
                    const int32_t a2 = findDiff2(bp, a1, bits, a1 < bits ? pixel(bp, a1) : 0);
                    putCode(kHorizontal);
                    // A row that starts black (a0 = a1 = 0) still begins with a white run, of
                    // length 0, because horizontal mode at the row start always codes white first.
                    if (a0 + a1 == 0 || pixel(bp, a0) == 0) {
                        putSpan(a1 - a0, true);
                        putSpan(a2 - a1, false);
                    } else {
                        putSpan(a1 - a0, false);
                        putSpan(a2 - a1, true);
                    }
                    a0 = a2;
                } else {
                    putCode(kVertical[d + 3]);
                    a0 = a1;
                }
            } else {
                putCode(kPass);
                a0 = b2;
            }
            if (a0 >= bits) break;
            // Next a1 is the first change after a0 in the coding row. b1 skips the opposite colour
            // from a0, then the run of a0's colour, which lands on the first reference change to
            // the opposite colour right of a0.
            const int color = pixel(bp, a0);
            a1 = findDiff(bp, a0, bits, color);
            b1 = findDiff(rp, a0, bits, !color);
            b1 = findDiff(rp, b1, bits, color);
        }
    }
};

// Decoding tables: (length << 16 | code) to run length, per colour.
struct RunTables {
    // Keys join length and code because the same code value can mean different runs at different
    // lengths. For example, white 0x07 is run 2 at length 4, run 10 at length 5 and run 1 at
    // length 6.
    std::unordered_map<uint32_t, int32_t> white, black;
    RunTables()
    {
        for (int i = 0; i < 64; ++i) {
            white[(uint32_t(kWhiteTerm[i].length) << 16) | kWhiteTerm[i].code] = i;
            black[(uint32_t(kBlackTerm[i].length) << 16) | kBlackTerm[i].code] = i;
        }
        for (int i = 0; i < 27; ++i) {
            white[(uint32_t(kWhiteMakeup[i].length) << 16) | kWhiteMakeup[i].code] = 64 * (i + 1);
            black[(uint32_t(kBlackMakeup[i].length) << 16) | kBlackMakeup[i].code] = 64 * (i + 1);
        }
        for (int i = 0; i < 13; ++i) {
            const uint32_t key = (uint32_t(kExtendedMakeup[i].length) << 16) | kExtendedMakeup[i].code;
            // The extended codes go into both maps as 1792 + 64 * i.
            white[key] = black[key] = 64 * (i + 28);
        }
    }
};

const RunTables& runTables()
{
    // The tables are built once, on first use.
    static const RunTables tables;
    return tables;
}

struct BitReader {
    const unsigned char* data;
    uint64_t size;
    uint64_t pos = 0;  // in bits
    // The reader returns bits most significant first, with pos counted in bits. bit() returns -1
    // past the end.
    bool eof() const { return pos >= size * 8; }
    int bit()
    {
        if (eof()) return -1;
        const int b = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
        ++pos;
        return b;
    }
};

enum class Mode { pass, horizontal, vertical, extension, eol, bad, eof };

// Bits are read one at a time until they match a mode prefix. d is set as a1 - b1, so a positive d
// means a1 lies right of b1, the opposite sign of the encoder's d.
Mode readMode(BitReader& in, int* d)
{
    uint32_t code = 0;
    for (int length = 1; length <= 7; ++length) {
        const int b = in.bit();
        if (b < 0) return Mode::eof;
        code = (code << 1) | uint32_t(b);
        if (length == 1 && code == 1) return *d = 0, Mode::vertical;
        if (length == 3) {
            if (code == 3) return *d = 1, Mode::vertical;
            if (code == 2) return *d = -1, Mode::vertical;
            if (code == 1) return Mode::horizontal;
        }
        if (length == 4 && code == 1) return Mode::pass;
        if (length == 6) {
            if (code == 3) return *d = 2, Mode::vertical;
            if (code == 2) return *d = -2, Mode::vertical;
        }
        if (length == 7) {
            if (code == 3) return *d = 3, Mode::vertical;
            if (code == 2) return *d = -3, Mode::vertical;
            if (code == 1) {
                // An extension prefix 0000001 is followed by three more bits, which are read and
                // ignored.
                for (int k = 0; k < 3; ++k)
                    if (in.bit() < 0) return Mode::eof;
                return Mode::extension;
            }
        }
    }
    // Seven zero bits: an EOL (000000000001) or a bad code.
    for (int k = 0; k < 5; ++k) {
        const int b = in.bit();
        if (b < 0) return Mode::eof;
        // After seven zeros, a 1 as the fifth further bit completes the 12-bit EOL. A 1 any
        // earlier, or twelve zeros, counts as a bad code.
        if (b == 1) return k == 4 ? Mode::eol : Mode::bad;
    }
    return Mode::bad;
}

// Reads one run of the colour (make-up codes then a terminating code); -1 for
// a bad code, -2 at the end of the data.
int64_t readRun(BitReader& in, bool white)
{
    const auto& table = white ? runTables().white : runTables().black;
    int64_t run = 0;
    for (;;) {
        uint32_t code = 0;
        int32_t value = -1;
        // The codes are prefix-free, so the first length at which the bits match an entry is
        // taken.
        for (int length = 1; length <= 13; ++length) {
            const int b = in.bit();
            if (b < 0) return -2;
            code = (code << 1) | uint32_t(b);
            auto it = table.find((uint32_t(length) << 16) | code);
            if (it != table.end()) {
                value = it->second;
                break;
            }
        }
        if (value < 0) return -1;
        run += value;
        // A make-up value (64 or more) adds to the run and another code follows. A terminating
        // value ends the run. Example: white 192 then 8 gives 200. A value of -2 may come mid-run.
        if (value < 64) return run;
    }
}

void report(std::string* messages, const char* text)
{
    // A null messages pointer turns reporting off.
    if (!messages) return;
    messages->append(text);
    messages->push_back('\n');
}

}  // namespace

// Returns 0 on success, 1 when memory runs out, and -1 for bad arguments or a full given buffer.
// With use_given_buffer, the result goes into *coded, which holds `size` bytes. Otherwise the
// coder allocates its own buffer, starting at `size` bytes or 256 when size is 0.
int raw_image_to_group4fax_image(const unsigned char* bits, uint64_t bits_size, uint64_t size, int use_given_buffer,
                                 int32_t height, int32_t width, unsigned char** coded, uint64_t* coded_size)
{
    if (coded_size) *coded_size = 0;
    if (!bits || !coded || !coded_size || width <= 0 || height <= 0) return -1;
    // The input is one continuous bit string. For example, width 10 and height 3 need 30 bits, so
    // 4 bytes.
    const uint64_t needed = (uint64_t(width) * uint64_t(height) + 7) / 8;
    if (bits_size < needed) return -1;
    Encoder enc;
    if (use_given_buffer) {
        if (!*coded) return -1;
        enc.start = enc.pos = *coded;
        enc.end = *coded + size;
    } else {
        enc.growable = true;
        const size_t initial = size_t(size ? size : 256);
        enc.start = enc.pos = static_cast<unsigned char*>(std::malloc(initial));
        if (!enc.start) return 1;
        enc.end = enc.start + initial;
    }
    try {
        const int32_t bytes_per_row = (width + 7) / 8;
        // The first row is coded against an imaginary all-white row.
        std::vector<unsigned char> reference(size_t(bytes_per_row), 0);
        std::vector<unsigned char> row(size_t(bytes_per_row), 0);
        for (int32_t j = 0; j < height && !enc.overflow; ++j) {
            const uint64_t first = uint64_t(width) * uint64_t(j);
            const uint64_t total_bits = uint64_t(width) * uint64_t(height);
            // A width that is a multiple of 8 lets each row be copied directly. For example, with
            // width 16, row j starts at byte 2j.
            if ((width & 7) == 0) {
                std::memcpy(row.data(), bits + first / 8, size_t(bytes_per_row));
            } else {
                for (int32_t b = 0; b < bytes_per_row; ++b) {
                    unsigned char v = 0;
                    for (int k = 0; k < 8; ++k) {
                        const uint64_t src = first + uint64_t(b) * 8 + uint64_t(k);
                        // For other widths, each row's bits are gathered into a byte-aligned
                        // buffer. For example, with width 10, row 1 starts at bit 2 of byte 1.
                        // Bits past the end of the image are read as 0.
                        const int bit = src < total_bits ? (bits[src >> 3] >> (7 - (src & 7))) & 1 : 0;
                        v = uint8_t(v | (bit << (7 - k)));
                    }
                    row[size_t(b)] = v;
                }
            }
            enc.encode2DRow(row.data(), reference.data(), width);
            // The row just coded becomes the reference for the next row.
            reference.swap(row);
        }
        enc.putCode(kEol);
        enc.putCode(kEol);
        enc.flush();
    } catch (const std::bad_alloc&) {
        if (!use_given_buffer) std::free(enc.start);
        return 1;
    }
    if (enc.overflow) {
        if (!use_given_buffer) std::free(enc.start);
        return -1;
    }
    *coded = enc.start;
    *coded_size = uint64_t(enc.pos - enc.start);
    return 0;
}

// Returns 0 or -1. In both cases *bits receives the image. Rows decoded before a failure are kept,
// and all later rows stay white. A given buffer must hold at least (width x height + 7) / 8 bytes.
// Null coded data is accepted only when coded_size is 0, and it then fails at the first row.
int group4fax_image_to_raw_image(const unsigned char* coded, uint64_t coded_size, int use_given_buffer, int32_t height,
                                 int32_t width, unsigned char** bits, uint64_t* bits_size, std::string* messages)
{
    if (bits_size) *bits_size = 0;
    if (!bits || width <= 0 || height <= 0 || (!coded && coded_size)) return -1;
    const uint64_t out_size = (uint64_t(width) * uint64_t(height) + 7) / 8;
    unsigned char* out;
    if (use_given_buffer) {
        if (!*bits) return -1;
        out = *bits;
    } else {
        out = static_cast<unsigned char*>(std::calloc(size_t(out_size ? out_size : 1), 1));
        if (!out) return -1;
    }
    // The buffer is cleared, which matters for a given buffer, because only black bits are ever
    // set.
    std::memset(out, 0, size_t(out_size));
    int result = 0;
    try {
        // reference lists the previous row's changing elements, followed by two width sentinels,
        // so b1 and b2 always have a value. The first row sees only the sentinels, which means all
        // white.
        std::vector<int64_t> reference{width, width};  // changing elements, then two sentinels
        std::vector<int64_t> changes;
        std::vector<int64_t> runs;
        reference.reserve(size_t(width) + 4);
        changes.reserve(size_t(width) + 4);
        BitReader in{coded, coded_size};
        char text[160];
        for (int32_t row = 0; row < height; ++row) {
            changes.clear();
            // a0 = -1 stands for the imaginary pixel before the row, so the first search for b1
            // starts at 0.
            int64_t a0 = -1;
            int color = 0;  // 0 white, 1 black
            size_t ref_index = 0;
            bool ended = false;
            while (a0 < width) {
                // b1: first changing element of the reference row right of a0
                // whose colour is opposite to a0's colour (even indices start
                // black runs, odd ones white runs).
                const int64_t from = a0 < 0 ? 0 : a0 + 1;
                while (ref_index > 0 && reference[ref_index - 1] >= from) --ref_index;
                size_t i = ref_index;
                while (i < reference.size() && (reference[i] < from || int(i & 1) != color)) ++i;
                const int64_t b1 = i < reference.size() ? reference[i] : width;
                const int64_t b2 = i + 1 < reference.size() ? reference[i + 1] : width;
                ref_index = i;
                int d = 0;
                const Mode mode = readMode(in, &d);
                // start clamps a0 to 0 so run lengths are counted from the row start.
                const int64_t start = a0 < 0 ? 0 : a0;
                if (mode == Mode::pass) {
                    a0 = b2;
                } else if (mode == Mode::vertical) {
                    // A change that would fall left of a0 is a bad code.
                    const int64_t a1 = b1 + d;
                    if (a1 < start) {
                        std::snprintf(text, sizeof text, "Bad code word at scanline %d (x %lu)", row,
                                      static_cast<unsigned long>(start));
                        report(messages, text);
                        break;
                    }
                    changes.push_back(a1);
                    a0 = a1;
                    color = !color;
                } else if (mode == Mode::horizontal) {
                    // The first run has a0's colour and the second the other colour, both counted
                    // from start. The colour is not flipped, because after two runs it is back to
                    // a0's. Example: white at the row start with runs 5 and 3 gives changes 5 and
                    // 8, and a0 = 8.
                    const int64_t r1 = readRun(in, color == 0);
                    const int64_t r2 = r1 >= 0 ? readRun(in, color != 0) : r1;
                    // Data that ends inside either run counts as a premature end, not as a bad
                    // code.
                    if (r1 == -2 || r2 == -2) {
                        ended = true;
                        break;
                    }
                    if (r1 < 0 || r2 < 0) {
                        std::snprintf(text, sizeof text, "Bad code word at scanline %d (x %lu)", row,
                                      static_cast<unsigned long>(start));
                        report(messages, text);
                        break;
                    }
                    changes.push_back(start + r1);
                    changes.push_back(start + r1 + r2);
                    a0 = start + r1 + r2;
                } else if (mode == Mode::extension) {
                    std::snprintf(text, sizeof text, "Uncompressed data (not supported) at scanline %d (x %lu)", row,
                                  static_cast<unsigned long>(start));
                    report(messages, text);
                    break;
                } else if (mode == Mode::bad) {
                    std::snprintf(text, sizeof text, "Bad code word at scanline %d (x %lu)", row,
                                  static_cast<unsigned long>(start));
                    report(messages, text);
                    // After a bad code or uncompressed data, the row is repaired and decoding goes
                    // on with the next row from the current bit position. The result stays 0.
                    break;
                } else {  // end of data or the end-of-facsimile block
                    ended = true;
                    break;
                }
            }
            if (ended) {
                std::snprintf(text, sizeof text, "Premature EOF at scanline %d (x %lu)", row,
                              static_cast<unsigned long>(a0 < 0 ? 0 : a0));
                report(messages, text);
            }
            // Runs of the row (white first), then the repair to the width.
            runs.clear();
            // Run lengths are the gaps between successive changes, starting with white at 0.
            int64_t prev = 0;
            for (int64_t c : changes) {
                runs.push_back(c - prev);
                prev = c;
            }
            int64_t total = prev;
            // A pass mode that moved a0 past the last change adds a run in the colour that was
            // still running.
            if (a0 > prev) {
                runs.push_back(a0 - prev);
                total = a0;
            }
            if (total != width) {
                // A row cut short by the end of the data was already reported as a premature EOF,
                // so no second message is written.
                if (!ended) {
                    std::snprintf(text, sizeof text, "%s at scanline %d (got %lu, expected %lu)",
                                  total < width ? "Premature EOL" : "Line length mismatch", row,
                                  static_cast<unsigned long>(total), static_cast<unsigned long>(width));
                    report(messages, text);
                }
                // Whole runs are dropped from the end until the row fits. A short row is then
                // padded with a white run: a zero black run is added first if the last run is
                // white. Example: width 10 with runs 4, 3, 5 becomes 4, 3, 3.
                while (total > width && !runs.empty()) {
                    total -= runs.back();
                    runs.pop_back();
                }
                if (total < width) {
                    if (total < 0) total = 0;
                    if (runs.size() & 1) runs.push_back(0);
                    runs.push_back(width - total);
                }
            }
            // Write the row and make it the reference.
            reference.clear();
            int64_t x = 0;
            const uint64_t base = uint64_t(width) * uint64_t(row);
            // Odd-indexed runs are black and are set at bit base + p of the continuous string.
            // Each run's end, except the last, becomes a changing element for the next row.
            for (size_t k = 0; k < runs.size(); ++k) {
                int64_t end = x + runs[k];
                if (end > width) end = width;
                if (k & 1)
                    for (int64_t p = x; p < end; ++p) {
                        const uint64_t bit = base + uint64_t(p);
                        out[bit >> 3] = uint8_t(out[bit >> 3] | (0x80 >> (bit & 7)));
                    }
                if (k + 1 < runs.size()) reference.push_back(end);
                x = end;
            }
            reference.push_back(width);
            reference.push_back(width);
            // After a premature end, the repaired row is still written before decoding stops.
            if (ended) {
                result = -1;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory returns -1, and the rows written so far are kept.
        report(messages, "No space for Group 3/4 run arrays");
        result = -1;
    }
    *bits = out;
    if (bits_size) *bits_size = out_size;
    return result;
}

}  // namespace qxic_fax
