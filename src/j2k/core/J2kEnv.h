// Error and memory context of a JPEG 2000 library handle.
//
// Every internal function of the JPEG 2000 library takes the handle's j2k_env
// first. The context carries three services:
//   - the status exit: ErrorExit abandons the running library call; the exported
//     entry catches it (j2k_call_entry) and returns the status;
//   - the tracked allocator: every block allocated during the handle's life sits
//     on one list and is released at the latest by Qx_ShutdownCompressionSystem,
//     so an abandoned call leaks nothing;
//   - memory-mapped input and output files (MappedFile.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "j2k/core/TrackedList.h"

namespace qxj2k {

// Statuses of the library raised inside the coding core and the file formats.
enum : int {
    QX_J2K_E_MEMORY = 1,
    QX_J2K_E_UNSUPPORTED_CODESTREAM = 2,
    QX_J2K_E_MISSING_QUANTIZATION = 4,
    QX_J2K_E_MARKER_NOT_ALLOWED = 13,
    QX_J2K_E_ABORTED = 16,
    QX_J2K_E_READ_PAST_END = 18,
    QX_J2K_E_EMPTY_LEVEL = 19,
    QX_J2K_E_BAD_CODESTREAM = 24,
    QX_J2K_E_BAD_PRECINCT_REQUEST = 26,
    QX_J2K_E_INVALID_PARAMETER = 203,
    QX_J2K_E_BAD_CHANNEL_DEFINITION = 220,
    QX_J2K_E_OUTPUT_MAPPING = 210,
    QX_J2K_E_INPUT_MAPPING = 211,
    QX_J2K_E_INTERNAL = 999,
};

// Thrown by ErrorExit; carries the status the entry returns.
class J2kStatusException {
public:
    explicit J2kStatusException(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

typedef void* (*j2k_alloc_callback)(void* user_data, size_t size);
typedef void (*j2k_free_callback)(void* user_data, void* block);
typedef int (*j2k_abort_callback)(void* user_data);
typedef void (*j2k_progress_callback)(void* user_data, int percent);

// The caller's allocator and callbacks, in the order the handle stores them.
struct j2k_allocator {
    void* user_data;
    j2k_abort_callback abort_poll;  // non-zero answer stops the call with status 16
    void* callback2;
    void* callback3;
    j2k_progress_callback progress;
    void* callback5;
    j2k_alloc_callback allocate;
    j2k_free_callback release;
};

constexpr uint32_t J2K_GUARD_LIVE = 0x72245c6a;
constexpr uint32_t J2K_GUARD_FREED = 0x4ff34c52;
constexpr uint32_t J2K_GUARD_SPARE = 0x5a1e0b57;  // released, kept for reuse

// Released small blocks kept for reuse (J2kEnv.cpp): one list per size class of
// 16 bytes, up to 256 bytes.
constexpr int J2K_SPARE_CLASSES = 16;
struct j2k_spare_blocks {
    std::vector<j2k_block_header*> lists[J2K_SPARE_CLASSES];
    size_t count = 0;
};

struct j2k_env {
    tracked_list blocks;                 // the allocation list between its two sentinels
    j2k_spare_blocks spare;              // released small blocks, still listed, not live
    std::mutex mutex;                    // guards the allocation list and the spare blocks
    j2k_allocator* allocator = nullptr;  // may be null
    // Output allocator for buffers handed to the caller; used only when both
    // callbacks are set (qx_j2k_set_output_memory_callback).
    void* output_user_data = nullptr;
    j2k_alloc_callback output_allocate = nullptr;
    j2k_free_callback output_release = nullptr;
};

// Leaves the running library call with the status. Never returns.
[[noreturn]] void ErrorExit(j2k_env* env, int status);

// Runs the body of an exported entry: 0 on a normal return, the status of an
// ErrorExit raised anywhere below, 1 for an exhausted system allocator and 999 for
// anything else. Entries nest: the innermost one catches first.
template <class StatusException, class Body> int run_catching_status(Body&& body)
{
    try {
        body();
        return 0;
    } catch (const StatusException& e) {
        return e.status();
    } catch (const std::bad_alloc&) {
        return QX_J2K_E_MEMORY;
    } catch (...) {
        return QX_J2K_E_INTERNAL;
    }
}

template <class Body> int j2k_call_entry(j2k_env* /*env*/, Body&& body)
{
    return run_catching_status<J2kStatusException>(static_cast<Body&&>(body));
}

// For worker threads, which must never leave through ErrorExit: runs the body and
// returns the status it raised (0 when none); the entering thread raises it.
template <class Body> int j2k_capture_status(Body&& body) { return j2k_call_entry(nullptr, static_cast<Body&&>(body)); }

// Polls the caller's abort callback; a non-zero answer raises status 16.
void j2k_poll_abort(j2k_env* env);

// Untracked allocation through the allocator record (both callbacks set) or malloc.
void* QuelixMalloc(j2k_allocator* allocator, size_t size);
void QuelixFree(j2k_allocator* allocator, void* block);

// Tracked allocation. Failures raise status 1.
void* SafeMallocInternal(j2k_env* env, size_t size);
void* SafeCallocInternal(j2k_env* env, size_t size);
void* SafeReallocInternal(j2k_env* env, void* block, size_t size);
void SafeFreeInternal(j2k_env* env, void* block);
// A table that grows entry by entry: the block itself while it holds `size`
// bytes, else a copy grown to twice its size at least (a null block: a new one of
// `size` bytes). Appending n entries so costs O(n) copying and O(log n) blocks.
void* SafeGrowInternal(j2k_env* env, void* block, size_t size);
// SafeMallocInternal with the signature of an allocation callback (the context
// plays the user data), and its matching release routine.
void* SafeMallocFunc(void* env, size_t size);
void SafeFreeFunc(void* env, void* block);

// Blocks the caller allocated with 32 spare bytes in front of them.
void TrackerAdd(j2k_env* env, void* block, size_t size);
void TrackerRemove(j2k_env* env, void* block);
void* TrackerRelease(j2k_env* env, void* block);

void Qx_StartupCompressionSystem(j2k_env* env);
void Qx_ShutdownCompressionSystem(j2k_env* env);

// Number of live tracked blocks (sentinels not counted).
size_t j2k_tracked_block_count(j2k_env* env);

}  // namespace qxj2k
