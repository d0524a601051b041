#include "package/JpegEncoder.h"

#include "package/WatermarkLayout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace jpge3 {

namespace {

enum { M_SOF0 = 0xC0, M_DHT = 0xC4, M_SOI = 0xD8, M_EOI = 0xD9, M_SOS = 0xDA, M_DQT = 0xDB, M_APP0 = 0xE0 };
// Symbol range of each table. optimize_huffman_table counts only the first table_len symbols: 12
// DC categories, and 256 run/size symbols for AC.
enum { DC_LUM_CODES = 12, AC_LUM_CODES = 256, DC_CHROMA_CODES = 12, AC_CHROMA_CODES = 256 };

// Natural position of zig-zag index i (T.81 Figure A.6).
const uint8_t s_zag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                           41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                           30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T.81 Tables K.1 and K.2, in zig-zag order.
const int16_t s_std_lum_quant[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                                     26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                                     56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                                     95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
const int16_t s_std_croma_quant[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// T.81 Tables K.3 to K.6 (bit counts indexed from length 1 at position 1).
const uint8_t s_dc_lum_bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t s_dc_lum_val[DC_LUM_CODES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t s_ac_lum_bits[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t s_ac_lum_val[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t s_dc_chroma_bits[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t s_dc_chroma_val[DC_CHROMA_CODES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t s_ac_chroma_bits[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t s_ac_chroma_val[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// RGB to YCbCr with 16-bit fixed-point JFIF weights.
const int YR = 19595, YG = 38470, YB = 7471, CB_R = -11059, CB_G = -21709, CB_B = 32768, CR_R = 32768, CR_G = -27439,
          CR_B = -5329;

// Takes a chroma value centred on zero, caps it at 127 and shifts it by 128 into a byte. For
// example, pure blue (0,0,255) gives Cb = (255*32768+32768)>>16 = 128, which is capped to 127 and
// stored as 255. Pure yellow (255,255,0) gives (255*-32768+32768)>>16 = -127, stored as 1.
inline uint8_t clamp_chroma(int v) { return static_cast<uint8_t>((v > 127 ? 127 : v) + 128); }
// The three weights add up to 65536, so a grey input keeps its value. White gives
// (255*65536+32768)>>16 = 255.
inline uint8_t rgb_to_y(int r, int g, int b) { return static_cast<uint8_t>((r * YR + g * YG + b * YB + 32768) >> 16); }

// Writes three bytes a pixel (Y, Cb, Cr). step is the source bytes per pixel, 3 or 4, so the
// fourth channel of a 4-channel input is skipped. A count of zero writes nothing.
void rgb_to_ycc(uint8_t* dst, const uint8_t* src, int num_pixels, int step)
{
    for (; num_pixels; dst += 3, src += step, --num_pixels) {
        const int r = src[0], g = src[1], b = src[2];
        dst[0] = rgb_to_y(r, g, b);
        dst[1] = clamp_chroma((r * CB_R + g * CB_G + b * CB_B + 32768) >> 16);
        dst[2] = clamp_chroma((r * CR_R + g * CR_G + b * CR_B + 32768) >> 16);
    }
}

// Luma only, one output byte a pixel, for single-component frames fed with colour input.
void rgb_to_y_line(uint8_t* dst, const uint8_t* src, int num_pixels, int step)
{
    for (; num_pixels; ++dst, src += step, --num_pixels) *dst = rgb_to_y(src[0], src[1], src[2]);
}

// Turns a grey line into the three-byte layout with neutral chroma. 128 becomes 0 after the level
// shift in the block loaders, so the chroma blocks carry no signal.
void y_to_ycc(uint8_t* dst, const uint8_t* src, int num_pixels)
{
    for (; num_pixels; dst += 3, ++src, --num_pixels) {
        dst[0] = *src;
        dst[1] = 128;
        dst[2] = 128;
    }
}

// Forward DCT (Loeffler-Ligtenberg-Moschytz, 13-bit constants); rows keep 2
// extra fractional bits, the result carries the usual factor of 8.
const int CONST_BITS = 13, ROW_BITS = 2;
// Rounds to nearest by adding half of the divisor before the arithmetic shift. For example, x=5
// and n=2 give (5+2)>>2 = 1. n must be at least 1, and the callers use 11 and 5, and 15+3.
inline int32_t dct_descale(int32_t x, int n) { return (x + (int32_t(1) << (n - 1))) >> n; }
// Truncates the first operand to 16 bits before multiplying. The sums passed here must therefore
// lie in int16 range for the product to match the full-width value.
inline int32_t dct_mul(int32_t var, int32_t c) { return static_cast<int32_t>(static_cast<int16_t>(var)) * c; }

// One in-place 8-point pass. s0 and s4 come out as plain sums and differences of the inputs, while
// the other six are multiplied by 2^CONST_BITS through the constants. This is why dct_2d scales
// outputs 0 and 4 differently from the rest.
void dct_1d(int32_t& s0, int32_t& s1, int32_t& s2, int32_t& s3, int32_t& s4, int32_t& s5, int32_t& s6, int32_t& s7)
{
    // Butterfly: sums and differences of the mirrored pairs (0,7), (1,6), (2,5) and (3,4). The
    // sums feed the even outputs and the differences feed the odd ones.
    int32_t t0 = s0 + s7, t7 = s0 - s7, t1 = s1 + s6, t6 = s1 - s6, t2 = s2 + s5, t5 = s2 - s5, t3 = s3 + s4,
            t4 = s3 - s4;
    // Even part: s0 and s4 need only additions, and s2 and s6 share the rotation product u1.
    const int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    int32_t u1 = dct_mul(t12 + t13, 4433);
    s2 = u1 + dct_mul(t13, 6270);
    s6 = u1 + dct_mul(t12, -15137);
    // Odd part: the four differences are combined through z5 and the eight products below into
    // outputs 1, 3, 5 and 7.
    u1 = t4 + t7;
    int32_t u2 = t5 + t6, u3 = t4 + t6, u4 = t5 + t7;
    const int32_t z5 = dct_mul(u3 + u4, 9633);
    t4 = dct_mul(t4, 2446);
    t5 = dct_mul(t5, 16819);
    t6 = dct_mul(t6, 25172);
    t7 = dct_mul(t7, 12299);
    u1 = dct_mul(u1, -7373);
    u2 = dct_mul(u2, -20995);
    u3 = dct_mul(u3, -16069);
    u4 = dct_mul(u4, -3196);
    u3 += z5;
    u4 += z5;
    s0 = t10 + t11;
    s1 = t7 + u1 + u4;
    s3 = t6 + u2 + u3;
    s4 = t10 - t11;
    s5 = t5 + u2 + u4;
    s7 = t4 + u1 + u3;
}

// Transforms the 64 int32 values of p in place, row-major, rows first and then columns. For a flat
// block of value 10, the row pass leaves q[0] = 80*4 = 320 in each row. The column pass then sums
// these to 2560 and descales by 5 bits to 80, so a flat block of value k gets DC = 8k and all
// other coefficients 0.
void dct_2d(int32_t* p)
{
    int32_t* q = p;
    for (int c = 7; c >= 0; --c, q += 8) {
        int32_t s0 = q[0], s1 = q[1], s2 = q[2], s3 = q[3], s4 = q[4], s5 = q[5], s6 = q[6], s7 = q[7];
        dct_1d(s0, s1, s2, s3, s4, s5, s6, s7);
        // The constant-free outputs are only shifted up to the row precision. The others drop
        // CONST_BITS but keep ROW_BITS fractional bits.
        q[0] = s0 * (1 << ROW_BITS);
        q[1] = dct_descale(s1, CONST_BITS - ROW_BITS);
        q[2] = dct_descale(s2, CONST_BITS - ROW_BITS);
        q[3] = dct_descale(s3, CONST_BITS - ROW_BITS);
        q[4] = s4 * (1 << ROW_BITS);
        q[5] = dct_descale(s5, CONST_BITS - ROW_BITS);
        q[6] = dct_descale(s6, CONST_BITS - ROW_BITS);
        q[7] = dct_descale(s7, CONST_BITS - ROW_BITS);
    }
    q = p;
    for (int c = 7; c >= 0; --c, ++q) {
        int32_t s0 = q[0], s1 = q[8], s2 = q[16], s3 = q[24], s4 = q[32], s5 = q[40], s6 = q[48], s7 = q[56];
        dct_1d(s0, s1, s2, s3, s4, s5, s6, s7);
        // The column pass removes the row fraction and three more bits, which leaves the 8k DC
        // scale described above.
        q[0] = dct_descale(s0, ROW_BITS + 3);
        q[8] = dct_descale(s1, CONST_BITS + ROW_BITS + 3);
        q[16] = dct_descale(s2, CONST_BITS + ROW_BITS + 3);
        q[24] = dct_descale(s3, CONST_BITS + ROW_BITS + 3);
        q[32] = dct_descale(s4, ROW_BITS + 3);
        q[40] = dct_descale(s5, CONST_BITS + ROW_BITS + 3);
        q[48] = dct_descale(s6, CONST_BITS + ROW_BITS + 3);
        q[56] = dct_descale(s7, CONST_BITS + ROW_BITS + 3);
    }
}

// Number of bits of |v| (0 for 0).
inline uint32_t bit_length(uint32_t v) { return v ? 32u - static_cast<uint32_t>(__builtin_clz(v)) : 0u; }

// Bit i set where coefficient i is not zero.
inline uint64_t nonzero_mask(const int16_t* c)
{
#ifdef __SSE2__
    // Lane-wise compare with zero, then a signed pack of two 8-lane masks into 16 bytes. Each byte
    // is 0xFF for a zero coefficient, so the byte movemask gives one bit per coefficient.
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8)), zero);
        // Bits 0..15 of the movemask cover coefficients i..i+15, so shifting by i places them at
        // their coefficient indices. The final inversion turns the zero map into the non-zero map.
        zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xFFFFu) << i;
    }
    return ~zeros;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (c[i]) mask |= uint64_t(1) << i;
    return mask;
#endif
}

}  // namespace

// Quality must be 1..100, since compute_quant_table divides by it, and the subsampling must lie
// within the range that open_common's geometry table covers.
bool params::check() const
{
    if (m_quality < 1 || m_quality > 100) return false;
    if (m_subsampling < Y_ONLY || m_subsampling > H2V2) return false;
    return true;
}

// A write into a fixed-capacity buffer is all or nothing. A negative length, or one larger than
// the space left, writes nothing and returns false. The capacity is compared with m_capacity -
// m_written so that m_written + n cannot overflow.
bool memory_stream::put_buf(const void* buf, int len)
{
    if (len < 0) return false;
    const uint32_t n = static_cast<uint32_t>(len);
    if (m_capacity - m_written < n) return false;
    if (n) std::memcpy(m_buf + m_written, buf, n);
    m_written += n;
    return true;
}

// Widens a 64-entry table from int16 to int32 in the same index order.
void copy_quant_table(int32_t* dst, const int16_t* src)
{
    for (int i = 0; i < 64; ++i) dst[i] = src[i];
}

jpeg_encoder::jpeg_encoder() { clear(); }

jpeg_encoder::~jpeg_encoder() { deinit(); }

void jpeg_encoder::deinit() { clear(); }

// Resets every field except m_coefficient_mode. set_coefficient_mode() is called before init(),
// and init() begins with clear(), so the mode chosen before init() survives into it.
void jpeg_encoder::clear()
{
    const bool mode = m_coefficient_mode;
    m_params.m_payload_bits.clear();
    m_params.m_payload_rows.clear();
    m_params.m_payload_columns.clear();
    m_params.m_position_table.clear();
    m_pixel_lines.clear();
    m_coeff_lines.clear();
    m_pStream = nullptr;
    m_num_components = 0;
    std::memset(m_comp_h_samp, 0, sizeof(m_comp_h_samp));
    std::memset(m_comp_v_samp, 0, sizeof(m_comp_v_samp));
    m_image_x = m_image_y = m_image_bpp = m_image_bpl = 0;
    m_image_x_mcu = m_image_y_mcu = m_image_bpl_xlt = m_image_bpl_mcu = 0;
    m_mcus_per_row = m_mcu_x = m_mcu_y = m_line_values = 0;
    std::memset(m_quantization_tables, 0, sizeof(m_quantization_tables));
    m_mcu_y_ofs = 0;
    std::memset(m_sample_array, 0, sizeof(m_sample_array));
    std::memset(m_coefficient_array, 0, sizeof(m_coefficient_array));
    m_block_source = nullptr;
    std::memset(m_last_dc_val, 0, sizeof(m_last_dc_val));
    std::memset(m_huff_count, 0, sizeof(m_huff_count));
    std::memset(m_huff_codes, 0, sizeof(m_huff_codes));
    std::memset(m_huff_code_sizes, 0, sizeof(m_huff_code_sizes));
    std::memset(m_huff_bits, 0, sizeof(m_huff_bits));
    std::memset(m_huff_val, 0, sizeof(m_huff_val));
    m_bit_buffer = 0;
    m_bits_in = 0;
    // A free count equal to the buffer size means the output buffer is empty.
    m_out_buf_left = sizeof(m_out_buf);
    m_all_stream_writes_succeeded = true;
    m_coding_failed = false;
    m_pass_num = 0;
    m_cb_row = m_cb_col = m_cb_tot = 0;
    m_coefficient_mode = mode;
}

// ---------------------------------------------------------------- output

void jpeg_encoder::flush_output_buffer()
{
    // Writes only when the buffer holds bytes. After the first failed write the && short-circuits,
    // so put_buf is not called again. The buffer is still reset, so later bytes are dropped.
    if (m_out_buf_left != sizeof(m_out_buf))
        m_all_stream_writes_succeeded =
            m_all_stream_writes_succeeded &&
            m_pStream->put_buf(m_out_buf, static_cast<int>(sizeof(m_out_buf) - m_out_buf_left));
    m_out_buf_left = sizeof(m_out_buf);
}

// Flushes as soon as the last free byte is used, so the buffer never stays full between calls.
void jpeg_encoder::emit_byte(uint8_t i)
{
    m_out_buf[sizeof(m_out_buf) - m_out_buf_left] = i;
    if (--m_out_buf_left == 0) flush_output_buffer();
}

// Writes the whole bytes of the bit buffer, each 0xFF followed by a stuffed 0.
void jpeg_encoder::put_whole_bytes()
{
    // Takes whole bytes from the top of the pending bits. Only the low m_bits_in bits of
    // m_bit_buffer are meaningful, and the cast to uint8_t drops everything above the byte being
    // taken. Fewer than 8 bits stay pending.
    while (m_bits_in >= 8) {
        const uint8_t c = static_cast<uint8_t>(m_bit_buffer >> (m_bits_in - 8));
        emit_byte(c);
        if (c == 0xFF) emit_byte(0);
        m_bits_in -= 8;
    }
}

// Up to 32 bits at a time; bytes leave in groups of four once 32 bits are held.
inline void jpeg_encoder::put_bits(uint32_t bits, uint32_t len)
{
    // len may be 32: the mask is built in 64 bits, so (1<<32)-1 keeps all 32 bits. The new bits go
    // below the pending ones.
    m_bit_buffer = (m_bit_buffer << len) | (bits & static_cast<uint32_t>((uint64_t(1) << len) - 1u));
    m_bits_in += len;
    if (m_bits_in < 32) return;
    // The top 32 pending bits, which are the next four output bytes.
    const uint32_t word = static_cast<uint32_t>(m_bit_buffer >> (m_bits_in - 32));
    const uint32_t inverted = ~word;  // a zero byte here is an 0xFF byte of the word
    // Zero-byte test on the inverted word, which detects any 0xFF byte. For example, word
    // 0x12FF3456 inverts to 0xED00CBA9, whose 00 byte sets the flag. Such words take the byte
    // path, which stuffs a zero after each 0xFF.
    const bool has_ff = ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
    // More than 4 free bytes are required so the fast path never fills the buffer to zero.
    // emit_byte is the only place that flushes.
    if (!has_ff && m_out_buf_left > 4) {
        uint8_t* out = m_out_buf + (sizeof(m_out_buf) - m_out_buf_left);
        out[0] = static_cast<uint8_t>(word >> 24);
        out[1] = static_cast<uint8_t>(word >> 16);
        out[2] = static_cast<uint8_t>(word >> 8);
        out[3] = static_cast<uint8_t>(word);
        m_out_buf_left -= 4;
        m_bits_in -= 32;
        return;
    }
    put_whole_bytes();
}

// Big-endian, as every JPEG segment field is.
void jpeg_encoder::emit_word(unsigned i)
{
    emit_byte(static_cast<uint8_t>(i >> 8));
    emit_byte(static_cast<uint8_t>(i & 0xFF));
}

void jpeg_encoder::emit_marker(int marker)
{
    emit_byte(0xFF);
    emit_byte(static_cast<uint8_t>(marker));
}

// APP0 length 16 covers the length field, "JFIF" with its terminating zero, the version, the unit
// byte, both densities and both thumbnail sizes. The byte count must match the fields emitted
// below.
void jpeg_encoder::emit_jfif_app0()
{
    emit_marker(M_APP0);
    emit_word(2 + 4 + 1 + 2 + 1 + 2 + 2 + 1 + 1);
    emit_byte('J');
    emit_byte('F');
    emit_byte('I');
    emit_byte('F');
    emit_byte(0);
    emit_byte(1);  // version 1.01
    emit_byte(1);
    emit_byte(0);  // no density unit
    emit_word(1);
    emit_word(1);
    emit_byte(0);  // no thumbnail
    emit_byte(0);
}

// One table for grey and two for colour: id 0 for luma and id 1 for chroma. Length 67 is 2 + 1 +
// 64. The high nibble of the id byte is 0 (8-bit precision), so every entry must fit a byte, which
// jpg_open checks and compute_quant_table clamps. Entries go out in stored index order, the order
// load_quantized_coefficients divides by.
void jpeg_encoder::emit_dqt()
{
    for (int i = 0; i < (m_num_components == 3 ? 2 : 1); ++i) {
        emit_marker(M_DQT);
        emit_word(64 + 1 + 2);
        emit_byte(static_cast<uint8_t>(i));
        for (int j = 0; j < 64; ++j) emit_byte(static_cast<uint8_t>(m_quantization_tables[i][j]));
    }
}

// Length is 8 + 3 per component. Components get ids 1..n, which emit_sos must repeat. Component 0
// uses quant table 0 and the others use table 1 (the i > 0 byte).
void jpeg_encoder::emit_sof()
{
    emit_marker(M_SOF0);
    emit_word(3 * m_num_components + 2 + 5 + 1);
    emit_byte(8);
    emit_word(static_cast<unsigned>(m_image_y));
    emit_word(static_cast<unsigned>(m_image_x));
    emit_byte(static_cast<uint8_t>(m_num_components));
    for (int i = 0; i < m_num_components; ++i) {
        emit_byte(static_cast<uint8_t>(i + 1));
        emit_byte(static_cast<uint8_t>((m_comp_h_samp[i] << 4) + m_comp_v_samp[i]));
        emit_byte(i > 0);
    }
}

// bits[1..16] are the code counts per length, so the values emitted number their sum. The
// class/index byte puts the AC flag in the high nibble, so DC 0, DC 1, AC 0 and AC 1 are 0x00,
// 0x01, 0x10 and 0x11.
void jpeg_encoder::emit_dht(const uint8_t* bits, const uint8_t* val, int index, bool ac_flag)
{
    emit_marker(M_DHT);
    int length = 0;
    for (int i = 1; i <= 16; ++i) length += bits[i];
    emit_word(static_cast<unsigned>(length + 2 + 1 + 16));
    emit_byte(static_cast<uint8_t>(index + (ac_flag << 4)));
    for (int i = 1; i <= 16; ++i) emit_byte(bits[i]);
    for (int i = 0; i < length; ++i) emit_byte(val[i]);
}

// Table slots are 0 for DC luma, 1 for DC chroma, 2 for AC luma and 3 for AC chroma: slot = 2*ac +
// chroma. The chroma pair is written only for three-component frames.
void jpeg_encoder::emit_dhts()
{
    emit_dht(m_huff_bits[0 + 0], m_huff_val[0 + 0], 0, false);
    emit_dht(m_huff_bits[2 + 0], m_huff_val[2 + 0], 0, true);
    if (m_num_components == 3) {
        emit_dht(m_huff_bits[0 + 1], m_huff_val[0 + 1], 1, false);
        emit_dht(m_huff_bits[2 + 1], m_huff_val[2 + 1], 1, true);
    }
}

// Length is 6 + 2 per component. Luma uses DC/AC tables 0/0 and chroma uses 1/1 (0x11). Ss=0,
// Se=63 and Ah/Al=0 select one full-spectrum sequential scan.
void jpeg_encoder::emit_sos()
{
    emit_marker(M_SOS);
    emit_word(static_cast<unsigned>(2 * m_num_components + 2 + 1 + 3));
    emit_byte(static_cast<uint8_t>(m_num_components));
    for (int i = 0; i < m_num_components; ++i) {
        emit_byte(static_cast<uint8_t>(i + 1));
        emit_byte(i == 0 ? 0x00 : 0x11);
    }
    emit_byte(0);
    emit_byte(63);
    emit_byte(0);
}

// Header order SOI, APP0, DQT, SOF0, DHT, SOS; entropy-coded data follows directly.
// second_pass_init calls this, so one-pass encoding writes the headers at open time and two-pass
// encoding writes them after counting.
void jpeg_encoder::emit_markers()
{
    emit_marker(M_SOI);
    emit_jfif_app0();
    emit_dqt();
    emit_sof();
    emit_dhts();
    emit_sos();
}

// ---------------------------------------------------------------- tables

void jpeg_encoder::compute_huffman_table(uint32_t* codes, uint8_t* code_sizes, const uint8_t* bits, const uint8_t* val)
{
    // Builds canonical codes: sizes are listed by length, codes are numbered consecutively within
    // a length and doubled when the length grows. With counts of 0, 2 and 1 for lengths 1, 2 and
    // 3, the codes are 00, 01 and 100. Symbols absent from val keep size 0, which put_coded
    // refuses. An all-zero count list leaves every size 0.
    uint8_t huff_size[257];
    uint32_t huff_code[257];
    int p = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 1; i <= bits[l]; ++i) huff_size[p++] = static_cast<uint8_t>(l);
    // The zero terminator ends the code assignment loop below.
    huff_size[p] = 0;
    const int last_p = p;
    uint32_t code = 0;
    int si = huff_size[0];
    p = 0;
    while (huff_size[p]) {
        while (huff_size[p] == si) huff_code[p++] = code++;
        code <<= 1;
        ++si;
    }
    std::memset(codes, 0, sizeof(codes[0]) * 256);
    std::memset(code_sizes, 0, sizeof(code_sizes[0]) * 256);
    for (p = 0; p < last_p; ++p) {
        codes[val[p]] = huff_code[p];
        code_sizes[val[p]] = huff_size[p];
    }
}

// Code lengths from symbol counts by the procedure of T.81 Annex K.2: a
// reserved symbol keeps the all-ones code out, lengths are limited to 16.
void jpeg_encoder::optimize_huffman_table(int table_num, int table_len)
{
    int64_t freq[257];
    int codesize[257];
    int others[257];
    for (int i = 0; i < 257; ++i) {
        freq[i] = i < table_len ? m_huff_count[table_num][i] : 0;
        codesize[i] = 0;
        others[i] = -1;
    }
    freq[256] = 1;
    for (;;) {
        int c1 = -1, c2 = -1;
        int64_t v = INT64_MAX;
        // Least frequent live entry. The <= makes the last of equal counts win.
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v) {
                v = freq[i];
                c1 = i;
            }
        v = INT64_MAX;
        // Second least frequent, which must be a different entry. When no second entry remains the
        // tree is complete.
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v && i != c1) {
                v = freq[i];
                c2 = i;
            }
        if (c2 < 0) break;
        // c1 absorbs c2. Every symbol on either chain goes one level deeper, and c2's chain is
        // appended to c1's through others.
        freq[c1] += freq[c2];
        freq[c2] = 0;
        ++codesize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codesize[c1];
        }
        others[c1] = c2;
        ++codesize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codesize[c2];
        }
    }
    // Counts per code length. Lengths above 32 are counted as 32 before the length limiting below.
    int bits[33] = {};
    for (int i = 0; i <= 256; ++i)
        if (codesize[i]) ++bits[std::min(codesize[i], 32)];
    // For each length above 16: two codes of length i are removed, one is added at i-1, and a
    // shorter code at j is split into two at j+1. This keeps a complete code while no code exceeds
    // 16 bits.
    for (int i = 32; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    int i = 16;
    while (i > 0 && bits[i] == 0) --i;
    if (i > 0) bits[i]--;  // the reserved symbol
    std::memset(m_huff_bits[table_num], 0, sizeof(m_huff_bits[table_num]));
    for (int l = 1; l <= 16; ++l) m_huff_bits[table_num][l] = static_cast<uint8_t>(bits[l]);
    int p = 0;
    // Symbols sorted by code length and, within a length, by value, matching the canonical
    // assignment in compute_huffman_table. The reserved symbol 256 is not listed.
    for (int size = 1; size <= 32; ++size)
        for (int s = 0; s < 256; ++s)
            if (codesize[s] == size && p < 256) m_huff_val[table_num][p++] = static_cast<uint8_t>(s);
}

void jpeg_encoder::compute_quant_table(int32_t* dst, const int16_t* src)
{
    // Quality scales the reference tables in percent: below 50 by 5000/quality, else by 200 -
    // 2*quality. At quality 75 the scale is 50, so an entry of 16 becomes (16*50+50)/100 = 8. At
    // quality 100 the scale is 0 and every entry clamps to 1. The clamp to 1..255 keeps the DQT
    // bytes valid and the divisors non-zero.
    const int32_t q = m_params.m_quality < 50 ? 5000 / m_params.m_quality : 200 - m_params.m_quality * 2;
    for (int i = 0; i < 64; ++i) {
        int32_t j = (src[i] * q + 50) / 100;
        dst[i] = std::min<int32_t>(std::max<int32_t>(j, 1), 255);
    }
}

// Resets everything a pass depends on: pending bits, DC predictors, the line slot and the MCU
// counters. This way both passes give each block the same predictor and the same watermark
// position.
void jpeg_encoder::first_pass_init()
{
    m_bit_buffer = 0;
    m_bits_in = 0;
    std::memset(m_last_dc_val, 0, sizeof(m_last_dc_val));
    m_mcu_y_ofs = 0;
    m_cb_row = m_cb_col = m_cb_tot = 0;
    m_pass_num = 1;
}

// Turns m_huff_bits/m_huff_val (standard or optimised) into per-symbol codes, resets the pass
// state and writes the headers. Chroma tables are built only for colour frames. The pass number is
// set to 2 after first_pass_init sets it to 1.
bool jpeg_encoder::second_pass_init()
{
    compute_huffman_table(m_huff_codes[0 + 0], m_huff_code_sizes[0 + 0], m_huff_bits[0 + 0], m_huff_val[0 + 0]);
    compute_huffman_table(m_huff_codes[2 + 0], m_huff_code_sizes[2 + 0], m_huff_bits[2 + 0], m_huff_val[2 + 0]);
    if (m_num_components > 1) {
        compute_huffman_table(m_huff_codes[0 + 1], m_huff_code_sizes[0 + 1], m_huff_bits[0 + 1], m_huff_val[0 + 1]);
        compute_huffman_table(m_huff_codes[2 + 1], m_huff_code_sizes[2 + 1], m_huff_bits[2 + 1], m_huff_val[2 + 1]);
    }
    first_pass_init();
    emit_markers();
    m_pass_num = 2;
    return true;
}

// ---------------------------------------------------------------- opening

bool jpeg_encoder::open_common(int p_x_res, int p_y_res)
{
    // Components, luma sampling and MCU size by subsampling (chroma is always 1x1).
    static const struct {
        // Indexed by m_subsampling in the order Y_ONLY, H1V1, H2V1, H2V2. Chroma is always sampled
        // 1x1, so the luma factors alone set the MCU size.
        int components, h, v;
    } geometry[4] = {{1, 1, 1}, {3, 1, 1}, {3, 2, 1}, {3, 2, 2}};
    const auto& g = geometry[m_params.m_subsampling];
    m_num_components = g.components;
    m_comp_h_samp[0] = static_cast<uint8_t>(g.h);
    m_comp_v_samp[0] = static_cast<uint8_t>(g.v);
    m_mcu_x = 8 * g.h;
    m_mcu_y = 8 * g.v;
    m_comp_h_samp[1] = m_comp_v_samp[1] = 1;
    m_comp_h_samp[2] = m_comp_v_samp[2] = 1;
    m_image_x = p_x_res;
    m_image_y = p_y_res;
    // Rounds up to whole MCUs with a mask, which needs m_mcu_x and m_mcu_y to be powers of two (8
    // or 16). Width 100 with 16-pixel MCUs gives 115 & ~15 = 112.
    m_image_x_mcu = (m_image_x + m_mcu_x - 1) & ~(m_mcu_x - 1);
    m_image_y_mcu = (m_image_y + m_mcu_y - 1) & ~(m_mcu_y - 1);
    m_image_bpl_xlt = m_image_x * m_num_components;
    m_image_bpl_mcu = m_image_x_mcu * m_num_components;
    m_mcus_per_row = m_image_x_mcu / m_mcu_x;

    // The watermark needs its header texts whole and a payload bit for every
    // position the table names.
    if (m_params.m_signature_bits.size() != Quelix::kWatermarkSignatureBits ||
        m_params.m_version_bits.size() != Quelix::kWatermarkVersionBits ||
        m_params.m_length_bits.size() != Quelix::kWatermarkLengthBits)
        return false;
    // A payload component other than -1 turns on payload embedding. The position table then needs
    // one entry per MCU of the padded grid, and each entry of 0 or more must index an existing
    // payload bit. Negative entries carry no bit.
    if (m_params.m_payload_component != -1) {
        const int64_t mcus = static_cast<int64_t>(m_mcus_per_row) * (m_image_y_mcu / m_mcu_y);
        if (static_cast<int64_t>(m_params.m_position_table.size()) < mcus) return false;
        for (int32_t e : m_params.m_position_table)
            if (e >= 0 && static_cast<size_t>(e) >= m_params.m_payload_bits.size()) return false;
    }

    // Two-pass: counts are cleared and pass one starts without any output. One-pass: the standard
    // tables are copied in and the headers are written now. In two-pass mode nothing has been
    // written yet, so the result below stays true.
    if (m_params.m_two_pass_flag) {
        std::memset(m_huff_count, 0, sizeof(m_huff_count));
        first_pass_init();
    } else {
        std::memcpy(m_huff_bits[0 + 0], s_dc_lum_bits, 17);
        std::memcpy(m_huff_val[0 + 0], s_dc_lum_val, DC_LUM_CODES);
        std::memcpy(m_huff_bits[2 + 0], s_ac_lum_bits, 17);
        std::memcpy(m_huff_val[2 + 0], s_ac_lum_val, sizeof(s_ac_lum_val));
        std::memcpy(m_huff_bits[0 + 1], s_dc_chroma_bits, 17);
        std::memcpy(m_huff_val[0 + 1], s_dc_chroma_val, DC_CHROMA_CODES);
        std::memcpy(m_huff_bits[2 + 1], s_ac_chroma_bits, 17);
        std::memcpy(m_huff_val[2 + 1], s_ac_chroma_val, sizeof(s_ac_chroma_val));
        if (!second_pass_init()) return false;
    }
    return m_all_stream_writes_succeeded;
}

bool jpeg_encoder::jpg_open(int p_x_res, int p_y_res)
{
    // Coefficient input has no 4:2:2 block loader, so H2V1 is refused here. The pixel path still
    // accepts it.
    if (m_params.m_subsampling == H2V1) return false;  // no coefficient loader for 4:2:2 chroma
    // In coefficient mode these tables only go into the DQT segments: load_quantized_coefficients
    // copies the coefficients without dividing by them. With m_no_chroma_discrim_flag, chroma
    // reuses the luma table.
    for (int i = 0; i < 64; ++i) {
        const int32_t luma = m_params.m_luma_quant[i];
        const int32_t chroma = m_params.m_no_chroma_discrim_flag ? luma : m_params.m_chroma_quant[i];
        if (luma < 0 || luma > 255 || chroma < 0 || chroma > 255) return false;  // one-byte DQT entries
        m_quantization_tables[0][i] = luma;
        m_quantization_tables[1][i] = chroma;
    }
    // Lines of the padded grid, 3 values a position.
    m_line_values = 3;
    // Coefficient lines hold three int16 values (Y, Cb, Cr) per position of the padded grid. There
    // are 16 lines, the tallest MCU. The width is rounded to 16 so any MCU width fits.
    const int x_mcu = (p_x_res + 15) & ~15;
    m_coeff_lines.init(static_cast<size_t>(x_mcu) * 3, 16);
    return open_common(p_x_res, p_y_res);
}

bool jpeg_encoder::jpg_open_from_pixels(int p_x_res, int p_y_res, int /*src_channels*/)
{
    // The pixel path divides by these scaled reference tables and writes the same tables to DQT.
    compute_quant_table(m_quantization_tables[0], s_std_lum_quant);
    compute_quant_table(m_quantization_tables[1],
                        m_params.m_no_chroma_discrim_flag ? s_std_lum_quant : s_std_croma_quant);
    const int comps = m_params.m_subsampling == Y_ONLY ? 1 : 3;
    m_line_values = comps;
    const int x_mcu = (p_x_res + 15) & ~15;
    m_pixel_lines.init(static_cast<size_t>(x_mcu) * comps, 16);
    return open_common(p_x_res, p_y_res);
}

// Coefficient mode accepts only 3-channel input. m_image_bpl is the byte length of one pixel
// source line.
bool jpeg_encoder::init(output_stream* stream, int width, int height, int channels, const params& comp_params)
{
    clear();
    if (!stream || width < 1 || height < 1) return false;
    if (channels != 1 && channels != 3 && channels != 4) return false;
    if (!comp_params.check()) return false;
    if (m_coefficient_mode && channels != 3) return false;
    m_pStream = stream;
    m_params = comp_params;
    m_image_bpp = channels;
    m_image_bpl = width * channels;
    return m_coefficient_mode ? jpg_open(width, height) : jpg_open_from_pixels(width, height, channels);
}

// ---------------------------------------------------------------- loading

void jpeg_encoder::load_mcu(const void* src)
{
    // Each call stores one source line into slot m_mcu_y_ofs of the line buffer. Once m_mcu_y
    // lines are stored the MCU row is coded and the slot index restarts.
    if (m_coefficient_mode) {
        int16_t* dst = m_coeff_lines.line[m_mcu_y_ofs];
        // Coefficient lines are copied at the padded width (m_image_x_mcu positions, 3 values
        // each), so the caller's lines must already cover the padded grid.
        std::memcpy(dst, src, sizeof(int16_t) * static_cast<size_t>(m_image_x_mcu) * 3);
    } else {
        const uint8_t* s = static_cast<const uint8_t*>(src);
        uint8_t* dst = m_pixel_lines.line[m_mcu_y_ofs];
        if (m_num_components == 1) {
            if (m_image_bpp == 4)
                rgb_to_y_line(dst, s, m_image_x, 4);
            else if (m_image_bpp == 3)
                rgb_to_y_line(dst, s, m_image_x, 3);
            else
                std::memcpy(dst, s, static_cast<size_t>(m_image_x));
            // The last real pixel is repeated across the padding so edge blocks contain no
            // undefined samples.
            for (int i = m_image_x; i < m_image_x_mcu; ++i) dst[i] = dst[m_image_x - 1];
        } else {
            if (m_image_bpp == 4)
                rgb_to_ycc(dst, s, m_image_x, 4);
            else if (m_image_bpp == 3)
                rgb_to_ycc(dst, s, m_image_x, 3);
            else
                y_to_ycc(dst, s, m_image_x);
            for (int i = m_image_x; i < m_image_x_mcu; ++i) {
                dst[i * 3 + 0] = dst[(m_image_x - 1) * 3 + 0];
                dst[i * 3 + 1] = dst[(m_image_x - 1) * 3 + 1];
                dst[i * 3 + 2] = dst[(m_image_x - 1) * 3 + 2];
            }
        }
    }
    // The MCU row counter advances here. process_mcu_row advances only the column and total
    // counters.
    if (++m_mcu_y_ofs == m_mcu_y) {
        process_mcu_row();
        m_mcu_y_ofs = 0;
        ++m_cb_row;
    }
}

// The 64 coefficients of a block lie on its 8x8 positions of the grid: position (u,v) inside the
// block holds natural index v*8+u of component c. x is the block's first position column and y the
// line offset (0 or 8) within the MCU row.
void jpeg_encoder::load_coeffs_8_8(int x, int y, int c)
{
    for (int v = 0; v < 8; ++v) {
        const int16_t* line = m_coeff_lines.line[y + v] + static_cast<size_t>(x) * 3 + c;
        for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = line[u * 3];
    }
}

// For 4:2:0 chroma in coefficient mode, the chroma block's coefficient (u,v) sits at position (2u,
// 2v) of the 16x16 MCU. The other positions of that component are not read.
void jpeg_encoder::load_coeffs_16_8(int x, int c)
{
    for (int v = 0; v < 8; ++v) {
        const int16_t* line = m_coeff_lines.line[2 * v] + static_cast<size_t>(x) * 3 + c;
        for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = line[2 * u * 3];
    }
}

// The pointer is consumed, and then cleared, by the next load_quantized_coefficients. While it is
// set it takes priority over m_sample_array.
void jpeg_encoder::load_coeffs_block(const int16_t* block) { m_block_source = block; }

// Samples are level-shifted by 128 so they are centred on zero before the DCT. Lines hold three
// interleaved components, hence the stride of 3.
void jpeg_encoder::load_block_8_8(int x, int y, int c)
{
    for (int v = 0; v < 8; ++v) {
        const uint8_t* line = m_pixel_lines.line[y + v] + static_cast<size_t>(x) * 3 + c;
        for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = line[u * 3] - 128;
    }
}

void jpeg_encoder::load_block_8_8_grey(int x)
{
    for (int v = 0; v < 8; ++v) {
        // Coefficient lines keep three values a position even for a grey frame, so only the first
        // of each triple is read.
        if (m_coefficient_mode) {
            const int16_t* line = m_coeff_lines.line[v] + static_cast<size_t>(x) * 3;
            for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = line[u * 3];
        } else {
            const uint8_t* line = m_pixel_lines.line[v] + x;
            for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = line[u] - 128;
        }
    }
}

// 2x2 chroma average. The rounding bias alternates 0/2 by column and swaps each row, a
// checkerboard of rounding down and rounding half up. For example, a sum of 10 gives 2 with bias 0
// and 3 with bias 2.
void jpeg_encoder::load_block_16_8(int x, int c)
{
    int a = 0, b = 2;
    for (int v = 0; v < 8; ++v) {
        const uint8_t* p1 = m_pixel_lines.line[2 * v] + static_cast<size_t>(x) * 3 + c;
        const uint8_t* p2 = m_pixel_lines.line[2 * v + 1] + static_cast<size_t>(x) * 3 + c;
        for (int u = 0; u < 8; ++u) {
            const int bias = (u & 1) ? b : a;
            m_sample_array[v * 8 + u] = ((p1[6 * u] + p1[6 * u + 3] + p2[6 * u] + p2[6 * u + 3] + bias) >> 2) - 128;
        }
        std::swap(a, b);
    }
}

// Horizontal pair average for 4:2:1 (H2V1) chroma, rounding down. Only the first 8 lines are read.
void jpeg_encoder::load_block_16_8_8(int x, int c)
{
    for (int v = 0; v < 8; ++v) {
        const uint8_t* p = m_pixel_lines.line[v] + static_cast<size_t>(x) * 3 + c;
        for (int u = 0; u < 8; ++u) m_sample_array[v * 8 + u] = ((p[6 * u] + p[6 * u + 3]) >> 1) - 128;
    }
}

// ---------------------------------------------------------------- coding

void jpeg_encoder::force_parity(char wanted, int32_t candidate)
{
    // Parity of the absolute sum of all 64 quantised coefficients; |-3| % 2 = 1. A sum of 7 with
    // wanted '0' needs a change. Changing any one coefficient by one flips the parity.
    int32_t sum = 0;
    for (int i = 0; i < 64; ++i) sum += m_coefficient_array[i];
    const int parity = std::abs(sum) % 2;
    const int bit = wanted == '0' ? 0 : 1;
    if (parity == bit) return;
    // Coefficient mode raises the DC by one. A DC already at INT16_MAX cannot be raised and marks
    // the coding as failed.
    if (m_coefficient_mode) {
        if (m_coefficient_array[0] == INT16_MAX) {
            m_coding_failed = true;
            return;
        }
        m_coefficient_array[0] = static_cast<int16_t>(m_coefficient_array[0] + 1);
    } else {
        // Pixel mode lowers the coefficient load_quantized_coefficients chose as candidate. That
        // is index 0 (the DC) when no coefficient was chosen.
        m_coefficient_array[candidate] = static_cast<int16_t>(m_coefficient_array[candidate] - 1);
    }
}

void jpeg_encoder::load_quantized_coefficients(int component_num)
{
    int32_t candidate = 0;
    if (m_block_source) {  // a block handed over whole (process_blocks)
        // Whole blocks arrive in natural order and are reordered to zig-zag through s_zag.
        for (int i = 0; i < 64; ++i) m_coefficient_array[i] = m_block_source[s_zag[i]];
        m_block_source = nullptr;
    } else if (m_coefficient_mode) {
        for (int i = 0; i < 64; ++i) m_coefficient_array[i] = static_cast<int16_t>(m_sample_array[s_zag[i]]);
    } else {
        // Table 0 for luma and table 1 for both chroma components.
        const int32_t* q = m_quantization_tables[component_num > 0];
        float best = 0.0f;
        for (int i = 0; i < 64; ++i) {
            const int32_t j = m_sample_array[s_zag[i]];
            const int32_t half = q[i] >> 1;
            const int32_t mag = j < 0 ? -j : j;
            // Rounding to nearest by (mag + half) / q. With q = 16: mag 7 gives 15 < 16, so 0; mag
            // 8 gives 1; mag 30 gives 38/16 = 2 with fraction 0.375. Only coefficients that round
            // to non-zero compete as parity candidates, and the largest fraction wins.
            if (mag + half < q[i]) {
                m_coefficient_array[i] = 0;
                continue;
            }
            const int32_t quantised = (mag + half) / q[i];
            m_coefficient_array[i] = static_cast<int16_t>(j < 0 ? -quantised : quantised);
            const float f = static_cast<float>(mag + half) / static_cast<float>(q[i]) - static_cast<float>(quantised);
            if (f > best) {
                best = f;
                candidate = i;
            }
        }
    }
    const int n = m_cb_tot;
    // m_cb_tot counts MCUs, so the header bits go to the first kWatermarkHeaderBits MCUs. Their
    // first 40 take signature bits, the next 8 version bits and the rest length bits. Every luma
    // block of such an MCU is forced to the same bit.
    if (component_num == 0 && n < Quelix::kWatermarkHeaderBits) {
        char wanted;
        if (n < 40)
            wanted = m_params.m_signature_bits[static_cast<size_t>(n)];
        else if (n < 48)
            wanted = m_params.m_version_bits[static_cast<size_t>(n - 40)];
        else
            wanted = m_params.m_length_bits[static_cast<size_t>(n - 48)];
        force_parity(wanted, candidate);
    }
    // Payload component 3 forces every component, any other value only the one with that number.
    // The table is indexed by MCU (row * MCUs per row + column). When both header and payload
    // apply to a block, the payload call comes second and sets the final parity.
    if (m_params.m_payload_component == 3 || m_params.m_payload_component == component_num) {
        const int64_t at = static_cast<int64_t>(m_cb_row) * m_mcus_per_row + m_cb_col;
        if (at >= 0 && at < static_cast<int64_t>(m_params.m_position_table.size())) {
            const int32_t entry = m_params.m_position_table[static_cast<size_t>(at)];
            if (entry >= 0) force_parity(m_params.m_payload_bits[static_cast<size_t>(entry)], candidate);
        }
    }
}

// Counts the symbols pass two will code, mirroring its DC and AC steps, so the optimised tables
// cover every symbol used. Components from 3 up are ignored.
void jpeg_encoder::code_coefficients_pass_one(int component_num)
{
    if (component_num >= 3) return;
    uint32_t* dc_count = component_num ? m_huff_count[0 + 1] : m_huff_count[0 + 0];
    uint32_t* ac_count = component_num ? m_huff_count[2 + 1] : m_huff_count[2 + 0];
    // The DC is coded as the difference from the previous block of the same component. The
    // predictor is updated here, so first_pass_init must reset it before pass two.
    const int32_t temp1 = m_coefficient_array[0] - m_last_dc_val[component_num];
    m_last_dc_val[component_num] = m_coefficient_array[0];
    const uint32_t nbits = bit_length(static_cast<uint32_t>(std::abs(temp1)));
    // Categories above 15 have no symbol in the DC tables, so such a block fails the coding.
    if (nbits > 15) {
        m_coding_failed = true;
        return;
    }
    dc_count[nbits]++;
    int run_len = 0;
    for (int i = 1; i < 64; ++i) {
        const int32_t v = m_coefficient_array[i];
        if (v == 0) {
            ++run_len;
            continue;
        }
        // Each 16 zeros before a non-zero coefficient cost one ZRL symbol (0xF0).
        while (run_len >= 16) {
            ac_count[0xF0]++;
            run_len -= 16;
        }
        const uint32_t size = bit_length(static_cast<uint32_t>(std::abs(v)));
        if (size > 15) {
            m_coding_failed = true;
            return;
        }
        ac_count[(run_len << 4) + size]++;
        run_len = 0;
    }
    // Trailing zeros end with one EOB symbol (0).
    if (run_len) ac_count[0]++;
}

void jpeg_encoder::code_coefficients_pass_two(int component_num)
{
    // Luma uses slots 0 (DC) and 2 (AC), chroma uses 1 and 3, the same layout emit_dhts writes.
    const int dc = component_num ? 1 : 0, ac = component_num ? 3 : 2;
    const uint32_t* dc_codes = m_huff_codes[dc];
    const uint8_t* dc_sizes = m_huff_code_sizes[dc];
    const uint32_t* ac_codes = m_huff_codes[ac];
    const uint8_t* ac_sizes = m_huff_code_sizes[ac];
    // A symbol's code followed by `size` bits of the value (the value minus one
    // when negative), in one write; a symbol without a code cannot be coded.
    const auto put_coded = [&](const uint32_t* codes, const uint8_t* sizes, uint32_t symbol, int32_t value,
                               uint32_t size) {
        const uint32_t code_size = sizes[symbol];
        if (code_size == 0) {
            m_coding_failed = true;
            return false;
        }
        // A negative value is sent as value-1 cut to size bits, its one's complement. -3 with size
        // 2 gives -4 & 3 = 00, and 3 gives 11. The combined write is at most 16 + 15 = 31 bits,
        // within put_bits' 32.
        const uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << size) - 1u);
        put_bits((codes[symbol] << size) | bits, code_size + size);
        return true;
    };
    const int32_t diff = m_coefficient_array[0] - m_last_dc_val[component_num];
    m_last_dc_val[component_num] = m_coefficient_array[0];
    const uint32_t nbits = bit_length(static_cast<uint32_t>(diff < 0 ? -diff : diff));
    if (nbits > 15 || !put_coded(dc_codes, dc_sizes, nbits, diff, nbits)) {
        m_coding_failed = true;
        return;
    }
    // The AC coefficients by their non-zero positions; zeros are counted, not visited.
    uint64_t nonzero = nonzero_mask(m_coefficient_array) & ~uint64_t(1);
    int last = 0;
    while (nonzero) {
        // The lowest set bit is the next non-zero index, and run_len counts the zeros since the
        // last one. Non-zero coefficients at 1 and 20 give runs of 0 and 18, and 18 becomes one
        // ZRL plus run 2.
        const int i = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        const int32_t v = m_coefficient_array[i];
        int run_len = i - last - 1;
        last = i;
        for (; run_len >= 16; run_len -= 16)
            if (!put_coded(ac_codes, ac_sizes, 0xF0, 0, 0)) return;
        const uint32_t size = bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
        if (size > 15 || !put_coded(ac_codes, ac_sizes, (static_cast<uint32_t>(run_len) << 4) + size, v, size)) {
            m_coding_failed = true;
            return;
        }
    }
    // EOB is sent only when the last non-zero coefficient comes before index 63. If EOB has no
    // code, put_coded itself marks the failure.
    if (last != 63) put_coded(ac_codes, ac_sizes, 0, 0, 0);
}

void jpeg_encoder::code_block(int component_num)
{
    // The DCT runs in place on m_sample_array and only for pixel input. Coefficient blocks go
    // straight to reordering.
    if (!m_coefficient_mode) dct_2d(m_sample_array);
    load_quantized_coefficients(component_num);
    if (m_pass_num == 1)
        code_coefficients_pass_one(component_num);
    else
        code_coefficients_pass_two(component_num);
}

// Blocks are coded per MCU in the order the SOF sampling and the single interleaved scan require:
// luma blocks left to right and top to bottom, then Cb, then Cr. x8 and x16 are the MCU's first
// position column.
void jpeg_encoder::process_mcu_row()
{
    for (int i = 0; i < m_mcus_per_row; ++i) {
        const int x8 = i * 8, x16 = i * 16;
        switch (m_params.m_subsampling) {
        case Y_ONLY:
            load_block_8_8_grey(x8);
            code_block(0);
            break;
        case H1V1:
            for (int c = 0; c < 3; ++c) {
                if (m_coefficient_mode)
                    load_coeffs_8_8(x8, 0, c);
                else
                    load_block_8_8(x8, 0, c);
                code_block(c);
            }
            break;
        // The H2V1 MCU has two luma blocks side by side followed by one averaged block each for Cb
        // and Cr.
        case H2V1:  // pixel mode only
            load_block_8_8(x16, 0, 0);
            code_block(0);
            load_block_8_8(x16 + 8, 0, 0);
            code_block(0);
            load_block_16_8_8(x16, 1);
            code_block(1);
            load_block_16_8_8(x16, 2);
            code_block(2);
            break;
        default:
            for (int y = 0; y < 16; y += 8)
                for (int dx = 0; dx < 16; dx += 8) {
                    if (m_coefficient_mode)
                        load_coeffs_8_8(x16 + dx, y, 0);
                    else
                        load_block_8_8(x16 + dx, y, 0);
                    code_block(0);
                }
            for (int c = 1; c < 3; ++c) {
                if (m_coefficient_mode)
                    load_coeffs_16_8(x16, c);
                else
                    load_block_16_8(x16, c);
                code_block(c);
            }
            break;
        }
        // The column and total counters move per MCU, so every block of an MCU shares one
        // watermark position.
        ++m_cb_col;
        ++m_cb_tot;
    }
    m_cb_col = 0;
}

// Optimised tables are built from pass one's counts, chroma only for colour frames, and then pass
// two starts and writes the headers.
bool jpeg_encoder::terminate_pass_one()
{
    optimize_huffman_table(0 + 0, DC_LUM_CODES);
    optimize_huffman_table(2 + 0, AC_LUM_CODES);
    if (m_num_components > 1) {
        optimize_huffman_table(0 + 1, DC_CHROMA_CODES);
        optimize_huffman_table(2 + 1, AC_CHROMA_CODES);
    }
    return second_pass_init();
}

bool jpeg_encoder::terminate_pass_two()
{
    // Seven 1-bits fill the last partial byte with ones. put_whole_bytes writes only whole bytes,
    // so the surplus ones stay unwritten. For example, 3 pending bits plus 7 make 10: one byte
    // goes out and 2 bits are dropped.
    put_bits(0x7F, 7);
    put_whole_bytes();
    flush_output_buffer();
    emit_marker(M_EOI);
    flush_output_buffer();
    // Pass number 3 marks a finished encoding, which the callers check.
    m_pass_num++;
    return true;
}

bool jpeg_encoder::process_end_of_image()
{
    // A partial MCU row is completed by repeating its last loaded line before coding it. The row
    // counter is not advanced because the pass ends here.
    if (m_mcu_y_ofs) {
        for (int i = m_mcu_y_ofs; i < m_mcu_y; ++i) {
            if (m_coefficient_mode)
                std::memcpy(m_coeff_lines.line[i], m_coeff_lines.line[m_mcu_y_ofs - 1],
                            sizeof(int16_t) * static_cast<size_t>(m_image_x_mcu) * 3);
            else
                std::memcpy(m_pixel_lines.line[i], m_pixel_lines.line[m_mcu_y_ofs - 1],
                            static_cast<size_t>(m_image_bpl_mcu));
        }
        process_mcu_row();
    }
    // In one-pass mode m_pass_num is already 2 from open time, so only the second branch is taken.
    if (m_pass_num == 1) return terminate_pass_one();
    return terminate_pass_two();
}

bool jpeg_encoder::process_scanline(const void* scanline)
{
    // Lines are refused before opening and after the final pass. A null line ends the current
    // pass.
    if (m_pass_num < 1 || m_pass_num > 2) return false;
    if (m_all_stream_writes_succeeded) {
        if (!scanline) {
            if (!process_end_of_image()) return false;
        } else {
            load_mcu(scanline);
        }
    }
    return m_all_stream_writes_succeeded && !m_coding_failed;
}

bool jpeg_encoder::process_blocks(const component_blocks blocks[3])
{
    // Needs coefficient mode, three components, no lines already loaded through process_scanline,
    // and 4:4:4 or 4:2:0 sampling.
    if (!m_coefficient_mode || m_num_components != 3 || m_mcu_y_ofs != 0) return false;
    if (m_params.m_subsampling != H1V1 && m_params.m_subsampling != H2V2) return false;
    const int h = m_comp_h_samp[0], v = m_comp_v_samp[0];
    const int mcu_rows = m_image_y_mcu / m_mcu_y;
    for (int c = 0; c < 3; ++c) {
        const int ch = c ? 1 : h, cv = c ? 1 : v;
        // Each array must cover the padded grid: luma h*v blocks per MCU, chroma one. Each block
        // is 64 values in natural order.
        if (!blocks[c].data || blocks[c].blocks_per_row < m_mcus_per_row * ch || blocks[c].block_rows < mcu_rows * cv)
            return false;
    }
    const auto block_at = [&](int c, int bx, int by) {
        return blocks[c].data + (static_cast<size_t>(by) * blocks[c].blocks_per_row + bx) * 64;
    };
    // Runs one pass per loop. process_end_of_image moves the pass number from 1 to 2 (two-pass) or
    // from 2 to 3, which ends the loop.
    while (m_pass_num == 1 || m_pass_num == 2) {
        if (!m_all_stream_writes_succeeded || m_coding_failed) return false;
        for (int my = 0; my < mcu_rows; ++my) {
            for (int mx = 0; mx < m_mcus_per_row; ++mx) {
                for (int dy = 0; dy < v; ++dy)
                    for (int dx = 0; dx < h; ++dx) {
                        load_coeffs_block(block_at(0, mx * h + dx, my * v + dy));
                        code_block(0);
                    }
                for (int c = 1; c < 3; ++c) {
                    load_coeffs_block(block_at(c, mx, my));
                    code_block(c);
                }
                ++m_cb_col;
                ++m_cb_tot;
            }
            m_cb_col = 0;
            ++m_cb_row;
        }
        if (!process_end_of_image()) return false;
    }
    return m_all_stream_writes_succeeded && !m_coding_failed;
}

// ---------------------------------------------------------------- whole encodings

namespace {

template <typename T>
bool encode_in_memory(bool coefficient_mode, void* buf, int& size, int width, int height, int channels, const T* input,
                      size_t input_count, const params& comp_params)
{
    // size is the buffer capacity on entry and the encoded byte count on success. It is zeroed
    // first so a failure reports 0.
    if (!buf || size < 1 || !input) return false;
    memory_stream dst(buf, static_cast<uint32_t>(size));
    size = 0;
    jpeg_encoder encoder;
    encoder.set_coefficient_mode(coefficient_mode);
    if (!encoder.init(&dst, width, height, channels, comp_params)) return false;
    const int lines = encoder.get_lines_per_pass();
    const size_t line_length =
        coefficient_mode ? static_cast<size_t>(encoder.get_padded_width()) * 3 : static_cast<size_t>(width) * channels;
    // Divides instead of multiplying so lines * line_length cannot overflow. The input must hold
    // at least one full line per line of the pass, padded width times 3 in coefficient mode.
    if (input_count / line_length < static_cast<size_t>(lines)) return false;
    for (int pass = 0; pass < encoder.get_total_passes(); ++pass) {
        // Every pass gets the same lines followed by a null line. This matters because the
        // watermark counters and DC predictors restart each pass.
        for (int y = 0; y < lines; ++y)
            if (!encoder.process_scanline(input + static_cast<size_t>(y) * line_length)) return false;
        if (!encoder.process_scanline(nullptr)) return false;
    }
    if (encoder.get_cur_pass() != 3 || !encoder.coding_succeeded()) return false;
    encoder.deinit();
    size = static_cast<int>(dst.get_size());
    return true;
}

}  // namespace

// The coefficients are laid out as process_scanline expects in coefficient mode: padded-width
// lines of three int16 values per position, one line per padded line.
bool add_watermark_to_jpeg_file_in_memory(void* buf, int& size, int width, int height, int channels,
                                          const int16_t* coefficients, size_t coefficient_count,
                                          const params& comp_params)
{
    return encode_in_memory(true, buf, size, width, height, channels, coefficients, coefficient_count, comp_params);
}

// Appends every byte, so only a negative length fails.
bool vector_stream::put_buf(const void* buf, int len)
{
    if (len < 0) return false;
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    m_out.insert(m_out.end(), b, b + len);
    return true;
}

bool add_watermark_to_jpeg_blocks(std::vector<uint8_t>& out, int width, int height, const component_blocks blocks[3],
                                  const params& comp_params)
{
    // On failure the vector is cut back to this size, removing any partial output while keeping
    // what it held before the call.
    const size_t start = out.size();
    vector_stream dst(out);
    jpeg_encoder encoder;
    encoder.set_coefficient_mode(true);
    const bool ok = encoder.init(&dst, width, height, 3, comp_params) && encoder.process_blocks(blocks) &&
                    encoder.get_cur_pass() == 3 && encoder.coding_succeeded();
    if (!ok) out.resize(start);
    return ok;
}

bool add_watermark_to_image_pixels_in_memory(void* buf, int& size, int width, int height, int channels,
                                             const uint8_t* pixels, const params& comp_params)
{
    if (width < 1 || height < 1 || channels < 1) {
        size = 0;
        return false;
    }
    // The pixel count is checked above, so the product cannot be formed from non-positive sizes.
    const size_t count = static_cast<size_t>(width) * height * channels;
    return encode_in_memory(false, buf, size, width, height, channels, pixels, count, comp_params);
}

}  // namespace jpge3
