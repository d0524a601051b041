// Built-in subspace models, in the binary subspace format. Each is a block of
// bytes with its length; a model whose data has not been generated into this
// build is an empty block (null data, size 0) and a configuration naming it fails
// to load with a clear message.
//
// The resource elements ("SubSpace_Resource", "SubSpaceFast_Resource") of a
// configuration family find their models in the store below: the family that
// ships the models (the evaluators) registers its table under its module handle
// before it parses a configuration.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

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

// One family's models by resource id: float64 models for "SubSpace_Resource",
// float32 models for "SubSpaceFast_Resource". An id the family does not list is
// refused with the family's message followed by the id.
struct BuiltinModelTable {
    std::map<int, BuiltinBlock> models;
    std::map<int, BuiltinBlock> fastModels;
    std::string unexpected;
    std::string unexpectedFast;
};

// Registers (or replaces) the table of the family whose configurations carry
// `moduleHandle`. Thread-safe; a parse that already found the old table keeps it.
void RegisterBuiltinModels(void* moduleHandle, BuiltinModelTable table);
// The table registered under `moduleHandle`, or null.
std::shared_ptr<const BuiltinModelTable> FindBuiltinModels(void* moduleHandle);
}  // namespace Quelix
