// The face finder's built-in subspace models and their registration with the
// feature pipeline's model store: configuration 0 names its 91-point shape space
// (id 111) and the face validator (id 113); configurations 1 and 2 name the face
// validator (id 133).
#pragma once

#include "features/BuiltinModels.h"

namespace Quelix {
namespace FFConfigsPlus {
BuiltinBlock face_shape_space_adult_bin();  // float64, n 182, k 29
}
namespace FFCommon {
BuiltinBlock validator_space_bin();  // float32, n 3068, k 2
}

// Registers the finder's models under P_USING_FP_CONFIG, P_USING_FD_CONFIG and
// P_USING_FS_CONFIG. Idempotent and thread-safe; every path that parses a finder
// configuration calls it first.
void RegisterFinderModels();
}  // namespace Quelix
