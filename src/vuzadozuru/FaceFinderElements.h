// The element factory of the face finders (each finder's own parser lies beside
// it) and the built-in data the finders read.
#pragma once

#include "core/IObject.h"
#include "vuzadozuru/ObjectFinder.h"

#include <cstdint>

class IXMLIterator;

AutoIObjectPtr<IObjectFinder> parseOF(IXMLIterator& it, void* handle);
AutoIObjectPtr<IVuzaDozuru> parseFF(IXMLIterator& it, void* handle);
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
