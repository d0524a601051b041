#include "features/ConfigPath.h"

namespace Quelix {
namespace {
thread_local std::string currentFolder;
}

std::string ResolveConfigPath(const char* path)
{
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p[0] == '/' || currentFolder.empty()) return p;
    return currentFolder + p;
}

ConfigFolderScope::ConfigFolderScope(const std::string& folder) : saved_(currentFolder)
{
    currentFolder = folder;
}
ConfigFolderScope::~ConfigFolderScope() { currentFolder = saved_; }
}  // namespace Quelix
