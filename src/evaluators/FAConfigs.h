// The built-in data of the face-quality evaluators: the configuration document
// as one zlib stream (written by tools/fa_config) and the thirteen subspace
// models of its classifier chains (trained by tools/fa_models), each a block in
// the binary subspace format (n, k, k eigenvalues, k eigenvectors; no mean):
// ids 104 to 118 of 64-bit floats ("SubSpace_Resource"), 122 to 124 of 32-bit
// floats ("SubSpaceFast_Resource"). The accessors return the embedded bytes
// themselves; the sizes are in bytes.
#pragma once

#include "features/BuiltinModels.h"

#include <cstdint>
#include <string>

namespace Quelix {
namespace FAConfigs {

extern const unsigned char fa_config_xml_comp[];
extern const uint64_t fa_config_xml_comp_size;
const unsigned char* merge_fa_config_xml_comp();

#define QX_FA_MODEL(id)                         \
    extern const unsigned char fa_##id##_bin[]; \
    extern const uint64_t fa_##id##_bin_size;   \
    const unsigned char* merge_fa_##id##_bin();
QX_FA_MODEL(104)
QX_FA_MODEL(105)
QX_FA_MODEL(106)
QX_FA_MODEL(107)
QX_FA_MODEL(108)
QX_FA_MODEL(110)
QX_FA_MODEL(111)
QX_FA_MODEL(116)
QX_FA_MODEL(117)
QX_FA_MODEL(118)
QX_FA_MODEL(122)
QX_FA_MODEL(123)
QX_FA_MODEL(124)
#undef QX_FA_MODEL

// The model of a resource id (empty block for an id that is not one of the 13).
BuiltinBlock fa_bin(int id);

// Makes the thirteen models known to the resource elements of configurations
// parsed with the module handle P_USING_FA_CONFIG. Idempotent and thread-safe.
void RegisterModels();

// The configuration text: the stream inflated in one call into a buffer of
// 1,500,000 bytes, followed by one line feed. A stream that does not end within
// the buffer is refused (std::runtime_error), never half-read.
std::string InflateConfiguration();

}  // namespace FAConfigs
}  // namespace Quelix
