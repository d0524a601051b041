// Baseline JPEG encoder of the watermark writer (ITU-T T.81, Huffman coding,
// 8-bit samples, JFIF) into a memory buffer.
//
// Coefficient mode codes the quantised coefficients of a coefficient image (see
// CoefficientImage.h) as they are, with the caller's quantisation tables: no
// DCT and no requantisation. Pixel mode converts 8-bit grey, RGB or RGBA pixels
// to YCbCr, transforms and quantises them with the standard tables scaled by a
// quality. In both modes the sum of every luma block of a watermark-carrying MCU
// is forced to the parity of that MCU's bit (layout in WatermarkLayout.h):
// coefficient mode raises the block's DC by one, pixel mode lowers the
// coefficient whose rounding was closest to the other side by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jpge3 {

enum subsampling_t { Y_ONLY = 0, H1V1 = 1, H2V1 = 2, H2V2 = 3 };

struct params {
    int32_t m_quality = 85;                  // 1..100; scales the standard tables in pixel mode
    int32_t m_subsampling = H2V2;            // subsampling_t
    bool m_no_chroma_discrim_flag = false;   // chroma uses the luma table
    bool m_two_pass_flag = false;            // optimised Huffman tables
    int32_t m_payload_bit_count = 0;         // 8 x payload length
    std::vector<int32_t> m_payload_rows;     // block rows of the payload bits
    std::vector<int32_t> m_payload_columns;  // block columns of the payload bits
    std::vector<int32_t> m_position_table;   // MCU index -> payload bit index, -1 where none
    int32_t m_payload_component = -1;        // component carrying payload bits; 3 all, -1 none
    std::string m_payload_bits;              // one "0" or "1" per payload bit
    std::string m_version_bits;              // 8 characters
    std::string m_length_bits;               // 32 characters
    std::string m_signature_bits;            // 40 characters
    int32_t m_luma_quant[64] = {};           // zig-zag order; coefficient mode only
    int32_t m_chroma_quant[64] = {};

    bool check() const;
};

class output_stream {
public:
    virtual ~output_stream() = default;
    virtual bool put_buf(const void* buf, int len) = 0;
};

// Appends into a caller's buffer; a write that does not fit fails and writes nothing.
class memory_stream : public output_stream {
public:
    memory_stream(void* buf, uint32_t capacity) : m_buf(static_cast<uint8_t*>(buf)), m_capacity(capacity) {}
    bool put_buf(const void* buf, int len) override;
    uint32_t get_size() const { return m_written; }

private:
    uint8_t* m_buf;
    uint32_t m_capacity;
    uint32_t m_written = 0;
};

// Appends to a growing byte vector; never fails short of memory.
class vector_stream : public output_stream {
public:
    explicit vector_stream(std::vector<uint8_t>& out) : m_out(out) {}
    bool put_buf(const void* buf, int len) override;

private:
    std::vector<uint8_t>& m_out;
};

// The quantised blocks of one component: 64 values a block in natural (row)
// order, blocks row by row, `blocks_per_row` blocks to a row and `block_rows`
// rows, covering at least the padded MCU grid of the image.
struct component_blocks {
    const int16_t* data = nullptr;
    int blocks_per_row = 0;
    int block_rows = 0;
};

// Widens a quantisation table entry by entry.
void copy_quant_table(int32_t* dst, const int16_t* src);

class jpeg_encoder {
public:
    jpeg_encoder();
    ~jpeg_encoder();
    jpeg_encoder(const jpeg_encoder&) = delete;
    jpeg_encoder& operator=(const jpeg_encoder&) = delete;

    // Coefficient mode (the default) or pixel mode; kept by init() and clear().
    void set_coefficient_mode(bool coefficients) { m_coefficient_mode = coefficients; }
    bool is_coefficient_mode() const { return m_coefficient_mode; }

    // Opens an image and writes the header (after the first pass with two passes).
    // Fails on a null stream, sizes below 1, channels other than 1, 3 or 4,
    // quality outside 1..100, subsampling outside 0..3, header bit texts of the
    // wrong length, a position table shorter than the MCU grid or naming a
    // payload bit that is missing, and in coefficient mode on channels other
    // than 3, 4:2:2 output or quantisation entries above 255.
    bool init(output_stream* stream, int width, int height, int channels, const params& comp_params);
    // One input line: pixel mode width x channels bytes; coefficient mode one
    // line of the padded MCU grid (padded width x 3 values). Null ends the image.
    bool process_scanline(const void* scanline);
    // Coefficient mode, 4:4:4 or 4:2:0 output, right after init(): codes every MCU
    // from the components' blocks as they are (the watermark's parities forced),
    // all passes, and ends the image. The bytes are those of the same blocks
    // handed over as lines of a coefficient image covering the padded grid.
    bool process_blocks(const component_blocks blocks[3]);
    void deinit();

    int get_total_passes() const { return m_params.m_two_pass_flag ? 2 : 1; }
    int get_cur_pass() const { return m_pass_num; }
    int get_padded_width() const { return m_image_x_mcu; }
    int get_padded_height() const { return m_image_y_mcu; }
    // Lines process_scanline() expects per pass.
    int get_lines_per_pass() const { return m_coefficient_mode ? m_image_y_mcu : m_image_y; }
    // False when a coefficient could not be coded (magnitude beyond the tables).
    bool coding_succeeded() const { return !m_coding_failed; }

private:
    template <typename T> struct MCULines {
        std::vector<T> data;
        T* line[16] = {};
        void init(size_t line_length, int count)
        {
            data.assign(line_length * static_cast<size_t>(count), 0);
            for (int i = 0; i < count; ++i) line[i] = data.data() + line_length * static_cast<size_t>(i);
        }
        void clear()
        {
            std::vector<T>().swap(data);
            for (auto& l : line) l = nullptr;
        }
    };

    void clear();
    bool jpg_open(int p_x_res, int p_y_res);
    bool jpg_open_from_pixels(int p_x_res, int p_y_res, int src_channels);
    bool open_common(int p_x_res, int p_y_res);
    void compute_quant_table(int32_t* dst, const int16_t* src);
    void first_pass_init();
    bool second_pass_init();
    void compute_huffman_table(uint32_t* codes, uint8_t* code_sizes, const uint8_t* bits, const uint8_t* val);
    void optimize_huffman_table(int table_num, int table_len);
    void load_mcu(const void* src);
    void process_mcu_row();
    void load_coeffs_8_8(int x, int y, int c);
    void load_coeffs_16_8(int x, int c);
    void load_coeffs_block(const int16_t* block);
    void load_block_8_8(int x, int y, int c);
    void load_block_16_8(int x, int c);
    void load_block_16_8_8(int x, int c);
    void load_block_8_8_grey(int x);
    void code_block(int component_num);
    void load_quantized_coefficients(int component_num);
    void force_parity(char wanted, int32_t candidate);
    void code_coefficients_pass_one(int component_num);
    void code_coefficients_pass_two(int component_num);
    void put_bits(uint32_t bits, uint32_t len);
    void put_whole_bytes();
    void flush_output_buffer();
    bool process_end_of_image();
    bool terminate_pass_one();
    bool terminate_pass_two();
    void emit_byte(uint8_t i);
    void emit_word(unsigned i);
    void emit_marker(int marker);
    void emit_jfif_app0();
    void emit_dqt();
    void emit_sof();
    void emit_dht(const uint8_t* bits, const uint8_t* val, int index, bool ac_flag);
    void emit_dhts();
    void emit_sos();
    void emit_markers();

    bool m_coefficient_mode = true;
    params m_params;
    output_stream* m_pStream = nullptr;
    int m_num_components = 0;
    uint8_t m_comp_h_samp[3] = {}, m_comp_v_samp[3] = {};
    int m_image_x = 0, m_image_y = 0, m_image_bpp = 0, m_image_bpl = 0;
    int m_image_x_mcu = 0, m_image_y_mcu = 0;
    int m_image_bpl_xlt = 0, m_image_bpl_mcu = 0;
    int m_mcus_per_row = 0;
    int m_mcu_x = 0, m_mcu_y = 0;
    int m_line_values = 0;  // values per line of the line buffer
    int32_t m_quantization_tables[2][64] = {};
    MCULines<uint8_t> m_pixel_lines;
    MCULines<int16_t> m_coeff_lines;
    int m_mcu_y_ofs = 0;
    int32_t m_sample_array[64] = {};
    int16_t m_coefficient_array[64] = {};
    const int16_t* m_block_source = nullptr;  // the next block of process_blocks, natural order
    int32_t m_last_dc_val[3] = {};
    uint32_t m_huff_count[4][256] = {};
    uint32_t m_huff_codes[4][256] = {};
    uint8_t m_huff_code_sizes[4][256] = {};
    uint8_t m_huff_bits[4][17] = {};
    uint8_t m_huff_val[4][256] = {};
    uint64_t m_bit_buffer = 0;  // bits not yet written, the newest lowest
    uint32_t m_bits_in = 0;     // how many; below 32 between calls
    uint8_t m_out_buf[2048] = {};
    uint32_t m_out_buf_left = sizeof(m_out_buf);
    bool m_all_stream_writes_succeeded = true;
    bool m_coding_failed = false;
    int m_pass_num = 0;
    // Position counters of the watermark: MCU row, MCU column, MCUs so far.
    int32_t m_cb_row = 0, m_cb_col = 0, m_cb_tot = 0;
};

// Complete encodings into a caller's buffer: `size` is the capacity on entry and
// the bytes written on return (0 on failure). The coefficient image covers the
// padded MCU grid of the output (16 x 16 MCUs for 4:2:0, 8 x 8 otherwise) with 3
// values a position; coefficient_count is its length in values.
bool add_watermark_to_jpeg_file_in_memory(void* buf, int& size, int width, int height, int channels,
                                          const int16_t* coefficients, size_t coefficient_count,
                                          const params& comp_params);
// The same coding from the components' blocks (see jpeg_encoder::process_blocks),
// appended to `out`; false, with `out` as it came, on failure.
bool add_watermark_to_jpeg_blocks(std::vector<uint8_t>& out, int width, int height, const component_blocks blocks[3],
                                  const params& comp_params);
bool add_watermark_to_image_pixels_in_memory(void* buf, int& size, int width, int height, int channels,
                                             const uint8_t* pixels, const params& comp_params);

}  // namespace jpge3
