/*
 * Builds grey-level histograms of interleaved 8-bit buffers, turns them into equalising lookup
 * tables and remaps images through 256-entry tables. For 8-bit data, Equalize runs BuildHistogram,
 * MapHistogram and Scramble channel by channel, reusing one count array and one table. Other
 * element types are equalised by sorting each channel's sample offsets by value and giving equal
 * shares of the ranks to the 256 output levels. ScrambleImage and EqualizeImage are the
 * Image-level entry points: they check the source, shape the destination and hand raw buffers to
 * the routines above. ClipHistogram works on counts alone and is not called here.
 */
#include "image/Histograms.h"

#include "core/RuntimeAssert.h"
#include "image/ImageCopy.h"
#include "image/detail/Pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace ImageDetail;

// Each channel gets its own block, zeroed just before it is counted, and values outside lo..hi are
// skipped. An empty region still zeroes all blocks, but channels < 1 or lo > hi returns before
// anything is written.
void Histogram(unsigned int* counts, unsigned char const* pixels, int, int, int channels, int stride, int x, int y,
               int width, int height, int lo, int hi)
{
    if (channels < 1 || lo > hi) return;
    const int bins = hi - lo + 1;
    if (width <= 0 || height <= 0) {
        std::memset(counts, 0, sizeof(unsigned int) * static_cast<size_t>(bins) * channels);
        return;
    }
    // Moves to the region's first sample: y whole rows of stride bytes, then x pixels of
    // `channels` bytes each.
    const unsigned char* start =
        pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
    for (int c = 0; c < channels; ++c) {
        unsigned int* block = counts + static_cast<size_t>(c) * bins;
        std::memset(block, 0, sizeof(unsigned int) * bins);
        for (int r = 0; r < height; ++r) {
            const unsigned char* p = start + static_cast<std::ptrdiff_t>(r) * stride + c;
            for (int k = 0; k < width; ++k, p += channels) {
                const int v = *p;
                if (v >= lo && v <= hi) ++block[v - lo];
            }
        }
    }
}

// total counts only values inside lo..hi. With lo = 1, zeros are neither binned nor counted, so
// they do not weigh in the table built from this total.
int BuildHistogram(unsigned int* counts, unsigned char const* pixels, int width, int height, int step, int stride,
                   unsigned char lo, unsigned char hi)
{
    if (lo > hi) return 0;
    std::memset(counts, 0, sizeof(unsigned int) * (hi - lo + 1));
    if (height < 1 || width < 1) return 0;
    int total = 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* p = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, p += step) {
            const unsigned char v = *p;
            if (v >= lo && v <= hi) {
                ++counts[v - lo];
                ++total;
            }
        }
    }
    return total;
}

void MapHistogram(unsigned char* table, unsigned int const* counts, int n, unsigned char low, unsigned char high,
                  unsigned int total)
{
    if (n < 1) return;
    int last = 0;
    for (int i = n - 1; i >= 1; --i)
        if (counts[i] != 0) {
            last = i;
            break;
        }
    int first = n;
    for (int i = 0; i < n; ++i)
        if (counts[i] != 0) {
            first = i;
            break;
        }
    for (int i = 0; i < first; ++i) table[i] = low;
    if (first < last) {
        // D is 2·total − counts[first] − counts[last]. This makes the term in the loop 0 at the
        // first bin, and it reaches exactly D at the last bin when total matches the counts. first
        // therefore maps to low and last to high.
        const std::int32_t D = static_cast<std::int32_t>(2u * total - counts[first] - counts[last]);
        const double e = static_cast<double>(high - low) / D;
        double S = 0.0;
        for (int i = first; i < last; ++i) {
            const double v = std::floor(
                e * (2.0 * S + static_cast<double>(counts[i]) - static_cast<double>(counts[first])) + low + 0.5);
            // A total that does not match the counts must not turn into an
            // unconvertible value.
            const double capped = std::isnan(v) ? low : std::max(0.0, std::min(v, static_cast<double>(high)));
            table[i] = static_cast<unsigned char>(capped);
            S += counts[i];
        }
        for (int i = last; i < n; ++i) table[i] = high;
    } else if (first < n) {
        for (int i = first; i < n; ++i) table[i] = high;
    }
    // Pins both ends whatever the counts. When bin 0 is the only occupied bin, the branch above
    // has set every entry to high, and this puts entry 0 back to low.
    table[0] = low;
    table[n - 1] = high;
}

// Worked example: bins 4, limit 10, counts {20, 2, 2, 2}. The excess is 10 and the increment 2,
// giving {10, 4, 4, 4} with 4 left over. The round-robin pass then adds one count each to bins 1,
// 2, 3 and then 1, ending at {10, 6, 5, 5}, which keeps the sum of 26.
void ClipHistogram(unsigned int* counts, unsigned int bins, unsigned int limit)
{
    if (bins == 0) return;
    unsigned int excess = 0;
    for (unsigned int i = 0; i < bins; ++i)
        if (counts[i] > limit) excess += counts[i] - limit;
    const unsigned int increment = excess / bins;
    // Bins already within increment of the limit are raised only to the limit, and what they did
    // not take stays in excess for the pass below.
    const unsigned int upper = limit - increment;
    for (unsigned int i = 0; i < bins; ++i) {
        if (counts[i] > limit) {
            counts[i] = limit;
        } else if (counts[i] > upper) {
            excess -= limit - counts[i];
            counts[i] = limit;
        } else {
            counts[i] += increment;
            excess -= increment;
        }
    }
    // Spreads the remainder one count at a time, striding bins / excess so it lands evenly, and
    // restarts from later offsets. The pass stops once no bin below the limit is left to grow.
    while (excess > 0) {
        bool grew = false;
        for (unsigned int start = 0; start < bins && excess > 0; ++start) {
            const unsigned int step = std::max(1u, bins / excess);
            for (unsigned int i = start; i < bins && excess > 0; i += step) {
                if (counts[i] < limit) {
                    ++counts[i];
                    --excess;
                    grew = true;
                }
            }
        }
        if (!grew) break;
    }
}

void Scramble(unsigned char* destination, unsigned char const* source, unsigned char const* table, int width,
              int height, int step, int sourceStride, int destinationStride)
{
    // Each sample is read before its destination is written, so source and destination may be the
    // same buffer.
    if (width <= 0) return;
    for (int y = 0; y < height; ++y) {
        const unsigned char* s = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
        unsigned char* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride;
        for (int k = 0; k < width; ++k, s += step, d += step) *d = table[*s];
    }
}

void ScrambleImage(Image& destination, Image const& source, unsigned char const* table)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "ScrambleImage - Invalid source image provided");
    RUNTIME_ASSERT_DESC(source.getFormat() == Image::FORMAT_8U, "ScrambleImage - image format must be 8U");
    AdaptImage(destination, source, true, true, true);
    // Every channel is remapped, so no sample of the destination is left unwritten.
    const int channels = static_cast<int>(source.getChannelCount());
    const unsigned char* in = Pixels<unsigned char>(source);
    unsigned char* out = Pixels<unsigned char>(destination);
    for (int c = 0; c < channels; ++c)
        Scramble(out + c, in + c, table, static_cast<int>(source.getWidth()), static_cast<int>(source.getHeight()),
                 channels, static_cast<int>(source.getStride()), static_cast<int>(destination.getStride()));
}

namespace ImageTemplates {

template <class T>
void Equalize(unsigned char* destination, const T* source, int width, int height, int channels, int sourceStride,
              int destinationStride, bool ignoreZero)
{
    if (!destination || !source) return;
    if constexpr (std::is_same<T, unsigned char>::value) {
        // With ignoreZero, counting starts at level 1 and the table is filled from entry 1 on.
        // Entry 0 stays 0, so zero samples come out as 0.
        const int lo = ignoreZero ? 1 : 0;
        unsigned int counts[256];
        unsigned char table[256];
        table[0] = 0;
        for (int c = 0; c < channels; ++c) {
            const int total = BuildHistogram(counts, source + c, width, height, channels, sourceStride,
                                             static_cast<unsigned char>(lo), 255);
            MapHistogram(table + lo, counts, 256 - lo, static_cast<unsigned char>(lo), 255,
                         static_cast<unsigned int>(total));
            Scramble(destination + c, source + c, table, width, height, channels, sourceStride, destinationStride);
        }
    } else {
        if (width <= 0 || height <= 0 || channels <= 0) return;
        const std::uint64_t N = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const std::uint64_t lastIndex =
            static_cast<std::uint64_t>(sourceStride / static_cast<int>(sizeof(T))) * (height - 1) +
            static_cast<std::uint64_t>(width) * channels;
        // Sample offsets are held as 32-bit indices, so both the farthest offset and the index
        // list must fit in 32 bits.
        if (lastIndex > std::numeric_limits<std::uint32_t>::max() ||
            N * channels > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("EqualizeImage - image too large");
        const std::ptrdiff_t s = sourceStride / static_cast<int>(sizeof(T));
        std::unique_ptr<std::uint32_t[]> indices(new std::uint32_t[N * channels]);
        // NaN ranks after every number, so the order stays a strict weak order.
        auto less = [source](std::uint32_t a, std::uint32_t b) {
            const T va = source[a];
            const T vb = source[b];
            if constexpr (std::is_floating_point<T>::value) {
                if (std::isnan(va)) return false;
                if (std::isnan(vb)) return true;
            }
            return va < vb;
        };
        for (int c = 0; c < channels; ++c) {
            std::uint32_t* list = indices.get() + N * c;
            std::uint64_t i = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    list[i++] = static_cast<std::uint32_t>(y * s + static_cast<std::ptrdiff_t>(x) * channels + c);
            // The ordering of equal values is not fixed by std::sort, so equal samples may land on
            // neighbouring levels.
            std::sort(list, list + N, less);
            for (std::uint64_t j = 0; j < 256; ++j) {
                // Level j takes ranks from round(j·N/256) to round((j+1)·N/256). With N = 100,
                // level 0 gets none and level 1 gets rank 0. Level 255 ends at N, so every rank is
                // written once.
                const std::uint64_t from = (j * N + 128) / 256;
                const std::uint64_t to = ((j + 1) * N + 128) / 256;
                for (std::uint64_t k = from; k < to; ++k) {
                    const std::uint32_t index = list[k];
                    // Turns the element offset back into row and pixel. This relies on the stride
                    // covering at least width·channels elements.
                    const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(index) / s;
                    const std::ptrdiff_t x = (static_cast<std::ptrdiff_t>(index) - y * s) / channels;
                    Row(destination, destinationStride, y)[x * channels + c] = static_cast<unsigned char>(j);
                }
            }
        }
    }
}

template void Equalize<unsigned char>(unsigned char*, const unsigned char*, int, int, int, int, int, bool);
template void Equalize<short>(unsigned char*, const short*, int, int, int, int, int, bool);
template void Equalize<unsigned short>(unsigned char*, const unsigned short*, int, int, int, int, int, bool);
template void Equalize<int>(unsigned char*, const int*, int, int, int, int, int, bool);
template void Equalize<float>(unsigned char*, const float*, int, int, int, int, int, bool);
template void Equalize<double>(unsigned char*, const double*, int, int, int, int, int, bool);

}  // namespace ImageTemplates

void EqualizeImage(Image& destination, Image const& sourceImage, bool ignoreZero)
{
    RUNTIME_ASSERT_DESC(sourceImage.isValid(), "EqualizeImage - Invalid source image provided");
    // The source is taken before recreate(), which releases and reallocates the destination
    // whenever its shape or format differs.
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_8U, source.getChannelCount());
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        ImageTemplates::Equalize(Pixels<unsigned char>(destination), Pixels<T>(source),
                                 static_cast<int>(source.getWidth()), static_cast<int>(source.getHeight()),
                                 static_cast<int>(source.getChannelCount()), static_cast<int>(source.getStride()),
                                 static_cast<int>(destination.getStride()), ignoreZero);
    });
}
