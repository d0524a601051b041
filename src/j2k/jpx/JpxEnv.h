// Error and memory context of a JP2/JPX box-library handle.
//
// Built like the JPEG 2000 library's (J2kEnv.h) with its own guards and no lock.
// A status raised through JPX_ErrorExit ends the running entry, and the entry then
// releases what the failing call made: every tracked block allocated during the call
// (nested entries included) and every file or mapping it opened. Blocks of earlier
// calls (the box tree, the input stream, buffers handed out) stay, and so does the
// tracker, so the handle keeps working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

class JpxStatusException {
public:
    explicit JpxStatusException(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Same shape as the JPEG 2000 library's record: user data, five stored callbacks,
// allocate, free.
typedef j2k_allocator jpx_allocator;

constexpr uint32_t JPX_GUARD_LIVE = 0x2ff8fd44;
constexpr uint32_t JPX_GUARD_FREED = 0x0ae631ff;

// A file (and its current mapping) opened by a stream of the handle.
struct jpx_open_file {
    const void* owner;  // the stream
    int fd;
    void* map;
    size_t map_length;
    uint32_t stamp;  // the entry call that opened it
};

struct jpx_env {
    tracked_list blocks;  // the tracker's head and tail blocks and what lies between
    uint64_t write_window_limit = 0;
    jpx_allocator* allocator = nullptr;
    uint32_t call_serial = 0;  // stamp of the most recent entry call
    uint32_t call_start = 0;   // stamp of the entry call now running
    std::vector<jpx_open_file> files;
};

// Releases what the entry calls stamped since..latest made: tracked blocks, files
// and mappings.
void jpx_release_call(jpx_env* env, uint32_t since, uint32_t latest);

// Runs the body of a box-library entry: 0, or the status it raised (1 for an
// exhausted system allocator, 999 for anything else). On a status the blocks, files
// and mappings made during the call are released.
template <class Body> int jpx_call_entry(jpx_env* env, Body&& body)
{
    if (!env) return run_catching_status<JpxStatusException>(static_cast<Body&&>(body));
    const uint32_t saved_start = env->call_start, saved_stamp = env->blocks.stamp;
    const uint32_t start = ++env->call_serial;
    env->call_start = env->blocks.stamp = start;
    int status = run_catching_status<JpxStatusException>(static_cast<Body&&>(body));
    if (status) jpx_release_call(env, start, env->call_serial);
    env->call_start = saved_start;
    env->blocks.stamp = saved_stamp;
    return status;
}

// The open-file registry of the streams. jpx_remember_file answers false when the
// registry cannot grow.
bool jpx_remember_file(jpx_env* env, const void* owner, int fd);
void jpx_remember_mapping(jpx_env* env, const void* owner, void* map, size_t length);
void jpx_forget_file(jpx_env* env, const void* owner);

void* JPX_QuelixMalloc(jpx_env* env, size_t size);
void JPX_QuelixFree(jpx_env* env, void* block);
void JPX_Qx_StartupCompressionSystem(jpx_env* env);
void JPX_Qx_ShutdownCompressionSystem(jpx_env* env);
void* JPX_SafeMallocInternal(jpx_env* env, size_t size);
void* JPX_SafeMallocFunc(void* env, size_t size);
void* JPX_SafeCallocInternal(jpx_env* env, size_t size);
void JPX_SafeFreeInternal(jpx_env* env, void* block);
void* JPX_SafeReallocInternal(jpx_env* env, void* block, size_t size);
void JPX_TrackerAdd(jpx_env* env, void* block, size_t size);
void JPX_TrackeRemove(jpx_env* env, void* block);
void* JPX_TrackeRelease(jpx_env* env, void* block);
// Frees every block, head and tail included. A damaged guard stops the walk with
// status 1: the blocks before it are freed, it and the rest stay listed.
void TrackerCleanUp(jpx_env* env);
// Leaves the running entry with the status (the entry releases the call's blocks).
[[noreturn]] void JPX_ErrorExit(jpx_env* env, int status);

void** jpx_internal_Alloc2D(jpx_env* env, size_t rows, size_t columns, size_t element, int clear);
void jpx_internal_Free2D(jpx_env* env, void** array);

size_t jpx_tracked_block_count(jpx_env* env);

}  // namespace qxj2k
