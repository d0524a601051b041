/*
 * Tracked allocations put a header in front of the pointer they return and link it into
 * env->blocks with the live guard, so free, realloc and release can check a block before touching
 * it. Files and mappings that streams open are recorded in env->files with the stamp of the entry
 * call that opened them. jpx_release_call uses those stamps to close what a failing call opened
 * and to release its stamped blocks; shutdown closes every recorded file and frees every tracked
 * block. Errors leave as JpxStatusException.
 */
#include "j2k/jpx/JpxEnv.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qxj2k {

namespace {

// Every tracked block starts this many bytes after its allocation; the header sits in that space.
constexpr size_t kHeader = sizeof(j2k_block_header);

// True only for a block listed with the live guard, so freeing a block twice or freeing an
// untracked one raises a memory status instead of freeing again.
bool live_block(jpx_env* env, void* block) { return tracked_live(env->blocks, block, JPX_GUARD_LIVE); }

}  // namespace

void* JPX_QuelixMalloc(jpx_env* env, size_t size) { return QuelixMalloc(env->allocator, size); }

void JPX_QuelixFree(jpx_env* env, void* block) { QuelixFree(env->allocator, block); }

void JPX_Qx_StartupCompressionSystem(jpx_env* env)
{
    if (!tracked_start(env->blocks, env->allocator)) throw JpxStatusException(QX_J2K_E_MEMORY);
}

void JPX_Qx_ShutdownCompressionSystem(jpx_env* env)
{
    // Every recorded file is unmapped and closed whichever call opened it; then the registry is
    // emptied and all tracked blocks are freed.
    for (jpx_open_file& f : env->files) {
        if (f.map) munmap(f.map, f.map_length);
        if (f.fd >= 0) close(f.fd);
    }
    env->files.clear();
    TrackerCleanUp(env);
}

void TrackerCleanUp(jpx_env* env)
{
    if (!tracked_release_all(env->blocks, env->allocator, JPX_GUARD_LIVE)) throw JpxStatusException(QX_J2K_E_MEMORY);
}

void JPX_ErrorExit(jpx_env*, int status) { throw JpxStatusException(status); }

void jpx_release_call(jpx_env* env, uint32_t since, uint32_t latest)
{
    // Unsigned wrap keeps the test right across zero: since 0xFFFFFFFE and latest 1 give span 3,
    // and a stamp of 0 gives 2, which lies inside.
    const uint32_t span = latest - since;
    // Walks backward, so erasing entry i never shifts an entry still to be visited.
    for (size_t i = env->files.size(); i-- > 0;) {
        jpx_open_file& f = env->files[i];
        if (static_cast<uint32_t>(f.stamp - since) > span) continue;
        if (f.map) munmap(f.map, f.map_length);
        if (f.fd >= 0) close(f.fd);
        env->files.erase(env->files.begin() + static_cast<long>(i));
    }
    tracked_release_stamped(env->blocks, env->allocator, JPX_GUARD_LIVE, JPX_GUARD_FREED, since, latest);
}

bool jpx_remember_file(jpx_env* env, const void* owner, int fd)
{
    try {
        // Takes the tracker's current stamp, which is the running entry call, so a failing call
        // closes the file; a vector that cannot grow answers false.
        env->files.push_back({owner, fd, nullptr, 0, env->blocks.stamp});
    } catch (...) {
        return false;
    }
    return true;
}

void jpx_remember_mapping(jpx_env* env, const void* owner, void* map, size_t length)
{
    for (jpx_open_file& f : env->files)
        if (f.owner == owner) f.map = map, f.map_length = length;
}

void jpx_forget_file(jpx_env* env, const void* owner)
{
    // Removes only the first entry of the owner and does not close the descriptor.
    for (size_t i = 0; i < env->files.size(); ++i)
        if (env->files[i].owner == owner) {
            env->files.erase(env->files.begin() + static_cast<long>(i));
            return;
        }
}

void* JPX_SafeMallocInternal(jpx_env* env, size_t size)
{
    // Size 0 gives null and tracks nothing, so calloc, realloc and 2D callers see null too.
    if (size == 0) return nullptr;
    // Keeps size + kHeader from wrapping.
    if (size > SIZE_MAX - kHeader) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    auto* h = static_cast<j2k_block_header*>(JPX_QuelixMalloc(env, size + kHeader));
    if (!h) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    // A block that cannot be linked goes back to the allocator before the error, so it is not
    // lost.
    if (!tracked_link(env->blocks, env->allocator, h, size, JPX_GUARD_LIVE)) {
        JPX_QuelixFree(env, h);
        JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    }
    return h + 1;
}

void* JPX_SafeMallocFunc(void* env, size_t size) { return JPX_SafeMallocInternal(static_cast<jpx_env*>(env), size); }

void* JPX_SafeCallocInternal(jpx_env* env, size_t size)
{
    void* p = JPX_SafeMallocInternal(env, size);
    if (p) std::memset(p, 0, size);
    return p;
}

void JPX_SafeFreeInternal(jpx_env* env, void* block)
{
    // The block is unlinked, which marks its header with the freed guard, before its memory goes
    // back.
    if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    tracked_unlink(env->blocks, block, JPX_GUARD_FREED);
    JPX_QuelixFree(env, tracked_header(block));
}

void* JPX_SafeReallocInternal(jpx_env* env, void* block, size_t size)
{
    if (!block) return JPX_SafeMallocInternal(env, size);
    if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    size_t old_size = tracked_header(block)->size;
    // With size 0 fresh is null, so the old block is freed and null comes back.
    void* fresh = JPX_SafeMallocInternal(env, size);
    if (fresh) {
        std::memcpy(fresh, block, old_size < size ? old_size : size);
        // The grown block belongs to the call that made the original: a table of the
        // tree that grows in a failing call stays with the tree.
        tracked_header(fresh)->reserved = tracked_header(block)->reserved;
    }
    JPX_SafeFreeInternal(env, block);
    return fresh;
}

void JPX_TrackerAdd(jpx_env* env, void* block, size_t size)
{
    // The header space in front of the caller's block is used as its tracking header.
    if (!block || !tracked_link(env->blocks, env->allocator, tracked_header(block), size, JPX_GUARD_LIVE))
        JPX_ErrorExit(env, QX_J2K_E_MEMORY);
}

void JPX_TrackeRemove(jpx_env* env, void* block)
{
    if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    // Stops tracking without freeing: a failing call no longer releases this block.
    tracked_unlink(env->blocks, block, JPX_GUARD_FREED);
}

void* JPX_TrackeRelease(jpx_env* env, void* block)
{
    if (!live_block(env, block)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    size_t size = tracked_header(block)->size;
    tracked_unlink(env->blocks, block, JPX_GUARD_FREED);
    void* start = tracked_header(block);
    // Slides the contents down over the header, where the regions overlap, hence memmove; the
    // caller gets a plain allocation starting at the header.
    std::memmove(start, block, size);
    return start;
}

void** jpx_internal_Alloc2D(jpx_env* env, size_t rows, size_t columns, size_t element, int clear)
{
    if (rows == 0 || columns == 0 || element == 0) return nullptr;
    // Both products must fit: with an element of 8 on 64-bit, columns of 2^61 already fail.
    if (columns > SIZE_MAX / element || rows > SIZE_MAX / (columns * element)) JPX_ErrorExit(env, QX_J2K_E_MEMORY);
    // One table of row pointers and one contiguous data block; Free2D relies on array[0] being the
    // start of the data.
    auto** table = static_cast<void**>(JPX_SafeMallocInternal(env, rows * sizeof(void*)));
    size_t row_bytes = columns * element;
    auto* data = static_cast<unsigned char*>(clear ? JPX_SafeCallocInternal(env, rows * row_bytes)
                                                   : JPX_SafeMallocInternal(env, rows * row_bytes));
    for (size_t r = 0; r < rows; ++r) table[r] = data + r * row_bytes;
    return table;
}

void jpx_internal_Free2D(jpx_env* env, void** array)
{
    if (!array) return;
    JPX_SafeFreeInternal(env, array[0]);
    JPX_SafeFreeInternal(env, array);
}

size_t jpx_tracked_block_count(jpx_env* env) { return env->blocks.live.size(); }

}  // namespace qxj2k
