// Error and memory context of a JP2/JPX box-library handle.
//
// Built like the JPEG 2000 library's (J2kEnv.h) with its own guards and no lock;
// JPX_ErrorExit releases every tracked block of the handle before it leaves the
// running entry, so an abandoned entry leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "j2k/J2kEnv.h"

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

struct jpx_env {
  tracked_list blocks;  // the tracker's head and tail blocks and what lies between
  uint64_t write_window_limit = 0;
  jpx_allocator* allocator = nullptr;
};

// Runs the body of a box-library entry: 0, or the status it raised.
template <class Body>
int jpx_call_entry(jpx_env* /*env*/, Body&& body) {
  return run_catching_status<JpxStatusException>(static_cast<Body&&>(body));
}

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
[[noreturn]] void JPX_ErrorExit(jpx_env* env, int status);

void** jpx_internal_Alloc2D(jpx_env* env, size_t rows, size_t columns, size_t element, int clear);
void jpx_internal_Free2D(jpx_env* env, void** array);

size_t jpx_tracked_block_count(jpx_env* env);
