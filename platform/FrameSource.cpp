/*
 * Loads the frame-reading module the first time a frame source is made and hands each source to a
 * reader built by that module. FrameReaderModule::candidates picks the module's path, entry()
 * loads it once under a lock and keeps the entry point, and ModuleFrameSource calls that entry
 * with a FrameReaderRequest and keeps the reader it returns. The folder, video and synthetic
 * sources only build their request and pass it on. Any failure to load or open reaches the caller
 * as std::runtime_error from the constructor.
 */
#include "FrameSource.h"

#include "FrameReaders.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

namespace Platform {

namespace {

const char kModuleName[] = "liblumivex-frames.so";

std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Compares device and inode, so two spellings of one folder, such as a relative path and an
// absolute one, count as the same; if either stat fails they count as different.
bool sameFolder(const std::string& a, const std::string& b)
{
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// dladdr1 with RTLD_DL_LINKMAP finds the loaded object that holds this function. Example: for
// /usr/lib/libLumivex.so, outside the build folder, the result is
// /usr/lib/lumivex/liblumivex-frames.so. If the lookup fails, or the object sits in the build
// folder, the built path is used instead.
std::vector<std::string> FrameReaderModule::candidates()
{
    const std::string built = LUMIVEX_FRAMES_BUILT;
    Dl_info info{};
    link_map* object = nullptr;
    if (!::dladdr1(reinterpret_cast<void*>(&FrameReaderModule::candidates), &info, reinterpret_cast<void**>(&object),
                   RTLD_DL_LINKMAP) ||
        !object)
        return {built};
    // The program itself comes first in the loader's list: this code was linked
    // into a program of the build tree, not into a library.
    if (!object->l_prev || !info.dli_fname || !info.dli_fname[0]) return {built};
    const std::string folder = folderOf(info.dli_fname);
    if (sameFolder(folder, folderOf(built))) return {built};
    return {folder + "/lumivex/" + kModuleName};
}

// RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not at the first
// read. RTLD_LOCAL keeps the module's symbols out of the global scope.
void* FrameReaderModule::entryFrom(const std::string& path)
{
    // Never closed: readers made by it may live until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("frame sources: cannot load the frame-reading module ") + path + ": " +
                                 (why ? why : "unknown loader error"));
    }
    // A module without the versioned entry name is closed before the throw, since nothing made by
    // it can exist yet.
    void* entry = ::dlsym(module, LUMIVEX_FRAME_READERS_ENTRY);
    if (!entry) {
        ::dlclose(module);
        throw std::runtime_error(std::string("frame sources: ") + path +
                                 " is not the frame-reading module of this "
                                 "build (no " LUMIVEX_FRAME_READERS_ENTRY ")");
    }
    return entry;
}

// Only a successful load is cached; after a failure the next call tries every candidate again.
// Each missing or failing path is added to the message, so the final error lists all that were
// tried.
void* FrameReaderModule::entry()
{
    static std::mutex mutex;
    static void* loaded = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded) return loaded;
    std::string tried;
    for (const std::string& path : candidates()) {
        if (!exists(path)) {
            tried += "\n  " + path + " (missing)";
            continue;
        }
        try {
            loaded = entryFrom(path);
            return loaded;
        } catch (const std::exception& e) {
            tried += std::string("\n  ") + e.what();
        }
    }
    throw std::runtime_error(std::string("frame sources (video:, synthetic:, dir:) need the module ") + kModuleName +
                             ", which holds the video and image-file readers; it is installed beside "
                             "libLumivex.so (in its lumivex/ folder). Tried:" +
                             (tried.empty() ? std::string(" nothing") : tried));
}

ModuleFrameSource::ModuleFrameSource(const FrameReaderRequest& request)
{
    auto open = reinterpret_cast<FrameReaderOpen>(FrameReaderModule::entry());
    // Starts empty, so a reader that fails without writing a message gets the generic text below.
    char error[1024] = "";
    reader_.reset(open(&request, error, sizeof error));
    if (!reader_) throw std::runtime_error(error[0] ? error : "frame sources: the reader could not be made");
}

// reader_ is never null here, because the constructor throws when the module returns null.
bool ModuleFrameSource::next(int width, int height, std::vector<uint8_t>& bgra)
{
    return reader_->next(width, height, bgra);
}

namespace {

// request.path points into the caller's string, which stays alive while the constructors below
// pass the request straight to ModuleFrameSource.
FrameReaderRequest pathRequest(int kind, const std::string& path)
{
    FrameReaderRequest request;
    request.kind = kind;
    request.path = path.c_str();
    return request;
}

FrameReaderRequest folderRequest(const std::string& folder, bool loop)
{
    FrameReaderRequest request = pathRequest(FrameReaderRequest::folder, folder);
    request.loop = loop;
    return request;
}

FrameReaderRequest videoRequest(const std::string& path, bool loop)
{
    FrameReaderRequest request = pathRequest(FrameReaderRequest::video, path);
    request.loop = loop;
    return request;
}

FrameReaderRequest photoRequest(const std::string& path, uint32_t seed, double maxShift)
{
    FrameReaderRequest request = pathRequest(FrameReaderRequest::photoFile, path);
    request.seed = seed;
    request.maxShift = maxShift;
    return request;
}

// The pixels are only borrowed here; the reader copies width * height * 4 bytes while it is made.
FrameReaderRequest pixelsRequest(const uint8_t* bgra, int width, int height, uint32_t seed, double maxShift)
{
    FrameReaderRequest request;
    request.kind = FrameReaderRequest::photoPixels;
    request.bgra = bgra;
    request.width = width;
    request.height = height;
    request.seed = seed;
    request.maxShift = maxShift;
    return request;
}

}  // namespace

ImageFolderSource::ImageFolderSource(const std::string& folder, bool loop)
    : ModuleFrameSource(folderRequest(folder, loop))
{}

VideoFileSource::VideoFileSource(const std::string& path, bool loop) : ModuleFrameSource(videoRequest(path, loop)) {}

SyntheticSource::SyntheticSource(const std::string& photoPath, uint32_t seed, double maxShift)
    : ModuleFrameSource(photoRequest(photoPath, seed, maxShift))
{}

SyntheticSource::SyntheticSource(const uint8_t* bgra, int width, int height, uint32_t seed, double maxShift)
    : ModuleFrameSource(pixelsRequest(bgra, width, height, seed, maxShift))
{}

}  // namespace Platform
