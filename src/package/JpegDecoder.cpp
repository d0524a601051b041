/*
 * A Huffman JPEG decoder for baseline, extended sequential and progressive frames, with one or
 * three components. It first entropy-decodes every scan into per-component quantised coefficient
 * blocks, then serves them as rows. The constructor reads markers up to SOF. begin_decoding then
 * sets up the frame, decodes all scans, zeroes blocks no scan wrote and latches each component's
 * quantisation table; only after that do decode and decode2 return rows. decode2 interleaves raw
 * coefficients per padded position. decode, in watermark mode, takes one bit per MCU from the
 * parity of its first luma block and optionally runs the IDCT and YCbCr-to-RGBA conversion. Every
 * parse or decode error is a decode_failure thrown by stop_decoding; the constructor,
 * begin_decoding, decode and decode2 catch it, record the status and free the buffers.
 */
#include "package/JpegDecoder.h"

#include "package/WatermarkLayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace jpgd3 {

namespace {

// The width-times-height limit checked in init_frame, 2^26 = 67,108,864 pixels by default; a
// larger frame fails with JPGD_NOTENOUGHMEM. It is atomic, so it can be changed while other
// threads read it.
std::atomic<uint64_t> g_max_pixel_count{uint64_t(1) << 26};

// Natural (row-major) position of zig-zag index k; 16 extra entries keep a
// run that ends past 63 inside the table.
const int g_ZAG[64 + 16] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
                            40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
                            29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
                            47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// The JPEG marker codes (the byte after 0xFF) that the marker parser dispatches on.
enum {
    M_SOF0 = 0xC0,
    M_SOF1 = 0xC1,
    M_SOF2 = 0xC2,
    M_SOF3 = 0xC3,
    M_DHT = 0xC4,
    M_SOF5 = 0xC5,
    M_SOF6 = 0xC6,
    M_SOF7 = 0xC7,
    M_JPG = 0xC8,
    M_SOF9 = 0xC9,
    M_SOF10 = 0xCA,
    M_SOF11 = 0xCB,
    M_DAC = 0xCC,
    M_SOF13 = 0xCD,
    M_SOF14 = 0xCE,
    M_SOF15 = 0xCF,
    M_RST0 = 0xD0,
    M_RST7 = 0xD7,
    M_SOI = 0xD8,
    M_EOI = 0xD9,
    M_SOS = 0xDA,
    M_DQT = 0xDB,
    M_DRI = 0xDD,
    M_TEM = 0x01
};

// Turns s raw magnitude bits into a signed JPEG value: codes below 2^(s-1) are negative. For
// example, s=3 with r=2 gives 2-8+1=-5, and r=5 gives 5. Callers pass s of at least 1.
inline int extend_receive(uint32_t r, int s)
{
    const int v = static_cast<int>(r);
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

// The shift is done on the unsigned form so that negative values shift with defined results, e.g.
// -3 shifted by 2 gives -12; the result is truncated to 16 bits.
inline int16_t shifted(int value, int shift) { return static_cast<int16_t>(static_cast<uint32_t>(value) << shift); }

inline uint8_t clamp_sample(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Divides by 2^n, rounding to nearest with halves going up: descale(5,1) = (5+1)>>1 = 3. n must be
// at least 1.
inline int64_t descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

enum scan_start { kScanReady, kNoScan, kScanRefused };

}  // namespace

// The new limit applies to any decoder whose init_frame runs afterwards.
void set_max_pixel_count(uint64_t pixels) { g_max_pixel_count = pixels; }
uint64_t get_max_pixel_count() { return g_max_pixel_count; }

// ---------------------------------------------------------------- streams

bool jpeg_decoder_mem_stream::open(const uint8_t* data, uint32_t size)
{
    m_data = data;
    m_size = size;
    // Reopening rewinds to the start; opening never fails, and a null data pointer only shows up
    // as -1 from read.
    m_ofs = 0;
    return true;
}

int jpeg_decoder_mem_stream::read(uint8_t* buf, int max_bytes_to_read, bool* eof_flag)
{
    *eof_flag = false;
    if (!m_data) return -1;
    if (max_bytes_to_read < 0) max_bytes_to_read = 0;
    // m_ofs never passes m_size, because it only grows by n, which is at most the remaining count.
    const uint32_t remaining = m_size - m_ofs;
    uint32_t n = static_cast<uint32_t>(max_bytes_to_read);
    // The end is flagged only when the request is larger than what is left. For example, with 10
    // bytes left a request for 4096 returns 10 and sets eof, while a request for exactly 10
    // returns 10 and the next call returns 0 with eof.
    if (remaining < n) {
        n = remaining;
        *eof_flag = true;
    }
    if (n) std::memcpy(buf, m_data + m_ofs, n);
    m_ofs += n;
    return static_cast<int>(n);
}

jpeg_decoder_file_stream::~jpeg_decoder_file_stream() { close(); }

bool jpeg_decoder_file_stream::open(const char* filename)
{
    // Any previously opened file is closed first, which also clears the sticky end and error
    // states.
    close();
    m_file = std::fopen(filename, "rb");
    return m_file != nullptr;
}

void jpeg_decoder_file_stream::close()
{
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_eof = false;
    m_error = false;
}

int jpeg_decoder_file_stream::read(uint8_t* buf, int max_bytes_to_read, bool* eof_flag)
{
    // Errors are sticky: after one failed read, every call returns -1 until the stream is
    // reopened.
    if (!m_file || m_error) return -1;
    if (m_eof) {
        *eof_flag = true;
        return 0;
    }
    if (max_bytes_to_read < 0) max_bytes_to_read = 0;
    const size_t n = std::fread(buf, 1, static_cast<size_t>(max_bytes_to_read), m_file);
    // A short read without ferror is taken as end of file; later calls return 0 with eof set and
    // never touch the file again.
    if (n < static_cast<size_t>(max_bytes_to_read)) {
        if (std::ferror(m_file)) {
            m_error = true;
            return -1;
        }
        m_eof = true;
        *eof_flag = true;
    }
    return static_cast<int>(n);
}

// ---------------------------------------------------------------- decoder

jpeg_decoder::jpeg_decoder(jpeg_decoder_stream* stream, uint32_t /*flags*/) : m_stream(stream)
{
    // Tables are zeroed so that slots a stream never defines read as zeros.
    std::memset(m_quant, 0, sizeof(m_quant));
    std::memset(m_comp_quant_latched, 0, sizeof(m_comp_quant_latched));
    std::memset(m_huff_num, 0, sizeof(m_huff_num));
    std::memset(m_huff_val, 0, sizeof(m_huff_val));
    try {
        // The expected signature text is fetched once; watermark_bit compares the collected
        // signature bits against it.
        m_expected_signature = Quelix::WatermarkSignatureBitText();
        m_in_buf.assign(kInBufSize, 0);
        // A null stream fails with JPGD_STREAM_READ through the handler below, like any other
        // parse error.
        if (!m_stream) stop_decoding(JPGD_STREAM_READ);
        // Only the markers up to and including SOF are consumed here; tables that follow SOF are
        // read when scans are located.
        locate_soi_marker();
        locate_sof_marker();
    } catch (const decode_failure& f) {
        m_error_code = f.status;
        free_all_blocks();
    } catch (const std::bad_alloc&) {
        m_error_code = JPGD_NOTENOUGHMEM;
        free_all_blocks();
    }
}

jpeg_decoder::~jpeg_decoder() = default;

// Every error exit in parsing and decoding goes through this throw; the catching entry point turns
// it back into a status code.
void jpeg_decoder::stop_decoding(jpgd_status status) { throw decode_failure{status}; }

// Swapping with empty vectors releases their capacity. Dropping the stream stops further reads,
// and clearing the ready flag makes decode and decode2 return -1.
void jpeg_decoder::free_all_blocks()
{
    for (auto& c : m_coeffs) {
        c.values.reset();
        c.count = 0;
    }
    for (auto& s : m_samples) std::vector<uint8_t>().swap(s);
    std::vector<uint8_t>().swap(m_scan_line);
    std::vector<int16_t>().swap(m_scan_line2);
    m_stream = nullptr;
    m_ready_flag = false;
}

const uint16_t* jpeg_decoder::get_quant_table(int slot) const
{
    if (slot < 0 || slot > 3 || !m_quant_defined[slot]) return nullptr;
    return m_quant[slot];
}

const uint16_t* jpeg_decoder::get_component_quant_table(int component) const
{
    // A component's table is available only once a scan, or begin_decoding, has latched it.
    if (component < 0 || component >= m_comps_in_frame || !m_comp_latched[component]) return nullptr;
    return m_comp_quant_latched[component];
}

// ---------------------------------------------------------------- input

void jpeg_decoder::prep_in_buffer()
{
    // The buffer is refilled from offset zero, discarding nothing: it is called only when every
    // buffered byte has been used.
    m_in_ofs = 0;
    m_in_left = 0;
    if (m_eof_flag || !m_stream) return;
    // A stream may return fewer bytes than asked for, so reading repeats until the buffer is full
    // or the source ends.
    do {
        const int wanted = static_cast<int>(kInBufSize - m_in_left);
        const int n = m_stream->read(m_in_buf.data() + m_in_left, wanted, &m_eof_flag);
        // A negative count or one larger than requested is treated as a read failure, so m_in_left
        // never exceeds the buffer.
        if (n < 0 || n > wanted) stop_decoding(JPGD_STREAM_READ);
        if (n == 0 && !m_eof_flag) m_eof_flag = true;  // a source that makes no progress has ended
        m_in_left += static_cast<size_t>(n);
    } while (m_in_left < kInBufSize && !m_eof_flag);
    m_total_bytes_read += m_in_left;
}

// Next input byte; once the source is exhausted, FF D9 FF D9 ... so that a
// decoder running past the data meets end-of-image markers.
uint32_t jpeg_decoder::get_char()
{
    // Pushed-back bytes come out first, last in first out.
    if (m_pushback_count) return m_pushback[--m_pushback_count];
    if (!m_in_left) {
        prep_in_buffer();
        if (!m_in_left) {
            const bool t = m_tem_flag;
            m_tem_flag = !m_tem_flag;
            return t ? 0xD9 : 0xFF;
        }
    }
    --m_in_left;
    return m_in_buf[m_in_ofs++];
}

void jpeg_decoder::stuff_char(uint8_t c)
{
    // At most sizeof(m_pushback) bytes are held; further pushes are dropped.
    if (m_pushback_count < static_cast<int>(sizeof(m_pushback))) m_pushback[m_pushback_count++] = c;
}

uint32_t jpeg_decoder::get_bits(int num_bits)
{
    uint32_t v = 0;
    // Reads whole bytes, most significant first, straight from the byte layer with no stuffing or
    // marker handling; it is used for marker segments with 8 or 16 bits.
    for (int i = 0; i < num_bits; i += 8) v = (v << 8) | get_char();
    return v;
}

// Entropy-coded data: FF 00 stands for FF; FF followed by anything else is a
// marker, left in the input while FF bytes are supplied in its place.
uint32_t jpeg_decoder::get_entropy_byte()
{
    // The fast path needs no pushback, at least two buffered bytes and a current byte other than
    // 0xFF.
    if (!m_pushback_count && m_in_left >= 2 && m_in_buf[m_in_ofs] != 0xFF) {  // the common case
        --m_in_left;
        return m_in_buf[m_in_ofs++];
    }
    const uint32_t c = get_char();
    if (c != 0xFF) return c;
    const uint32_t c2 = get_char();
    if (c2 == 0) return 0xFF;
    // The marker code and then 0xFF are pushed back, so the next call reads FF and the code again,
    // pushes them back again and returns 0xFF. The marker therefore stays in place while the bit
    // reader sees 1-bits.
    stuff_char(static_cast<uint8_t>(c2));
    stuff_char(0xFF);
    return 0xFF;
}

// Fills the bit buffer to more than 48 bits: bytes straight from the input
// while none is 0xFF, marker handling for the rest.
void jpeg_decoder::refill_bits()
{
    if (!m_pushback_count) {
        const uint8_t* in = m_in_buf.data() + m_in_ofs;
        const uint8_t* const start = in;
        // The last buffered byte is never taken on this path, so a 0xFF and the byte after it are
        // always handled together by get_entropy_byte.
        const uint8_t* const end = in + (m_in_left >= 2 ? m_in_left - 1 : 0);
        while (m_bits_left <= 48 && in < end && *in != 0xFF) {
            m_bit_buf = (m_bit_buf << 8) | *in++;
            m_bits_left += 8;
        }
        const size_t used = static_cast<size_t>(in - start);
        m_in_ofs += used;
        m_in_left -= used;
    }
    // The slow path adds one byte at a time up to 49-56 bits, which still fits the 64-bit buffer.
    while (m_bits_left <= 48) {
        m_bit_buf = (m_bit_buf << 8) | get_entropy_byte();
        m_bits_left += 8;
    }
}

uint32_t jpeg_decoder::get_bits_no_markers(int num_bits)
{
    // Callers ask for at most 16 bits, so the mask shift stays below 32.
    if (num_bits <= 0) return 0;
    fill_bits(num_bits);
    const uint32_t v = static_cast<uint32_t>(m_bit_buf >> (m_bits_left - num_bits)) & ((1u << num_bits) - 1u);
    m_bits_left -= num_bits;
    return v;
}

int jpeg_decoder::huff_decode(const huff_tables& t)
{
    fill_bits(16);
    return huff_decode_filled(t);
}

// The next symbol, with at least 16 bits in the buffer.
inline int jpeg_decoder::huff_decode_filled(const huff_tables& t)
{
    // The 10-bit look-ahead table holds length<<8 | symbol for codes of up to 10 bits and zero for
    // longer ones.
    const uint32_t peek = static_cast<uint32_t>(m_bit_buf >> (m_bits_left - 10)) & 0x3FFu;
    const int e = t.look[peek];
    if (e) {
        m_bits_left -= e >> 8;
        return e & 0xFF;
    }
    // Longer codes are found in canonical order: the first length l from 11 to 16 whose l-bit
    // prefix is at most maxcode[l] decides the code, and the symbol is at valptr[l] plus its
    // offset from mincode[l].
    const int32_t code16 = static_cast<int32_t>(m_bit_buf >> (m_bits_left - 16)) & 0xFFFF;
    for (int l = 11; l <= 16; ++l) {
        const int32_t code = code16 >> (16 - l);
        if (code <= t.maxcode[l]) {
            m_bits_left -= l;
            return t.vals[t.valptr[l] + code - t.mincode[l]];
        }
    }
    // No length matched, so the bits are not a code in this table.
    stop_decoding(JPGD_DECODE_ERROR);
}

// ---------------------------------------------------------------- markers

void jpeg_decoder::locate_soi_marker()
{
    uint32_t lastchar = get_char();
    uint32_t thischar = get_char();
    if (lastchar == 0xFF && thischar == M_SOI) return;
    // Searches at most 4096 more bytes for FF D8; an FF D9 first means not a JPEG. Past the end of
    // the data, get_char supplies FF D9, so exhausted input fails quickly too.
    int bytesleft = 4096;
    for (;;) {
        if (--bytesleft == 0) stop_decoding(JPGD_NOT_JPEG);
        lastchar = thischar;
        thischar = get_char();
        if (lastchar == 0xFF) {
            if (thischar == M_SOI) break;
            if (thischar == M_EOI) stop_decoding(JPGD_NOT_JPEG);
        }
    }
    // The byte after a found SOI must begin the next marker.
    const uint32_t next = get_char();
    // The byte is put back so that next_marker sees the 0xFF that begins the following marker.
    stuff_char(static_cast<uint8_t>(next));
    if (next != 0xFF) stop_decoding(JPGD_NOT_JPEG);
}

int jpeg_decoder::next_marker()
{
    // Skips to a 0xFF, then past any fill 0xFF bytes. A following 0 is stuffed data, not a marker,
    // so the search starts over.
    uint32_t c;
    do {
        do {
            c = get_char();
        } while (c != 0xFF);
        do {
            c = get_char();
        } while (c == 0xFF);
    } while (c == 0);
    return static_cast<int>(c);
}

int jpeg_decoder::process_markers()
{
    // Table markers (DHT, DQT, DRI) are consumed, other segments with a length are skipped, and
    // frame, scan, SOI and EOI markers are returned to the caller. Arithmetic coding and RST, TEM
    // or JPG markers out of place fail.
    for (;;) {
        const int c = next_marker();
        switch (c) {
        case M_SOF0:
        case M_SOF1:
        case M_SOF2:
        case M_SOF3:
        case M_SOF5:
        case M_SOF6:
        case M_SOF7:
        case M_SOF9:
        case M_SOF10:
        case M_SOF11:
        case M_SOF13:
        case M_SOF14:
        case M_SOF15:
        case M_SOI:
        case M_EOI:
        case M_SOS: return c;
        case M_DHT: read_dht_marker(); break;
        // stop_decoding throws, so control never falls through into the next case.
        case M_DAC: stop_decoding(JPGD_NO_ARITHMETIC_SUPPORT);
        case M_DQT: read_dqt_marker(); break;
        case M_DRI: read_dri_marker(); break;
        case M_JPG:
        case M_TEM:
        case M_RST0:
        case M_RST0 + 1:
        case M_RST0 + 2:
        case M_RST0 + 3:
        case M_RST0 + 4:
        case M_RST0 + 5:
        case M_RST0 + 6:
        case M_RST7: stop_decoding(JPGD_UNEXPECTED_MARKER);
        default: skip_variable_marker(); break;
        }
    }
}

void jpeg_decoder::locate_sof_marker()
{
    // Only SOF0, SOF1 (sequential Huffman) and SOF2 (progressive Huffman) frames are accepted.
    const int c = process_markers();
    switch (c) {
    case M_SOF2:
        m_progressive_flag = true;
        read_sof_marker();
        break;
    case M_SOF0:
    case M_SOF1: read_sof_marker(); break;
    case M_SOF9: stop_decoding(JPGD_NO_ARITHMETIC_SUPPORT);
    default: stop_decoding(JPGD_UNSUPPORTED_MARKER);
    }
}

void jpeg_decoder::read_sof_marker()
{
    // Only 8-bit samples are accepted; width and height must be between 1 and 32768.
    const uint32_t length = get_bits(16);
    if (get_bits(8) != 8) stop_decoding(JPGD_BAD_PRECISION);
    m_image_y_size = static_cast<int>(get_bits(16));
    if (m_image_y_size < 1 || m_image_y_size > 32768) stop_decoding(JPGD_BAD_HEIGHT);
    m_image_x_size = static_cast<int>(get_bits(16));
    if (m_image_x_size < 1 || m_image_x_size > 32768) stop_decoding(JPGD_BAD_WIDTH);
    m_comps_in_frame = static_cast<int>(get_bits(8));
    if (m_comps_in_frame < 1 || m_comps_in_frame > kMaxComponents) {
        // The count is reset before failing, so later loops over the components cover no unread
        // entries.
        m_comps_in_frame = 0;
        stop_decoding(JPGD_TOO_MANY_COMPONENTS);
    }
    // The segment length must be exactly 8 + 3 per component, for example 17 for three components.
    if (length != static_cast<uint32_t>(8 + 3 * m_comps_in_frame)) stop_decoding(JPGD_BAD_SOF_LENGTH);
    for (int i = 0; i < m_comps_in_frame; ++i) {
        m_comp_ident[i] = static_cast<int>(get_bits(8));
        const uint32_t hv = get_bits(8);
        m_comp_h_samp[i] = static_cast<int>(hv >> 4);
        m_comp_v_samp[i] = static_cast<int>(hv & 15);
        // Sampling factors are limited to 1 or 2, which limits MCUs to at most 16x16 samples.
        if (m_comp_h_samp[i] < 1 || m_comp_h_samp[i] > 2 || m_comp_v_samp[i] < 1 || m_comp_v_samp[i] > 2)
            stop_decoding(JPGD_UNSUPPORTED_SAMP_FACTORS);
        m_comp_quant[i] = static_cast<int>(get_bits(8));
        if (m_comp_quant[i] > 3) stop_decoding(JPGD_DECODE_ERROR);
    }
}

void jpeg_decoder::read_dht_marker()
{
    // One DHT segment may hold several tables, each with a 17-byte header (class/id and 16 length
    // counts) followed by its symbols.
    int left = static_cast<int>(get_bits(16));
    if (left < 2) stop_decoding(JPGD_BAD_DHT_MARKER);
    left -= 2;
    while (left) {
        if (left < 17) stop_decoding(JPGD_BAD_DHT_MARKER);
        const uint32_t index = get_bits(8);
        uint8_t num[17];
        num[0] = 0;
        int count = 0;
        for (int i = 1; i <= 16; ++i) {
            num[i] = static_cast<uint8_t>(get_bits(8));
            count += num[i];
        }
        if (count > 255) stop_decoding(JPGD_BAD_DHT_COUNTS);
        left -= 17;
        // The symbols must fit in what remains of the segment, so a table cannot read past its own
        // segment.
        if (count > left) stop_decoding(JPGD_BAD_DHT_MARKER);
        uint8_t vals[256];
        bool seen[256] = {};
        for (int i = 0; i < count; ++i) {
            const uint32_t v = get_bits(8);
            // A symbol value that appears twice in one table is rejected.
            if (seen[v]) stop_decoding(JPGD_BAD_DHT_COUNTS);
            seen[v] = true;
            vals[i] = static_cast<uint8_t>(v);
        }
        left -= count;
        // The slot is the table id, plus 4 for AC tables; for example, AC table 1 goes to slot 5.
        // Slots of 8 or more are rejected.
        const int slot = static_cast<int>(index & 15) + ((index & 0x10) ? 4 : 0);
        if (slot >= 8) stop_decoding(JPGD_BAD_DHT_INDEX);
        std::memcpy(m_huff_num[slot], num, sizeof(num));
        std::memset(m_huff_val[slot], 0, sizeof(m_huff_val[slot]));
        std::memcpy(m_huff_val[slot], vals, static_cast<size_t>(count));
        m_huff_defined[slot] = true;
        m_huff[slot].valid = false;
    }
}

void jpeg_decoder::read_dqt_marker()
{
    // One DQT segment may hold several tables of 65 (8-bit) or 129 (16-bit) bytes each.
    int left = static_cast<int>(get_bits(16));
    if (left < 2) stop_decoding(JPGD_BAD_DQT_LENGTH);
    left -= 2;
    while (left > 0) {
        const uint32_t n = get_bits(8);
        const uint32_t prec = n >> 4;
        const uint32_t id = n & 15;
        if (id > 3) stop_decoding(JPGD_BAD_DQT_TABLE);
        const int need = 1 + 64 * (prec ? 2 : 1);
        if (left < need) stop_decoding(JPGD_BAD_DQT_SEGMENT);
        for (int i = 0; i < 64; ++i) {
            uint32_t v = get_bits(8);
            if (prec) v = (v << 8) | get_bits(8);
            // Entries are kept in the file's zig-zag order; decode_next_mcu_row reorders them
            // through g_ZAG for the IDCT.
            m_quant[id][i] = static_cast<uint16_t>(v);
        }
        m_quant_defined[id] = true;
        left -= need;
    }
}

void jpeg_decoder::read_dri_marker()
{
    // The segment length must be 4. An interval of 0 turns restart processing off in decode_scan.
    if (get_bits(16) != 4) stop_decoding(JPGD_BAD_DRI_LENGTH);
    m_restart_interval = static_cast<int>(get_bits(16));
}

void jpeg_decoder::skip_variable_marker()
{
    // The length counts its own two bytes, so a value below 2 is malformed.
    uint32_t num = get_bits(16);
    if (num < 2) stop_decoding(JPGD_BAD_VARIABLE_MARKER);
    num -= 2;
    while (num > 0) {
        // With no pushed-back bytes, the skip moves through the buffered data at once instead of
        // byte by byte.
        if (!m_pushback_count && m_in_left > 0) {  // skip inside the buffer at once
            const size_t step = std::min<size_t>(num, m_in_left);
            m_in_ofs += step;
            m_in_left -= step;
            num -= static_cast<uint32_t>(step);
        } else {
            get_char();
            --num;
        }
    }
}

// ---------------------------------------------------------------- tables and scans

void jpeg_decoder::make_huff_table(int slot, huff_tables& t)
{
    std::memset(t.look, 0, sizeof(t.look));
    const uint8_t* num = m_huff_num[slot];
    // Canonical codes: the codes of one length are consecutive, and the next length starts at
    // double the code after them. For example, three length-2 codes are 00, 01 and 10 (mincode 0,
    // maxcode 2), and the next length starts at 6.
    int32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = num[l];
        if (n) {
            t.valptr[l] = k;
            t.mincode[l] = code;
            code += n;
            // More codes of a length than 2^l can hold means the counts do not form a prefix code.
            if (code > (1 << l)) stop_decoding(JPGD_DECODE_ERROR);
            t.maxcode[l] = code - 1;
            // A code of l ≤ 10 bits fills every look-ahead index it prefixes: 2^(10-l) entries.
            // For example, the 2-bit code 01 fills 256 to 511.
            if (l <= 10) {
                for (int i = 0; i < n; ++i) {
                    const int c = t.mincode[l] + i;
                    const int first = c << (10 - l);
                    const int count = 1 << (10 - l);
                    for (int j = 0; j < count; ++j)
                        t.look[first + j] = static_cast<int16_t>((l << 8) | m_huff_val[slot][k + i]);
                }
            }
            k += n;
        } else {
            t.valptr[l] = 0;
            t.mincode[l] = 0;
            t.maxcode[l] = -1;
        }
        code <<= 1;
    }
    if (k > 256) stop_decoding(JPGD_DECODE_ERROR);
    std::memcpy(t.vals, m_huff_val[slot], sizeof(t.vals));
    // For each look-ahead index whose AC code plus its value bits fit in 10 bits, the entry holds
    // value*256 + run*16 + total bits. Symbols with size 0 (EOB and the 16-zero run) and longer
    // codes stay 0 and take the slow path.
    for (int p = 0; p < 1024; ++p) {
        t.fast_ac[p] = 0;
        const int e = t.look[p];
        const int l = e >> 8, run = (e >> 4) & 15, size = e & 15;
        if (!e || !size || l + size > 10) continue;
        const int value = extend_receive(static_cast<uint32_t>(p >> (10 - l - size)) & ((1u << size) - 1u), size);
        t.fast_ac[p] = value * 256 + run * 16 + l + size;
    }
    // A sentinel above every possible code at length 17.
    t.maxcode[17] = 0x7FFFFFFF;
    t.valid = true;
}

void jpeg_decoder::init_frame()
{
    // Only one or three components are supported. Grey must be 1x1 and chroma must be 1x1, so the
    // luma factors alone set the MCU size.
    if (m_comps_in_frame == 1) {
        if (m_comp_h_samp[0] != 1 || m_comp_v_samp[0] != 1) stop_decoding(JPGD_UNSUPPORTED_SAMP_FACTORS);
        m_scan_type = JPGD_GRAYSCALE;
        m_blocks_per_mcu = 1;
        m_mcu_x = m_mcu_y = 8;
    } else if (m_comps_in_frame == 3) {
        if (m_comp_h_samp[1] != 1 || m_comp_v_samp[1] != 1 || m_comp_h_samp[2] != 1 || m_comp_v_samp[2] != 1)
            stop_decoding(JPGD_UNSUPPORTED_SAMP_FACTORS);
        const int h = m_comp_h_samp[0], v = m_comp_v_samp[0];
        // For example, luma 2x2 gives JPGD_YH2V2 (4:2:0): 6 blocks per MCU and 16x16 pixels.
        m_scan_type = h == 1 ? (v == 1 ? JPGD_YH1V1 : JPGD_YH1V2) : (v == 1 ? JPGD_YH2V1 : JPGD_YH2V2);
        m_blocks_per_mcu = h * v + 2;
        m_mcu_x = 8 * h;
        m_mcu_y = 8 * v;
    } else {
        stop_decoding(JPGD_UNSUPPORTED_COLORSPACE);
    }
    m_max_h_samp = m_comp_h_samp[0];
    m_max_v_samp = m_comp_v_samp[0];
    if (static_cast<uint64_t>(m_image_x_size) * static_cast<uint64_t>(m_image_y_size) > get_max_pixel_count())
        stop_decoding(JPGD_NOTENOUGHMEM);
    // MCU counts round up; for example, a width of 100 with 16-pixel MCUs gives 7 MCUs, a padded
    // width of 112.
    m_mcus_per_row = (m_image_x_size + m_mcu_x - 1) / m_mcu_x;
    m_mcus_per_col = (m_image_y_size + m_mcu_y - 1) / m_mcu_y;
    m_blocks_per_row = m_mcus_per_row * m_blocks_per_mcu;
    if (m_blocks_per_row > kMaxBlocksPerRow) stop_decoding(JPGD_DECODE_ERROR);
    // Reading the watermark of a sequential frame needs the luma blocks only.
    m_keep_luma_only = m_decode_mode == kModeWatermark && m_watermark_only && !m_progressive_flag;
    for (int c = 0; c < m_comps_in_frame; ++c) {
        m_comp_blocks_x[c] = m_mcus_per_row * m_comp_h_samp[c];
        m_comp_blocks_y[c] = m_mcus_per_col * m_comp_v_samp[c];
        m_comp_written[c] = false;
        // In luma-only mode no chroma buffers are allocated; block_ptr sends chroma writes to a
        // scratch block.
        if (c == 0 || !m_keep_luma_only) {
            const size_t count = static_cast<size_t>(m_comp_blocks_x[c]) * m_comp_blocks_y[c] * 64;
            // The allocation may throw std::bad_alloc, which begin_decoding turns into
            // JPGD_NOTENOUGHMEM.
            m_coeffs[c].values.reset(new int16_t[count]);
            m_coeffs[c].count = count;
            // Progressive scans add to the blocks; sequential ones set them.
            if (m_progressive_flag) {
                std::memset(m_coeffs[c].data(), 0, count * sizeof(int16_t));
                m_comp_written[c] = true;
            }
        }
    }
}

// Reads the markers up to the next scan and its header.
bool jpeg_decoder::read_sos_marker()
{
    const uint32_t length = get_bits(16);
    const int n = static_cast<int>(get_bits(8));
    // The segment length must be 6 + 2 per scan component.
    if (n < 1 || n > kMaxComponents || length != static_cast<uint32_t>(6 + 2 * n)) stop_decoding(JPGD_BAD_SOS_LENGTH);
    m_comps_in_scan = n;
    for (int i = 0; i < n; ++i) {
        const int cc = static_cast<int>(get_bits(8));
        const uint32_t tables = get_bits(8);
        int ci = 0;
        while (ci < m_comps_in_frame && m_comp_ident[ci] != cc) ++ci;
        if (ci >= m_comps_in_frame) stop_decoding(JPGD_BAD_SOS_COMP_ID);
        const int dc = static_cast<int>(tables >> 4), ac = static_cast<int>(tables & 15);
        if (dc > 7 || ac > 3) stop_decoding(JPGD_DECODE_ERROR);
        m_comp_list[i] = ci;
        m_comp_dc_tab[ci] = dc;
        // The +4 maps the AC table id onto the slot read_dht_marker stores it in.
        m_comp_ac_tab[ci] = ac + 4;
    }
    m_spectral_start = static_cast<int>(get_bits(8));
    m_spectral_end = static_cast<int>(get_bits(8));
    const uint32_t ahl = get_bits(8);
    m_successive_high = static_cast<int>(ahl >> 4);
    m_successive_low = static_cast<int>(ahl & 15);
    // Sequential scans always cover coefficients 0 to 63, whatever the header says.
    if (!m_progressive_flag) {
        m_spectral_start = 0;
        m_spectral_end = 63;
    }

    // Blocks of one MCU, component by component in scan order.
    if (n == 1) {
        const int ci = m_comp_list[0];
        // A single-component scan covers only that component's own extent in blocks, not the MCU
        // grid. For example, at width 100 luma spans 13 blocks while its buffer has 14 columns,
        // and 4:2:0 chroma spans (100+1)/2 = 50 samples, which is 7 blocks.
        const int comp_w = (m_image_x_size * m_comp_h_samp[ci] + m_max_h_samp - 1) / m_max_h_samp;
        const int comp_h = (m_image_y_size * m_comp_v_samp[ci] + m_max_v_samp - 1) / m_max_v_samp;
        m_scan_mcus_x = (comp_w + 7) / 8;
        m_scan_mcus_y = (comp_h + 7) / 8;
        m_scan_blocks_per_mcu = 1;
        m_mcu_block_comp[0] = ci;
        m_mcu_block_dx[0] = m_mcu_block_dy[0] = 0;
    } else {
        m_scan_mcus_x = m_mcus_per_row;
        m_scan_mcus_y = m_mcus_per_col;
        int count = 0;
        for (int i = 0; i < n; ++i) {
            const int ci = m_comp_list[i];
            for (int dy = 0; dy < m_comp_v_samp[ci]; ++dy)
                for (int dx = 0; dx < m_comp_h_samp[ci]; ++dx) {
                    // An interleaved scan whose blocks exceed the fixed per-MCU capacity, or the
                    // frame's blocks per MCU, is refused with false instead of an error.
                    if (count >= kMaxBlocksPerMcu) return false;
                    m_mcu_block_comp[count] = ci;
                    m_mcu_block_dx[count] = dx;
                    m_mcu_block_dy[count] = dy;
                    ++count;
                }
        }
        if (count > m_blocks_per_mcu) return false;
        m_scan_blocks_per_mcu = count;
    }
    // Tables are checked and built before the progressive checks, so a scan with an undefined
    // table fails with that error first.
    check_tables();
    if (m_progressive_flag) {
        // Progressive DC scans must cover coefficient 0 only, and AC scans a single component; a
        // refinement must lower the bit position by exactly one.
        if (m_spectral_start > m_spectral_end || m_spectral_end > 63 ||
            (m_spectral_start == 0 && m_spectral_end != 0) || (m_spectral_start > 0 && n != 1))
            stop_decoding(JPGD_BAD_SPECTRAL);
        if (m_successive_high != 0 && m_successive_low != m_successive_high - 1) stop_decoding(JPGD_BAD_SA_REFINEMENT);
    }
    return true;
}

void jpeg_decoder::check_tables()
{
    // Every table is checked before any is built, so a missing one fails before work is done.
    for (int i = 0; i < m_comps_in_scan; ++i) {
        const int ci = m_comp_list[i];
        if (m_spectral_start == 0 && !m_huff_defined[m_comp_dc_tab[ci]]) stop_decoding(JPGD_UNDEFINED_HUFF_TABLE);
        if (m_spectral_end > 0 && !m_huff_defined[m_comp_ac_tab[ci]]) stop_decoding(JPGD_UNDEFINED_HUFF_TABLE);
        if (!m_quant_defined[m_comp_quant[ci]]) stop_decoding(JPGD_UNDEFINED_QUANT_TABLE);
    }
    for (int i = 0; i < m_comps_in_scan; ++i) {
        const int ci = m_comp_list[i];
        // Lookup tables are rebuilt at every scan from the current DHT definitions, so tables
        // redefined between scans take effect.
        if (m_spectral_start == 0) make_huff_table(m_comp_dc_tab[ci], m_huff[m_comp_dc_tab[ci]]);
        if (m_spectral_end > 0) make_huff_table(m_comp_ac_tab[ci], m_huff[m_comp_ac_tab[ci]]);
        // A component keeps the table it had in its first scan.
        if (!m_comp_latched[ci]) {
            std::memcpy(m_comp_quant_latched[ci], m_quant[m_comp_quant[ci]], sizeof(m_comp_quant_latched[ci]));
            m_comp_latched[ci] = true;
        }
    }
}

bool jpeg_decoder::init_scan()
{
    const int c = process_markers();
    // EOI ends the scan loop normally; any marker other than SOS fails.
    if (c == M_EOI) return false;
    if (c != M_SOS) stop_decoding(JPGD_UNEXPECTED_MARKER);
    return true;
}

void jpeg_decoder::decode_all_scans()
{
    for (;;) {
        if (!init_scan()) {
            // A sequential image that reaches EOI before any scan is an error; a progressive image
            // simply keeps what it has decoded.
            if (!m_progressive_flag && m_scan_count == 0) stop_decoding(JPGD_UNEXPECTED_MARKER);
            return;
        }
        if (m_scan_count >= kMaxScans) stop_decoding(JPGD_TOO_MANY_SCANS);
        // An unusable scan header fails a sequential image but stops a progressive one, keeping
        // the earlier scans.
        if (!read_sos_marker()) {
            if (!m_progressive_flag) stop_decoding(JPGD_UNEXPECTED_MARKER);
            return;
        }
        ++m_scan_count;
        // DC predictors, EOB runs and restart counting start afresh at each scan.
        for (auto& dc : m_last_dc_val) dc = 0;
        m_eob_run = 0;
        m_restarts_left = m_restart_interval;
        m_next_restart_num = 0;
        // A component's first sequential scan of its own leaves the padding blocks
        // outside its sample grid unset: they hold zero.
        if (!m_progressive_flag && m_comps_in_scan == 1 && !m_comp_written[m_comp_list[0]]) {
            const int c = m_comp_list[0];
            // The columns right of the scan's extent are zeroed first, then the rows below it,
            // within the scanned columns.
            zero_blocks(c, m_scan_mcus_x, m_comp_blocks_x[c], 0, m_comp_blocks_y[c]);
            zero_blocks(c, 0, m_scan_mcus_x, m_scan_mcus_y, m_comp_blocks_y[c]);
        }
        // The bit buffer is reset before and after the scan so that marker reading resumes on byte
        // boundaries.
        reset_entropy_bits();
        decode_scan();
        reset_entropy_bits();
        // After an early stop, no further markers or scans are read.
        if (m_stopped_early) return;
        for (int i = 0; i < m_comps_in_scan; ++i) m_comp_written[m_comp_list[i]] = true;
    }
}

void jpeg_decoder::zero_blocks(int component, int from_x, int to_x, int from_y, int to_y)
{
    int16_t* blocks = m_coeffs[component].data();
    // Does nothing for components without a buffer (chroma in luma-only mode) or for an empty
    // column range. The range covers blocks [from_x, to_x) of rows [from_y, to_y).
    if (!blocks || from_x >= to_x) return;
    for (int y = from_y; y < to_y; ++y)
        std::memset(blocks + (static_cast<size_t>(y) * m_comp_blocks_x[component] + from_x) * 64, 0,
                    static_cast<size_t>(to_x - from_x) * 64 * sizeof(int16_t));
}

// After the scans: blocks of components no scan named hold zero. After a stop
// behind the watermark, the rest of the stopping MCU row does (later rows are
// not read).
void jpeg_decoder::zero_unwritten_blocks()
{
    if (m_stopped_early) {
        // m_stop_mcus counts the MCUs decoded. For example, with 10 MCUs per row and a stop after
        // 25, row is 2 and next is 5, so blocks from MCU 5 of row 2 onward are zeroed.
        const int row = static_cast<int>((m_stop_mcus - 1) / m_mcus_per_row);
        const int next = static_cast<int>((m_stop_mcus - 1) % m_mcus_per_row) + 1;
        for (int c = 0; c < m_comps_in_frame; ++c) {
            const int h = m_comp_h_samp[c], v = m_comp_v_samp[c];
            zero_blocks(c, next * h, m_comp_blocks_x[c], row * v, (row + 1) * v);
        }
        return;
    }
    // Components that no scan wrote are zeroed entirely; sequential components are left
    // uninitialised by init_frame.
    for (int c = 0; c < m_comps_in_frame; ++c)
        if (!m_comp_written[c]) {
            zero_blocks(c, 0, m_comp_blocks_x[c], 0, m_comp_blocks_y[c]);
            m_comp_written[c] = true;
        }
}

const int16_t* jpeg_decoder::get_component_blocks(int component) const
{
    // Blocks are available only after a successful begin_decoding in a coefficient mode.
    if (!m_ready_flag || m_error_code != JPGD_SUCCESS || m_decode_mode == kModeWatermark || component < 0 ||
        component >= m_comps_in_frame)
        return nullptr;
    const block_buffer& blocks = m_coeffs[component];
    const size_t needed = static_cast<size_t>(m_comp_blocks_x[component]) * m_comp_blocks_y[component] * 64;
    return blocks.size() >= needed && needed ? blocks.data() : nullptr;
}

int16_t* jpeg_decoder::block_ptr(int component, int block_x, int block_y)
{
    // Coordinates outside the component's block grid fail the decode instead of writing out of
    // bounds.
    if (block_x >= m_comp_blocks_x[component] || block_y >= m_comp_blocks_y[component])
        stop_decoding(JPGD_DECODE_ERROR);
    // In luma-only mode every chroma block decodes into one shared scratch block, which is
    // overwritten each time.
    if (component != 0 && m_keep_luma_only) return m_scratch_block;
    return m_coeffs[component].data() + (static_cast<size_t>(block_y) * m_comp_blocks_x[component] + block_x) * 64;
}

void jpeg_decoder::process_restart()
{
    // Buffered bits are dropped, since a restart marker begins on a byte boundary.
    reset_entropy_bits();
    // The search for the FF and the marker byte is limited to 1536 bytes in total.
    int i = 1536;
    uint32_t c = 0;
    for (;;) {
        if (i-- <= 0) stop_decoding(JPGD_BAD_RESTART_MARKER);
        c = get_char();
        if (c == 0xFF) break;
    }
    for (;;) {
        if (i-- <= 0) stop_decoding(JPGD_BAD_RESTART_MARKER);
        c = get_char();
        if (c != 0xFF) break;
    }
    // Restart markers must come in order RST0 to RST7 and wrap around; a wrong number is an error.
    if (c != static_cast<uint32_t>(M_RST0 + m_next_restart_num)) stop_decoding(JPGD_BAD_RESTART_MARKER);
    for (auto& dc : m_last_dc_val) dc = 0;
    m_eob_run = 0;
    m_restarts_left = m_restart_interval;
    m_next_restart_num = (m_next_restart_num + 1) & 7;
}

// MCUs that carry the watermark whose header the first 80 MCUs' luma blocks
// hold; -1 when the length is 0 or the frame cannot hold that many.
int64_t jpeg_decoder::watermark_mcus_needed()
{
    // Bits are read in raster MCU order from the top-left luma block of each MCU: each bit is the
    // parity of the sum of that block's 64 coefficients. For example, a length of 3 makes the
    // result header + 24 MCUs.
    uint64_t length = 0;
    for (int n = Quelix::kWatermarkSignatureBits + Quelix::kWatermarkVersionBits; n < Quelix::kWatermarkHeaderBits;
         ++n) {
        const int16_t* block =
            block_ptr(0, (n % m_mcus_per_row) * m_comp_h_samp[0], (n / m_mcus_per_row) * m_comp_v_samp[0]);
        int32_t sum = 0;
        for (int i = 0; i < 64; ++i) sum += block[i];
        length = (length << 1) | static_cast<uint64_t>(sum & 1);
    }
    const int64_t needed = Quelix::kWatermarkHeaderBits + 8 * static_cast<int64_t>(length);
    if (length == 0 || needed > static_cast<int64_t>(m_mcus_per_row) * m_mcus_per_col) return -1;
    return needed;
}

void jpeg_decoder::decode_scan()
{
    // Early stopping applies only in watermark-only mode with luma kept alone, to an interleaved
    // scan of all three components.
    const bool may_stop = m_stop_after_watermark && m_keep_luma_only && m_comps_in_scan == m_comps_in_frame &&
                          m_comps_in_frame == 3 && m_mcus_per_row > 0;
    int64_t done = 0, stop_at = -1;
    for (int my = 0; my < m_scan_mcus_y; ++my) {
        for (int mx = 0; mx < m_scan_mcus_x; ++mx) {
            // The restart countdown runs per MCU, so a marker is expected before each group of
            // m_restart_interval MCUs after the first.
            if (m_restart_interval) {
                if (m_restarts_left == 0) process_restart();
                --m_restarts_left;
            }
            for (int b = 0; b < m_scan_blocks_per_mcu; ++b) {
                const int ci = m_mcu_block_comp[b];
                // Single-component scans address blocks directly by scan position; interleaved
                // scans add each block's offset inside the MCU.
                int16_t* blk = m_comps_in_scan == 1 ? block_ptr(ci, mx, my)
                                                    : block_ptr(ci, mx * m_comp_h_samp[ci] + m_mcu_block_dx[b],
                                                                my * m_comp_v_samp[ci] + m_mcu_block_dy[b]);
                if (!m_progressive_flag) {
                    decode_block_sequential(ci, blk);
                } else if (m_spectral_start == 0) {
                    if (m_successive_high == 0)
                        decode_block_dc_first(ci, blk);
                    else
                        decode_block_dc_refine(blk);
                } else if (m_successive_high == 0) {
                    decode_block_ac_first(ci, blk);
                } else {
                    decode_block_ac_refine(ci, blk);
                }
            }
            if (may_stop) {
                // Once the header MCUs are decoded, the stop point is computed; a result of -1
                // means the scan runs to its end.
                if (++done == Quelix::kWatermarkHeaderBits) stop_at = watermark_mcus_needed();
                if (stop_at > 0 && done >= stop_at) {
                    m_stopped_early = true;
                    m_stop_mcus = done;
                    return;
                }
            }
        }
    }
}

void jpeg_decoder::decode_block_sequential(int component, int16_t* block)
{
    // A sequential scan defines every coefficient, so each block starts from zero.
    std::memset(block, 0, 64 * sizeof(int16_t));
    // The bit buffer in locals for the block (the members are written back at
    // its end); a code (at most 16 bits) and its value bits (at most 15) per refill.
    uint64_t buf = m_bit_buf;
    int left = m_bits_left;
    const auto refill = [&] {
        // 32 bits are enough for one code of at most 16 bits plus up to 15 value bits.
        if (left >= 32) return;
        if (!m_pushback_count) {  // straight from the input while no byte is 0xFF
            const uint8_t* in = m_in_buf.data() + m_in_ofs;
            const size_t avail = m_in_left >= 2 ? m_in_left - 1 : 0;
            size_t used = 0;
            while (left <= 48 && used < avail && in[used] != 0xFF) {
                buf = (buf << 8) | in[used++];
                left += 8;
            }
            m_in_ofs += used;
            m_in_left -= used;
        }
        // Fewer than 49 bits means a 0xFF, pushed-back bytes or the buffer end stopped the fast
        // path, so the member-level refill handles stuffing and markers.
        if (left <= 48) {  // markers, stuffed bytes, the end of the buffer
            m_bit_buf = buf;
            m_bits_left = left;
            refill_bits();
            buf = m_bit_buf;
            left = m_bits_left;
        }
    };
    const auto take = [&](int n) {
        const uint32_t v = static_cast<uint32_t>(buf >> (left - n)) & ((1u << n) - 1u);
        left -= n;
        return v;
    };
    const auto decode = [&](const huff_tables& t) {
        const int e = t.look[static_cast<uint32_t>(buf >> (left - 10)) & 0x3FFu];
        if (e) {
            left -= e >> 8;
            return e & 0xFF;
        }
        const int32_t code16 = static_cast<int32_t>(buf >> (left - 16)) & 0xFFFF;
        for (int l = 11; l <= 16; ++l) {
            const int32_t code = code16 >> (16 - l);
            if (code <= t.maxcode[l]) {
                left -= l;
                return int(t.vals[t.valptr[l] + code - t.mincode[l]]);
            }
        }
        stop_decoding(JPGD_DECODE_ERROR);
    };
    refill();
    const int s = decode(m_huff[m_comp_dc_tab[component]]);
    // A DC size of 16 or more is not valid for 8-bit samples.
    if (s >= 16) stop_decoding(JPGD_DECODE_ERROR);
    const int diff = s ? extend_receive(take(s), s) : 0;
    // The predictor adds in unsigned arithmetic, wrapping modulo 2^32, and the block keeps the low
    // 16 bits.
    m_last_dc_val[component] =
        static_cast<int32_t>(static_cast<uint32_t>(m_last_dc_val[component]) + static_cast<uint32_t>(diff));
    block[0] = static_cast<int16_t>(m_last_dc_val[component]);
    const huff_tables& ac = m_huff[m_comp_ac_tab[component]];
    for (int k = 1; k < 64; ++k) {
        refill();
        // A short code and its value in one look-up.
        const int32_t fast = ac.fast_ac[static_cast<uint32_t>(buf >> (left - 10)) & 0x3FFu];
        if (fast) {
            // The fast entry packs the run in bits 4-7, the bits used in bits 0-3 and the signed
            // value above them.
            k += (fast >> 4) & 15;
            if (k > 63) stop_decoding(JPGD_DECODE_ERROR);
            left -= fast & 15;
            block[g_ZAG[k]] = static_cast<int16_t>(fast >> 8);
            continue;
        }
        const int rs = decode(ac);
        const int r = rs >> 4, size = rs & 15;
        if (size) {
            k += r;
            if (k > 63) stop_decoding(JPGD_DECODE_ERROR);
            block[g_ZAG[k]] = static_cast<int16_t>(extend_receive(take(size), size));
        } else if (r == 15) {
            if (k > 48) stop_decoding(JPGD_DECODE_ERROR);
            k += 15;
        } else {
            // End of block: the remaining coefficients stay zero.
            break;
        }
    }
    // The local bit state is written back for the next block and for restart handling.
    m_bit_buf = buf;
    m_bits_left = left;
}

void jpeg_decoder::decode_block_dc_first(int component, int16_t* block)
{
    const int s = huff_decode(m_huff[m_comp_dc_tab[component]]);
    if (s >= 16) stop_decoding(JPGD_DECODE_ERROR);
    const int diff = s ? extend_receive(get_bits_no_markers(s), s) : 0;
    m_last_dc_val[component] =
        static_cast<int32_t>(static_cast<uint32_t>(m_last_dc_val[component]) + static_cast<uint32_t>(diff));
    // The first DC pass stores the value scaled by 2^Al.
    block[0] = shifted(m_last_dc_val[component], m_successive_low);
}

void jpeg_decoder::decode_block_dc_refine(int16_t* block)
{
    // A refinement bit sets bit Al of the DC value.
    if (get_bits_no_markers(1)) block[0] = static_cast<int16_t>(block[0] | shifted(1, m_successive_low));
}

void jpeg_decoder::decode_block_ac_first(int component, int16_t* block)
{
    // A block inside an end-of-band run gets no coefficients in this scan.
    if (m_eob_run) {
        --m_eob_run;
        return;
    }
    const huff_tables& ac = m_huff[m_comp_ac_tab[component]];
    for (int k = m_spectral_start; k <= m_spectral_end; ++k) {
        const int rs = huff_decode(ac);
        const int r = rs >> 4, s = rs & 15;
        if (s) {
            k += r;
            if (k > 63) stop_decoding(JPGD_DECODE_ERROR);
            block[g_ZAG[k]] = shifted(extend_receive(get_bits_no_markers(s), s), m_successive_low);
        } else if (r < 15) {
            // The run covers 2^r blocks plus r extra bits, this block included. For example, r=2
            // with bits 01 gives 5 blocks, 4 of them after this one.
            m_eob_run = 1u << r;
            if (r) m_eob_run += get_bits_no_markers(r);
            --m_eob_run;
            break;
        } else {
            k += 15;
        }
    }
}

void jpeg_decoder::decode_block_ac_refine(int component, int16_t* block)
{
    // p1 and m1 are plus and minus 2^Al, the amounts refinement adds to or subtracts from a
    // coefficient's magnitude.
    const int p1 = 1 << m_successive_low;
    const int m1 = -p1;
    const auto refine = [&](int16_t* coef) {
        // A 1-bit moves a non-zero coefficient that lacks bit Al one step further from zero.
        if (get_bits_no_markers(1) && (*coef & p1) == 0)
            *coef = static_cast<int16_t>(*coef >= 0 ? *coef + p1 : *coef + m1);
    };
    int k = m_spectral_start;
    if (m_eob_run == 0) {
        const huff_tables& ac = m_huff[m_comp_ac_tab[component]];
        for (; k <= m_spectral_end; ++k) {
            const int rs = huff_decode(ac);
            int r = rs >> 4;
            const int s = rs & 15;
            int value = 0;
            if (s) {
                // Coefficients that become non-zero in a refinement scan always have magnitude
                // 2^Al, so only size 1 is valid.
                if (s != 1) stop_decoding(JPGD_DECODE_ERROR);
                value = get_bits_no_markers(1) ? p1 : m1;
            } else if (r != 15) {
                // The run is not decremented here: the tail loop below refines the rest of this
                // block and counts it.
                m_eob_run = 1u << r;
                if (r) m_eob_run += get_bits_no_markers(r);
                break;
            }
            // Refine the non-zero coefficients on the way; stop at the (r+1)-th zero.
            for (; k <= m_spectral_end; ++k) {
                int16_t* coef = &block[g_ZAG[k]];
                if (*coef != 0) {
                    refine(coef);
                } else {
                    if (r == 0) break;
                    --r;
                }
            }
            // The new coefficient goes at the zero position where the skip loop stopped.
            if (s) {
                if (k > 63) stop_decoding(JPGD_DECODE_ERROR);
                block[g_ZAG[k]] = static_cast<int16_t>(value);
            }
        }
    }
    // Inside an end-of-band run, only the non-zero coefficients of the remaining band receive
    // refinement bits.
    if (m_eob_run > 0) {
        for (; k <= m_spectral_end; ++k) {
            int16_t* coef = &block[g_ZAG[k]];
            if (*coef != 0) refine(coef);
        }
        --m_eob_run;
    }
}

// ---------------------------------------------------------------- set-up and rows

int jpeg_decoder::begin_decoding()
{
    // Errors are sticky and a second call does nothing, so begin_decoding runs at most once.
    if (m_error_code != JPGD_SUCCESS) return -1;
    if (m_ready_flag) return 0;
    try {
        init_frame();
        decode_all_scans();
        zero_unwritten_blocks();
        // Components that no scan named keep the table their selector names now.
        for (int c = 0; c < m_comps_in_frame; ++c)
            if (!m_comp_latched[c])
                std::memcpy(m_comp_quant_latched[c], m_quant[m_comp_quant[c]], sizeof(m_comp_quant_latched[c]));
        const bool rows = m_scan_type == JPGD_YH1V1 || m_scan_type == JPGD_YH2V2;
        m_mcu_row = 0;
        m_mcu_lines_left = 0;
        m_line_in_row = 0;
        // Watermark mode returns the image's lines; coefficient modes return padded lines.
        if (m_decode_mode == kModeWatermark) {
            m_total_lines_left = m_image_y_size;
            if (rows && !m_watermark_only) {
                const int pw = get_padded_width();
                // Sample buffers hold one MCU row. For example, at padded width 112 in 4:2:0, luma
                // is 112x16 and each chroma plane is 56x8.
                m_samples[0].assign(static_cast<size_t>(pw) * m_mcu_y, 0);
                const int cw = pw / m_max_h_samp;
                m_samples[1].assign(static_cast<size_t>(cw) * 8, 0);
                m_samples[2].assign(static_cast<size_t>(cw) * 8, 0);
                m_scan_line.assign(static_cast<size_t>(m_image_x_size) * 4, 0);
            }
        } else {
            m_total_lines_left = get_padded_height();
            // Four int16 values per padded position, filled by decode2.
            if (rows) m_scan_line2.assign(static_cast<size_t>(get_padded_width()) * 4, 0);
        }
        m_ready_flag = true;
    } catch (const decode_failure& f) {
        m_error_code = f.status;
        free_all_blocks();
        return -1;
    } catch (const std::bad_alloc&) {
        m_error_code = JPGD_NOTENOUGHMEM;
        free_all_blocks();
        return -1;
    }
    return 0;
}

void jpeg_decoder::watermark_bit(const int16_t* block)
{
    // The order of the coefficients does not matter, since only the parity of their sum is used.
    int32_t sum = 0;
    for (int i = 0; i < 64; ++i) sum += block[i];
    const char bit = (sum & 1) ? '1' : '0';
    // m_tot_counter numbers the bits in raster MCU order across rows: first signature bits, then
    // version bits, then length bits, then payload.
    const int n = m_tot_counter;
    if (n < Quelix::kWatermarkSignatureBits) {
        m_signature_bits += bit;
        // A mismatch throws std::runtime_error, not decode_failure, so it passes decode's handler
        // and reaches the caller.
        if (n == Quelix::kWatermarkSignatureBits - 1 && m_signature_bits != m_expected_signature)
            throw std::runtime_error("The input image was not watermarked by Quelix.");
    } else if (n < Quelix::kWatermarkSignatureBits + Quelix::kWatermarkVersionBits) {
        m_version_bits += bit;
        if (n == 47) m_wm_version = static_cast<int>(std::stoul(m_version_bits, nullptr, 2));
    } else if (n < Quelix::kWatermarkHeaderBits) {
        m_length_bits += bit;
        if (n == Quelix::kWatermarkHeaderBits - 1) {
            const int64_t length = static_cast<int64_t>(std::stoull(m_length_bits, nullptr, 2));
            m_wm_length = length;
            const int64_t mcus = static_cast<int64_t>(m_mcus_per_row) * m_mcus_per_col;
            // The payload must fit the MCU grid: for example, with 40x30 MCUs, header + 8 x length
            // may not exceed 1200.
            if (length == 0 || Quelix::kWatermarkHeaderBits + 8 * length > mcus)
                throw std::runtime_error("The recovered watermark length is not valid.");
            std::vector<int32_t> rows, columns;
            int32_t component = 0;
            // Rows and columns here are counted in 8x8 blocks of the image size, rounded up.
            const int32_t R = (m_image_y_size + 7) / 8, C = (m_image_x_size + 7) / 8;
            Quelix::get_rows_and_columns(static_cast<uint32_t>(m_wm_version), R, C, static_cast<int32_t>(8 * length),
                                         rows, columns, component);
            // The layout for this version and size must supply at least one row entry per payload
            // bit.
            if (static_cast<int64_t>(rows.size()) < 8 * length)
                throw std::runtime_error("The recovered watermark length is not valid.");
        }
    }
    // Every bit, header included, is appended, which is why payload bytes are read at an offset of
    // the header size.
    m_payload_bits += bit;
    ++m_col_counter;
    ++m_tot_counter;
}

namespace {

// One 8-point pass of the accurate integer inverse DCT (T.81 A.3.3; the
// Independent JPEG Group's 13-bit fixed-point factorisation), before descaling.
void idct_1d(int64_t i0, int64_t i1, int64_t i2, int64_t i3, int64_t i4, int64_t i5, int64_t i6, int64_t i7,
             int64_t out[8])
{
    int64_t z1 = (i2 + i6) * 4433;
    int64_t tmp2 = z1 + i6 * -15137;
    int64_t tmp3 = z1 + i2 * 6270;
    int64_t tmp0 = (i0 + i4) * 8192, tmp1 = (i0 - i4) * 8192;
    const int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    tmp0 = i7;
    tmp1 = i5;
    tmp2 = i3;
    tmp3 = i1;
    z1 = tmp0 + tmp3;
    int64_t z2 = tmp1 + tmp2, z3 = tmp0 + tmp2, z4 = tmp1 + tmp3;
    const int64_t z5 = (z3 + z4) * 9633;
    tmp0 *= 2446;
    tmp1 *= 16819;
    tmp2 *= 25172;
    tmp3 *= 12299;
    z1 *= -7373;
    z2 *= -20995;
    z3 *= -16069;
    z4 *= -3196;
    z3 += z5;
    z4 += z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;
    out[0] = tmp10 + tmp3;
    out[7] = tmp10 - tmp3;
    out[1] = tmp11 + tmp2;
    out[6] = tmp11 - tmp2;
    out[2] = tmp12 + tmp1;
    out[5] = tmp12 - tmp1;
    out[3] = tmp13 + tmp0;
    out[4] = tmp13 - tmp0;
}

}  // namespace

void jpeg_decoder::idct_block(const int16_t* in, const uint16_t* q, uint8_t* out, int out_stride)
{
    // A block with only a DC value is flat: ((dc*q0 + 4) >> 3) + 128. For example, dc 10 with q0
    // 16 gives 20 + 128 = 148.
    bool dc_only = true;
    for (int i = 1; i < 64 && dc_only; ++i) dc_only = in[i] == 0;
    if (dc_only) {
        const uint8_t v = clamp_sample(((static_cast<int64_t>(in[0]) * q[0] + 4) >> 3) + 128);
        for (int r = 0; r < 8; ++r) std::memset(out + r * out_stride, v, 8);
        return;
    }
    // Columns, keeping 2 extra fractional bits; then rows, descaled and level-shifted.
    int64_t ws[64];
    int64_t pass[8];
    for (int col = 0; col < 8; ++col) {
        const int16_t* c = in + col;
        const uint16_t* qc = q + col;
        int64_t* w = ws + col;
        // A column with only DC is scaled by 4, which matches the 2 fractional bits the full
        // column pass keeps (descaling 11 of its 13 fixed-point bits).
        if (!c[8] && !c[16] && !c[24] && !c[32] && !c[40] && !c[48] && !c[56]) {
            const int64_t dc = static_cast<int64_t>(c[0]) * qc[0] * 4;
            for (int r = 0; r < 8; ++r) w[r * 8] = dc;
            continue;
        }
        const auto deq = [&](int r) { return static_cast<int64_t>(c[r * 8]) * qc[r * 8]; };
        idct_1d(deq(0), deq(1), deq(2), deq(3), deq(4), deq(5), deq(6), deq(7), pass);
        for (int r = 0; r < 8; ++r) w[r * 8] = descale(pass[r], 11);
    }
    for (int row = 0; row < 8; ++row) {
        const int64_t* w = ws + row * 8;
        uint8_t* o = out + row * out_stride;
        if (!w[1] && !w[2] && !w[3] && !w[4] && !w[5] && !w[6] && !w[7]) {
            // Shifting by 5 removes the 2 kept bits and the factor of 8 of the 2-D transform.
            std::memset(o, clamp_sample(descale(w[0], 5) + 128), 8);
            continue;
        }
        idct_1d(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], pass);
        // Shifting by 18 removes the 13 fixed-point bits, the 2 kept bits and the factor of 8.
        for (int x = 0; x < 8; ++x) o[x] = clamp_sample(descale(pass[x], 18) + 128);
    }
}

void jpeg_decoder::decode_next_mcu_row()
{
    // The column counter restarts with each MCU row; watermark_bit advances it once per MCU.
    m_col_counter = 0;
    const int my = m_mcu_row;
    uint16_t qnat[3][64];
    // Latched tables are in zig-zag order while blocks are in natural order, so they are reordered
    // once per row.
    if (!m_watermark_only)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 64; ++k) qnat[c][g_ZAG[k]] = m_comp_quant_latched[c][k];
    const int pw = get_padded_width();
    for (int mx = 0; mx < m_mcus_per_row; ++mx) {
        // One bit per MCU is taken from its top-left luma block, before the IDCT is skipped in
        // watermark-only mode.
        if (m_read_watermark) watermark_bit(block_ptr(0, mx * m_comp_h_samp[0], my * m_comp_v_samp[0]));
        if (m_watermark_only) continue;
        for (int c = 0; c < 3; ++c) {
            const int hs = m_comp_h_samp[c], vs = m_comp_v_samp[c];
            // Chroma rows in 4:2:0 are half the padded width; luma and 4:4:4 chroma use the full
            // width.
            const int stride = pw * hs / m_max_h_samp;
            for (int dy = 0; dy < vs; ++dy)
                for (int dx = 0; dx < hs; ++dx) {
                    const int bx = mx * hs + dx;
                    // Each block is transformed into the component's one-MCU-row sample strip at
                    // its 8-sample column.
                    idct_block(block_ptr(c, bx, my * vs + dy), qnat[c],
                               m_samples[c].data() + static_cast<size_t>(dy) * 8 * stride + bx * 8, stride);
                }
        }
    }
    ++m_row_counter;
    ++m_mcu_row;
    m_mcu_lines_left = m_mcu_y;
    m_line_in_row = 0;
}

// JFIF YCbCr to RGBA; `chroma_shift` 1 takes each chroma sample for two pixels.
void jpeg_decoder::convert_line(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int chroma_shift,
                                uint8_t* out) const
{
    // Only the first image-width pixels are converted. The constants are the JFIF YCbCr
    // coefficients in 16-bit fixed point, rounded by adding 32768.
    for (int x = 0; x < m_image_x_size; ++x, out += 4) {
        const int yy = Y[x], cb = Cb[x >> chroma_shift] - 128, cr = Cr[x >> chroma_shift] - 128;
        out[0] = clamp_sample(yy + ((91881 * cr + 32768) >> 16));
        out[1] = clamp_sample(yy + ((-46802 * cr - 22554 * cb + 32768) >> 16));
        out[2] = clamp_sample(yy + ((116130 * cb + 32768) >> 16));
        out[3] = 255;
    }
}

void jpeg_decoder::convert_h1v1_line(int y, uint8_t* out)
{
    const size_t row = static_cast<size_t>(y) * get_padded_width();
    convert_line(m_samples[0].data() + row, m_samples[1].data() + row, m_samples[2].data() + row, 0, out);
}

void jpeg_decoder::convert_h2v2_line(int y, uint8_t* out)
{
    const int pw = get_padded_width();
    // A 4:2:0 chroma row serves two luma lines and is half the padded width.
    const size_t chroma_row = static_cast<size_t>(y / 2) * (pw / 2);
    convert_line(m_samples[0].data() + static_cast<size_t>(y) * pw, m_samples[1].data() + chroma_row,
                 m_samples[2].data() + chroma_row, 1, out);
}

int jpeg_decoder::decode(const void** scan_line, uint32_t* scan_line_len)
{
    if (m_error_code != JPGD_SUCCESS || !m_ready_flag) return -1;
    // Only watermark mode with a 4:4:4 or 4:2:0 frame produces lines here.
    if (m_decode_mode != kModeWatermark || (m_scan_type != JPGD_YH1V1 && m_scan_type != JPGD_YH2V2)) return -1;
    // Returns 1 once every image line has been returned.
    if (m_total_lines_left == 0) return 1;
    try {
        // A new MCU row, and with it its watermark bits, is decoded every m_mcu_y lines.
        if (m_mcu_lines_left == 0) decode_next_mcu_row();
        if (!m_watermark_only) {
            if (m_scan_type == JPGD_YH1V1)
                convert_h1v1_line(m_line_in_row, m_scan_line.data());
            else
                convert_h2v2_line(m_line_in_row, m_scan_line.data());
        }
    } catch (const decode_failure& f) {
        m_error_code = f.status;
        free_all_blocks();
        return -1;
    }
    // Watermark-only mode returns no line and a length of zero.
    if (scan_line) *scan_line = m_watermark_only ? nullptr : m_scan_line.data();
    if (scan_line_len) *scan_line_len = m_watermark_only ? 0u : static_cast<uint32_t>(m_image_x_size) * 4u;
    ++m_line_in_row;
    --m_mcu_lines_left;
    --m_total_lines_left;
    return 0;
}

void jpeg_decoder::decode_next_mcu_row2()
{
    // The coefficients are already in memory, so a new row only advances the counters.
    m_col_counter = m_blocks_per_row;
    ++m_row_counter;
    ++m_mcu_row;
    m_mcu_lines_left = m_mcu_y;
    m_line_in_row = 0;
}

int jpeg_decoder::decode2(const void** scan_line, uint32_t* scan_line_len)
{
    if (m_error_code != JPGD_SUCCESS || !m_ready_flag) return -1;
    // Coefficient rows serve every mode but the watermark rows (mode 0 included).
    if (m_decode_mode == kModeWatermark || (m_scan_type != JPGD_YH1V1 && m_scan_type != JPGD_YH2V2)) return -1;
    if (m_total_lines_left == 0) return 1;
    try {
        if (m_mcu_lines_left == 0) decode_next_mcu_row2();
        // y counts padded lines from the top of the frame.
        const int y = (m_mcu_row - 1) * m_mcu_y + m_line_in_row;
        const int pw = get_padded_width();
        const int by = y / 8, ry = y % 8;
        // Blocks are in natural order, so line ry of block row by is 8 contiguous coefficients at
        // ry*8 in each block.
        const int16_t* luma = m_coeffs[0].data() + static_cast<size_t>(by) * m_comp_blocks_x[0] * 64 + ry * 8;
        const bool h2v2 = m_scan_type == JPGD_YH2V2;
        const int cy = h2v2 ? y / 2 : y;
        const size_t chroma_row = static_cast<size_t>(cy / 8) * m_comp_blocks_x[1] * 64 + (cy % 8) * 8;
        const int16_t* cb = m_coeffs[1].data() + chroma_row;
        const int16_t* cr = m_coeffs[2].data() + chroma_row;
        int16_t* out = m_scan_line2.data();
        for (int bx = 0; bx < pw / 8; ++bx) {
            const int16_t* l = luma + static_cast<size_t>(bx) * 64;
            // Chroma of 8 positions: one block row of 4:4:4, half a block row of 4:2:0.
            const size_t c_at = h2v2 ? static_cast<size_t>(bx / 2) * 64 + (bx % 2) * 4 : static_cast<size_t>(bx) * 64;
            for (int u = 0; u < 8; ++u, out += 4) {
                const size_t c = c_at + (h2v2 ? u / 2 : u);
                out[0] = l[u];
                out[1] = cb[c];
                out[2] = cr[c];
                out[3] = 255;
            }
        }
    } catch (const decode_failure& f) {
        m_error_code = f.status;
        free_all_blocks();
        return -1;
    }
    if (scan_line) *scan_line = m_scan_line2.data();
    // The length is in bytes: four int16 values take 8 bytes per position.
    if (scan_line_len) *scan_line_len = static_cast<uint32_t>(get_padded_width()) * 8u;
    ++m_line_in_row;
    --m_mcu_lines_left;
    --m_total_lines_left;
    return 0;
}

int has_chroma_subsampling(const std::vector<uint8_t>& image, int* width, int* height, int* components, int /*unused*/,
                           bool* progressive)
{
    // The memory stream takes a 32-bit size, so a larger buffer returns 0.
    if (image.size() > 0xFFFFFFFFu) return 0;
    jpeg_decoder_mem_stream stream(image.data(), static_cast<uint32_t>(image.size()));
    const std::unique_ptr<jpeg_decoder> held(new (std::nothrow) jpeg_decoder(&stream));
    if (!held) return 0;
    jpeg_decoder& decoder = *held;
    // The outputs are written before begin_decoding, so they are set even when decoding fails; a
    // constructor failure makes begin_decoding return -1, and the result is 0.
    if (width) *width = decoder.get_width();
    if (height) *height = decoder.get_height();
    if (components) *components = decoder.get_num_components();
    if (progressive) *progressive = decoder.is_progressive();
    if (decoder.begin_decoding() != 0) return 0;
    // All scans are decoded before the scan type is returned.
    return decoder.get_scan_type();
}

}  // namespace jpgd3
