#include "j2k/jpx/JpxEnv.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHeader = sizeof(j2k_block_header);

j2k_block_header* header_of(void* block) {
  return reinterpret_cast<j2k_block_header*>(static_cast<unsigned char*>(block) - kHeader);
}

bool live_block(jpx_env* env, void* block) {
  return block && env->live.count(block) && header_of(block)->guard == JPX_GUARD_LIVE;
}

bool link_block(jpx_env* env, j2k_block_header* h, size_t size) {
  // The tracker is started again after a clean-up, so the handle stays usable.
  if (!env->head) {
    JPX_Qx_StartupCompressionSystem(env);
  }
  try {
    env->live.insert(h + 1);
  } catch (...) {
    return false;
  }
  h->size = size;
  h->guard = JPX_GUARD_LIVE;
  h->next = env->tail;
  h->prev = env->tail->prev;
  env->tail->prev->next = h;
  env->tail->prev = h;
  return true;
}

void unlink_block(jpx_env* env, void* block) {
  j2k_block_header* h = header_of(block);
  env->live.erase(block);
  h->guard = JPX_GUARD_FREED;
  h->prev->next = h->next;
  h->next->prev = h->prev;
}

// Walks the list; false when a damaged block stopped the walk.
bool cleanup(jpx_env* env) {
  if (!env->head) return true;
  j2k_block_header* h = env->head->next;
  while (h && h != env->tail) {
    j2k_block_header* next = h->next;
    if (h->guard != JPX_GUARD_LIVE || !env->live.count(h + 1)) {
      env->head->next = h;
      h->prev = env->head;
      return false;
    }
    env->live.erase(h + 1);
    JPX_QuelixFree(env, h);
    h = next;
  }
  JPX_QuelixFree(env, env->tail);
  JPX_QuelixFree(env, env->head);
  env->head = env->tail = nullptr;
  env->live.clear();
  return true;
}

}  // namespace

void* JPX_QuelixMalloc(jpx_env* env, size_t size) { return QuelixMalloc(env->allocator, size); }

void JPX_QuelixFree(jpx_env* env, void* block) { QuelixFree(env->allocator, block); }

void JPX_Qx_StartupCompressionSystem(jpx_env* env) {
  if (env->head) return;
  auto* head = static_cast<j2k_block_header*>(JPX_QuelixMalloc(env, kHeader));
  auto* tail = head ? static_cast<j2k_block_header*>(JPX_QuelixMalloc(env, kHeader)) : nullptr;
  if (!tail) {
    JPX_QuelixFree(env, head);
    throw JpxStatusException(QX_J2K_E_MEMORY);
  }
  std::memset(head, 0, kHeader);
  std::memset(tail, 0, kHeader);
  head->next = tail;
  tail->prev = head;
  env->head = head;
  env->tail = tail;
}

void JPX_Qx_ShutdownCompressionSystem(jpx_env* env) { TrackerCleanUp(env); }

void TrackerCleanUp(jpx_env* env) {
  if (!cleanup(env)) throw JpxStatusException(QX_J2K_E_MEMORY);
}

void JPX_ErrorExit(jpx_env* env, int status) {
  cleanup(env);
  throw JpxStatusException(status);
}

void* JPX_SafeMallocInternal(jpx_env* env, size_t size) {
  if (size == 0) return nullptr;
  if (size > SIZE_MAX - kHeader) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  auto* h = static_cast<j2k_block_header*>(JPX_QuelixMalloc(env, size + kHeader));
  if (!h) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  if (!link_block(env, h, size)) {
    JPX_QuelixFree(env, h);
    JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  }
  return h + 1;
}

void* JPX_SafeMallocFunc(void* env, size_t size) {
  return JPX_SafeMallocInternal(static_cast<jpx_env*>(env), size);
}

void* JPX_SafeCallocInternal(jpx_env* env, size_t size) {
  void* p = JPX_SafeMallocInternal(env, size);
  if (p) std::memset(p, 0, size);
  return p;
}

void JPX_SafeFreeInternal(jpx_env* env, void* block) {
  if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  unlink_block(env, block);
  JPX_QuelixFree(env, header_of(block));
}

void* JPX_SafeReallocInternal(jpx_env* env, void* block, size_t size) {
  if (!block) return JPX_SafeMallocInternal(env, size);
  if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  size_t old_size = header_of(block)->size;
  void* fresh = JPX_SafeMallocInternal(env, size);
  if (fresh) std::memcpy(fresh, block, old_size < size ? old_size : size);
  JPX_SafeFreeInternal(env, block);
  return fresh;
}

void JPX_TrackerAdd(jpx_env* env, void* block, size_t size) {
  if (!block || !link_block(env, header_of(block), size)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
}

void JPX_TrackeRemove(jpx_env* env, void* block) {
  if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  unlink_block(env, block);
}

void* JPX_TrackeRelease(jpx_env* env, void* block) {
  if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  size_t size = header_of(block)->size;
  unlink_block(env, block);
  void* start = header_of(block);
  std::memmove(start, block, size);
  return start;
}

void** jpx_internal_Alloc2D(jpx_env* env, size_t rows, size_t columns, size_t element, int clear) {
  if (rows == 0 || columns == 0 || element == 0) return nullptr;
  if (columns > SIZE_MAX / element || rows > SIZE_MAX / (columns * element))
    JPX_ErrorExit(env, QX_J2K_E_MEMORY);
  auto** table = static_cast<void**>(JPX_SafeMallocInternal(env, rows * sizeof(void*)));
  size_t row_bytes = columns * element;
  auto* data = static_cast<unsigned char*>(clear ? JPX_SafeCallocInternal(env, rows * row_bytes)
                                                 : JPX_SafeMallocInternal(env, rows * row_bytes));
  for (size_t r = 0; r < rows; ++r) table[r] = data + r * row_bytes;
  return table;
}

void jpx_internal_Free2D(jpx_env* env, void** array) {
  if (!array) return;
  JPX_SafeFreeInternal(env, array[0]);
  JPX_SafeFreeInternal(env, array);
}

size_t jpx_tracked_block_count(jpx_env* env) { return env->live.size(); }
