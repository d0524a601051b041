/*
 * Owns a frame's bytes in one vector sized at construction. create and fromPackedBgra make rows of
 * at least width x 4 bytes, while createRaw keeps any description and size. Readers bracket access
 * with lockBaseAddress and unlockBaseAddress, which keep a nesting count under the mutex.
 * baseAddress gives the bytes only while that count is above zero.
 */
#include "PixelBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Platform {

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow, size_t dataSize, uint8_t fill)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), data_(dataSize, fill)
{}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, size_t bytesPerRow, uint8_t padByte)
{
    if (width <= 0 || height <= 0) throw std::invalid_argument("PixelBuffer::create - empty size");
    // Width 3 with bytesPerRow 0 or 10 gets 12-byte rows.
    size_t tight = static_cast<size_t>(width) * 4;
    bytesPerRow = std::max(bytesPerRow, tight);
    return std::shared_ptr<PixelBuffer>(
        new PixelBuffer(width, height, bytesPerRow, bytesPerRow * static_cast<size_t>(height), padByte));
}

std::shared_ptr<PixelBuffer> PixelBuffer::createRaw(int width, int height, size_t bytesPerRow, size_t dataSize)
{
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, bytesPerRow, dataSize, 0));
}

std::shared_ptr<PixelBuffer> PixelBuffer::fromPackedBgra(const uint8_t* pixels, int width, int height,
                                                         size_t bytesPerRow)
{
    auto buffer = create(width, height, bytesPerRow);
    size_t tight = static_cast<size_t>(width) * 4;
    // Only the first width x 4 bytes of each row are copied; the padding keeps create's fill byte.
    for (int y = 0; y < height; ++y) std::memcpy(buffer->row(y), pixels + static_cast<size_t>(y) * tight, tight);
    return buffer;
}

int PixelBuffer::lockBaseAddress(unsigned)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++locks_;
    return kSuccess;
}

int PixelBuffer::unlockBaseAddress(unsigned)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unmatched unlock is refused, so the count never goes below zero.
    if (locks_ == 0) return kErrorNotLocked;
    --locks_;
    return kSuccess;
}

bool PixelBuffer::isLocked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return locks_ > 0;
}

uint8_t* PixelBuffer::baseAddress()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (locks_ == 0 || data_.empty()) return nullptr;
    return data_.data();
}

size_t paddedBytesPerRow(int width)
{
    size_t tight = static_cast<size_t>(width) * 4;
    // Width 100: 400 bytes round up to 448, plus 64 gives 512.
    return (tight + 63) / 64 * 64 + 64;
}

}  // namespace Platform
