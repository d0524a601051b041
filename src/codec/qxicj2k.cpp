// qxicj2k_*: the small codec interface over one JPEG 2000 library handle. Every
// entry checks the handle, calls the library and turns anything thrown into a
// status; results are the library's statuses.
#include "qxicj2k.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "qx_j2k.h"

// Wraps the library handle so that callers see only an opaque pointer; the struct comes from
// malloc and is released with free in qxicj2k_destroy.
struct qxicj2k_s {
    qx_j2k_t* j2k;
};

namespace {

const char kUuidPrefix[] = "JP2.UUIDBOX";
// Counts only "JP2.UUIDBOX", without the dot that follows it in a full name.
constexpr size_t kUuidPrefixLength = 11;

// A null name matches nothing. Matching is by exact, case-sensitive comparison, so "Tiff" is in no
// list.
bool is_one_of(const char* name, std::initializer_list<const char*> names)
{
    if (!name) return false;
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// Format code of an output name written all in lower or all in upper case; 0 for
// any other name (the library then refuses it).
int32_t output_type_of(const char* format)
{
    if (is_one_of(format, {"tiff", "TIFF", "tif", "TIF"})) return QX_J2K_TYPE_TIFF;
    if (is_one_of(format, {"ppm", "PPM"})) return QX_J2K_TYPE_PNM;
    if (is_one_of(format, {"pgm", "PGM"})) return QX_J2K_TYPE_PGX;
    if (is_one_of(format, {"bmp", "BMP"})) return QX_J2K_TYPE_BMP;
    if (is_one_of(format, {"jpg", "JPG", "jpeg", "JPEG"})) return QX_J2K_TYPE_JPEG;
    if (is_one_of(format, {"j2k", "J2K"})) return QX_J2K_TYPE_J2K;
    if (is_one_of(format, {"jp2", "JP2"})) return QX_J2K_TYPE_JP2;
    if (is_one_of(format, {"png", "PNG"})) return QX_J2K_TYPE_PNG;
    return 0;
}

// The UUID of a "JP2.UUIDBOX.<uuid>" name (from its 13th character), or null.
const char* uuid_of(const char* name)
{
    // The name must be longer than the prefix plus one separator, so that at least one UUID
    // character follows. The separator character itself is not compared.
    if (!name || std::strlen(name) <= kUuidPrefixLength + 1) return nullptr;
    if (std::strncmp(name, kUuidPrefix, kUuidPrefixLength) != 0) return nullptr;
    return name + kUuidPrefixLength + 1;
}

// Every public entry runs its work through this wrapper. A null handle, or one whose library
// handle is gone, is rejected before the body runs. Exceptions never cross the C boundary:
// bad_alloc becomes QX_J2K_E_MEMORY and anything else becomes QX_J2K_E_INTERNAL.
template <class Body> int32_t guarded(qxicj2k_t* handle, Body&& body)
{
    if (!handle || !handle->j2k) return QX_J2K_E_INVALID_HANDLE;
    try {
        return body(handle->j2k);
    } catch (const std::bad_alloc&) {
        return QX_J2K_E_MEMORY;
    } catch (...) {
        return QX_J2K_E_INTERNAL;
    }
}

}  // namespace

extern "C" {

int32_t qxicj2k_is_j2k_available(void) { return 1; }

qxicj2k_t* qxicj2k_create(void)
{
    qx_j2k_t* j2k = nullptr;
    // Success needs both a zero status and a non-null handle.
    if (qx_j2k_create(&j2k) != 0 || !j2k) return nullptr;
    auto* handle = static_cast<qxicj2k_t*>(std::malloc(sizeof(qxicj2k_t)));
    // Without this destroy, the library handle just created would leak when the wrapper cannot be
    // allocated.
    if (!handle) {
        qx_j2k_destroy(j2k);
        return nullptr;
    }
    handle->j2k = j2k;
    return handle;
}

void qxicj2k_destroy(qxicj2k_t* handle)
{
    if (!handle) return;
    if (handle->j2k) qx_j2k_destroy(handle->j2k);
    // The field is cleared before the block is freed.
    handle->j2k = nullptr;
    std::free(handle);
}

int32_t qxicj2k_read_raw_image(qxicj2k_t* handle, int32_t width, int32_t height, int32_t bits_per_pixel, const char*,
                               const uint8_t* data, uint64_t size)
{
    return guarded(handle, [&](qx_j2k_t* j2k) {
        // The product is taken in 64 bits so that two large int32 sizes cannot overflow.
        const int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
        int64_t channels = 0;
        // The channel count is derived from the byte size, for example 640 x 480 with size 921600
        // gives 3. A zero or negative pixel count leaves it at 0. If both sizes are negative, the
        // product is positive, but the check below still refuses them.
        if (pixels > 0 && size <= static_cast<uint64_t>(INT64_MAX)) channels = static_cast<int64_t>(size) / pixels;
        if (width < 0 || height < 0 || bits_per_pixel < 0 || channels < 0) return int32_t(QX_J2K_E_INVALID_PARAMETER);
        return int32_t(qx_j2k_set_input_image_raw(j2k, data, static_cast<uint64_t>(height),
                                                  static_cast<uint64_t>(width), static_cast<uint64_t>(channels),
                                                  static_cast<uint64_t>(bits_per_pixel), 1));
    });
}

int32_t qxicj2k_set_encode_compression(qxicj2k_t* handle, double value, const char* format)
{
    return guarded(handle, [&](qx_j2k_t* j2k) {
        if (is_one_of(format, {"jpg", "JPG", "jpeg", "JPEG"})) {
            // Truncated to an integer; values beyond the integer range are refused
            // by the library's own quality check.
            const int32_t quality =
                (value >= -2147483648.0 && value < 2147483648.0) ? static_cast<int32_t>(value) : INT32_MIN;
            // NaN fails both comparisons, so it is also sent as INT32_MIN.
            return int32_t(qx_j2k_set_output_jpg_options(j2k, quality));
        }
        if (is_one_of(format, {"j2k", "J2K", "jp2", "JP2"}))
            return int32_t(qx_j2k_set_output_j2k_ratio(j2k, static_cast<float>(value)));
        return int32_t(QX_J2K_E_INVALID_PARAMETER);
    });
}

int32_t qxicj2k_write_image(qxicj2k_t* handle, const char* format, uint8_t** output, uint64_t* size)
{
    // The output arguments are checked before the handle, so a null output pointer reports
    // QX_J2K_E_NULL_ARGUMENT even for a bad handle.
    if (!output || !size) return QX_J2K_E_NULL_ARGUMENT;
    return guarded(handle, [&](qx_j2k_t* j2k) {
        uint8_t* buffer = nullptr;
        uint64_t length = 0;
        int32_t status;
        if (is_one_of(format, {"raw", "RAW"})) {
            uint64_t width = 0, height = 0, channels = 0, bits = 0;
            status = qx_j2k_get_output_image_raw(j2k, &buffer, &length, &height, &width, &channels, &bits, 1);
        } else {
            // Names that output_type_of does not know pass type 0 to the library.
            status = qx_j2k_get_output_image_type(j2k, output_type_of(format), &buffer, &length);
        }
        // After a failed call the caller gets a size of 0 and a null output, even if the library
        // filled buffer.
        if (status != 0) length = 0;
        *size = length;
        // Whatever *output held is freed first, so the caller must pass null or a buffer from an
        // earlier call.
        std::free(*output);
        *output = nullptr;
        if (length && buffer) {
            *output = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
            if (*output) {
                std::memcpy(*output, buffer, static_cast<size_t>(length));
            } else {
                *size = 0;
                status = QX_J2K_E_MEMORY;
            }
        }
        if (buffer) qx_j2k_free(j2k, buffer);
        return status;
    });
}

int32_t qxicj2k_read_image(qxicj2k_t* handle, const uint8_t* data, uint64_t size)
{
    return guarded(handle, [&](qx_j2k_t* j2k) { return int32_t(qx_j2k_set_input_image(j2k, data, size)); });
}

const char* qxicj2k_get_decode_format(qxicj2k_t* handle, const uint8_t* data, uint64_t size)
{
    // The status from guarded is ignored. A bad handle or a failed query leaves type at 0, and
    // that falls to the default case.
    int32_t type = 0;
    guarded(handle, [&](qx_j2k_t* j2k) {
        // This replaces the handle's current input with data. Later width, height or bpp queries
        // then describe this data.
        qx_j2k_set_input_image(j2k, data, size);
        return int32_t(qx_j2k_get_input_type(j2k, &type));
    });
    switch (type) {
    case QX_J2K_TYPE_RAW: return "RAW";
    case QX_J2K_TYPE_TIFF: return "TIF";
    case QX_J2K_TYPE_PNM: return "PPM";
    case QX_J2K_TYPE_BMP: return "BMP";
    case QX_J2K_TYPE_JPEG: return "JPG";
    case QX_J2K_TYPE_J2K: return "J2K";
    case QX_J2K_TYPE_JP2: return "JP2";
    case QX_J2K_TYPE_PGX: return "PGM";
    case QX_J2K_TYPE_PNG: return "PNG";
    default: return "bmp";
    }
}

namespace {

// One of the input's width (0), height (1) or bits per pixel (2); 0 without input.
int32_t input_info(qxicj2k_t* handle, int which)
{
    // The values stay 0 when the handle is bad or the query fails.
    uint64_t values[3] = {0, 0, 0};
    guarded(handle, [&](qx_j2k_t* j2k) {
        uint64_t channels = 0;
        return int32_t(qx_j2k_get_input_image_info(j2k, &values[0], &values[1], &values[2], &channels));
    });
    // which must be 0, 1 or 2; the array is indexed without a check. Values above INT32_MAX are
    // clamped to INT32_MAX.
    const uint64_t v = values[which];
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace

int32_t qxicj2k_get_width(qxicj2k_t* handle) { return input_info(handle, 0); }
int32_t qxicj2k_get_height(qxicj2k_t* handle) { return input_info(handle, 1); }
int32_t qxicj2k_get_bpp(qxicj2k_t* handle) { return input_info(handle, 2); }

void qxicj2k_free(void* buffer) { std::free(buffer); }

char* qxicj2k_get_parameter(qxicj2k_t* handle, const char* name)
{
    // A name without the UUID prefix returns null without touching the handle.
    const char* uuid = uuid_of(name);
    if (!uuid) return nullptr;
    const size_t uuid_length = std::strlen(uuid);
    char* result = nullptr;
    guarded(handle, [&](qx_j2k_t* j2k) {
        int32_t count = 0;
        int32_t status = qx_j2k_get_input_jp2_num_metadata_boxes(j2k, 2, &count);
        // The loop stops at the first matching box, or at the first failed library call.
        for (int32_t i = 0; status == 0 && i < count && !result; ++i) {
            uint8_t* data = nullptr;
            uint8_t* id = nullptr;
            uint64_t length = 0, id_length = 0;
            status = qx_j2k_get_input_jp2_metadata_box(j2k, 2, i, &data, &length, &id, &id_length);
            // The length limit keeps 2 * length + 1 within size_t.
            if (status == 0 && id && id_length == uuid_length && std::memcmp(id, uuid, uuid_length) == 0 &&
                length < (SIZE_MAX - 1) / 2) {
                // The result is an uppercase hex string with two characters per byte, for example
                // bytes 0x0A 0xFF give "0AFF". The caller frees it with qxicj2k_free.
                result = static_cast<char*>(std::malloc(static_cast<size_t>(2 * length + 1)));
                if (result) {
                    for (uint64_t k = 0; k < length; ++k) std::snprintf(result + 2 * k, 3, "%2.2X", data[k]);
                    result[2 * length] = 0;
                }
            }
            // Both library buffers are freed on every pass, whether or not the box matched.
            if (data) qx_j2k_free(j2k, data);
            if (id) qx_j2k_free(j2k, id);
        }
        return status;
    });
    return result;
}

int32_t qxicj2k_set_parameter(qxicj2k_t* handle, const char* name, qxicj2k_param_type_t, const char* text_value,
                              int32_t, double)
{
    return guarded(handle, [&](qx_j2k_t* j2k) {
        const char* uuid = uuid_of(name);
        // Names without the UUID prefix are accepted and ignored, with status 0.
        if (!uuid) return int32_t(0);
        if (!text_value) return int32_t(QX_J2K_E_NULL_ARGUMENT);
        // Each pair of characters makes one byte, so "0AFF" gives 2 bytes and "ABC" gives 1; an
        // odd last character is dropped.
        const size_t n = std::strlen(text_value) / 2;
        // At least one byte is allocated, so that an empty text still gets a non-null buffer to
        // pass on.
        auto* data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        if (!data) return int32_t(-1);
        for (size_t i = 0; i < n; ++i) {
            unsigned v = 0;
            const char pair[3] = {text_value[2 * i], text_value[2 * i + 1], 0};
            // A pair that sscanf cannot read as hex is stored as 0.
            if (std::sscanf(pair, "%2X", &v) != 1) v = 0;
            data[i] = static_cast<uint8_t>(v);
        }
        const int32_t status = qx_j2k_set_output_jp2_add_metadata_box(
            j2k, 2, data, n, reinterpret_cast<const uint8_t*>(uuid), std::strlen(uuid));
        std::free(data);
        return status;
    });
}

}  // extern "C"
