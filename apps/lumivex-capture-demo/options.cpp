/*
 * Backs the capture demo's main with argument parsing, the checks made before a capture starts,
 * file writing and explanations of the library's refusals. parseArguments fills Options, with
 * positiveSeconds checking --timeout. readPublicKey, canWriteFile and preparePreviewDir each
 * report a problem through error, so main can stop before anything is written. canWriteFile and
 * writeFileReplacing share followLinks, so the file that is checked is the one later replaced
 * through any symbolic links. workflowProblem, faceModelProblem and sealingKeyRuleBroken turn a
 * refusal from the library into a reason by rereading the same input with JsonCpp or OpenSSL, and
 * give an empty text when they find none.
 */
#include "options.h"

#include "lumivex.h"

#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace demo {

namespace fs = std::filesystem;

namespace {

// The library reads JSON nested at most 64 arrays and objects deep
// (docs/limits.md); JsonCpp counts the value inside the deepest array or object
// as a level too (but not an empty one), so its limit only bounds the recursion
// and jsonLevels counts exactly. The demo reads the same texts with the same
// bound, so its reasons match the library's.
const int kJsonStackLimit = 65;
// workflowProblem reports a text as too deep when jsonLevels(root) is above this bound of 64
// levels.
const unsigned kJsonMaxLevels = 64;

// Counts array and object levels, with a scalar giving 0: [[1]] gives 2 (the 1 is 0, the inner
// array 1, the outer 2) and {} gives 1, since an empty container still adds its own level. The
// recursion is only as deep as the parsed value, which kJsonStackLimit already bounded.
unsigned jsonLevels(const Json::Value& value)
{
    if (!value.isArray() && !value.isObject()) return 0;
    unsigned deepest = 0;
    for (const Json::Value& member : value) deepest = std::max(deepest, jsonLevels(member));
    return deepest + 1;
}

// Which rule of the sealing keys (docs/capture.md#sealing-keys) a key text that
// the library refused breaks, read with OpenSSL the way the library reads it; the
// cheap rules come first, so that a huge modulus or exponent costs no arithmetic.
// Empty when the demo finds none: the library's refusal stands all the same.
std::string sealingKeyRuleBroken(const std::string& pem)
{
    static const std::string begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
    // last is the last character that is not white space; endAt is where the END line must start
    // to finish there, or npos when the text is blank or shorter than that line.
    const size_t last = pem.find_last_not_of(" \t\r\n");
    const size_t endAt = last == std::string::npos || last + 1 < end.size() ? std::string::npos : last + 1 - end.size();
    // The BEGIN line must sit at offset 0 (leading white space fails) and the END line must end
    // the text. The first "-----" after BEGIN must belong to the END line, so a second block or
    // other armour in between fails here.
    if (pem.compare(0, begin.size(), begin) != 0 || endAt < begin.size() || pem.compare(endAt, end.size(), end) != 0 ||
        pem.find("-----", begin.size()) != endAt)
        return "the text is not one PEM public key block: it must begin with the line " + begin + " and end with " +
               end + " (white space after it aside), with nothing else in it, no private key and no second key";
    // BIO_new_mem_buf takes an int length, so a text over INT_MAX bytes gets no BIO and ends with
    // no key rather than a cut length.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        pem.size() <= INT_MAX ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr, &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    // Clears what a failed PEM read left queued, so the ERR_peek_error after the public check sees
    // only that check's reason.
    ERR_clear_error();
    if (!key) return "the PEM block holds no public key that OpenSSL reads";
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        const char* kind = EVP_PKEY_get0_type_name(key.get());
        return std::string("the key is not an RSA key but ") + (kind ? kind : "of another kind");
    }
    // The size is checked before any big-number work: a 1024-bit key stops here with its bit count
    // named.
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits < 2048 || bits > 16384)
        return "the RSA modulus has " + std::to_string(bits) + " bits; it must have 2048 to 16384 bits";
    // Both parameters are fetched before the test, so the unique_ptrs free whichever one was read
    // even when the other was not.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus(n, &BN_free), exponent(e, &BN_free);
    if (!n || !e) return "the RSA key's numbers cannot be read";
    if (!BN_is_odd(n)) return "the RSA modulus is even; it must be odd";
    // The exponent must be odd, not 1, and at most 256 bits long: e = 65537 passes, while e = 1
    // and e = 4 fail. It is printed in decimal only up to 64 bits; a longer one is shown only by
    // its bit count.
    if (!BN_is_odd(e) || BN_is_one(e) || BN_num_bits(e) > 256) {
        std::string value = "a number of " + std::to_string(BN_num_bits(e)) + " bits";
        if (char* text = BN_num_bits(e) <= 64 ? BN_bn2dec(e) : nullptr) {
            value = text;
            OPENSSL_free(text);
        }
        return "the RSA public exponent is " + value + "; it must be odd, at least 3 and below 2^256";
    }
    // OpenSSL's public check runs only after every cheaper rule has passed. Its first queued
    // reason, if there is one, is added to the message, and the queue is cleared either way.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    const bool passes = context && EVP_PKEY_public_check(context.get()) == 1;
    const char* why = passes ? nullptr : ERR_reason_error_string(ERR_peek_error());
    ERR_clear_error();
    if (passes) return {};
    std::string problem =
        "OpenSSL's public-key check refuses the RSA modulus (a prime, a power of a prime or a "
        "number with a factor below 752)";
    if (why) problem += std::string(": ") + why;
    return problem;
}

}  // namespace

// Options that are not named keep their defaults. --help is recorded and parsing goes on, so an
// unknown option after it still returns false. Each option takes the next argument as it stands,
// even one starting with "--", and a repeated option keeps its last value.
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
            // Reached for any argument that is not a known option; --timeout passes this test with
            // text left null.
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
        // Only --timeout gets here, since its text is null; its value must pass positiveSeconds.
        std::optional<double> seconds = positiveSeconds(value);
        if (!seconds) {
            error = "--timeout " + value + ": not a positive number of seconds";
            return false;
        }
        options.timeout = *seconds;
    }
    return true;
}

// Accepts only a plain decimal with at least one digit: "1.5e3" gives 1500, and ".5" and "5." are
// taken, while "e3", "1e", "-2" and "0x10" are refused.
std::optional<double> positiveSeconds(const std::string& text)
{
    // Decimal only: digits with at most one point, then an optional exponent
    // (strtod alone would also take hexadecimal, "inf" and "nan").
    size_t i = 0, digits = 0;
    auto isDigit = [&](size_t at) { return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); };
    while (isDigit(i)) ++i, ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; isDigit(i); ++i) ++digits;
    // An exponent counts only after some digit; it may have a sign, but at least one digit must
    // follow.
    if (digits > 0 && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!isDigit(i)) return std::nullopt;
        while (isDigit(i)) ++i;
    }
    // Text left after the number, such as "10s", or no digits at all refuses the input before
    // strtod runs.
    if (digits == 0 || i != text.size()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The syntax is already good, so this refuses what only the value shows: "0" is not above 0,
    // and "1e400" overflows and sets errno.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

// Returns the key file's text only when the library itself takes it for sealing; otherwise it
// gives no value and puts a message in error, naming the broken rule when one is found.
std::optional<std::string> readPublicKey(const std::string& path, std::string& error)
{
    std::error_code code;
    // Checked first so a folder gets its own message; an error from the check itself counts as not
    // a folder.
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
    // An empty file is refused here rather than handed to the library.
    if (pem.empty()) {
        error = "the key file " + path + " is empty";
        return std::nullopt;
    }
    // The library's own check, the one the sealing after the capture makes: a view
    // answers 22 for a key it refuses and, before any capture, 7 (no package yet)
    // for a key it takes. The demo then says which rule a refused key breaks.
    int64_t answer = -1;
    // A throwaway view is made only to ask for a sealed package; with no capture yet, the answer
    // code tells a key the library takes from one it refuses, and any returned text is freed at
    // once. If the view cannot be made, answer stays -1 and the key is refused.
    if (lumivex_view_t* view = lumivex_view_create()) {
        lumivex_error_t check{nullptr, 0};
        lumivex_free(
            lumivex_get_encrypted_server_package(view, LUMIVEX_ENCRYPTION_RSA_AES_256_CBC, pem.c_str(), &check));
        answer = check.code;
        lumivex_view_destroy(view);
    }
    // Only LUMIVEX_E_SERVER_PACKAGE_NOT_AVAILABLE accepts the key, and only
    // LUMIVEX_E_ENCRYPTION_INFO_NOT_VALID asks sealingKeyRuleBroken for a reason. Through c_str,
    // both checks see the text only up to its first zero byte.
    if (answer != LUMIVEX_E_SERVER_PACKAGE_NOT_AVAILABLE) {
        const std::string reason =
            answer == LUMIVEX_E_ENCRYPTION_INFO_NOT_VALID ? sealingKeyRuleBroken(pem.c_str()) : "";
        error = "the key file " + path +
                " holds no key the library seals with: " + (reason.empty() ? "the library refuses it" : reason);
        return std::nullopt;
    }
    return pem;
}

namespace {

// The file a path names once its symbolic links are followed (a link to a link
// too; relative targets are taken from the link's folder). The path itself when it
// is no link; none when the links loop or cannot be read.
std::optional<std::string> followLinks(const std::string& path)
{
    // Follows at most 40 links: /x/a pointing to b gives /x/b, the relative target being taken
    // from /x. A path whose status cannot be read counts as no link, so a file that does not exist
    // comes back unchanged.
    fs::path current(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code code;
        if (!fs::is_symlink(fs::symlink_status(current, code))) return current.string();
        fs::path target = fs::read_symlink(current, code);
        // A link that cannot be read gives no value, and callers report it with ELOOP, like a
        // loop.
        if (code) return std::nullopt;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return std::nullopt;
}

}  // namespace

// Checks the file the package will replace, resolved the same way writeFileReplacing resolves it.
// A missing file is accepted as long as its folder takes new files.
bool canWriteFile(const std::string& requested, std::string& error)
{
    std::error_code code;
    const std::optional<std::string> resolved = followLinks(requested);
    if (!resolved) {
        error = "cannot write the package to " + requested + ": " + std::strerror(ELOOP);
        return false;
    }
    const std::string& path = *resolved;
    const std::string shown = path == requested ? path : requested + " (a link to " + path + ")";
    const fs::path file(path);
    // An empty resolved path is reported as a folder, as a real folder is.
    if (path.empty() || fs::is_directory(file, code)) {
        error = "cannot write the package to " + shown + ": it is a folder";
        return false;
    }
    // Only an existing file needs write permission; access tests it with the real user's rights.
    if (fs::exists(file, code) && ::access(path.c_str(), W_OK) != 0) {
        error = "cannot write the package to " + shown + ": " + std::strerror(errno);
        return false;
    }
    // The package is written beside the file and renamed onto it: the folder must
    // take a new file.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // The folder needs write and search permission, because writeFileReplacing creates a temporary
    // file there and renames it; a path with no folder part means the current folder.
    if (!fs::is_directory(folder, code) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        error =
            "cannot write the package to " + shown + ": the folder " + folder.string() + " is missing or not writable";
        return false;
    }
    return true;
}

// Creates the folder and its parents when missing and ignores that step's error, since the check
// after it reports any folder that is still not usable.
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

namespace demo {

// The defaults shown come from a default-built Options, so the help follows them; %g drops
// trailing zeros, so a timeout of 30.0 would show as 30.
std::string usage(const std::string& defaultCamera)
{
    const Options defaults;
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", defaults.timeout);
    return "usage: lumivex_capture_demo [options]\n"
           "  --workflow NAME|JSON   a catalogue workflow (standard, brightness, smile) or a settings\n"
           "                         object as JSON text (default: " +
           defaults.workflow +
           ")\n"
           "  --camera SOURCE        synthetic:PHOTO, video:FILE or dir:FOLDER (default: synthetic:" +
           defaultCamera +
           ")\n"
           "  --package FILE         where the package is written (default: " +
           defaults.packagePath +
           " in the current folder);\n"
           "                         an earlier file there is replaced only by a whole package (a\n"
           "                         symbolic link is written through: the file it points to)\n"
           "  --encrypt-with PEM     seal the package for this RSA public key (default: a plain package)\n"
           "  --preview-dir DIR      save what the view shows as pictures preview_NNNN.png, replacing an\n"
           "                         earlier run's (default: none)\n"
           "  --timeout SECONDS      force the capture after this long, a decimal number (default: " +
           timeout +
           ")\n"
           "  --face-model MODEL     Lightweight or \"High Accuracy\" (default: " +
           defaults.faceModel +
           ")\n"
           "  --user NAME            the user name in the package (default: " +
           defaults.user +
           ")\n"
           "Exit status: 0 complete, 3 timed out (the package is written all the same), 1 error.\n";
}

// Removes only regular files whose names are exactly preview_, four digits and .png, such as
// preview_0007.png. Other files, folders and any error leave everything as it was.
void clearPictures(const std::string& folder)
{
    std::error_code code;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, code)) {
        const std::string name = entry.path().filename().string();
        bool picture = name.size() == 16 && name.compare(0, 8, "preview_") == 0 && name.compare(12, 4, ".png") == 0;
        for (size_t i = 8; picture && i < 12; ++i) picture = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        std::error_code ignored;
        if (picture && entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
}

// Writes the data to a new hidden file in the target's folder and then renames it onto the target,
// so readers see either the old file or the whole new one. Links in requested are followed first,
// so the link stays and the file it points to is replaced.
bool writeFileReplacing(const std::string& requested, const void* data, size_t size, std::string& error)
{
    // Through a symbolic link: the file it points to is replaced, the link stays.
    const std::optional<std::string> resolved = followLinks(requested);
    if (!resolved) {
        error =
            "cannot write " + requested + ": " + std::strerror(ELOOP) + " (an earlier file there is left as it was)";
        return false;
    }
    const std::string& path = *resolved;
    const std::string shown = path == requested ? path : requested + " (a link to " + path + ")";
    const fs::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    // mkstemp fills the six X's with a unique suffix in place, so temporary must be a writable
    // string; keeping it in the same folder keeps the rename within one file system.
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot write " + shown + ": " + std::strerror(errno);
        return false;
    }
    // The new file gets the old one's permissions, or those a new file would get.
    struct stat old {};
    mode_t mode;
    // An existing target keeps its permission bits. Otherwise umask is set and at once restored
    // only to read it, which gives 0644 under the common umask 022.
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int failure = 0;
    const char* bytes = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so the loop resumes where it stopped; an interrupted
    // call is tried again, and any other error stops the loop.
    for (size_t done = 0; done < size && failure == 0;) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            failure = errno;
    }
    // fchmod is needed because mkstemp creates the file for its owner only. fsync puts the bytes
    // on the disk before the rename can show them under the target's name.
    if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    // On any failure the temporary file is removed and the target is left untouched.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + shown + ": " + std::strerror(failure) + " (an earlier file there is left as it was)";
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Returns the catalogue's top-level keys in lower case, but only those written as one capital
// followed by lower case: "Standard" gives "standard", while "SMILE" and "smile" are skipped. A
// missing, unparsable or non-object file gives an empty list.
std::vector<std::string> catalogueNames(const std::string& catalogueFile)
{
    std::ifstream in(catalogueFile, std::ios::binary);
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonStackLimit;
    Json::Value root;
    std::string errors;
    std::vector<std::string> names;
    try {
        // A parse error and a JsonCpp exception, such as passing the stack limit, both give the
        // empty list.
        if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return names;
    } catch (const Json::Exception&) {
        return names;
    }
    for (const std::string& name : root.getMemberNames()) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.empty() || name[0] != std::toupper(static_cast<unsigned char>(lower[0])) ||
            name.compare(1, std::string::npos, lower, 1, std::string::npos) != 0)
            continue;
        names.push_back(lower);
    }
    return names;
}

namespace {

// Text whose first non-blank character opens an object or an array is a settings object; anything
// else, blank text included, is a workflow name.
bool isJsonText(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

// The keys a settings object must hold, with the JSON type each needs, in the
// order the library reads them.
enum class Kind { flag, text, texts, number, integer, count, algorithms };
struct RequiredKey {
    const char* key;
    Kind kind;
};
// workflowProblem walks this table in order and reports only the first key that is missing or has
// the wrong type.
const RequiredKey requiredKeys[] = {
    {"use_back_camera", Kind::flag},
    {"client_face_events", Kind::texts},
    {"supported_models", Kind::texts},
    {"client_drevant_mode", Kind::text},
    {"client_profile_name", Kind::text},
    {"client_zoom", Kind::number},
    {"compliant_frames_before_collection", Kind::count},
    {"face_detection_granularity", Kind::number},
    {"face_detection_max_size", Kind::number},
    {"face_detection_min_size", Kind::number},
    {"face_detection_mode", Kind::text},
    {"face_detection_sensitivity", Kind::number},
    {"jpeg_quality_level", Kind::integer},
    {"max_transmitted_frames", Kind::count},
    {"server_autocapture_minimum_frame_count", Kind::integer},
    {"server_drevant_mode", Kind::text},
    {"server_profile_name", Kind::text},
    {"stream_duration", Kind::number},
    {"video_algorithms", Kind::algorithms},
};

// What is wrong with a value of `kind`, or empty.
std::string valueProblem(const Json::Value& v, Kind kind)
{
    // true and false are refused outright for every number kind. A count must also be at least 1,
    // so 0 fails and 1 passes.
    switch (kind) {
    case Kind::flag: return v.isBool() ? "" : "is not true or false";
    case Kind::text: return v.isString() ? "" : "is not a text";
    case Kind::texts:
        if (!v.isArray()) return "is not a list of texts";
        for (const Json::Value& e : v)
            if (!e.isString()) return "is not a list of texts";
        return "";
    case Kind::number: return v.isNumeric() && !v.isBool() ? "" : "is not a number";
    case Kind::integer: return v.isIntegral() && !v.isBool() ? "" : "is not a whole number";
    case Kind::count:
        return v.isIntegral() && !v.isBool() && v.asDouble() >= 1 ? "" : "is not a whole number of 1 or more";
    // Each entry must be an object with a text "name" and a whole-number "threshold"; an empty
    // list passes.
    case Kind::algorithms:
        if (!v.isArray()) return "is not a list of algorithms";
        for (const Json::Value& e : v) {
            if (!e.isObject() || !e["name"].isString() || !e["threshold"].isIntegral() || e["threshold"].isBool())
                return "has an entry without a \"name\" text and a whole-number \"threshold\"";
        }
        return "";
    }
    return "";
}

}  // namespace

// A name is shown in double quotes; main tells the two forms apart by testing the first character
// for a quote.
std::string workflowLabel(const std::string& workflow)
{
    return isJsonText(workflow) ? std::string("(a settings object)") : "\"" + workflow + "\"";
}

// For a name, only code 2 is explained, by listing the catalogue's names or none. For JSON text,
// the first problem found is named, in this order: depth, syntax, not an object, the required keys
// in table order, realtime_algorithms, then client_profile_contents.
std::string workflowProblem(const std::string& workflow, long long code, const std::vector<std::string>& names)
{
    if (!isJsonText(workflow)) {
        if (code != 2) return "";
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        return "no workflow of that name; the catalogue offers " + (list.empty() ? std::string("none") : list) +
               " (or give a settings object as JSON text)";
    }
    // The library reads a settings object as RFC 8259 JSON: no comments, no comma
    // before a closing bracket (JsonCpp still takes numbers such as 090 or +90,
    // which the library refuses; the demo names no reason for those).
    Json::CharReaderBuilder builder;
    // The reader is as strict as JsonCpp allows: comments, trailing commas, single quotes, NaN or
    // Infinity, and text after the value all fail the parse.
    builder["stackLimit"] = kJsonStackLimit;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    const std::string tooDeep = "the text nests its arrays and objects deeper than the library reads (64 levels)";
    // JsonCpp throws when nesting passes stackLimit, so any exception is reported as too deep. A
    // text within that limit but over 64 counted levels is caught by jsonLevels instead.
    try {
        parsed = reader->parse(workflow.data(), workflow.data() + workflow.size(), &root, &errors);
    } catch (const Json::Exception&) {
        return tooDeep;
    }
    if (parsed && jsonLevels(root) > kJsonMaxLevels) return tooDeep;
    if (!parsed) {
        // Keeps the errors up to their second line break and turns line breaks into spaces. With
        // no line break at all, find gives npos, npos plus one wraps to 0, and the whole text is
        // kept.
        std::string first = errors.substr(0, errors.find('\n', errors.find('\n') + 1));
        for (char& c : first)
            if (c == '\n') c = ' ';
        return "the text is not valid JSON (" + first + ")";
    }
    if (!root.isObject()) return "the JSON text is not an object";
    for (const RequiredKey& required : requiredKeys) {
        if (!root.isMember(required.key)) return std::string("the required key \"") + required.key + "\" is missing";
        std::string problem = valueProblem(root[required.key], required.kind);
        if (!problem.empty()) return std::string("\"") + required.key + "\" " + problem;
    }
    // realtime_algorithms is optional, and its entries are checked only when it is a list; a value
    // of another type there gives no reason.
    if (root.isMember("realtime_algorithms") && root["realtime_algorithms"].isArray()) {
        std::string problem = valueProblem(root["realtime_algorithms"], Kind::algorithms);
        if (!problem.empty()) return "\"realtime_algorithms\" " + problem;
    }
    // A missing key reads as null, so it fails the string test just as an empty text fails the
    // emptiness test.
    if (!root["client_profile_contents"].isString() || root["client_profile_contents"].asString().empty())
        return "a settings object needs \"client_profile_contents\", the client profile's XML as a text";
    return "";
}

// Names a reason from the answer code. Code 17 with an unknown name lists the two models, and code
// 17 with "High Accuracy" or its file name points at the model file in the bundle. Code 18 says
// that file cannot be loaded, and every other case, including code 17 for Lightweight or mobile,
// gives an empty text.
std::string faceModelProblem(const std::string& model, long long code, const std::string& bundle)
{
    const bool highAccuracy = model == "High Accuracy" || model == "FaceModelStandardv2.dat";
    if (code == 17 && !highAccuracy && model != "Lightweight" && model != "mobile")
        return "no face model of that name; the face models are Lightweight and \"High Accuracy\"";
    if (code == 17 && highAccuracy)
        return "\"High Accuracy\" needs its model file FaceModelStandardv2.dat in the main bundle " + bundle;
    if (code == 18) return "the model file FaceModelStandardv2.dat in the main bundle " + bundle + " cannot be loaded";
    return "";
}

}  // namespace demo
