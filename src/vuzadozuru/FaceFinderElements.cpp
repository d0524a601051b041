#include "vuzadozuru/FaceFinderElements.h"

#include "core/XMLIterator.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/ImageTransformers.h"
#include "features/ModuleHandles.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "image/Image.h"
#include "image/SimilarityTransform.h"
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/FF_DLib_Landmark_68.h"
#include "vuzadozuru/FF_FastMLH.h"
#include "vuzadozuru/FF_Parallel_ASM_WithValidator.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "vuzadozuru/FacePointConverters.h"
#include "vuzadozuru/FacePoints.h"
#include "vuzadozuru/Obfuscation.h"

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

AutoIObjectPtr<Image> applyPreprocessing(const IImageTransformer* transformer, const Image& image)
{
    if (!transformer) return AutoIObjectPtr<Image>();
    AutoIObjectPtr<Image> result = transformer->applyTransform(image);
    FEATURE_REQUIRE(result && result->isValid(), "Invalid null pointer dereferentiation");
    FEATURE_REQUIRE(result->getFormat() == Image::FORMAT_8U && result->getChannelCount() == 1,
                    "FF_FastMLH - preprocessing must give an 8-bit grey image");
    return result;
}

AutoIObjectPtr<IObjectFinder> parseOF(IXMLIterator& it, void* handle)
{
    return AutoIObjectPtr<IObjectFinder>(parseFF(it, handle));
}

namespace {
typedef AutoIObjectPtr<IVuzaDozuru> (*FinderParser)(IXMLIterator&, void*);
struct FinderRow {
    const char* name;
    FinderParser parse;
};
const FinderRow parseFF_Table[] = {
    {"FF_FastMLH", parseFF_FastMLH},
    {"FF_Parallel_ASM_WithValidator", parseFF_Parallel_ASM_WithValidator},
    {"FF_Simple_NoLandmark", parseFF_Simple_NoLandmark},
    {"FF_DLib_Landmark_68", parseFF_DLib_Landmark_68},
};
}  // namespace

AutoIObjectPtr<IVuzaDozuru> parseFF(IXMLIterator& it, void* handle)
{
    for (const FinderRow& row : parseFF_Table)
        if (std::strcmp(it.getName(), row.name) == 0) return row.parse(it, handle);
    return AutoIObjectPtr<IVuzaDozuru>();
}

bool parseMLH_Cascade(CD_MLH_Cascade* cascade, IXMLIterator& it, void* handle)
{
    if (std::strcmp(it.getName(), "MLH_Cascade_Encrypted_XML_Resource") != 0) return false;
    FEATURE_REQUIRE(handle == P_USING_FF_CONFIG || handle == P_USING_FP_CONFIG || handle == P_USING_FD_CONFIG ||
                        handle == P_USING_FS_CONFIG,
                    "parseMLH_Cascade_Encrypted_XML_Resource - handle not associated with VuzaDozuru default, "
                    "VidoDora configs, DereZudi configs or DeviZirore configs.");
    it.getRequiredStringAttribute("res_type");
    const int id = it.getRequiredIntAttribute("res_id", INT_MIN, INT_MAX);
    using namespace Quelix::FFCommon;
    const unsigned char* item;
    uint64_t size;
    switch (id) {
    case 102:
        item = mlh_face_detect_xml_obf;
        size = mlh_face_detect_xml_obf_size;
        break;
    case 103:
        item = mlh_eyes_detect_xml_obf;
        size = mlh_eyes_detect_xml_obf_size;
        break;
    case 104:
        item = mlh_mouth_detect_xml_obf;
        size = mlh_mouth_detect_xml_obf_size;
        break;
    default:
        std::printf("  ERROR: unexpected resource id %d in parseMLH_Cascade_Encrypted_XML_Resource\n", id);
        return false;
    }
    return CD_CreateMLH_Cascade(cascade, Quelix::obf_parse(item, size) + "\n") == 1;
}

namespace {
// Reads one cascade element into the finder through `set`; false when absent.
template <class Setter> bool readCascade(IXMLIterator& it, void* handle, FF_FastMLH& finder, Setter set)
{
    CD_MLH_Cascade c;
    std::memset(&c, 0, sizeof c);
    if (!parseMLH_Cascade(&c, it, handle)) return false;
    try {
        (finder.*set)(&c);
    } catch (...) {
        CD_ReleaseMLH_Cascade(&c);
        throw;
    }
    return true;
}

void readRect(IXMLIterator& it, const char* const names[4], double p[4])
{
    for (int k = 0; k < 4; ++k) p[k] = it.getOptionalDoubleAttribute(names[k], p[k], -DBL_MAX, DBL_MAX);
}
}  // namespace

AutoIObjectPtr<IVuzaDozuru> parseFF_FastMLH(IXMLIterator& it, void* handle)
{
    AutoIObjectPtr<FF_FastMLH> f(FF_FastMLH::create());
    f->setUseScaling(it.getOptionalBooleanAttribute("use_scaling", false));
    f->setUseEnlarging(it.getOptionalBooleanAttribute("use_enlarging", false));
    f->setEnlargePercWidth(it.getOptionalDoubleAttribute("enlarge_perc_width", f->getEnlargePercWidth(), 0, 10));
    f->setEnlargePercHeight(it.getOptionalDoubleAttribute("enlarge_perc_height", f->getEnlargePercHeight(), 0, 10));
    // Sizes are read as non-negative 32-bit signed integers.
    f->setMinFaceSize(it.getOptionalIntAttribute("min_face_size", int(f->getMinFaceSize()), 0, INT_MAX));
    f->setMaxFaceSize(it.getOptionalIntAttribute("max_face_size", int(f->getMaxFaceSize()), 0, INT_MAX));
    f->setMinFaceNeighbors(it.getOptionalIntAttribute("min_face_neighbors", int(f->getMinFaceNeighbors()), 0, INT_MAX));
    f->setFaceSearchScale(
        it.getOptionalFloatAttribute("face_search_scale", f->getFaceSearchScale(), -FLT_MAX, FLT_MAX));
    f->setEyeSearchScale(it.getOptionalFloatAttribute("eye_search_scale", f->getEyeSearchScale(), -FLT_MAX, FLT_MAX));
    double p[4];
    static const char* const le[4] = {"le_offsetx", "le_offsety", "le_width_factor", "le_height_factor"};
    static const char* const re[4] = {"re_offsetx", "re_offsety", "re_width_factor", "re_height_factor"};
    static const char* const mo[4] = {"mouth_offsetx", "mouth_offsety", "mouth_width_factor", "mouth_height_factor"};
    f->getLeftEyeRectParameters(p);
    readRect(it, le, p);
    f->setLeftEyeRectParameters(p);
    f->getRightEyeRectParameters(p);
    readRect(it, re, p);
    f->setRightEyeRectParameters(p);
    f->getMouthRectParameters(p);
    readRect(it, mo, p);
    f->setMouthRectParameters(p);
    f->setFaceToEyeFactor(
        it.getOptionalDoubleAttribute("face_to_eye_factor", f->getFaceToEyeFactor(), -DBL_MAX, DBL_MAX));

    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseFF_FastMLH - Child Tag expected");
    FEATURE_REQUIRE(readCascade(it, handle, *f, &FF_FastMLH::setFaceDetector),
                    "parseFF_FastMLH - Invalid face cascade Tag");
    FEATURE_REQUIRE(it.next() && readCascade(it, handle, *f, &FF_FastMLH::setLeftEyeDetector),
                    "parseFF_FastHaar - Invalid left eye cascade Tag");
    FEATURE_REQUIRE(it.next() && readCascade(it, handle, *f, &FF_FastMLH::setRightEyeDetector),
                    "parseFF_FastHaar - Invalid right eye cascade Tag");
    if (it.next()) {
        const bool isCascade = std::strcmp(it.getName(), "MLH_Cascade_Encrypted_XML_Resource") == 0;
        if (!isCascade || (readCascade(it, handle, *f, &FF_FastMLH::setMouthDetector) && it.next())) {
            AutoIObjectPtr<IImageTransformer> t = parseIT(it, handle);
            if (t) f->setITPreprocessing(t);
        }
    }
    return AutoIObjectPtr<IVuzaDozuru>(f);
}

AutoIObjectPtr<IVuzaDozuru> parseFF_Simple_NoLandmark(IXMLIterator& it, void* handle)
{
    AutoIObjectPtr<FF_Simple_NoLandmark> f(FF_Simple_NoLandmark::create());
    f->setFaceValidatorThreshold(it.getRequiredDoubleAttribute("faceness_threshold", -DBL_MAX, DBL_MAX));
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseFF_Simple_NoLandmark - VuzaDozuru expected");
    AutoIObjectPtr<IVuzaDozuru> inner = parseFF(it, handle);
    FEATURE_REQUIRE(inner, "parseFF_Simple_NoLandmark - invalid internal VuzaDozuru");
    f->setInternalVuzaDozuru(inner);
    FEATURE_REQUIRE(it.next(), "parseFF_Simple_NoLandmark - ShapeToFacePoints expected");
    AutoIObjectPtr<IShapeToFacePoints> mapper = parseS2FP(it, handle);
    FEATURE_REQUIRE(mapper, "FF_Simple_NoLandmark - invalid ShapeToFacePoints");
    f->setShapeToFacePoints(mapper);
    if (it.next()) {
        FEATURE_REQUIRE(std::strcmp(it.getName(), "AIT_SimilarityNormalizer") == 0,
                        "parseFF_Simple_NoLandmark - AIT_SimilarityNormalizer tag expected");
        f->setPostFaceNormalizer(parseAIT_SimilarityNormalizer(it, handle));
        FEATURE_REQUIRE(it.next(), "parseFF_Simple_NoLandmark - IAnnotatedImageAnalyzer expected");
        AutoIObjectPtr<IAnnotatedImageAnalyzer> validator = parseAIA(it, handle);
        FEATURE_REQUIRE(validator, "parseFF_Simple_NoLandmark - invalid IAnnotatedImageAnalyzer");
        f->setPostFaceValidator(validator);
    }
    return AutoIObjectPtr<IVuzaDozuru>(f);
}

double ValidateFaceOnEyes(const Image& image, const FacePoints& P, const AIT_SimilarityNormalizer& normalizer,
                          const IAnnotatedImageAnalyzer& validator)
{
    AutoIObjectPtr<AnnotatedImage> crop(AnnotatedImage::create());
    crop->recreate(normalizer.getResultWidth(), normalizer.getResultHeight(), image.getFormat(),
                   image.getChannelCount());
    try {
        SimilarityTransform(*crop, image, P[FacePoints::POINT_LEFT_EYE], normalizer.getFixedPoint1(),
                            P[FacePoints::POINT_RIGHT_EYE], normalizer.getFixedPoint2(), normalizer.getAntiAliasType(),
                            normalizer.getExtraCutRatio());
    } catch (const std::invalid_argument&) {
        return 0.0;  // eyes on one spot, or a warp out of range: not a face
    }
    crop->setAnnotation(AutoIObjectPtr<ICloneable>(P.clone()));
    AutoIObjectPtr<Data> out = validator.applyTransform(*crop);
    FEATURE_REQUIRE(out && out->getSize() > 0, "Invalid null pointer dereferentiation");
    const double* v = DataTemplates::getData<double>(out->getBuffer(), out->getFormat());
    FEATURE_REQUIRE(v != nullptr, "Face validator must give a FORMAT_64F vector");
    return v[0];
}
