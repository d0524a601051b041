/*
 * Rewrites a JPEG 2000 codestream under the decoded record's selections and the output record's
 * writer options, or copies it unchanged when nothing is asked. It can then wrap the result in a
 * JP2 file and, beyond that, in a PDF. OutputCallbacks parks the handle's output allocator so that
 * intermediate streams are built in tracked memory. It is restored before the final stage, so only
 * the last buffer comes from the caller's allocator. describe_output parses the written header to
 * fill the output's size and channels. Guards release parameters and streams when the function
 * ends.
 */
#include "j2k/CodestreamReformat.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "j2k/Api.h"
#include "j2k/Jp2.h"
#include "j2k/PdfWriter.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/Reformat.h"

namespace qxj2k {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The handle's output allocator, switched off while an intermediate stream is
// built in tracked memory.
struct OutputCallbacks {
    // The allocator saved on construction, put back by restore or by the destructor.
    j2k_env* env;
    void* user;
    j2k_alloc_callback allocate;
    j2k_free_callback release;
    bool off = false;
    explicit OutputCallbacks(j2k_env* e)
        : env(e), user(e->output_user_data), allocate(e->output_allocate), release(e->output_release)
    {}
    void switch_off()
    {
        env->output_user_data = nullptr, env->output_allocate = nullptr, env->output_release = nullptr;
        off = true;
    }
    void restore()
    {
        // The off flag makes restore a no-op when nothing was switched off, so the explicit calls
        // and the destructor can both run.
        if (!off) return;
        env->output_user_data = user, env->output_allocate = allocate, env->output_release = release;
        off = false;
    }
    ~OutputCallbacks() { restore(); }
};

// Frees a block made while the output callbacks were off.
void free_plain(j2k_env* env, void* block)
{
    if (!block) return;
    // The local object puts back whatever callbacks were in place when it is destroyed, just after
    // the free.
    OutputCallbacks plain(env);
    plain.switch_off();
    bs_free(env, block);
}

void release_params(j2k_env* env, coding_params* p)
{
    j2k_capture_status([&] {
        free_decoder_results(env, p);
        params_destroy(env, p);
    });
}

// Size and channels of the written codestream, from its header.
void describe_output(j2k_env* env, j2k_image* output, uint64_t* grid_width, uint64_t* grid_height)
{
    coding_params p{};
    decode_selection_defaults(&p);
    // Only the header is parsed; no tile data is decoded.
    p.decode_mode = QX_J2K_PARSE_INFO;
    struct Guard {
        j2k_env* env;
        coding_params* p;
        ~Guard() { release_params(env, p); }
    } guard{env, &p};
    parse_j2k_file(env, output->data, output->data_length, &p, nullptr);
    // A resolution reduction shows as a larger subsampling of every component: the
    // image is as large as its first component, the others keep their ratio to it.
    const uint64_t dx = p.channel_count && p.channels[0].x_subsampling ? p.channels[0].x_subsampling : 1;
    const uint64_t dy = p.channel_count && p.channels[0].y_subsampling ? p.channels[0].y_subsampling : 1;
    // Offsets are reduced separately, as on the reference grid: width 1000, offset 3, dx 2 give
    // 500 - 2 = 498.
    output->width = ceil_div(p.image_width, dx) - ceil_div(p.image_x_offset, dx);
    output->height = ceil_div(p.image_height, dy) - ceil_div(p.image_y_offset, dy);
    *grid_width = p.image_width - p.image_x_offset;
    *grid_height = p.image_height - p.image_y_offset;
    output->channel_count = p.channel_count;
    output->channels = j2k_new_channels(env, p.channel_count);
    for (int32_t i = 0; i < p.channel_count; ++i) {
        const channel_params& c = p.channels[i];
        j2k_channel& o = output->channels[i];
        // Each component keeps its ratio to the first: a factor 4 over a first factor 2 becomes 2,
        // never below 1.
        o.h_subsampling = std::max<uint64_t>(1, c.x_subsampling / dx);
        o.v_subsampling = std::max<uint64_t>(1, c.y_subsampling / dy);
        o.depth = c.first_depth;
    }
}

}  // namespace

// The codestream of a JP2 input: from its offset to the end of its 'jp2c' box.
uint64_t input_codestream_length(const j2k_image* in)
{
    const uint64_t at = in->codestream_offset;
    const uint8_t* d = in->data;
    if (!d || at >= in->data_length) return 0;
    auto be32 = [](const uint8_t* p) {
        return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    };
    uint64_t end = in->data_length;
    // A box header sits just before the codestream: a 4-byte length, then the type.
    if (at >= 8 && be32(d + at - 4) == 0x6A703263u) {  // 'jp2c' with a 32-bit length
        // A length of 0 (box to end of file) or below 8 leaves the end at the data's end; at = 40
        // with length 1000 gives end 1032 and 992 bytes.
        const uint64_t lbox = be32(d + at - 8);
        if (lbox >= 8) end = std::min(end, at - 8 + lbox);
    } else if (at >= 16 && be32(d + at - 12) == 0x6A703263u && be32(d + at - 16) == 1) {
        const uint64_t xl = be32(d + at - 8) << 32 | be32(d + at - 4);
        if (xl >= 16) end = std::min(end, at - 16 + xl);
    }
    return end > at ? end - at : 0;
}

void internal_reformat_image(j2k_env* env, j2k_image* input, j2k_image* decoded, j2k_image* output)
{
    if (!input || !decoded || !output || !input->data || input->codestream_offset >= input->data_length)
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    // A negative output type selects the same format as its absolute value.
    const int32_t type = output->type < 0 ? -output->type : output->type;
    const bool wrapped = type == QX_J2K_TYPE_JP2 || type == QX_J2K_TYPE_PDF;
    OutputCallbacks callbacks(env);
    // JP2 and PDF outputs need intermediate streams, so those are built with the caller's
    // allocator parked.
    if (wrapped) callbacks.switch_off();

    // Nothing selected and no writer option: the codestream as it is.
    const params_options& o = output->coding.options;
    // -1 and 255 are the unset values of these options; any set one forces a rewrite.
    const bool unchanged = NoJ2KChangeParameter(decoded) && decoded->first_channel < 0 && decoded->colour_value == -1 &&
                           o.progression_order == -1 && o.sop == 255 && o.eph == 255 && o.plt == 255 && o.tlm == 255;

    // The selections of the decoded record.
    if (decoded->max_levels == -1) decoded->max_levels = 1;
    coding_params p{};
    decode_selection_defaults(&p);
    struct Guard {
        j2k_env* env;
        coding_params* p;
        ~Guard() { release_params(env, p); }
    } guard{env, &p};
    p.resolution_level = decoded->max_levels;
    p.resolution_option = static_cast<int32_t>(decoded->resolution_value);
    p.progression_level = decoded->progression_units;
    p.quality_level = decoded->layer_count;
    p.color_level = decoded->colour_level;
    p.color_option = decoded->colour_value;
    // The region is passed only when both extents are positive; otherwise the defaults from
    // decode_selection_defaults stand.
    if (decoded->decode_region[1] > decoded->decode_region[0] &&
        decoded->decode_region[3] > decoded->decode_region[2]) {
        p.region_x0 = decoded->decode_region[0], p.region_x1 = decoded->decode_region[1];
        p.region_y0 = decoded->decode_region[2], p.region_y1 = decoded->decode_region[3];
    }
    p.selected_tile = decoded->selected_tile;
    if (decoded->first_channel >= 0) {
        p.first_channel = static_cast<int32_t>(decoded->first_channel);
        p.end_channel = static_cast<int32_t>(decoded->end_channel);
    }
    p.error_handling = static_cast<int32_t>(decoded->error_handling);

    // The writer's options of the output record.
    reformat_options options;
    options.progression_order = o.progression_order;
    options.sop = o.sop;
    options.eph = o.eph;
    // 255 marks PLT and TLM as unset here, and -1 carries the same meaning into reformat_options.
    options.plt = o.plt == 255 ? -1 : o.plt;
    options.tlm = o.tlm == 255 ? -1 : o.tlm;

    bytestream s{};
    bytestream_init(env, &s);
    struct Stream {
        j2k_env* env;
        bytestream* s;
        ~Stream()
        {
            j2k_capture_status([&] { bytestream_free_output_buffer(env, s); });
        }
    } stream{env, &s};
    if (unchanged) {
        const uint64_t n = input_codestream_length(input);
        // The copy is written through a 32-bit length, so longer streams and those under 2 bytes
        // are refused.
        if (n < 2 || n > UINT32_MAX) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        bytestream_increase_size(env, &s, n);
        bytestream_write_buffer(&s, input->data + input->codestream_offset, static_cast<uint32_t>(n));
        bytestream_end(&s);
        decoded->decoder_status = 0;
        decoded->bytes_read = n;
    } else {
        reformat_codestream(env, input->data + input->codestream_offset, input->data_length - input->codestream_offset,
                            &p, options, &s);
        decoded->decoder_status = static_cast<uint32_t>(get_decoder_status(&p));
        decoded->bytes_read = static_cast<uint64_t>(p.bytes_read);
    }

    output->data = s.buffer;
    output->data_length = bytestream_length(&s);
    // Clearing the stream hands its buffer to the output record, so the Stream guard no longer
    // frees it.
    s.buffer = nullptr, s.size = 0, s.room = 0;
    uint64_t grid_width = 0, grid_height = 0;
    describe_output(env, output, &grid_width, &grid_height);

    if (wrapped) {
        if (output->colour.enum_colour_space == -1)
            output->colour.enum_colour_space = output->channel_count == 1 ? 17 : 16;
        // For JP2 the JP2 stream is the final output, so it must come from the caller's allocator;
        // for PDF, callbacks stay off and the JP2 stays intermediate.
        if (type == QX_J2K_TYPE_JP2) callbacks.restore();
        bytestream jp2{};
        bytestream_init(env, &jp2);
        struct Jp2Stream {
            j2k_env* env;
            bytestream* s;
            ~Jp2Stream()
            {
                j2k_capture_status([&] { bytestream_free_output_buffer(env, s); });
            }
        } jp2_stream{env, &jp2};
        // Until the JP2 file replaces it, the codestream in the output record
        // came from the tracked allocator (callbacks off): if the wrapping
        // fails it is freed here, never later with the caller's allocator.
        struct PlainCodestream {
            j2k_env* env;
            j2k_image* output;
            bool owned = true;
            ~PlainCodestream()
            {
                if (!owned || !output->data) return;
                j2k_capture_status([&] { free_plain(env, output->data); });
                output->data = nullptr;
                output->data_length = 0;
            }
        } plain_codestream{env, output};
        // The JP2 header states the reference grid's size, as the codestream does.
        const uint64_t width = output->width, height = output->height;
        // The reduced size from describe_output is put back after the header is written.
        output->width = grid_width, output->height = grid_height;
        JP2_write_codestream(env, &jp2, output, input);
        output->width = width, output->height = height;
        plain_codestream.owned = false;
        // The codestream was built with callbacks off and must be freed the same way; owned is
        // cleared first so the guard does not free it twice.
        free_plain(env, output->data);  // made with the callbacks off
        output->data = jp2.buffer;
        output->data_length = bytestream_length(&jp2);
        jp2.buffer = nullptr, jp2.size = 0, jp2.room = 0;
        if (type == QX_J2K_TYPE_PDF) {
            // The PDF is the final buffer, so the allocator comes back before create_pdf_image;
            // the Inner guard frees the intermediate JP2.
            callbacks.restore();
            uint8_t* inner = output->data;
            const uint64_t inner_length = output->data_length;
            output->data = nullptr;
            output->data_length = 0;
            struct Inner {
                j2k_env* env;
                uint8_t* data;
                ~Inner()
                {
                    j2k_capture_status([&] { free_plain(env, data); });
                }
            } inner_guard{env, inner};
            create_pdf_image(env, inner, inner_length, output->width, output->height, kPdfCreatorText, &output->data,
                             &output->data_length);
        }
    }
    // Comments apply to one output.
    for (int32_t i = 0; output->comments && i < output->comment_count; ++i)
        if (output->comments[i].data) SafeFreeInternal(env, output->comments[i].data);
    // The comments are released whichever path ran, so they are not carried into a later output.
    if (output->comments) SafeFreeInternal(env, output->comments);
    output->comments = nullptr;
    output->comment_count = 0;
}

}  // namespace qxj2k
