// The capture demo host's command line and the checks it makes before a capture
// starts, so that a bad argument stops it at once, says what is wrong and writes
// nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// The --help text, with every option's default.
std::string usage(const std::string& defaultCamera);

// Reads the arguments after the program name. False with `error` for an unknown
// option, an option without its value, or a timeout that is not a positive number.
bool parseArguments(int argc, const char* const* argv, Options& options, std::string& error);

// The whole text as a positive, finite number of seconds written in decimal
// (digits, an optional point and fraction, an optional exponent: "20", "2.5",
// "1e-3"); none otherwise (hexadecimal, "inf", signs, blanks).
std::optional<double> positiveSeconds(const std::string& text);

// The PEM text of the RSA public key in the file at `path`; none with `error` when
// the file is a folder, cannot be read, is empty or holds a text the library
// refuses to seal with (lumivex_get_encrypted_server_package's check before a
// capture answers 22); the error then names the rule of the sealing keys the key
// breaks, which the demo finds with OpenSSL itself.
std::optional<std::string> readPublicKey(const std::string& path, std::string& error);

// Whether a file can be written at `path`: an existing file there is writable and
// its folder takes new files (an existing file is left as it is, none is made);
// false with `error` otherwise. A symbolic link is followed: the checks are those
// of the file it points to, which writeFileReplacing would write.
bool canWriteFile(const std::string& path, std::string& error);

// Makes the folder with its parents when it is missing; false with `error` when it
// cannot be made or is not a writable folder.
bool preparePreviewDir(const std::string& path, std::string& error);

// Removes the pictures an earlier run left in the folder (preview_NNNN.png), so
// that the folder shows one capture; other files stay.
void clearPictures(const std::string& folder);

// Writes the bytes to `path` so that the file holds either its old contents or all
// of the new ones: into a new file beside it, flushed to the disk, then renamed onto
// it. False with `error` (the system's reason) when that fails: the new file is
// removed and an old file at `path` stays as it was. When `path` is a symbolic
// link, the file it points to is replaced that way (in its own folder) and the
// link stays.
bool writeFileReplacing(const std::string& path, const void* data, size_t size, std::string& error);

// The workflow names the catalogue file offers, as a host types them (lower case):
// the members written as the library looks names up (capital, then lower case).
std::vector<std::string> catalogueNames(const std::string& catalogueFile);

// Why the library refused the workflow text with `code` (2 "Invalid workflow" or 6
// "Unable to initialize workflow"): no workflow of that name (listing `names`),
// text that is no JSON object, the first required key of a settings object that is
// missing or of the wrong type, or a settings object without the client profile.
// Empty when none of these applies.
std::string workflowProblem(const std::string& workflow, long long code, const std::vector<std::string>& names);

// Why the library refused the face model text with `code`: 17 for a text that
// names no face model (then the names there are) or for "High Accuracy" without
// its model file in the main bundle folder `bundle`, 18 for a model file there
// that cannot be loaded. Empty when none of these applies.
std::string faceModelProblem(const std::string& model, long long code, const std::string& bundle);

// How the workflow text is named in a message: in quotes, or "(a settings object)"
// for JSON text, which would fill the screen.
std::string workflowLabel(const std::string& workflow);

}  // namespace demo
