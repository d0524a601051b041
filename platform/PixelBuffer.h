// Camera frames in memory (the role of CoreVideo pixel buffers and CoreMedia
// sample buffers): 32-bit BGRA pixels in rows of bytesPerRow bytes, which may be
// longer than width x 4 (row padding, as camera drivers hand frames out).
//
// Thread safety: lock/unlock and the getters may be called from any thread; the
// pixels are written only by the maker of the buffer, before it is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform {

class PixelBuffer {
public:
    static constexpr uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'
    static constexpr int kSuccess = 0;
    static constexpr int kErrorNotLocked = -6661;

    // A width x height BGRA buffer whose rows are bytesPerRow bytes long (0: width x
    // 4; a smaller value is raised to width x 4); padding bytes hold `padByte`.
    static std::shared_ptr<PixelBuffer> create(int width, int height, size_t bytesPerRow = 0, uint8_t padByte = 0xCD);
    // A buffer with the given description and `dataSize` bytes, whatever they add up
    // to: what a faulty driver might deliver (for tests of the readers).
    static std::shared_ptr<PixelBuffer> createRaw(int width, int height, size_t bytesPerRow, size_t dataSize);
    // Copies tightly packed BGRA pixels (width x 4 bytes a row) into a new buffer
    // with rows of bytesPerRow bytes.
    static std::shared_ptr<PixelBuffer> fromPackedBgra(const uint8_t* pixels, int width, int height,
                                                       size_t bytesPerRow = 0);

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t pixelFormat() const { return kPixelFormat32BGRA; }
    size_t dataSize() const { return data_.size(); }

    // Locks may nest; the base address is valid only while the buffer is locked.
    int lockBaseAddress(unsigned flags = 0);
    int unlockBaseAddress(unsigned flags = 0);
    bool isLocked() const;
    // Null while the buffer is not locked, or when it has no bytes.
    uint8_t* baseAddress();
    // Writable pixels for the maker of the buffer (no lock needed).
    uint8_t* mutableBytes() { return data_.empty() ? nullptr : data_.data(); }
    uint8_t* row(int y) { return mutableBytes() + static_cast<size_t>(y) * bytesPerRow_; }

private:
    PixelBuffer(int width, int height, size_t bytesPerRow, size_t dataSize, uint8_t fill);

    int width_;
    int height_;
    size_t bytesPerRow_;
    std::vector<uint8_t> data_;
    mutable std::mutex mutex_;
    int locks_ = 0;
};

// One delivered frame: its pixel buffer (none for a buffer that carries no image,
// such as a dropped-frame marker) and its presentation time in seconds.
struct SampleBuffer {
    std::shared_ptr<PixelBuffer> imageBuffer;
    double presentationTime = 0.0;
};

// Row padding that the camera stand-in gives its frames: rows rounded up to 64
// bytes plus one further 64-byte block (640 pixels: 2,624 bytes a row).
size_t paddedBytesPerRow(int width);

}  // namespace Platform
