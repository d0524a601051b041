// JPEG decoder of the watermark reader (ITU-T T.81: Huffman-coded baseline,
// extended sequential and progressive frames, restart intervals).
//
// begin_decoding() reads every scan of the frame into per-component buffers of
// quantised coefficients; the two row modes then hand out lines from them:
//   mode 1 (watermark rows): RGBA pixels (accurate integer IDCT, JFIF colour
//          conversion, chroma replicated without filtering) and, per MCU, the
//          parity bit of the first luma block (see WatermarkLayout.h);
//   mode 2 (coefficient rows): four signed 16-bit values per position of the
//          padded MCU grid, the quantised coefficient of each component there.
// Only 4:4:4 (H1V1) and 4:2:0 (H2V2) colour frames produce rows. Errors never
// throw out of the decoder: they are recorded as a jpgd_status and every later
// call fails. Only the watermark check of mode 1 throws std::runtime_error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace jpgd3 {

enum jpgd_status {
    JPGD_SUCCESS = 0,
    JPGD_DONE = 1,
    JPGD_FAILED = -1,
    JPGD_TOO_MANY_SCANS = -223,
    JPGD_NOTENOUGHMEM = -224,  // also: frame above the pixel limit
    JPGD_STREAM_READ = -225,
    JPGD_BAD_SA_REFINEMENT = -226,
    JPGD_BAD_SPECTRAL = -227,
    JPGD_BAD_RESTART_MARKER = -229,
    JPGD_DECODE_ERROR = -230,
    JPGD_UNSUPPORTED_SAMP_FACTORS = -231,
    JPGD_UNSUPPORTED_COLORSPACE = -232,
    JPGD_UNDEFINED_HUFF_TABLE = -234,
    JPGD_UNDEFINED_QUANT_TABLE = -235,
    JPGD_BAD_DQT_SEGMENT = -237,
    JPGD_UNSUPPORTED_MARKER = -238,
    JPGD_NOT_JPEG = -239,
    JPGD_UNEXPECTED_MARKER = -240,
    JPGD_NO_ARITHMETIC_SUPPORT = -241,
    JPGD_BAD_SOS_COMP_ID = -243,
    JPGD_BAD_SOS_LENGTH = -244,
    JPGD_BAD_DRI_LENGTH = -245,
    JPGD_BAD_VARIABLE_MARKER = -246,
    JPGD_BAD_SOF_LENGTH = -247,
    JPGD_TOO_MANY_COMPONENTS = -248,
    JPGD_BAD_WIDTH = -249,
    JPGD_BAD_HEIGHT = -250,
    JPGD_BAD_PRECISION = -251,
    JPGD_BAD_DQT_TABLE = -252,
    JPGD_BAD_DQT_LENGTH = -253,
    JPGD_BAD_DHT_MARKER = -254,
    JPGD_BAD_DHT_INDEX = -255,
    JPGD_BAD_DHT_COUNTS = -256,
};

// Layout codes (scan types): which frames produce rows.
enum jpgd_scan_type { JPGD_GRAYSCALE = 0, JPGD_YH1V1 = 1, JPGD_YH2V1 = 2, JPGD_YH1V2 = 3, JPGD_YH2V2 = 4 };

// Largest frame (width x height) the decoder accepts; checked before any
// frame-sized buffer is made. Default 64 Mpixel.
void set_max_pixel_count(uint64_t pixels);
uint64_t get_max_pixel_count();

class jpeg_decoder_stream {
public:
    virtual ~jpeg_decoder_stream() = default;
    // Copies up to max_bytes_to_read bytes; sets *eof_flag when the source is
    // exhausted. Returns the count copied, or -1 on a read error.
    virtual int read(uint8_t* buf, int max_bytes_to_read, bool* eof_flag) = 0;
};

class jpeg_decoder_mem_stream : public jpeg_decoder_stream {
public:
    jpeg_decoder_mem_stream() = default;
    jpeg_decoder_mem_stream(const uint8_t* data, uint32_t size) { open(data, size); }
    bool open(const uint8_t* data, uint32_t size);
    int read(uint8_t* buf, int max_bytes_to_read, bool* eof_flag) override;

private:
    const uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_ofs = 0;
};

class jpeg_decoder_file_stream : public jpeg_decoder_stream {
public:
    jpeg_decoder_file_stream() = default;
    ~jpeg_decoder_file_stream() override;
    jpeg_decoder_file_stream(const jpeg_decoder_file_stream&) = delete;
    jpeg_decoder_file_stream& operator=(const jpeg_decoder_file_stream&) = delete;
    bool open(const char* filename);
    void close();
    int read(uint8_t* buf, int max_bytes_to_read, bool* eof_flag) override;

private:
    FILE* m_file = nullptr;
    bool m_eof = false;
    bool m_error = false;
};

class jpeg_decoder {
public:
    enum { kMaxComponents = 4, kMaxBlocksPerMcu = 10, kMaxBlocksPerRow = 16384, kInBufSize = 8192, kMaxScans = 1000 };
    enum decode_mode { kModeNone = 0, kModeWatermark = 1, kModeCoefficients = 2 };

    // Reads the headers up to and including the first frame header. No flag
    // changes decoding.
    jpeg_decoder(jpeg_decoder_stream* stream, uint32_t flags = 0);
    ~jpeg_decoder();
    jpeg_decoder(const jpeg_decoder&) = delete;
    jpeg_decoder& operator=(const jpeg_decoder&) = delete;

    // Must be called between construction and begin_decoding().
    void set_decode_mode(int mode) { m_decode_mode = mode; }
    int get_decode_mode() const { return m_decode_mode; }
    // Mode 1 only: skip the pixel reconstruction and collect the watermark bits.
    void set_watermark_only(bool only) { m_watermark_only = only; }
    // Mode 1 with watermark only, over a frame of one interleaved sequential scan:
    // once the header's MCUs are decoded, stop the entropy decoding after the last
    // MCU its length says carries a bit (later blocks read as zero). Meant for
    // reading back a mark just written; a length of 0 or one the frame cannot
    // hold decodes the whole frame.
    void set_stop_after_watermark(bool stop) { m_stop_after_watermark = stop; }
    // Mode 1: whether the watermark bits are read and checked (default yes).
    void set_read_watermark(bool read) { m_read_watermark = read; }

    // 0 when ready, -1 on a recorded error.
    int begin_decoding();
    // Next line of mode 1 (RGBA, width x 4 bytes) or mode 2 (4 x int16 per position
    // of the padded grid). 0 with a line, 1 when no lines are left, -1 on failure.
    int decode(const void** scan_line, uint32_t* scan_line_len);
    int decode2(const void** scan_line, uint32_t* scan_line_len);

    jpgd_status get_error_code() const { return m_error_code; }
    bool is_ready() const { return m_ready_flag; }
    int get_width() const { return m_image_x_size; }
    int get_height() const { return m_image_y_size; }
    int get_num_components() const { return m_comps_in_frame; }
    bool is_progressive() const { return m_progressive_flag; }
    int get_scan_type() const { return m_scan_type; }
    int get_mcus_per_row() const { return m_mcus_per_row; }
    int get_mcus_per_col() const { return m_mcus_per_col; }
    // Size of the MCU grid in pixels (width and height rounded up to whole MCUs).
    int get_padded_width() const { return m_mcus_per_row * m_mcu_x; }
    int get_padded_height() const { return m_mcus_per_col * m_mcu_y; }
    int get_lines_left() const { return m_total_lines_left; }
    // A quantisation table slot (0..3) in file (zig-zag) order, null when undefined.
    const uint16_t* get_quant_table(int slot) const;
    // The table a component used in its first scan (zig-zag order), null before.
    const uint16_t* get_component_quant_table(int component) const;
    int get_component_quant_selector(int component) const { return m_comp_quant[component]; }
    int get_component_h_samp(int component) const { return m_comp_h_samp[component]; }
    int get_component_v_samp(int component) const { return m_comp_v_samp[component]; }
    // After begin_decoding() in coefficient mode: a component's quantised blocks,
    // 64 values a block in natural order, blocks row by row over the padded MCU
    // grid (get_component_blocks_x per row); null when the decoder is not ready.
    const int16_t* get_component_blocks(int component) const;
    int get_component_blocks_x(int component) const { return m_comp_blocks_x[component]; }
    int get_component_blocks_y(int component) const { return m_comp_blocks_y[component]; }

    // Watermark reading (mode 1): bits collected so far, one character per MCU.
    const std::string& payload_bits() const { return m_payload_bits; }
    int64_t watermark_length() const { return m_wm_length; }
    int watermark_version() const { return m_wm_version; }
    // Position counters of the reading: MCU rows decoded, bits of the current
    // row, bits collected in all.
    int row_counter() const { return m_row_counter; }
    int col_counter() const { return m_col_counter; }
    int total_counter() const { return m_tot_counter; }
    // MCUs whose luma blocks were decoded when the decoding stopped after the
    // watermark (set_stop_after_watermark); -1 when it did not stop early. The
    // blocks of later MCUs are not read.
    int64_t mcus_decoded_before_stop() const { return m_stopped_early ? m_stop_mcus : -1; }

private:
    struct huff_tables {
        bool valid = false;
        int16_t look[1024];  // by the next 10 bits: (length << 8 | symbol), 0 when the code is longer
        // AC tables, by the next 10 bits when they hold a code and all its value
        // bits: value x 256 + run x 16 + bits taken; 0 otherwise.
        int32_t fast_ac[1024];
        int32_t maxcode[18];
        int32_t valptr[17];
        int32_t mincode[17];
        uint8_t vals[256];
    };
    struct decode_failure {
        jpgd_status status;
    };

    [[noreturn]] void stop_decoding(jpgd_status status);
    void free_all_blocks();

    // Input.
    void prep_in_buffer();
    uint32_t get_char();
    void stuff_char(uint8_t c);
    uint32_t get_bits(int num_bits);  // header fields, no marker handling
    uint32_t get_entropy_byte();
    void fill_bits(int n)
    {
        if (m_bits_left < n) refill_bits();
    }
    void refill_bits();
    int huff_decode_filled(const huff_tables& t);
    uint32_t get_bits_no_markers(int num_bits);
    int huff_decode(const huff_tables& t);
    void reset_entropy_bits()
    {
        m_bit_buf = 0;
        m_bits_left = 0;
    }

    // Markers and headers.
    void locate_soi_marker();
    int next_marker();
    int process_markers();
    void locate_sof_marker();
    void read_sof_marker();
    void read_dht_marker();
    void read_dqt_marker();
    void read_dri_marker();
    void skip_variable_marker();
    bool read_sos_marker();  // false when the scan is refused
    bool init_scan();        // false: no further scan
    void make_huff_table(int slot, huff_tables& t);
    void check_tables();

    // Scans.
    void init_frame();
    void decode_all_scans();
    void decode_scan();
    int64_t watermark_mcus_needed();
    void zero_blocks(int component, int from_x, int to_x, int from_y, int to_y);
    void zero_unwritten_blocks();
    void process_restart();
    int16_t* block_ptr(int component, int block_x, int block_y);
    void decode_block_sequential(int component, int16_t* block);
    void decode_block_dc_first(int component, int16_t* block);
    void decode_block_dc_refine(int16_t* block);
    void decode_block_ac_first(int component, int16_t* block);
    void decode_block_ac_refine(int component, int16_t* block);

    // Rows.
    void decode_next_mcu_row();
    void decode_next_mcu_row2();
    void watermark_bit(const int16_t* block);
    void idct_block(const int16_t* coefficients, const uint16_t* quant, uint8_t* out, int out_stride);
    void convert_line(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int chroma_shift, uint8_t* out) const;
    void convert_h1v1_line(int y, uint8_t* out);
    void convert_h2v2_line(int y, uint8_t* out);

    jpeg_decoder_stream* m_stream;
    std::vector<uint8_t> m_in_buf;
    size_t m_in_ofs = 0;
    size_t m_in_left = 0;
    bool m_eof_flag = false;
    bool m_tem_flag = false;
    uint8_t m_pushback[8];
    int m_pushback_count = 0;
    uint64_t m_bit_buf = 0;
    int m_bits_left = 0;
    uint64_t m_total_bytes_read = 0;

    bool m_quant_defined[4] = {false, false, false, false};
    uint16_t m_quant[4][64];
    bool m_huff_defined[8] = {false, false, false, false, false, false, false, false};
    uint8_t m_huff_num[8][17];
    uint8_t m_huff_val[8][256];
    huff_tables m_huff[8];

    int m_image_x_size = 0;
    int m_image_y_size = 0;
    int m_comps_in_frame = 0;
    int m_comp_ident[kMaxComponents] = {0, 0, 0, 0};
    int m_comp_h_samp[kMaxComponents] = {0, 0, 0, 0};
    int m_comp_v_samp[kMaxComponents] = {0, 0, 0, 0};
    int m_comp_quant[kMaxComponents] = {0, 0, 0, 0};
    bool m_comp_latched[kMaxComponents] = {false, false, false, false};
    uint16_t m_comp_quant_latched[kMaxComponents][64];
    bool m_progressive_flag = false;
    int m_scan_type = 0;
    int m_max_h_samp = 1;
    int m_max_v_samp = 1;
    int m_mcu_x = 8;
    int m_mcu_y = 8;
    int m_mcus_per_row = 0;
    int m_mcus_per_col = 0;
    int m_blocks_per_mcu = 0;
    int m_blocks_per_row = 0;
    int m_comp_blocks_x[kMaxComponents] = {0, 0, 0, 0};  // padded block grid per component
    int m_comp_blocks_y[kMaxComponents] = {0, 0, 0, 0};
    // Blocks of each component over the padded grid. Sequential frames leave them
    // unset until a scan writes them; what no scan writes is set to zero (see
    // begin_decoding), so that only the memory a frame needs is touched.
    struct block_buffer {
        std::unique_ptr<int16_t[]> values;
        size_t count = 0;
        int16_t* data() const { return values.get(); }
        size_t size() const { return count; }
    };
    block_buffer m_coeffs[kMaxComponents];
    bool m_comp_written[kMaxComponents] = {false, false, false, false};  // every block set
    bool m_keep_luma_only = false;                                       // watermark reading of a sequential frame
    bool m_stop_after_watermark = false;
    bool m_stopped_early = false;
    int64_t m_stop_mcus = 0;
    int16_t m_scratch_block[64];

    int m_comps_in_scan = 0;
    int m_comp_list[kMaxComponents] = {0, 0, 0, 0};
    int m_comp_dc_tab[kMaxComponents] = {0, 0, 0, 0};
    int m_comp_ac_tab[kMaxComponents] = {0, 0, 0, 0};
    int m_spectral_start = 0;
    int m_spectral_end = 63;
    int m_successive_high = 0;
    int m_successive_low = 0;
    int m_scan_mcus_x = 0;
    int m_scan_mcus_y = 0;
    int m_scan_blocks_per_mcu = 0;
    int m_mcu_block_comp[kMaxBlocksPerMcu];
    int m_mcu_block_dx[kMaxBlocksPerMcu];
    int m_mcu_block_dy[kMaxBlocksPerMcu];
    int32_t m_last_dc_val[kMaxComponents] = {0, 0, 0, 0};
    uint32_t m_eob_run = 0;
    int m_restart_interval = 0;
    int m_restarts_left = 0;
    int m_next_restart_num = 0;
    int m_scan_count = 0;

    int m_total_lines_left = 0;
    int m_mcu_lines_left = 0;
    int m_mcu_row = 0;                  // next MCU row to decode
    int m_line_in_row = 0;              // next line of the current MCU row
    std::vector<uint8_t> m_samples[3];  // one MCU row of samples per component
    std::vector<uint8_t> m_scan_line;
    std::vector<int16_t> m_scan_line2;

    int m_decode_mode = kModeNone;
    bool m_watermark_only = false;
    bool m_read_watermark = true;
    jpgd_status m_error_code = JPGD_SUCCESS;
    bool m_ready_flag = false;

    // Watermark reading.
    std::string m_expected_signature;
    std::string m_signature_bits;
    std::string m_version_bits;
    std::string m_length_bits;
    std::string m_payload_bits;
    int64_t m_wm_length = -1;
    int m_wm_version = -1;
    int m_row_counter = 0;
    int m_col_counter = 0;
    int m_tot_counter = 0;
};

// Reads the frame header and sets up decoding (a whole decode of the scans):
// width, height, component count and progressive flag come out; the result is
// the layout code, or 0 when set-up failed. `unused` is not read.
int has_chroma_subsampling(const std::vector<uint8_t>& image, int* width, int* height, int* components, int unused,
                           bool* progressive);

}  // namespace jpgd3
