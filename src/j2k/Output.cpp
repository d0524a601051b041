// Output production of the library handle: validation of the output choice,
// decoding of the input, the encoders, and the hand-over of the result as a
// buffer, raw samples or a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/FileUtil.h"
#include "j2k/Api.h"
#include "j2k/Bmp.h"
#include "j2k/CodestreamReformat.h"
#include "j2k/EncodeJ2k.h"
#include "j2k/Jp2.h"
#include "j2k/OutputDispatch.h"
#include "j2k/RawSamples.h"
#include "j2k/Reformat.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/RateControl.h"

namespace qxj2k {

namespace {

// The output record lets go of its data without freeing it (the caller's buffer,
// or bytes handed out).
void forget_output_data(j2k_image* out)
{
    out->data = nullptr;
    out->data_length = 0;
    out->data_borrowed = 0;
}

int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

const j2k_output_services& services()
{
    static const j2k_output_services s = [] {
        j2k_output_services v;
        v.internal_encode_jp2 = internal_encode_jp2;
        v.bmp_write_image_mem = bmp_write_image_mem;
        v.invert_pixel_data = invert_pixel_data;
        v.increase_image_bitdepth = increase_image_bitdepth;
        v.reduce_image_bitdepth = reduce_image_bitdepth;
        v.resize_image_matrix = resize_image_matrix;
        v.rotate_imgdata_matrix_geometry = rotate_imgdata_matrix_geometry;
        return v;
    }();
    return s;
}

j2k_encode_args encode_args(const j2k_handle* h, int raw_option)
{
    j2k_encode_args a;
    a.fixed_point = h->codestream_mode;
    a.flags = h->flags;
    a.worker_threads = h->worker_threads;
    a.keep_input = h->keep_input;
    a.raw_option = raw_option;
    return a;
}

bool is_j2k_type(int32_t t) { return t == QX_J2K_TYPE_J2K || t == QX_J2K_TYPE_JP2; }

// The image the output is made from: after an encoding the slope thresholds used
// become the layer slopes of the output options, with the quantiser steps they
// were chosen on (an image of little detail is coded with finer steps).
void keep_used_slopes(j2k_env* env, j2k_image* output)
{
    j2k_coding_options& co = output->coding;
    if (!co.layer_slopes || co.result_layers <= 0) return;
    if (co.result_binwidth_scale > 0) co.options.binwidth_scale = co.result_binwidth_scale;
    if (co.result_layers > co.options.layers) set_output_layer_count(env, output, co.result_layers);
    for (int32_t l = 0; l < co.result_layers && l < co.options.layers; ++l)
        co.options.slope_thresholds[l] = co.layer_slopes[l];
    output->progression_order = co.options.progression_order;
}

void upsample_if_needed(j2k_handle* h, bool any_type)
{
    j2k_image* d = &h->decoded;
    if (d->channel_count < 2 || !d->channels || d->first_channel != -1) return;
    bool differ = false;
    for (uint64_t c = 1; c < d->channel_count; ++c)
        differ = differ || d->channels[c].h_subsampling != d->channels[0].h_subsampling ||
                 d->channels[c].v_subsampling != d->channels[0].v_subsampling;
    if (!differ) return;
    if (!any_type && is_j2k_type(magnitude(h->output.type))) return;
    upsample(&h->env, d);
}

}  // namespace

bool output_type_accepted(int32_t type)
{
    switch (type) {
    case 64:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 74:
    case 75:
    case 77:
    case 79:
    case 89:
    case 90:
    case 91:
    case 128:
    case 130: return true;
    default: return false;
    }
}

int internal_j2k_output_param_validate(j2k_handle* h, int32_t type)
{
    const params_options& o = h->output.coding.options;
    const uint64_t W = h->input.width, H = h->input.height;
    const uint64_t tw = o.tile_width ? o.tile_width : W, th = o.tile_height ? o.tile_height : H;
    if (!(o.image_x_offset < W) || !(o.image_y_offset < H)) return QX_J2K_E_INVALID_PARAMETER;
    if (o.tile_x_offset > o.image_x_offset || o.tile_y_offset > o.image_y_offset) return QX_J2K_E_INVALID_PARAMETER;
    if (!(o.image_x_offset < o.tile_x_offset + tw) || !(o.image_y_offset < o.tile_y_offset + th))
        return QX_J2K_E_INVALID_PARAMETER;
    if (!output_type_accepted(type)) return QX_J2K_E_INVALID_PARAMETER;
    return 0;
}

int NoJ2KChangeParameter(const j2k_image* s)
{
    if (s->comment_count != 0 || s->comments_cleared) return 0;
    const rate_target* t = s->coding.options.rate_targets;
    if (t && !(t->layer == -1 && t->tile == -1 && t->kind == RATE_RATIO && t->value == 10.0f)) return 0;
    if (s->coding.options.progression_order != -1 || s->selected_tile != -1 || s->max_levels != -1) return 0;
    if (s->coding.options.sop != 255 || s->coding.options.eph != 255) return 0;
    // layer_count: the layer selection of a decoded slot; options.layers: the layers
    // an output slot codes.
    if (s->progression_units != 1 || s->layer_count != 1 || s->coding.options.layers != 1 || s->colour_level != 1)
        return 0;
    if (s->decode_region[0] != 0 || s->decode_region[1] != INT32_MAX || s->decode_region[2] != 0 ||
        s->decode_region[3] != INT32_MAX)
        return 0;
    return 1;
}

namespace {

// Output straight from a JPEG 2000 input when no output option would change
// the codestream: the same JPEG 2000 form (or the bare codestream of a JP2 input)
// without selections is copied byte for byte, so nothing of the input is lost;
// otherwise the codestream is rewritten in the codestream domain (fewer layers,
// resolution levels, components or one tile) and wrapped as JP2 or a PDF page
// when asked, without decoding a sample. A region selection (which the
// codestream domain could only keep tile by tile), a requested size, rotation,
// colour boxes, depths or a region of interest need the decoder and encoder.
// True when the output was made so.
bool pass_through(j2k_handle* h, j2k_image* out)
{
    const j2k_image& in = h->input;
    const j2k_image& dec = h->decoded;
    const int32_t from = magnitude(in.type), to = magnitude(out->type);
    if (!in.data || !is_j2k_type(from) || !(is_j2k_type(to) || to == QX_J2K_TYPE_PDF) || out->output_callback)
        return false;
    if (!NoJ2KChangeParameter(out)) return false;
    // A JPIP client image keeps its precinct data outside the codestream.
    if (in.jpip_mode == 5) return false;
    if (dec.requested_height || dec.requested_width) return false;
    if (dec.decode_region[0] != 0 || dec.decode_region[2] != 0 || dec.decode_region[1] != INT32_MAX ||
        dec.decode_region[3] != INT32_MAX)
        return false;
    if (out->rotation || out->colour.box_count || out->colour.icc_profile || out->colour.enum_colour_space != -1 ||
        out->coding.header_option || out->piecewise_output || h->roi_mask.channels)
        return false;
    for (uint64_t c = 0; in.channels && c < in.channel_count; ++c)
        if (in.channels[c].target_depth) return false;
    j2k_env* env = &h->env;
    const bool selections = !NoJ2KChangeParameter(&h->decoded) || dec.first_channel != -1;
    const uint8_t* source = in.data;
    uint64_t n = in.data_length;
    bool copy = false;
    if (!selections && from == QX_J2K_TYPE_JP2 && to == QX_J2K_TYPE_J2K) {
        source = in.data + in.codestream_offset;
        n = input_codestream_length(&in);
        copy = n > 0;
    } else if (!selections && from == to) {
        copy = n > 0;
    }
    if (copy) {
        if (out->data_borrowed) {
            if (n <= out->data_length) std::memcpy(out->data, source, static_cast<size_t>(n));
            out->data_length = n;
        } else {
            out->data = static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(n)));
            std::memcpy(out->data, source, static_cast<size_t>(n));
            out->data_length = n;
        }
        out->pass_through = 1;
        return true;
    }
    // Rewritten: into a buffer of its own, then into the caller's when it fits
    // (api_get_output_image reports a short one).
    uint8_t* caller = out->data_borrowed ? out->data : nullptr;
    const uint64_t capacity = out->data_borrowed ? out->data_length : 0;
    forget_output_data(out);
    // The reformatting reads the selections from the decoded record and may set
    // its own defaults there: it works on a copy of the selections.
    j2k_image selected = dec;
    selected.channels = nullptr;
    selected.channel_count = 0;
    // Set before the reformatting: the JP2 writer carries a palette and its
    // component mapping over only for a codestream that passes through.
    out->pass_through = 1;
    internal_reformat_image(env, &h->input, &selected, out);
    h->decoded.decoder_status = selected.decoder_status;
    h->decoded.bytes_read = selected.bytes_read;
    if (caller && out->data_length <= capacity) {
        if (out->data_length) std::memcpy(caller, out->data, static_cast<size_t>(out->data_length));
        bs_free(env, out->data);
        out->data = caller;
        out->data_borrowed = 1;
    }
    return true;
}

// Produces the output of the stored type into the output record; the caller's
// buffer (when given) receives it directly.
void internal_get_output_image(j2k_handle* h, uint8_t* caller, uint64_t capacity)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    if (h->input.data && !out->piecewise_output) internal_free_image(env, &h->decoded);
    char* path = out->path;
    if (h->flags & 2) out->path = nullptr;
    internal_free_image(env, out);
    if (h->flags & 2) out->path = path;
    out->pass_through = 0;
    if (caller) {
        out->data = caller;
        out->data_length = capacity;
        out->data_borrowed = 1;
    }
    if (pass_through(h, out)) return;
    if (out->encoder_progress <= 0) {
        if (internal_decode_image(h, out, nullptr, 0)) return;
    }
    if (!h->keep_input) internal_free_image(env, &h->input);
    upsample_if_needed(h, false);
    if (out->pass_through) return;
    j2k_encode_args args = encode_args(h, 0);
    out->coding.incremental_layer = out->piecewise_output ? out->encoder_progress : -1;
    internal_encode_image(env, &args, &services(), &h->input, &h->decoded, out, &h->roi_mask);
    keep_used_slopes(env, out);
}

// Runs a writer that may write into the caller's buffer (borrowed by the output
// record). A writer that found the buffer too short left the length it needs in
// the record: the caller learns it. The caller's buffer is never kept.
template <class Write> void write_for_caller(j2k_image* out, bool caller, uint64_t* length, Write&& write)
{
    try {
        write();
    } catch (const J2kStatusException& e) {
        if (e.status() == QX_J2K_E_BUFFER_TOO_SMALL && caller && length) *length = out->data_length;
        if (out->data_borrowed) forget_output_data(out);
        throw;
    } catch (...) {
        if (out->data_borrowed) forget_output_data(out);
        throw;
    }
}

}  // namespace

int api_get_output_image(j2k_handle* h, uint8_t** buffer, uint64_t* length)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    uint8_t* caller = buffer ? *buffer : nullptr;
    if (caller && !length) return QX_J2K_E_BUFFER_TOO_SMALL;
    const uint64_t capacity = caller ? *length : 0;
    write_for_caller(out, caller != nullptr, length, [&] { internal_get_output_image(h, caller, capacity); });
    const uint64_t produced = out->data_length;
    int status = 0;
    if (buffer) {
        if (!caller) {
            *buffer = out->data;
        } else if (out->data_borrowed) {
            if (produced > capacity) status = QX_J2K_E_BUFFER_TOO_SMALL;
        } else {
            // Made in a buffer of its own (a format writer that does not write into the
            // caller's): copied when it fits.
            if (produced <= capacity) {
                if (produced) std::memcpy(caller, out->data, static_cast<size_t>(produced));
            } else {
                status = QX_J2K_E_BUFFER_TOO_SMALL;
            }
            bs_free(env, out->data);
        }
        forget_output_data(out);
    }
    if (length) *length = produced;
    return status;
}

int api_get_output_image_raw_ex(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                uint64_t* channels, uint64_t* bpp, int32_t stored_bpp, uint8_t interleaved)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    out->piecewise_output = 0;
    if (h->input.data) internal_free_image(env, &h->decoded);
    const int32_t type = interleaved ? QX_J2K_TYPE_RAW_INTERLEAVED : QX_J2K_TYPE_RAW;
    int status = internal_j2k_output_param_validate(h, type);
    if (status) return status;
    if (h->output.raw_layout != 8 && h->output.raw_layout != 16) {
        const uint64_t order = out->byte_order;
        internal_reset_image(env, out);
        internal_reset_image(env, &h->roi_mask);
        h->decoded.requested_height = h->decoded.requested_width = 0;
        h->decoded.size_mode = 0;
        out->byte_order = order;
        out->type = type;
    }
    internal_free_image(env, out);
    internal_decode_image(h, out, nullptr, 0);
    upsample_if_needed(h, true);
    uint8_t* caller = buffer ? *buffer : nullptr;
    const uint64_t capacity = length ? *length : 0;
    if (caller) {
        uint64_t need = 0;
        for (uint64_t c = 0; c < h->decoded.channel_count; ++c)
            need += static_cast<uint64_t>(sample_bytes(h->decoded.channels[c].depth));
        need *= h->decoded.width * h->decoded.height;
        if (capacity < need) {
            if (length) *length = need;
            return QX_J2K_E_BUFFER_TOO_SMALL;
        }
        out->data = caller;
        out->data_length = capacity;
        out->data_borrowed = 1;
    }
    if (bpp) *bpp = 0;
    j2k_encode_args args = encode_args(h, stored_bpp);
    write_for_caller(out, caller != nullptr, length, [&] {
        internal_encode_image(env, &args, &services(), &h->input, &h->decoded, out, &h->roi_mask);
    });
    if (bpp) {
        uint64_t sum = 0;
        for (uint64_t c = 0; c < out->channel_count && out->channels; ++c) sum += depth_bits(out->channels[c].depth);
        *bpp = sum;
    }
    if (buffer && !caller) *buffer = out->data;
    if (length) *length = out->data_length;
    if (height) *height = out->height;
    if (width) *width = out->width;
    if (channels) *channels = out->channel_count;
    if (buffer || out->data_borrowed) forget_output_data(out);
    return 0;
}

int api_get_output_tile_part(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* state)
{
    j2k_image* out = &h->output;
    out->piecewise_output = 1;
    int status = internal_j2k_output_param_validate(h, magnitude(out->type));
    if (status) return status;
    const int32_t layers = out->coding.options.layers;
    if (out->encoder_progress >= layers) {
        if (state) *state = 2;
        return 0;
    }
    if (out->encoder_progress < 0) out->encoder_progress = 0;
    status = api_get_output_image(h, buffer, length);
    out->encoder_progress += 1;
    if (state) *state = out->encoder_progress == layers ? 2 : 1;
    return status;
}

int api_get_output_internal_raw(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                uint64_t* channels, uint8_t* depth, uint64_t* type)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    out->piecewise_output = 0;
    const int32_t in = magnitude(h->input.type);
    if (in != QX_J2K_TYPE_J2K && in != QX_J2K_TYPE_JP2 && in != QX_J2K_TYPE_DICOM_J2K) return QX_J2K_E_NOT_J2K_INPUT;
    if (!h->input.data) return QX_J2K_E_INPUT_RELEASED;
    out->type = QX_J2K_TYPE_COEFFICIENTS;
    internal_free_image(env, &h->decoded);
    internal_decode_image(h, out, nullptr, 0);
    j2k_image& d = h->decoded;
    if (!d.data || d.type < 145 || d.type > 148) ErrorExit(env, QX_J2K_E_INTERNAL);
    const uint64_t n = d.data_length;
    int status = 0;
    if (buffer && *buffer) {
        if (!length || *length < n)
            status = QX_J2K_E_BUFFER_TOO_SMALL;
        else
            std::memcpy(*buffer, d.data, static_cast<size_t>(n));
    } else if (buffer) {
        // The planes pass to the caller; the decoded record forgets them.
        *buffer = d.data;
        d.data = nullptr;
        d.data_length = 0;
    }
    if (length) *length = n;
    if (height) *height = d.height;
    if (width) *width = d.width;
    if (channels) *channels = d.channel_count;
    if (depth) *depth = d.channels && d.channel_count ? d.channels[0].depth : 0;
    if (type) *type = static_cast<uint64_t>(d.type);
    return status;
}

namespace {

// Writes `length` tracked bytes to a new file at `path` and frees them.
int write_and_free(j2k_env* env, const char* path, uint8_t* bytes, uint64_t length)
{
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        bs_free(env, bytes);
        return QX_J2K_E_FILE_OPEN;
    }
    size_t written = Quelix::WriteInPieces(f, bytes, static_cast<size_t>(length));
    int closed = std::fclose(f);
    bs_free(env, bytes);
    if (written != length || closed != 0) return QX_J2K_E_FILE_WRITE;
    return 0;
}

}  // namespace

int api_get_output_image_file(j2k_handle* h, const char* path, int32_t type, bool typed)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    out->piecewise_output = 0;
    int status = internal_j2k_output_param_validate(h, typed ? type : magnitude(out->type));
    if (status) return status;
    if (typed) out->type = type;
    if (!path) return QX_J2K_E_NULL_ARGUMENT;
    size_t n = std::strlen(path) + 1;
    char* copy = static_cast<char*>(SafeMallocInternal(env, n));
    std::memcpy(copy, path, n);
    free_if_tracked(env, out->path);
    out->path = copy;
    // A codestream is written by the encoder straight into a mapped file at the
    // path (no copy of it in memory); everything else, and an output that passes
    // through unchanged, is made in memory and written afterwards.
    h->flags &= ~uint64_t(2);
    if (magnitude(out->type) == QX_J2K_TYPE_J2K) h->flags |= 2;
    struct Clear {
        j2k_handle* h;
        ~Clear() { h->flags &= ~uint64_t(2); }
    } clear{h};
    // The mapped file is made beside the path under a name of its own and takes
    // the path's place only once the codestream is whole: an output that fails
    // leaves no file behind, and a file already at the path stays as it was.
    std::string partial;
    if (h->flags & 2) {
        static std::atomic<unsigned> serial{0};
        for (int attempt = 0; attempt < 100 && partial.empty(); ++attempt) {
            std::string name =
                std::string(path) + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                close(fd);
                partial = name;
            } else if (errno != EEXIST) {
                return QX_J2K_E_OUTPUT_MAPPING;
            }
        }
        if (partial.empty()) return QX_J2K_E_OUTPUT_MAPPING;
        size_t m = partial.size() + 1;
        char* mapped = static_cast<char*>(SafeMallocInternal(env, m));
        std::memcpy(mapped, partial.c_str(), m);
        free_if_tracked(env, out->path);
        out->path = mapped;
    }
    struct Settle {
        j2k_env* env;
        j2k_image* out;
        const std::string& partial;
        const char* final_path;
        bool whole = false;
        ~Settle()
        {
            if (partial.empty()) return;
            if (!whole) std::remove(partial.c_str());
            // The record names the path the caller gave.
            size_t m = std::strlen(final_path) + 1;
            char* copy = static_cast<char*>(SafeMallocInternal(env, m));
            std::memcpy(copy, final_path, m);
            free_if_tracked(env, out->path);
            out->path = copy;
        }
    };
    const std::string final_path(path);
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    {
        Settle settle{env, out, partial, final_path.c_str()};
        status = api_get_output_image(h, &bytes, &length);
        if (status) return status;
        if ((h->flags & 2) && !bytes && !out->pass_through) {
            if (std::rename(partial.c_str(), final_path.c_str()) != 0) return QX_J2K_E_FILE_WRITE;
            settle.whole = true;
            return 0;
        }
    }
    return write_and_free(env, final_path.c_str(), bytes, length);
}

int api_get_output_image_file_raw(j2k_handle* h, const char* path, uint64_t* height, uint64_t* width,
                                  uint64_t* channels, uint64_t* bpp, uint8_t interleaved)
{
    j2k_env* env = &h->env;
    h->output.piecewise_output = 0;
    int status = internal_j2k_output_param_validate(h, QX_J2K_TYPE_J2K);
    if (status) return status;
    if (!path) return QX_J2K_E_NULL_ARGUMENT;
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    status = api_get_output_image_raw_ex(h, &bytes, &length, height, width, channels, bpp, 0, interleaved);
    if (status) return status;
    return write_and_free(env, path, bytes, length);
}

int api_get_downsampled_image_raw(j2k_handle* h, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                  uint64_t* channels, uint64_t* bpp, uint8_t interleaved, int32_t levels)
{
    j2k_env* env = &h->env;
    j2k_image* out = &h->output;
    const uint64_t order = out->byte_order;
    internal_reset_image(env, out);
    internal_reset_image(env, &h->roi_mask);
    h->decoded.requested_height = h->decoded.requested_width = 0;
    h->decoded.size_mode = 0;
    out->byte_order = order;
    out->piecewise_output = 0;
    // The irreversible 9/7 transform over the given levels, whose lowest band is
    // handed out as raw samples.
    if (levels >= -1 && levels <= 32) {
        int32_t v[2] = {0, levels};
        api_push_override(h, J2K_OVERRIDE_WAVELET, -1, -1, v, 2, nullptr, 0);
    }
    out->type = QX_J2K_TYPE_J2K;
    out->raw_layout = interleaved ? 16 : 8;
    out->coding.raw_output_flags = interleaved ? 0x10 : 0x8;
    h->codestream_mode = 0;
    if (!length) return QX_J2K_E_INVALID_PARAMETER;
    // Later outputs are made as usual again (the transform choice stays).
    struct Back {
        j2k_image* out;
        ~Back()
        {
            out->raw_layout = 0;
            out->coding.raw_output_flags = 0;
        }
    } back{out};
    return api_get_output_image_raw_ex(h, buffer, length, height, width, channels, bpp, 0, interleaved);
}

}  // namespace qxj2k
