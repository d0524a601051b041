// The face-finder engine behind VuzaDozuru_SDK_*: one loaded configuration, the
// current image in grey (and colour), and the faces of the last search.
#pragma once

#include "VuzaDozuru_SDK.h"
#include "core/IObject.h"
#include "core/SharedIObjectPtr.h"
#include "vuzadozuru/DetectionData.h"
#include "vuzadozuru/ErtDataFile.h"
#include "vuzadozuru/ObjectFinder.h"

#include <string>
#include <vector>

class AnnotatedImage;
class IAnnotatedImageAnalyzer;
class IXMLIterator;

struct VuzaDozuru_SDK_Lib : public IObject {
public:
    static VuzaDozuru_SDK_Lib* create() { return new VuzaDozuru_SDK_Lib(); }
    void destroy() override { delete this; }

    // Throws on failure (the configuration is unavailable or does not load).
    void Initialize(int algorithm);
    void parseVuzaDozuru_SDK(IXMLIterator& it, void* handle);

    uint32_t GetObjectFindersCount() const { return static_cast<uint32_t>(entries.size()); }
    std::string GetObjectFinderDescription(uint32_t index) const;
    const std::string* GetObjectFinderDescriptionPtr(uint32_t index) const;
    bool SetCurrentObjectFinder(uint32_t index);

    void SetImage(uint32_t width, uint32_t height, int32_t stride, int type, const unsigned char* pixels);
    void SetEyes(uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry);
    void setFaceDetectionMode(int mode);
    bool SetDetectionData(const void* buffer, uint32_t size);
    void TrackFace(const void* buffer, uint32_t size, uint32_t minSize, uint32_t maxSize, float scale,
                   double threshold);
    bool FindObjects(uint32_t minSize, uint32_t maxSize, float scale, double threshold);
    bool FindObjectGivenPoints(uint32_t count, const FACE_KNOWN_POINT* points);

    uint32_t GetObjectsCount() const { return detection->getCount(); }
    uint32_t GetObjectsPointsCount() const;
    bool GetObjectPoint(uint32_t face, uint32_t point, double& x, double& y) const;
    bool GetObjectBoundingBox(uint32_t face, double& l, double& t, double& r, double& b) const;
    // Degrees; false for a bad index and for a face without a pose.
    bool GetObject3DPose(uint32_t face, double& roll, double& pitch, double& yaw) const;
    bool GetObjectDetectionQuality(uint32_t face, double& quality) const;
    bool GetObjectDetectionData(uint32_t face, ObjectDetectionData& record) const;
    void AddObjectDetectionData(const ObjectDetectionData& record) { detection->addObjectDetectionData(record); }
    void ClearDetectionData() { detection->clear(); }
    // Gives back the grey and colour copies of the current image (the faces
    // stay); until the next image, nothing that reads the image has one.
    void ReleaseImages();

    void GetDetectionDataSize(uint32_t& size) const { size = detection->getOpaqueBufferSize(); }
    void GetDetectionDataSingleSize(uint32_t& size) const { size = detection->getOpaqueBufferSingleSize(); }
    bool GetDetectionData(void* buffer) const { return detection->toOpaqueBuffer(buffer); }
    bool GetDetectionDataSingle(void* buffer, uint32_t face) const;
    // Whether the face's record fits the single-face size (which the first face sets).
    bool SingleBufferFits(uint32_t face) const
    {
        return face < detection->getCount() && detection->get(face).recordSize() <= detection->get(0).recordSize();
    }
    void GetDetectionDataRaw(SharedIObjectPtr<DetectionData>& out) const { out = detection; }
    void GetObjectsTopologySize(uint32_t& size) const { size = static_cast<uint32_t>(topology.size()); }
    void GetObjectsTopology(char* buffer) const;

    void SetUseColourImage(bool v) { useColour = v; }
    AnnotatedImage& getGrayImage() { return *grey; }
    AnnotatedImage& getColourImage() { return *colour; }
    int NormalizeImage(uint32_t index, Image& result);
    int32_t getAlgorithmId() const { return algorithmId; }

private:
    VuzaDozuru_SDK_Lib();
    ~VuzaDozuru_SDK_Lib() override;

    struct Entry {
        AutoIObjectPtr<IObjectFinder> finder;
        uint32_t pointCount = 0;
        AutoIObjectPtr<IPoint2DArrayToShape> toShape;
        AutoIObjectPtr<IShapeToFacePoints> toFacePoints;
        AutoIObjectPtr<IAnnotatedImageAnalyzer> quality;
        std::string description;
    };
    Entry& current();
    const Entry& current() const;
    ObjectDetectionData makeRecord(const Entry& e, const FacePoints& points, uint32_t index, bool withMouth) const;

    int32_t algorithmId = -1;
    std::vector<Entry> entries;
    uint32_t currentIndex = 0;
    AutoIObjectPtr<AnnotatedImage> colour, grey;
    bool useColour = true;
    std::string topology;
    SharedIObjectPtr<DetectionData> detection;
    const double trackingQualityThreshold = 0.4;
};
