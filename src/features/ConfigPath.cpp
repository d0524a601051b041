/*
 * Resolves relative file names in configuration text against a per-thread current folder, and
 * opens included documents. ConfigFolderScope sets that thread-local folder and puts the old one
 * back when destroyed, so scopes on one thread must end in reverse order of creation.
 * ConfigInclude reads the named file, opens a scope on the included file's folder and raises a
 * per-thread nesting count; its destructor undoes both.
 */
#include "features/ConfigPath.h"

#include "core/XMLDocument.h"
#include "core/XMLIterator.h"

#include <stdexcept>

namespace Quelix {
namespace {
thread_local std::string currentFolder;
thread_local int includeDepth = 0;
const int kMaxIncludeDepth = 16;

std::string folderOf(const std::string& path)
{
    // The trailing slash is kept so the result can be joined directly: "cfg/sub/a.xml" gives
    // "cfg/sub/", and a bare "a.xml" gives "", which leaves a joined name unchanged.
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}
}  // namespace

std::string ResolveConfigPath(const char* path)
{
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    // Empty names, absolute names and names seen while no folder is set only get backslashes
    // turned into slashes; "x.xml" under folder "cfg/" becomes "cfg/x.xml".
    if (p.empty() || p[0] == '/' || currentFolder.empty()) return p;
    return currentFolder + p;
}

ConfigFolderScope::ConfigFolderScope(const std::string& folder) : saved_(currentFolder) { currentFolder = folder; }
ConfigFolderScope::~ConfigFolderScope() { currentFolder = saved_; }

ConfigInclude::ConfigInclude(IXMLIterator& including, const char* file, const char* element)
    : document_(XMLDocument::create())
{
    std::string path = file ? file : "";
    for (char& c : path)
        if (c == '\\') c = '/';
    const char* base = including.getBaseFileName();
    // Uses the including document's own file name when it has one; otherwise falls back to the
    // thread's current folder.
    if (!path.empty() && path[0] != '/') {
        if (base && *base)
            path = folderOf(base) + path;  // the including document's name is as it was opened
        else
            path = ResolveConfigPath(path.c_str());
    }
    const std::string prefix = std::string(element) + " - ";
    try {
        if (includeDepth >= kMaxIncludeDepth) throw std::invalid_argument(prefix + "includes nested too deeply");
        if (!document_->setFileName(path.c_str())) throw std::invalid_argument(prefix + "cannot read \"" + path + "\"");
        root_ = document_->parse();
        if (!root_) throw std::invalid_argument("Invalid null pointer dereferentiation");
        folder_ = new ConfigFolderScope(folderOf(path));
    } catch (...) {
        root_.reset();
        document_->destroy();
        throw;
    }
    // Raised only after everything that can throw has succeeded, so a failed include leaves the
    // depth unchanged; the destructor lowers it again.
    ++includeDepth;
}

ConfigInclude::~ConfigInclude()
{
    // Undoes the constructor in reverse order: it restores the previous folder before it releases
    // the root and destroys the document.
    --includeDepth;
    delete folder_;
    root_.reset();
    document_->destroy();
}
}  // namespace Quelix
