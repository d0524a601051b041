// Element factories of the face-finder configurations (finders, cascade
// resources) and the built-in model data they read.
#pragma once

#include "core/IObject.h"
#include "vuzadozuru/ObjectFinder.h"

#include <cstdint>

class IXMLIterator;
class IImageTransformer;
class AIT_SimilarityNormalizer;
class IAnnotatedImageAnalyzer;
class FacePoints;
class Image;
struct CD_MLH_Cascade;

AutoIObjectPtr<IObjectFinder> parseOF(IXMLIterator& it, void* handle);
AutoIObjectPtr<IVuzaDozuru> parseFF(IXMLIterator& it, void* handle);
// Fills the cascade from an MLH_Cascade_Encrypted_XML_Resource element; false
// when the element is another one or names no built-in cascade.
bool parseMLH_Cascade(CD_MLH_Cascade* cascade, IXMLIterator& it, void* handle);

AutoIObjectPtr<IVuzaDozuru> parseFF_FastMLH(IXMLIterator& it, void* handle);
AutoIObjectPtr<IVuzaDozuru> parseFF_Simple_NoLandmark(IXMLIterator& it, void* handle);

// Faceness of a face: the validator's first value (FORMAT_64F) on the crop that
// the normalizer describes, taken with the face's left eye (point 2) on fixed
// point 1 and its right eye (point 3) on fixed point 2. Eyes on one spot, or a
// warp out of range, give 0 (not a face).
double ValidateFaceOnEyes(const Image& image, const FacePoints& points, const AIT_SimilarityNormalizer& normalizer,
                          const IAnnotatedImageAnalyzer& validator);

// The transformer's result for `image`, or none without a transformer. A
// transformer that yields no image, or not an 8-bit grey one, is an error.
AutoIObjectPtr<Image> applyPreprocessing(const IImageTransformer* transformer, const Image& image);

namespace Quelix {
namespace FFCommon {
extern const unsigned char mlh_face_detect_xml_obf[];
extern const uint64_t mlh_face_detect_xml_obf_size;
extern const unsigned char mlh_eyes_detect_xml_obf[];
extern const uint64_t mlh_eyes_detect_xml_obf_size;
extern const unsigned char mlh_mouth_detect_xml_obf[];
extern const uint64_t mlh_mouth_detect_xml_obf_size;
const unsigned char* merge_mlh_face_detect_xml_obf();
const unsigned char* merge_mlh_eyes_detect_xml_obf();
const unsigned char* merge_mlh_mouth_detect_xml_obf();
}  // namespace FFCommon
namespace FFConfigsPlus {
extern const unsigned char config_face_plus_xml_comp[];
extern const uint64_t config_face_plus_xml_comp_size;
extern const unsigned char topology_plus_xml_obf[];
extern const uint64_t topology_plus_xml_obf_size;
const unsigned char* merge_config_face_plus_xml_comp();
const unsigned char* merge_topology_plus_xml_obf();
}  // namespace FFConfigsPlus
namespace FFConfigsDlib {
extern const unsigned char config_face_dlib_xml_obf[];
extern const uint64_t config_face_dlib_xml_obf_size;
const unsigned char* merge_config_face_dlib_xml_obf();
// The pose network of the 68-landmark finder (OpenCV YAML text).
extern const unsigned char pose_angle_model[];
extern const uint64_t pose_angle_model_size;
const unsigned char* merge_pose_angle_model();
}  // namespace FFConfigsDlib
namespace FFConfigsSimple {
extern const unsigned char config_face_simple_xml_comp[];
extern const uint64_t config_face_simple_xml_comp_size;
const unsigned char* merge_config_face_simple_xml_comp();
}  // namespace FFConfigsSimple
}  // namespace Quelix
