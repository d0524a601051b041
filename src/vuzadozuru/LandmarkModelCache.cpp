#include "vuzadozuru/LandmarkModelCache.h"

#include "vuzadozuru/ErtDataFile.h"

#include <dlib/image_processing/shape_predictor.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <istream>
#include <mutex>
#include <streambuf>
#include <string>

namespace Quelix {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct InflateEnd {
    void operator()(z_stream* z) const { inflateEnd(z); }
};

// Reads a byte range through an std::istream without copying it.
class ByteRangeBuffer : public std::streambuf {
public:
    ByteRangeBuffer(char* data, std::size_t size) { setg(data, data, data + size); }
};

// Walker over dlib's serialisation of a shape_predictor (version 1): the
// initial shape (a float column vector of 2 x parts values), the forests (one
// list of regression trees per cascade level, each tree a list of splits and a
// list of leaf vectors), the anchor indexes and the deltas of each level.
class PredictorStreamCheck {
public:
    PredictorStreamCheck(const unsigned char* data, std::size_t size) : begin_(data), p_(data), end_(data + size) {}

    void run()
    {
        if (readSigned(4) != 1) fail("unexpected version");
        const uint64_t shapeValues = readColumn();
        if (shapeValues == 0 || shapeValues % 2 != 0) fail("initial shape without points");
        const uint64_t parts = shapeValues / 2;

        const uint64_t levels = readCount(sizeof(std::vector<int>));
        std::vector<uint64_t> maxSplitFeature(levels, 0);
        for (uint64_t level = 0; level < levels; ++level) {
            const uint64_t trees = readCount(48);
            for (uint64_t t = 0; t < trees; ++t) {
                const uint64_t splits = readCount(24);
                for (uint64_t s = 0; s < splits; ++s) {
                    const uint64_t a = readUnsigned(), b = readUnsigned();
                    skipFloat();
                    maxSplitFeature[level] = std::max(maxSplitFeature[level], std::max(a, b) + 1);
                }
                const uint64_t leaves = readCount(32);
                if (leaves != splits + 1) fail("tree without one leaf more than splits");
                for (uint64_t l = 0; l < leaves; ++l)
                    if (readColumn() != shapeValues) fail("leaf of another size than the shape");
            }
        }

        if (readCount(sizeof(std::vector<int>)) != levels) fail("anchor lists do not match the cascade levels");
        std::vector<uint64_t> features(levels);
        for (uint64_t level = 0; level < levels; ++level) {
            features[level] = readCount(sizeof(unsigned long));
            if (maxSplitFeature[level] > features[level]) fail("split on a feature pixel that does not exist");
            for (uint64_t i = 0; i < features[level]; ++i)
                if (readUnsigned() >= parts) fail("anchor index past the last shape point");
        }
        if (readCount(sizeof(std::vector<int>)) != levels) fail("delta lists do not match the cascade levels");
        for (uint64_t level = 0; level < levels; ++level) {
            if (readCount(3 * sizeof(float)) != features[level]) fail("delta list does not match its anchor list");
            for (uint64_t i = 0; i < 2 * features[level]; ++i) skipFloat();
        }
    }

private:
    [[noreturn]] static void fail(const char* what)
    {
        throw dlib::serialization_error(std::string("Invalid shape predictor model: ") + what + ".");
    }

    // dlib's integers: one control byte (low nibble = byte count, 0x80 = negative)
    // then the magnitude's bytes, least significant first.
    uint64_t magnitude(unsigned maxBytes, bool& negative)
    {
        if (p_ >= end_) fail("truncated");
        const unsigned control = *p_++;
        negative = (control & 0x80) != 0;
        const unsigned size = control & 0x0F;
        if (size == 0 || size > maxBytes || static_cast<std::size_t>(end_ - p_) < size) fail("damaged integer");
        uint64_t v = 0;
        for (unsigned i = size; i-- > 0;) v = (v << 8) | p_[i];
        p_ += size;
        return v;
    }

    uint64_t readUnsigned()
    {
        bool negative = false;
        const uint64_t v = magnitude(8, negative);
        if (negative) fail("damaged integer");
        return v;
    }

    int64_t readSigned(unsigned maxBytes)
    {
        bool negative = false;
        const uint64_t v = magnitude(maxBytes, negative);
        if (v > static_cast<uint64_t>(INT64_MAX)) fail("damaged integer");
        return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }

    // A list length: each element takes at least one byte of what remains, and
    // the memory dlib will allocate for the lists stays within a bound of the
    // stream's size.
    uint64_t readCount(uint64_t elementBytes)
    {
        const uint64_t n = readUnsigned();
        if (n > static_cast<uint64_t>(end_ - p_)) fail("list longer than the data");
        allocated_ += n * elementBytes;
        if (allocated_ > allocationLimit()) fail("lists too large for the data");
        return n;
    }

    uint64_t allocationLimit() const { return 64 * static_cast<uint64_t>(end_ - begin_) + (1u << 20); }

    // A matrix<float,0,1>: rows and columns (negated in the current format), then
    // the values; returns the number of values.
    uint64_t readColumn()
    {
        int64_t rows = readSigned(8), cols = readSigned(8);
        if (rows < 0 || cols < 0) {
            rows = -rows;
            cols = -cols;
        }
        if (cols != 1 || rows < 0) fail("shape vector is not a column");
        const uint64_t n = static_cast<uint64_t>(rows);
        if (n > static_cast<uint64_t>(end_ - p_)) fail("vector longer than the data");
        allocated_ += n * sizeof(float) + 64;
        if (allocated_ > allocationLimit()) fail("vectors too large for the data");
        for (uint64_t i = 0; i < n; ++i) skipFloat();
        return n;
    }

    // A float: mantissa (64-bit) and exponent (16-bit) integers, or the older
    // text form ended by a blank.
    void skipFloat()
    {
        if (p_ >= end_) fail("truncated");
        if ((*p_ & 0x70) == 0) {
            readSigned(8);
            readSigned(2);
            return;
        }
        for (int i = 0; i < 64; ++i) {
            if (p_ >= end_) break;
            if (*p_++ == ' ') return;
        }
        fail("damaged number");
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    uint64_t allocated_ = 0;
};

}  // namespace

bool InflateZlibFile(const char* path, std::vector<char>& out, std::size_t maxBytes)
{
    out.clear();
    if (path == nullptr || *path == '\0') return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    std::unique_ptr<z_stream, InflateEnd> guard(&z);

    unsigned char in[8192];
    unsigned char chunk[8192];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t got = std::fread(in, 1, sizeof in, file.get());
        if (std::ferror(file.get())) return false;
        if (got == 0) break;  // end of file before the end of the stream
        z.next_in = in;
        z.avail_in = static_cast<uInt>(got);
        while (z.avail_in > 0 && status != Z_STREAM_END) {
            z.next_out = chunk;
            z.avail_out = sizeof chunk;
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) return false;
            const std::size_t produced = sizeof chunk - z.avail_out;
            if (out.size() + produced > maxBytes) return false;
            out.insert(out.end(), chunk, chunk + produced);
        }
    }
    // A stream cut short leaves what it inflated; the predictor check reports it.
    return true;
}

void CheckShapePredictorStream(const char* data, std::size_t size)
{
    PredictorStreamCheck(reinterpret_cast<const unsigned char*>(data), size).run();
}

std::shared_ptr<dlib::shape_predictor> GetLandmarkShapePredictor()
{
    static std::mutex m;
    static std::weak_ptr<dlib::shape_predictor> cached;
    std::lock_guard<std::mutex> lock(m);
    if (std::shared_ptr<dlib::shape_predictor> live = cached.lock()) return live;

    std::vector<char> bytes;
    if (!InflateZlibFile(ErtDataFile.c_str(), bytes, LANDMARK_MODEL_MAX_INFLATED)) return nullptr;
    CheckShapePredictorStream(bytes.data(), bytes.size());

    auto predictor = std::make_shared<dlib::shape_predictor>();
    ByteRangeBuffer buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    dlib::deserialize(*predictor, in);
    cached = predictor;
    return predictor;
}

}  // namespace Quelix
