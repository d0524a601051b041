/*
 * Packs face detection results into a flat little-endian byte stream and reads them back,
 * optionally encrypting the whole stream with Rijndael in CBC mode. DetectionData writes an 8-byte
 * header (algorithmId, face count) followed by one ObjectDetectionData record per face,
 * zero-padded to a multiple of 32 bytes. Each record holds the shape points and anchors, the face
 * points, faceness, frontalness, the pose angles and quality. The cipher key is the built-in table
 * unless SetDetectionDataKey has replaced it.
 */
#include "vuzadozuru/DetectionData.h"

#include "Rijndael.h"
#include "features/Require.h"
#include "shapes/Shape2D.h"
#include "shapes/FacePoints.h"

#include <cstring>
#include <memory>
#include <new>

const unsigned char VuzaDozuru_SDK_DetectionData_file_key[32] = {
    0x5a, 0x31, 0xc4, 0x8e, 0x17, 0xf2, 0x6b, 0x90, 0x3d, 0xa7, 0x42, 0x0e, 0xd9, 0x64, 0xbb, 0x28,
    0x71, 0xce, 0x05, 0x9f, 0x36, 0xe8, 0x4a, 0x13, 0xac, 0x57, 0xf0, 0x2b, 0x86, 0x6d, 0xc1, 0x3e};

namespace Quelix {
namespace {
// Holds the replacement key; it is read only once g_keySet is true.
unsigned char g_key[32];
bool g_keySet = false;
}  // namespace

const unsigned char* GetDetectionDataKey() { return g_keySet ? g_key : VuzaDozuru_SDK_DetectionData_file_key; }

// Copies exactly 32 bytes; after this call every later encryption and decryption in the process
// uses this key.
void SetDetectionDataKey(const unsigned char key[32])
{
    std::memcpy(g_key, key, 32);
    g_keySet = true;
}
}  // namespace Quelix

namespace {
const size_t kBlock = 32;

// Writes v as four bytes, least significant first, and advances p: 0x01020304 becomes 04 03 02 01.
void putU32(unsigned char*& p, uint32_t v)
{
    for (int k = 0; k < 4; ++k) *p++ = static_cast<unsigned char>(v >> (8 * k));
}
void putF64(unsigned char*& p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int k = 0; k < 8; ++k) *p++ = static_cast<unsigned char>(bits >> (8 * k));
}
uint32_t getU32(const unsigned char*& p)
{
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(*p++) << (8 * k);
    return v;
}
double getF64(const unsigned char*& p)
{
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= uint64_t(*p++) << (8 * k);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
// Rounds up to the cipher's 32-byte block, so roundUp(8) = 32 and roundUp(40) = 64.
uint64_t roundUp(uint64_t v) { return (v + kBlock - 1) / kBlock * kBlock; }
}  // namespace

ObjectDetectionData::ObjectDetectionData() : pose{0, 0, 0}, quality(0), mouthFound(false) {}

// Delegates to the default constructor first so that operator= starts from a fully initialised
// object.
ObjectDetectionData::ObjectDetectionData(const ObjectDetectionData& other) : ObjectDetectionData() { *this = other; }

ObjectDetectionData& ObjectDetectionData::operator=(const ObjectDetectionData& other)
{
    if (this == &other) return *this;
    FEATURE_REQUIRE(other.shape && other.facePoints, "Invalid null pointer dereferentiation");
    // Both clones are made before any member changes, so if either clone throws, this object keeps
    // its old contents.
    AutoIObjectPtr<Shape2D> s(other.shape->clone());
    AutoIObjectPtr<FacePoints> f(other.facePoints->clone());
    facePoints = f;
    shape = s;
    std::memcpy(pose, other.pose, sizeof pose);
    quality = other.quality;
    mouthFound = other.mouthFound;
    return *this;
}

// Releases the face points before the shape.
ObjectDetectionData::~ObjectDetectionData()
{
    facePoints.reset();
    shape.reset();
}

uint64_t ObjectDetectionData::recordSize() const
{
    FEATURE_REQUIRE(shape && facePoints, "Invalid null pointer dereferentiation");
    return recordSize(shape->getPointCount(), facePoints->getPointCount());
}

// Writes the record in the exact order fromOpaqueBuffer reads it and returns the number of bytes
// written; out must have room for recordSize() bytes.
size_t ObjectDetectionData::toOpaqueBuffer(void* out) const
{
    FEATURE_REQUIRE(shape && facePoints, "Invalid null pointer dereferentiation");
    unsigned char* p = static_cast<unsigned char*>(out);
    const uint32_t n = shape->getPointCount();
    putU32(p, n);
    for (uint32_t i = 0; i < n; ++i) {
        const Point2D q = shape->getPoint(i);
        putF64(p, q.x);
        putF64(p, q.y);
    }
    uint32_t a1 = 0, a2 = 0;
    shape->getAnchorPointIndexes(a1, a2);
    putU32(p, a1);
    putU32(p, a2);
    const FacePoints& f = *facePoints;
    putU32(p, f.getPointCount());
    for (uint32_t i = 0; i < f.getPointCount(); ++i) {
        putF64(p, f[i].x);
        putF64(p, f[i].y);
    }
    putF64(p, f.getFaceness());
    putF64(p, f.getFrontalness().x);
    putF64(p, f.getFrontalness().y);
    for (double angle : pose) putF64(p, angle);
    putF64(p, quality);
    return static_cast<size_t>(p - static_cast<unsigned char*>(out));
}

// Reads one record from at most available bytes. On success it replaces shape and facePoints and
// reports the record size through used when that pointer is given; on any failure the object is
// left unchanged.
bool ObjectDetectionData::fromOpaqueBuffer(const void* record, uint64_t available, uint64_t* used)
{
    const unsigned char* p = static_cast<const unsigned char*>(record);
    // A record is never shorter than 72 bytes, so the leading count can be read safely.
    if (available < 72) return false;
    const int32_t n = static_cast<int32_t>(getU32(p));
    // This bound on the shape part comes before any other read, so the face point count m, found
    // past the 16-byte points and the 8 bytes of anchors, lies inside the buffer.
    if (n < 0 || recordSize(uint64_t(n), 0) > available) return false;
    const unsigned char* afterShape = p + 16 * uint64_t(n);
    const unsigned char* q = afterShape + 8;
    const uint32_t m = getU32(q);
    const uint64_t size = recordSize(uint64_t(n), m);
    // Records with fewer face points than FacePoints::NAMED_POINTS are refused.
    if (size > available || m < FacePoints::NAMED_POINTS) return false;

    AutoIObjectPtr<Shape2D> s(Shape2D::create());
    s->setPointCount(static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        Point2D pt;
        pt.x = getF64(p);
        pt.y = getF64(p);
        s->setPoint(static_cast<uint32_t>(i), pt);
    }
    const uint32_t a1 = getU32(p), a2 = getU32(p);
    s->setAnchorPointIndexes(a1, a2);
    // Skips m, which was already read through q.
    p += 4;  // m
    AutoIObjectPtr<FacePoints> f(new FacePoints(m));
    for (uint32_t i = 0; i < m; ++i) {
        (*f)[i].x = getF64(p);
        (*f)[i].y = getF64(p);
    }
    f->setFaceness(getF64(p));
    Vector2D front;
    front.x = getF64(p);
    front.y = getF64(p);
    f->setFrontalness(front);
    for (double& angle : pose) angle = getF64(p);
    quality = getF64(p);
    // mouthFound is not part of the stream, so a decoded face always has it false.
    mouthFound = false;
    shape = s;
    facePoints = f;
    if (used) *used = size;
    return true;
}

// Computes the buffer size for faceCount faces that all share the same point counts, including the
// header and the padding.
uint32_t DetectionData::getOpaqueBufferSize(uint32_t pointCount, uint32_t facePointCount, uint32_t faceCount)
{
    return static_cast<uint32_t>(
        roundUp(8 + uint64_t(faceCount) * ObjectDetectionData::recordSize(pointCount, facePointCount)));
}

uint32_t DetectionData::getOpaqueBufferSize() const
{
    uint64_t total = 8;
    for (const ObjectDetectionData& f : faces) total += f.recordSize();
    return static_cast<uint32_t>(roundUp(total));
}

uint32_t DetectionData::getOpaqueBufferSingleSize() const
{
    // With no faces the single-face buffer is only the padded header: roundUp(8) = 32.
    if (faces.empty()) return 32;
    return static_cast<uint32_t>(roundUp(8 + faces.front().recordSize()));
}

// The key and the chain block are set again on every call, so each buffer is ciphered on its own
// from the same starting state. n must be a multiple of 32; the callers pass padded sizes.
bool DetectionData::crypt(const unsigned char* in, unsigned char* out, size_t n, bool encrypting) const
{
    CRijndael cipher;
    const char chain[32] = {0};
    cipher.MakeKey(reinterpret_cast<const char*>(Quelix::GetDetectionDataKey()), chain, 32, 32);
    if (encrypting)
        cipher.Encrypt(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), n, CRijndael::CBC);
    else
        cipher.Decrypt(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), n, CRijndael::CBC);
    return true;
}

bool DetectionData::toOpaqueBuffer(void* out) const
{
    const size_t size = getOpaqueBufferSize();
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size]);
    if (!work) return false;
    // Zeroing means the padding bytes after the last record are always zero before encryption.
    std::memset(work.get(), 0, size);
    unsigned char* p = work.get();
    putU32(p, static_cast<uint32_t>(algorithmId));
    putU32(p, static_cast<uint32_t>(faces.size()));
    // Each record call returns its length, which moves p to the next record.
    for (const ObjectDetectionData& f : faces) p += f.toOpaqueBuffer(p);
    if (encrypt)
        crypt(work.get(), static_cast<unsigned char*>(out), size, true);
    else
        std::memcpy(out, work.get(), size);
    return true;
}

bool DetectionData::toOpaqueBufferSingle(void* out, uint32_t index) const
{
    if (index >= faces.size()) return false;
    const size_t size = getOpaqueBufferSingleSize();
    // The size is taken from the first face, so a face at index whose record is larger than the
    // first face's is refused instead of overflowing the buffer.
    if (roundUp(8 + faces[index].recordSize()) > size) return false;
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size]);
    if (!work) return false;
    std::memset(work.get(), 0, size);
    unsigned char* p = work.get();
    putU32(p, static_cast<uint32_t>(algorithmId));
    putU32(p, 1);
    faces[index].toOpaqueBuffer(p);
    if (encrypt)
        crypt(work.get(), static_cast<unsigned char*>(out), size, true);
    else
        std::memcpy(out, work.get(), size);
    return true;
}

// Returns the readable bytes of buffer. When encrypt is set, it decrypts into work, which must
// outlive the returned pointer, and returns null if size is not a whole number of 32-byte blocks.
const unsigned char* DetectionData::plainText(const void* buffer, size_t size,
                                              std::unique_ptr<unsigned char[]>& work) const
{
    const unsigned char* text = static_cast<const unsigned char*>(buffer);
    if (!encrypt) return text;
    if (size % kBlock != 0) return nullptr;
    work.reset(new unsigned char[size]);
    crypt(text, work.get(), size, false);
    return work.get();
}

bool DetectionData::fromOpaqueBuffer(const void* buffer, size_t size)
{
    // Clearing first means every failure path leaves no faces behind.
    faces.clear();
    if (!buffer || size < 8) return false;
    std::unique_ptr<unsigned char[]> work;
    try {
        const unsigned char* text = plainText(buffer, size, work);
        if (!text) return false;
        const unsigned char* p = text;
        algorithmId = static_cast<int32_t>(getU32(p));
        const uint32_t count = getU32(p);
        uint64_t offset = 8;
        // Rejects counts that cannot fit at 72 bytes each before reserve is called, so a corrupt
        // count cannot trigger a huge allocation.
        if (uint64_t(count) * 72 > size - offset) return false;
        std::vector<ObjectDetectionData> decoded;
        decoded.reserve(count);
        for (uint32_t k = 0; k < count; ++k) {
            ObjectDetectionData face;
            uint64_t used = 0;
            if (!face.fromOpaqueBuffer(text + offset, size - offset, &used)) return false;
            offset += used;
            decoded.push_back(face);
        }
        // faces changes only after every record has decoded.
        faces.swap(decoded);
        return true;
    } catch (const std::bad_alloc&) {
        faces.clear();
        return false;
    }
}

// Reads only the first record after the 8-byte header; the header's algorithmId and count are not
// read. The face is appended to the existing faces without clearing them.
bool DetectionData::fromOpaqueBufferSingle(const void* buffer, size_t size)
{
    if (!buffer || size < 8) return false;
    std::unique_ptr<unsigned char[]> work;
    try {
        const unsigned char* text = plainText(buffer, size, work);
        if (!text) return false;
        ObjectDetectionData face;
        if (!face.fromOpaqueBuffer(text + 8, size - 8)) return false;
        faces.push_back(face);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
