#include "options.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace demo {

namespace fs = std::filesystem;

bool parseArguments(int argc, const char* const* argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            options.help = true;
            continue;
        }
        std::string* text = nullptr;
        if (arg == "--workflow")
            text = &options.workflow;
        else if (arg == "--camera")
            text = &options.camera;
        else if (arg == "--package")
            text = &options.packagePath;
        else if (arg == "--encrypt-with")
            text = &options.keyPath;
        else if (arg == "--preview-dir")
            text = &options.previewDir;
        else if (arg == "--face-model")
            text = &options.faceModel;
        else if (arg == "--user")
            text = &options.user;
        else if (arg != "--timeout") {
            error = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (text) {
            *text = value;
            continue;
        }
        std::optional<double> seconds = positiveSeconds(value);
        if (!seconds) {
            error = "--timeout " + value + ": not a positive number of seconds";
            return false;
        }
        options.timeout = *seconds;
    }
    return true;
}

std::optional<double> positiveSeconds(const std::string& text)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

std::optional<std::string> readPublicKey(const std::string& path, std::string& error)
{
    std::error_code code;
    if (fs::is_directory(path, code)) {
        error = "the key file " + path + " is a folder";
        return std::nullopt;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read the key file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string pem;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) pem.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read the key file " + path;
        return std::nullopt;
    }
    if (pem.empty()) {
        error = "the key file " + path + " is empty";
        return std::nullopt;
    }
    // The framing the package sealing expects, then a key that OpenSSL reads as RSA.
    const char begin[] = "-----BEGIN PUBLIC KEY-----";
    bool rsa = false;
    if (pem.compare(0, sizeof begin - 1, begin) == 0 && pem.size() <= static_cast<size_t>(INT_MAX)) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        if (bio) {
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
                PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
            rsa = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
        }
        ERR_clear_error();
    }
    if (!rsa) {
        error = "the key file " + path + " holds no PEM RSA public key (-----BEGIN PUBLIC KEY-----)";
        return std::nullopt;
    }
    return pem;
}

bool canWriteFile(const std::string& path, std::string& error)
{
    std::error_code code;
    const fs::path file(path);
    if (path.empty() || fs::is_directory(file, code)) {
        error = "cannot write the package to " + path + ": it is a folder";
        return false;
    }
    if (fs::exists(file, code)) {
        if (::access(path.c_str(), W_OK) != 0) {
            error = "cannot write the package to " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, code) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        error =
            "cannot write the package to " + path + ": the folder " + folder.string() + " is missing or not writable";
        return false;
    }
    return true;
}

bool preparePreviewDir(const std::string& path, std::string& error)
{
    std::error_code code;
    if (!fs::exists(path, code)) fs::create_directories(path, code);
    if (!fs::is_directory(path, code) || ::access(path.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write pictures to the folder " + path;
        return false;
    }
    return true;
}

}  // namespace demo
