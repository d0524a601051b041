// The faces of one image and their opaque, encrypted byte form (the
// detection-data buffer that a caller keeps between frames to track a face).
//
// Buffer (little-endian, no padding between fields): algorithm id (int32), face
// count (uint32), then per face: n (int32), n points (x, y as float64), two
// anchor indexes (uint32), m (uint32), m face points, faceness, frontalness x
// and y, roll, pitch, yaw, quality (float64 each); zero padding up to a multiple
// of 32 bytes. With encryption on, the whole buffer is Rijndael-256 (256-bit key
// and block) in CBC mode with an all-zero initial chain.
#pragma once

#include "core/IObject.h"
#include "core/MathConstants.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Shape2D;
class FacePoints;

// The pitch and yaw (radians) of a face whose finder estimated neither: the
// finder without landmarks gives them to faces of low faceness and to tracked
// faces. Such a face has no pose to report.
constexpr double kNoPoseAngle = Quelix::kTwoPi;

class ObjectDetectionData {
public:
    ObjectDetectionData();
    // Copies clone the shape and the face points; the source must hold both
    // (std::invalid_argument otherwise).
    ObjectDetectionData(const ObjectDetectionData& other);
    ObjectDetectionData& operator=(const ObjectDetectionData& other);
    ~ObjectDetectionData();

    // Record length for n shape points and m face points.
    static uint64_t recordSize(uint64_t n, uint64_t m) { return 16 * (n + m) + 72; }
    uint64_t recordSize() const;
    // Writes one face record; returns its length.
    size_t toOpaqueBuffer(void* out) const;
    // Reads one face record of at most `available` bytes; false (record
    // unchanged) when it does not fit or is malformed.
    bool fromOpaqueBuffer(const void* record, uint64_t available, uint64_t* used = nullptr);

    AutoIObjectPtr<Shape2D> shape;
    AutoIObjectPtr<FacePoints> facePoints;
    double pose[3];  // roll, pitch, yaw in radians; pitch and yaw kNoPoseAngle when not estimated
    double quality;
    bool mouthFound;

    // False when pitch and yaw are both kNoPoseAngle.
    bool hasPose() const { return !(pose[1] == kNoPoseAngle && pose[2] == kNoPoseAngle); }
};

namespace Quelix {
// The detection-data key: a process-wide setting whose default is the built-in
// value. It is never logged. Set it before any buffer is written or read.
const unsigned char* GetDetectionDataKey();
void SetDetectionDataKey(const unsigned char key[32]);
}  // namespace Quelix

extern const unsigned char VuzaDozuru_SDK_DetectionData_file_key[32];

class DetectionData : public ICloneable {
public:
    static DetectionData* create() { return new DetectionData(); }
    void destroy() override { delete this; }
    DetectionData* clone() const override { return new DetectionData(*this); }

    void addObjectDetectionData(const ObjectDetectionData& face) { faces.push_back(face); }
    void clear() { faces.clear(); }
    uint32_t getCount() const { return static_cast<uint32_t>(faces.size()); }
    const ObjectDetectionData& get(uint32_t index) const { return faces[index]; }

    uint32_t getOpaqueBufferSize() const;
    uint32_t getOpaqueBufferSingleSize() const;
    static uint32_t getOpaqueBufferSize(uint32_t pointCount, uint32_t facePointCount, uint32_t faceCount);

    // False when the work memory is not available (nothing written).
    bool toOpaqueBuffer(void* out) const;
    // False when the face's record is longer than the first face's (the size
    // callers are told) or there is no such face.
    bool toOpaqueBufferSingle(void* out, uint32_t index) const;
    bool fromOpaqueBuffer(const void* buffer, size_t size);
    bool fromOpaqueBufferSingle(const void* buffer, size_t size);

    int32_t algorithmId = -1;
    bool encrypt = false;

private:
    DetectionData() = default;
    DetectionData(const DetectionData&) = default;
    ~DetectionData() override = default;

    bool crypt(const unsigned char* in, unsigned char* out, size_t n, bool encrypting) const;
    // The plain text of a caller's buffer (decrypted into `work` when encryption
    // is on); null when its size is not a multiple of the block.
    const unsigned char* plainText(const void* buffer, size_t size, std::unique_ptr<unsigned char[]>& work) const;
    std::vector<ObjectDetectionData> faces;
};
