// Encoder and output options of the library handle: rate targets, per-tile and
// per-channel overrides, precincts, the region-of-interest mask, comments, JP2
// metadata and the read-backs after an encoding.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "j2k/Api.h"
#include "j2k/Detect.h"
#include "qx_j2k.h"
#include "j2k/Jp2.h"
#include "j2k/core/RateControl.h"

namespace qxj2k {

// A tile and layer pair names at most one target. A repeated pair overwrites kind, value and bytes
// in place and returns. Only a new entry, and only one with a non-negative layer, goes on to
// grow_layer_slopes.
int api_set_rate_target(j2k_handle* h, int32_t tile, int32_t layer, int32_t kind, float value, uint64_t bytes)
{
    j2k_env* env = &h->env;
    params_options& o = h->output.coding.options;
    for (rate_target* t = o.rate_targets; t; t = t->next)
        if (t->layer == layer && t->tile == tile) {
            t->kind = kind;
            t->value = value;
            t->bytes = bytes;
            return 0;
        }
    // The new node is zero-filled, then placed at the head of rate_targets with its next pointing
    // at the old head, so the newest pair is found first.
    auto* t = static_cast<rate_target*>(SafeCallocInternal(env, sizeof(rate_target)));
    *t = rate_target{layer, tile, kind, value, bytes, o.rate_targets};
    o.rate_targets = t;
    if (layer >= 0) grow_layer_slopes(env, &h->output, layer);
    return 0;
}

int api_push_override(j2k_handle* h, int list, int32_t tile, int32_t channel, const int32_t* values, int count,
                      const uint8_t* bytes, float real)
{
    // Keys above 65536 would sort before the list's head entry.
    if (tile > 65536 || channel > 65536 || tile < -1 || channel < -1) return QX_J2K_E_INVALID_PARAMETER;
    generic_stack* e = new_generic_stack_entry(&h->env, tile, channel);
    // At most four values are taken. Extra ones are ignored, and the slots that are not filled
    // keep what new_generic_stack_entry gave them.
    for (int i = 0; i < count && i < 4; ++i) e->value[i] = values[i];
    // Exactly four bytes are read when bytes is not null, so the caller must supply at least four.
    if (bytes) std::memcpy(e->bytes, bytes, 4);
    e->real = real;
    push_generic_stack(&h->output.override_stacks[list], e);
    return 0;
}

// Requests are appended at the tail by walking the list, so they keep the order in which they were
// added.
int api_add_precinct(j2k_handle* h, int32_t tile, int32_t channel, int32_t level, int32_t height_exp, int32_t width_exp)
{
    auto* r = static_cast<precinct_request*>(SafeCallocInternal(&h->env, sizeof(precinct_request)));
    *r = precinct_request{nullptr, tile, channel, level, width_exp, height_exp};
    precinct_request** tail = &h->output.coding.precinct_requests;
    while (*tail) tail = &(*tail)->next;
    *tail = r;
    return 0;
}

// Estimates are built lazily from the decoded image and the per-channel, per-layer distortions. A
// layer of -1 means the last result layer, and a null out only checks the arguments.
int api_get_layer_psnr_estimate(j2k_handle* h, int32_t layer, float* out)
{
    j2k_env* env = &h->env;
    j2k_image* d = &h->decoded;
    j2k_image* o = &h->output;
    if (!d->channels || d->channel_count == 0) return QX_J2K_E_NO_ESTIMATE;
    // A negative output type counts as the same type as its absolute value.
    const int32_t type = o->type < 0 ? -o->type : o->type;
    const int32_t L = o->coding.options.layers;
    if ((type != QX_J2K_TYPE_J2K && type != QX_J2K_TYPE_JP2 && type != QX_J2K_TYPE_DICOM_J2K) || layer < -1 ||
        layer >= L)
        return QX_J2K_E_INVALID_PARAMETER;
    if (!out) return 0;
    j2k_coding_options& co = o->coding;
    const int32_t R = co.result_layers;
    if (R <= 0 || !co.layer_psnr_estimates) return QX_J2K_E_NO_ESTIMATE;
    // The estimates are computed only while the first entry is still 0, and only if distortions
    // exist. Each channel's sample_range is cached on the way.
    if (co.layer_psnr_estimates[0] == 0.0f && co.layer_distortions) {
        const uint64_t C = d->channel_count;
        std::vector<double> range(C, 0.0);
        for (uint64_t c = 0; c < C; ++c) {
            const j2k_channel& ch = d->channels[c];
            if (!ch.samples) continue;
            // Ceiling division per axis. For example, a width of 5 with h_subsampling 2 gives 3
            // columns.
            const uint64_t n = ((d->height + ch.v_subsampling - 1) / ch.v_subsampling) *
                               ((d->width + ch.h_subsampling - 1) / ch.h_subsampling);
            // Samples wider than one byte are read as 16-bit values in host byte order,
            // sign-extended when the depth is signed.
            const int B = sample_bytes(ch.depth);
            int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
            for (uint64_t i = 0; i < n; ++i) {
                int64_t v;
                if (B == 1) {
                    v = depth_signed(ch.depth) ? int8_t(ch.samples[i]) : ch.samples[i];
                } else {
                    uint16_t w;
                    std::memcpy(&w, ch.samples + 2 * i, 2);
                    v = depth_signed(ch.depth) ? int16_t(w) : w;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // An empty channel gets a range of 0, and the estimate then uses a peak of 1.
            range[c] = n ? static_cast<double>(hi - lo) : 0.0;
            d->channels[c].sample_range = static_cast<int32_t>(range[c]);
        }
        for (int32_t l = 0; l < R; ++l) {
            // A layer target of -2 gets an infinite estimate and no averaging.
            if (co.layer_targets && co.layer_targets[l] == -2.0f) {
                co.layer_psnr_estimates[l] = std::numeric_limits<float>::infinity();
                continue;
            }
            double estimate = 0;
            for (uint64_t c = 0; c < C; ++c) {
                // E is a reference, so a non-positive distortion is clamped to 1e-5 inside
                // layer_distortions itself.
                double& E = co.layer_distortions[c * R + l];
                if (!(E > 0)) E = 1e-5;
                double P = range[c] > 0 ? range[c] : 1.0;
                // Each channel adds its PSNR divided by C. For example, a range of 255 and E = 1
                // give 20·log10(255) ≈ 48.1 dB, and with two channels that adds about 24.05.
                estimate += -20 * std::log10(std::sqrt(E) / P) / static_cast<double>(C);
            }
            co.layer_psnr_estimates[l] = static_cast<float>(estimate);
        }
    }
    (void)env;
    // The layer was checked against the configured layer count, which can exceed the result
    // layers. Such a layer gets the no-estimate status.
    const int32_t l = layer == -1 ? R - 1 : layer;
    if (l >= R) return QX_J2K_E_NO_ESTIMATE;
    *out = co.layer_psnr_estimates[l];
    return 0;
}

namespace {

// Rebuilds the row table so that entry r points at row r of channel 0, r·width bytes in. This
// assumes one byte per sample. A height of 0 leaves the table null.
void build_row_starts(j2k_env* env, j2k_image* mask)
{
    free_if_tracked(env, mask->row_starts);
    mask->row_starts = nullptr;
    if (mask->height == 0) return;
    mask->row_starts = static_cast<uint8_t**>(SafeMallocInternal(env, mask->height * sizeof(uint8_t*)));
    for (uint64_t r = 0; r < mask->height; ++r) mask->row_starts[r] = mask->channels[0].samples + r * mask->width;
}

}  // namespace

// The mask is reset before any check, so a refused call leaves no mask behind.
int api_roi_from_raw(j2k_handle* h, const uint8_t* bytes, uint64_t height, uint64_t width, int32_t bpp)
{
    j2k_env* env = &h->env;
    j2k_image* m = &h->roi_mask;
    internal_reset_image(env, m);
    // One byte per pixel: masks of fewer bits would be shorter than their row table.
    if (!bytes || bpp != 8 || height == 0 || width == 0) return QX_J2K_E_INVALID_PARAMETER;
    // An input width of 0 means no input is known yet, so any size is accepted. Otherwise the mask
    // must match the input exactly.
    if (h->input.width && (h->input.width != width || h->input.height != height)) return QX_J2K_E_INVALID_PARAMETER;
    m->channels = j2k_new_channels(env, 1);
    m->channel_count = 1;
    m->type = -QX_J2K_TYPE_RAW;
    m->channels[0].samples = static_cast<uint8_t*>(SafeMallocInternal(env, height * width));
    std::memcpy(m->channels[0].samples, bytes, height * width);
    m->channels[0].depth = 8;
    m->width = width;
    m->height = height;
    build_row_starts(env, m);
    return 0;
}

// A path takes precedence over bytes. A type of 0 asks for detection, and content that is not
// recognised is refused up front.
int api_roi_from_image(j2k_handle* h, const uint8_t* bytes, uint64_t length, int32_t type, const char* path)
{
    j2k_env* env = &h->env;
    internal_reset_image(env, &h->roi_mask);
    if (!path && (!bytes || length == 0)) return QX_J2K_E_NULL_ARGUMENT;
    if (!path && type == 0 && image_info_get_type(bytes, length) == 0) return QX_J2K_E_UNKNOWN_FORMAT;
    // The image is decoded by a handle of its own (system memory, released on every
    // path); its first channel becomes the mask.
    struct Nested {
        qx_j2k_t* handle = nullptr;
        uint8_t* planes = nullptr;
        ~Nested()
        {
            if (planes) qx_j2k_free(handle, planes);
            if (handle) qx_j2k_destroy(handle);
        }
    } nested;
    // A failed create ends through ErrorExit with the memory status. The Nested destructor
    // releases whatever was acquired on every exit.
    if (qx_j2k_create(&nested.handle) != 0 || !nested.handle) ErrorExit(env, QX_J2K_E_MEMORY);
    int status = path   ? qx_j2k_set_input_image_file(nested.handle, path)
                 : type ? qx_j2k_set_input_image_type(nested.handle, type, bytes, length)
                        : qx_j2k_set_input_image(nested.handle, bytes, length);
    if (status) return status;
    uint64_t n = 0, rows = 0, columns = 0, channels = 0, bits = 0;
    status = qx_j2k_get_output_image_raw(nested.handle, &nested.planes, &n, &rows, &columns, &channels, &bits, 0);
    if (status) return status;
    if (!nested.planes || rows == 0 || columns == 0 || channels == 0) return QX_J2K_E_BAD_FILE;
    if (h->input.width && (h->input.width != columns || h->input.height != rows)) return QX_J2K_E_INVALID_PARAMETER;
    // Bytes of one sample of the first channel.
    const uint64_t pixels = rows * columns;
    uint64_t first = 0;
    // The sample width is inferred from the total size. For 100×100 RGB, n = 30000 = 10000·3 gives
    // 1 byte per sample. If neither 1 nor 2 bytes fits, channel 0's bit depth decides, with more
    // than 8 bits meaning 2 bytes.
    if (n == pixels * channels) {
        first = 1;
    } else if (n == 2 * pixels * channels) {
        first = 2;
    } else {
        int32_t b = 0;
        if (qx_j2k_get_input_channel_bpp(nested.handle, 0, &b) != 0) return QX_J2K_E_UNSUPPORTED_IMAGE;
        first = std::abs(b) > 8 ? 2 : 1;
    }
    // The first channel occupies the first pixels·first bytes of the planes, and those must all be
    // present.
    if (n < pixels * first) return QX_J2K_E_BAD_FILE;
    j2k_image* m = &h->roi_mask;
    m->channels = j2k_new_channels(env, 1);
    m->channel_count = 1;
    m->type = -QX_J2K_TYPE_RAW;
    m->channels[0].samples = static_cast<uint8_t*>(SafeMallocInternal(env, pixels));
    m->channels[0].depth = 8;
    // One byte per pixel: 1 where the sample is not 0 (16-bit samples included).
    uint8_t* out = m->channels[0].samples;
    const uint8_t* in = nested.planes;
    // For 16-bit samples, OR-ing the two bytes tests for non-zero whatever the byte order.
    for (uint64_t i = 0; i < pixels; ++i) out[i] = first == 1 ? (in[i] != 0) : ((in[2 * i] | in[2 * i + 1]) != 0);
    m->width = columns;
    m->height = rows;
    build_row_starts(env, m);
    return 0;
}

int api_roi_from_file_raw(j2k_handle* h, const char* path, uint64_t height, uint64_t width, int32_t bpp)
{
    j2k_env* env = &h->env;
    internal_reset_image(env, &h->roi_mask);
    if (!path) return QX_J2K_E_MISSING_NAME;
    // The division check keeps height·width from wrapping before it is compared with the file
    // length.
    if (bpp != 8 || height == 0 || width == 0 || width > UINT64_MAX / height) return QX_J2K_E_INVALID_PARAMETER;
    uint64_t length = 0, size = 0;
    uint8_t* data = internal_load_file(env, path, 0, &length, &size);
    // Never read beyond the file: a file shorter than the mask is refused.
    if (length < height * width) {
        SafeFreeInternal(env, data);
        return QX_J2K_E_INVALID_PARAMETER;
    }
    int status = 0;
    // The loaded bytes are freed if api_roi_from_raw leaves by exception, and then the exception
    // is rethrown. They are also freed after a normal return.
    try {
        status = api_roi_from_raw(h, data, height, width, bpp);
    } catch (...) {
        SafeFreeInternal(env, data);
        throw;
    }
    SafeFreeInternal(env, data);
    return status;
}

// Draws 1s into the mask and creates a zeroed mask of the input's size when none exists. Shape 0
// is a rectangle and shape 1 an ellipse inscribed in the clipped box. Any other shape draws
// nothing.
int api_roi_add_shape(j2k_handle* h, int32_t shape, int32_t x, int32_t y, int32_t width, int32_t height)
{
    j2k_env* env = &h->env;
    j2k_image* m = &h->roi_mask;
    if (!m->channels) {
        m->channels = j2k_new_channels(env, 1);
        m->channel_count = 1;
    }
    if (!m->channels[0].samples) {
        // With no mask and no input size, nothing is drawn and the call still succeeds.
        if (h->input.width == 0) return 0;
        const uint64_t W = h->input.width, H = h->input.height;
        m->channels[0].samples = static_cast<uint8_t*>(SafeCallocInternal(env, W * H));
        m->type = -QX_J2K_TYPE_RAW;
        m->width = W;
        m->height = H;
        m->channels[0].depth = 8;
        build_row_starts(env, m);
    }
    const int64_t W = static_cast<int64_t>(m->width), H = static_cast<int64_t>(m->height);
    // Negative x or y is clamped to 0 without shortening the width or height. A box that starts
    // outside the image draws nothing.
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    if (x0 >= W || y0 >= H) return 0;
    // A negative width or height extends the box to the image edge. Any other value is cut at the
    // edge.
    int64_t dw = width < 0 ? W - x0 : std::min<int64_t>(width, W - x0);
    int64_t dh = height < 0 ? H - y0 : std::min<int64_t>(height, H - y0);
    const int64_t right = x0 + dw, bottom = y0 + dh;
    uint8_t* s = m->channels[0].samples;
    if (shape == 0) {
        if (dw < 1 || dh < 1) return 0;
        for (int64_t r = y0; r < bottom; ++r) std::memset(s + r * W + x0, 1, static_cast<size_t>(dw));
    } else if (shape == 1) {
        // For example, x0 = 10 and right = 20 give cx = 15 and rx = 5, so i runs from -5 to 4 and
        // covers columns 10 to 19. The bounds test below keeps every write inside the image.
        const int64_t cx = (x0 + right) / 2, cy = (y0 + bottom) / 2;
        const int64_t rx = right - cx, ry = bottom - cy;
        if (rx < 1 || ry < 1) return 0;
        for (int64_t j = -ry; j < ry; ++j)
            for (int64_t i = -rx; i < rx; ++i) {
                // The strict test (t < 1) leaves out points that lie exactly on the ellipse
                // boundary.
                double t = double(i * i) / double(rx * rx) + double(j * j) / double(ry * ry);
                if (t < 1.0) {
                    const int64_t px = cx + i, py = cy + j;
                    if (px >= 0 && px < W && py >= 0 && py < H) s[py * W + px] = 1;
                }
            }
    }
    return 0;
}

int api_add_comment(j2k_handle* h, const uint8_t* bytes, int32_t type, uint32_t length, int32_t place)
{
    // The 65531 limit is the COM segment's 16-bit length of 65535 minus the Lcom and Rcom fields.
    // Type must be 0 or 1.
    if (!bytes || length == 0 || type > 1 || type < 0 || length > 65531) return QX_J2K_E_INVALID_PARAMETER;
    j2k_image* o = &h->output;
    // A negative place adds a main-header comment. Otherwise the comment goes through the
    // tile-part variant with place.
    if (place < 0)
        internal_add_comment(&h->env, &o->comment_count, &o->comments, bytes, type, static_cast<int32_t>(length), 1);
    else
        internal_add_comment_TP(&h->env, &o->comment_count, &o->comments, bytes, type, static_cast<int32_t>(length), 0,
                                place, 0);
    return 0;
}

int api_add_metadata_box(j2k_handle* h, int32_t kind, const uint8_t* bytes, uint64_t length, const uint8_t* uuid,
                         uint64_t uuid_length)
{
    // Capping the length keeps the later cast to 32 bits exact. Kind 2 must carry a 16-byte uuid,
    // and only kind 2 passes it on.
    if (!bytes || length == 0 || length > 0xFFFFFFF0u) return QX_J2K_E_INVALID_PARAMETER;
    if (kind == 2 && (uuid_length != 16 || !uuid)) return QX_J2K_E_INVALID_PARAMETER;
    uint32_t type = api_metadata_type_to_FOURCC(kind);
    // A box type of 0 would not be a box.
    if (type == 0) return QX_J2K_E_INVALID_PARAMETER;
    internal_add_jp2_metadata(&h->env, &h->output.colour, type, bytes, static_cast<uint32_t>(length),
                              kind == 2 ? uuid : nullptr, kind == 2 ? 16u : 0u, 0);
    return 0;
}

int api_set_icc_profile(j2k_handle* h, const uint8_t* profile, uint64_t length)
{
    if (!profile) return QX_J2K_E_NULL_ARGUMENT;
    j2k_colour& c = h->output.colour;
    // The previous profile is dropped before any check, so a rejected profile leaves none set.
    free_if_tracked(&h->env, c.icc_profile);
    c.icc_profile = nullptr;
    c.icc_length = 0;
    if (length < 4) return QX_J2K_E_BAD_ICC_PROFILE;
    // The first four bytes are the profile's declared size, read big-endian. For example, 00 00 02
    // 30 gives 560. That size may not exceed the supplied length, and all length bytes are copied.
    uint32_t declared =
        (uint32_t(profile[0]) << 24) | (uint32_t(profile[1]) << 16) | (uint32_t(profile[2]) << 8) | profile[3];
    if (declared > length) return QX_J2K_E_BAD_ICC_PROFILE;
    c.icc_profile = static_cast<uint8_t*>(SafeMallocInternal(&h->env, length));
    std::memcpy(c.icc_profile, profile, length);
    c.icc_length = length;
    return 0;
}

int api_set_component_registration(j2k_handle* h, uint32_t channel, uint16_t x, uint16_t y)
{
    if (channel >= h->input.channel_count) return QX_J2K_E_INVALID_PARAMETER;
    params_options& o = h->output.coding.options;
    // The table is allocated zeroed on first use, with an x and y pair per input channel, sized by
    // the channel count at that moment. Channels never set keep 0,0.
    if (!o.registration)
        o.registration =
            static_cast<int16_t*>(SafeCallocInternal(&h->env, h->input.channel_count * 2 * sizeof(int16_t)));
    // Offsets above 32767 become negative through the int16_t cast.
    o.registration[2 * channel] = static_cast<int16_t>(x);
    o.registration[2 * channel + 1] = static_cast<int16_t>(y);
    return 0;
}

}  // namespace qxj2k
