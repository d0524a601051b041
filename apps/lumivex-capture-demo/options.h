// The capture demo host's command line and the checks it makes before a capture
// starts, so that a bad argument stops it at once, says what is wrong and writes
// nothing.
#pragma once

#include <optional>
#include <string>

namespace demo {

struct Options {
    std::string workflow = "standard";
    std::string camera;  // empty: the packaged photo on the synthetic camera
    std::string packagePath = "package.json";
    std::string keyPath;
    std::string previewDir;
    std::string faceModel = "Lightweight";
    std::string user = "demo";
    double timeout = 60;
    bool help = false;
};

// Reads the arguments after the program name. False with `error` for an unknown
// option, an option without its value, or a timeout that is not a positive number.
bool parseArguments(int argc, const char* const* argv, Options& options, std::string& error);

// The whole text as a positive, finite number of seconds; none otherwise.
std::optional<double> positiveSeconds(const std::string& text);

// The PEM text of the RSA public key in the file at `path`; none with `error` when
// the file is a folder, cannot be read, is empty or holds no RSA public key.
std::optional<std::string> readPublicKey(const std::string& path, std::string& error);

// Whether a file can be written at `path` (an existing file is left as it is,
// none is made); false with `error` otherwise.
bool canWriteFile(const std::string& path, std::string& error);

// Makes the folder with its parents when it is missing; false with `error` when it
// cannot be made or is not a writable folder.
bool preparePreviewDir(const std::string& path, std::string& error);

}  // namespace demo
