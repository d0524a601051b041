// Input set-up of the library handle: encoded images in memory or in files (format
// detected or given), raw samples with their layout, channels and regions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "j2k/Api.h"
#include "j2k/Detect.h"
#include "j2k/FileTiles.h"
#include "j2k/Tiff.h"
#include "j2k/core/MappedFile.h"
#include "j2k/core/TileParts.h"

#include <algorithm>
#include <vector>

namespace qxj2k {

namespace {

// Format code without the sign that marks a library-determined type, so detected and given types
// compare alike.
int32_t magnitude(int32_t type) { return type < 0 ? -type : type; }

void clear_size_request(j2k_handle* h)
{
    h->decoded.requested_height = h->decoded.requested_width = 0;
    h->decoded.size_mode = 0;
}

// A new input makes the earlier output and region-of-interest mask stale; the decoded size request
// is dropped with them.
void reset_output_and_roi(j2k_handle* h)
{
    internal_reset_image(&h->env, &h->output);
    internal_reset_image(&h->env, &h->roi_mask);
    clear_size_request(h);
}

// Copies through the handle's tracked allocator. The length is refused above SIZE_MAX so the
// size_t cast loses nothing, and a zero length copies no bytes.
uint8_t* tracked_copy(j2k_env* env, const uint8_t* data, uint64_t length)
{
    if (length > SIZE_MAX) ErrorExit(env, QX_J2K_E_MEMORY);
    auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(length)));
    if (length) std::memcpy(copy, data, static_cast<size_t>(length));
    return copy;
}

char* tracked_text(j2k_env* env, const char* text)
{
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(SafeMallocInternal(env, n));
    std::memcpy(copy, text, n);
    return copy;
}

// Runs a load that may hold the caller's bytes: on a failure the input forgets them
// and is reset.
template <class Body> void with_caller_bytes(j2k_handle* h, Body&& body)
{
    try {
        body();
    } catch (...) {
        // Only a load that borrowed the caller's bytes needs this. The pointer and flag are
        // cleared before the reset so the record no longer points at the caller's buffer; then the
        // reset runs under j2k_capture_status and the original exception is rethrown below.
        if (h->input.data_borrowed) {
            h->input.data = nullptr;
            h->input.data_length = 0;
            h->input.data_borrowed = 0;
            j2k_capture_status([&] { internal_reset_image(&h->env, &h->input); });
        }
        throw;
    }
}

// An encoded image that is refused leaves the handle without input, as before any
// input (output calls answer 203, information calls 111): nothing of it, nor of an
// earlier input, is decoded afterwards. The decoded record keeps its selectors.
void forget_input(j2k_handle* h)
{
    j2k_capture_status([&] {
        internal_reset_image(&h->env, &h->input);
        internal_free_image(&h->env, &h->decoded);
    });
    // Bit 0 of flags goes with the input. load_file sets it for a mapped input, and the raw file
    // set-up sets it when tiles are read from the file.
    h->flags &= ~uint64_t(1);
}

template <class Body> int whole_input(j2k_handle* h, Body&& body)
{
    int status = 0;
    try {
        status = body();
    } catch (...) {
        forget_input(h);
        throw;
    }
    // A thrown failure and a non-zero status both forget the input; the status is still returned.
    if (status) forget_input(h);
    return status;
}

// Decodes the caller's bytes at once into the decoded record; afterwards the input
// holds only the image information.
void decode_borrowed(j2k_handle* h, const uint8_t* data, uint64_t length)
{
    // The borrowed pointer lives only for the decode call below. A throw from it reaches
    // with_caller_bytes in the caller, which clears the same three members.
    h->input.data = const_cast<uint8_t*>(data);
    h->input.data_length = length;
    h->input.data_borrowed = 1;
    // The earlier decoded image is released before the new one is decoded into the same record.
    internal_free_image(&h->env, &h->decoded);
    internal_decode_image(h, nullptr, nullptr, 0);
    h->input.data = nullptr;
    h->input.data_length = 0;
    h->input.data_borrowed = 0;
}

}  // namespace

int32_t raw_stored_bits(int32_t bpp, uint64_t channels)
{
    // Zero channels give 0 rather than a division by zero.
    if (channels == 0) return 0;
    // Bits per channel, sign dropped, are rounded up to whole bytes and then multiplied by the
    // channel count: 36 bits over 3 channels gives 12, raised to 16, so 48.
    int64_t per = (std::llabs(static_cast<long long>(bpp)) / static_cast<int64_t>(channels) + 7) / 8 * 8;
    return static_cast<int32_t>(per * static_cast<int64_t>(channels));
}

namespace {

void load_image(j2k_handle* h, const uint8_t* data, uint64_t length)
{
    j2k_env* env = &h->env;
    with_caller_bytes(h, [&] {
        // A type of zero or below is detected from the bytes and stored negated, marking it as
        // determined by the library; a positive type given by the caller is kept.
        if (h->input.type <= 0) h->input.type = -image_info_get_type(data, length);
        h->flags &= ~uint64_t(1);
        switch (magnitude(h->input.type)) {
        // Undetectable bytes end the load with status 200.
        case 0: ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
        case QX_J2K_TYPE_RAW:
        case QX_J2K_TYPE_DICOM:
        case QX_J2K_TYPE_JPEG:
        case QX_J2K_TYPE_J2K:
        case QX_J2K_TYPE_JP2:
        case QX_J2K_TYPE_RAW_INTERLEAVED:
        case QX_J2K_TYPE_RAW_CHANNELS:
        case QX_J2K_TYPE_DICOM_J2K:
        case QX_J2K_TYPE_DICOM_JPEG:
        case QX_J2K_TYPE_PNG: {
            // The copy is made before the reset, and freed if the reset throws, so nothing is left
            // unowned.
            uint8_t* copy = tracked_copy(env, data, length);
            try {
                internal_reset_image(env, &h->input);
            } catch (...) {
                SafeFreeInternal(env, copy);
                throw;
            }
            reset_output_and_roi(h);
            // The type is detected again from the copy and stored negated. An undetectable copy is
            // refused before the format reads its information.
            int32_t type = image_info_get_type(copy, length);
            h->input.data = copy;
            h->input.data_length = length;
            if (type == 0) ErrorExit(env, QX_J2K_E_UNKNOWN_FORMAT);
            h->input.type = -type;
            int status = image_info_from_type(env, h->flags, &h->input);
            if (status) ErrorExit(env, status);
            break;
        }
        default: {
            // Formats decoded at once: the caller's bytes serve during this call only.
            internal_free_image(env, &h->input);
            reset_output_and_roi(h);
            h->input.data = const_cast<uint8_t*>(data);
            h->input.data_length = length;
            // Marks the bytes as the caller's, so with_caller_bytes clears them if the information
            // read or the decode throws. After a successful decode the three members are cleared
            // below.
            h->input.data_borrowed = 1;
            int status = image_info_from_type(env, h->flags, &h->input);
            if (status) ErrorExit(env, status);
            internal_free_image(env, &h->decoded);
            internal_decode_image(h, nullptr, nullptr, 0);
            h->input.data = nullptr;
            h->input.data_length = 0;
            h->input.data_borrowed = 0;
            break;
        }
        }
    });
}

}  // namespace

int api_set_input_image(j2k_handle* h, const uint8_t* data, uint64_t length)
{
    // Checked before the handle is touched, so a null or empty buffer leaves the current input in
    // place.
    if (!data || length == 0) return QX_J2K_E_NULL_ARGUMENT;
    return whole_input(h, [&] {
        load_image(h, data, length);
        return 0;
    });
}

int api_set_input_image_type(j2k_handle* h, int32_t type, const uint8_t* data, uint64_t length)
{
    j2k_env* env = &h->env;
    if (!data || length == 0) return QX_J2K_E_NULL_ARGUMENT;
    // Options are reset before the type is checked, so even a refused type clears them.
    reset_all_options(h);
    h->flags &= ~uint64_t(1);
    // Accepted codes, by the format enum: raw 64, TIFF, PNM, DICOM, BMP, TGA, JPEG, J2K, JP2,
    // DICOM J2K, PGX, DICOM JPEG, colour-mapped TGA and PNG.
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
    case 129:
    case 130: break;
    default: return QX_J2K_E_UNKNOWN_FORMAT;
    }
    return whole_input(h, [&] {
        h->input.type = type;
        h->input.data = tracked_copy(env, data, length);
        h->input.data_length = length;
        // Raw types end here with status 200 after the copy, and whole_input then forgets the
        // input.
        if (type == QX_J2K_TYPE_RAW || type == QX_J2K_TYPE_RAW_INTERLEAVED) return int(QX_J2K_E_UNKNOWN_FORMAT);
        return image_info_from_type(env, h->flags, &h->input);
    });
}

int internal_set_input_raw_information_ex(j2k_handle* h, uint64_t height, uint64_t width, uint64_t channels,
                                          int32_t stored_bpp, int32_t bpp, uint8_t packing, int32_t interleaved,
                                          uint8_t channel_flag)
{
    j2k_env* env = &h->env;
    const int64_t sb = std::llabs(static_cast<long long>(stored_bpp)), b = std::llabs(static_cast<long long>(bpp));
    // Refused cases: no channels, fewer stored bits than sample bits, more than 16 sample bits per
    // channel, or more than 16384 channels.
    if (channels == 0 || sb < b || b / static_cast<int64_t>(channels) > 16 || channels > 16384)
        return QX_J2K_E_INVALID_PARAMETER;
    // The samples must be addressable: height x width x stored bits stays far below 2^64.
    if (height > 0xFFFFFFFFu || width > 0xFFFFFFFFu || (height && width > (uint64_t(1) << 40) / height))
        return QX_J2K_E_INVALID_PARAMETER;
    // The checks above return before anything changes. From here the handle's output, mask and
    // input channels are replaced.
    reset_output_and_roi(h);
    // The interleaved layout applies only with more than one channel; the type is negated like a
    // detected one.
    h->input.type = (channels > 1 && interleaved) ? -QX_J2K_TYPE_RAW_INTERLEAVED : -QX_J2K_TYPE_RAW;
    if (h->input.channels) {
        // Old planes and the channel array are released before the new array replaces them.
        for (uint64_t c = 0; c < h->input.channel_count; ++c) free_if_tracked(env, h->input.channels[c].samples);
        free_if_tracked(env, h->input.channels);
    }
    h->input.channels = nullptr;
    h->input.channel_count = 0;
    h->input.height = height;
    h->input.width = width;
    h->input.channels = j2k_new_channels(env, channels);
    const int64_t C = static_cast<int64_t>(channels);
    for (int64_t i = 0; i < C; ++i) {
        j2k_channel& ch = h->input.channels[i];
        // Sample bits are shared out with the remainder going to the first channels: 16 bits over
        // 3 channels gives 18/3 = 6, 17/3 = 5 and 16/3 = 5. Stored bits below are shared the same
        // way.
        uint8_t depth = static_cast<uint8_t>((b + C - 1 - i) / C);
        // The sign comes from bpp only; the sign of stored_bpp is ignored.
        if (bpp < 0) depth |= 0x80;
        ch.depth = depth;
        ch.stored_bits = static_cast<uint8_t>((sb + C - 1 - i) / C);
        ch.packing = packing;
        ch.channel_flag = channel_flag;
    }
    // The count is set only after every record is filled.
    h->input.channel_count = channels;
    return 0;
}

int api_set_input_image_raw_ex(j2k_handle* h, const uint8_t* data, uint64_t height, uint64_t width, uint64_t channels,
                               int32_t stored_bpp, int32_t bpp, int32_t interleaved)
{
    j2k_env* env = &h->env;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    int status = 0;
    with_caller_bytes(h, [&] {
        // The reset happens inside with_caller_bytes, so the input is empty before the layout is
        // checked. A refused layout returns its status without an exception.
        internal_reset_image(env, &h->input);
        status = internal_set_input_raw_information_ex(h, height, width, channels, stored_bpp, bpp, 0, interleaved, 0);
        if (status) return;
        h->flags &= ~uint64_t(1);
        // A 3-channel interleaved 24-bit image moves the default raw layout 21 to 19; a layout
        // chosen earlier stays.
        if (bpp == 24 && channels == 3 && interleaved && h->decoded.raw_colour_space == 21)
            h->decoded.raw_colour_space = 19;
        const uint64_t sb = static_cast<uint64_t>(std::llabs(static_cast<long long>(stored_bpp)));
        // Bytes of all the samples, rounded up: 100 x 100 x 24 bits gives 30000.
        const uint64_t length = (height * width * sb + 7) / 8;
        const uint32_t cs = h->decoded.raw_colour_space;
        // Samples wider than 8 stored bits per channel, or layouts 19, 20 and 22, keep a copy. The
        // other cases are decoded at once from the caller's bytes.
        if (sb > 8 * channels || cs == 19 || cs == 20 || cs == 22) {
            h->input.data = tracked_copy(env, data, length);
            h->input.data_length = length;
        } else {
            decode_borrowed(h, data, length);
        }
    });
    return status;
}

int api_set_input_image_raw_extended(j2k_handle* h, const uint8_t* data, uint64_t height, uint64_t width,
                                     uint64_t channels, int32_t stored_bpp, int32_t bpp, int32_t top_bit,
                                     uint8_t interleaved, uint8_t channel_flag)
{
    j2k_env* env = &h->env;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    // The input is reset before any check, so even a refused call leaves no input.
    internal_reset_image(env, &h->input);
    if (channels == 0) return QX_J2K_E_INVALID_PARAMETER;
    int32_t p = static_cast<int32_t>(std::llabs(static_cast<long long>(bpp)) / static_cast<int64_t>(channels));
    int32_t precision = p | (bpp < 0 ? 0x80 : 0);
    // Bits below the sample in each container, with the sign landing in bit 7 by byte wrap-around.
    // Top bit 15 with bpp 12 gives 15 - 12 + 1 = 4; with bpp -12 it gives 15 - 140 + 1 = -124,
    // stored as 132 = 0x80 | 4.
    const uint8_t packing = static_cast<uint8_t>(top_bit - precision + 1);
    int status = internal_set_input_raw_information_ex(h, height, width, channels, stored_bpp, bpp, packing,
                                                       interleaved, channel_flag);
    if (status) return status;
    h->flags &= ~uint64_t(1);
    if (bpp == 24 && channels == 3 && interleaved && h->decoded.raw_colour_space == 21)
        h->decoded.raw_colour_space = 19;
    const uint64_t sb = static_cast<uint64_t>(std::llabs(static_cast<long long>(stored_bpp)));
    // Samples of up to 8 stored bits per channel use layout 19 unless 20 was chosen. Unlike the
    // plain raw set-up, these samples are always copied and never decoded at once.
    if (sb <= 8 * channels && h->decoded.raw_colour_space != 20) h->decoded.raw_colour_space = 19;
    const uint64_t length = (height * width * sb + 7) / 8;
    h->input.data = tracked_copy(env, data, length);
    h->input.data_length = length;
    return 0;
}

int api_set_input_raw_channel(j2k_handle* h, int32_t channel, const uint8_t* data, uint64_t length)
{
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    // Channel records come from a raw information call; without them there is nothing to fill.
    if (!h->input.channels) return QX_J2K_E_NO_INPUT;
    if (channel < 0 || static_cast<uint64_t>(channel) >= h->input.channel_count) return QX_J2K_E_INVALID_PARAMETER;
    j2k_channel& ch = h->input.channels[channel];
    // The plane must hold the channel's samples: shorter data would be read past.
    const uint64_t rows = (h->input.height + ch.v_subsampling - 1) / (ch.v_subsampling ? ch.v_subsampling : 1);
    const uint64_t cols = (h->input.width + ch.h_subsampling - 1) / (ch.h_subsampling ? ch.h_subsampling : 1);
    // Rows and columns round up: height 5 with vertical subsampling 2 needs 3 rows, and 16-bit
    // samples take 2 bytes each.
    if (length < rows * cols * static_cast<uint64_t>(sample_bytes(ch.depth))) return QX_J2K_E_INVALID_PARAMETER;
    h->input.type = -QX_J2K_TYPE_RAW_CHANNELS;
    h->flags &= ~uint64_t(1);
    // The copy is made before the old plane is freed, so a failed copy leaves the channel as it
    // was.
    uint8_t* copy = tracked_copy(&h->env, data, length);
    free_if_tracked(&h->env, ch.samples);
    ch.samples = copy;
    return 0;
}

int api_set_input_raw_channel_bpp(j2k_handle* h, int32_t channel, int32_t bits)
{
    if (!h->input.channels) return QX_J2K_E_NO_INPUT;
    if (channel < 0 || static_cast<uint64_t>(channel) >= h->input.channel_count) return QX_J2K_E_INVALID_PARAMETER;
    // Only 1 to 16 bits of either sign are accepted; a negative count marks signed samples by bit
    // 7 of the depth byte.
    if (bits < -16 || bits > 16 || bits == 0) return QX_J2K_E_INVALID_PARAMETER;
    uint8_t depth = static_cast<uint8_t>(bits < 0 ? (-bits) | 0x80 : bits);
    h->input.channels[channel].depth = depth;
    // A decoded channel that already has a depth is updated too.
    if (h->decoded.channels && static_cast<uint64_t>(channel) < h->decoded.channel_count &&
        h->decoded.channels[channel].depth)
        h->decoded.channels[channel].depth = depth;
    return 0;
}

int api_set_input_raw_channel_subsampling(j2k_handle* h, int32_t channel, uint32_t vertical, uint32_t horizontal)
{
    if (!h->input.channels) return QX_J2K_E_NO_INPUT;
    if (channel < 0 || static_cast<uint64_t>(channel) >= h->input.channel_count) return QX_J2K_E_INVALID_PARAMETER;
    // Both factors are cut to 8 bits first: 256 becomes 0 and is refused below, while 257 becomes
    // 1.
    uint8_t v = static_cast<uint8_t>(vertical), x = static_cast<uint8_t>(horizontal);
    // A factor of 0 would divide by zero everywhere below.
    if (v == 0 || x == 0) return QX_J2K_E_INVALID_PARAMETER;
    h->input.channels[channel].v_subsampling = v;
    h->input.channels[channel].h_subsampling = x;
    return 0;
}

int api_set_input_raw_region(j2k_handle* h, uint64_t row, uint64_t column, uint64_t height, uint64_t width,
                             uint64_t channels, const uint8_t* data, int32_t interleaved)
{
    j2k_env* env = &h->env;
    if (!data) return QX_J2K_E_NULL_ARGUMENT;
    if (!h->input.channels || channels > h->input.channel_count || channels == 0 || height == 0 || width == 0)
        return QX_J2K_E_INVALID_PARAMETER;
    // Regions already used by an encoding are dropped, so this region starts a new list.
    if (h->input.region_flags & 1) {
        internal_free_region_buffers(env, h->input.regions);
        h->input.regions = nullptr;
        h->input.region_flags &= ~uint64_t(1);
    }
    // The node is zeroed, so its next link and unset fields are empty before it is linked.
    auto* node = static_cast<tiff_region_buffer*>(SafeCallocInternal(env, sizeof(tiff_region_buffer)));
    node->row = row;
    node->column = column;
    node->tile_length = height;
    node->tile_width = width;
    node->channel_count = channels;
    // Linked at once so that a failure below leaves nothing unowned.
    tiff_region_buffer** tail = &h->input.regions;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    node->channels = j2k_new_channels(env, channels);
    const uint64_t n = height * width;
    if (interleaved) {
        // Every channel of an interleaved region uses the sample size of channel 0's depth.
        const int S = sample_bytes(h->input.channels[0].depth);
        for (uint64_t c = 0; c < channels; ++c)
            node->channels[c].samples = static_cast<uint8_t*>(SafeMallocInternal(env, n * S));
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t c = 0; c < channels; ++c)
                std::memcpy(node->channels[c].samples + i * S, data + (i * channels + c) * S, S);
    } else {
        // Planes follow one another, each sized by its own channel's depth.
        const uint8_t* cursor = data;
        for (uint64_t c = 0; c < channels; ++c) {
            const uint64_t bytes = n * sample_bytes(h->input.channels[c].depth);
            node->channels[c].samples = tracked_copy(env, cursor, bytes);
            cursor += bytes;
        }
    }
    for (uint64_t c = 0; c < channels; ++c) node->channels[c].depth = h->input.channels[c].depth;
    // Stored positive, unlike the types the raw set-up calls store negated.
    h->input.type = QX_J2K_TYPE_RAW_REGIONS;
    return 0;
}

uint8_t* internal_load_file(j2k_env* env, const char* path, uint64_t probe, uint64_t* length, uint64_t* file_size)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) ErrorExit(env, QX_J2K_E_FILE_OPEN);
    // A file whose size cannot be found, or an empty file, is refused like one that cannot be
    // opened.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        ErrorExit(env, QX_J2K_E_FILE_OPEN);
    }
    uint64_t want = static_cast<uint64_t>(size);
    // A non-zero probe caps the bytes read; 0 reads the whole file.
    if (probe && want > probe) want = probe;
    uint8_t* buffer = nullptr;
    // The file is closed before an allocation failure propagates.
    try {
        buffer = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(want)));
    } catch (...) {
        std::fclose(f);
        throw;
    }
    size_t got = std::fread(buffer, 1, static_cast<size_t>(want), f);
    std::fclose(f);
    // A short read frees the buffer before failing.
    if (got != want) {
        SafeFreeInternal(env, buffer);
        ErrorExit(env, QX_J2K_E_FILE_READ);
    }
    *length = want;
    // The full size is reported even when fewer bytes were read, so the caller can tell whether
    // the probe covered the file.
    if (file_size) *file_size = static_cast<uint64_t>(size);
    return buffer;
}

namespace {

int load_file(j2k_handle* h, const char* path, int32_t type)
{
    j2k_env* env = &h->env;
    reset_all_options(h);
    h->flags &= ~uint64_t(1);
    uint64_t length = 0, size = 0;
    // The first bytes tell the format; bitmaps and JPEG 2000 files are mapped (the
    // encoder reads a bitmap's tiles from the file as it codes them, the decoder
    // reads a codestream in place), other files are read whole.
    uint8_t* probe = internal_load_file(env, path, 100000, &length, &size);
    // A given type is used as it stands; otherwise the first bytes are probed.
    const int32_t detected = type ? type : image_info_get_type(probe, length);
    h->input.path = tracked_text(env, path);
    const bool mapped = detected == QX_J2K_TYPE_BMP || detected == QX_J2K_TYPE_J2K || detected == QX_J2K_TYPE_JP2 ||
                        detected == QX_J2K_TYPE_TIFF;
    if (mapped) {
        SafeFreeInternal(env, probe);
        internal_set_memory_mapped_input_file_UNIX(env, path, &h->input.mapping);
        h->input.data = h->input.mapping.address;
        h->input.data_length = h->input.mapping.length;
        // Bit 0 of flags marks an input read through the mapping.
        h->flags |= 1;
    } else if (length == size) {
        h->input.data = probe;
        h->input.data_length = length;
    } else {
        SafeFreeInternal(env, probe);
        uint8_t* data = internal_load_file(env, path, 0, &length, &size);
        h->input.data = data;
        h->input.data_length = length;
    }
    // A given type is stored positive and a detected one negated; raw types are refused here.
    if (type) {
        h->input.type = type;
        if (type == QX_J2K_TYPE_RAW || type == QX_J2K_TYPE_RAW_INTERLEAVED) return QX_J2K_E_UNKNOWN_FORMAT;
    } else {
        if (detected == 0) return QX_J2K_E_UNKNOWN_FORMAT;
        h->input.type = -detected;
    }
    return image_info_from_type(env, h->flags, &h->input);
}

}  // namespace

int api_set_input_image_file(j2k_handle* h, const char* path, int32_t type)
{
    // Status 31 for a missing path, before anything is reset.
    if (!path) return QX_J2K_E_MISSING_NAME;
    return whole_input(h, [&] { return load_file(h, path, type); });
}

int api_set_input_image_file_raw(j2k_handle* h, const char* path, uint64_t height, uint64_t width, uint64_t channels,
                                 int32_t stored_bpp, int32_t bpp, int32_t interleaved, int variant, int32_t top_bit,
                                 uint8_t channel_flag)
{
    j2k_env* env = &h->env;
    if (!path) return QX_J2K_E_MISSING_NAME;
    // Variant 0 checks bpp and later uses it as the stored size too; other variants check
    // stored_bpp.
    const int64_t per =
        variant == 0 ? std::llabs(static_cast<long long>(bpp)) : std::llabs(static_cast<long long>(stored_bpp));
    if (channels == 0 || per / static_cast<int64_t>(channels) > 16) return QX_J2K_E_INVALID_PARAMETER;
    reset_all_options(h);
    h->input.path = tracked_text(env, path);
    // The whole file is mapped; the samples are not read here.
    internal_set_memory_mapped_input_file_UNIX(env, path, &h->input.mapping);
    h->input.data = h->input.mapping.address;
    h->input.data_length = h->input.mapping.length;
    h->flags &= ~uint64_t(1);
    if (variant == 0) {
        stored_bpp = bpp;
        if (bpp == 24 && channels == 3 && interleaved && h->decoded.raw_colour_space == 21)
            h->decoded.raw_colour_space = 19;
    }
    uint8_t packing = 0;
    // Only variant 2 carries a top bit and a channel flag. Other variants use packing 0 and flag
    // 0.
    if (variant == 2) {
        // Bits of each container below the sample, with the sign in bit 7.
        const int32_t p =
            static_cast<int32_t>(std::llabs(static_cast<long long>(bpp)) / static_cast<int64_t>(channels));
        packing = static_cast<uint8_t>(top_bit - (p | (bpp < 0 ? 0x80 : 0)) + 1);
    } else {
        channel_flag = 0;
    }
    int status = internal_set_input_raw_information_ex(h, height, width, channels, stored_bpp, bpp, packing,
                                                       interleaved, channel_flag);
    if (status) return status;
    // A file shorter than the samples it is said to hold is refused, never read past.
    const uint64_t sb = static_cast<uint64_t>(std::llabs(static_cast<long long>(stored_bpp)));
    // For example, 512 x 512 samples of 16 stored bits need 524288 bytes. A shorter mapping resets
    // everything and answers invalid parameter.
    if (h->input.data_length < (height * width * sb + 7) / 8) {
        reset_all_options(h);
        return QX_J2K_E_INVALID_PARAMETER;
    }
    // Whole-byte samples are read from the file tile by tile when they are coded.
    if (file_tiles_supported(&h->input)) h->flags |= 1;
    return 0;
}

int api_get_input_image_resolution(j2k_handle* h, int32_t* unit, uint64_t* x_numerator, uint64_t* x_denominator,
                                   uint64_t* y_numerator, uint64_t* y_denominator)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    const int32_t type = magnitude(in.type);
    // Only TIFF, BMP and JP2 inputs carry a resolution; other types answer as if there were no
    // input.
    if (type != QX_J2K_TYPE_TIFF && type != QX_J2K_TYPE_BMP && type != QX_J2K_TYPE_JP2) return QX_J2K_E_NO_INPUT;
    if (type == QX_J2K_TYPE_TIFF) {
        // Read again from the header (the channel records are made anew).
        if (!in.data) return QX_J2K_E_INPUT_RELEASED;
        int big_endian = 0;
        free_if_tracked(env, in.channels);
        in.channels = nullptr;
        in.channel_count = 0;
        tiff_image_info(env, &in, 0, nullptr, &big_endian);
    }
    // A zero x denominator means no resolution was read. Null output pointers are skipped.
    if (in.resolution[2] == 0) return QX_J2K_E_NO_RESOLUTION;
    if (unit) *unit = static_cast<int32_t>(in.resolution[0]);
    if (x_numerator) *x_numerator = in.resolution[1];
    if (x_denominator) *x_denominator = in.resolution[2];
    if (y_numerator) *y_numerator = in.resolution[3];
    if (y_denominator) *y_denominator = in.resolution[4];
    return 0;
}

namespace {

// Walks the SOT segments of the input's codestream into its tile-part table. The
// walk stops at EOC, at the end of the data, at a word that is not SOT, or at a
// Psot that does not reach past its own segment.
void build_tile_part_table(j2k_env* env, j2k_image* in)
{
    // The codestream starts codestream_offset bytes into the data; the caller checks that the
    // offset is below the data length.
    const uint8_t* cs = in->data + in->codestream_offset;
    const uint64_t n = in->data_length - in->codestream_offset;
    // Tile-parts start after the main header.
    uint64_t at = calculate_j2k_main_header_length(env, cs, n);
    std::vector<j2k_tile_part> parts;
    // Twelve bytes hold the SOT marker and its segment, so their presence is checked before any
    // field is read.
    while (at + 12 <= n && cs[at] == 0xFF && cs[at + 1] == 0x90) {
        const uint8_t* q = cs + at + 2;
        const uint32_t Lsot = uint32_t(q[0]) << 8 | q[1];
        const uint16_t Isot = static_cast<uint16_t>(q[2] << 8 | q[3]);
        uint64_t Psot = uint64_t(q[4]) << 24 | uint64_t(q[5]) << 16 | uint64_t(q[6]) << 8 | q[7];
        // Lsot is 10 for SOT; any other value ends the walk.
        if (Lsot != 10) break;
        // Psot 0 means the tile-part runs to the end of the codestream.
        if (Psot == 0) Psot = n - at;
        // 14 is the 12 bytes of the SOT marker segment plus the 2 of SOD. A Psot past the data
        // also stops the walk.
        if (Psot < 14 || Psot > n - at) break;
        parts.push_back({at, Psot, Isot, q[8], q[9]});
        at += Psot;
        // The count must fit the int32 tile_part_count.
        if (parts.size() >= static_cast<size_t>(INT32_MAX)) break;
    }
    free_if_tracked(env, in->tile_parts);
    in->tile_parts = nullptr;
    in->tile_part_count = 0;
    // At least one entry is allocated, so tile_parts is non-null even when no tile-part was found.
    // api_get_tilepart_info takes a non-null table as already built.
    const size_t bytes = std::max<size_t>(1, parts.size()) * sizeof(j2k_tile_part);
    in->tile_parts = static_cast<j2k_tile_part*>(SafeMallocInternal(env, bytes));
    if (!parts.empty()) std::memcpy(in->tile_parts, parts.data(), parts.size() * sizeof(j2k_tile_part));
    in->tile_part_count = static_cast<int32_t>(parts.size());
}

}  // namespace

int api_get_tilepart_info(j2k_handle* h, int32_t index, uint64_t* position, uint64_t* length, int32_t* tile)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    const int32_t type = magnitude(in.type);
    // The index is checked against the TLM count first, before the table is built.
    if (index < 0 || index >= in.tlm_count) return QX_J2K_E_INVALID_PARAMETER;
    // The codestream of a DICOM input lies in its pixel data fragments.
    if (type != QX_J2K_TYPE_J2K && type != QX_J2K_TYPE_JP2) return QX_J2K_E_UNSUPPORTED_IMAGE;
    // Built once, on the first request, and reused afterwards.
    if (!in.tile_parts) {
        if (!in.data || in.codestream_offset >= in.data_length) return QX_J2K_E_INPUT_RELEASED;
        build_tile_part_table(env, &in);
    }
    // The TLM segments list more tile-parts than the codestream holds.
    if (index >= in.tile_part_count) return QX_J2K_E_READ_PAST_END;
    const j2k_tile_part& e = in.tile_parts[index];
    if (position) *position = e.position;
    if (length) *length = e.length;
    if (tile) *tile = e.tile;
    return 0;
}

int api_get_tif_info(j2k_handle* h, uint32_t* strip_count, uint64_t* strip_position, int32_t* big_endian)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    if (magnitude(in.type) != QX_J2K_TYPE_TIFF) return QX_J2K_E_NO_INPUT;
    uint64_t first = 0;
    // Without the data the directory is not read, and the strip position stays 0.
    if (in.data) {
        // The directory read again: the channel records are made anew.
        free_if_tracked(env, in.channels);
        in.channels = nullptr;
        in.channel_count = 0;
        int big = 0;
        const uint8_t* start = tiff_image_info(env, &in, 0, nullptr, &big);
        // Position of the first strip as an offset from the start of the data.
        if (start) first = static_cast<uint64_t>(start - in.data);
    }
    // The TIFF information record supplies the strip count and byte order.
    if (!in.tiff) return QX_J2K_E_INPUT_RELEASED;
    if (strip_count) *strip_count = in.tiff->strip_count;
    if (strip_position) *strip_position = first;
    if (big_endian) *big_endian = in.tiff->big_endian ? 1 : 0;
    return 0;
}

int api_get_tif_resolution_info(j2k_handle* h, uint32_t* unit, uint64_t* x_numerator, uint64_t* x_denominator,
                                uint64_t* y_numerator, uint64_t* y_denominator)
{
    j2k_env* env = &h->env;
    j2k_image& in = h->input;
    // Unlike the general resolution query, all five outputs are required.
    if (!unit || !x_numerator || !x_denominator || !y_numerator || !y_denominator) return QX_J2K_E_NULL_ARGUMENT;
    if (magnitude(in.type) != QX_J2K_TYPE_TIFF) return QX_J2K_E_NO_INPUT;
    // With no resolution recorded yet, the header is read again and the answer comes from the TIFF
    // information record instead of the resolution array.
    if (in.resolution[2] == 0) {
        if (in.data) {
            free_if_tracked(env, in.channels);
            in.channels = nullptr;
            in.channel_count = 0;
            int big = 0;
            tiff_image_info(env, &in, 0, nullptr, &big);
        }
        if (!in.tiff) return QX_J2K_E_INPUT_RELEASED;
        *unit = in.tiff->resolution_unit;
        *x_numerator = in.tiff->x_resolution[0];
        *x_denominator = in.tiff->x_resolution[1];
        *y_numerator = in.tiff->y_resolution[0];
        *y_denominator = in.tiff->y_resolution[1];
        return 0;
    }
    *unit = static_cast<uint32_t>(in.resolution[0]);
    *x_numerator = in.resolution[1];
    *x_denominator = in.resolution[2];
    *y_numerator = in.resolution[3];
    *y_denominator = in.resolution[4];
    return 0;
}

}  // namespace qxj2k
