// File names in configuration text. A relative name inside an included document
// is read beside that document, as if the working directory were its folder;
// elsewhere it is relative to the process's working directory. The working
// directory itself is never changed (other threads may be loading too).
#pragma once

#include "core/IObject.h"

#include <string>

class IXMLIterator;
class XMLDocument;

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

// The document an include element names: `file` is relative to the including
// document's folder when that document came from a file. While the object lives,
// relative names resolve beside the included document. Includes nest at most 16
// deep; a file that cannot be read or has no root element throws
// std::invalid_argument ("<element> - cannot read ...").
class ConfigInclude {
public:
    ConfigInclude(IXMLIterator& including, const char* file, const char* element);
    ~ConfigInclude();
    ConfigInclude(const ConfigInclude&) = delete;
    ConfigInclude& operator=(const ConfigInclude&) = delete;
    IXMLIterator& root() { return *root_; }

private:
    XMLDocument* document_;
    AutoIObjectPtr<IXMLIterator> root_;
    ConfigFolderScope* folder_ = nullptr;
};
}  // namespace Quelix
