// Built-in subspace models, in the binary subspace format. Each is a block of
// bytes with its length; a model whose data has not been generated into this
// build is an empty block (null data, size 0) and a configuration naming it fails
// to load with a clear message.
#pragma once

#include <cstddef>

namespace Quelix {
struct BuiltinBlock {
    const unsigned char* data;
    size_t size;
    bool available() const { return data != nullptr && size > 0; }
};

namespace FFConfigsPlus {
BuiltinBlock face_shape_space_adult_bin();  // float64, n 182, k 29
}
namespace FFCommon {
BuiltinBlock validator_space_bin();  // float32, n 3068, k 2
}
namespace FAConfigs {
// float64: 104, 105, 106, 107, 108, 110, 111, 116, 117, 118; float32: 122, 123, 124.
BuiltinBlock fa_bin(int id);
}
}  // namespace Quelix
