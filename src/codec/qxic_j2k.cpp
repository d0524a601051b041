// JPEG 2000 codec entry of the qxic codec table. It recognises JPEG 2000
// codestreams, JP2 files and the JPEG data that the JPEG codec refuses, and writes
// JP2 files (lossy at the encode compression, or lossless as "jp2l") through the
// JPEG 2000 library, with the image resolution in JP2 resolution boxes edited by
// the box library; it reads codestreams, JP2 files and those JPEG data back as
// 8-bit grey or 24-bit interleaved pixels at a chosen resolution level, with the
// resolution from the JP2 resolution boxes. Every library handle lives for one call.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/qxic_codec.h"
#include "qx_j2k.h"
#include "qx_jpx.h"

namespace {

// Both format slots of the codec table receive this list, and its null entry ends it. In
// qxic_j2k_encode, "jp2l" selects the lossless settings and "jpgl" selects JPEG output through the
// library; any other name, "jp2" and "j2k" included, writes a JP2 file.
const char* const kFormats[] = {"jp2", "j2k", "jp2l", "jpgl", nullptr};
// The twelve leading bytes that qxic_j2k_can_decode and qxic_j2k_get_image_info compare to tell a
// JP2 file apart.
const unsigned char kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

// Every qx_j2k and qx_jpx handle in this file is created with this allocator pair and a null
// opaque pointer, so the library's blocks come from malloc and free.
void* qxic_j2k_alloc_function(void*, size_t size) { return std::malloc(size); }
void qxic_j2k_free_function(void*, void* block) { std::free(block); }

// Only the first eleven characters are compared; the character after them is skipped, and the rest
// of the name is the UUID, so "JP2.UUIDBOX.abc" names the box "abc".
const char kUuidPrefix[] = "JP2.UUIDBOX";

// An image of more pixels than this is coded in tiles of this side: a single
// tile would hold the wavelet coefficients of the whole image at once (about
// 15 bytes a pixel), tiles only theirs (and their coded passes).
const uint64_t kTiledPixels = uint64_t(1) << 24;
// A tile of 2048 × 2048 holds 2^22 pixels, a quarter of the threshold; for example, a 5000 × 4000
// image (20 million pixels) is tiled, and a 4000 × 4000 one (16 million) is not.
const uint64_t kTileSide = 2048;

// The JP2 file with 'res ' ('resd' then 'resc', resolution / 254 x 10^4 per metre)
// after the image header; false when the box library cannot make it.
bool add_resolution_boxes(const uint8_t* file, uint64_t size, int32_t resolution, std::vector<uint8_t>* edited)
{
    // The handle is destroyed at the end of every path once it exists, and *edited is written only
    // when the whole edit succeeds.
    qx_jpx_t* jpx = nullptr;
    if (qx_jpx_create_with_memory_manager(&jpx, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return false;
    bool ok = false;
    uint32_t jp2h = 0, first = 0, res = 0, box = 0;
    // Each step needs the one before: the first 'jp2h' box, then its first child, then a new 'res
    // ' box placed after that child.
    if (qx_jpx_set_input_image(jpx, file, size) == 0 &&
        qx_jpx_get_next_box_id_by_type(jpx, QX_JPX_BOX('j', 'p', '2', 'h'), 0, &jp2h) == 0 &&
        qx_jpx_get_first_child_box_id(jpx, jp2h, &first) == 0 &&
        qx_jpx_add_box(jpx, QX_JPX_BOX('r', 'e', 's', ' '), first, QX_JPX_AFTER, &res) == 0) {
        ok = true;
        // Both boxes go in as first child of 'res ', so 'resc', added first, ends up after 'resd'.
        // A failed add or field write makes ok false, and the next pass breaks at once.
        for (uint32_t type : {QX_JPX_BOX('r', 'e', 's', 'c'), QX_JPX_BOX('r', 'e', 's', 'd')}) {
            if (!ok || qx_jpx_add_box(jpx, type, res, QX_JPX_FIRST_CHILD, &box) != 0) {
                ok = false;
                break;
            }
            const uint64_t r = static_cast<uint64_t>(resolution);
            // read_resolution_boxes reads these ids as vertical numerator, vertical denominator,
            // horizontal numerator, horizontal denominator, vertical exponent and horizontal
            // exponent. Both axes therefore get resolution / 254 × 10^4 per metre; 300 gives about
            // 11811.
            const struct {
                uint32_t field;
                uint64_t value;
            } fields[] = {{0xC933A5B0u, r},   {0xC933A5BAu, 254}, {0x2475C5EAu, r},
                          {0x2475C5E0u, 254}, {0xC933A5BBu, 4},   {0x2475C5E1u, 4}};
            // A failed field write does not stop the remaining writes to this box, but it fails
            // the whole edit.
            for (const auto& f : fields)
                if (qx_jpx_set_box_field_int(jpx, box, f.field, 0, f.value) != 0) ok = false;
        }
    }
    if (ok) {
        uint8_t* out = nullptr;
        uint64_t length = 0;
        // A successful call that hands back no block still counts as failure.
        ok = qx_jpx_get_output_image(jpx, &out, &length) == 0 && out;
        if (ok) edited->assign(out, out + length);
        // The output block is released through the handle before the handle is destroyed.
        if (out) qx_jpx_free(jpx, out);
    }
    qx_jpx_destroy(jpx);
    return ok;
}

int32_t qxic_j2k_encode(qxic_codec_io_t* io, int32_t width, int32_t height, int32_t bits_per_pixel, int32_t resolution,
                        const char* format_name, unsigned char** out, uint64_t* out_size, double compression)
{
    // 1-bit images get the same answer as any other depth that is not 8 or 24.
    if (bits_per_pixel == 1) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    if (bits_per_pixel != 8 && bits_per_pixel != 24) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE;
    // If the handle cannot be made, *out and *out_size are left as the caller gave them.
    qx_j2k_t* j2k = nullptr;
    if (qx_j2k_create_with_memory_manager(&j2k, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
    *out = nullptr;
    *out_size = 0;
    // Negative sizes become zero here, so the unsigned conversion cannot wrap to a huge dimension.
    const uint64_t h = static_cast<uint64_t>(height < 0 ? 0 : height), w = static_cast<uint64_t>(width < 0 ? 0 : width);
    // io->data is taken as rows of width pixels: three interleaved 8-bit channels for 24-bit
    // images, one channel for 8-bit.
    int status = bits_per_pixel == 24 ? qx_j2k_set_input_image_raw(j2k, io->data, h, w, 3, 24, 1)
                                      : qx_j2k_set_input_image_raw(j2k, io->data, h, w, 1, 8, 0);
    // The compression argument becomes the ratio for every format; the "jp2l" settings below are
    // applied after it.
    if (status == 0) status = qx_j2k_set_output_j2k_ratio(j2k, static_cast<float>(compression));
    // The product is computed in 64 bits, so it cannot overflow for 32-bit dimensions.
    if (status == 0 && w * h > kTiledPixels) status = qx_j2k_set_output_j2k_tile_size(j2k, kTileSide, kTileSide);
    // UUID boxes from the parameters named JP2.UUIDBOX.<uuid>, their text read as hex pairs.
    for (qxic_parameter_t* p = io->params ? *io->params : nullptr; p && status == 0; p = p->next) {
        // The name must be longer than the prefix. A name of exactly twelve characters passes this
        // test but leaves an empty UUID.
        if (!p->name || std::strlen(p->name) <= 11 || std::strncmp(p->name, kUuidPrefix, 11) != 0) continue;
        if ((p->type != 2 && p->type != 3) || !p->text_value) continue;
        const std::string uuid = std::strlen(p->name) > 12 ? std::string(p->name + 12) : std::string();
        // An odd trailing character is ignored, so "0A1" gives the single byte 0x0A; a pair that
        // sscanf cannot read leaves v at zero and stores byte 0.
        const size_t n = std::strlen(p->text_value) / 2;
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) {
            unsigned v = 0;
            char pair[3] = {p->text_value[2 * i], p->text_value[2 * i + 1], 0};
            std::sscanf(pair, "%2X", &v);
            data[i] = static_cast<uint8_t>(v);
        }
        // The UUID goes to the library as the raw characters of the name, not as hex.
        status = qx_j2k_set_output_jp2_add_metadata_box(j2k, 2, data.data(), data.size(),
                                                        reinterpret_cast<const uint8_t*>(uuid.data()), uuid.size());
    }
    // JPEG output takes no resolution boxes; see the resolution step below.
    const bool jpgl = format_name && std::strcmp(format_name, "jpgl") == 0;
    int32_t type = QX_J2K_TYPE_JP2;
    if (status == 0 && format_name && std::strcmp(format_name, "jp2l") == 0) {
        status = qx_j2k_set_output_j2k_bitrate(j2k, 0);
        if (status == 0) status = qx_j2k_set_output_j2k_xform(j2k, 1, -1);
    }
    if (status == 0 && jpgl) {
        status = qx_j2k_set_output_jpg_options(j2k, -1);
        type = QX_J2K_TYPE_JPEG;
    }
    uint8_t* file = nullptr;
    uint64_t file_size = 0;
    // The file lands in a block owned by the handle, which is released with qx_j2k_free.
    if (status == 0) status = qx_j2k_get_output_image_type(j2k, type, &file, &file_size);
    // Library statuses are returned unchanged; qxic_j2k_status_name and qxic_j2k_status_desc turn
    // them into text.
    if (status != 0) {
        qx_j2k_destroy(j2k);
        return status;
    }
    std::vector<uint8_t> edited;
    const uint8_t* result = file;
    uint64_t result_size = file_size;
    // If the box edit fails, the unedited file is returned and the call still succeeds.
    if (resolution != 0 && !jpgl && add_resolution_boxes(file, file_size, resolution, &edited)) {
        result = edited.data();
        result_size = edited.size();
    }
    // The result is copied into a malloc block whether it came from the library block or from the
    // vector. An empty result gives a null *out, a zero size and status 0.
    unsigned char* copy =
        result_size ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(result_size))) : nullptr;
    if (result_size && !copy) {
        qx_j2k_free(j2k, file);
        qx_j2k_destroy(j2k);
        // Running out of memory here answers 1, not a library status.
        return 1;
    }
    if (result_size) std::memcpy(copy, result, static_cast<size_t>(result_size));
    qx_j2k_free(j2k, file);
    qx_j2k_destroy(j2k);
    *out = copy;
    *out_size = result_size;
    return 0;
}

// Resolution level of the parameter "resLevel" (integer, at least 1); 1 without it.
int32_t resolution_level(qxic_codec_io_t* io)
{
    // The first parameter named "resLevel" decides. A non-integer type gives 1, and integers below
    // 1 are raised to 1.
    for (qxic_parameter_t* p = io->params ? *io->params : nullptr; p; p = p->next)
        if (p->name && std::strcmp(p->name, "resLevel") == 0) return p->type == 0 ? std::max(1, p->int_value) : 1;
    return 1;
}

// Callers turn a null result into QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE.
qx_j2k_t* new_library_handle()
{
    qx_j2k_t* j2k = nullptr;
    if (qx_j2k_create_with_memory_manager(&j2k, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return nullptr;
    return j2k;
}

// Resolution of the 'resc' box inside 'res ' of the JP2 header; false when absent.
bool read_resolution_boxes(const uint8_t* file, uint64_t size, int32_t* resolution, int32_t* scale_units,
                           int32_t* horizontal_scale, int32_t* vertical_scale, int32_t* status)
{
    qx_jpx_t* jpx = nullptr;
    if (qx_jpx_create_with_memory_manager(&jpx, nullptr, qxic_j2k_alloc_function, qxic_j2k_free_function) != 0)
        return false;
    uint32_t jp2h = 0, res = 0, resc = 0;
    // Each search starts at the box found by the step before it; a failure at any step means no
    // resolution, and false is returned.
    bool found = qx_jpx_set_input_image(jpx, file, size) == 0 &&
                 qx_jpx_get_next_box_id_by_type(jpx, QX_JPX_BOX('j', 'p', '2', 'h'), 0, &jp2h) == 0 &&
                 qx_jpx_get_next_box_id_by_type(jpx, QX_JPX_BOX('r', 'e', 's', ' '), jp2h, &res) == 0 &&
                 qx_jpx_get_next_box_id_by_type(jpx, QX_JPX_BOX('r', 'e', 's', 'c'), res, &resc) == 0;
    if (found) {
        uint64_t v[6] = {};
        const uint32_t ids[6] = {0xC933A5B0u, 0xC933A5BAu, 0x2475C5EAu, 0x2475C5E0u, 0xC933A5BBu, 0x2475C5E1u};
        int32_t s = 0;
        // *status receives the status of the last of the six reads. Values that are not read stay
        // zero.
        for (int i = 0; i < 6; ++i) s = qx_jpx_get_box_field_int(jpx, resc, ids[i], 0, &v[i]);
        *status = s;
        // Numerators and denominators are 16-bit, the exponents signed bytes.
        const double ve = static_cast<int8_t>(v[4]), he = static_cast<int8_t>(v[5]);
        // With a zero denominator, the box counts as found but the outputs keep the zeros
        // qxic_j2k_get_image_info set.
        if (v[3] && v[1]) {
            // Trace of a box written by add_resolution_boxes with 300: h = 300 / 254 × 10^4 ≈
            // 11811 per metre. The resolution is then 118.11 × 2.54 + 0.5, truncated to 300, and
            // horizontal_scale is 118 per centimetre.
            const double h = static_cast<double>(v[2]) / static_cast<double>(v[3]) * std::pow(10.0, he);
            const double vv = static_cast<double>(v[0]) / static_cast<double>(v[1]) * std::pow(10.0, ve);
            *resolution = static_cast<int32_t>(h / 100.0 * 2.54 + 0.5);
            *scale_units = 2;
            *horizontal_scale = static_cast<int32_t>(h / 100.0);
            *vertical_scale = static_cast<int32_t>(vv / 100.0);
        }
    }
    qx_jpx_destroy(jpx);
    return found;
}

int32_t qxic_j2k_get_image_info(qxic_codec_io_t* io, int32_t, int32_t* width, int32_t* height, int32_t* bits_per_pixel,
                                int32_t* resolution, int32_t* scale_units, int32_t* horizontal_scale,
                                int32_t* vertical_scale)
{
    *width = *height = *bits_per_pixel = *resolution = *scale_units = 0;
    *horizontal_scale = *vertical_scale = 0;
    // The handle only reads the header and is destroyed before the sizes are worked out.
    qx_j2k_t* j2k = new_library_handle();
    if (!j2k) return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
    uint64_t W = 0, H = 0, bits = 0, channels = 0, XO = 0, YO = 0;
    int32_t type = 0;
    int32_t status = qx_j2k_set_input_image(j2k, io->data, io->size);
    if (status == 0) status = qx_j2k_get_input_image_info(j2k, &W, &H, &bits, &channels);
    if (status == 0) status = qx_j2k_get_input_type(j2k, &type);
    // The status of the tile query is ignored; if it fails, both offsets stay 0.
    if (status == 0) qx_j2k_get_input_j2k_tile_info(j2k, nullptr, nullptr, nullptr, nullptr, &XO, &YO);
    qx_j2k_destroy(j2k);
    if (status != 0) return status;
    // Level 1 gives factor 1 (full size); level 3 gives 4.
    const double f = std::pow(2.0, resolution_level(io) - 1);
    // The reduced image spans ceil(XO / f) .. ceil((XO + W) / f) on the reduced grid.
    const double xo = static_cast<double>(XO), yo = static_cast<double>(YO);
    // Example: XO = 1, W = 10, f = 4 gives ceil(11/4) − ceil(1/4) = 3 − 1 = 2 columns.
    const double w = std::ceil((xo + static_cast<double>(W)) / f) - std::ceil(xo / f);
    const double h = std::ceil((yo + static_cast<double>(H)) / f) - std::ceil(yo / f);
    // Codestreams may declare up to 2^32 - 1 columns and rows; this interface's
    // sizes are 32-bit signed.
    if (!(w <= INT32_MAX && h <= INT32_MAX)) return QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    *bits_per_pixel = channels == 1 ? 8 : 24;
    // Only data that opens with the JP2 signature is searched for resolution boxes. When they are
    // found, the status of their last field read is returned.
    if (io->size >= 13 && std::memcmp(io->data, kJp2Signature, sizeof kJp2Signature) == 0 &&
        (type == QX_J2K_TYPE_J2K || type == QX_J2K_TYPE_JP2)) {
        int32_t last = 0;
        if (read_resolution_boxes(io->data, io->size, resolution, scale_units, horizontal_scale, vertical_scale, &last))
            return last;
    }
    return 0;
}

int32_t qxic_j2k_get_image_param(qxic_codec_io_t* io, int32_t, const char* name, qxic_parameter_t** node)
{
    *node = nullptr;
    // Other names give status 0 and a null node, and no handle is made.
    if (!name || std::strlen(name) < 12 || std::strncmp(name, kUuidPrefix, 11) != 0) return 0;
    const std::string uuid(name + 12);
    qx_j2k_t* j2k = new_library_handle();
    if (!j2k) return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
    int32_t status = qx_j2k_set_input_image(j2k, io->data, io->size);
    int32_t count = 0;
    if (status == 0) status = qx_j2k_get_input_jp2_num_metadata_boxes(j2k, 2, &count);
    // The loop stops at the first box whose id matches, at any library failure, or when allocation
    // fails.
    for (int32_t i = 0; status == 0 && i < count && !*node; ++i) {
        uint8_t* data = nullptr;
        uint8_t* id = nullptr;
        uint64_t length = 0, id_length = 0;
        status = qx_j2k_get_input_jp2_metadata_box(j2k, 2, i, &data, &length, &id, &id_length);
        if (status == 0 && id_length == uuid.size() && std::memcmp(id, uuid.data(), uuid.size()) == 0) {
            // The node, its text and its name are malloc blocks handed to the caller. The text is
            // two uppercase hex digits per byte, the form qxic_j2k_encode reads back.
            auto* p = static_cast<qxic_parameter_t*>(std::calloc(1, sizeof(qxic_parameter_t)));
            char* text = static_cast<char*>(std::malloc(2 * length + 1));
            char* copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
            if (!p || !text || !copy) {
                std::free(p);
                std::free(text);
                std::free(copy);
                // An allocation failure ends the loop and the call with -1.
                status = -1;
            } else {
                for (uint64_t k = 0; k < length; ++k) std::snprintf(text + 2 * k, 3, "%2.2X", data[k]);
                text[2 * length] = 0;
                std::memcpy(copy, name, std::strlen(name) + 1);
                p->name = copy;
                p->type = 3;
                p->text_value = text;
                *node = p;
            }
        }
        // Each box's data and id blocks are released on every pass, matched or not.
        if (data) qx_j2k_free(j2k, data);
        if (id) qx_j2k_free(j2k, id);
    }
    qx_j2k_destroy(j2k);
    return status;
}

int32_t qxic_j2k_decode(qxic_codec_io_t* io, int32_t page, unsigned char** pixels, uint64_t* size)
{
    qx_j2k_t* j2k = new_library_handle();
    if (!j2k) return QXIC_E_JPEG2000_LIBRARY_UNAVAILABLE;
    // Set before the input is loaded, as every later call on this handle follows it.
    qx_j2k_set_internal_option(j2k, 1, 0);
    int32_t status = qx_j2k_set_input_image(j2k, io->data, io->size);
    // qxic_j2k_get_image_info reads the same resLevel parameter, so the size it reports matches
    // the level set here.
    if (status == 0) status = qx_j2k_set_input_j2k_resolution_level(j2k, resolution_level(io), 0);
    int32_t width = 0, height = 0, bits = 0, r = 0, u = 0, hs = 0, vs = 0;
    if (status == 0) status = qxic_j2k_get_image_info(io, page, &width, &height, &bits, &r, &u, &hs, &vs);
    // The header's size is trusted no further than the other codecs trust theirs:
    // nothing is allocated for an image beyond the interface's pixel limit.
    if (status == 0 && !qxic_detail::sizeWithinLimit(width, height)) status = QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE;
    if (status == 0) {
        // bits / 8 is 1 or 3 bytes a pixel; for example, 100 × 50 at 24 bits needs 15000 bytes.
        const uint64_t n = static_cast<uint64_t>(width < 0 ? 0 : width) *
                           static_cast<uint64_t>(height < 0 ? 0 : height) * static_cast<uint64_t>(bits / 8);
        // At least one byte is requested, so an empty image does not look like a failed
        // allocation.
        unsigned char* buffer = static_cast<unsigned char*>(std::calloc(n ? n : 1, 1));
        if (!buffer) {
            status = QXIC_E_MEM_ALLOC;
        } else {
            // out and length start as the zeroed buffer and its size.
            uint64_t length = n;
            uint8_t* out = buffer;
            status = qx_j2k_get_output_image_type(j2k, QX_J2K_TYPE_RAW_INTERLEAVED, &out, &length);
            // The caller receives n as the size, whatever the library left in length.
            if (status == 0) {
                *pixels = buffer;
                *size = n;
            } else {
                std::free(buffer);
            }
        }
    }
    qx_j2k_destroy(j2k);
    return status;
}

// The JPEG 2000 library's statuses (qx_j2k.h) with their names and meanings.
struct LibraryStatus {
    int32_t code;
    const char* name;
    const char* description;
};

// The macro stringizes the constant for the name and prefixes every description with "JPEG 2000
// library: ".
#define QXIC_J2K_STATUS(name, text) \
    LibraryStatus { name, #name, "JPEG 2000 library: " text }
const LibraryStatus kLibraryStatuses[] = {
    QXIC_J2K_STATUS(QX_J2K_E_MEMORY, "out of memory, or a block the handle did not hand out"),
    QXIC_J2K_STATUS(QX_J2K_E_UNSUPPORTED_CODESTREAM, "codestream value the decoder does not support"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_CODING_STYLE, "a channel of the codestream has no coding style"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_QUANTIZATION, "a channel of the codestream has no quantisation"),
    QXIC_J2K_STATUS(QX_J2K_E_NULL_ARGUMENT, "missing argument or empty input"),
    QXIC_J2K_STATUS(QX_J2K_E_MARKER_NOT_ALLOWED, "marker where the header scan does not allow it"),
    QXIC_J2K_STATUS(QX_J2K_E_ABORTED, "the abort poll or an output callback asked to stop"),
    QXIC_J2K_STATUS(QX_J2K_E_READ_PAST_END, "data ended before the structure did"),
    QXIC_J2K_STATUS(QX_J2K_E_EMPTY_LEVEL, "the requested progression level holds no bytes"),
    QXIC_J2K_STATUS(QX_J2K_E_BAD_CODESTREAM, "malformed marker segment"),
    QXIC_J2K_STATUS(QX_J2K_E_BAD_PRECINCT_REQUEST, "precinct request outside the image"),
    QXIC_J2K_STATUS(QX_J2K_E_INVALID_HANDLE, "null handle or one that is not alive"),
    QXIC_J2K_STATUS(QX_J2K_E_MISSING_NAME, "required file name or address missing"),
    QXIC_J2K_STATUS(QX_J2K_E_BUFFER_TOO_SMALL, "buffer too small for the output"),
    QXIC_J2K_STATUS(QX_J2K_E_FILE_OPEN, "file cannot be opened"),
    QXIC_J2K_STATUS(QX_J2K_E_FILE_READ, "file shorter than its reported size"),
    QXIC_J2K_STATUS(QX_J2K_E_FILE_WRITE, "file cannot be written completely"),
    QXIC_J2K_STATUS(QX_J2K_E_NOT_J2K_INPUT, "the call needs a JPEG 2000 input"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_INPUT, "no input loaded"),
    QXIC_J2K_STATUS(QX_J2K_E_UNKNOWN_FORMAT, "unknown or unaccepted image format"),
    QXIC_J2K_STATUS(QX_J2K_E_UNSUPPORTED_IMAGE, "image variant a reader or writer does not support"),
    QXIC_J2K_STATUS(QX_J2K_E_BAD_FILE, "damaged or truncated image file"),
    QXIC_J2K_STATUS(QX_J2K_E_INVALID_PARAMETER, "invalid parameter value"),
    QXIC_J2K_STATUS(QX_J2K_E_BAD_ICC_PROFILE, "ICC profile that cannot be used, or a damaged JP2 box structure"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_ICC_PROFILE, "the JP2 input carries no restricted ICC profile"),
    QXIC_J2K_STATUS(QX_J2K_E_ICC_PROFILE_PRESENT, "the JP2 input carries an ICC profile"),
    QXIC_J2K_STATUS(QX_J2K_E_DICOM, "failure of the DICOM library"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_ESTIMATE, "no PSNR estimate for that layer"),
    QXIC_J2K_STATUS(QX_J2K_E_OUTPUT_MAPPING, "output file cannot be created, mapped or grown"),
    QXIC_J2K_STATUS(QX_J2K_E_INPUT_MAPPING, "input file cannot be mapped"),
    QXIC_J2K_STATUS(QX_J2K_E_INPUT_RELEASED, "the TIFF input's bytes are no longer held"),
    QXIC_J2K_STATUS(QX_J2K_E_BAD_CHANNEL_DEFINITION,
                    "JP2 channel definitions repeat an association, name a channel that does not exist or "
                    "leave one undefined"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_LIBRARY, "error reported by the JPEG library"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_MAX_SIZE, "JPEG maximum size not positive or not reachable"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_MIN_RATIO, "JPEG minimum ratio not positive or not reachable"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_OPTION, "JPEG option outside -1 to 100"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_QUALITY_SEARCH, "no JPEG quality found for a size or ratio target"),
    QXIC_J2K_STATUS(QX_J2K_E_DICOM_TWO_CHANNELS, "uncompressed DICOM output of a two-channel image"),
    QXIC_J2K_STATUS(QX_J2K_E_NO_RESOLUTION, "the input carries no resolution"),
    QXIC_J2K_STATUS(QX_J2K_E_JPEG_HEADER, "JPEG data without a supported header"),
    QXIC_J2K_STATUS(QX_J2K_E_INTERNAL, "internal inconsistency"),
};
#undef QXIC_J2K_STATUS

// Linear search; codes missing from the table, such as 0 or the interface's own errors, give null.
const LibraryStatus* libraryStatus(int32_t code)
{
    for (const LibraryStatus& status : kLibraryStatuses)
        if (status.code == code) return &status;
    return nullptr;
}

}  // namespace

extern "C" {

const char* qxic_j2k_status_name(int32_t code)
{
    const LibraryStatus* status = libraryStatus(code);
    return status ? status->name : nullptr;
}

const char* qxic_j2k_status_desc(int32_t code)
{
    const LibraryStatus* status = libraryStatus(code);
    return status ? status->description : nullptr;
}

// No global state is set up.
void qxic_j2k_init(void) {}

const char* const* qxic_j2k_get_formats(void) { return kFormats; }

int32_t qxic_j2k_can_decode(qxic_codec_io_t* io)
{
    // At least twelve bytes are needed, the length of the JP2 signature, even for the shorter JPEG
    // and codestream tests.
    if (!io || !io->data || io->size < 12) return 0;
    const unsigned char* d = io->data;
    // Any data opening with these three JPEG bytes is accepted; the header is not parsed.
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return 1;
    // The four leading bytes of a bare codestream.
    if (d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51) return 1;
    return std::memcmp(d, kJp2Signature, sizeof kJp2Signature) == 0;
}

qxic_codec_t* qxic_j2k_get_codec(void)
{
    // The table order is a null first slot, then detection, information, parameters, encoding and
    // decoding, with the same format list in both final slots.
    static qxic_codec_t codec = {
        nullptr,         qxic_j2k_can_decode, qxic_j2k_get_image_info, qxic_j2k_get_image_param,
        qxic_j2k_encode, qxic_j2k_decode,     qxic_j2k_get_formats,    qxic_j2k_get_formats};
    return &codec;
}

}  // extern "C"
