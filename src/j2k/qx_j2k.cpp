// Boundary of the JPEG 2000 library: checks the handle, runs the engine inside an
// entry of the handle and returns its status. No exception leaves these functions.
#include "qx_j2k.h"

#include <cmath>
#include <cstring>

#include "j2k/Api.h"
#include "j2k/DecodeJ2k.h"
#include "j2k/DicomInput.h"
#include "j2k/Handle.h"
#include "j2k/Jp2.h"
#include "j2k/Jpip.h"
#include "j2k/core/ByteStream.h"
#include "j2k/jpx/JpxHandle.h"

using qxj2k::depth_bits;
using qxj2k::depth_signed;
using qxj2k::free_if_tracked;
using qxj2k::j2k_allocator;
using qxj2k::j2k_call_entry;
using qxj2k::j2k_handle;
using qxj2k::J2K_HANDLE_MAGIC;
using qxj2k::j2k_image;
using qxj2k::J2K_OVERRIDE_BINWIDTH;
using qxj2k::J2K_OVERRIDE_CODEBLOCK;
using qxj2k::J2K_OVERRIDE_COLOUR;
using qxj2k::J2K_OVERRIDE_GUARD_BITS;
using qxj2k::J2K_OVERRIDE_PREDICTOR;
using qxj2k::J2K_OVERRIDE_QUANTIZATION;
using qxj2k::J2K_OVERRIDE_RESILIENCE;
using qxj2k::J2K_OVERRIDE_STYLE;
using qxj2k::J2K_OVERRIDE_TILE_DATA;
using qxj2k::J2K_OVERRIDE_WAVELET;
using qxj2k::J2K_OVERRIDE_WEIGHT;
using qxj2k::J2K_VERSION_NUMBER;
using qxj2k::kJ2kVersionText;
using qxj2k::output_type_accepted;
using qxj2k::params_options;
using qxj2k::raw_stored_bits;
using qxj2k::SafeFreeInternal;

// The public opaque handle holds one j2k_handle as its only member, so a j2k_handle* and a
// qx_j2k_t* share one address; qx_j2k_create_with_memory_manager casts between the two on that
// basis.
struct qx_j2k_s {
    // Engine state of the handle; its magic field is what live() tests before any entry point
    // touches the rest.
    j2k_handle h;
};

namespace {

// Returns the inner handle only when the pointer is non-null and its magic matches; every public
// function starts here, so a null or destroyed handle becomes QX_J2K_E_INVALID_HANDLE instead of a
// read of stale fields.
j2k_handle* live(qx_j2k_t* handle) { return handle && handle->h.magic == J2K_HANDLE_MAGIC ? &handle->h : nullptr; }

// Runs body(h) as an entry of the handle; its result, or the status it raised.
template <class Body> int entry(qx_j2k_t* handle, Body&& body)
{
    // A handle that fails the magic check never reaches j2k_call_entry, so nothing runs against
    // it.
    j2k_handle* h = live(handle);
    if (!h) return QX_J2K_E_INVALID_HANDLE;
    // The body writes result through the by-reference capture; it stays 0 when the body is cut
    // short by a raised status.
    int result = 0;
    int status = j2k_call_entry(&h->env, [&] { result = body(h); });
    // A raised status wins over the body's own return value; when nothing was raised the body's
    // value, 0 or an error code, is passed through unchanged.
    return status ? status : result;
}

// Pushes a one-value entry onto override list list for tile and channel, where -1 in either stands
// for all.
int override1(qx_j2k_t* handle, int list, int32_t tile, int32_t channel, int32_t v0)
{
    // v0 is a by-value parameter, so its address stays valid for the whole push; the value count
    // is 1 and the byte block and float are empty.
    return entry(handle, [&](j2k_handle* h) { return api_push_override(h, list, tile, channel, &v0, 1, nullptr, 0); });
}

}  // namespace

extern "C" {

// ---- Handle ----

int qx_j2k_get_library_version(uint64_t* number, char* text, uint32_t size)
{
    // Both outputs are optional: a null number pointer or a null text pointer skips that part and
    // still returns 0.
    if (number) *number = J2K_VERSION_NUMBER;
    if (text) {
        // The length counts the terminating zero, so the memcpy below copies a complete C string.
        const size_t need = std::strlen(kJ2kVersionText) + 1;
        if (size <= need) return QX_J2K_E_BUFFER_TOO_SMALL;
        std::memcpy(text, kJ2kVersionText, need);
    }
    return 0;
}

// Same as the memory-manager variant with no user data and no allocator or release function, which
// leaves the choice of allocator to handle_create.
int qx_j2k_create(qx_j2k_t** handle) { return qx_j2k_create_with_memory_manager(handle, nullptr, nullptr, nullptr); }

int qx_j2k_create_with_memory_manager(qx_j2k_t** handle, void* user_data, qx_j2k_alloc_fn allocate,
                                      qx_j2k_free_fn release)
{
    // Without a place to store the handle nothing is created; this reports a memory status, not a
    // parameter status.
    if (!handle) return QX_J2K_E_MEMORY;
    j2k_handle* h = nullptr;
    // handle_create fills h and reports its status; *handle receives h even when the status is
    // non-zero, so a caller should test the status before using the handle.
    int status = handle_create(&h, user_data, allocate, release);
    *handle = reinterpret_cast<qx_j2k_t*>(h);
    return status;
}

int qx_j2k_destroy(qx_j2k_t* handle)
{
    // Destruction uses live() directly rather than entry(), so handle_destroy runs outside any
    // entry of the handle it tears down.
    j2k_handle* h = live(handle);
    if (!h) return QX_J2K_E_INVALID_HANDLE;
    return handle_destroy(h);
}

// Releases a block the library handed out through this handle; a null block is accepted and does
// nothing.
int qx_j2k_free(qx_j2k_t* handle, void* block)
{
    return entry(handle, [&](j2k_handle* h) {
        // The release goes through the handle's environment, so the block must have come from this
        // handle's allocator.
        if (block) SafeFreeInternal(&h->env, block);
        return 0;
    });
}

// Stores the abort poll, the progress function and three opaque values in the allocator shared
// through the handle's environment; later engine work reads them from there.
int qx_j2k_register_callbacks(qx_j2k_t* handle, qx_j2k_abort_fn abort_poll, void* value2, void* value3,
                              qx_j2k_progress_fn progress, void* value5)
{
    return entry(handle, [&](j2k_handle* h) {
        // The allocator is reached through env, so callbacks are set on the allocator this handle
        // uses, not on a private copy.
        j2k_allocator* a = h->env.allocator;
        a->abort_poll = abort_poll;
        a->callback2 = value2;
        a->callback3 = value3;
        a->progress = progress;
        a->callback5 = value5;
        return 0;
    });
}

// Sets the functions used to allocate and release buffers handed to the caller.
int qx_j2k_set_output_memory_callback(qx_j2k_t* handle, void* context, qx_j2k_alloc_fn allocate, qx_j2k_free_fn release)
{
    return entry(handle, [&](j2k_handle* h) {
        // Allocation and release must be given together or not at all; a single one is rejected
        // before anything is stored.
        if ((allocate == nullptr) != (release == nullptr)) return int(QX_J2K_E_INVALID_PARAMETER);
        // With no functions, context is read as a flag instead of a pointer: (void*)0 and (void*)1
        // are accepted and any other value is rejected.
        if (!allocate) {
            uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
            if (v != 0 && v != 1) return int(QX_J2K_E_INVALID_PARAMETER);
        }
        // All three fields are written together only after the checks, so a rejected call leaves
        // the previous settings in place.
        h->env.output_user_data = context;
        h->env.output_allocate = allocate;
        h->env.output_release = release;
        return 0;
    });
}

// The three reset entries differ only in which part of the option state they clear: everything,
// the input side or the output side.
int qx_j2k_reset_all_options(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        reset_all_options(h);
        return 0;
    });
}

int qx_j2k_input_reset_options(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        input_reset_options(h);
        return 0;
    });
}

int qx_j2k_output_reset_options(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        output_reset_options(h);
        return 0;
    });
}

// Sets one internal option picked by kind; each kind has its own accepted range and any other kind
// is rejected.
int qx_j2k_set_internal_option(qx_j2k_t* handle, int32_t kind, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        switch (kind) {
        case 1:
            // Kind 1 accepts -1, 0 or 1 for codestream_mode.
            if (value < -1 || value > 1) return int(QX_J2K_E_INVALID_PARAMETER);
            h->codestream_mode = value;
            return 0;
        // Kind 4 stores the worker thread count with no range check.
        case 4: h->worker_threads = value; return 0;
        case 5:
            // Kind 5 is a 0 or 1 flag; kind 6 accepts only 0 or 2, and both are narrowed to
            // uint8_t after the check.
            if (value != 0 && value != 1) return int(QX_J2K_E_INVALID_PARAMETER);
            h->keep_input = static_cast<uint8_t>(value);
            return 0;
        case 6:
            if (value != 0 && value != 2) return int(QX_J2K_E_INVALID_PARAMETER);
            h->input.invert_flag = static_cast<uint8_t>(value);
            return 0;
        default: return int(QX_J2K_E_INVALID_PARAMETER);
        }
    });
}

// ---- Input ----

int qx_j2k_set_input_image(qx_j2k_t* handle, const uint8_t* data, uint64_t length)
{
    // The 64-bit and plain variants share this body; length is already 64 bits wide in both.
    return entry(handle, [&](j2k_handle* h) { return api_set_input_image(h, data, length); });
}

int qx_j2k_set_input_image64(qx_j2k_t* handle, const uint8_t* data, uint64_t length)
{
    return qx_j2k_set_input_image(handle, data, length);
}

int qx_j2k_set_input_image_type(qx_j2k_t* handle, int32_t type, const uint8_t* data, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return api_set_input_image_type(h, type, data, length); });
}

int qx_j2k_set_input_image_type64(qx_j2k_t* handle, int32_t type, const uint8_t* data, uint64_t length)
{
    return qx_j2k_set_input_image_type(handle, type, data, length);
}

int qx_j2k_set_input_image_raw(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                               uint64_t channels, int32_t bits_per_pixel, int32_t interleaved)
{
    // Derives the stored bits per pixel from the significant bits and the channel count through
    // raw_stored_bits, then takes the _ex path with both values.
    return qx_j2k_set_input_image_raw_ex(handle, data, height, width, channels,
                                         raw_stored_bits(bits_per_pixel, channels), bits_per_pixel, interleaved);
}

int qx_j2k_set_input_image_raw_ex(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                  uint64_t channels, int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                  int32_t interleaved)
{
    // All raw setters end in engine calls inside entry; the wrappers only fill in defaulted
    // arguments.
    return entry(handle, [&](j2k_handle* h) {
        return api_set_input_image_raw_ex(h, data, height, width, channels, stored_bits_per_pixel, bits_per_pixel,
                                          interleaved);
    });
}

int qx_j2k_set_input_image_raw_cs(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                  uint64_t channels, int32_t bits_per_pixel, int32_t colour_space, int32_t interleaved)
{
    // This variant checks the handle itself because it writes a field before delegating, and that
    // write happens outside any entry.
    j2k_handle* h = live(handle);
    if (!h) return QX_J2K_E_INVALID_HANDLE;
    // A colour space from 19 to 22 is kept; any other value becomes 21.
    h->decoded.raw_colour_space = (colour_space >= 19 && colour_space <= 22) ? colour_space : 21;
    // The colour space is written first, and the raw load that follows runs in its own entry.
    return qx_j2k_set_input_image_raw(handle, data, height, width, channels, bits_per_pixel, interleaved);
}

int qx_j2k_set_input_image_raw_extended(qx_j2k_t* handle, const uint8_t* data, uint64_t height, uint64_t width,
                                        uint64_t channels, int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                        int32_t top_bit, uint8_t interleaved, uint8_t channel_flag)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_set_input_image_raw_extended(h, data, height, width, channels, stored_bits_per_pixel, bits_per_pixel,
                                                top_bit, interleaved, channel_flag);
    });
}

int qx_j2k_set_input_raw_information(qx_j2k_t* handle, uint64_t height, uint64_t width, uint64_t channels,
                                     int32_t bits_per_pixel, int32_t interleaved)
{
    // The stored width takes its sign from bits_per_pixel: for example -12 bits gives a negative
    // stored value of the same size raw_stored_bits returns.
    int32_t stored = raw_stored_bits(bits_per_pixel, channels);
    return qx_j2k_set_input_raw_information_ex(handle, height, width, channels, bits_per_pixel < 0 ? -stored : stored,
                                               bits_per_pixel, interleaved);
}

int qx_j2k_set_input_raw_information_ex(qx_j2k_t* handle, uint64_t height, uint64_t width, uint64_t channels,
                                        int32_t stored_bits_per_pixel, int32_t bits_per_pixel, int32_t interleaved)
{
    return entry(handle, [&](j2k_handle* h) {
        // The fixed zeros fill the top-bit and channel-flag arguments that only the extended
        // setters pass.
        return internal_set_input_raw_information_ex(h, height, width, channels, stored_bits_per_pixel, bits_per_pixel,
                                                     0, interleaved, 0);
    });
}

int qx_j2k_set_input_raw_endianness(qx_j2k_t* handle, uint32_t order)
{
    return entry(handle, [&](j2k_handle* h) {
        // Orders 0, 1 and 2 are accepted; a rejected order leaves byte_order as it was.
        if (order > 2) return int(QX_J2K_E_INVALID_PARAMETER);
        h->input.byte_order = order;
        return 0;
    });
}

// Supplies the samples of one channel; the nested-image loaders below come through here as well.
int qx_j2k_set_input_image_raw_channel(qx_j2k_t* handle, int32_t channel, const uint8_t* data, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return api_set_input_raw_channel(h, channel, data, length); });
}

int qx_j2k_set_input_raw_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t bits)
{
    return entry(handle, [&](j2k_handle* h) { return api_set_input_raw_channel_bpp(h, channel, bits); });
}

int qx_j2k_set_input_raw_channel_subsampling(qx_j2k_t* handle, int32_t channel, uint32_t vertical, uint32_t horizontal)
{
    return entry(
        handle, [&](j2k_handle* h) { return api_set_input_raw_channel_subsampling(h, channel, vertical, horizontal); });
}

// Copies a rectangle of raw samples at row and column into the input; load_region uses it with
// planar data.
int qx_j2k_set_input_image_raw_region(qx_j2k_t* handle, uint64_t row, uint64_t column, uint64_t height, uint64_t width,
                                      uint64_t channels, const uint8_t* data, int32_t interleaved)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_set_input_raw_region(h, row, column, height, width, channels, data, interleaved);
    });
}

}  // extern "C"

namespace {

// Runs step on a nested handle (system allocator) that holds the encoded image of
// data or path: the step's status, or the nested load's, or the nested creation's.
template <class Step> int with_nested(const uint8_t* data, uint64_t length, const char* path, Step&& step)
{
    // The nested handle is created with the default allocator, not with the caller's memory
    // manager.
    qx_j2k_t* nested = nullptr;
    if (int s = qx_j2k_create(&nested)) return s;
    // A non-null path takes precedence; data and length are used only when path is null.
    int status = path ? qx_j2k_set_input_image_file(nested, path) : qx_j2k_set_input_image(nested, data, length);
    // The step runs only after the nested input loaded, so it can query and decode the nested
    // image.
    if (status == 0) status = step(nested);
    // The nested handle is destroyed on every path once it was created, including after a failed
    // load or step.
    const int destroyed = qx_j2k_destroy(nested);
    // The first failure wins: the load's or step's status is returned, and the destroy status only
    // when everything before it succeeded.
    return status ? status : destroyed;
}

// The nested image as planar raw samples (output type 64).
struct NestedPlanes {
    // The nested handle that owns bytes; the buffer must be released through this same handle.
    qx_j2k_t* h;
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    explicit NestedPlanes(qx_j2k_t* nested) : h(nested) {}
    int make()
    {
        // Sets the nested output type to raw before asking for the image, so the buffer holds
        // samples rather than an encoded file.
        if (int s = qx_j2k_set_output_type(h, QX_J2K_TYPE_RAW)) return s;
        // bytes starts null, so get_output_image allocates a new buffer and reports its length in
        // length.
        return qx_j2k_get_output_image(h, &bytes, &length);
    }
    ~NestedPlanes()
    {
        // Runs when the step's lambda returns, which is before with_nested destroys the nested
        // handle, so the buffer is released while its handle is still valid.
        if (bytes) qx_j2k_free(h, bytes);
    }
};

int load_channel(qx_j2k_t* handle, int32_t channel, const uint8_t* data, uint64_t length, const char* path)
{
    // The target handle is checked before any nested work starts, so a dead handle does not cost a
    // nested decode.
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    return with_nested(data, length, path, [&](qx_j2k_t* nested) {
        uint64_t channels = 0;
        // Only the channel count is wanted; the other info pointers are null and are skipped.
        if (int s = qx_j2k_get_input_image_info(nested, nullptr, nullptr, nullptr, &channels)) return s;
        // A nested image with more or fewer than one channel is refused, because it fills exactly
        // one channel of the target.
        if (channels != 1) return int(QX_J2K_E_UNSUPPORTED_IMAGE);
        NestedPlanes planes(nested);
        if (int s = planes.make()) return s;
        // The whole raw buffer becomes the samples of channel; the buffer is released by planes
        // afterwards, so the target must not keep this pointer.
        return qx_j2k_set_input_image_raw_channel(handle, channel, planes.bytes, planes.length);
    });
}

int load_channel_range(qx_j2k_t* handle, int32_t first, int32_t last, const uint8_t* data, uint64_t length,
                       const char* path)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    return with_nested(data, length, path, [&](qx_j2k_t* nested) {
        uint64_t channels = 0;
        if (int s = qx_j2k_get_input_image_info(nested, nullptr, nullptr, nullptr, &channels)) return s;
        // The nested image must have at least last - first + 1 channels; for example first 2 and
        // last 4 need three or more, and a zero-channel image is refused outright.
        if (channels == 0 || int64_t(channels) < int64_t(last) - int64_t(first) + 1)
            return int(QX_J2K_E_INVALID_PARAMETER);
        NestedPlanes planes(nested);
        if (int s = planes.make()) return s;
        // Planar output puts channels one after another, so each plane is the buffer divided by
        // the channel count; for example 3 channels in 3,000 bytes give 1,000 bytes each.
        const uint64_t plane = planes.length / channels;
        // Every nested channel is copied, channel i into target channel first + i, and the first
        // failing copy stops the loop and is returned.
        for (uint64_t i = 0; i < channels; ++i)
            if (int s = qx_j2k_set_input_image_raw_channel(handle, int32_t(first + int64_t(i)),
                                                           planes.bytes + i * plane, plane))
                return s;
        return 0;
    });
}

int load_region(qx_j2k_t* handle, uint64_t row, uint64_t column, const uint8_t* data, uint64_t length, const char* path)
{
    j2k_handle* h = live(handle);
    if (!h) return QX_J2K_E_INVALID_HANDLE;
    return with_nested(data, length, path, [&](qx_j2k_t* nested) {
        uint64_t width = 0, height = 0, channels = 0;
        // Any failed info query, a zero width or height, or a nested image with more channels than
        // the target reports invalid parameter, whatever the underlying cause.
        if (qx_j2k_get_input_image_info(nested, &width, &height, nullptr, &channels) != 0 ||
            h->input.channel_count < channels || width == 0 || height == 0)
            return int(QX_J2K_E_INVALID_PARAMETER);
        NestedPlanes planes(nested);
        if (int s = planes.make()) return s;
        // The region is the nested image's full width and height at row and column, passed as
        // planar data (interleaved 0) to match NestedPlanes' output.
        return qx_j2k_set_input_image_raw_region(handle, row, column, height, width, channels, planes.bytes, 0);
    });
}

}  // namespace

extern "C" {

int qx_j2k_set_input_image_channel(qx_j2k_t* handle, int32_t channel, const uint8_t* data, uint64_t length)
{
    // Both handle and data are checked here, the handle first, so a dead handle reports invalid
    // handle even when data is null as well.
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    return load_channel(handle, channel, data, length, nullptr);
}

int qx_j2k_set_input_image_channel_file(qx_j2k_t* handle, int32_t channel, const char* path)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    // A null path gives the missing-name status here, while the region file variant below reports
    // invalid parameter for the same case.
    if (!path) return QX_J2K_E_MISSING_NAME;
    return load_channel(handle, channel, nullptr, 0, path);
}

int qx_j2k_set_input_image_channel_range(qx_j2k_t* handle, int32_t first, int32_t last, const uint8_t* data,
                                         uint64_t length)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    // first must be strictly below last, so a range of a single channel is refused by the range
    // variants.
    if (first >= last) return QX_J2K_E_INVALID_PARAMETER;
    return load_channel_range(handle, first, last, data, length, nullptr);
}

int qx_j2k_set_input_image_channel_range_file(qx_j2k_t* handle, int32_t first, int32_t last, const char* path)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    if (!path) return QX_J2K_E_MISSING_NAME;
    if (first >= last) return QX_J2K_E_INVALID_PARAMETER;
    return load_channel_range(handle, first, last, nullptr, 0, path);
}

int qx_j2k_set_input_image_region(qx_j2k_t* handle, uint64_t row, uint64_t column, const uint8_t* data, uint64_t length)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;  // the nested load's answer
    return load_region(handle, row, column, data, length, nullptr);
}

int qx_j2k_set_input_image_region_file(qx_j2k_t* handle, uint64_t row, uint64_t column, const char* path)
{
    if (!live(handle)) return QX_J2K_E_INVALID_HANDLE;
    // Unlike the channel file loaders, a null path here gives invalid parameter, not the
    // missing-name status.
    if (!path) return QX_J2K_E_INVALID_PARAMETER;
    return load_region(handle, row, column, nullptr, 0, path);
}

int qx_j2k_set_input_image_file(qx_j2k_t* handle, const char* path)
{
    // Type 0 leaves the format to the engine to work out; the typed variant passes the caller's
    // type instead.
    return entry(handle, [&](j2k_handle* h) { return api_set_input_image_file(h, path, 0); });
}

int qx_j2k_set_input_image_file_w(qx_j2k_t* handle, const char* path)
{
    // Passes the path straight to the narrow-text loader with no conversion.
    return qx_j2k_set_input_image_file(handle, path);
}

int qx_j2k_set_input_image_file_type(qx_j2k_t* handle, const char* path, int32_t type)
{
    return entry(handle, [&](j2k_handle* h) {
        // Only the listed type numbers are passed on; any other type fails with unknown format
        // before the file is touched.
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
        case 77:
        case 79:
        case 89:
        case 129: return api_set_input_image_file(h, path, type);
        default: return int(QX_J2K_E_UNKNOWN_FORMAT);
        }
    });
}

int qx_j2k_set_input_image_file_raw(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                    uint64_t channels, int32_t bits_per_pixel, int32_t interleaved)
{
    return entry(handle, [&](j2k_handle* h) {
        // The final argument picks which raw variant this is: 0 here repeats bits_per_pixel as the
        // stored size, 1 for _ex and 2 for _extended, the only one that also passes top_bit and
        // channel_flag.
        return api_set_input_image_file_raw(h, path, height, width, channels, bits_per_pixel, bits_per_pixel,
                                            interleaved, 0);
    });
}

int qx_j2k_set_input_image_file_raw_ex(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                       uint64_t channels, int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                       int32_t interleaved)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_set_input_image_file_raw(h, path, height, width, channels, stored_bits_per_pixel, bits_per_pixel,
                                            interleaved, 1);
    });
}

int qx_j2k_set_input_image_file_raw_extended(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                             uint64_t channels, int32_t stored_bits_per_pixel, int32_t bits_per_pixel,
                                             int32_t top_bit, uint8_t interleaved, uint8_t channel_flag)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_set_input_image_file_raw(h, path, height, width, channels, stored_bits_per_pixel, bits_per_pixel,
                                            interleaved, 2, top_bit, channel_flag);
    });
}

// ---- Decoding selectors and input information ----

int qx_j2k_set_input_j2k_rvalue(qx_j2k_t* handle, int32_t)
{
    // Accepts and ignores the value; only the handle is checked.
    return entry(handle, [&](j2k_handle*) { return 0; });
}

int qx_j2k_set_input_j2k_progression_level(qx_j2k_t* handle, int32_t level)
{
    // Levels below 1 are rejected; the count is stored as progression_units of the decoded record.
    return entry(handle, [&](j2k_handle* h) {
        if (level < 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.progression_units = level;
        return 0;
    });
}

int qx_j2k_set_input_j2k_resolution_level(qx_j2k_t* handle, int32_t level, uint32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // The level is at least 1; value is stored as given, and a 0 there lets the tile geometry
        // and image size code below treat max_levels as a power-of-two reduction.
        if (level < 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.max_levels = level;
        h->decoded.resolution_value = value;
        return 0;
    });
}

int qx_j2k_set_input_j2k_quality_level(qx_j2k_t* handle, int32_t layers)
{
    return entry(handle, [&](j2k_handle* h) {
        if (layers < 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.layer_count = layers;
        return 0;
    });
}

int qx_j2k_set_input_j2k_color_level(qx_j2k_t* handle, int32_t colours, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // A colour count below 1 is rejected; the count is then narrowed to 16 bits.
        if (colours < 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.colour_level = static_cast<uint16_t>(colours);
        h->decoded.colour_value = value;
        return 0;
    });
}

int qx_j2k_set_input_j2k_region_level(qx_j2k_t* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1)
{
    return entry(handle, [&](j2k_handle* h) {
        // Accepts a region with x0 < x1 and y0 < y1, or all four zero; for example (0,0,0,0) is
        // accepted and (5,0,5,10) is refused because x0 equals x1.
        if (!((x0 < x1 && y0 < y1) || (x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0)))
            return int(QX_J2K_E_INVALID_PARAMETER);
        // The region is stored as x0, x1, y0, y1, not as two corners; set_output_com_image_size
        // reads width as [1] - [0] and height as [3] - [2] from this order.
        h->decoded.decode_region[0] = x0;
        h->decoded.decode_region[1] = x1;
        h->decoded.decode_region[2] = y0;
        h->decoded.decode_region[3] = y1;
        return 0;
    });
}

namespace {

// Rounds up, for example 1000 over 256 gives 4; a zero divisor yields 1 so the untiled case counts
// as one tile.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? a / b + (a % b != 0) : 1; }

// Number of tiles in the input grid, counted from the tile origin to the far image edge.
uint64_t input_tile_count(const j2k_image& in)
{
    // An untiled input, either tile size zero, counts as one tile.
    if (in.tile_height == 0 || in.tile_width == 0) return 1;
    // Rows times columns: an image 1000 high and 1500 wide from origin 0 with 256-pixel tiles from
    // 0 gives 4 rows and 6 columns, 24 tiles.
    return ceil_div(in.height + in.origin_y - in.tile_origin_y, in.tile_height) *
           ceil_div(in.width + in.origin_x - in.tile_origin_x, in.tile_width);
}

}  // namespace

int qx_j2k_set_input_j2k_selected_tile(qx_j2k_t* handle, int32_t tile)
{
    return entry(handle, [&](j2k_handle* h) {
        // Tile indices run from 0 to the tile count minus 1, so with 24 tiles index 24 is refused.
        if (tile < 0 || static_cast<uint64_t>(tile) >= input_tile_count(h->input))
            return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.selected_tile = tile;
        return 0;
    });
}

int qx_j2k_set_input_j2k_mct_resolution_level(qx_j2k_t* handle, int32_t level, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        if (level < 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.mct_values[0] = level;
        h->decoded.mct_values[1] = value;
        return 0;
    });
}

int qx_j2k_set_input_j2k_selected_channel(qx_j2k_t* handle, int32_t channel)
{
    return entry(handle, [&](j2k_handle* h) {
        // Selecting a channel needs channel records on the input; without them the call reports no
        // input.
        if (!h->input.channels) return int(QX_J2K_E_NO_INPUT);
        // When channel_count is zero any non-negative channel passes; a rejected channel sets
        // first_channel to -1, so an earlier selection does not stay in force.
        if (channel < 0 || (h->input.channel_count && static_cast<uint64_t>(channel) >= h->input.channel_count)) {
            h->decoded.first_channel = -1;
            return int(QX_J2K_E_INVALID_PARAMETER);
        }
        h->decoded.first_channel = channel;
        // end_channel is one past the chosen channel, the same half-open form the range setter
        // stores.
        h->decoded.end_channel = static_cast<uint64_t>(channel) + 1;
        return 0;
    });
}

int qx_j2k_set_input_j2k_selected_channel_range(qx_j2k_t* handle, int32_t first, int32_t end)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!h->input.channels) return int(QX_J2K_E_NO_INPUT);
        // end is exclusive: first 0 and end 3 select channels 0, 1 and 2, and an empty range is
        // refused.
        if (first < 0 || first >= end) return int(QX_J2K_E_INVALID_PARAMETER);
        // A negative first or an empty range is refused without touching the selection, but an end
        // past the channel count also resets first_channel to -1.
        if (h->input.channel_count && static_cast<uint64_t>(end) > h->input.channel_count) {
            h->decoded.first_channel = -1;
            return int(QX_J2K_E_INVALID_PARAMETER);
        }
        h->decoded.first_channel = first;
        h->decoded.end_channel = static_cast<uint64_t>(end);
        return 0;
    });
}

int qx_j2k_set_input_j2k_error_handling(qx_j2k_t* handle, uint32_t mode)
{
    return entry(handle, [&](j2k_handle* h) {
        // Modes 0 and 1 are accepted, and the mode is written to both the input and the decoded
        // records so both see the same setting.
        if (mode > 1) return int(QX_J2K_E_INVALID_PARAMETER);
        h->decoded.error_handling = mode;
        h->input.error_handling = mode;
        return 0;
    });
}

int qx_j2k_set_input_jp2_color_profile_option(qx_j2k_t* handle, int32_t option)
{
    return entry(handle, [&](j2k_handle* h) {
        // Stored narrowed to 8 bits with no range check.
        h->decoded.colour_profile_option = static_cast<uint8_t>(option);
        return 0;
    });
}

int qx_j2k_set_input_dcm_frame_index(qx_j2k_t* handle, int32_t index)
{
    return entry(handle, [&](j2k_handle* h) {
        // Stored with no range check; negative values pass through.
        h->decoded.dicom_frame_index = index;
        return 0;
    });
}

int qx_j2k_get_input_type(qx_j2k_t* handle, int32_t* type)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!type) return int(QX_J2K_E_INVALID_PARAMETER);
        *type = h->input.type < 0 ? -h->input.type : h->input.type;
        return 0;
    });
}

int qx_j2k_get_input_image_info(qx_j2k_t* handle, uint64_t* width, uint64_t* height, uint64_t* bits_per_pixel,
                                uint64_t* channels)
{
    return entry(handle, [&](j2k_handle* h) {
        // A handle with no input of any kind reports no input before any output is written.
        if (h->input.type == 0) return int(QX_J2K_E_NO_INPUT);
        // bits_per_pixel is cleared first so a caller gets 0 rather than a stale value when no
        // channel records exist.
        if (bits_per_pixel) *bits_per_pixel = 0;
        // Reads the input record while its data is still held and the decoded record otherwise, so
        // answers stay available after the input bytes are dropped.
        const j2k_image& r = h->input.data ? h->input : h->decoded;
        if (width) *width = r.width;
        if (height) *height = r.height;
        if (channels) *channels = r.channel_count;
        if (bits_per_pixel && r.channels) {
            uint64_t sum = 0;
            // The reported bits are the sum over channels of the significant bits; for example
            // three 8-bit channels give 24.
            for (uint64_t c = 0; c < r.channel_count; ++c) sum += depth_bits(r.channels[c].depth);
            *bits_per_pixel = sum;
        }
        return 0;
    });
}

int qx_j2k_get_input_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t* bits)
{
    return entry(handle, [&](j2k_handle* h) {
        // Prefers input channel records and falls back to the decoded ones, reporting no input
        // only when neither record has channels.
        const j2k_image& r = h->input.channels ? h->input : h->decoded;
        if (!r.channels) return int(QX_J2K_E_NO_INPUT);
        if (channel < 0 || static_cast<uint64_t>(channel) >= r.channel_count) return int(QX_J2K_E_INVALID_PARAMETER);
        if (!bits) return int(QX_J2K_E_NULL_ARGUMENT);
        uint8_t d = r.channels[channel].depth;
        *bits = depth_signed(d) ? -depth_bits(d) : depth_bits(d);
        return 0;
    });
}

int qx_j2k_get_input_j2k_channel_bpp(qx_j2k_t* handle, int32_t channel, int32_t* bits)
{
    return qx_j2k_get_input_channel_bpp(handle, channel, bits);
}

int qx_j2k_get_input_j2k_selected_tile_geometry(qx_j2k_t* handle, int32_t tile, int32_t* width, int32_t* height,
                                                int32_t* column, int32_t* row)
{
    return entry(handle, [&](j2k_handle* h) {
        const j2k_image& in = h->input;
        // Only the three JPEG 2000 input types have tile geometry; the sign of the stored type is
        // ignored.
        const int32_t t = in.type < 0 ? -in.type : in.type;
        if (t != QX_J2K_TYPE_J2K && t != QX_J2K_TYPE_JP2 && t != QX_J2K_TYPE_DICOM_J2K)
            return int(QX_J2K_E_NOT_J2K_INPUT);
        // The grid extent is origin plus size; a missing tile width or height makes the whole
        // extent one tile.
        const uint64_t gw = in.origin_x + in.width, gh = in.origin_y + in.height;
        const uint64_t tw = in.tile_width ? in.tile_width : gw, th = in.tile_height ? in.tile_height : gh;
        // The grid is counted only when both tile sizes are set; with either missing, across and
        // down are both 1.
        const uint64_t across = in.tile_width && in.tile_height ? ceil_div(gw - in.tile_origin_x, tw) : 1;
        const uint64_t down = in.tile_width && in.tile_height ? ceil_div(gh - in.tile_origin_y, th) : 1;
        if (tile < 0 || static_cast<uint64_t>(tile) >= across * down) return int(QX_J2K_E_INVALID_PARAMETER);
        // Tiles are numbered across then down: with 4 tiles across, tile 5 is row 1, column 1.
        const uint64_t r = static_cast<uint64_t>(tile) / across, c = static_cast<uint64_t>(tile) - r * across;
        uint64_t s = 1;
        // A reduction applies only when max_levels is above 1 and resolution_value is 0; each
        // level beyond the first halves the size, so 3 levels give a divisor of 4.
        if (h->decoded.max_levels > 1 && h->decoded.resolution_value == 0)
            s = uint64_t(1) << (h->decoded.max_levels - 1);
        // Tile bounds are clipped to the image area, so edge tiles report only their part inside
        // the image.
        const uint64_t left = std::max(in.tile_origin_x + c * tw, in.origin_x);
        const uint64_t right = std::min(in.tile_origin_x + (c + 1) * tw, gw);
        const uint64_t top = std::max(in.tile_origin_y + r * th, in.origin_y);
        const uint64_t bottom = std::min(in.tile_origin_y + (r + 1) * th, gh);
        // Edges are divided rounding up, as reduced coordinates are: with divisor 4 a tile
        // spanning 256 to 512 starts at column 64 and is 64 wide.
        const int32_t col = static_cast<int32_t>(ceil_div(left, s)), rw = static_cast<int32_t>(ceil_div(top, s));
        if (column) *column = col;
        if (row) *row = rw;
        if (width) *width = static_cast<int32_t>(ceil_div(right, s)) - col;
        if (height) *height = static_cast<int32_t>(ceil_div(bottom, s)) - rw;
        return 0;
    });
}

}  // extern "C"

namespace {

// True for the three JPEG 2000 input types, whatever the sign of the stored type.
bool is_j2k_input(const j2k_image& in)
{
    const int32_t t = in.type < 0 ? -in.type : in.type;
    return t == qxj2k::QX_J2K_TYPE_J2K || t == qxj2k::QX_J2K_TYPE_JP2 || t == qxj2k::QX_J2K_TYPE_DICOM_J2K;
}

// True only for the JP2 box-format type; the metadata and profile getters accept this one type.
bool is_jp2_input(const j2k_image& in) { return (in.type < 0 ? -in.type : in.type) == qxj2k::QX_J2K_TYPE_JP2; }

// The input checks of the JPEG 2000 getters: 111 without input, 110 for another format.
int j2k_input_status(const j2k_image& in)
{
    if (in.type == 0) return QX_J2K_E_NO_INPUT;
    // A handle with no input reports no input even before the format check.
    return is_j2k_input(in) ? 0 : QX_J2K_E_NOT_J2K_INPUT;
}

// Copies n bytes to the caller: into *buffer when it holds one (its capacity in
// *length when given: 32 and the needed length when too small), else into a new
// buffer of the output allocator (extra bytes more, cleared).
int hand_out(j2k_handle* h, const uint8_t* bytes, uint64_t n, uint8_t** buffer, uint64_t* length, uint64_t extra)
{
    // A null buffer pointer means the caller wants no bytes, and nothing is written, not even
    // *length.
    if (!buffer) return 0;
    if (*buffer) {
        // A caller buffer with no length given is trusted to be big enough and is written without
        // a size check.
        if (length && *length < n) {
            *length = n;
            return QX_J2K_E_BUFFER_TOO_SMALL;
        }
    } else {
        *buffer = static_cast<uint8_t*>(qxj2k::bs_malloc(&h->env, n + extra));
        // The extra bytes after the copy are cleared; comments ask for one, so text gets a
        // terminating zero.
        if (extra) std::memset(*buffer + n, 0, extra);
    }
    // A zero count copies nothing, which lets empty comments and boxes pass without touching the
    // source pointer.
    if (n) std::memcpy(*buffer, bytes, n);
    if (length) *length = n;
    return 0;
}

// Collects the byte counts of the progression units when they are not known yet.
void collect_progression_bytes(j2k_handle* h)
{
    // The counts are parsed once; later calls reuse the array already in the input record.
    if (h->input.progression_bytes) return;
    const int32_t t = h->input.type < 0 ? -h->input.type : h->input.type;
    // Inputs of the three DICOM types are parsed with the DICOM reader; any other input is parsed
    // as a JPEG 2000 stream.
    if (t == qxj2k::QX_J2K_TYPE_DICOM || t == qxj2k::QX_J2K_TYPE_DICOM_J2K || t == qxj2k::QX_J2K_TYPE_DICOM_JPEG)
        qxj2k::image_info_from_dcm(&h->env, &h->input, qxj2k::QX_J2K_PARSE_PROGRESSION, h->flags);
    else
        qxj2k::image_info_from_j2k(&h->env, &h->input, qxj2k::QX_J2K_PARSE_PROGRESSION, h->flags);
}

// Finds the index-th box of the metadata kind among the input's JP2 boxes and counts how many of
// that kind exist.
const qxj2k::jp2_box_entry* metadata_box(const j2k_image& in, int32_t kind, int32_t index, int32_t* count)
{
    // A kind with no FOURCC maps to 0, which stops the loop at once and reports a count of zero
    // and no box.
    const uint32_t type = qxj2k::api_metadata_type_to_FOURCC(kind);
    int32_t n = 0;
    const qxj2k::jp2_box_entry* found = nullptr;
    for (int32_t i = 0; type && i < in.colour.box_count; ++i)
        if (in.colour.boxes[i].type == type) {
            // Only the index-th match is kept, counting from 0; an index of -1 never matches, so
            // callers use it to count without fetching.
            if (n == index) found = &in.colour.boxes[i];
            ++n;
        }
    if (count) *count = n;
    return found;
}

}  // namespace

extern "C" {

int qx_j2k_get_input_j2k_channel_subsampling(qx_j2k_t* handle, int32_t channel, uint32_t* vertical,
                                             uint32_t* horizontal)
{
    return entry(handle, [&](j2k_handle* h) {
        // Needs channel records and a channel in range before the format check, so a wrong channel
        // is reported before a non-JPEG 2000 input.
        if (!h->input.channels) return int(QX_J2K_E_NO_INPUT);
        if (channel < 0 || static_cast<uint64_t>(channel) >= h->input.channel_count)
            return int(QX_J2K_E_INVALID_PARAMETER);
        if (!is_j2k_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        // The stored subsampling factors are narrowed to 32 bits for the caller.
        if (vertical) *vertical = static_cast<uint32_t>(h->input.channels[channel].v_subsampling);
        if (horizontal) *horizontal = static_cast<uint32_t>(h->input.channels[channel].h_subsampling);
        return 0;
    });
}

int qx_j2k_get_input_j2k_component_registration(qx_j2k_t* handle, int32_t channel, uint16_t* horizontal,
                                                uint16_t* vertical)
{
    return entry(handle, [&](j2k_handle* h) {
        // Unlike most input getters there is no format check; the channel range alone decides.
        if (channel < 0 || static_cast<uint64_t>(channel) >= h->input.channel_count)
            return int(QX_J2K_E_INVALID_PARAMETER);
        uint32_t word = 0;
        // A channel beyond the registration table, or an input without one, reports zero offsets.
        if (h->input.component_registration && static_cast<uint64_t>(channel) < h->input.component_count)
            word = h->input.component_registration[channel];
        // The stored word packs horizontal in the low 16 bits and vertical in the high 16; for
        // example 0x00030001 gives horizontal 1 and vertical 3.
        if (horizontal) *horizontal = static_cast<uint16_t>(word & 0xFFFF);
        if (vertical) *vertical = static_cast<uint16_t>(word >> 16);
        return 0;
    });
}

int qx_j2k_get_input_j2k_capabilities_info(qx_j2k_t* handle, uint32_t* value)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        if (value) *value = h->input.capabilities;
        return 0;
    });
}

int qx_j2k_get_input_j2k_mct_num_collections(qx_j2k_t* handle, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        if (count) *count = h->input.mct_collection_count;
        return 0;
    });
}

int qx_j2k_get_input_j2k_tile_info(qx_j2k_t* handle, uint64_t* tile_origin_x, uint64_t* tile_origin_y,
                                   uint64_t* tile_width, uint64_t* tile_height, uint64_t* origin_x, uint64_t* origin_y)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        const j2k_image& in = h->input;
        if (tile_origin_x) *tile_origin_x = in.tile_origin_x;
        if (tile_origin_y) *tile_origin_y = in.tile_origin_y;
        if (tile_width) *tile_width = in.tile_width;
        if (tile_height) *tile_height = in.tile_height;
        if (origin_x) *origin_x = in.origin_x;
        if (origin_y) *origin_y = in.origin_y;
        return 0;
    });
}

int qx_j2k_get_input_j2k_num_comments(qx_j2k_t* handle, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        // The count pointer is required here and checked before the input, unlike most getters
        // that skip null outputs.
        if (!count) return int(QX_J2K_E_NULL_ARGUMENT);
        if (int s = j2k_input_status(h->input)) return s;
        *count = h->input.comment_count;
        return 0;
    });
}

int qx_j2k_get_input_j2k_comments(qx_j2k_t* handle, int32_t index, uint8_t** bytes, uint64_t* length,
                                  int32_t* registration, int32_t* place)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        if (index < 0 || index >= h->input.comment_count) return int(QX_J2K_E_INVALID_PARAMETER);
        const qxj2k::j2k_comment& c = h->input.comments[index];
        // A negative stored length is treated as an empty comment.
        const uint64_t n = c.length > 0 ? static_cast<uint64_t>(c.length) : 0;
        // One extra cleared byte follows each newly allocated comment so text comments end in a
        // zero; a caller-supplied buffer gets no terminator.
        if (int s = hand_out(h, c.data, n, bytes, length, 1)) return s;
        // Set again here because hand_out leaves *length alone when bytes is null, so a caller can
        // ask for the length alone.
        if (length) *length = n;
        if (registration) *registration = c.registration;
        // A comment from the main header reports place -1; others report the tile that held it.
        if (place) *place = c.main_header ? -1 : c.tile;
        return 0;
    });
}

int qx_j2k_get_input_jp2_num_metadata_boxes(qx_j2k_t* handle, int32_t kind, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!count) return int(QX_J2K_E_NULL_ARGUMENT);
        // Needs an input, then a JP2 input; any other format reports the not-JPEG 2000 status.
        if (h->input.type == 0) return int(QX_J2K_E_NO_INPUT);
        if (!is_jp2_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        // Index -1 makes metadata_box count without selecting a box.
        metadata_box(h->input, kind, -1, count);
        return 0;
    });
}

int qx_j2k_get_input_jp2_metadata_box(qx_j2k_t* handle, int32_t kind, int32_t index, uint8_t** contents,
                                      uint64_t* length, uint8_t** uuid, uint64_t* uuid_length)
{
    return entry(handle, [&](j2k_handle* h) {
        // Unlike the count getter this one does not test for no input first; a missing input fails
        // the JP2 check.
        if (!is_jp2_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        const qxj2k::jp2_box_entry* box = metadata_box(h->input, kind, index, nullptr);
        if (!box) return int(QX_J2K_E_INVALID_PARAMETER);
        // A uuid box's first 16 bytes are the UUID itself; contents are returned without them and
        // the UUID goes to the separate output.
        const bool is_uuid = box->type == qxj2k::jp2_type("uuid");
        const uint8_t* data = box->contents + (is_uuid ? 16 : 0);
        // Box length is reduced by 16 only for a uuid box at least 16 long.
        const uint64_t n = box->length - (is_uuid && box->length >= 16 ? 16 : 0);
        // A caller buffer must come with its capacity, so a non-null *contents or *uuid without a
        // length pointer is refused before any copy.
        if (contents && *contents && !length) return int(QX_J2K_E_INVALID_PARAMETER);
        if (uuid && *uuid && !uuid_length) return int(QX_J2K_E_INVALID_PARAMETER);
        // Contents are copied before the UUID, so a too-small UUID buffer fails after the contents
        // were already delivered.
        if (int s = hand_out(h, data, n, contents, length, 0)) return s;
        if (is_uuid && uuid) {
            if (int s = hand_out(h, box->contents, 16, uuid, uuid_length, 0)) return s;
        }
        // For uuid boxes the UUID length is always reported as 16, even when no UUID buffer was
        // asked for.
        if (is_uuid && uuid_length) *uuid_length = 16;
        return 0;
    });
}

int qx_j2k_get_input_jp2_UUIDInfo_box(qx_j2k_t* handle, int32_t index, uint8_t** uuids, uint32_t* count, char** address,
                                      uint64_t* address_length)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!is_jp2_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        // Takes the index-th box of the UUID info kind; its contents hold two nested boxes that
        // are parsed by hand below.
        const qxj2k::jp2_box_entry* box = metadata_box(h->input, 3, index, nullptr);
        if (!box) return int(QX_J2K_E_INVALID_PARAMETER);
        // 'ulst' (length, type, NU, NU UUIDs) then 'url ' (length, type, version and flags, text).
        const uint8_t* b = box->contents;
        const uint64_t n = box->length;
        // Reads a big-endian 32-bit length from four bytes.
        auto be32 = [](const uint8_t* p) { return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | p[2] << 8 | p[3]; };
        // Ten bytes cover the ulst header and its two-byte UUID count; anything shorter cannot be
        // parsed.
        if (n < 10) return int(QX_J2K_E_INVALID_PARAMETER);
        // The UUID count is big-endian at bytes 8 and 9, right after the ulst box's length and
        // type.
        const uint32_t nu = uint32_t(b[8] << 8 | b[9]);
        // The url box follows the UUIDs: with 2 UUIDs it starts at 10 + 32 = 42, and the box must
        // then hold at least 54 bytes.
        const uint64_t url_at = 10 + 16 * uint64_t(nu);
        if (n < url_at + 12) return int(QX_J2K_E_INVALID_PARAMETER);
        const uint64_t url_length = be32(b + url_at);
        // The url length must cover its own 12-byte header and fit inside the box; for example a
        // url length of 30 leaves 18 bytes of address text.
        if (url_length < 12 || url_at + url_length > n) return int(QX_J2K_E_INVALID_PARAMETER);
        const uint64_t text_length = url_length - 12;
        if (uuids) {
            // The count is the capacity of a caller UUID buffer; when it is smaller than the box's
            // count, the needed count is reported and nothing is copied.
            if (*uuids && count && *count < nu) {
                *count = nu;
                return int(QX_J2K_E_BUFFER_TOO_SMALL);
            }
            uint64_t bytes = 16 * uint64_t(nu);
            // No length pointer is passed, so hand_out does not test the caller's buffer; the test
            // above stands in for it.
            if (int s = hand_out(h, b + 10, bytes, uuids, nullptr, 0)) return s;
        }
        if (address) {
            // Without a length pointer the caller's address buffer is taken to hold exactly the
            // text.
            uint64_t have = address_length ? *address_length : text_length;
            if (*address && have < text_length) {
                if (address_length) *address_length = text_length;
                return int(QX_J2K_E_BUFFER_TOO_SMALL);
            }
            // The address text is handed out as bytes; the char** is viewed as a byte pointer for
            // hand_out, with no terminating zero added.
            auto** out = reinterpret_cast<uint8_t**>(address);
            if (int s = hand_out(h, b + url_at + 12, text_length, out, nullptr, 0)) return s;
        }
        // Lengths and counts are reported even when the caller asked for no bytes, so a first call
        // can size the buffers.
        if (address_length) *address_length = text_length;
        if (count) *count = nu;
        return 0;
    });
}

int qx_j2k_get_input_image_resolution(qx_j2k_t* handle, int32_t* unit, uint64_t* x_numerator, uint64_t* x_denominator,
                                      uint64_t* y_numerator, uint64_t* y_denominator)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_get_input_image_resolution(h, unit, x_numerator, x_denominator, y_numerator, y_denominator);
    });
}

int qx_j2k_get_input_jp2_enum_colorspace(qx_j2k_t* handle, int32_t* colour_space)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!colour_space) return int(QX_J2K_E_NULL_ARGUMENT);
        // A colour space given by an ICC profile has no enumerated value; this getter then reports
        // that a profile is present.
        if (h->input.colour.icc_profile) return int(QX_J2K_E_ICC_PROFILE_PRESENT);
        *colour_space = h->input.colour.enum_colour_space;
        return 0;
    });
}

int qx_j2k_get_input_jp2_restricted_ICCProfile(qx_j2k_t* handle, uint8_t** profile, uint64_t* length)
{
    return entry(handle, [&](j2k_handle* h) {
        // Both the profile pointer and the length pointer are required; the length doubles as the
        // capacity of a caller buffer.
        if (!profile || !length) return int(QX_J2K_E_NULL_ARGUMENT);
        if (!is_jp2_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        const qxj2k::j2k_colour& c = h->input.colour;
        if (!c.icc_profile) return int(QX_J2K_E_NO_ICC_PROFILE);
        if (*profile) {
            // A caller buffer smaller than the profile gets the needed length and no copy.
            if (*length < c.icc_length) {
                *length = c.icc_length;
                return int(QX_J2K_E_BUFFER_TOO_SMALL);
            }
        } else {
            *profile = static_cast<uint8_t*>(qxj2k::SafeCallocInternal(&h->env, c.icc_length + 1));
        }
        std::memcpy(*profile, c.icc_profile, c.icc_length);
        *length = c.icc_length;
        return 0;
    });
}

int qx_j2k_get_input_j2k_progression_info(qx_j2k_t* handle, int32_t* order, int32_t* units, int32_t* levels,
                                          int32_t* layers, int32_t* channels, int32_t* one, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        const j2k_image& in = h->input;
        if (order) *order = in.progression_order;
        if (units) *units = in.progression_units;
        // Levels are reported as max_levels + 1, so a stream with 5 stored levels reports 6.
        if (levels) *levels = in.max_levels + 1;
        if (layers) *layers = in.layer_count;
        if (channels) *channels = static_cast<int32_t>(in.channel_count);
        // The seventh output is always set to 1.
        if (one) *one = 1;
        // The byte count needs the encoded bytes to parse; after the input data was dropped it
        // reports the released status while the earlier outputs have already been written.
        if (count) {
            if (!in.data) return int(QX_J2K_E_INPUT_RELEASED);
            collect_progression_bytes(h);
            *count = static_cast<int32_t>(h->input.progression_byte_count);
        }
        return 0;
    });
}

int qx_j2k_get_input_j2k_progression_byte_count(qx_j2k_t* handle, int32_t level, uint64_t* bytes)
{
    return entry(handle, [&](j2k_handle* h) {
        if (int s = j2k_input_status(h->input)) return s;
        if (!bytes) return int(QX_J2K_E_NULL_ARGUMENT);
        // Counts are collected on first use, which needs the input bytes still held.
        if (!h->input.progression_bytes) {
            if (!h->input.data) return int(QX_J2K_E_NULL_ARGUMENT);
            collect_progression_bytes(h);
        }
        const j2k_image& in = h->input;
        if (!in.progression_bytes || in.progression_byte_count == 0) return int(QX_J2K_E_NULL_ARGUMENT);
        if (level < 1 || level > in.progression_units) return int(QX_J2K_E_INVALID_PARAMETER);
        // With a single count and level 1 the answer is the codestream's size, from
        // codestream_offset to the end of the data.
        if (in.progression_byte_count == 1 && level == 1) {
            *bytes = in.data_length - in.codestream_offset;
            return 0;
        }
        // Counts are stored from the highest level down: with 5 units, level 1 reads entry 4 and
        // level 5 reads entry 0.
        const int64_t at = static_cast<int64_t>(in.progression_units) - level;
        if (at < 0 || static_cast<uint64_t>(at) >= in.progression_byte_count) return int(QX_J2K_E_INVALID_PARAMETER);
        const uint64_t v = in.progression_bytes[at];
        // A zero entry is reported as an empty level rather than as a size.
        if (v == 0) return int(QX_J2K_E_EMPTY_LEVEL);
        *bytes = v;
        return 0;
    });
}

int qx_j2k_get_input_j2k_bytes_read(qx_j2k_t* handle, uint64_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!count) return int(QX_J2K_E_NULL_ARGUMENT);
        *count = h->decoded.bytes_read;
        return 0;
    });
}

int qx_j2k_get_input_j2k_decoder_status(qx_j2k_t* handle, uint32_t* status)
{
    return entry(handle, [&](j2k_handle* h) {
        // A null pointer is accepted and the call still succeeds.
        if (status) *status = h->decoded.decoder_status;
        return 0;
    });
}

int qx_j2k_get_input_j2k_tilepart_count(qx_j2k_t* handle, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        // Accepts any input format; image_tilepart_number below instead requires a JPEG 2000
        // input.
        if (h->input.type == 0) return int(QX_J2K_E_NO_INPUT);
        // Reports tlm_count, which counts tile-parts listed in the stream, not tiles.
        if (count) *count = h->input.tlm_count;
        return 0;
    });
}

int qx_j2k_get_input_j2k_tilepart_info(qx_j2k_t* handle, int32_t index, uint64_t* position, uint64_t* length,
                                       int32_t* tile)
{
    return entry(handle, [&](j2k_handle* h) {
        if (h->input.type == 0) return int(QX_J2K_E_NO_INPUT);
        // Checks only that some input exists; the index range is left to api_get_tilepart_info.
        return qxj2k::api_get_tilepart_info(h, index, position, length, tile);
    });
}

int qx_j2k_get_input_image_tilepart_number(qx_j2k_t* handle, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) {
        // Same answer as get_input_j2k_tilepart_count, but a non-JPEG 2000 input is refused here.
        if (!is_j2k_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        if (count) *count = h->input.tlm_count;
        return 0;
    });
}

int qx_j2k_get_input_image_tilepart_info(qx_j2k_t* handle, int32_t index, uint64_t* position, uint64_t* length,
                                         int32_t* tile)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!is_j2k_input(h->input)) return int(QX_J2K_E_NOT_J2K_INPUT);
        return qxj2k::api_get_tilepart_info(h, index, position, length, tile);
    });
}

int qx_j2k_get_input_tif_info(qx_j2k_t* handle, uint32_t* strip_count, uint64_t* strip_position, int32_t* big_endian)
{
    // TIFF inputs are handled entirely by the engine call.
    return entry(handle,
                 [&](j2k_handle* h) { return qxj2k::api_get_tif_info(h, strip_count, strip_position, big_endian); });
}

int qx_j2k_get_input_tif_resolution_info(qx_j2k_t* handle, uint32_t* unit, uint64_t* x_numerator,
                                         uint64_t* x_denominator, uint64_t* y_numerator, uint64_t* y_denominator)
{
    return entry(handle, [&](j2k_handle* h) {
        return qxj2k::api_get_tif_resolution_info(h, unit, x_numerator, x_denominator, y_numerator, y_denominator);
    });
}

}  // extern "C"

extern "C" {}  // extern "C"

namespace {

// The input's channel records for the reformatting options (made when absent).
bool input_channels(j2k_handle* h)
{
    // Existing records are kept, so options set earlier on them survive.
    if (h->input.channels) return true;
    // With no channel count there is nothing to create and the option setters below reject the
    // call.
    if (h->input.channel_count == 0) return false;
    // New records are made for every input channel at once, so later per-channel setters can index
    // any of them.
    h->input.channels = qxj2k::j2k_new_channels(&h->env, h->input.channel_count);
    return true;
}

// -1 selects all channels; otherwise the channel must lie below the input channel count.
bool channel_in_range(const j2k_handle* h, int32_t channel)
{
    return channel == -1 || (channel >= 0 && static_cast<uint64_t>(channel) < h->input.channel_count);
}

// Calls f on the one selected channel, or on every channel when channel is -1; input_channels must
// have run first, since f receives elements of the channels array.
template <class F> void for_channels(j2k_handle* h, int32_t channel, F f)
{
    for (uint64_t c = 0; c < h->input.channel_count; ++c)
        if (channel == -1 || static_cast<uint64_t>(channel) == c) f(h->input.channels[c]);
}

// Counts the significant bits of v: 1 gives 1, 4 and 5 give 3, 0 gives 0; any negative value gives
// 32.
int32_t log2ceil_signed(int32_t v)
{
    if (v < 0) return 32;
    int32_t n = 0;
    while (v) ++n, v >>= 1;
    return n;
}

}  // namespace

extern "C" {

int qx_j2k_set_output_com_image_size(qx_j2k_t* handle, uint64_t height, uint64_t width, int32_t mode)
{
    return entry(handle, [&](j2k_handle* h) {
        // A height or width of -1 or -2, as unsigned values, is excluded from the level choice,
        // but at most one dimension may be given that way.
        const bool hd = height == uint64_t(-1) || height == uint64_t(-2);
        const bool wd = width == uint64_t(-1) || width == uint64_t(-2);
        if (height == 0 || width == 0 || (hd && wd)) return int(QX_J2K_E_INVALID_PARAMETER);
        // The level is derived only for JPEG 2000 inputs, where a reduced resolution can be
        // decoded; other inputs only store the requested size.
        const int32_t t = h->input.type < 0 ? -h->input.type : h->input.type;
        if (t == qxj2k::QX_J2K_TYPE_J2K || t == qxj2k::QX_J2K_TYPE_JP2 || t == qxj2k::QX_J2K_TYPE_DICOM_J2K) {
            const uint64_t* g = h->decoded.decode_region;
            // The selected region's size is used, or the full image when the region is empty or
            // reaches INT32_MAX.
            uint64_t rw = g[1] - g[0], rh = g[3] - g[2];
            if (rw == 0 || g[1] == INT32_MAX) rw = h->input.width;
            if (rh == 0 || g[3] == INT32_MAX) rh = h->input.height;
            // The reduction factor is region over requested size, truncated; an excluded dimension
            // gets -1, whose bit count of 32 loses the minimum below.
            const int32_t fw = wd ? -1 : static_cast<int32_t>(static_cast<float>(rw) / static_cast<float>(width));
            const int32_t fh = hd ? -1 : static_cast<int32_t>(static_cast<float>(rh) / static_cast<float>(height));
            // The smaller bit count decides: a 1024-wide region asked at 256 gives factor 4, 3
            // bits, so max_levels becomes 3 with resolution_value 0.
            const int32_t level = std::min(log2ceil_signed(fw), log2ceil_signed(fh));
            // A level of 0 leaves the decoded resolution as it was; this happens when the
            // requested size is at least the region size and the factor truncates to 0.
            if (level != 0) {
                if (level < 1) return int(QX_J2K_E_INVALID_PARAMETER);
                h->decoded.max_levels = level;
                h->decoded.resolution_value = 0;
            }
        }
        // Size and mode are stored for all inputs, JPEG 2000 or not.
        h->decoded.requested_height = height;
        h->decoded.requested_width = width;
        h->decoded.size_mode = static_cast<uint32_t>(mode);
        return 0;
    });
}

int qx_j2k_set_output_com_padding_value(qx_j2k_t* handle, int32_t channel, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // The range is checked before channel records are made, so a bad channel number creates
        // nothing.
        if (!channel_in_range(h, channel) || !input_channels(h)) return int(QX_J2K_E_INVALID_PARAMETER);
        for_channels(h, channel, [&](qxj2k::j2k_channel& c) { c.fill_value = value; });
        return 0;
    });
}

int qx_j2k_set_output_com_padding_location(qx_j2k_t* handle, int32_t horizontal, int32_t vertical)
{
    return entry(handle, [&](j2k_handle* h) {
        // Horizontal alignment takes 0 to 2 and vertical 0 to 4; the setting always applies to
        // every channel.
        if (horizontal < 0 || horizontal > 2 || vertical < 0 || vertical > 4) return int(QX_J2K_E_INVALID_PARAMETER);
        if (!input_channels(h)) return int(QX_J2K_E_INVALID_PARAMETER);
        for_channels(h, -1, [&](qxj2k::j2k_channel& c) {
            c.h_align = horizontal;
            c.v_align = vertical;
        });
        return 0;
    });
}

int qx_j2k_set_output_com_bit_depth(qx_j2k_t* handle, int32_t channel, int32_t depth)
{
    return entry(handle, [&](j2k_handle* h) {
        // Target depths run from 1 to 16 bits.
        if (depth < 1 || depth > 16 || !channel_in_range(h, channel) || !input_channels(h))
            return int(QX_J2K_E_INVALID_PARAMETER);
        bool refused = false;
        // Every targeted channel is tested before any is changed, so a refusal leaves all target
        // depths untouched.
        for_channels(h, channel, [&](qxj2k::j2k_channel& c) {
            // A signed channel cannot be given more bits than it stores; for example a signed
            // 8-bit channel refuses a target of 12.
            if (depth_signed(c.depth) && depth_bits(c.depth) < depth) refused = true;
        });
        if (refused) return int(QX_J2K_E_INVALID_PARAMETER);
        for_channels(h, channel, [&](qxj2k::j2k_channel& c) { c.target_depth = static_cast<uint8_t>(depth); });
        return 0;
    });
}

int qx_j2k_set_output_com_bit_depth_scaling_parameters(qx_j2k_t* handle, int32_t channel, int32_t method, float width,
                                                       float centre)
{
    return entry(handle, [&](j2k_handle* h) {
        // Method 0 is the only one accepted; width and centre are stored with no range check.
        if (method != 0 || !channel_in_range(h, channel) || !input_channels(h)) return int(QX_J2K_E_INVALID_PARAMETER);
        for_channels(h, channel, [&](qxj2k::j2k_channel& c) {
            c.window_width = width;
            c.window_centre = centre;
        });
        return 0;
    });
}

}  // extern "C"

extern "C" {

// ---- Output ----

int qx_j2k_set_output_type(qx_j2k_t* handle, int32_t type)
{
    return entry(handle, [&](j2k_handle* h) {
        // The type must be one output_type_accepted allows; a refused type leaves the previous one
        // in force.
        if (!output_type_accepted(type)) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.type = type;
        return 0;
    });
}

namespace {

int get_output(qx_j2k_t* handle, bool typed, int32_t type, uint8_t** buffer, uint64_t* length)
{
    return entry(handle, [&](j2k_handle* h) {
        // Each call starts whole-image output, clearing any piecewise mode left from before.
        h->output.piecewise_output = 0;
        // The typed variant validates the caller's type; the untyped one validates the magnitude
        // of the stored type.
        int status = internal_j2k_output_param_validate(
            h, typed ? type : (h->output.type < 0 ? -h->output.type : h->output.type));
        if (status) return status;
        // The typed variant keeps its type after success, so later untyped calls produce the same
        // format.
        if (typed) h->output.type = type;
        return api_get_output_image(h, buffer, length);
    });
}

}  // namespace

int qx_j2k_get_output_image(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length)
{
    // The 64-bit and plain variants take the same path; lengths are 64 bits in both.
    return get_output(handle, false, 0, buffer, length);
}

int qx_j2k_get_output_image64(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length)
{
    return get_output(handle, false, 0, buffer, length);
}

int qx_j2k_get_output_image_type(qx_j2k_t* handle, int32_t type, uint8_t** buffer, uint64_t* length)
{
    return get_output(handle, true, type, buffer, length);
}

int qx_j2k_get_output_image_type64(qx_j2k_t* handle, int32_t type, uint8_t** buffer, uint64_t* length)
{
    return get_output(handle, true, type, buffer, length);
}

int qx_j2k_get_output_image_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height, uint64_t* width,
                                uint64_t* channels, uint64_t* bits_per_pixel, uint8_t interleaved)
{
    // Passes 0 as the stored bits per pixel and leaves its choice to the engine.
    return qx_j2k_get_output_image_raw_ex(handle, buffer, length, height, width, channels, bits_per_pixel, 0,
                                          interleaved);
}

int qx_j2k_get_output_image_raw_ex(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                   uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                   int32_t stored_bits_per_pixel, uint8_t interleaved)
{
    // A null length is refused here because the length is read as the buffer's capacity below; the
    // handle is still tested first so the status matches other entries.
    if (!length) return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    return entry(handle, [&](j2k_handle* h) {
        // The engine works on a copy, so *length changes only on success or on a too-small buffer,
        // where it carries the needed size.
        uint64_t copy = *length;
        int status = api_get_output_image_raw_ex(h, buffer, &copy, height, width, channels, bits_per_pixel,
                                                 stored_bits_per_pixel, interleaved);
        // A too-short buffer learns the length it needs, as with the other outputs.
        if (status == 0 || status == QX_J2K_E_BUFFER_TOO_SMALL) *length = copy;
        return status;
    });
}

int qx_j2k_get_output_image_raw_ex64(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                     uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel,
                                     int32_t stored_bits_per_pixel, uint8_t interleaved)
{
    // This variant passes length straight through, so it needs no length check of its own and
    // *length follows whatever the engine writes.
    return entry(handle, [&](j2k_handle* h) {
        return api_get_output_image_raw_ex(h, buffer, length, height, width, channels, bits_per_pixel,
                                           stored_bits_per_pixel, interleaved);
    });
}

int qx_j2k_get_downsampled_image_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                     uint64_t* width, uint64_t* channels, uint64_t* bits_per_pixel, uint8_t interleaved,
                                     int32_t levels)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_get_downsampled_image_raw(h, buffer, length, height, width, channels, bits_per_pixel, interleaved,
                                             levels);
    });
}

int qx_j2k_get_output_image_file_raw(qx_j2k_t* handle, const char* path, uint64_t* height, uint64_t* width,
                                     uint64_t* channels, uint64_t* bits_per_pixel, uint8_t interleaved)
{
    return entry(handle, [&](j2k_handle* h) {
        return api_get_output_image_file_raw(h, path, height, width, channels, bits_per_pixel, interleaved);
    });
}

int qx_j2k_get_output_image_file(qx_j2k_t* handle, const char* path)
{
    return entry(handle, [&](j2k_handle* h) { return api_get_output_image_file(h, path, 0, false); });
}

int qx_j2k_get_output_image_file_type(qx_j2k_t* handle, const char* path, int32_t type)
{
    return entry(handle, [&](j2k_handle* h) { return api_get_output_image_file(h, path, type, true); });
}

int qx_j2k_get_output_image_by_callback(qx_j2k_t* handle, qx_j2k_output_fn callback, void* user_data)
{
    return entry(handle, [&](j2k_handle* h) {
        // Clears piecewise mode like get_output; the callback is refused before anything is
        // stored.
        h->output.piecewise_output = 0;
        if (!callback) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.output_callback = callback;
        h->output.callback_data = user_data;
        int status = internal_j2k_output_param_validate(h, h->output.type < 0 ? -h->output.type : h->output.type);
        // With no buffer pointers the engine has nowhere to store the result but the callback.
        if (status == 0) status = api_get_output_image(h, nullptr, nullptr);
        // Callback and data are cleared on every path, success or failure, so they do not outlive
        // this call.
        h->output.output_callback = nullptr;
        h->output.callback_data = nullptr;
        return status;
    });
}

int qx_j2k_get_output_image_internal_raw(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* height,
                                         uint64_t* width, uint64_t* channels, uint8_t* depth, uint64_t* type)
{
    return entry(handle, [&](j2k_handle* h) {
        return qxj2k::api_get_output_internal_raw(h, buffer, length, height, width, channels, depth, type);
    });
}

int qx_j2k_get_output_image_j2k_tile_part(qx_j2k_t* handle, uint8_t** buffer, uint64_t* length, uint64_t* state)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_get_output_tile_part(h, buffer, length, state); });
}

// ---- Encoder options ----

int qx_j2k_set_output_j2k_ratio(qx_j2k_t* handle, float ratio)
{
    // The negated test also rejects NaN, which fails every comparison; a ratio of 0 is accepted.
    return entry(handle, [&](j2k_handle* h) {
        if (!(ratio >= 0)) return int(QX_J2K_E_INVALID_PARAMETER);
        // Tile and layer -1 make this a whole-image target; the third argument picks the target
        // kind: 0 ratio, 1 bitrate, 2 size in bytes, 3 PSNR.
        return api_set_rate_target(h, -1, -1, 0, ratio, 0);
    });
}

int qx_j2k_set_output_j2k_bitrate(qx_j2k_t* handle, float bits_per_pixel)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!(bits_per_pixel >= 0)) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, -1, -1, 1, bits_per_pixel, 0);
    });
}

int qx_j2k_set_output_j2k_filesize(qx_j2k_t* handle, uint32_t bytes)
{
    // A file size is passed both as a float and as the exact byte count; here 0 bytes is accepted,
    // unlike the per-layer size.
    return entry(handle, [&](j2k_handle* h) { return api_set_rate_target(h, -1, -1, 2, float(bytes), bytes); });
}

int qx_j2k_set_output_j2k_psnr(qx_j2k_t* handle, float db)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!(db >= 0)) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, -1, -1, 3, db, 0);
    });
}

int qx_j2k_set_output_j2k_layer_ratio_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float ratio)
{
    return entry(handle, [&](j2k_handle* h) {
        // Layer indices 0 to 65534 are accepted, one below the 65535 layer maximum of
        // set_output_j2k_layers.
        if (!(ratio >= 0) || layer < 0 || layer > 65534) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, tile, layer, 0, ratio, 0);
    });
}

int qx_j2k_set_output_j2k_layer_bitrate_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float bits_per_pixel)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!(bits_per_pixel >= 0) || layer < 0 || layer > 65534) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, tile, layer, 1, bits_per_pixel, 0);
    });
}

int qx_j2k_set_output_j2k_layer_size_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, uint32_t bytes)
{
    return entry(handle, [&](j2k_handle* h) {
        // A per-layer size of 0 bytes is refused.
        if (bytes == 0 || layer < 0 || layer > 65534) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, tile, layer, 2, float(bytes), bytes);
    });
}

int qx_j2k_set_output_j2k_layer_psnr_ex(qx_j2k_t* handle, int32_t tile, int32_t layer, float db)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!(db >= 0) || layer < 0 || layer > 65534) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_set_rate_target(h, tile, layer, 3, db, 0);
    });
}

int qx_j2k_set_output_j2k_layer_ratio(qx_j2k_t* handle, int32_t layer, float ratio)
{
    // The plain layer setters apply to all tiles by passing tile -1.
    return qx_j2k_set_output_j2k_layer_ratio_ex(handle, -1, layer, ratio);
}

int qx_j2k_set_output_j2k_layer_bitrate(qx_j2k_t* handle, int32_t layer, float bits_per_pixel)
{
    return qx_j2k_set_output_j2k_layer_bitrate_ex(handle, -1, layer, bits_per_pixel);
}

int qx_j2k_set_output_j2k_layer_size(qx_j2k_t* handle, int32_t layer, uint32_t bytes)
{
    return qx_j2k_set_output_j2k_layer_size_ex(handle, -1, layer, bytes);
}

int qx_j2k_set_output_j2k_layer_psnr(qx_j2k_t* handle, int32_t layer, float db)
{
    return qx_j2k_set_output_j2k_layer_psnr_ex(handle, -1, layer, db);
}

int qx_j2k_set_output_j2k_layers(qx_j2k_t* handle, uint32_t count)
{
    return entry(handle, [&](j2k_handle* h) {
        // From 1 to 65535 layers; set_output_layer_count takes the environment, as it may
        // reallocate per-layer arrays.
        if (count < 1 || count > 65535) return int(QX_J2K_E_INVALID_PARAMETER);
        set_output_layer_count(&h->env, &h->output, static_cast<int32_t>(count));
        return 0;
    });
}

// The tile argument is ignored; slopes are kept per layer only.
int qx_j2k_set_output_j2k_layer_rd_slope_ex(qx_j2k_t* handle, int32_t, int32_t layer, float slope)
{
    return entry(handle, [&](j2k_handle* h) {
        if (layer < -1 || layer > 65534) return int(QX_J2K_E_INVALID_PARAMETER);
        params_options& o = h->output.coding.options;
        // Layer -1 writes the slope into each of the current o.layers entries and grows nothing.
        if (layer == -1) {
            // The whole-image slope applies to every layer.
            for (int32_t l = 0; l < o.layers; ++l) o.slope_thresholds[l] = slope;
            return 0;
        }
        // A single layer beyond the current array grows it first, so the write below stays inside
        // the array.
        grow_layer_slopes(&h->env, &h->output, layer);
        o.slope_thresholds[layer] = slope;
        return 0;
    });
}

int qx_j2k_set_output_j2k_layer_rd_slope(qx_j2k_t* handle, int32_t layer, float slope)
{
    return qx_j2k_set_output_j2k_layer_rd_slope_ex(handle, -1, layer, slope);
}

int qx_j2k_set_output_j2k_rd_slope(qx_j2k_t* handle, float slope)
{
    return qx_j2k_set_output_j2k_layer_rd_slope_ex(handle, -1, -1, slope);
}

int qx_j2k_get_output_j2k_layer_rd_slope(qx_j2k_t* handle, int32_t layer, float* slope)
{
    return entry(handle, [&](j2k_handle* h) {
        const params_options& o = h->output.coding.options;
        // Only layers below the current layer count can be read, and the slope pointer is checked
        // in the same test.
        if (layer < 0 || layer >= o.layers || !slope) return int(QX_J2K_E_INVALID_PARAMETER);
        *slope = static_cast<float>(o.slope_thresholds[layer]);
        return 0;
    });
}

int qx_j2k_get_output_j2k_layer_psnr_estimate(qx_j2k_t* handle, int32_t layer, float* db)
{
    return entry(handle, [&](j2k_handle* h) { return api_get_layer_psnr_estimate(h, layer, db); });
}

int qx_j2k_set_output_j2k_tolerance(qx_j2k_t* handle, float)
{
    // Tolerance and lambda are accepted and ignored; only the handle is checked.
    return entry(handle, [&](j2k_handle*) { return 0; });
}

int qx_j2k_set_output_j2k_lambda(qx_j2k_t* handle, float)
{
    return entry(handle, [&](j2k_handle*) { return 0; });
}

int qx_j2k_set_output_j2k_xform_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t filter, int32_t levels)
{
    return entry(handle, [&](j2k_handle* h) {
        // Filter is 0 or 1; levels range from -1 to 32.
        if ((filter != 0 && filter != 1) || levels < -1 || levels > 32) return int(QX_J2K_E_INVALID_PARAMETER);
        // Filter and level count go in as a two-value override entry for the tile and channel.
        int32_t v[2] = {filter, levels};
        return api_push_override(h, J2K_OVERRIDE_WAVELET, tile, channel, v, 2, nullptr, 0);
    });
}

int qx_j2k_set_output_j2k_xform(qx_j2k_t* handle, int32_t filter, int32_t levels)
{
    // Tile and channel -1 apply the transform to the whole image.
    return qx_j2k_set_output_j2k_xform_ex(handle, -1, -1, filter, levels);
}

int qx_j2k_set_output_j2k_wavelet_mct(qx_j2k_t* handle, int32_t filter, int32_t levels, int32_t group_size)
{
    return entry(handle, [&](j2k_handle* h) {
        params_options& o = h->output.coding.options;
        if (filter != 0 && filter != 1) return int(QX_J2K_E_INVALID_PARAMETER);
        o.mct_kind = 4;
        if (levels < -1 || levels > 32) return int(QX_J2K_E_INVALID_PARAMETER);
        o.mct_levels = levels;
        if (group_size < -1) return int(QX_J2K_E_INVALID_PARAMETER);
        o.mct_group_size = group_size;
        return 0;
    });
}

int qx_j2k_set_output_j2k_color_xform_ex(qx_j2k_t* handle, int32_t tile, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // The colour transform is per tile only; the channel is always -1.
        int status = api_push_override(h, J2K_OVERRIDE_COLOUR, tile, -1, &value, 1, nullptr, 0);
        // The input's jpeg_rgb flag follows only after a successful push: 1 when value is 0,
        // otherwise 0.
        if (status == 0) h->input.jpeg_rgb = value == 0 ? 1 : 0;
        return status;
    });
}

int qx_j2k_set_output_j2k_color_xform(qx_j2k_t* handle, int32_t value)
{
    return qx_j2k_set_output_j2k_color_xform_ex(handle, -1, value);
}

int qx_j2k_set_output_j2k_quantization_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t style)
{
    // The style is tested before any entry; a dead handle still wins so the status matches entry's
    // order.
    if (style < 0 || style > 2) return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    return override1(handle, J2K_OVERRIDE_QUANTIZATION, tile, channel, style);
}

int qx_j2k_set_output_j2k_channel_quantization(qx_j2k_t* handle, int32_t channel, int32_t style)
{
    return qx_j2k_set_output_j2k_quantization_ex(handle, -1, channel, style);
}

int qx_j2k_set_output_j2k_quant_options(qx_j2k_t* handle, int32_t options)
{
    // Only the low four bits count: 2 to 5 select style 2 and 6 or 7 select style 1, so options
    // 0x13 gives 3 and style 2.
    const int32_t v = options & 15;
    // This check runs before any handle check, so a bad value reports invalid parameter even on a
    // dead handle.
    if (v <= 1 || v >= 8) return QX_J2K_E_INVALID_PARAMETER;
    return qx_j2k_set_output_j2k_quantization_ex(handle, -1, -1, v <= 5 ? 2 : 1);
}

int qx_j2k_set_output_j2k_quantization_binwidth_scale_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, float factor)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!(factor > 0) || std::isinf(factor)) return int(QX_J2K_E_INVALID_PARAMETER);
        return api_push_override(h, J2K_OVERRIDE_BINWIDTH, tile, channel, nullptr, 0, nullptr, factor);
    });
}

int qx_j2k_set_output_j2k_quantization_binwidth_scale(qx_j2k_t* handle, float factor)
{
    return qx_j2k_set_output_j2k_quantization_binwidth_scale_ex(handle, -1, -1, factor);
}

int qx_j2k_set_output_j2k_coding_predictor_offset_ex(qx_j2k_t* handle, int32_t tile, int32_t offset)
{
    // The list keeps offset + 1: the largest offset has no such value.
    if (offset == INT32_MAX) return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    // The list holds offset + 1, so offset 0 is stored as 1.
    return override1(handle, J2K_OVERRIDE_PREDICTOR, tile, -1, offset + 1);
}

int qx_j2k_set_output_j2k_coding_predictor_offset(qx_j2k_t* handle, int32_t offset)
{
    return qx_j2k_set_output_j2k_coding_predictor_offset_ex(handle, -1, offset);
}

int qx_j2k_set_output_j2k_guard_bits_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t count)
{
    // Guard bit counts of 0 to 7 are accepted.
    if (count < 0 || count > 7) return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    return override1(handle, J2K_OVERRIDE_GUARD_BITS, tile, channel, count);
}

int qx_j2k_set_output_j2k_guard_bits(qx_j2k_t* handle, int32_t count)
{
    return qx_j2k_set_output_j2k_guard_bits_ex(handle, -1, -1, count);
}

int qx_j2k_set_output_j2k_progression_order(qx_j2k_t* handle, int32_t order)
{
    return entry(handle, [&](j2k_handle* h) {
        // Orders -1 to 4 are accepted and written to both the coding options and the output
        // record.
        if (order < -1 || order > 4) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.coding.options.progression_order = order;
        h->output.progression_order = order;
        return 0;
    });
}

int qx_j2k_set_output_j2k_codeblock_size_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t height_exponent,
                                            int32_t width_exponent)
{
    return entry(handle, [&](j2k_handle* h) {
        // Each exponent lies from 2 to 10 and their sum is at most 12: 6 and 6 pass, while 7 and 6
        // are refused.
        if (height_exponent < 2 || height_exponent > 10 || width_exponent < 2 || width_exponent > 10 ||
            height_exponent + width_exponent > 12)
            return int(QX_J2K_E_INVALID_PARAMETER);
        int32_t v[2] = {height_exponent, width_exponent};
        return api_push_override(h, J2K_OVERRIDE_CODEBLOCK, tile, channel, v, 2, nullptr, 0);
    });
}

int qx_j2k_set_output_j2k_codeblock_size(qx_j2k_t* handle, int32_t height_exponent, int32_t width_exponent)
{
    return qx_j2k_set_output_j2k_codeblock_size_ex(handle, -1, -1, height_exponent, width_exponent);
}

int qx_j2k_set_output_j2k_precinct_size_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t level,
                                           int32_t height_exponent, int32_t width_exponent)
{
    return entry(handle, [&](j2k_handle* h) {
        // Range checks on the exponents and level are left to api_add_precinct.
        return api_add_precinct(h, tile, channel, level, height_exponent, width_exponent);
    });
}

int qx_j2k_set_output_j2k_channel_precinct_size(qx_j2k_t* handle, int32_t channel, int32_t level,
                                                int32_t height_exponent, int32_t width_exponent)
{
    return qx_j2k_set_output_j2k_precinct_size_ex(handle, -1, channel, level, height_exponent, width_exponent);
}

int qx_j2k_set_output_j2k_error_resilience_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t sop, int32_t eph,
                                              int32_t segmentation)
{
    return entry(handle, [&](j2k_handle* h) {
        // The three flags are narrowed to single bytes with no range check and sent as a byte
        // block, with a trailing zero byte.
        uint8_t b[4] = {static_cast<uint8_t>(sop), static_cast<uint8_t>(eph), static_cast<uint8_t>(segmentation), 0};
        return api_push_override(h, J2K_OVERRIDE_RESILIENCE, tile, channel, nullptr, 0, b, 0);
    });
}

int qx_j2k_set_output_j2k_error_resilience(qx_j2k_t* handle, int32_t sop, int32_t eph, int32_t segmentation)
{
    return qx_j2k_set_output_j2k_error_resilience_ex(handle, -1, -1, sop, eph, segmentation);
}

int qx_j2k_set_output_j2k_arithmetic_coding_option_ex(qx_j2k_t* handle, int32_t tile, int32_t channel, int32_t kind,
                                                      int32_t value)
{
    // Kinds 1 to 4 with a value of 0 or 1 are accepted; the kind picks one of four consecutive
    // override lists starting at J2K_OVERRIDE_STYLE.
    if (kind < 1 || kind > 4 || (value != 0 && value != 1))
        return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    return override1(handle, J2K_OVERRIDE_STYLE + kind - 1, tile, channel, value);
}

int qx_j2k_set_output_j2k_arithmetic_coding_option(qx_j2k_t* handle, int32_t kind, int32_t value)
{
    return qx_j2k_set_output_j2k_arithmetic_coding_option_ex(handle, -1, -1, kind, value);
}

int qx_j2k_set_output_j2k_coding_style(qx_j2k_t* handle, int32_t value)
{
    if (value != 0 && value != 1) return live(handle) ? int(QX_J2K_E_INVALID_PARAMETER) : int(QX_J2K_E_INVALID_HANDLE);
    // The coding style is arithmetic option kind 1 for the whole image.
    return qx_j2k_set_output_j2k_arithmetic_coding_option_ex(handle, -1, -1, 1, value);
}

int qx_j2k_set_output_j2k_rsiz(qx_j2k_t* handle, uint32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // Values 0 to 2 are accepted and stored as the capability.
        if (value > 2) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.coding.options.capability = static_cast<int32_t>(value);
        return 0;
    });
}

int qx_j2k_set_output_j2k_header_option(qx_j2k_t* handle, int32_t write_main_header, int32_t write_end_marker)
{
    return entry(handle, [&](j2k_handle* h) {
        uint32_t& w = h->output.coding.header_option;
        // Bit 0 is set when the main header is not to be written and bit 1 when the end marker is
        // not; other bits keep their values, so (1, 0) sets the low bits to 2.
        w = (w & ~3u) | (write_main_header == 0 ? 1u : 0u) | (write_end_marker == 0 ? 2u : 0u);
        return 0;
    });
}

int qx_j2k_set_output_j2k_tile_size(qx_j2k_t* handle, uint64_t width, uint64_t height)
{
    return entry(handle, [&](j2k_handle* h) {
        // The tile size is stored in both the coding options and the output record; no range check
        // is made here.
        h->output.coding.options.tile_width = width;
        h->output.coding.options.tile_height = height;
        h->output.tile_width = width;
        h->output.tile_height = height;
        return 0;
    });
}

int qx_j2k_set_output_j2k_tile_offset(qx_j2k_t* handle, uint64_t x, uint64_t y)
{
    return entry(handle, [&](j2k_handle* h) {
        h->output.coding.options.tile_x_offset = x;
        h->output.coding.options.tile_y_offset = y;
        return 0;
    });
}

int qx_j2k_set_output_j2k_image_offset(qx_j2k_t* handle, uint64_t x, uint64_t y)
{
    return entry(handle, [&](j2k_handle* h) {
        h->output.coding.options.image_x_offset = x;
        h->output.coding.options.image_y_offset = y;
        return 0;
    });
}

int qx_j2k_set_output_j2k_tile_toc(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        // Only switches the option on; no entry turns it back off.
        h->output.coding.options.tlm = 1;
        return 0;
    });
}

int qx_j2k_set_output_j2k_tile_data_toc_ex(qx_j2k_t* handle, int32_t tile, int32_t flag)
{
    // Tile-data entries apply per tile; the channel is always -1.
    return override1(handle, J2K_OVERRIDE_TILE_DATA, tile, -1, flag);
}

int qx_j2k_set_output_j2k_tile_data_toc(qx_j2k_t* handle)
{
    return qx_j2k_set_output_j2k_tile_data_toc_ex(handle, -1, 1);
}

int qx_j2k_set_output_j2k_tile_partition_depth(qx_j2k_t* handle, uint32_t depth)
{
    return entry(handle, [&](j2k_handle* h) {
        // Depths 0 to 4 are accepted.
        if (depth > 4) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.coding.options.tile_partition_depth = static_cast<int32_t>(depth);
        return 0;
    });
}

// The channel argument is ignored; the weight is pushed for the tile with channel -1.
int qx_j2k_set_output_j2k_transform_weight(qx_j2k_t* handle, int32_t tile, int32_t, int32_t level, int32_t subband,
                                           float weight)
{
    return entry(handle, [&](j2k_handle* h) {
        int32_t v[2] = {level, subband};
        return api_push_override(h, J2K_OVERRIDE_WEIGHT, tile, -1, v, 2, nullptr, weight);
    });
}

int qx_j2k_set_output_j2k_clear_roi(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        // Clears the region-of-interest mask; the mask is rebuilt by the roi_from and roi_add
        // calls.
        internal_reset_image(&h->env, &h->roi_mask);
        return 0;
    });
}

int qx_j2k_set_output_j2k_roi_from_image_raw(qx_j2k_t* handle, const uint8_t* bytes, uint64_t height, uint64_t width,
                                             int32_t bits_per_pixel)
{
    return entry(handle, [&](j2k_handle* h) { return api_roi_from_raw(h, bytes, height, width, bits_per_pixel); });
}

int qx_j2k_set_output_j2k_roi_from_image(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_roi_from_image(h, bytes, length, 0, nullptr); });
}

int qx_j2k_set_output_j2k_roi_from_image_type(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length, int32_t type)
{
    return entry(handle, [&](j2k_handle* h) {
        // A type of 0 or below clears any existing mask before reporting unknown format, so a
        // failed call also removes the earlier region.
        if (type <= 0) {
            internal_reset_image(&h->env, &h->roi_mask);
            return int(QX_J2K_E_UNKNOWN_FORMAT);
        }
        return qxj2k::api_roi_from_image(h, bytes, length, type, nullptr);
    });
}

int qx_j2k_set_output_j2k_roi_from_file(qx_j2k_t* handle, const char* path)
{
    return entry(handle, [&](j2k_handle* h) {
        // A null path likewise clears the mask before reporting the missing name.
        if (!path) {
            internal_reset_image(&h->env, &h->roi_mask);
            return int(QX_J2K_E_MISSING_NAME);
        }
        return qxj2k::api_roi_from_image(h, nullptr, 0, 0, path);
    });
}

int qx_j2k_set_output_j2k_roi_from_file_raw(qx_j2k_t* handle, const char* path, uint64_t height, uint64_t width,
                                            int32_t bits_per_pixel)
{
    return entry(handle,
                 [&](j2k_handle* h) { return qxj2k::api_roi_from_file_raw(h, path, height, width, bits_per_pixel); });
}

int qx_j2k_set_output_j2k_roi_add_shape(qx_j2k_t* handle, int32_t shape, int32_t x, int32_t y, int32_t width,
                                        int32_t height)
{
    return entry(handle, [&](j2k_handle* h) { return api_roi_add_shape(h, shape, x, y, width, height); });
}

// ---- Metadata, JPEG and reformatting options ----

int qx_j2k_set_output_j2k_add_comment(qx_j2k_t* handle, const uint8_t* bytes, int32_t type, uint32_t length,
                                      int32_t place)
{
    return entry(handle, [&](j2k_handle* h) { return api_add_comment(h, bytes, type, length, place); });
}

int qx_j2k_set_output_j2k_clear_comments(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) {
        j2k_image& o = h->output;
        // Each comment's data is released first, then the array; free_if_tracked is used for both.
        for (int32_t i = 0; i < o.comment_count; ++i) free_if_tracked(&h->env, o.comments[i].data);
        free_if_tracked(&h->env, o.comments);
        o.comments = nullptr;
        o.comment_count = 0;
        // Besides emptying the list, comments_cleared is set to record that the comments were
        // cleared explicitly.
        o.comments_cleared = 1;
        return 0;
    });
}

int qx_j2k_set_output_jp2_add_metadata_box(qx_j2k_t* handle, int32_t kind, const uint8_t* bytes, uint64_t length,
                                           const uint8_t* uuid, uint64_t uuid_length)
{
    return entry(handle,
                 [&](j2k_handle* h) { return api_add_metadata_box(h, kind, bytes, length, uuid, uuid_length); });
}

int qx_j2k_set_output_enum_colorspace(qx_j2k_t* handle, int32_t value)
{
    return entry(handle, [&](j2k_handle* h) {
        // Only -1, 16, 17 and 18 are accepted.
        if (value != -1 && value != 16 && value != 17 && value != 18) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.colour.enum_colour_space = value;
        return 0;
    });
}

int qx_j2k_set_output_jp2_restricted_ICCProfile(qx_j2k_t* handle, const uint8_t* profile, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return api_set_icc_profile(h, profile, length); });
}

int qx_j2k_set_output_jp2_add_UUIDInfo_box(qx_j2k_t* handle, const uint8_t* uuids, uint32_t count, const char* address,
                                           uint64_t address_length)
{
    return entry(handle, [&](j2k_handle* h) {
        // Both pointers are required and the given length must equal the text's strlen, so the
        // text must end in a zero right at address_length.
        if (!uuids || !address || std::strlen(address) != address_length) return int(QX_J2K_E_INVALID_PARAMETER);
        qxj2k::internal_add_jp2_metadata_uuidinfo(&h->env, &h->output.colour, uuids, count, address);
        return 0;
    });
}

int qx_j2k_set_output_dcm_style(qx_j2k_t* handle, uint32_t style)
{
    return entry(handle, [&](j2k_handle* h) {
        // Styles 0 to 2 are accepted.
        if (style > 2) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.dicom.style = int32_t(style);
        return 0;
    });
}

int qx_j2k_set_output_dcm_copy_private_groups(qx_j2k_t* handle, int32_t flag)
{
    return entry(handle, [&](j2k_handle* h) {
        h->output.dicom.copy_private_groups = flag;
        return 0;
    });
}

int qx_j2k_set_output_dcm_jpip_url(qx_j2k_t* handle, const char* address)
{
    return entry(handle, [&](j2k_handle* h) {
        if (!address || !*address) return int(QX_J2K_E_INVALID_PARAMETER);
        // A copy: the caller's text need not outlive the call.
        const size_t n = std::strlen(address) + 1;
        char* copy = static_cast<char*>(qxj2k::SafeMallocInternal(&h->env, n));
        std::memcpy(copy, address, n);
        // The old URL is released only after the new copy is made, so an address that points into
        // the old URL is still read from valid memory.
        free_if_tracked(&h->env, const_cast<char*>(h->output.dicom.jpip_url));
        h->output.dicom.jpip_url = copy;
        return 0;
    });
}

int qx_j2k_set_output_dcm_reduce_extra_bit_depth(qx_j2k_t* handle, int32_t flag)
{
    return entry(handle, [&](j2k_handle* h) {
        // The flag is written to both the decoded and the output records.
        h->decoded.dcm_reduce_extra_bit_depth = flag;
        h->output.dcm_reduce_extra_bit_depth = flag;
        return 0;
    });
}

int qx_j2k_set_output_j2k_component_registration(qx_j2k_t* handle, uint32_t channel, uint16_t x, uint16_t y)
{
    return entry(handle, [&](j2k_handle* h) { return api_set_component_registration(h, channel, x, y); });
}

int qx_j2k_set_output_jpg_options(qx_j2k_t* handle, int32_t quality)
{
    return entry(handle, [&](j2k_handle* h) {
        // Quality -1 to 100 is accepted; each of the three JPEG setters also sets mode, so the
        // last one called decides how the JPEG size is chosen.
        if (quality < -1 || quality > 100) return int(QX_J2K_E_JPEG_OPTION);
        h->output.jpeg.quality = quality;
        h->output.jpeg.mode = 0;
        return 0;
    });
}

int qx_j2k_set_output_jpg_max_size(qx_j2k_t* handle, int64_t bytes)
{
    return entry(handle, [&](j2k_handle* h) {
        // A maximum size must be positive.
        if (bytes <= 0) return int(QX_J2K_E_JPEG_MAX_SIZE);
        h->output.jpeg.max_size = static_cast<uint64_t>(bytes);
        h->output.jpeg.mode = 1;
        return 0;
    });
}

int qx_j2k_set_output_jpg_min_ratio(qx_j2k_t* handle, int32_t ratio)
{
    return entry(handle, [&](j2k_handle* h) {
        // A minimum ratio must be positive.
        if (ratio <= 0) return int(QX_J2K_E_JPEG_MIN_RATIO);
        h->output.jpeg.min_ratio = ratio;
        h->output.jpeg.mode = 2;
        return 0;
    });
}

int qx_j2k_set_output_raw_endianness(qx_j2k_t* handle, uint32_t order)
{
    return entry(handle, [&](j2k_handle* h) {
        // Orders 0 to 2 are accepted; for JPEG 2000 inputs the decoded record receives the same
        // order.
        if (order > 2) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.byte_order = order;
        const int32_t t = h->input.type < 0 ? -h->input.type : h->input.type;
        if (t == QX_J2K_TYPE_J2K || t == QX_J2K_TYPE_JP2 || t == QX_J2K_TYPE_DICOM_J2K) h->decoded.byte_order = order;
        return 0;
    });
}

int qx_j2k_set_output_com_geometry_rotation(qx_j2k_t* handle, int32_t degrees)
{
    return entry(handle, [&](j2k_handle* h) {
        // Any multiple of 90 passes, negative ones too, and is stored as an unsigned value.
        if (degrees % 90 != 0) return int(QX_J2K_E_INVALID_PARAMETER);
        h->output.rotation = static_cast<uint32_t>(degrees);
        return 0;
    });
}

int qx_j2k_set_output_com_capture_dpi(qx_j2k_t* handle, uint32_t horizontal, uint32_t vertical)
{
    return entry(handle, [&](j2k_handle* h) {
        // Overwrites the input's resolution with unit word 2 and the fractions horizontal/1 and
        // vertical/1.
        uint64_t* r = h->input.resolution;
        r[0] = 2;
        r[1] = horizontal;
        r[2] = 1;
        r[3] = vertical;
        r[4] = 1;
        return 0;
    });
}

int qx_j2k_get_output_j2k_encoder_status(qx_j2k_t* handle, uint64_t* status)
{
    return entry(handle, [&](j2k_handle* h) {
        // A null pointer returns success without reporting anything.
        if (!status) return 0;
        const int32_t p = h->output.encoder_progress;
        *status = p == -1 ? 0 : (p == h->output.coding.options.layers ? 2 : 1);
        return 0;
    });
}

// ---- JPIP access ----

int qx_j2k_get_input_j2k_jpip_main_header(qx_j2k_t* handle, uint8_t** destination, uint64_t* length)
{
    // The JPIP getters pass straight to the engine, which handles the destination buffer and its
    // length.
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_get_main_header(h, destination, length); });
}

int qx_j2k_get_input_j2k_jpip_tile_header(qx_j2k_t* handle, int32_t tile, uint8_t** destination, uint64_t* length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_get_tile_header(h, tile, destination, length); });
}

int qx_j2k_get_input_j2k_jpip_tile_data(qx_j2k_t* handle, int32_t tile, uint8_t** destination, uint64_t* length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_get_tile_data(h, tile, destination, length); });
}

int qx_j2k_get_input_j2k_jpip_precinct_data(qx_j2k_t* handle, int32_t precinct, uint8_t** destination, uint64_t* length,
                                            int32_t* complete)
{
    return entry(handle, [&](j2k_handle* h) {
        return qxj2k::api_jpip_get_precinct_data(h, precinct, destination, length, complete);
    });
}

int qx_j2k_get_input_j2k_jpip_meta_data(qx_j2k_t* handle, uint64_t* position, uint64_t* length)
{
    return entry(handle, [&](j2k_handle*) {
        // Meta-data is not tracked: position and length are always reported as zero.
        if (position) *position = 0;
        if (length) *length = 0;
        return 0;
    });
}

int qx_j2k_get_input_j2k_tiles_in_region(qx_j2k_t* handle, uint64_t** list, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_tiles_in_region(h, list, count); });
}

int qx_j2k_get_input_j2k_jpip_precinct_in_tile_region(qx_j2k_t* handle, int32_t tile, int32_t** list, int32_t* count)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_precincts_in_tile_region(h, tile, list, count); });
}

int qx_j2k_set_input_j2k_jpip_main_header(qx_j2k_t* handle, const uint8_t* bytes, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_set_main_header(h, bytes, length); });
}

int qx_j2k_set_input_j2k_jpip_tile_header(qx_j2k_t* handle, int32_t tile, const uint8_t* bytes, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_set_tile_header(h, tile, bytes, length); });
}

int qx_j2k_set_input_j2k_jpip_tile_data(qx_j2k_t* handle, int32_t tile, const uint8_t* bytes, uint64_t length)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_set_tile_data(h, tile, bytes, length); });
}

int qx_j2k_set_input_j2k_jpip_precinct_data(qx_j2k_t* handle, int32_t precinct, const uint8_t* bytes, uint64_t length,
                                            int32_t complete)
{
    return entry(
        handle, [&](j2k_handle* h) { return qxj2k::api_jpip_set_precinct_data(h, precinct, bytes, length, complete); });
}

int qx_j2k_set_input_j2k_jpip_meta_data(qx_j2k_t* handle, const uint8_t*, uint64_t)
{
    // Meta-data given by the caller is accepted and ignored.
    return entry(handle, [&](j2k_handle*) { return 0; });
}

int qx_j2k_jpip_reset_new_data_in_tile(qx_j2k_t* handle)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_reset_new_data(h); });
}

int qx_j2k_jpip_image_data_in_image(qx_j2k_t* handle, uint8_t* flag)
{
    return entry(handle, [&](j2k_handle* h) { return qxj2k::api_jpip_new_data_in_image(h, flag); });
}

}  // extern "C"

namespace {

// The box library sees handles only as void*; this turns one back into the public handle type.
qx_j2k_t* as_handle(void* handle) { return static_cast<qx_j2k_t*>(handle); }

// The entries the box library's picture outputs decode and encode through,
// registered when the library is loaded (the box library sits below this
// interface and cannot name it itself).
const qxj2k::jpx_j2k_api kJpxJ2kApi = {
    [](void** handle) {
        qx_j2k_t* h = nullptr;
        // *handle gets whatever qx_j2k_create stored, even when the status reports a failure.
        const int status = qx_j2k_create(&h);
        *handle = h;
        return status;
    },
    [](void* handle) { return qx_j2k_destroy(as_handle(handle)); },
    [](void* handle, const uint8_t* data, uint64_t length) {
        return qx_j2k_set_input_image(as_handle(handle), data, length);
    },
    [](void* handle, uint64_t* width, uint64_t* height, uint64_t* bits_per_pixel, uint64_t* channels) {
        return qx_j2k_get_input_image_info(as_handle(handle), width, height, bits_per_pixel, channels);
    },
    [](void* handle, uint64_t* tile_width, uint64_t* tile_height, uint64_t* tile_x, uint64_t* tile_y, uint64_t* image_x,
       uint64_t* image_y) {
        return qx_j2k_get_input_j2k_tile_info(as_handle(handle), tile_width, tile_height, tile_x, tile_y, image_x,
                                              image_y);
    },
    [](void* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1) {
        return qx_j2k_set_input_j2k_region_level(as_handle(handle), x0, y0, x1, y1);
    },
    [](void* handle, int32_t level, uint32_t mode) {
        return qx_j2k_set_input_j2k_resolution_level(as_handle(handle), level, mode);
    },
    [](void* handle, int32_t level) { return qx_j2k_set_input_j2k_quality_level(as_handle(handle), level); },
    [](void* handle, int32_t type) { return qx_j2k_set_output_type(as_handle(handle), type); },
    [](void* handle, uint8_t** buffer, uint64_t* length) {
        return qx_j2k_get_output_image(as_handle(handle), buffer, length);
    },
    [](void* handle, const char* path) { return qx_j2k_get_output_image_file(as_handle(handle), path); },
    [](void* handle, const uint8_t* samples, uint64_t height, uint64_t width, uint64_t channels,
       uint64_t bits_per_pixel, int interleaved) {
        // The box library passes a 64-bit depth, while the raw setter takes 32 bits, so larger
        // values are refused instead of being cut down.
        if (bits_per_pixel > INT32_MAX) return int(QX_J2K_E_INVALID_PARAMETER);
        return qx_j2k_set_input_image_raw(as_handle(handle), samples, height, width, channels,
                                          static_cast<int32_t>(bits_per_pixel), interleaved);
    },
    [](void* handle, void* buffer) { return qx_j2k_free(as_handle(handle), buffer); },
};

// The comma expression calls jpx_set_j2k_api while this file's statics are initialized; the bool
// only exists to hold that call and is never read.
[[maybe_unused]] const bool kJpxJ2kApiRegistered = (qxj2k::jpx_set_j2k_api(&kJpxJ2kApi), true);

}  // namespace
