/*
 * Keeps every block allocated for an env on a doubly linked list between two zeroed sentinel
 * headers. A live set of user pointers, guarded by the env mutex, records which blocks are still
 * outstanding. Each block carries a header just before the pointer handed out, holding its size
 * and a guard that reads live or freed. Any failure is reported by throwing a status exception
 * through ErrorExit. Qx_StartupCompressionSystem creates the list, and
 * Qx_ShutdownCompressionSystem releases whatever is still linked.
 */
#include "j2k/J2kEnv.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every tracked block is preceded by exactly one header of this size: user pointers are h + 1, and
// header_of steps back by the same amount.
constexpr size_t kHeader = sizeof(j2k_block_header);

// A user allocator is used only when both allocate and release are set; otherwise malloc and free
// serve every request.
bool user_allocator(const j2k_allocator* a) { return a && a->allocate && a->release; }

void* raw_alloc(j2k_env* env, size_t size) {
  j2k_allocator* a = env->allocator;
  return user_allocator(a) ? a->allocate(a->user_data, size) : std::malloc(size);
}

void raw_free(j2k_env* env, void* block) {
  j2k_allocator* a = env->allocator;
  if (user_allocator(a))
    a->release(a->user_data, block);
  else
    std::free(block);
}

j2k_block_header* header_of(void* block) {
  return reinterpret_cast<j2k_block_header*>(static_cast<unsigned char*>(block) - kHeader);
}

// Creates the two sentinels; false when an allocation failed (nothing is kept).
bool start_list(j2k_env* env) {
  auto* head = static_cast<j2k_block_header*>(raw_alloc(env, kHeader));
  auto* tail = head ? static_cast<j2k_block_header*>(raw_alloc(env, kHeader)) : nullptr;
  if (!tail) {
    if (head) raw_free(env, head);
    return false;
  }
  std::memset(head, 0, kHeader);
  std::memset(tail, 0, kHeader);
  head->next = tail;
  tail->prev = head;
  env->head = head;
  env->tail = tail;
  return true;
}

// Links a block (header at h) before the tail. Called with the mutex held.
bool link_block(j2k_env* env, j2k_block_header* h, size_t size) {
  // The list is created on first use, so tracking works even before Qx_StartupCompressionSystem
  // has run.
  if (!env->head && !start_list(env)) return false;
  // The live set is updated first so that a throwing insert leaves the list untouched; the caller
  // then frees the raw block.
  try {
    env->live.insert(h + 1);
  } catch (...) {
    return false;
  }
  h->size = size;
  h->guard = J2K_GUARD_LIVE;
  h->next = env->tail;
  h->prev = env->tail->prev;
  env->tail->prev->next = h;
  env->tail->prev = h;
  return true;
}

// Checks that block is a live tracked block; unlinks it and marks it freed.
// Called with the mutex held.
bool unlink_block(j2k_env* env, void* block) {
  if (!block) return false;
  auto it = env->live.find(block);
  if (it == env->live.end()) return false;
  j2k_block_header* h = header_of(block);
  // A pointer found in the live set is still refused unless its header's guard says live.
  if (h->guard != J2K_GUARD_LIVE) return false;
  env->live.erase(it);
  h->guard = J2K_GUARD_FREED;
  h->prev->next = h->next;
  h->next->prev = h->prev;
  return true;
}

}  // namespace

void ErrorExit(j2k_env*, int status) { throw J2kStatusException(status); }

void j2k_poll_abort(j2k_env* env) {
  j2k_allocator* a = env->allocator;
  if (a && a->abort_poll && a->abort_poll(a->user_data) != 0) ErrorExit(env, QX_J2K_E_ABORTED);
}

void* QuelixMalloc(j2k_allocator* allocator, size_t size) {
  return user_allocator(allocator) ? allocator->allocate(allocator->user_data, size)
                                   : std::malloc(size);
}

void QuelixFree(j2k_allocator* allocator, void* block) {
  if (!block) return;
  if (user_allocator(allocator))
    allocator->release(allocator->user_data, block);
  else
    std::free(block);
}

void* SafeMallocInternal(j2k_env* env, size_t size) {
  if (size == 0) return nullptr;
  // Rejects sizes whose header addition would wrap around; e.g. SIZE_MAX - kHeader + 1 plus
  // kHeader would wrap to 0.
  if (size > SIZE_MAX - kHeader) ErrorExit(env, QX_J2K_E_MEMORY);
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    auto* h = static_cast<j2k_block_header*>(raw_alloc(env, size + kHeader));
    if (h) {
      if (link_block(env, h, size)) return h + 1;
      raw_free(env, h);
    }
  }
  // Reached when the raw allocation or the linking failed; the lock is already released when the
  // exception leaves.
  ErrorExit(env, QX_J2K_E_MEMORY);
}

void* SafeCallocInternal(j2k_env* env, size_t size) {
  void* p = SafeMallocInternal(env, size);
  if (p) std::memset(p, 0, size);
  return p;
}

void* SafeReallocInternal(j2k_env* env, void* block, size_t size) {
  size_t old_size = 0;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    // The block is checked under the lock, which is then dropped, because SafeMallocInternal and
    // SafeFreeInternal take the same non-recursive mutex.
    bool live = block && env->live.count(block) && header_of(block)->guard == J2K_GUARD_LIVE;
    if (live) old_size = header_of(block)->size;
    else block = nullptr;
  }
  if (!block) ErrorExit(env, QX_J2K_E_MEMORY);
  void* fresh = SafeMallocInternal(env, size);
  // Copies the smaller size: an old size of 100 and a new size of 40 copies 40 bytes. A new size
  // of 0 yields nullptr, so nothing is copied, the old block is still freed, and nullptr is
  // returned.
  if (fresh) std::memcpy(fresh, block, old_size < size ? old_size : size);
  SafeFreeInternal(env, block);
  return fresh;
}

void SafeFreeInternal(j2k_env* env, void* block) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    ok = unlink_block(env, block);
  }
  if (!ok) ErrorExit(env, QX_J2K_E_MEMORY);
  raw_free(env, header_of(block));
}

void* SafeMallocFunc(void* env, size_t size) {
  return SafeMallocInternal(static_cast<j2k_env*>(env), size);
}

void SafeFreeFunc(void* env, void* block) { SafeFreeInternal(static_cast<j2k_env*>(env), block); }

// The block must already have kHeader bytes in front of it, because link_block writes the header
// there.
void TrackerAdd(j2k_env* env, void* block, size_t size) {
  if (!block) ErrorExit(env, QX_J2K_E_MEMORY);
  bool ok;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    ok = link_block(env, header_of(block), size);
  }
  if (!ok) ErrorExit(env, QX_J2K_E_MEMORY);
}

void TrackerRemove(j2k_env* env, void* block) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    ok = unlink_block(env, block);
  }
  if (!ok) ErrorExit(env, QX_J2K_E_MEMORY);
}

void* TrackerRelease(j2k_env* env, void* block) {
  size_t size = 0;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(env->mutex);
    // The size is read only when the block is in the live set.
    if ((ok = block && env->live.count(block))) size = header_of(block)->size;
    ok = ok && unlink_block(env, block);
  }
  if (!ok) ErrorExit(env, QX_J2K_E_MEMORY);
  void* start = header_of(block);
  // Slides the contents down over the header; memmove is needed because the two ranges overlap.
  // The returned raw start is no longer tracked.
  std::memmove(start, block, size);
  return start;
}

void Qx_StartupCompressionSystem(j2k_env* env) {
  // Calling startup again while the list exists does nothing.
  if (env->head) return;
  if (!start_list(env)) ErrorExit(env, QX_J2K_E_MEMORY);
}

void Qx_ShutdownCompressionSystem(j2k_env* env) {
  if (!env->head) return;
  j2k_block_header* h = env->head->next;
  while (h && h != env->tail) {
    j2k_block_header* next = h->next;
    // A linked block whose guard or live entry disagrees stops the shutdown with a memory status.
    if (h->guard != J2K_GUARD_LIVE || !env->live.count(h + 1)) {
      // Released blocks stay released; this one and the rest stay linked so that
      // the list is still consistent for a later attempt.
      env->head->next = h;
      h->prev = env->head;
      ErrorExit(env, QX_J2K_E_MEMORY);
    }
    env->live.erase(h + 1);
    raw_free(env, h);
    h = next;
  }
  // The sentinels are freed last, after every linked block.
  raw_free(env, env->tail);
  raw_free(env, env->head);
  env->head = env->tail = nullptr;
  env->live.clear();
}

// Counts only user blocks; the sentinels are never in the live set.
size_t j2k_tracked_block_count(j2k_env* env) {
  std::lock_guard<std::mutex> lock(env->mutex);
  return env->live.size();
}
