// File names in configuration text. A relative name inside an included document
// is read beside that document, as if the working directory were its folder;
// elsewhere it is relative to the process's working directory. The working
// directory itself is never changed (other threads may be loading too).
#pragma once

#include <string>

namespace Quelix {
std::string ResolveConfigPath(const char* path);

// While alive, relative names resolve against `folder` (this thread only).
class ConfigFolderScope {
public:
    explicit ConfigFolderScope(const std::string& folder);
    ~ConfigFolderScope();
    ConfigFolderScope(const ConfigFolderScope&) = delete;
    ConfigFolderScope& operator=(const ConfigFolderScope&) = delete;

private:
    std::string saved_;
};
}  // namespace Quelix
