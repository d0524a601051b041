/*
 * Wraps one qxic codec context so that failing calls throw QxicException with the codec's error
 * code and description. Loaders hand the context encoded or raw image bytes, which the getters,
 * ChangeBpp, SetEncodeCompression and WriteImage then act on. Getters read their value first and
 * then query the context's last error, because the value alone cannot signal a failure.
 */
#include "codec/Qxic.h"

#include "qxic.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace Quelix {
namespace QxicApi {

QxicException::~QxicException() = default;

namespace {

[[noreturn]] void raise(int32_t code) { throw QxicException(code, std::string(qxic_get_error_desc(code))); }

void check(int32_t code)
{
    // Zero is the codec's success code; any other value throws.
    if (code != 0) raise(code);
}

// A new byte vector holding a block that the codec allocated; the block is
// freed. The copy goes a slice at a time and the whole pages of each slice
// copied are handed back to the system at once (the block is read no more and
// only freed), so a large image costs its size once, not twice, on the way.
Quelix::ByteVectorPtr TakeBlock(unsigned char* block, uint64_t size)
{
    // Slices of 8 MiB bound how much already-copied data stays resident in the source block before
    // its pages are handed back.
    const uint64_t kSlice = uint64_t(8) << 20;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    Quelix::ByteVectorPtr bytes;
    try {
        bytes = boost::make_shared<Quelix::ByteVector>();
        bytes->reserve(size_t(size));
        // First page boundary at or after the block start, so a partial page at the front is never
        // released. With a page of 4096 and a block at 0x1010, released starts at 0x2000. A page
        // size of 0 turns the releasing off.
        uintptr_t released = page > 0 ? (uintptr_t(block) + page - 1) / page * page : 0;
        for (uint64_t done = 0; done < size;) {
            const uint64_t n = std::min(kSlice, size - done);
            bytes->insert(bytes->end(), block + done, block + done + n);
            done += n;
            // Last page boundary inside the copied bytes. After the first 8 MiB from 0x1010, end
            // is 0x801000, so 0x2000 to 0x801000 is released and the page holding uncopied bytes
            // is kept.
            const uintptr_t end = page > 0 ? (uintptr_t(block) + uintptr_t(done)) / page * page : 0;
            if (end > released) {
                madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
                released = end;
            }
        }
    } catch (...) {
        qxic_free(block);
        throw;
    }
    qxic_free(block);
    return bytes;
}

}  // namespace

Qxic::Qxic() : handle_(qxic_create())
{
    // A failed create throws, so the destructor never sees a null handle.
    if (!handle_) throw QxicException(1, "Could not create object");
}

Qxic::~Qxic() { qxic_destroy(handle_); }

void Qxic::ReadImage(const unsigned char* data, uint64_t size) { check(qxic_read_image(handle_, data, size)); }

void Qxic::ReadImage(const Quelix::ByteVectorPtr& bytes)
{
    if (!bytes) raise(QXIC_E_NULL_POINTER);
    ReadImage(bytes->data(), bytes->size());
}

void Qxic::ReadRawImage(int32_t width, int32_t height, int32_t bits_per_pixel, const std::string& format,
                        const unsigned char* data, uint64_t size)
{
    check(qxic_read_raw_image(handle_, width, height, bits_per_pixel, format.c_str(), data, size));
}

void Qxic::ReadRawImage(int32_t width, int32_t height, int32_t bits_per_pixel, const std::string& format,
                        const Quelix::ByteVectorPtr& bytes)
{
    if (!bytes) raise(QXIC_E_NULL_POINTER);
    ReadRawImage(width, height, bits_per_pixel, format, bytes->data(), bytes->size());
}

int32_t Qxic::GetHeight()
{
    int32_t value = qxic_get_height(handle_);
    check(qxic_get_last_error(handle_));
    return value;
}

int32_t Qxic::GetWidth()
{
    int32_t value = qxic_get_width(handle_);
    check(qxic_get_last_error(handle_));
    return value;
}

int32_t Qxic::GetBpp()
{
    int32_t value = qxic_get_bpp(handle_);
    check(qxic_get_last_error(handle_));
    return value;
}

std::string Qxic::GetDecodeFormat()
{
    const char* name = qxic_get_decode_format(handle_);
    check(qxic_get_last_error(handle_));
    return name ? std::string(name) : std::string();
}

Quelix::ByteVectorPtr Qxic::WriteImage(const std::string& format)
{
    unsigned char* out = nullptr;
    uint64_t size = 0;
    int32_t code = qxic_write_image(handle_, format.c_str(), &out, &size);
    // The output pointer is freed on failure too, in case the codec set it before failing.
    if (code != 0) {
        qxic_free(out);
        raise(code);
    }
    // A success that yields no bytes is reported as a null pointer error, so callers never get an
    // empty image.
    if (size == 0 || !out) {
        qxic_free(out);
        raise(QXIC_E_NULL_POINTER);
    }
    return TakeBlock(out, size);
}

void Qxic::SetEncodeCompression(double value)
{
    qxic_set_encode_compression(handle_, value);
    check(qxic_get_last_error(handle_));
}

void Qxic::ChangeBpp(int32_t bits_per_pixel) { check(qxic_change_bpp(handle_, bits_per_pixel)); }

}  // namespace QxicApi
}  // namespace Quelix
