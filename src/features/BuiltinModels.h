// Built-in subspace models, in the binary subspace format, and the store through
// which the resource elements ("SubSpace_Resource", "SubSpaceFast_Resource") find
// them. The models belong to the configuration family that ships them (the face
// finder, the evaluators); each family registers its table under its module handle
// before it parses a configuration, and the elements look the id up there.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace Quelix {
// A block of bytes with its length; an empty block (null data, size 0) is a model
// that was not generated into this build.
struct BuiltinBlock {
    const unsigned char* data;
    size_t size;
    bool available() const { return data != nullptr && size > 0; }
};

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
