// Private helpers of the frame conversions: the quarter-turn pixel walk shared
// by the converting steps and the in-place turns, and frame-size arithmetic.
// Not part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace FrameDetail {

// Copies one pixel: bytes O0, O1, O2 of the source pixel, in that order.
template <int O0, int O1, int O2> struct PickThree {
    void operator()(uint8_t* __restrict d, const uint8_t* __restrict s) const
    {
        const uint8_t a = s[O0], b = s[O1], c = s[O2];
        d[0] = a;
        d[1] = b;
        d[2] = c;
    }
};

// Copies one pixel of n bytes unchanged.
struct CopyBytes {
    size_t n;
    void operator()(uint8_t* d, const uint8_t* s) const { std::memcpy(d, s, n); }
};

// Writes the W x H source turned clockwise by rotation (0, 90, 180 or 270) in
// result order; result pixel (r, c) takes the source pixel the turn names.
// False for any other rotation, with nothing written.
template <typename Copy>
bool TurnPass(const uint8_t* src, size_t srcStep, uint8_t* dst, size_t dstStep, size_t W, size_t H, int rotation,
              Copy copy)
{
    switch (rotation) {
    case 0: {
        const size_t n = W * H;
        for (size_t i = 0; i < n; i++) copy(dst + i * dstStep, src + i * srcStep);
        return true;
    }
    case 90:  // H wide, W tall; the top row is the source's left column read upwards
        for (size_t r = 0; r < W; r++) {
            uint8_t* d = dst + r * H * dstStep;
            for (size_t c = 0; c < H; c++) copy(d + c * dstStep, src + ((H - 1 - c) * W + r) * srcStep);
        }
        return true;
    case 180:
        for (size_t i = 0; i < W * H; i++) copy(dst + (W * H - 1 - i) * dstStep, src + i * srcStep);
        return true;
    case 270:  // H wide, W tall; (r, c) takes row c, column W - 1 - r
        for (size_t r = 0; r < W; r++) {
            uint8_t* d = dst + r * H * dstStep;
            for (size_t c = 0; c < H; c++) copy(d + c * dstStep, src + (c * W + (W - 1 - r)) * srcStep);
        }
        return true;
    default: return false;
    }
}

// W * H * bytes, or false when it does not fit in size_t.
inline bool FrameBytes(size_t W, size_t H, size_t bytes, size_t* out)
{
    const size_t max = std::numeric_limits<size_t>::max();
    if (W != 0 && H > max / W) return false;
    if (bytes != 0 && W * H > max / bytes) return false;
    *out = W * H * bytes;
    return true;
}

}  // namespace FrameDetail
