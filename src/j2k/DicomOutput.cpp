/*
 * Builds a DICOM object from the decoded frames and stores it in the output record. It starts from
 * the decoded record's kept header, or from a fixed 8-byte seed, and writes the image pixel
 * elements. Then, by output type, each frame becomes a JPEG 2000 fragment or a JPEG fragment, or
 * the object points to a JPIP URL, or all frames are packed as native little-endian pixel data.
 * The env's output callbacks and the caller's buffer are set aside during frame encoding and
 * restored before the finished object is written through them.
 */
#include "j2k/DicomOutput.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "j2k/EncodeJ2k.h"
#include "j2k/JpegExport.h"
#include "j2k/core/RateControl.h"
#include "j2k/core/ByteStream.h"
#include "codec/dcm/DcmIdentity.h"
#include "qx_dcm.h"

namespace qxj2k {

// Derivation Description that mark_derived writes, but only into a data set that has none.
const char kDerivationText[] = "Quelix Quelix J2K Library, version 3.21.8 r164470";

namespace {

// Transfer syntax written only by the native pixel data branch.
const char kExplicitLittle[] = "1.2.840.10008.1.2";

// The DICOM handle of one output, released on every path.
struct DicomHandle {
    // Stays null until creation succeeds, so the destructor can run even when creation failed.
    qx_dcm_t* h = nullptr;
    ~DicomHandle()
    {
        if (h) qx_dcm_destroy(h);
    }
};

// These adapters let the DICOM library allocate from the env's tracked memory; the env travels as
// the library's context pointer.
void* dcm_alloc(void* env, size_t size) { return SafeMallocInternal(static_cast<j2k_env*>(env), size); }
void dcm_free(void* env, void* block)
{
    if (block) SafeFreeInternal(static_cast<j2k_env*>(env), block);
}

// Turns any nonzero library status into QX_J2K_E_DICOM, so callers never test the results
// themselves.
void check(j2k_env* env, int32_t status)
{
    if (status) ErrorExit(env, QX_J2K_E_DICOM);
}

// Index 0 sets the first value; callers pass -1 to add a further value, as with SECONDARY after
// DERIVED.
void set_text(j2k_env* env, qx_dcm_t* h, uint32_t group, uint32_t element, const char* text, int32_t index = 0)
{
    check(env, qx_dcm_add_tag(h, group, element, index, text, 2));
}

void set_int(j2k_env* env, qx_dcm_t* h, uint32_t group, uint32_t element, int32_t value)
{
    check(env, qx_dcm_add_tag(h, group, element, 0, &value, 5));
}

bool present(qx_dcm_t* h, uint32_t group, uint32_t element)
{
    void* value = nullptr;
    int32_t type = 0;
    // True only when the lookup succeeds and yields a value pointer; the value's type is not
    // checked.
    return qx_dcm_get_tag_value(h, group, element, 0, &value, &type) == 0 && value != nullptr;
}

std::string text_of(qx_dcm_t* h, uint32_t group, uint32_t element)
{
    void* value = nullptr;
    int32_t type = 0;
    // A missing element, a non-string value or a null text all give an empty string; the value
    // points to a char pointer.
    if (qx_dcm_get_tag_value(h, group, element, 0, &value, &type) != 0 || !value || type != QX_DCM_VALUE_STRING)
        return "";
    const char* text = *static_cast<char**>(value);
    return text ? text : "";
}

// A string shorter than the prefix never matches.
bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

void mark_derived(j2k_env* env, qx_dcm_t* h)
{
    // Replaces the first Image Type value with DERIVED.
    set_text(env, h, 0x0008, 0x0008, "DERIVED");
    // Image Type holds at least two values; a derived image made here is secondary.
    uint32_t values = 0;
    // If the multiplicity query fails, no SECONDARY value is added.
    if (qx_dcm_get_tag_multiplicity(h, 0x0008, 0x0008, &values) == 0 && values < 2)
        set_text(env, h, 0x0008, 0x0008, "SECONDARY", -1);
    // An existing Derivation Description is kept as it is.
    if (!present(h, 0x0008, 0x2111)) set_text(env, h, 0x0008, 0x2111, kDerivationText);
}

// Filter that applies to tile 1, channel 0 (1 = 5/3): its wavelet override, else
// the default filter.
int filter_for_tile_1(const j2k_image* output)
{
    generic_stack* e = select_stack_frame(output->override_stacks[J2K_OVERRIDE_WAVELET].next, 1, 0);
    // A result of 1 makes internal_encode_dicom choose YBR_RCT; any other value chooses YBR_ICT.
    return e ? e->value[0] : output->coding.options.filter;
}

// JPEG 2000 coding is lossless when a rate target asks for every pass (value 0) and
// every channel of every tile is coded with the 5/3 filter: no override selects
// the 9/7 filter, and the default filter is 5/3 or an override for every tile and
// channel selects 5/3.
bool lossless_coding(const j2k_image* output)
{
    bool zero_target = false;
    for (const rate_target* t = output->coding.options.rate_targets; t; t = t->next)
        if ((t->kind == RATE_SIZE ? t->bytes == 0 : t->value == 0)) zero_target = true;
    if (!zero_target) return false;
    bool everywhere = output->coding.options.filter == 1;
    for (generic_stack* e = output->override_stacks[J2K_OVERRIDE_WAVELET].next; e; e = e->next) {
        // An override with value 0 makes the coding lossy whatever tile or channel it covers.
        if (e->value[0] == 0) return false;
        // Only an override for all tiles and channels (-1, -1) can stand in for a non-5/3 default.
        // For example, default 0 plus an override (-1, -1, 1) gives true, while an override for
        // tile 2 alone gives false.
        if (e->tile == -1 && e->channel == -1) everywhere = true;
    }
    return everywhere;
}

// Samples of one frame laid out as native pixel data: channels interleaved pixel by
// pixel (or one after another when by_plane), each sample `bytes` bytes little-endian.
uint8_t* native_frame(j2k_env* env, const j2k_image* frame, uint64_t channels, uint64_t rows, uint64_t columns,
                      int bytes, bool by_plane, uint64_t* length)
{
    // Offsets for 2 channels of 2 bytes: pixel 3 of channel 1 lands at (3*2+1)*2 = 14 when
    // interleaved, or at (count+3)*2 when by plane.
    const uint64_t count = rows * columns;
    *length = count * channels * static_cast<uint64_t>(bytes);
    // The buffer starts zeroed, so channels past the frame's channel_count, or with no samples,
    // stay zero.
    auto* out = static_cast<uint8_t*>(SafeCallocInternal(env, static_cast<size_t>(*length)));
    for (uint64_t c = 0; c < channels && c < frame->channel_count; ++c) {
        const j2k_channel& ch = frame->channels[c];
        if (!ch.samples) continue;
        const int stored = sample_bytes(ch.depth);
        // Keeps only the channel's depth bits, dropping any higher bits of the stored word; a
        // 12-bit depth gives the mask 0xFFF.
        const uint32_t mask = depth_bits(ch.depth) >= 32 ? 0xFFFFFFFFu : (1u << depth_bits(ch.depth)) - 1;
        // byte_order 2 reads the stored samples most significant byte first; any other value reads
        // them least significant byte first.
        const bool big = frame->byte_order == 2;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v = 0;
            const uint8_t* s = ch.samples + i * static_cast<uint64_t>(stored);
            for (int b = 0; b < stored; ++b) v |= uint32_t(s[b]) << (8 * (big ? stored - 1 - b : b));
            v &= mask;
            uint64_t at = by_plane ? (c * count + i) * bytes : (i * channels + c) * bytes;
            for (int b = 0; b < bytes; ++b) out[at + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    return out;
}

}  // namespace

void internal_encode_dicom(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                           j2k_image* output, j2k_image* roi, int j2k_flag)
{
    // The sign of the output type does not matter here.
    const int32_t type = output->type < 0 ? -output->type : output->type;
    const bool jpeg = type == QX_J2K_TYPE_DICOM_JPEG;
    const bool jpip = type == QX_J2K_TYPE_DICOM_JPIP;
    const bool j2k = j2k_flag != 0;
    if (!decoded->channels || !decoded->channel_count) ErrorExit(env, QX_J2K_E_INTERNAL);
    const j2k_channel& ch0 = decoded->channels[0];
    // Rows and Columns come from the first channel's subsampling, with 0 taken as 1; width 512
    // with h_subsampling 2 gives 256 columns.
    const uint64_t rows = decoded->height / (ch0.v_subsampling ? ch0.v_subsampling : 1);
    const uint64_t columns = decoded->width / (ch0.h_subsampling ? ch0.h_subsampling : 1);
    const uint64_t channels = decoded->channel_count;
    const int bits = depth_bits(ch0.depth);
    const bool with_input = decoded->dicom_header && decoded->dicom_header_length;
    // Rows and Columns must fit the 16-bit DICOM values.
    if (rows > 0xFFFF || columns > 0xFFFF) ErrorExit(env, QX_J2K_E_DICOM);

    DicomHandle dh;
    if (qx_dcm_create_with_memory_manager(&dh.h, env, dcm_alloc, dcm_free) != 0 || !dh.h)
        ErrorExit(env, QX_J2K_E_DICOM);
    qx_dcm_t* h = dh.h;

    // The data set.
    uint64_t samples = channels;
    if (with_input) {
        // copy_private_groups decides whether the kept header's private groups come along.
        check(env, qx_dcm_input_buffer_ex(h, decoded->dicom_header, decoded->dicom_header_length,
                                          output->dicom.copy_private_groups));
        // The pixel data are written anew (a data set handed over with its pixels keeps none of them).
        qx_dcm_delete_tag(h, 0x7FE0, 0x0010);
        // Compressed outputs from a kept header are marked as derived even when lossless.
        if (j2k || jpeg) mark_derived(env, h);
    } else {
        static const unsigned char kEmpty[8] = {0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
        check(env, qx_dcm_input_buffer(h, kEmpty, sizeof kEmpty));
        set_text(env, h, 0x0010, 0x0010, "Generated");
        // A JPEG output from four channels declares three samples per pixel.
        if (jpeg && channels == 4) samples = 3;
        set_text(env, h, 0x0028, 0x0004, samples == 3 ? "RGB" : "MONOCHROME2");
    }

    // The image elements.
    // Uncompressed samples are written a whole number of bytes each, so a container
    // of packed bits (a raw input of 1 or 12 bits a sample) goes out in the whole
    // bytes it needs: Bits Allocated 12 is no DICOM layout, and 1 means bits packed
    // across the frames, which these samples are not.
    const int rounded = (bits + 7) / 8 * 8;
    const int container = ch0.stored_bits & 0x7F;
    // Example: 10 bits in a 12-bit container gives max(16, 16) = 16; 1 bit gives 8. Compressed
    // outputs ignore the container.
    const int allocated = (j2k || jpeg || container == 0) ? rounded : std::max(rounded, (container + 7) / 8 * 8);
    set_int(env, h, 0x0028, 0x0100, allocated);
    set_int(env, h, 0x0028, 0x0101, bits);
    // High Bit is always the top stored bit, so the samples sit at the low end of each allocated
    // word.
    set_int(env, h, 0x0028, 0x0102, bits - 1);
    set_int(env, h, 0x0028, 0x0103, depth_signed(ch0.depth) ? 1 : 0);
    set_int(env, h, 0x0028, 0x0010, static_cast<int32_t>(rows));
    set_int(env, h, 0x0028, 0x0011, static_cast<int32_t>(columns));
    set_int(env, h, 0x0028, 0x0002, static_cast<int32_t>(samples));
    // Read after the kept header is loaded, so a photometric interpretation from the input drives
    // the choices below.
    std::string photometric = text_of(h, 0x0028, 0x0004);

    // Styles 0 to 2 set the library's VR and endian options; any other style leaves the library's
    // defaults.
    switch (output->dicom.style) {
    case 0: check(env, qx_dcm_set_vr_option(h, 0)), check(env, qx_dcm_set_endian_option(h, 0)); break;
    case 1: check(env, qx_dcm_set_vr_option(h, 1)), check(env, qx_dcm_set_endian_option(h, 0)); break;
    case 2: check(env, qx_dcm_set_vr_option(h, 0)), check(env, qx_dcm_set_endian_option(h, 1)); break;
    default: break;
    }

    // Frames are encoded into fresh buffers: the output allocator and any caller
    // buffer are set aside meanwhile.
    struct SetAside {
        j2k_env* env;
        j2k_image* output;
        void* user;
        j2k_alloc_callback alloc;
        j2k_free_callback release;
        uint8_t* data;
        uint64_t length;
        SetAside(j2k_env* e, j2k_image* o)
            : env(e),
              output(o),
              user(e->output_user_data),
              alloc(e->output_allocate),
              release(e->output_release),
              data(o->data),
              length(o->data_length)
        {
            e->output_user_data = nullptr, e->output_allocate = nullptr, e->output_release = nullptr;
        }
        // Puts back the callbacks and the caller's buffer; whatever was stored in data beforehand
        // becomes the output's data.
        void restore()
        {
            env->output_user_data = user, env->output_allocate = alloc, env->output_release = release;
            output->data = data, output->data_length = length;
        }
    };

    if (j2k) {
        const bool lossless = lossless_coding(output);
        const generic_stack* transform = output->override_stacks[J2K_OVERRIDE_COLOUR].next;
        const bool ybr = begins(photometric, "YBR");
        // YBR samples from a DICOM input are already transformed, so the colour transform is
        // switched off.
        if (ybr && (input->type == QX_J2K_TYPE_DICOM || input->type == -QX_J2K_TYPE_DICOM)) {
            output->coding.options.colour_transform = 0;
        } else if ((begins(photometric, "RGB") || ybr) && (!transform || transform->value[0] == 1)) {
            output->coding.options.colour_transform = 1;
            photometric = filter_for_tile_1(output) == 1 ? "YBR_RCT" : "YBR_ICT";
            set_text(env, h, 0x0028, 0x0004, photometric.c_str());
        }
        // Planar Configuration exists only for several samples per pixel.
        if (samples > 1) set_int(env, h, 0x0028, 0x0006, 0);
        // An mct_kind of 4 selects the second UID of each lossless or lossy pair.
        const bool wavelet_mct = output->coding.options.mct_kind == 4;
        if (lossless) {
            set_text(env, h, 0x0002, 0x0010, wavelet_mct ? "1.2.840.10008.1.2.4.92" : "1.2.840.10008.1.2.4.90");
        } else {
            set_text(env, h, 0x0002, 0x0010, wavelet_mct ? "1.2.840.10008.1.2.4.93" : "1.2.840.10008.1.2.4.91");
            // Lossy JPEG 2000 is always marked as derived, and Lossy Image Compression is set
            // along with its method.
            mark_derived(env, h);
            set_text(env, h, 0x0028, 0x2110, "01");
            set_text(env, h, 0x0028, 0x2114, "ISO_15444_1", -1);
        }
        SetAside aside(env, output);
        double raw_total = 0, coded_total = 0;
        try {
            for (j2k_image* frame = decoded; frame; frame = frame->next_frame) {
                output->data = nullptr;
                output->data_length = 0;
                internal_encode_j2k(env, args, input, frame, output, roi);
                uint8_t* code = output->data;
                uint64_t length = output->data_length;
                // For a later tile-part, the function returns the bare codestream as the output,
                // and no DICOM object is made.
                if (output->tile_part_index > 0) {
                    // Later tile-parts of a tile-part by tile-part output: the bare codestream.
                    aside.data = code, aside.length = length;
                    aside.restore();
                    return;
                }
                // At index 0 the codestream gets the FF D9 end marker, which bs_realloc has grown
                // it by two bytes to hold; other negative indexes are left as encoded.
                if (output->tile_part_index == 0) {
                    code = static_cast<uint8_t*>(
                        bs_realloc(env, code, static_cast<size_t>(length + 2), static_cast<size_t>(length)));
                    code[length] = 0xFF, code[length + 1] = 0xD9;
                    length += 2;
                }
                // Each frame becomes one fragment of the encapsulated pixel data.
                check(env, qx_dcm_add_buffer_value(h, code, length, 1));
                if (length) {
                    // The raw size counts 1 byte a sample up to 8 bits and 2 bytes otherwise. For
                    // example, 512x512x1 at 16 bits is 524288 bytes; coded as 131072 bytes, that
                    // gives a ratio of 4.
                    raw_total += static_cast<double>(rows * columns * samples * (bits <= 8 ? 1 : 2));
                    coded_total += static_cast<double>(length);
                }
                if (code) bs_free(env, code);
            }
        } catch (...) {
            aside.restore();
            throw;
        }
        aside.restore();
        // The ratio is rounded to nearest and added as a further value only for lossy coding with
        // a ratio of at least 1.
        int32_t ratio = coded_total > 0 ? static_cast<int32_t>(raw_total / coded_total + 0.5) : 0;
        if (!lossless && ratio >= 1) check(env, qx_dcm_add_tag(h, 0x0028, 0x2112, -1, &ratio, 5));
    } else if (jpeg) {
        // YBR_FULL samples are already in YBR, so the JPEG colour transform is switched off.
        if (begins(photometric, "YBR_FULL")) output->coding.options.colour_transform = 0;
        // Three-sample lossy JPEG with quality 1 or more is declared YBR_FULL_422.
        if (samples == 3 && output->jpeg.quality >= 1) set_text(env, h, 0x0028, 0x0004, "YBR_FULL_422");
        // Planar Configuration exists only for several samples per pixel.
        if (samples > 1) set_int(env, h, 0x0028, 0x0006, 0);
        // Quality -1 selects the lossless process, which gets no derived marking and no ratio.
        if (output->jpeg.quality == -1) {
            set_text(env, h, 0x0002, 0x0010, "1.2.840.10008.1.2.4.70");
        } else {
            mark_derived(env, h);
            set_text(env, h, 0x0028, 0x2110, "01");
            set_text(env, h, 0x0028, 0x2114, "ISO_10918_1", -1);
            // The raw depth value, not depth_bits, chooses between the two lossy UIDs: below 9
            // selects the first.
            set_text(env, h, 0x0002, 0x0010, ch0.depth < 9 ? "1.2.840.10008.1.2.4.50" : "1.2.840.10008.1.2.4.51");
        }
        SetAside aside(env, output);
        int32_t ratio = 0;
        try {
            for (j2k_image* frame = decoded; frame; frame = frame->next_frame) {
                output->data = nullptr;
                output->data_length = 0;
                internal_encode_jpg(env, frame, output);
                check(env, qx_dcm_add_buffer_value(h, output->data, output->data_length, 1));
                // Overwritten on each frame, so the written ratio is that of the last non-empty
                // frame.
                if (output->data_length)
                    ratio = static_cast<int32_t>(static_cast<double>(rows * columns * samples * (bits <= 8 ? 1 : 2)) /
                                                     static_cast<double>(output->data_length) +
                                                 0.5);
                bs_free(env, output->data);
                output->data = nullptr;
            }
        } catch (...) {
            aside.restore();
            throw;
        }
        aside.restore();
        // Quality 0 also writes a ratio, although YBR_FULL_422 needs quality 1 or more.
        if (output->jpeg.quality >= 0) check(env, qx_dcm_add_tag(h, 0x0028, 0x2112, -1, &ratio, 5));
    } else if (jpip) {
        const char* url = output->dicom.jpip_url;
        // A JPIP output must name the URL of its codestream.
        if (!url || !*url) ErrorExit(env, QX_J2K_E_MISSING_NAME);
        set_text(env, h, 0x0002, 0x0010, "1.2.840.10008.1.2.4.94");
        qx_dcm_delete_tag(h, 0x7FE0, 0x0010);
        // The URL takes the place of the pixel data.
        set_text(env, h, 0x0028, 0x7FE0, url);
        // The referenced codestream interleaves nothing: Planar Configuration 0 is
        // what an image of several samples must state.
        if (samples > 1 && !present(h, 0x0028, 0x0006)) set_int(env, h, 0x0028, 0x0006, 0);
    } else {
        // Two-channel native pixel data is rejected.
        if (channels == 2) ErrorExit(env, QX_J2K_E_DICOM_CHANNELS);
        set_text(env, h, 0x0002, 0x0010, kExplicitLittle);
        // YBR_FULL is kept only for a kept header; other YBR interpretations become RGB when a
        // colour transform is set.
        if (begins(photometric, "YBR_FULL") && with_input)
            set_text(env, h, 0x0028, 0x0004, "YBR_FULL");
        else if (begins(photometric, "YBR") && output->coding.options.colour_transform != 0)
            set_text(env, h, 0x0028, 0x0004, "RGB");
        // At least one byte a sample, so every sample gets its own bytes in the native layout.
        const int bytes = allocated / 8 ? allocated / 8 : 1;
        bool by_plane = false;
        if (channels > 1) {
            void* value = nullptr;
            int32_t vtype = 0;
            if (qx_dcm_get_tag_value(h, 0x0028, 0x0006, 0, &value, &vtype) == 0 && value) {
                // Planar Configuration from the kept header is read from any of three integer
                // types; any other type counts as 0.
                uint64_t planar = vtype == QX_DCM_VALUE_UINT16   ? *static_cast<uint16_t*>(value)
                                  : vtype == QX_DCM_VALUE_UINT32 ? *static_cast<uint32_t*>(value)
                                  : vtype == QX_DCM_VALUE_INT32  ? static_cast<uint64_t>(*static_cast<int32_t*>(value))
                                                                 : 0;
                by_plane = planar != 0;
            }
            // Interleaved output states Planar Configuration 0 explicitly.
            if (!by_plane) set_int(env, h, 0x0028, 0x0006, 0);
        }
        // The frames go to the data set in one piece: appended one by one, each
        // would copy the pixel data of all the frames before it.
        std::vector<std::pair<uint8_t*, uint64_t>> frames;
        uint64_t total = 0;
        for (j2k_image* frame = decoded; frame; frame = frame->next_frame) {
            uint64_t length = 0;
            uint8_t* pixels = native_frame(env, frame, channels, rows, columns, bytes, by_plane, &length);
            frames.emplace_back(pixels, length);
            total += length;
        }
        // A single frame's buffer is handed over directly, with no copy into a joint buffer.
        uint8_t* pixels = frames.size() == 1 ? frames[0].first : nullptr;
        if (frames.size() > 1) {
            // The joint buffer must fit size_t.
            if (total > SIZE_MAX) ErrorExit(env, QX_J2K_E_MEMORY);
            // At least one byte is allocated, even when every frame is empty.
            pixels = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(std::max<uint64_t>(total, 1))));
            uint64_t at = 0;
            for (auto& f : frames) {
                if (f.second) std::memcpy(pixels + at, f.first, static_cast<size_t>(f.second));
                at += f.second;
                // Each frame buffer is freed once it has been copied.
                if (f.first) SafeFreeInternal(env, f.first);
            }
        }
        // With no frames, no pixel data element is written.
        if (!frames.empty()) {
            check(env, qx_dcm_add_buffer_value(h, pixels, total, static_cast<uint32_t>(bytes)));
            SafeFreeInternal(env, pixels);
        }
        // The native branch then removes the transfer syntax element again before the object is
        // written.
        qx_dcm_delete_tag(h, 0x0002, 0x0010);
    }

    // A data set that names no SOP class is written as a Secondary Capture Image.
    check(env, qxdcm::dcm_handle_complete_secondary_capture(h));

    // The object.
    const bool own_allocator = env->output_allocate && env->output_release;
    unsigned char* object = nullptr;
    uint64_t length = 0;
    if (own_allocator)
        check(env, qx_dcm_output_buffer_with_alternate_alloc(h, &object, &length, env->output_user_data,
                                                             env->output_allocate, env->output_release));
    else
        check(env, qx_dcm_output_buffer_with_alternate_alloc(h, &object, &length, env, dcm_alloc, dcm_free));
    // A caller buffer receives a copy; if it is too small, data_length reports the needed size
    // before the error.
    if (output->data) {
        if (output->data_length < length) {
            output->data_length = length;
            bs_free(env, object);
            ErrorExit(env, QX_J2K_E_BUFFER_TOO_SMALL);
        }
        std::memcpy(output->data, object, static_cast<size_t>(length));
        bs_free(env, object);
    } else {
        // With no caller buffer, the output takes the library-made object itself.
        output->data = object;
    }
    output->data_length = length;
}

}  // namespace qxj2k
