// Memory-mapped input and output files of the JPEG 2000 library.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

// One mapping, held inside an image record.
struct j2k_mapping {
    uint8_t* address = nullptr;
    int fd = 0;                // 0 = no file
    uint64_t length = 0;       // mapped length of an input mapping; 0 for output mappings
    uint64_t mapped_size = 0;  // bytes currently mapped (input and output)
};

// Maps a whole file read-only; status 211 when it cannot be opened or mapped
// (an empty file included).
void internal_set_memory_mapped_input_file_UNIX(j2k_env* env, const char* path, j2k_mapping* m);
// Current size of the open file; 0 without a descriptor.
uint64_t internal_memory_mapped_file_size_UNIX(j2k_env* env, j2k_mapping* m);
// Creates (or truncates) the file with mode 0666, extends it to size bytes and maps
// it writable and shared. Returns 0; status 210 on failure.
int internal_set_memory_mapped_output_file_UNIX(j2k_env* env, const char* path, j2k_mapping* m, uint64_t size);
// Grows an output file to new_size bytes and maps it anew (the old mapping is
// released); returns the new address. Status 210 on failure.
uint8_t* internal_resize_memory_mapped_output_file_UNIX(j2k_env* env, j2k_mapping* m, uint64_t new_size);
// Unmaps, truncates to final_size when it is not 0, closes the file.
void internal_release_memory_mapped_file_UNIX(j2k_env* env, j2k_mapping* m, uint64_t length, uint64_t final_size);

}  // namespace qxj2k
