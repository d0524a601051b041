/*
 * Wraps the linked-in model byte arrays as BuiltinBlock values and registers them once per process
 * in three BuiltinModelTable instances, one per finder configuration. Each table maps a resource
 * id to a block, the shape space in models and the validator in fastModels, and carries message
 * prefixes that end in a resource id label. Configurations 1 and 2 share one table layout and
 * differ only in the validator block under id 133.
 */
#include "vuzadozuru/FinderModels.h"

#include "features/ModuleHandles.h"

#include <mutex>

namespace Quelix {
namespace FFConfigsPlus {
// Made by tools/asm91_model into models/face_shape_space_adult.cpp.
extern const unsigned char face_shape_space_adult_data[];
extern const size_t face_shape_space_adult_data_size;
BuiltinBlock face_shape_space_adult_bin() { return {face_shape_space_adult_data, face_shape_space_adult_data_size}; }
}  // namespace FFConfigsPlus
namespace FFCommon {
// Trained by tools/validator_train into models/validator_space.cpp and, for the
// "mobile" finder (crops anti-aliased, faces at camera sizes, with and without
// glasses), models/validator_space_mobile.cpp.
extern const unsigned char validator_space_data[];
extern const size_t validator_space_data_size;
extern const unsigned char validator_space_mobile_data[];
extern const size_t validator_space_mobile_data_size;
BuiltinBlock validator_space_bin() { return {validator_space_data, validator_space_data_size}; }
BuiltinBlock validator_space_mobile_bin() { return {validator_space_mobile_data, validator_space_mobile_data_size}; }
}  // namespace FFCommon

void RegisterFinderModels()
{
    // std::call_once makes concurrent first calls wait for a single registration, so repeated
    // calls never register the tables twice.
    static std::once_flag once;
    std::call_once(once, [] {
        BuiltinModelTable plus;
        plus.models[111] = FFConfigsPlus::face_shape_space_adult_bin();
        plus.fastModels[113] = FFCommon::validator_space_bin();
        plus.unexpected = "  Unexpected VidoDora parseSubSpace_Resource; res_id: ";
        plus.unexpectedFast = "  Unexpected VidoDora parseSubSpaceFast_Resource.  res_id: ";
        RegisterBuiltinModels(P_USING_FP_CONFIG, plus);

        BuiltinModelTable landmarks;
        landmarks.fastModels[133] = FFCommon::validator_space_bin();
        landmarks.unexpectedFast = "  Unexpected DLib parseSubSpaceFast_Resource; res_id: ";
        RegisterBuiltinModels(P_USING_FD_CONFIG, landmarks);

        // The copy keeps the landmark table's unexpectedFast prefix; only the block under id 133
        // is swapped for the mobile validator.
        BuiltinModelTable mobile = landmarks;
        mobile.fastModels[133] = FFCommon::validator_space_mobile_bin();
        RegisterBuiltinModels(P_USING_FS_CONFIG, mobile);
    });
}
}  // namespace Quelix
