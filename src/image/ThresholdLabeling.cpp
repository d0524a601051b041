/*
 * Thresholds one channel of an image into an 8-bit mask, and numbers the 4- or 8-connected
 * components of a one-channel 8-bit mask. ThresholdImage checks a rectangle and then writes value
 * or 0 for each pixel, through the typed format dispatch. BW_Labeling makes one raster pass that
 * gives each foreground pixel a provisional label and records equivalences in LabelSets. It then
 * drops the components without a seed when seeds are given, renumbers the surviving sets densely
 * and writes the result.
 */
#include "image/ThresholdLabeling.h"

#include "core/RuntimeAssert.h"
#include "image/detail/Pixels.h"

#include <stdexcept>
#include <vector>

using namespace ImageDetail;

void ThresholdImage(Image& destination, const Image& source, double threshold, int mode, unsigned char value,
                    unsigned int sourceChannel, unsigned int destinationChannel, int x, int y, int width, int height,
                    bool useRegion)
{
    RUNTIME_ASSERT_DESC(source.isValid(), "ThresholdImage - Invalid source image provided");
    RUNTIME_ASSERT_DESC(destination.isValid(), "ThresholdImage - Invalid destination image provided");
    RUNTIME_ASSERT_DESC(sourceChannel < source.getChannelCount(),
                        "ThresholdImage - Invalid source image channel provided");
    RUNTIME_ASSERT_DESC(destinationChannel < destination.getChannelCount(),
                        "ThresholdImage - Invalid destination image channel provided");
    // A destination of any other format is left untouched without error, but only after the
    // validity and channel checks above have passed.
    if (destination.getFormat() != Image::FORMAT_8U) return;
    if (!useRegion) {
        x = 0;
        y = 0;
        width = static_cast<int>(source.getWidth());
        height = static_cast<int>(source.getHeight());
    }
    // An empty rectangle writes nothing and is not checked against the images.
    if (width < 1 || height < 1) return;
    // The sums are taken in 64 bits so that a large x plus width cannot wrap past the bounds
    // check. Without useRegion the whole source is checked against the destination, so a
    // destination smaller than the source throws.
    const long long right = static_cast<long long>(x) + width;
    const long long bottom = static_cast<long long>(y) + height;
    if (x < 0 || y < 0 || right > source.getWidth() || bottom > source.getHeight() || right > destination.getWidth() ||
        bottom > destination.getHeight())
        throw std::out_of_range("ThresholdImage - Region is outside of the images");

    const int inChannels = static_cast<int>(source.getChannelCount());
    const int outChannels = static_cast<int>(destination.getChannelCount());
    unsigned char* out = Pixels<unsigned char>(destination);
    DispatchFormat(source.getFormat(), [&](auto tag) {
        typedef typename decltype(tag)::type T;
        const T* in = Pixels<T>(source);
        for (int r = y; r < y + height; ++r) {
            const T* s = Row(in, source.getStride(), r) + static_cast<std::ptrdiff_t>(x) * inChannels + sourceChannel;
            unsigned char* d = Row(out, destination.getStride(), r) + static_cast<std::ptrdiff_t>(x) * outChannels +
                               destinationChannel;
            for (int c = 0; c < width; ++c, s += inChannels, d += outChannels) {
                const double sample = static_cast<double>(*s);
                // A NaN sample fails all three comparisons and writes 0.
                const bool set = mode < 0 ? sample <= threshold : mode == 0 ? sample == threshold : sample >= threshold;
                *d = set ? value : 0;
            }
        }
    });
}

namespace {

// Equivalence sets of provisional labels: every label points straight at its
// set's representative (the smallest label of the set), and each set is a list
// (next, -1 ends it) whose last member is kept at the representative.
struct LabelSets {
    // Index 0 is the background label and stays alone in its own set, so lookups of unlabelled
    // neighbours give 0. Provisional labels start at 1.
    std::vector<int> representative{0};
    std::vector<int> next{-1};
    std::vector<int> last{0};

    // Opens a singleton set for the next label, which is larger than every label created before
    // it.
    int create()
    {
        const int n = static_cast<int>(representative.size());
        representative.push_back(n);
        next.push_back(-1);
        last.push_back(n);
        return n;
    }

    // Precondition: a and b are two different representatives, which every caller checks. Every
    // member of the larger label's set is repointed at the smaller label, and the absorbed list is
    // linked after the kept set's last member, so each representative stays the smallest member of
    // its set. The cost grows with the size of the absorbed set.
    void merge(int a, int b)
    {
        const int keep = a < b ? a : b;
        const int gone = a < b ? b : a;
        for (int m = gone; m != -1; m = next[m]) representative[m] = keep;
        next[last[keep]] = gone;
        last[keep] = last[gone];
    }
};

}  // namespace

unsigned int BW_Labeling(Image& destination, const Image& sourceImage, LabelingType type, Array<Pair<int>>* seeds)
{
    RUNTIME_ASSERT_DESC(
        sourceImage.isValid() && sourceImage.getChannelCount() == 1 && sourceImage.getFormat() == Image::FORMAT_8U,
        "BW_Labeling - Invalid source image format");
    RUNTIME_ASSERT_DESC(type == LABELING_8_CONNECTED || type == LABELING_4_CONNECTED,
                        "BW_Labeling - Invalid LabelingType parameter");
    const int width = static_cast<int>(sourceImage.getWidth());
    const int height = static_cast<int>(sourceImage.getHeight());
    // Seeds are checked before the destination is reshaped, so a bad seed leaves the destination
    // as it was.
    if (seeds)
        for (unsigned int i = 0; i < seeds->getCount(); ++i) {
            const Pair<int>& seed = (*seeds)[i];
            if (seed.first < 0 || seed.second < 0 || seed.first >= width || seed.second >= height)
                throw std::out_of_range("BW_Labeling - Seed point is outside of source image");
        }
    // The recreate below would free the source's pixels if the caller passed the same image for
    // both.
    UnaliasedSource unaliased(destination, sourceImage);
    const Image& source = unaliased.get();
    destination.recreate(source.getWidth(), source.getHeight(), Image::FORMAT_32S, 1);

    // Provisional labels inside a one-pixel frame of background.
    const std::ptrdiff_t W = static_cast<std::ptrdiff_t>(width) + 2;
    // The frame of zeros lets row[x - 1], above[x - 1] and above[x + 1] at the image edges read
    // background instead of reaching outside the row.
    std::vector<int> labels(static_cast<size_t>(W) * (height + 2), 0);
    LabelSets sets;
    const unsigned char* in = Pixels<unsigned char>(source);
    for (int y = 0; y < height; ++y) {
        const unsigned char* s = Row(in, source.getStride(), y);
        int* row = labels.data() + (y + 1) * W + 1;
        const int* above = row - W;
        for (int x = 0; x < width; ++x) {
            if (s[x] == 0) continue;
            // Neighbours are read through representative because labels already written may since
            // have been merged.
            const int U = sets.representative[above[x]];
            const int L = sets.representative[row[x - 1]];
            int label;
            // Example, 4-connected, with rows "1 0 1" and "1 1 1": the top row creates labels 1
            // and 2. The last pixel of the second row finds U = 2 and L = 1 and merges them into
            // 1, so the result is one component.
            if (type == LABELING_4_CONNECTED) {
                if (U != 0) {
                    label = U;
                    if (L != 0 && L != U) sets.merge(U, L);
                } else if (L != 0) {
                    label = L;
                } else {
                    label = sets.create();
                }
            } else {
                const int D = sets.representative[above[x - 1]];
                const int R = sets.representative[above[x + 1]];
                // In 8-connectivity the pixel above touches the left, upper-left and upper-right
                // neighbours, so they already share its set. Only left with upper-right, or
                // upper-left with upper-right, can meet for the first time here, since those pairs
                // are not neighbours of each other.
                if (U != 0) {
                    label = U;
                } else if (L != 0) {
                    label = L;
                    if (R != 0 && R != L) sets.merge(L, R);
                } else if (D != 0) {
                    label = D;
                    if (R != 0 && R != D) sets.merge(D, R);
                } else if (R != 0) {
                    label = R;
                } else {
                    label = sets.create();
                }
            }
            row[x] = label;
        }
    }

    std::vector<int>& representative = sets.representative;
    const int n = static_cast<int>(representative.size());
    if (seeds) {
        std::vector<char> marked(n, 0);
        for (unsigned int i = 0; i < seeds->getCount(); ++i) {
            const Pair<int>& seed = (*seeds)[i];
            // A seed on a background pixel marks label 0, which the loop below never reads.
            marked[representative[labels[(seed.second + 1) * W + seed.first + 1]]] = 1;
        }
        // A representative is never larger than its members, so it is visited before them, and the
        // whole set is judged by one mark.
        for (int i = 1; i < n; ++i)
            if (!marked[representative[i]]) representative[i] = 0;
    }
    std::vector<int> final(n, 0);
    int count = 0;
    // Because representative[i] <= i, the final number of the representative is already filled in.
    // The smallest label of a set was created at the component's first pixel in raster order, so
    // count numbers components in that order. Dropped labels point at 0 and map to final[0], which
    // is 0.
    for (int i = 1; i < n; ++i) final[i] = representative[i] == i ? ++count : final[representative[i]];

    int* out = Pixels<int>(destination);
    for (int y = 0; y < height; ++y) {
        int* d = Row(out, destination.getStride(), y);
        const int* row = labels.data() + (y + 1) * W + 1;
        for (int x = 0; x < width; ++x) d[x] = final[row[x]];
    }
    return static_cast<unsigned int>(count);
}
