/*
 * Keeps one immutable model table per module handle in a process-wide map that a single mutex
 * guards. Registration wraps the table in a shared_ptr before it takes the lock, so the lock only
 * covers the map update. Lookups copy the shared_ptr out while the lock is held, so a later
 * re-registration never frees a table that a caller still holds.
 */
#include "features/BuiltinModels.h"

#include "features/ModuleHandles.h"

#include <cstdint>
#include <mutex>

// Distinct non-null pointer values made from small integers; nothing in this file dereferences
// them.
void* const P_USING_FF_CONFIG = reinterpret_cast<void*>(intptr_t(1));
void* const P_USING_FP_CONFIG = reinterpret_cast<void*>(intptr_t(2));
void* const P_USING_FA_CONFIG = reinterpret_cast<void*>(intptr_t(3));
void* const P_USING_FR_CONFIG = reinterpret_cast<void*>(intptr_t(4));
void* const P_USING_VE_CONFIG = reinterpret_cast<void*>(intptr_t(5));
void* const P_USING_FD_CONFIG = reinterpret_cast<void*>(intptr_t(6));
void* const P_USING_IA_CONFIG = reinterpret_cast<void*>(intptr_t(7));
void* const P_USING_FS_CONFIG = reinterpret_cast<void*>(intptr_t(8));

namespace Quelix {
namespace {
// Never destroyed: engine threads that end while the process exits still look
// their models up.
std::mutex& storeMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<void*, std::shared_ptr<const BuiltinModelTable>>& store()
{
    static auto* tables = new std::map<void*, std::shared_ptr<const BuiltinModelTable>>;
    return *tables;
}
}  // namespace

void RegisterBuiltinModels(void* moduleHandle, BuiltinModelTable table)
{
    // Built before locking, so the allocation and the move of the maps do not block other threads.
    auto shared = std::make_shared<const BuiltinModelTable>(std::move(table));
    std::lock_guard<std::mutex> lock(storeMutex());
    store()[moduleHandle] = std::move(shared);
}

std::shared_ptr<const BuiltinModelTable> FindBuiltinModels(void* moduleHandle)
{
    std::lock_guard<std::mutex> lock(storeMutex());
    auto found = store().find(moduleHandle);
    // find is used rather than operator[], so an unknown handle gives null without adding an empty
    // entry.
    return found == store().end() ? nullptr : found->second;
}
}  // namespace Quelix
