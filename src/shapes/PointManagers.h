// Landmark search of one optimisation step: a point manager holds one point
// finder per landmark, prepares a feature image once per search scale, and moves
// each landmark to the candidate position whose local descriptor best matches the
// landmark's trained mean.
#pragma once

#include "core/IObject.h"
#include "core/ObjectArray.h"
#include "core/Point2D.h"
#include "features/Data.h"
#include "features/ImageTransformers.h"
#include "image/Image.h"
#include "image/LBP.h"
#include "image/gradient/GradientTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class Shape2D;
class XMLElement;

class IPointFinder {
public:
    virtual ~IPointFinder() {}
    virtual void findPoint(Point2D const& start, Vector2D const& normal, Point2D& result) = 0;
    uint32_t index = 0;  // the landmark this finder serves
};

// The candidate positions of one landmark: offsets (x, y), turned along the
// landmark's normal when asked, scaled by `edge`.
class PointSearchParameters : public ICloneable {
public:
    static PointSearchParameters* create();
    void destroy() override;
    PointSearchParameters* clone() const override;

    uint32_t getID() const { return id_; }
    void setID(uint32_t id) { id_ = id; }
    double getEdge() const { return edge_; }
    void setEdge(double edge) { edge_ = edge; }
    double getConvergenceRadius() const { return radius_; }
    void setConvergenceRadius(double radius) { radius_ = radius; }
    bool getUseNormal() const { return useNormal_; }
    void setUseNormal(bool use) { useNormal_ = use; }

    void addIndices(double x, double y);
    uint32_t getIndicesCount() const { return count_; }
    void getIndices(unsigned i, double* x, double* y) const;
    void getOffset(unsigned i, int* x, int* y) const;
    // Turns every offset into an absolute candidate position around (cx, cy).
    void transform(int cx, int cy, double scale, double angle);

private:
    uint32_t id_ = 0;
    double edge_ = 0;
    double radius_ = 0;
    bool useNormal_ = false;
    std::vector<double> offsets_;  // (x, y) pairs as given
    std::vector<int> positions_;   // rounded offsets, after transform the candidate pixels
    uint32_t count_ = 0;
};

class ShapeSearchParameters : public CloneableObjectArray<PointSearchParameters> {
public:
    static ShapeSearchParameters* create();
    void destroy() override;
    ShapeSearchParameters* clone() const override;
    uint32_t getMaxIterations() const { return maxIterations_; }
    void setMaxIterations(uint32_t n) { maxIterations_ = n; }

private:
    uint32_t maxIterations_ = 0;
};

// Bump allocator of 32-bit integers, 16-byte aligned; reset per image.
class MemoryPool {
public:
    MemoryPool() = default;
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    // Grows the capacity (never shrinks) and empties the pool.
    void reserve(uint64_t integers);
    int* take(uint32_t n);
    void reset() { used_ = 0; }
    uint64_t capacity() const { return capacity_; }

private:
    int* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t used_ = 0;
};

class IPointManager : public ICloneable {
public:
    IPointManager* clone() const override = 0;
    virtual uint32_t getPointFinderCount() const = 0;
    virtual IPointFinder* getPointFinder(unsigned int i) const = 0;
    virtual void setCurrentImage(Image const& image) = 0;
    virtual void optimizeShape(Shape2D& shape) = 0;
    virtual void setSearchParameters(ShapeSearchParameters const& parameters) = 0;
    virtual AutoIObjectPtr<XMLElement> toXmlElement() const = 0;
    int fixedSize = 0;
};

// Shared machinery of the descriptor-table managers: a per-pixel cache of
// descriptors for the current image, backed by a bounded pool.
class DescriptorTable {
public:
    void recreate(uint32_t width, uint32_t height);
    void release();
    // Makes the pixel index of a new image (empty) before its first get or allocate.
    void prepare();
    // The cached descriptor of pixel (x, y), or null.
    const int* get(int x, int y) const { return entries_[size_t(y) * width_ + size_t(x)]; }
    // Room for a descriptor of `length` integers at (x, y) from the pool (cached), or null.
    int* allocate(int x, int y, uint32_t length);
    void setReservedMemory(unsigned int megabytes);
    unsigned int getReservedMemory() const { return unsigned(requested_ / 262144u); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Changes whenever the table is made anew (a new image): what was computed
    // for the pixels of an older generation no longer holds.
    uint64_t generation() const { return generation_; }

private:
    std::vector<const int*> entries_;
    MemoryPool pool_;
    uint64_t requested_ = 0;
    uint64_t generation_ = 0;
    uint32_t width_ = 0, height_ = 0;
    bool stale_ = false;
};

struct GradientHistogramFinderDescriptor {
    float* mean = nullptr;  // bins x squaresX x squaresY values (16-byte aligned)
    int bins = 0, squaresX = 0, squaresY = 0, offsetX = 0, offsetY = 0, squareWidth = 0;
    bool sumMagnitudes = false;
    float threshold = 0;
    GradientHistogramFinderDescriptor() = default;
    GradientHistogramFinderDescriptor(const GradientHistogramFinderDescriptor& other) { *this = other; }
    GradientHistogramFinderDescriptor& operator=(const GradientHistogramFinderDescriptor& other);
    ~GradientHistogramFinderDescriptor();
    int valueCount() const { return bins * squaresX * squaresY; }
};

class PM_GradientHistogram : public IPointManager {
public:
    class GradientHistogramFinder;
    static PM_GradientHistogram* create();
    void destroy() override;
    PM_GradientHistogram* clone() const override;
    ~PM_GradientHistogram() override;

    uint32_t getPointFinderCount() const override { return uint32_t(finders_.size()); }
    IPointFinder* getPointFinder(unsigned int i) const override;
    void setCurrentImage(Image const& image) override;
    void optimizeShape(Shape2D& shape) override;
    void setSearchParameters(ShapeSearchParameters const& parameters) override;
    AutoIObjectPtr<XMLElement> toXmlElement() const override;

    void addPointFinder(int landmark, GradientHistogramFinderDescriptor const& descriptor);
    void setITPreprocessing(AutoIObjectPtr<IImageTransformer> transformer);
    int getBinsNumber() const { return bins_; }
    void setBinsNumber(int bins) { bins_ = bins; }
    bool getSumMagnitudes() const { return sumMagnitudes_; }
    void setSumMagnitudes(bool sum) { sumMagnitudes_ = sum; }
    GradientType getGradientType() const { return type_; }
    void setGradientType(GradientType type) { type_ = type; }
    void setReservedMemory(unsigned int megabytes) { table_.setReservedMemory(megabytes); }
    unsigned int getReservedMemory() const { return table_.getReservedMemory(); }
    void setOutputFolder(char const* folder);
    const char* getOutputFolder() const { return folder_; }
    void destroyTable() { table_.release(); }
    const Image& getGradientImage() const { return *gradient_; }
    DescriptorTable& table() { return table_; }
    // Per-bin vote sums of every square of `width` x `width` pixels of the current
    // gradient image: getBinsNumber() integers per top-left corner (x, y), row by
    // row (corners whose square leaves the image hold 0). Made on first use after
    // each image, so that a descriptor is gathered rather than counted.
    const int* squareSums(int width);
    // The same sums as bytes (eight per corner) when the image has eight bins and
    // no square's votes reach 256; null otherwise.
    const unsigned char* squareBytes(int width);

private:
    PM_GradientHistogram();
    Image* gradient_;
    IImageTransformer* preprocessing_ = nullptr;
    int bins_ = 0;
    bool sumMagnitudes_ = false;
    GradientType type_ = simple;
    std::map<int, std::unique_ptr<GradientHistogramFinder>> finders_;
    char folder_[1024] = {};
    DescriptorTable table_;
    std::vector<int> squares_, rows_;
    int squaresWidth_ = 0, squaresBins_ = 0;
    std::vector<unsigned char> byteSquares_, byteRing_;
    int byteWidth_ = 0;  // the width of byteSquares_, its negative when they do not fit, 0 before
};

// The training-time descriptor over a two-channel 64-bit image of gradient
// magnitude (channel 0) and phase in radians (channel 1).
void HoF(double* out, int count, Image const& gradient, int x, int y, GradientHistogramFinderDescriptor const& d);

struct LBPFinderDescriptor {
    float* mean = nullptr;
    int squaresX = 0, squaresY = 0, squareWidth = 0;
    float threshold = 0;
    LBPFinderDescriptor() = default;
    LBPFinderDescriptor(const LBPFinderDescriptor&) = delete;
    LBPFinderDescriptor& operator=(const LBPFinderDescriptor&) = delete;
    ~LBPFinderDescriptor();
};

class PM_LBP : public IPointManager {
public:
    class LBPFinder;
    static PM_LBP* create();
    void destroy() override;
    PM_LBP* clone() const override;
    ~PM_LBP() override;

    uint32_t getPointFinderCount() const override { return uint32_t(finders_.size()); }
    IPointFinder* getPointFinder(unsigned int i) const override;
    void setCurrentImage(Image const& image) override;
    void optimizeShape(Shape2D& shape) override;
    void setSearchParameters(ShapeSearchParameters const& parameters) override;
    AutoIObjectPtr<XMLElement> toXmlElement() const override;

    // `mean` holds squaresX x squaresY x the histogram width values.
    void addPointFinder(int landmark, LBPFinderDescriptor const& descriptor);
    void setITPreprocessing(AutoIObjectPtr<IImageTransformer> transformer);
    LBPOperator getKind() const { return kind_; }
    void setKind(LBPOperator kind) { kind_ = kind; }
    void setScrambler(unsigned char const* table, unsigned int n);
    const unsigned char* getScrambler() const { return scrambler_.empty() ? nullptr : scrambler_.data(); }
    unsigned int getScrambleTableSize() const { return unsigned(scrambler_.size()); }
    unsigned int getHistWidth() const { return histWidth_; }
    const Image& getCurrentImage() const { return *lbp_; }
    void createLBPImage(Image const& image);
    void setReservedMemory(unsigned int megabytes) { table_.setReservedMemory(megabytes); }
    unsigned int getReservedMemory() const { return table_.getReservedMemory(); }
    void setOutputFolder(char const* folder);
    const char* getOutputFolder() const { return folder_; }
    void destroyTable() { table_.release(); }
    DescriptorTable& table() { return table_; }
    // Code counts of every square of `width` x `width` pixels of the current LBP
    // image: kSquareStride bytes per top-left corner (x, y), row by row (corners
    // whose square leaves the image hold 0). Made on first use after each image;
    // null when the histogram is wider than a stride or the square larger than
    // a byte can count (15 x 15 pixels) or than the image.
    static constexpr unsigned kSquareStride = 64;
    const unsigned char* squareHistograms(int width);

private:
    PM_LBP();
    Image* lbp_;
    IImageTransformer* preprocessing_ = nullptr;
    LBPOperator kind_ = LBPOperator(0);
    std::vector<unsigned char> scrambler_;
    unsigned int histWidth_ = 256;
    std::map<int, std::unique_ptr<LBPFinder>> finders_;
    char folder_[1024] = {};
    DescriptorTable table_;
    std::vector<unsigned char> squares_, ring_;
    int squaresWidth_ = 0;
};

void LBPDescriptor(double* out, int count, Image const& lbpImage, int x, int y, LBPOperator kind, int squaresX,
                   int squaresY, int squareWidth, unsigned int histWidth);

class PM_Mixed : public IPointManager {
public:
    static PM_Mixed* create();
    void destroy() override;
    PM_Mixed* clone() const override;
    ~PM_Mixed() override;

    uint32_t getPointFinderCount() const override { return uint32_t(collected_.size()); }
    IPointFinder* getPointFinder(unsigned int k) const override;
    void setCurrentImage(Image const& image) override;
    void optimizeShape(Shape2D& shape) override;
    void setSearchParameters(ShapeSearchParameters const& parameters) override;
    AutoIObjectPtr<XMLElement> toXmlElement() const override;

    // Takes the manager over and collects its finders of landmarks 0 .. n - 1.
    void addPointManager(IPointManager* manager);
    void setNumPoints(int n) { numPoints_ = n; }
    int getNumPoints() const { return numPoints_; }

private:
    PM_Mixed() = default;
    std::vector<IPointManager*> members_;
    std::vector<IPointFinder*> collected_;
    std::map<int, IPointManager*> owner_;
    int numPoints_ = 0;
};
