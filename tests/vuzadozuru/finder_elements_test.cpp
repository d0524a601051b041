// Configuration elements of the face finder: the finder and cascade factories,
// the engine's element tree and its refusals, part regions and the eye-guided
// kiosk search of the cascade finder, and the equalised copy of the mobile finder.
#include "core/XMLDocument.h"
#include "features/ModuleHandles.h"
#include "image/Image.h"
#include "image/ImageGetData.h"
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/FF_FastMLH.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/FinderModels.h"
#include "features/SubSpaceDescriptor.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/VuzaDozuru_SDK_Lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {
// Owns a parsed XML snippet. Members are destroyed in reverse order, so the iterator is released
// before the document it was parsed from.
struct Parsed {
    AutoIObjectPtr<XMLDocument> doc{XMLDocument::create()};
    AutoIObjectPtr<IXMLIterator> it;
    explicit Parsed(const std::string& xml)
    {
        // A failed setText is reported with the offending XML, but construction goes on and parse
        // still runs.
        EXPECT_TRUE(doc->setText(xml.c_str())) << xml;
        it = doc->parse();
    }
};

// Four cascade children for an FF_FastMLH element, with one resource id repeated. A finder element
// without such children is refused (see the "Child Tag expected" case).
const char* kCascades =
    "<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='102'/>"
    "<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='103'/>"
    "<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='103'/>"
    "<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='104'/>";

// Parses under the FS configuration. The dynamic_cast gives null when parseFF yields nothing or a
// finder of another type, which is why callers assert the result before use.
AutoIObjectPtr<FF_FastMLH> cascadeFinder(const std::string& attributes)
{
    Parsed p("<FF_FastMLH " + attributes + ">" + kCascades + "</FF_FastMLH>");
    AutoIObjectPtr<IVuzaDozuru> f = parseFF(*p.it, P_USING_FS_CONFIG);
    return AutoIObjectPtr<FF_FastMLH>(dynamic_cast<FF_FastMLH*>(f.release()));
}

// Returns the text of the first std::exception the engine parse throws, or an empty string when
// the whole tree is accepted.
std::string message(const std::string& xml, void* handle)
{
    Parsed p(xml);
    try {
        AutoIObjectPtr<VuzaDozuru_SDK_Lib> lib(VuzaDozuru_SDK_Lib::create());
        lib->parseVuzaDozuru_SDK(*p.it, handle);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
}  // namespace

// Finder names are matched case-sensitively and in full. Cascade resources are checked both by
// element name and by resource id.
TEST(FinderElements, FactoriesMatchNamesExactly)
{
    // A lower-case name, one wrong letter case, a trailing underscore and an unknown name all
    // yield no finder.
    for (const char* name : {"<ff_fastmlh/>", "<FF_FastMLh/>", "<FF_FastMLH_/>", "<FF_Unknown/>"}) {
        Parsed p(name);
        EXPECT_FALSE(parseFF(*p.it, P_USING_FS_CONFIG)) << name;
    }
    CD_MLH_Cascade c;
    // The C struct starts zeroed, so the refused parses below leave it in a defined state.
    std::memset(&c, 0, sizeof c);
    Parsed other("<Something res_type='XML' res_id='102'/>");
    EXPECT_FALSE(parseMLH_Cascade(&c, *other.it, P_USING_FS_CONFIG));
    Parsed unknown("<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='105'/>");
    // An unknown id is not thrown. It is printed to stdout and the parse returns false, so stdout
    // is captured to check the exact line.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parseMLH_Cascade(&c, *unknown.it, P_USING_FS_CONFIG));
    EXPECT_EQ("  ERROR: unexpected resource id 105 in parseMLH_Cascade_Encrypted_XML_Resource\n",
              testing::internal::GetCapturedStdout());
    Parsed face("<MLH_Cascade_Encrypted_XML_Resource res_type='XML' res_id='102'/>");
    // The same element throws under the FA configuration and loads under FP: the handle decides
    // which resources are available.
    EXPECT_THROW(parseMLH_Cascade(&c, *face.it, P_USING_FA_CONFIG), std::invalid_argument);
    ASSERT_TRUE(parseMLH_Cascade(&c, *face.it, P_USING_FP_CONFIG));
    EXPECT_EQ(20, c.width);
    EXPECT_GT(c.numStages, 10u);
    // Frees the stage data the successful parse allocated.
    CD_ReleaseMLH_Cascade(&c);
}

// Each refusal breaks one piece of the tree. The message names the first piece that fails, in the
// order checked: the root tag, its children, ObjectFinder, the finder, the shape converter, then
// the face-points converter.
TEST(FinderElements, EngineTreeRefusals)
{
    void* h = P_USING_FS_CONFIG;
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - VuzaDozuru tag expected!",
              message("<Other detection_data_algorithm_id='1'/>", h));
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Children tag expected!",
              message("<VuzaDozuru detection_data_algorithm_id='1'/>", h));
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - ObjectFinder tag expected!",
              message("<VuzaDozuru detection_data_algorithm_id='1'><Other/></VuzaDozuru>", h));
    const std::string of =
        "<VuzaDozuru detection_data_algorithm_id='1'><ObjectFinder shape_point_count='3' "
        "description='d'>";
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid Object Finder in the configuration DLL",
              message(of + "<FF_Nothing/></ObjectFinder></VuzaDozuru>", h));
    const std::string finder = std::string("<FF_FastMLH>") + kCascades + "</FF_FastMLH>";
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - IPoint2DArrayToShape tag expected",
              message(of + finder + "</ObjectFinder></VuzaDozuru>", h));
    EXPECT_EQ("VuzaDozuru_SDK_Lib::parseVuzaDozuru_SDK - Invalid IShapeToFacePoints in the configuration DLL",
              message(of + finder + "<P2D2Shape_Face/><S2FP_Other/></ObjectFinder></VuzaDozuru>", h));
    // The complete tree parses without throwing.
    EXPECT_EQ("", message(of + finder + "<P2D2Shape_Face/><S2FP_Mask9/></ObjectFinder></VuzaDozuru>", h));
    // The finder's own parser refuses an FF_FastMLH element with no cascade children.
    EXPECT_EQ("parseFF_FastMLH - Child Tag expected",
              message(of + "<FF_FastMLH/><P2D2Shape_Face/><S2FP_Mask9/></ObjectFinder></VuzaDozuru>", h));
    // Attributes are applied through setters, so a scale of exactly 1.0 fails the setter's "> 1.0"
    // rule.
    EXPECT_EQ("FF_FastMLH::setFaceSearchScale - scale must be > 1.0",
              message(of + "<FF_FastMLH face_search_scale='1.0'>" + kCascades +
                          "</FF_FastMLH><P2D2Shape_Face/><S2FP_Mask9/></ObjectFinder></VuzaDozuru>",
                      h));
    // The wrapper finder refuses an inner finder element it cannot build.
    EXPECT_EQ("parseFF_Simple_NoLandmark - invalid internal VuzaDozuru",
              message(of + "<FF_Simple_NoLandmark faceness_threshold='0.1'><FF_X/></FF_Simple_NoLandmark>"
                           "<P2D2Shape_Face/><S2FP_Mask9/></ObjectFinder></VuzaDozuru>",
                      h));
}

TEST(CascadeFinder, PartRegionsAndKioskSearch)
{
    // use_scaling is what lets mode 5 search at all (compare the unscaled finder below).
    AutoIObjectPtr<FF_FastMLH> f = cascadeFinder("use_scaling='1' eye_search_scale='1.1'");
    ASSERT_TRUE(f);
    CD_RectangleInt face{-10, 0, 100, 100}, r{};
    // A face box starting at x -10 still yields a right-eye rectangle at x 0, 40 wide.
    f->GetRightEyeRect(r, face);
    EXPECT_EQ(0, r.x);
    EXPECT_EQ(40, r.width);
    // For the box 100,100,100,100 the left-eye rectangle starts at x 150, half the box width in,
    // and 9 pixels below the top, 47 by 40.
    f->GetLeftEyeRect(r, CD_RectangleInt{100, 100, 100, 100});
    EXPECT_EQ(150, r.x);
    EXPECT_EQ(109, r.y);
    EXPECT_EQ(47, r.width);
    EXPECT_EQ(40, r.height);

    AutoIObjectPtr<Image> flat(Image::create());
    flat->recreate(640, 480, Image::FORMAT_8U, 1);
    unsigned char* px = ImageGetData::getData<unsigned char>(flat->getFormat(), flat->getIplImage());
    // The fill spans the full stride of every row, padding included, so the image is uniformly 90.
    std::memset(px, 90, size_t(flat->getStride()) * 480);
    // Mode 0: exactly one face whose box is the default search rectangle.
    f->findObjectsUseEyeDetector(*flat, Rect<int>(), 0, 0, 0, 0);
    ASSERT_EQ(1u, f->getObjectCount());
    const FacePoints& p = *f->getObject(0);
    // The default rectangle on 640x480 is inset 48 horizontally and 72 vertically: 48,72 to
    // 592,408, that is 544 by 336.
    EXPECT_EQ(48.0, p[FacePoints::POINT_FACE_TOP_LEFT].x);
    EXPECT_EQ(72.0, p[FacePoints::POINT_FACE_TOP_LEFT].y);
    EXPECT_EQ(592.0, p[FacePoints::POINT_FACE_BOTTOM_RIGHT].x);
    EXPECT_EQ(408.0, p[FacePoints::POINT_FACE_BOTTOM_RIGHT].y);
    // Mode 5 adds nothing without eyes; without scaling it does not search at all.
    f->setFaceDetectionMode(5);
    f->findObjectsUseEyeDetector(*flat, Rect<int>(), 0, 0, 0, 0);
    EXPECT_EQ(1u, f->getObjectCount());
    AutoIObjectPtr<FF_FastMLH> unscaled = cascadeFinder("");
    unscaled->setFaceDetectionMode(5);
    unscaled->findObjectsUseEyeDetector(*flat, Rect<int>(), 0, 0, 0, 0);
    EXPECT_EQ(0u, unscaled->getObjectCount());

    // Nothing to find in a flat image; 16-bit and four-channel images are refused.
    f->findObjects(*flat, 0, 0, 0, 0);
    EXPECT_EQ(0u, f->getObjectCount());
    double roll;
    // With no faces found, asking for face 0's pose throws. One variable serves all three outputs
    // because only the throw is checked.
    EXPECT_THROW(f->get3DPose(0, &roll, &roll, &roll), std::invalid_argument);
    AutoIObjectPtr<Image> wide(Image::create());
    wide->recreate(64, 64, Image::FORMAT_16U, 1);
    // Only 8-bit single-channel input is searched: 16-bit depth and four channels each throw.
    EXPECT_THROW(f->findObjects(*wide, 0, 0, 0, 0), std::invalid_argument);
    wide->recreate(64, 64, Image::FORMAT_8U, 4);
    EXPECT_THROW(f->findObjects(*wide, 0, 0, 0, 0), std::invalid_argument);

    AutoIObjectPtr<Image> normalised(Image::create());
    f->normalizeImage(*flat, *normalised);
    // This finder's normalisation leaves the output image empty.
    EXPECT_EQ(0u, normalised->getWidth());
}

TEST(MobileFinderRules, EqualisedCopy)
{
    AutoIObjectPtr<Image> src(Image::create()), out(Image::create());
    src->recreate(40, 20, Image::FORMAT_8U, 1);
    unsigned char* px = ImageGetData::getData<unsigned char>(src->getFormat(), src->getIplImage());
    const unsigned stride = src->getStride();
    for (unsigned y = 0; y < 20; ++y)
        for (unsigned x = 0; x < 40; ++x) px[y * stride + x] = static_cast<unsigned char>(x < 20 ? 40 : 80);
    FF_Simple_NoLandmark::createHEImage(*src, *out);
    const unsigned char* o = ImageGetData::getData<unsigned char>(out->getFormat(), out->getIplImage());
    // Two grey levels share the central ellipse evenly: the darker one maps to
    // about half the range, the brighter one near the top (the adjusted counts
    // are truncated, so the table ends just below 255).
    EXPECT_LT(o[10 * out->getStride() + 5], o[10 * out->getStride() + 35]);
    EXPECT_GE(o[10 * out->getStride() + 35], 250);
    // Sampled from row 10, columns 5 and 35, one pixel in each grey level.
    EXPECT_NEAR(128, o[10 * out->getStride() + 5], 16);

    // An ellipse of white only counts nothing: the copy is returned unchanged.
    std::memset(px, 255, size_t(stride) * 20);
    FF_Simple_NoLandmark::createHEImage(*src, *out);
    o = ImageGetData::getData<unsigned char>(out->getFormat(), out->getIplImage());
    // Sampled from the first pixel of the first row.
    EXPECT_EQ(255, o[5]);
}

TEST(FinderElements, BuiltinModelsOfEachConfiguration)
{
    // Called before any subspace parse, since the parses below expect the registered models.
    Quelix::RegisterFinderModels();
    // Gives "" for a descriptor, "none" for a null result, and otherwise the exception text.
    auto errorOf = [](const char* xml, void* handle, bool fast) -> std::string {
        Parsed p(xml);
        try {
            if (fast) return parseSubSpaceDescriptorFast(*p.it, handle) ? "" : "none";
            return parseSubSpaceDescriptor(*p.it, handle) ? "" : "none";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    EXPECT_EQ(errorOf("<SubSpace_Resource res_type='BIN' res_id='111'/>", P_USING_FP_CONFIG, false), "");
    // Accepted ids depend on both the parser and the handle. Under FP, id 113 is refused by the
    // plain parser but accepted by the Fast one, and 133 is refused by the Fast one.
    EXPECT_EQ(errorOf("<SubSpace_Resource res_type='BIN' res_id='113'/>", P_USING_FP_CONFIG, false),
              "  Unexpected VidoDora parseSubSpace_Resource; res_id: 113");
    EXPECT_EQ(errorOf("<SubSpaceFast_Resource res_type='BIN' res_id='113'/>", P_USING_FP_CONFIG, true), "");
    EXPECT_EQ(errorOf("<SubSpaceFast_Resource res_type='BIN' res_id='133'/>", P_USING_FP_CONFIG, true),
              "  Unexpected VidoDora parseSubSpaceFast_Resource.  res_id: 133");
    // Under FD and FS the Fast parser accepts 133 and refuses 1, with a message that differs from
    // FP's.
    for (void* handle : {P_USING_FD_CONFIG, P_USING_FS_CONFIG}) {
        EXPECT_EQ(errorOf("<SubSpaceFast_Resource res_type='BIN' res_id='133'/>", handle, true), "");
        EXPECT_EQ(errorOf("<SubSpaceFast_Resource res_type='BIN' res_id='1'/>", handle, true),
                  "  Unexpected DLib parseSubSpaceFast_Resource; res_id: 1");
    }
}
