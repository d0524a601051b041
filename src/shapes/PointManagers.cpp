/*
 * Finds landmark positions for shape fitting by scoring candidate pixels around each landmark: a
 * candidate's score is the dot product of a local histogram descriptor, taken cell by cell over a
 * grid of squares, with the finder's stored mean. PM_GradientHistogram builds descriptors from a
 * quantised gradient image and PM_LBP from a local-binary-pattern code image; each holds one
 * finder per landmark, and PM_Mixed combines several managers. setCurrentImage rebuilds a
 * manager's code image, starts a new DescriptorTable generation and invalidates its cached square
 * sums, so it must precede optimizeShape. Finders score from per-corner square sums where the
 * geometry allows, otherwise from descriptors written into the table, and keep each score in a
 * per-finder ScoreCache.
 */
#include "shapes/PointManagers.h"

#include "core/VectorMath.h"
#include "core/XMLElement.h"
#include "features/ImageAnalyzers.h"
#include "image/Histograms.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"
#include "image/ImageGradient.h"
#include "shapes/Shape2D.h"
#include "core/MathConstants.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Rounds a value count up to a multiple of 16, so 8 bins on 3 by 3 squares (72 values) give 80. A
// padded size above 2^31 - 1 is refused, since lengths are later passed on as int.
uint32_t padded(uint64_t n)
{
    const uint64_t p = (n + 15) / 16 * 16;
    if (p > 0x7FFFFFFFu) throw std::invalid_argument("point finder descriptor too large");
    return uint32_t(p);
}

// 16-byte aligned float arrays, zero-filled.
struct AlignedFloats {
    float* data = nullptr;
    explicit AlignedFloats(uint32_t n = 0)
    {
        if (n) {
            data = static_cast<float*>(aligned_malloc(size_t(n) * sizeof(float), 16));
            if (!data) throw std::bad_alloc();
            std::memset(data, 0, size_t(n) * sizeof(float));
        }
    }
    ~AlignedFloats() { aligned_free(data); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
};

// Allocates `length` zeroed floats and copies at most `copy` of them from `source`, so a mean
// shorter than the padded length ends in zero weights; a null source or zero copy gives all zeros,
// and a zero length returns null without allocating.
float* copyFloats(const float* source, uint32_t copy, uint32_t length)
{
    float* p = nullptr;
    if (length) {
        p = static_cast<float*>(aligned_malloc(size_t(length) * sizeof(float), 16));
        if (!p) throw std::bad_alloc();
        std::memset(p, 0, size_t(length) * sizeof(float));
        if (source && copy) std::memcpy(p, source, size_t(std::min(copy, length)) * sizeof(float));
    }
    return p;
}

// One finder's scores by pixel for the table generation at hand: the searches
// of a fit come back to the same candidates iteration after iteration, and a
// score is the same dot product each time.
class ScoreCache {
public:
    // The stored score of pixel `key`, or null; forgets everything when the
    // generation changed.
    const float* find(uint64_t generation, uint32_t key)
    {
        if (generation != generation_) {
            // Only the slots in use are cleared.
            generation_ = generation;
            for (uint32_t at : taken_) slots_[at] = Slot{};
            taken_.clear();
            used_ = 0;
        }
        // An empty table has no mask to probe with; the first put() grows it to 256 slots.
        if (slots_.empty()) return nullptr;
        // slotOf stops at the key's slot or at the first free one, so a free slot means the key
        // was never stored in this generation.
        const Slot& slot = slots_[slotOf(key)];
        return slot.key ? &slot.score : nullptr;
    }
    // Asks the processor to fetch the slot where `key` starts its probe.
    void prefetch(uint64_t generation, uint32_t key) const
    {
        // Only the start of the probe is fetched; nothing is fetched when the generation is about
        // to change, since find() will clear the slots anyway.
        if (generation != generation_ || slots_.empty()) return;
        __builtin_prefetch(&slots_[size_t((key + 1u) * 2654435761u) & (slots_.size() - 1)]);
    }
    // Stores the score of a pixel that find() did not have.
    void put(uint32_t key, float score)
    {
        // The table grows before it would pass half full (256 slots hold at most 128 keys), which
        // keeps a free slot on every probe path so slotOf always ends. The key must be absent:
        // call put() after a miss of find() in the same generation, since a second put of one key
        // would count it twice.
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const size_t at = slotOf(key);
        slots_[at] = Slot{key + 1u, score};
        taken_.push_back(uint32_t(at));
        ++used_;
    }

private:
    struct Slot {
        uint32_t key = 0;  // pixel index + 1; 0 marks a free slot
        float score = 0;
    };
    // Linear probing from a multiplicative hash of key + 1; the mask works because the size is
    // always a power of two (256, then doubling).
    size_t slotOf(uint32_t key) const
    {
        const size_t mask = slots_.size() - 1;
        size_t at = size_t((key + 1u) * 2654435761u) & mask;
        while (slots_[at].key && slots_[at].key != key + 1u) at = (at + 1) & mask;
        return at;
    }
    // Reinserts every stored slot into a table twice the size (at least 256) and rebuilds the list
    // of slots in use; the generation is unchanged.
    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(std::max<size_t>(256, old.size() * 2), Slot{});
        taken_.clear();
        used_ = 0;
        for (const Slot& slot : old)
            if (slot.key) {
                const size_t at = slotOf(slot.key - 1u);
                slots_[at] = slot;
                taken_.push_back(uint32_t(at));
                ++used_;
            }
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> taken_;  // the slots in use
    size_t used_ = 0;
    // All ones, so that the first find() with any other generation starts from a reset.
    uint64_t generation_ = ~uint64_t(0);
};

// Space-separated %g values, so {1, 0.5, 0} gives "1 0.5 0"; the padded tail of a mean is written
// too.
std::string joinFloats(const float* values, uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", double(values[i]));
        if (i) s += ' ';
        s += buffer;
    }
    return s;
}

// Runs every finder on the unchanged shape, then moves the landmarks.
template <class Finders> void optimizeWith(const Finders& finders, Shape2D& shape)
{
    // Finders whose landmark lies beyond the shape's points are skipped and add no result.
    std::vector<std::pair<uint32_t, Point2D>> results;
    for (const auto& entry : finders) {
        IPointFinder& finder = *entry.second;
        if (finder.index >= shape.getPointCount()) continue;
        Point2D result;
        finder.findPoint(shape.getPoint(finder.index), shape.getNormal(finder.index), result);
        results.emplace_back(finder.index, result);
    }
    for (const auto& r : results) shape.setPoint(r.first, r.second);
}

// Returns the image the descriptors should come from: the input itself without preprocessing, else
// the transformed copy, which `holder` owns and which must outlive the returned pointer. The
// const_cast only serves the return type; callers keep the result as const.
Image* applyPreprocessing(IImageTransformer* preprocessing, Image const& image, AutoIObjectPtr<Image>& holder)
{
    if (!preprocessing) return const_cast<Image*>(&image);
    holder = preprocessing->applyTransform(image);
    if (!holder) throw std::invalid_argument("Invalid null pointer dereferentiation");
    return holder.get();
}

// The pieces both descriptor managers share, over their landmark-to-finder maps.
template <class Finders> IPointFinder* finderOf(const Finders& finders, unsigned int landmark)
{
    // Null when no finder was added for that landmark.
    auto it = finders.find(int(landmark));
    return it == finders.end() ? nullptr : it->second.get();
}

// Each entry goes, as a copy, to the finder of the landmark it names.
template <class Finders> void routeParameters(Finders& finders, ShapeSearchParameters const& parameters)
{
    // An entry goes by its ID, not by its position; IDs without a finder are ignored, and a later
    // entry for the same landmark overwrites an earlier one.
    for (uint32_t i = 0; i < parameters.getCount(); ++i) {
        auto it = finders.find(int(parameters[i]->getID()));
        if (it != finders.end()) it->second->setParameters(*parameters[i]);
    }
}

// Clears the field and copies at most 1023 characters, so it always ends in a zero byte; a null
// folder leaves it empty.
void storeFolder(char (&field)[1024], char const* folder)
{
    std::memset(field, 0, sizeof field);
    if (folder) std::strncpy(field, folder, sizeof field - 1);
}

// The old transformer is destroyed, and the new one's ownership is taken from the holder.
void replacePreprocessing(IImageTransformer*& slot, AutoIObjectPtr<IImageTransformer>& transformer)
{
    if (slot) slot->destroy();
    slot = transformer.release();
}

// One landmark search, shared by the finders of both descriptor managers: the
// candidates around the start, each scored by `scoreOf` (the dot product of its
// descriptor with the mean), scores kept per pixel for the image at hand.
// `inside` is the finder's window test, `threshold` the score to beat; the first
// of equal best scores wins and no qualifying candidate leaves the start.
template <class Inside, class ScoreOf>
void findBestCandidate(PointSearchParameters& parameters, const DescriptorTable& table, ScoreCache& scores,
                       float threshold, Point2D const& start, Vector2D const& normal, Point2D& result, Inside inside,
                       ScoreOf scoreOf)
{
    result = start;
    const uint32_t n = parameters.getIndicesCount();
    if (n == 0) return;
    // Offsets are placed around the start rounded to the pixel, scaled by the edge and turned by
    // the normal's angle less a quarter turn, so an offset (0, 1) points along the normal: for a
    // normal (1, 0) it lands one edge to the right. The turn applies only when the parameters use
    // the normal.
    parameters.transform(int(std::floor(start.x + 0.5)), int(std::floor(start.y + 0.5)), parameters.getEdge(),
                         std::atan2(normal.y, normal.x) - Quelix::kPi / 2);
    const int W = int(table.width()), H = int(table.height());
    // Scores start below any float, so the threshold alone decides whether a candidate qualifies;
    // the result is the candidate's whole pixel, not the sub-pixel start.
    float best = -FLT_MAX;
    // The score slots of candidates a few steps ahead are fetched early: the
    // caches of all finders together outgrow the processor's nearer caches.
    constexpr uint32_t kAhead = 6;
    auto prefetch = [&](uint32_t i) {
        int X, Y;
        parameters.getOffset(i, &X, &Y);
        // Candidates with a negative coordinate are not prefetched; their key would wrap, and they
        // fail the window test anyway.
        if (X >= 0 && Y >= 0) scores.prefetch(table.generation(), uint32_t(Y) * uint32_t(W) + uint32_t(X));
    };
    // The first kAhead candidates are fetched before the loop; each step then fetches the one
    // kAhead further on.
    for (uint32_t i = 0; i < n && i < kAhead; ++i) prefetch(i);
    for (uint32_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch(i + kAhead);
        int X, Y;
        parameters.getOffset(i, &X, &Y);
        // Candidates whose window would leave the image are skipped before a key is formed, so
        // every key stays below width times height.
        if (!inside(X, Y, W, H)) continue;
        const uint32_t key = uint32_t(Y) * uint32_t(W) + uint32_t(X);
        float score;
        // A hit reuses the score from an earlier search on this image; a miss computes the score
        // and stores it under the generation that find() has just checked.
        if (const float* known = scores.find(table.generation(), key)) {
            score = *known;
        } else {
            score = scoreOf(X, Y);
            scores.put(key, score);
        }
        if (score > threshold && score > best) {
            best = score;
            result = Point2D{double(X), double(Y)};
        }
    }
}

// The score through the manager's descriptor table: a descriptor is written once
// per pixel (into a scratch buffer when the pool is exhausted), then dotted.
template <class Describe>
float tableScore(DescriptorTable& table, std::vector<int>& scratch, uint32_t length, const float* mean, int X, int Y,
                 Describe describe)
{
    // The entry table is built on the first score after a new image, and a descriptor already in
    // the table is only dotted again.
    table.prepare();
    const int* d = table.get(X, Y);
    if (!d) {
        int* fresh = table.allocate(X, Y, length);
        // With the pool exhausted, the scratch buffer takes the descriptor; the table does not
        // remember it, so a later miss for that pixel writes it again, though its score stays in
        // the finder's cache.
        if (!fresh) {
            scratch.resize(length);
            fresh = scratch.data();
        }
        describe(fresh, X, Y);
        d = fresh;
    }
    return ScalarProduct(d, mean, int(length));
}
}  // namespace

// ---------------------------------------------------------------- search parameters

PointSearchParameters* PointSearchParameters::create() { return new PointSearchParameters(); }
void PointSearchParameters::destroy() { delete this; }
PointSearchParameters* PointSearchParameters::clone() const { return new PointSearchParameters(*this); }

// Stores the offset as given and, until transform() runs, its rounded form as the integer
// position: (1.5, -1.5) gives (2, -1). Each growth reserves room for 50 more offsets (100
// doubles).
void PointSearchParameters::addIndices(double x, double y)
{
    if (offsets_.size() == offsets_.capacity()) {
        offsets_.reserve(offsets_.size() + 100);
        positions_.reserve(positions_.size() + 100);
    }
    offsets_.push_back(x);
    offsets_.push_back(y);
    positions_.push_back(int(std::floor(x + 0.5)));
    positions_.push_back(int(std::floor(y + 0.5)));
    ++count_;
}

// The offset as given; neither getter checks `i`.
void PointSearchParameters::getIndices(unsigned i, double* x, double* y) const
{
    *x = offsets_[2 * size_t(i)];
    *y = offsets_[2 * size_t(i) + 1];
}

// The integer position from the last transform(), or the rounded offset before any.
void PointSearchParameters::getOffset(unsigned i, int* x, int* y) const
{
    *x = positions_[2 * size_t(i)];
    *y = positions_[2 * size_t(i) + 1];
}

// Scales each stored offset, turns it by `angle` when the normal is used, moves it to (cx, cy) and
// rounds half up. The stored offsets never change, so repeated calls do not accumulate. Example:
// offset (2, 0), scale 1.5, a quarter turn and centre (10, 10) give (10, 13).
void PointSearchParameters::transform(int cx, int cy, double scale, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    for (uint32_t i = 0; i < count_; ++i) {
        const double u = offsets_[2 * size_t(i)] * scale, v = offsets_[2 * size_t(i) + 1] * scale;
        double X, Y;
        if (useNormal_) {
            X = c * u - s * v + cx;
            Y = s * u + c * v + cy;
        } else {
            X = u + cx;
            Y = v + cy;
        }
        positions_[2 * size_t(i)] = int(std::floor(X + 0.5));
        positions_[2 * size_t(i) + 1] = int(std::floor(Y + 0.5));
    }
}

ShapeSearchParameters* ShapeSearchParameters::create() { return new ShapeSearchParameters(); }
void ShapeSearchParameters::destroy() { delete this; }
// Each entry is cloned, so the copy owns its own parameters, and the iteration limit is carried
// over.
ShapeSearchParameters* ShapeSearchParameters::clone() const
{
    AutoIObjectPtr<ShapeSearchParameters> copy(ShapeSearchParameters::create());
    for (uint32_t i = 0; i < getCount(); ++i) copy->add(AutoIObjectPtr<PointSearchParameters>((*this)[i]->clone()));
    copy->maxIterations_ = maxIterations_;
    return copy.release();
}

// ---------------------------------------------------------------- descriptor memory

MemoryPool::~MemoryPool() { aligned_free(data_); }

// Grows only: the new buffer is taken before the old one is freed, so a failed allocation throws
// with the old buffer intact. Every call, growing or not, starts handing out from the beginning
// again, so earlier take() results must no longer be in use.
void MemoryPool::reserve(uint64_t integers)
{
    if (integers > capacity_) {
        int* fresh = static_cast<int*>(aligned_malloc(size_t(integers) * sizeof(int), 16));
        if (!fresh) throw std::bad_alloc();
        aligned_free(data_);
        data_ = fresh;
        capacity_ = integers;
    }
    used_ = 0;
}

// Bump allocation with no individual release; null once `n` more ints would pass the capacity.
int* MemoryPool::take(uint32_t n)
{
    if (used_ + n > capacity_) return nullptr;
    int* p = data_ + used_;
    used_ += n;
    return p;
}

// A new image: the generation step makes every finder's ScoreCache forget its scores, and
// prepare() rebuilds the entry table, width by height, at its first use.
void DescriptorTable::recreate(uint32_t width, uint32_t height)
{
    ++generation_;
    width_ = width;
    height_ = height;
    stale_ = true;
    pool_.reset();
}

// All entries start null, meaning that no descriptor has been written yet.
void DescriptorTable::prepare()
{
    if (!stale_) return;
    entries_.assign(size_t(width_) * height_, nullptr);
    stale_ = false;
}

// Frees the entry table and zeroes the size; the generation still advances, so cached scores are
// not reused.
void DescriptorTable::release()
{
    ++generation_;
    entries_.clear();
    entries_.shrink_to_fit();
    stale_ = false;
    width_ = height_ = 0;
    pool_.reset();
}

// Requires prepare() since the last recreate() and (x, y) inside the table; a null result leaves
// the entry untouched.
int* DescriptorTable::allocate(int x, int y, uint32_t length)
{
    int* p = pool_.take(length);
    if (p) entries_[size_t(y) * width_ + size_t(x)] = p;
    return p;
}

// Megabytes are taken modulo 4096 and turned into ints at 262144 per megabyte (4-byte ints), so 2
// becomes 524288 ints and 4096 becomes none.
void DescriptorTable::setReservedMemory(unsigned int megabytes)
{
    requested_ = uint64_t(megabytes % 4096u) * 262144u;
    pool_.reserve(requested_);
}

// ---------------------------------------------------------------- gradient-histogram manager

GradientHistogramFinderDescriptor& GradientHistogramFinderDescriptor::operator=(
    const GradientHistogramFinderDescriptor& other)
{
    // The mean is copied before the old one is freed, so a failed allocation leaves this
    // descriptor as it was; an empty or null source mean leaves it null.
    if (this == &other) return *this;
    const int n = other.valueCount();
    float* fresh = n > 0 && other.mean ? copyFloats(other.mean, uint32_t(n), uint32_t(n)) : nullptr;
    aligned_free(mean);
    mean = fresh;
    bins = other.bins;
    squaresX = other.squaresX;
    squaresY = other.squaresY;
    offsetX = other.offsetX;
    offsetY = other.offsetY;
    squareWidth = other.squareWidth;
    sumMagnitudes = other.sumMagnitudes;
    threshold = other.threshold;
    return *this;
}

GradientHistogramFinderDescriptor::~GradientHistogramFinderDescriptor() { aligned_free(mean); }

class PM_GradientHistogram::GradientHistogramFinder : public IPointFinder {
public:
    GradientHistogramFinder(PM_GradientHistogram& owner, int landmark, const GradientHistogramFinderDescriptor& d)
        : owner_(owner), descriptor_(d), parameters_(PointSearchParameters::create())
    {
        // Geometry is checked before any half-size or length computation relies on it.
        if (d.bins <= 0 || d.squaresX <= 0 || d.squaresY <= 0 || d.squareWidth <= 0)
            throw std::invalid_argument("PM_GradientHistogram - invalid point finder geometry");
        index = uint32_t(landmark);
        // Integer halves: with squares of one pixel, five squares give a half-width of 2 and a
        // window four pixels wide.
        halfWidth_ = d.squareWidth * d.squaresX / 2;
        halfHeight_ = d.squareWidth * d.squaresY / 2;
        // Bins per square times squares, padded; 8 bins on 4 by 4 squares give 128, already a
        // multiple of 16.
        length_ = padded(uint64_t(d.bins) * d.squaresX * d.squaresY);
        mean_ = copyFloats(d.mean, uint32_t(d.valueCount()), length_);
    }
    ~GradientHistogramFinder() override
    {
        aligned_free(mean_);
        parameters_->destroy();
    }
    GradientHistogramFinder(const GradientHistogramFinder&) = delete;

    std::unique_ptr<GradientHistogramFinder> copyFor(PM_GradientHistogram& owner) const
    {
        // The copy is rebuilt from the stored descriptor so that it refers to the new owner, and
        // it takes over the current search parameters.
        std::unique_ptr<GradientHistogramFinder> f(new GradientHistogramFinder(owner, int(index), descriptor_));
        *f->parameters_ = *parameters_;
        return f;
    }

    void setParameters(const PointSearchParameters& p) { *parameters_ = p; }
    const GradientHistogramFinderDescriptor& descriptor() const { return descriptor_; }
    const float* mean() const { return mean_; }
    uint32_t length() const { return length_; }

    void internalHoF(int* out, int x, int y) const
    {
        // Cell by cell, the bins of the square sums; bins the gradient image
        // cannot hold stay 0, as they would when counting.
        std::memset(out, 0, sizeof(int) * length_);
        const int bins = descriptor_.bins, sw = descriptor_.squareWidth;
        // The square sums give, for each top-left corner, the bins of the square starting there,
        // so each cell's bins are read from one place; the whole window must lie in the image,
        // which the window test of findPoint ensures.
        const int* sums = owner_.squareSums(sw);
        const int all = owner_.getBinsNumber();
        const size_t take = size_t(std::min(bins, all));
        const size_t W = owner_.getGradientImage().getWidth();
        int cell = 0;
        for (int cy = y - halfHeight_; cy < y + halfHeight_; cy += sw)
            for (int cx = x - halfWidth_; cx < x + halfWidth_; cx += sw, ++cell)
                std::memcpy(out + size_t(cell) * bins, sums + (size_t(cy) * W + size_t(cx)) * size_t(all),
                            sizeof(int) * take);
    }

    float internalMatch(const int* d) const { return ScalarProduct(d, mean_, int(length_)); }

    double matchScore(const double* d) const
    {
        double sum = 0;
        for (uint32_t i = 0; i < length_; ++i) sum += d[i] * double(mean_[i]);
        return sum;
    }

    // With eight bins both in the descriptor and in the gradient image, a cell's
    // bins are one run of eight square sums: the score is taken from the sums
    // where they lie, the same float as the dot product of the gathered descriptor.
    bool scoresInPlace() const { return descriptor_.bins == 8 && owner_.getBinsNumber() == 8; }

    // Each corner's eight sums are contiguous, so cells lie sw * 8 apart along a row and sw * W *
    // 8 apart between rows, starting from the window's top-left corner.
    float scoreInPlace(int x, int y)
    {
        // Column example: 4-pixel squares, 3 across, give a half-width of 6 and (12 + 3) / 4 = 3
        // columns; 1-pixel squares, 5 across, give a half-width of 2 and 4 columns.
        const int sw = descriptor_.squareWidth;
        const ptrdiff_t W = ptrdiff_t(owner_.getGradientImage().getWidth());
        const ptrdiff_t first = (ptrdiff_t(y - halfHeight_) * W + (x - halfWidth_)) * 8;
        // As many cells as the counting loops visit (one fewer than the squares
        // when an odd window has squares of one pixel).
        const int columns = (2 * halfWidth_ + sw - 1) / sw, rows = (2 * halfHeight_ + sw - 1) / sw;
        // Bytes where the sums fit them: a quarter of the memory to gather from.
        if (const unsigned char* bytes = owner_.squareBytes(sw))
            return ScalarProductOfGrid8(bytes + first, columns, rows, ptrdiff_t(sw) * 8, ptrdiff_t(sw) * W * 8, mean_);
        // Reached when squareBytes() finds that some square's sum could pass 255, or when the
        // width is outside its range.
        const int* sums = owner_.squareSums(sw);
        return ScalarProductOfGrid8(sums + first, columns, rows, ptrdiff_t(sw) * 8, ptrdiff_t(sw) * W * 8, mean_);
    }

    void findPoint(Point2D const& start, Vector2D const& normal, Point2D& result) override
    {
        // The window, with one pixel to spare on every side, must lie inside the image.
        auto inside = [this](int X, int Y, int W, int H) {
            return X - halfWidth_ >= 1 && Y - halfHeight_ >= 1 && X + halfWidth_ + 1 < W && Y + halfHeight_ + 1 < H;
        };
        DescriptorTable& table = owner_.table();
        // The in-place path scores straight from the manager's square sums and never touches the
        // descriptor table.
        if (scoresInPlace()) {
            findBestCandidate(*parameters_, table, scores_, descriptor_.threshold, start, normal, result, inside,
                              [this](int X, int Y) { return scoreInPlace(X, Y); });
            return;
        }
        findBestCandidate(*parameters_, table, scores_, descriptor_.threshold, start, normal, result, inside,
                          [this, &table](int X, int Y) {
                              return tableScore(table, scratch_, length_, mean_, X, Y,
                                                [this](int* out, int x, int y) { internalHoF(out, x, y); });
                          });
    }

private:
    // The finder refers to its manager and must not outlive it; clone() rebinds through copyFor().
    PM_GradientHistogram& owner_;
    GradientHistogramFinderDescriptor descriptor_;
    // Owned and destroyed with the finder; setParameters() copies into it.
    PointSearchParameters* parameters_;
    // Per-finder scores for the current image generation.
    ScoreCache scores_;
    // Descriptor space used only when the table's pool is exhausted.
    std::vector<int> scratch_;
    int halfWidth_ = 0, halfHeight_ = 0;
    uint32_t length_ = 0;
    float* mean_ = nullptr;
};

PM_GradientHistogram::PM_GradientHistogram() : gradient_(Image::create()) {}
// Finders are released before the image they read from is destroyed.
PM_GradientHistogram::~PM_GradientHistogram()
{
    finders_.clear();
    gradient_->destroy();
    if (preprocessing_) preprocessing_->destroy();
}
PM_GradientHistogram* PM_GradientHistogram::create() { return new PM_GradientHistogram(); }
void PM_GradientHistogram::destroy() { delete this; }

// Settings and finders are copied, but not the gradient image or any cached sums: the copy needs
// setCurrentImage() before it can search.
PM_GradientHistogram* PM_GradientHistogram::clone() const
{
    AutoIObjectPtr<PM_GradientHistogram> copy(PM_GradientHistogram::create());
    copy->fixedSize = fixedSize;
    if (preprocessing_) copy->preprocessing_ = preprocessing_->clone();
    copy->bins_ = bins_;
    copy->sumMagnitudes_ = sumMagnitudes_;
    copy->type_ = type_;
    std::memcpy(copy->folder_, folder_, sizeof folder_);
    for (const auto& entry : finders_) copy->finders_[entry.first] = entry.second->copyFor(*copy);
    return copy.release();
}

IPointFinder* PM_GradientHistogram::getPointFinder(unsigned int i) const { return finderOf(finders_, i); }

void PM_GradientHistogram::addPointFinder(int landmark, GradientHistogramFinderDescriptor const& descriptor)
{
    // A landmark already present gets the new finder in place of the old one.
    finders_[landmark].reset(new GradientHistogramFinder(*this, landmark, descriptor));
}

void PM_GradientHistogram::setITPreprocessing(AutoIObjectPtr<IImageTransformer> transformer)
{
    replacePreprocessing(preprocessing_, transformer);
}

void PM_GradientHistogram::setOutputFolder(char const* folder) { storeFolder(folder_, folder); }

void PM_GradientHistogram::setCurrentImage(Image const& image)
{
    if (image.getChannelCount() != 1) throw std::invalid_argument("PM_GradientHistogram - invalid image format");
    // The orientation image stores bins as bytes.
    if (bins_ < 1 || bins_ > 255) throw std::invalid_argument("PM_GradientHistogram - bins must be 1 to 255");
    AutoIObjectPtr<Image> holder;
    const Image* source = applyPreprocessing(preprocessing_, image, holder);
    // The new gradient image is built before the old one is destroyed, so a failure leaves the
    // current image in place.
    AutoIObjectPtr<Image> fresh(Image::create());
    CreateGradientPhaseQuantizedImage(*fresh, *source, (unsigned char)bins_, type_, sumMagnitudes_);
    gradient_->destroy();
    gradient_ = fresh.release();
    // A new image invalidates every cached descriptor and score; both square-sum memos are cleared
    // too, which also drops a remembered "does not fit" result.
    table_.recreate(gradient_->getWidth(), gradient_->getHeight());
    squaresWidth_ = 0;
    byteWidth_ = 0;
}

// Returns per-corner byte sums of `width`-pixel squares, or null when bytes cannot hold them. Only
// one width is remembered: a positive byteWidth_ means the sums for that width are ready, its
// negative that they do not fit, so finders of different widths make it rebuild at each switch.
const unsigned char* PM_GradientHistogram::squareBytes(int width)
{
    if (byteWidth_ == width) return byteSquares_.data();
    if (byteWidth_ == -width) return nullptr;
    const Image& g = *gradient_;
    const int W = int(g.getWidth()), H = int(g.getHeight());
    // Bytes are used only for eight bins and widths 1 to 15; each gradient pixel is a bin byte
    // followed by a magnitude byte.
    if (bins_ != 8 || width < 1 || width > 15 || W < width || H < width) return nullptr;
    const unsigned char* pixels = ImageGetData::getData8U(g.getFormat(), g.getIplImage());
    const size_t stride = g.getStride();
    // The largest vote bounds every square's sum.
    unsigned most = 0;
    for (int y = 0; y < H; ++y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        unsigned char rowMost = 0;
        for (int x = 0; x < W; ++x) rowMost = std::max(rowMost, row[2 * x + 1]);
        most = std::max<unsigned>(most, rowMost);
    }
    // Example: a largest magnitude of 3 fits squares of 9 pixels (243) but not of 10 (300).
    if (most * unsigned(width * width) > 255) {
        byteWidth_ = -width;
        return nullptr;
    }
    // As the LBP square histograms: sums over `width` pixels of each row (a ring
    // of `width` rows), then the squares, one row in and one out (bytes wrap, and
    // every true sum is below 256). Corners whose square leaves the image hold 0.
    constexpr size_t S = 8;
    const size_t rowLen = size_t(W) * S;
    const int corners = W - width + 1;
    const size_t used = size_t(corners) * S;
    if (byteRing_.size() < rowLen * size_t(width)) byteRing_.resize(rowLen * size_t(width));
    if (byteSquares_.size() < rowLen * size_t(H)) byteSquares_.resize(rowLen * size_t(H));
    unsigned char* squares = byteSquares_.data();
    for (int y = 0; y < H; ++y) {
        unsigned char* row = squares + size_t(y) * rowLen;
        if (y + width <= H)
            std::memset(row + used, 0, rowLen - used);
        else
            std::memset(row, 0, rowLen);
    }
    // Slides a window of `width` pixels along row y and writes each corner's eight sums into ring
    // row y mod width; pixels whose bin is 8 or more add nothing.
    auto sumRow = [&](int y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        unsigned char* out = byteRing_.data() + size_t(y % width) * rowLen;
        unsigned char sums[S] = {};
        for (int x = 0; x < width; ++x)
            if (row[2 * x] < S) sums[row[2 * x]] = (unsigned char)(sums[row[2 * x]] + row[2 * x + 1]);
        std::memcpy(out, sums, S);
        for (int x = 1; x < corners; ++x) {
            const unsigned char* leaving = row + 2 * (x - 1);
            const unsigned char* entering = row + 2 * (x + width - 1);
            if (leaving[0] < S) sums[leaving[0]] = (unsigned char)(sums[leaving[0]] - leaving[1]);
            if (entering[0] < S) sums[entering[0]] = (unsigned char)(sums[entering[0]] + entering[1]);
            std::memcpy(out + size_t(x) * S, sums, S);
        }
    };
    // The first square row is the sum of the first `width` ring rows.
    for (int y = 0; y < width; ++y) {
        sumRow(y);
        const unsigned char* in = byteRing_.data() + size_t(y) * rowLen;
        if (y == 0)
            std::memcpy(squares, in, used);
        else
            for (size_t i = 0; i < used; ++i) squares[i] = (unsigned char)(squares[i] + in[i]);
    }
    // Square row y is the row above, minus pixel row y - 1 leaving, plus row y + width - 1
    // entering. Both share ring index (y - 1) mod width, so the leaving row must be subtracted
    // before sumRow() overwrites that slot.
    for (int y = 1; y + width <= H; ++y) {
        const unsigned char* leaving = byteRing_.data() + size_t((y - 1) % width) * rowLen;
        const unsigned char* above = squares + size_t(y - 1) * rowLen;
        unsigned char* out = squares + size_t(y) * rowLen;
        for (size_t i = 0; i < used; ++i) out[i] = (unsigned char)(above[i] - leaving[i]);
        sumRow(y + width - 1);
        const unsigned char* entering = byteRing_.data() + size_t((y + width - 1) % width) * rowLen;
        for (size_t i = 0; i < used; ++i) out[i] = (unsigned char)(out[i] + entering[i]);
    }
    byteWidth_ = width;
    return squares;
}

// The int version, for any bin count: each corner holds bins_ sums, remembered for one width and
// bin count until the next image.
const int* PM_GradientHistogram::squareSums(int width)
{
    if (squaresWidth_ == width && squaresBins_ == bins_) return squares_.data();
    const Image& g = *gradient_;
    const int W = int(g.getWidth()), H = int(g.getHeight()), B = bins_;
    const unsigned char* pixels = ImageGetData::getData8U(g.getFormat(), g.getIplImage());
    const size_t stride = g.getStride(), rowLen = size_t(W) * size_t(B);
    // Sums over `width` pixels of each row, then over `width` rows; a pixel votes
    // its magnitude (second byte) into its bin (first byte).
    // Every element is written below (corners whose square leaves the image as
    // 0), so the buffers are not cleared first.
    std::vector<int>& rows = rows_;
    if (rows.size() < rowLen * size_t(H)) rows.resize(rowLen * size_t(H));
    // When the image is narrower than a square, no corner fits and every row is zero.
    const size_t used = W >= width ? size_t(W - width + 1) * size_t(B) : 0;
    std::vector<int> acc(size_t(B), 0);
    for (int y = 0; y < H; ++y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        int* out = rows.data() + size_t(y) * rowLen;
        std::fill(acc.begin(), acc.end(), 0);
        for (int x = 0; x < W; ++x) {
            if (row[2 * x] < B) acc[row[2 * x]] += row[2 * x + 1];
            if (x >= width && row[2 * (x - width)] < B) acc[row[2 * (x - width)]] -= row[2 * (x - width) + 1];
            // Once the window spans `width` pixels, the accumulator holds that row's sum starting
            // at x - width + 1.
            if (x >= width - 1) std::memcpy(out + size_t(x - width + 1) * B, acc.data(), sizeof(int) * size_t(B));
        }
        std::fill(out + used, out + rowLen, 0);
    }
    if (squares_.size() < rowLen * size_t(H)) squares_.resize(rowLen * size_t(H));
    // Square rows are summed directly from `width` row sums; rows whose square would pass the
    // bottom are zero.
    for (int y = 0; y < H; ++y) {
        int* out = squares_.data() + size_t(y) * rowLen;
        if (y + width > H) {
            std::fill(out, out + rowLen, 0);
            continue;
        }
        std::memcpy(out, rows.data() + size_t(y) * rowLen, sizeof(int) * rowLen);
        for (int k = 1; k < width; ++k) {
            const int* in = rows.data() + size_t(y + k) * rowLen;
            for (size_t i = 0; i < rowLen; ++i) out[i] += in[i];
        }
    }
    squaresWidth_ = width;
    squaresBins_ = bins_;
    return squares_.data();
}

void PM_GradientHistogram::optimizeShape(Shape2D& shape) { optimizeWith(finders_, shape); }

void PM_GradientHistogram::setSearchParameters(ShapeSearchParameters const& parameters)
{
    routeParameters(finders_, parameters);
}

// Each mean is written at its padded length, trailing zeros included.
AutoIObjectPtr<XMLElement> PM_GradientHistogram::toXmlElement() const
{
    AutoIObjectPtr<XMLElement> e = CreateXMLElement("PM_GradientHistogram");
    e->setAttribute("fixed_size", fixedSize);
    e->setAttribute("num_points", int(finders_.size()));
    e->setAttribute("num_bins", bins_);
    for (const auto& entry : finders_) {
        const GradientHistogramFinderDescriptor& d = entry.second->descriptor();
        AutoIObjectPtr<XMLElement> f = CreateXMLElement("PF_GradientHistogram_XML");
        f->setAttribute("index", entry.first);
        f->setAttribute("num_bins", d.bins);
        f->setAttribute("num_squares_x", d.squaresX);
        f->setAttribute("num_squares_y", d.squaresY);
        f->setAttribute("offset_x", d.offsetX);
        f->setAttribute("offset_y", d.offsetY);
        f->setAttribute("square_width", d.squareWidth);
        f->setAttribute("sum_magnitudes", d.sumMagnitudes);
        f->setAttribute("mean", joinFloats(entry.second->mean(), entry.second->length()).c_str());
        e->insertChild(f);
    }
    return e;
}

// Counts the descriptor from a two-channel 64-bit image of magnitude and phase, applies the
// descriptor's offsets and skips pixels outside the image; `count` must cover the descriptor's
// values, and `out` gets `count` values.
void HoF(double* out, int count, Image const& gradient, int x, int y, GradientHistogramFinderDescriptor const& d)
{
    if (count < d.valueCount()) throw std::invalid_argument("HoF - output too short");
    std::vector<long long> histogram(size_t(count), 0);
    const double* pixels = ImageGetData::getData64F(gradient.getFormat(), gradient.getIplImage());
    if (!pixels || gradient.getChannelCount() != 2)
        throw std::invalid_argument("HoF - two-channel 64-bit image required");
    const size_t stride = gradient.getStride() / sizeof(double);
    const int W = d.squareWidth * d.squaresX, H = d.squareWidth * d.squaresY, sw = d.squareWidth;
    const int width = int(gradient.getWidth()), height = int(gradient.getHeight());
    int cell = 0;
    for (int cy = y - H / 2 + d.offsetY; cy < y + H / 2 + d.offsetY; cy += sw) {
        for (int cx = x - W / 2 + d.offsetX; cx < x + W / 2 + d.offsetX; cx += sw, ++cell) {
            for (int py = cy; py < cy + sw; ++py) {
                for (int px = cx; px < cx + sw; ++px) {
                    if (px < 0 || py < 0 || px >= width || py >= height) continue;
                    const double magnitude = pixels[size_t(py) * stride + 2 * size_t(px)];
                    const double phase = pixels[size_t(py) * stride + 2 * size_t(px) + 1];
                    // The phase is shifted by half a bin before the bin is taken: with 8 bins, a
                    // phase of 0 gives bin 0, and a quarter of pi gives 1.5, so bin 1. Adding bins
                    // before the modulo keeps the negative results of phases above -pi in range.
                    const int bin =
                        (int(d.bins / (2 * Quelix::kPi) * (phase + Quelix::kPi / d.bins)) + d.bins) % d.bins;
                    long long& entry = histogram[size_t(cell) * d.bins + size_t(bin)];
                    // Summed magnitudes are truncated to whole numbers; otherwise a pixel counts
                    // once when its magnitude is above the small threshold.
                    if (d.sumMagnitudes)
                        entry += (long long)magnitude;
                    else if (magnitude > 1.1920928955078125e-7)
                        entry += 1;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i) out[i] = double(histogram[size_t(i)]);
}

// ---------------------------------------------------------------- LBP manager

LBPFinderDescriptor::~LBPFinderDescriptor() { aligned_free(mean); }

class PM_LBP::LBPFinder : public IPointFinder {
public:
    // histWidth is the manager's code range when the finder is added; the mean must hold squaresX
    // * squaresY * histWidth values, which are copied into the padded length.
    LBPFinder(PM_LBP& owner, int landmark, const float* mean, int squaresX, int squaresY, int squareWidth,
              unsigned histWidth)
        : squaresX_(squaresX),
          squaresY_(squaresY),
          squareWidth_(squareWidth),
          histWidth_(histWidth),
          owner_(owner),
          parameters_(PointSearchParameters::create())
    {
        if (squaresX <= 0 || squaresY <= 0 || squareWidth <= 0)
            throw std::invalid_argument("PM_LBP - invalid point finder geometry");
        index = uint32_t(landmark);
        halfWidth_ = squaresX * squareWidth / 2;
        halfHeight_ = squaresY * squareWidth / 2;
        const uint64_t values = uint64_t(squaresX) * squaresY * histWidth;
        length_ = padded(values);
        mean_ = copyFloats(mean, uint32_t(values), length_);
    }
    ~LBPFinder() override
    {
        aligned_free(mean_);
        parameters_->destroy();
    }
    LBPFinder(const LBPFinder&) = delete;

    // Rebuilt from this finder's mean and geometry so that it refers to the new owner, and it
    // takes over the current search parameters.
    std::unique_ptr<LBPFinder> copyFor(PM_LBP& owner) const
    {
        std::unique_ptr<LBPFinder> f(
            new LBPFinder(owner, int(index), mean_, squaresX_, squaresY_, squareWidth_, histWidth_));
        *f->parameters_ = *parameters_;
        return f;
    }
    void setParameters(const PointSearchParameters& p) { *parameters_ = p; }

    // `out` must hold length_ ints and the window must lie inside the code image; codes at or
    // above the histogram width are not counted.
    void internalLBP(int* out, int x, int y) const
    {
        std::memset(out, 0, sizeof(int) * length_);
        const Image& lbp = owner_.getCurrentImage();
        const unsigned char* pixels = ImageGetData::getData8U(lbp.getFormat(), lbp.getIplImage());
        const size_t stride = lbp.getStride();
        // The geometry in locals: the counts written through `out` could otherwise
        // be the members themselves as far as the compiler knows.
        const int sw = squareWidth_, hw = halfWidth_, hh = halfHeight_;
        const unsigned bins = histWidth_;
        int cell = 0;
        for (int cy = y - hh; cy < y + hh; cy += sw) {
            for (int cx = x - hw; cx < x + hw; cx += sw, ++cell) {
                int* entry = out + size_t(cell) * bins;
                for (int py = cy; py < cy + sw; ++py) {
                    const unsigned char* row = pixels + size_t(py) * stride;
                    for (int px = cx; px < cx + sw; ++px) {
                        const unsigned code = row[px];
                        if (code < bins) ++entry[code];
                    }
                }
            }
        }
    }
    float internalMatch(const int* d) const { return ScalarProduct(d, mean_, int(length_)); }
    double matchScore(const double* d) const
    {
        double sum = 0;
        for (uint32_t i = 0; i < length_; ++i) sum += d[i] * double(mean_[i]);
        return sum;
    }

    // The descriptor gathered from the manager's per-corner square histograms
    // (bytes) and dotted as bytes: the same float as counting it afresh.
    float scoreFromSquares(const unsigned char* squares, int x, int y)
    {
        // Whole strides are copied, each into the next cell's place before that
        // cell overwrites it; what the last one leaves beyond the histograms
        // meets zero weights (padding) or lies past the product.
        constexpr size_t S = PM_LBP::kSquareStride;
        // The buffer keeps one stride of slack past the descriptor for the last cell's
        // whole-stride copy, and is rebuilt only when that size differs.
        if (bytes_.size() != length_ + S) bytes_.assign(length_ + S, 0);
        const int sw = squareWidth_;
        const size_t W = owner_.getCurrentImage().getWidth();
        unsigned char* out = bytes_.data();
        for (int cy = y - halfHeight_; cy < y + halfHeight_; cy += sw)
            for (int cx = x - halfWidth_; cx < x + halfWidth_; cx += sw, out += histWidth_)
                std::memcpy(out, squares + (size_t(cy) * W + size_t(cx)) * S, S);
        return ScalarProduct(bytes_.data(), mean_, int(length_));
    }

    void findPoint(Point2D const& start, Vector2D const& normal, Point2D& result) override
    {
        // LBP finders accept only positive scores.
        auto inside = [this](int X, int Y, int W, int H) {
            return X > halfWidth_ && Y > halfHeight_ && X + halfWidth_ + 1 < W && Y + halfHeight_ + 1 < H;
        };
        DescriptorTable& table = owner_.table();
        // The manager's square histograms are used only while its histogram width still matches
        // this finder's; otherwise the descriptor is counted into the table.
        const unsigned char* squares =
            histWidth_ == owner_.getHistWidth() ? owner_.squareHistograms(squareWidth_) : nullptr;
        if (squares) {
            findBestCandidate(*parameters_, table, scores_, 0.0f, start, normal, result, inside,
                              [this, squares](int X, int Y) { return scoreFromSquares(squares, X, Y); });
            return;
        }
        findBestCandidate(*parameters_, table, scores_, 0.0f, start, normal, result, inside,
                          [this, &table](int X, int Y) {
                              return tableScore(table, scratch_, length_, mean_, X, Y,
                                                [this](int* out, int x, int y) { internalLBP(out, x, y); });
                          });
    }

    // Public for toXmlElement().
    int squaresX_, squaresY_, squareWidth_;
    unsigned histWidth_;
    const float* mean() const { return mean_; }
    uint32_t length() const { return length_; }

private:
    // The finder refers to its manager and must not outlive it; clone() rebinds through copyFor().
    PM_LBP& owner_;
    PointSearchParameters* parameters_;
    ScoreCache scores_;
    std::vector<int> scratch_;
    std::vector<unsigned char> bytes_;
    int halfWidth_ = 0, halfHeight_ = 0;
    uint32_t length_ = 0;
    float* mean_ = nullptr;
};

PM_LBP::PM_LBP() : lbp_(Image::create()) {}
PM_LBP::~PM_LBP()
{
    finders_.clear();
    lbp_->destroy();
    if (preprocessing_) preprocessing_->destroy();
}
PM_LBP* PM_LBP::create() { return new PM_LBP(); }
void PM_LBP::destroy() { delete this; }

// Settings, code table and finders are copied, but not the code image, which setCurrentImage()
// must rebuild.
PM_LBP* PM_LBP::clone() const
{
    AutoIObjectPtr<PM_LBP> copy(PM_LBP::create());
    copy->fixedSize = fixedSize;
    if (preprocessing_) copy->preprocessing_ = preprocessing_->clone();
    copy->kind_ = kind_;
    copy->scrambler_ = scrambler_;
    copy->histWidth_ = histWidth_;
    std::memcpy(copy->folder_, folder_, sizeof folder_);
    for (const auto& entry : finders_) copy->finders_[entry.first] = entry.second->copyFor(*copy);
    return copy.release();
}

IPointFinder* PM_LBP::getPointFinder(unsigned int i) const { return finderOf(finders_, i); }

// Finders take the manager's current histogram width, so setScrambler() must come before the
// finders it should apply to.
void PM_LBP::addPointFinder(int landmark, LBPFinderDescriptor const& d)
{
    finders_[landmark].reset(new LBPFinder(*this, landmark, d.mean, d.squaresX, d.squaresY, d.squareWidth, histWidth_));
}

void PM_LBP::setITPreprocessing(AutoIObjectPtr<IImageTransformer> transformer)
{
    replacePreprocessing(preprocessing_, transformer);
}

void PM_LBP::setScrambler(unsigned char const* table, unsigned int n)
{
    // Every 8-bit code is mapped through the table, so it needs all 256 entries.
    if (n != 256 || !table) throw std::invalid_argument("PM_LBP::setScrambler - the code table must have 256 entries");
    scrambler_.assign(table, table + n);
    unsigned char largest = 0;
    for (unsigned char v : scrambler_) largest = std::max(largest, v);
    // The width is one past the largest mapped code: a table whose largest entry is 58 gives 59
    // bins.
    histWidth_ = unsigned(largest) + 1;
}

void PM_LBP::setOutputFolder(char const* folder) { storeFolder(folder_, folder); }

// Codes come from ComputeLBP with a less-than comparison and a zero threshold, then pass through
// the code table when one is set. The old image is destroyed only once the new one is built; then
// the table restarts and the square memo is cleared.
void PM_LBP::createLBPImage(Image const& image)
{
    AutoIObjectPtr<Image> holder;
    const Image* source = applyPreprocessing(preprocessing_, image, holder);
    AutoIObjectPtr<Image> codes(Image::create());
    ComputeLBP(*codes, *source, kind_, LBP_COMPARISON_LESS, 0.0);
    if (!scrambler_.empty()) {
        AutoIObjectPtr<Image> mapped(Image::create());
        ScrambleImage(*mapped, *codes, scrambler_.data());
        codes = mapped;
    }
    lbp_->destroy();
    lbp_ = codes.release();
    table_.recreate(lbp_->getWidth(), lbp_->getHeight());
    squaresWidth_ = 0;
}

// Returns per-corner byte counts of each code over `width`-pixel squares, kSquareStride bytes per
// corner, or null when the width or code range does not fit. The checks run before the memo, and
// only one width is kept.
const unsigned char* PM_LBP::squareHistograms(int width)
{
    const Image& codes = *lbp_;
    const int W = int(codes.getWidth()), H = int(codes.getHeight());
    // Counts of a square must fit a byte and every code its slot.
    if (histWidth_ > kSquareStride || width < 1 || width > 15 || W < width || H < width) return nullptr;
    if (squaresWidth_ == width) return squares_.data();
    const unsigned char* pixels = ImageGetData::getData8U(codes.getFormat(), codes.getIplImage());
    const size_t stride = codes.getStride(), S = kSquareStride, rowLen = size_t(W) * S;
    const unsigned bins = histWidth_;
    const int corners = W - width + 1;
    // Counts over `width` pixels of each row (a ring of `width` rows), then the
    // squares: the sum of the first `width` rows, then one row in and one out
    // (bytes wrap, and every true count is below 256).
    // The buffers only grow: a smaller image after a larger one clears nothing.
    if (ring_.size() < rowLen * size_t(width)) ring_.resize(rowLen * size_t(width));
    if (squares_.size() < rowLen * size_t(H)) squares_.resize(rowLen * size_t(H));
    // Only the corners whose square leaves the image are set here; the loops
    // below write every other one.
    const size_t used = size_t(corners) * S;
    for (int y = 0; y < H; ++y) {
        unsigned char* row = squares_.data() + size_t(y) * rowLen;
        if (y + width <= H)
            std::memset(row + used, 0, rowLen - used);
        else
            std::memset(row, 0, rowLen);
    }
    // Slides along row y, one pixel in and one out, writing each corner's counts into ring row y
    // mod width.
    auto countRow = [&](int y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        unsigned char* out = ring_.data() + size_t(y % width) * rowLen;
        unsigned char counts[kSquareStride] = {};
        for (int x = 0; x < width; ++x)
            if (row[x] < bins) ++counts[row[x]];
        std::memcpy(out, counts, S);
        for (int x = 1; x < corners; ++x) {
            if (row[x - 1] < bins) --counts[row[x - 1]];
            if (row[x + width - 1] < bins) ++counts[row[x + width - 1]];
            std::memcpy(out + size_t(x) * S, counts, S);
        }
    };
    for (int y = 0; y < width; ++y) {
        countRow(y);
        const unsigned char* in = ring_.data() + size_t(y) * rowLen;
        if (y == 0)
            std::memcpy(squares_.data(), in, used);
        else
            for (size_t i = 0; i < used; ++i) squares_[i] = (unsigned char)(squares_[i] + in[i]);
    }
    // As in squareBytes(), the leaving ring row is subtracted before countRow() reuses its slot
    // for the entering row.
    for (int y = 1; y + width <= H; ++y) {
        const unsigned char* leaving = ring_.data() + size_t((y - 1) % width) * rowLen;
        const unsigned char* above = squares_.data() + size_t(y - 1) * rowLen;
        unsigned char* out = squares_.data() + size_t(y) * rowLen;
        for (size_t i = 0; i < used; ++i) out[i] = (unsigned char)(above[i] - leaving[i]);
        countRow(y + width - 1);
        const unsigned char* entering = ring_.data() + size_t((y + width - 1) % width) * rowLen;
        for (size_t i = 0; i < used; ++i) out[i] = (unsigned char)(out[i] + entering[i]);
    }
    squaresWidth_ = width;
    return squares_.data();
}

void PM_LBP::setCurrentImage(Image const& image) { createLBPImage(image); }
void PM_LBP::optimizeShape(Shape2D& shape) { optimizeWith(finders_, shape); }

void PM_LBP::setSearchParameters(ShapeSearchParameters const& parameters) { routeParameters(finders_, parameters); }

AutoIObjectPtr<XMLElement> PM_LBP::toXmlElement() const
{
    AutoIObjectPtr<XMLElement> e = CreateXMLElement("PM_LBP");
    e->setAttribute("fixed_size", fixedSize);
    e->setAttribute("num_points", int(finders_.size()));
    e->setAttribute("kind", int(kind_));
    for (const auto& entry : finders_) {
        const LBPFinder& f = *entry.second;
        AutoIObjectPtr<XMLElement> x = CreateXMLElement("PF_LBP_XML");
        x->setAttribute("index", entry.first);
        x->setAttribute("num_squares_x", f.squaresX_);
        x->setAttribute("num_squares_y", f.squaresY_);
        x->setAttribute("square_width", f.squareWidth_);
        x->setAttribute("mean", joinFloats(f.mean(), f.length()).c_str());
        e->insertChild(x);
    }
    return e;
}

// Reference descriptor: one NormalizedHistogram of codes 0 to histWidth - 1 per cell, in the
// finders' cell order; `out` must hold squaresX * squaresY * histWidth values.
void LBPDescriptor(double* out, int, Image const& lbpImage, int x, int y, LBPOperator, int squaresX, int squaresY,
                   int squareWidth, unsigned int histWidth)
{
    const int W = squaresX * squareWidth, H = squaresY * squareWidth;
    double* next = out;
    for (int cy = y - H / 2; cy < y + H / 2; cy += squareWidth)
        for (int cx = x - W / 2; cx < x + W / 2; cx += squareWidth) {
            NormalizedHistogram(next, lbpImage, cx, cy, squareWidth, squareWidth, 0, int(histWidth) - 1);
            next += histWidth;
        }
}

// ---------------------------------------------------------------- mixed manager

PM_Mixed* PM_Mixed::create() { return new PM_Mixed(); }
void PM_Mixed::destroy() { delete this; }
// Members are owned and destroyed here.
PM_Mixed::~PM_Mixed()
{
    for (IPointManager* m : members_) m->destroy();
}

// numPoints_ is copied first because addPointManager() reads it to collect the cloned members'
// finders.
PM_Mixed* PM_Mixed::clone() const
{
    AutoIObjectPtr<PM_Mixed> copy(PM_Mixed::create());
    copy->fixedSize = fixedSize;
    copy->numPoints_ = numPoints_;
    for (IPointManager* m : members_) copy->addPointManager(m->clone());
    return copy.release();
}

// Only landmarks 0 to numPoints_ - 1 are collected, so numPoints_ must be set before managers are
// added. A landmark found in several members has all its finders collected, but only the last of
// them owns it for search parameters.
void PM_Mixed::addPointManager(IPointManager* manager)
{
    if (!manager) throw std::invalid_argument("PM_Mixed::addPointManager - invalid point manager");
    members_.push_back(manager);
    for (int i = 0; i < numPoints_; ++i) {
        IPointFinder* f = manager->getPointFinder(unsigned(i));
        if (!f) continue;
        collected_.push_back(f);
        owner_[int(f->index)] = manager;
    }
}

// `k` indexes the collected finders in the order they were added, not a landmark.
IPointFinder* PM_Mixed::getPointFinder(unsigned int k) const
{
    RUNTIME_ASSERT_DESC(k < collected_.size(), "PM_Mixed - requested point finder out of bounds");
    return collected_[k];
}

void PM_Mixed::setCurrentImage(Image const& image)
{
    // A colour image is converted to grey once, and the same grey image goes to every member.
    if (image.getChannelCount() == 3) {
        AutoIObjectPtr<Image> grey(Image::create());
        Colour2Grey(*grey, image);
        for (IPointManager* m : members_) m->setCurrentImage(*grey);
        return;
    }
    for (IPointManager* m : members_) m->setCurrentImage(image);
}

// As in optimizeWith(), over the collected finders of all members: results are applied only after
// every finder has searched.
void PM_Mixed::optimizeShape(Shape2D& shape)
{
    std::vector<std::pair<uint32_t, Point2D>> results;
    for (IPointFinder* f : collected_) {
        if (f->index >= shape.getPointCount()) continue;
        Point2D r;
        f->findPoint(shape.getPoint(f->index), shape.getNormal(f->index), r);
        results.emplace_back(f->index, r);
    }
    for (const auto& r : results) shape.setPoint(r.first, r.second);
}

void PM_Mixed::setSearchParameters(ShapeSearchParameters const& parameters)
{
    // One sub-collection per member, in member order.
    std::vector<std::unique_ptr<ShapeSearchParameters, void (*)(ShapeSearchParameters*)>> parts;
    for (size_t m = 0; m < members_.size(); ++m)
        parts.emplace_back(ShapeSearchParameters::create(), [](ShapeSearchParameters* p) { p->destroy(); });
    // Entry j is taken as the parameters of landmark j by position and goes to that landmark's
    // owner, which then routes it by its ID; std::find always succeeds, since owner_ holds only
    // members.
    for (uint32_t j = 0; j < parameters.getCount(); ++j) {
        auto it = owner_.find(int(j));
        if (it == owner_.end()) continue;
        const size_t m = size_t(std::find(members_.begin(), members_.end(), it->second) - members_.begin());
        parts[m]->add(AutoIObjectPtr<PointSearchParameters>(parameters[j]->clone()));
    }
    // Every member receives its collection, empty ones included.
    for (size_t m = 0; m < members_.size(); ++m) members_[m]->setSearchParameters(*parts[m]);
}

// Members are nested as children; numPoints_ is not written.
AutoIObjectPtr<XMLElement> PM_Mixed::toXmlElement() const
{
    AutoIObjectPtr<XMLElement> e = CreateXMLElement("PM_Mixed");
    e->setAttribute("fixed_size", fixedSize);
    for (IPointManager* m : members_) e->insertChild(m->toXmlElement());
    return e;
}
