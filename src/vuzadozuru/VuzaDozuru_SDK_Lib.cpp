/*
 * Holds one face-finder handle: its configuration, its current image and the records of the faces
 * it found. Initialize turns a built-in configuration text into a list of entries, each made of a
 * finder, a shape converter, a face-point converter and an optional quality analyzer, and
 * current() picks the one chosen by SetCurrentObjectFinder. SetImage fills the grey image (and the
 * colour one when configured), and that image must be set before FindObjects or TrackFace run the
 * current finder. Each search first clears detection and then stores one record per face, built by
 * makeRecord. The getters read those records by face index.
 */
#include "vuzadozuru/VuzaDozuru_SDK_Lib.h"
#include "vuzadozuru/VuzaDozuru_SDK_Cpp.h"
#include "vuzadozuru/FinderModels.h"

#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/ModuleHandles.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "image/Image.h"
#include "image/ImageCopy.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"
#include "shapes/Shape2D.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/Obfuscation.h"
#include "core/MathConstants.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace Quelix {
// Set by VuzaDozuru_SDK_SetDataFile after its file check.
std::string ErtDataFile;
}

namespace {
// Upper bound, in bytes, on any inflated configuration text.
const size_t kInflateLimit = 1600000;

// Inflates a complete zlib stream into a buffer of fixed size in a single call and trims the
// result to the bytes produced. Text that would exceed kInflateLimit, or input that is truncated
// or damaged, makes inflate stop short of Z_STREAM_END and throws.
std::string inflateItem(const unsigned char* data, uint64_t size)
{
    std::string out(kInflateLimit, '\0');
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("Configuration could not be inflated");
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<unsigned char*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = z.total_out;
    // inflateEnd runs before the result check, so the stream is freed on the failure path as well.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("Configuration could not be inflated");
    out.resize(produced);
    return out;
}
}  // namespace

VuzaDozuru_SDK_Lib::VuzaDozuru_SDK_Lib()
    : colour(AnnotatedImage::create()), grey(AnnotatedImage::create()), detection(DetectionData::create())
{}

// Resets every quality analyzer first, then removes entries from the back, so the last entry
// parsed is destroyed first.
VuzaDozuru_SDK_Lib::~VuzaDozuru_SDK_Lib()
{
    for (Entry& e : entries) e.quality.reset();
    while (!entries.empty()) entries.pop_back();
}

void VuzaDozuru_SDK_Lib::Initialize(int algorithm)
{
    // Runs before the configuration is parsed, because the parse functions build the finder
    // objects named in it.
    Quelix::RegisterFinderModels();
    std::string text;
    void* handle = nullptr;
    switch (algorithm) {
    case FACE_ALGORITHM_SIMPLE:
        // SIMPLE and PLUS texts are stored compressed and inflated, while the DLIB text is decoded
        // by obf_parse. An unknown algorithm throws before anything is parsed.
        text = inflateItem(Quelix::FFConfigsSimple::config_face_simple_xml_comp,
                           Quelix::FFConfigsSimple::config_face_simple_xml_comp_size);
        handle = P_USING_FS_CONFIG;
        break;
    case FACE_ALGORITHM_DLIB:
        text = Quelix::obf_parse(Quelix::FFConfigsDlib::config_face_dlib_xml_obf,
                                 Quelix::FFConfigsDlib::config_face_dlib_xml_obf_size);
        handle = P_USING_FD_CONFIG;
        break;
    case FACE_ALGORITHM_PLUS:
        text = inflateItem(Quelix::FFConfigsPlus::config_face_plus_xml_comp,
                           Quelix::FFConfigsPlus::config_face_plus_xml_comp_size);
        handle = P_USING_FP_CONFIG;
        break;
    default: throw std::runtime_error("Invalid Face Detection Algorithm");
    }
    // The parser always receives text that ends in a newline.
    text += "\n";
    AutoIObjectPtr<XMLDocument> doc(XMLDocument::create());
    FEATURE_REQUIRE(doc->setText(text.c_str()), "Configuration text does not parse");
    AutoIObjectPtr<IXMLIterator> it = doc->parse();
    FEATURE_REQUIRE(it, "Invalid null pointer dereferentiation");
    parseVuzaDozuru_SDK(*it, handle);
    // Only PLUS sets topology, which GetObjectsTopology later copies out.
    if (algorithm == FACE_ALGORITHM_PLUS)
        topology = Quelix::obf_parse(Quelix::FFConfigsPlus::topology_plus_xml_obf,
                                     Quelix::FFConfigsPlus::topology_plus_xml_obf_size);
}

void VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK(IXMLIterator& it, void* handle)
{
    // The root element must be VuzaDozuru, and its algorithm identifier is required.
    FEATURE_REQUIRE(std::strcmp(it.getName(), "VuzaDozuru") == 0,
                    "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - VuzaDozuru tag expected!");
    const uint32_t id = it.getRequiredUIntAttribute("detection_data_algorithm_id", 0u, 4294967295u);
    // The identifier may be any 32-bit unsigned value and is stored as int32_t in both the handle
    // and detection. TrackFace and SetDetectionData later compare buffers against it.
    algorithmId = static_cast<int32_t>(id);
    detection->algorithmId = algorithmId;
    detection->encrypt = true;
    XmlChildren children(it);
    // The root must have children, and the first child must be an ObjectFinder.
    FEATURE_REQUIRE(children.any(), "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Children tag expected!");
    FEATURE_REQUIRE(std::strcmp(it.getName(), "ObjectFinder") == 0,
                    "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - ObjectFinder tag expected!");
    do {
        // Read anew for each ObjectFinder, so the last one parsed decides for the whole handle
        // whether SetImage keeps a colour image.
        useColour = it.getOptionalBooleanAttribute("use_colour_image", true);
        Entry e;
        e.pointCount = it.getRequiredUIntAttribute("shape_point_count", 0u, 4294967295u);
        e.description = it.getRequiredStringAttribute("description");
        XmlChildren parts(it);
        FEATURE_REQUIRE(parts.any(), "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Children tag expected");
        // Each ObjectFinder's children must come in this order: finder, IPoint2DArrayToShape and
        // IShapeToFacePoints, followed by an optional analyzer. A missing or unparsable one
        // throws.
        e.finder = parseOF(it, handle);
        FEATURE_REQUIRE(e.finder,
                        "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid Object Finder in the configuration DLL");
        FEATURE_REQUIRE(it.next(), "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - IPoint2DArrayToShape tag expected");
        e.toShape = parseP2D2Shape(it, handle);
        FEATURE_REQUIRE(
            e.toShape,
            "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid IPoint2DArrayToShape in the configuration DLL");
        FEATURE_REQUIRE(it.next(), "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - IShapeToFacePoints tag expected");
        e.toFacePoints = parseS2FP(it, handle);
        FEATURE_REQUIRE(
            e.toFacePoints,
            "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid IShapeToFacePoints in the configuration DLL");
        // The quality analyzer is present only when a fourth child exists. Without it,
        // GetObjectDetectionQuality falls back to the finder's own quality.
        if (it.next()) {
            e.quality = parseAIA(it, handle);
            FEATURE_REQUIRE(e.quality,
                            "VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid IAnnotatedImageAnalyzer in "
                            "the configuration DLL");
        }
        entries.push_back(std::move(e));
    } while (it.next());
}

std::string VuzaDozuru_SDK_Lib::GetObjectFinderDescription(uint32_t index) const
{
    // Returns a copy, and an empty string for an unknown index. The Ptr form below returns the
    // stored string itself.
    return index < entries.size() ? entries[index].description : std::string();
}

const std::string* VuzaDozuru_SDK_Lib::GetObjectFinderDescriptionPtr(uint32_t index) const
{
    // The pointer refers into entries, so it stays valid only while entries is left unchanged.
    return index < entries.size() ? &entries[index].description : nullptr;
}

bool VuzaDozuru_SDK_Lib::SetCurrentObjectFinder(uint32_t index)
{
    if (index >= entries.size()) return false;
    currentIndex = index;
    return true;
}

VuzaDozuru_SDK_Lib::Entry& VuzaDozuru_SDK_Lib::current()
{
    // Throws when no finder is selected in range, as with a configuration that produced no
    // entries.
    FEATURE_REQUIRE(currentIndex < entries.size(), "Invalid null pointer dereferentiation");
    return entries[currentIndex];
}

const VuzaDozuru_SDK_Lib::Entry& VuzaDozuru_SDK_Lib::current() const
{
    FEATURE_REQUIRE(currentIndex < entries.size(), "Invalid null pointer dereferentiation");
    return entries[currentIndex];
}

void VuzaDozuru_SDK_Lib::SetImage(uint32_t width, uint32_t height, int32_t stride, int type,
                                  const unsigned char* pixels)
{
    // Old records are dropped first, so faces found on an earlier image are never read against the
    // new one.
    detection->clear();
    const uint64_t rowBytes = uint64_t(width) * (type == FACE_IMAGE_GRAY ? 1 : 3);
    // A row needs width × channels bytes: a 640-wide colour image needs a stride of at least 1920,
    // and a grey one at least 640.
    FEATURE_REQUIRE(stride >= 0 && uint64_t(stride) >= rowBytes, "VuzaDozuru_SDK_Lib::SetImage - invalid row stride");
    FEATURE_REQUIRE(width <= kVuzaDozuruMaxImageSide && height <= kVuzaDozuruMaxImageSide,
                    "VuzaDozuru_SDK_Lib::SetImage - image too large");
    if (type == FACE_IMAGE_GRAY) {
        grey->recreate(width, height, Image::FORMAT_8U, 1);
        unsigned char* g = ImageGetData::getData<unsigned char>(grey->getFormat(), grey->getIplImage());
        // Rows are copied one at a time because the caller's stride and the grey image's own
        // stride can differ.
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(g + size_t(y) * grey->getStride(), pixels + size_t(y) * stride, width);
        if (useColour) {
            colour->recreate(width, height, Image::FORMAT_8U, 3);
            unsigned char* c = ImageGetData::getData<unsigned char>(colour->getFormat(), colour->getIplImage());
            // When a colour image is kept, each grey value is written into all three channels.
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    const unsigned char v = pixels[size_t(y) * stride + x];
                    unsigned char* p = c + size_t(y) * colour->getStride() + 3 * x;
                    p[0] = p[1] = p[2] = v;
                }
        }
        return;
    }
    const bool bgr = type == FACE_IMAGE_BGR;
    AutoIObjectPtr<Image> work;
    Image* target = colour.get();
    // Without a colour image, a temporary image holds the converted pixels only until the grey
    // image is derived from it.
    if (!useColour) {
        work.reset(Image::create());
        target = work.get();
    }
    target->recreate(width, height, Image::FORMAT_8U, 3);
    unsigned char* c = ImageGetData::getData<unsigned char>(target->getFormat(), target->getIplImage());
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* s = pixels + size_t(y) * stride;
        unsigned char* d = c + size_t(y) * target->getStride();
        // The non-BGR type is copied as it is, while BGR has bytes 0 and 2 swapped, so the colour
        // image always holds the non-BGR order.
        if (!bgr) {
            std::memcpy(d, s, size_t(width) * 3);
        } else {
            for (uint32_t x = 0; x < width; ++x) {
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            }
        }
    }
    // The grey image the finders search is always derived from the three-channel pixels.
    Colour2Grey(*grey, *target);
}

void VuzaDozuru_SDK_Lib::ReleaseImages()
{
    grey->release();
    colour->release();
}

void VuzaDozuru_SDK_Lib::SetEyes(uint32_t lx, uint32_t ly, uint32_t rx, uint32_t ry)
{
    current().finder->setEyes(lx, ly, rx, ry);
}

void VuzaDozuru_SDK_Lib::setFaceDetectionMode(int mode) { current().finder->setFaceDetectionMode(mode); }

// Builds a face record in steps: shape from the finder's points, face points from that shape, then
// pose and quality from the finder at the same index. mouthFound is set only when withMouth is
// true and the points report a mouth.
ObjectDetectionData VuzaDozuru_SDK_Lib::makeRecord(const Entry& e, const FacePoints& points, uint32_t index,
                                                   bool withMouth) const
{
    ObjectDetectionData r;
    r.mouthFound = withMouth && points.getMouthFound();
    r.shape = e.toShape->produceShape(points);
    FEATURE_REQUIRE(r.shape, "Invalid null pointer dereferentiation");
    r.facePoints = e.toFacePoints->produceFacePoints(*r.shape);
    FEATURE_REQUIRE(r.facePoints, "Invalid null pointer dereferentiation");
    e.finder->get3DPose(index, &r.pose[0], &r.pose[1], &r.pose[2]);
    r.quality = e.finder->getObjectQuality(index);
    return r;
}

namespace {
// Throws unless the grey image is valid, which requires a SetImage call.
void requireImage(const Image& grey) { FEATURE_REQUIRE(grey.isValid(), "VuzaDozuru_SDK_Lib - no image has been set"); }
}  // namespace

bool VuzaDozuru_SDK_Lib::FindObjects(uint32_t minSize, uint32_t maxSize, float scale, double threshold)
{
    Entry& e = current();
    // Records are cleared before the image check, so a failed search leaves no faces. The return
    // value tells whether any face was found.
    detection->clear();
    requireImage(*grey);
    e.finder->findObjects(*grey, minSize, maxSize, scale, threshold);
    const uint32_t n = e.finder->getObjectCount();
    for (uint32_t i = 0; i < n; ++i) detection->addObjectDetectionData(makeRecord(e, *e.finder->getObject(i), i, true));
    return n != 0;
}

bool VuzaDozuru_SDK_Lib::SetDetectionData(const void* buffer, uint32_t size)
{
    detection->clear();
    // Accepts only a buffer that decodes and carries the handle's identifier. detection always
    // ends up with the handle's identifier, even when decoding fails.
    const bool ok = detection->fromOpaqueBuffer(buffer, size) && detection->algorithmId == algorithmId;
    if (!ok) detection->clear();
    detection->algorithmId = algorithmId;
    return ok;
}

void VuzaDozuru_SDK_Lib::TrackFace(const void* buffer, uint32_t size, uint32_t minSize, uint32_t maxSize, float scale,
                                   double threshold)
{
    detection->clear();
    // A damaged buffer, or one from another configuration, ends with no faces and runs no search.
    const bool decoded = detection->fromOpaqueBuffer(buffer, size);
    if (!decoded || detection->algorithmId != algorithmId) {
        // A damaged buffer, or one of another configuration, leaves no faces;
        // the handle's own buffers keep carrying its own identifier.
        detection->clear();
        detection->algorithmId = algorithmId;
        return;
    }
    // A valid buffer with no faces starts a full search.
    if (detection->getCount() == 0) {
        FindObjects(minSize, maxSize, scale, threshold);
        return;
    }
    // The first face's shape is cloned because clearing detection destroys the record that holds
    // it. Any further faces in the buffer are ignored.
    AutoIObjectPtr<Shape2D> shape(detection->get(0).shape->clone());
    detection->clear();
    Entry& e = current();
    requireImage(*grey);
    e.finder->trackFace(*grey, shape, minSize, maxSize, scale, threshold);
    // Tracking must yield exactly one face. Otherwise no record is stored and no fallback search
    // runs.
    if (e.finder->getObjectCount() != 1) return;
    ObjectDetectionData r = makeRecord(e, *e.finder->getObject(0), 0, false);
    // The quality must be strictly above the threshold: at a quality equal to
    // trackingQualityThreshold, the tracked face is dropped and a full search runs.
    if (r.quality > trackingQualityThreshold) {
        detection->addObjectDetectionData(r);
        return;
    }
    FindObjects(minSize, maxSize, scale, threshold);
}

bool VuzaDozuru_SDK_Lib::FindObjectGivenPoints(uint32_t count, const FACE_KNOWN_POINT* points)
{
    Entry& e = current();
    AutoIObjectPtr<Array<FaceKnownPoint>> known(Array<FaceKnownPoint>::create());
    // Each C point is copied into a FaceKnownPoint with its index and coordinates.
    for (uint32_t i = 0; i < count; ++i) known->add(FaceKnownPoint{points[i].index, points[i].x, points[i].y});
    detection->clear();
    AutoIObjectPtr<FacePoints> fp = e.finder->searchWithGivenPoints(known);
    FEATURE_REQUIRE(fp, "Invalid null pointer dereferentiation");
    ObjectDetectionData r;
    r.shape = e.toShape->produceShape(*fp);
    r.facePoints = e.toFacePoints->produceFacePoints(*r.shape);
    // The pose comes from the finder's object 0, and no quality is set on this record. Exactly one
    // record is stored.
    e.finder->get3DPose(0, &r.pose[0], &r.pose[1], &r.pose[2]);
    detection->addObjectDetectionData(r);
    return count != 0;
}

uint32_t VuzaDozuru_SDK_Lib::GetObjectsPointsCount() const { return current().pointCount; }

bool VuzaDozuru_SDK_Lib::GetObjectPoint(uint32_t face, uint32_t point, double& x, double& y) const
{
    if (face >= detection->getCount()) return false;
    const Shape2D& s = *detection->get(face).shape;
    // The point index must be below both the finder's configured count and the shape's own count.
    if (point >= current().pointCount || point >= s.getPointCount()) return false;
    const Point2D p = s.getPoint(point);
    x = p.x;
    y = p.y;
    return true;
}

bool VuzaDozuru_SDK_Lib::GetObjectBoundingBox(uint32_t face, double& l, double& t, double& r, double& b) const
{
    if (face >= detection->getCount()) return false;
    const FacePoints& f = *detection->get(face).facePoints;
    // The box is read from the two corner face points, top-left and bottom-right.
    l = f[FacePoints::POINT_FACE_TOP_LEFT].x;
    t = f[FacePoints::POINT_FACE_TOP_LEFT].y;
    r = f[FacePoints::POINT_FACE_BOTTOM_RIGHT].x;
    b = f[FacePoints::POINT_FACE_BOTTOM_RIGHT].y;
    return true;
}

bool VuzaDozuru_SDK_Lib::GetObject3DPose(uint32_t face, double& roll, double& pitch, double& yaw) const
{
    if (face >= detection->getCount()) return false;
    const ObjectDetectionData& record = detection->get(face);
    if (!record.hasPose()) return false;
    const double* p = record.pose;
    // Poses are stored in radians and returned in degrees, so 0.5 rad comes out as about 28.65°.
    roll = p[0] * Quelix::kDegreesPerRadian;
    pitch = p[1] * Quelix::kDegreesPerRadian;
    yaw = p[2] * Quelix::kDegreesPerRadian;
    return true;
}

bool VuzaDozuru_SDK_Lib::GetObjectDetectionQuality(uint32_t face, double& quality) const
{
    if (face >= detection->getCount()) return false;
    const Entry& e = current();
    if (e.quality) {
        // With an analyzer, the grey image is copied, the face's points are attached as its
        // annotation, and the first double of the analyzer's output becomes the quality.
        AutoIObjectPtr<AnnotatedImage> copy(AnnotatedImage::create());
        CopyImage(*copy, *grey);
        copy->setAnnotation(AutoIObjectPtr<ICloneable>(detection->get(face).facePoints->clone()));
        AutoIObjectPtr<Data> out = e.quality->applyTransform(*copy);
        FEATURE_REQUIRE(out && out->getSize() > 0, "Invalid null pointer dereferentiation");
        const double* v = DataTemplates::getData<double>(out->getBuffer(), out->getFormat());
        FEATURE_REQUIRE(v, "VuzaDozuru_SDK_Lib - quality analyzer must give a FORMAT_64F vector");
        quality = v[0];
        return true;
    }
    // Without an analyzer, the finder reports the quality for this face index.
    quality = e.finder->getObjectQuality(face);
    return true;
}

bool VuzaDozuru_SDK_Lib::GetObjectDetectionData(uint32_t face, ObjectDetectionData& record) const
{
    if (face >= detection->getCount()) return false;
    record = detection->get(face);
    return true;
}

bool VuzaDozuru_SDK_Lib::GetDetectionDataSingle(void* buffer, uint32_t face) const
{
    return detection->toOpaqueBufferSingle(buffer, face);
}

void VuzaDozuru_SDK_Lib::GetObjectsTopology(char* buffer) const
{
    // The buffer must hold topology.size() + 1 bytes, since the terminating zero is copied too.
    std::memcpy(buffer, topology.c_str(), topology.size() + 1);
}

int VuzaDozuru_SDK_Lib::NormalizeImage(uint32_t index, Image& result)
{
    // index selects an entry directly rather than the current one. An index past the entries
    // returns 1 and leaves result untouched.
    if (index >= entries.size()) return 1;
    entries[index].finder->normalizeImage(*grey, result);
    return 0;
}
