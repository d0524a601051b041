// The capture demo host's checks before a capture: the timeout, unknown options,
// the key file (keys made with the openssl command line), the package path and
// the picture folder; and the program itself, which stops with exit 1 and writes
// nothing when one of them is bad. Then what a user meets: the reasons given for a
// camera source or a workflow that is refused, the package file replaced whole or
// not at all (a file-size limit stands for a full disk), the capture of `./run
// demo` from the user's own folder, and the settings object of docs/capture.md.
#include "options.h"
#include "package/PackageEncryption.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path scratch()
{
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("capture_demo_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An RSA public key of the modulus in `publicPem` (or "0x" and the modulus in
// hexadecimal) and any exponent (hexadecimal), written by the openssl command line.
fs::path withExponent(const fs::path& publicPem, const std::string& hexExponent, const std::string& name)
{
    const fs::path pem = scratch() / (name + ".pem");
    shell(std::string(RSA_KEY_WITH_EXPONENT) + " " + publicPem.string() + " " + hexExponent + " " + pem.string());
    return pem;
}

// RSA and EC keys in PEM files, by the openssl command line.
struct Keys {
    fs::path rsaPublic, rsaPrivate, ecPublic, rsa1024Public, rsa3072Public;
    Keys()
    {
        fs::path d = scratch();
        rsaPrivate = d / "rsa_private.pem";
        rsaPublic = d / "rsa_public.pem";
        ecPublic = d / "ec_public.pem";
        shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsaPrivate.string());
        shell("openssl pkey -in " + rsaPrivate.string() + " -pubout -out " + rsaPublic.string());
        fs::path ec = d / "ec_private.pem";
        shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec.string());
        shell("openssl pkey -in " + ec.string() + " -pubout -out " + ecPublic.string());
        for (const auto& sized : {std::make_pair(1024, &rsa1024Public), std::make_pair(3072, &rsa3072Public)}) {
            const fs::path priv = d / ("rsa" + std::to_string(sized.first) + ".pem");
            *sized.second = d / ("rsa" + std::to_string(sized.first) + "_public.pem");
            shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(sized.first) + " -out " +
                  priv.string());
            shell("openssl pkey -in " + priv.string() + " -pubout -out " + sized.second->string());
        }
    }
};

const Keys& keys()
{
    static Keys k;
    return k;
}

struct DemoRun {
    int exit = -1;
    std::string out, err;
};

// A shell command's exit code and output.
DemoRun runCommand(const std::string& command)
{
    fs::path out = scratch() / "out.txt", err = scratch() / "err.txt";
    int status = std::system(("(" + command + ") >" + out.string() + " 2>" + err.string()).c_str());
    DemoRun r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

// The demo program with `arguments`, its exit code and output.
DemoRun runDemo(const std::string& arguments) { return runCommand(std::string(CAPTURE_DEMO) + " " + arguments); }

// The capture timeout of the captures these tests run whole (the demo's default of
// 60 s is less than a capture under the sanitizers on a loaded machine has taken).
// Such a capture either completes, or its position check gives up (state 11: the
// demo's main loop got no turn for about a second, which a loaded machine brings
// about) and the capture, which cannot pass the check any more, is forced by this
// timeout and ends with 10 and its frames, the package written all the same (exit
// 3), as lumivex.h documents. Both endings are taken (captureEnded), and each test
// says which it saw. Two captures that both end so fit in a test's own limit of
// 900 s with room to spare (at a load of 90 on 8 cores, with 240 s, each took 360 s
// from the demo's start to its exit): no test waits for ctest to end it. A capture
// that does not give up completes far sooner (85 s for a whole test at a load of 30).
const std::string kCaptureTimeout = " --timeout 180";

// Whether the demo's capture ended as a whole capture of these tests may: it
// completed (state 8) with the exit code `exit`, or timed out (10) after its
// position check gave up (11), with exit code 3 in place of a 0. Prints which
// ending it saw, under `what`, and tells it in `timedOut` when given: a capture
// ended by its timeout sends the frames it had collected by then (docs/capture.md),
// at least one, not always as many as a completed one.
::testing::AssertionResult captureEnded(const DemoRun& r, int exit, const std::string& what, bool* timedOut = nullptr)
{
    const size_t complete = r.out.find("workflowComplete"), timeout = r.out.find("workflowTimedOut"),
                 gaveUp = r.out.find("workflowSensorError");
    std::string ending;
    int expected = exit;
    if (complete != std::string::npos) {
        ending = "the capture completed (workflowComplete)";
    } else if (timeout != std::string::npos && gaveUp < timeout) {
        ending =
            "the position check gave up (workflowSensorError); the capture ended by its timeout "
            "(workflowTimedOut)";
        if (expected == 0) expected = 3;
        if (timedOut) *timedOut = true;
    } else {
        return ::testing::AssertionFailure()
               << what << ": the capture neither completed nor timed out after its position check gave up (exit "
               << r.exit << ")\n"
               << r.out << r.err;
    }
    std::printf("%s: %s\n", what.c_str(), ending.c_str());
    if (r.exit != expected)
        return ::testing::AssertionFailure()
               << what << ": " << ending << ", exit " << r.exit << " (expected " << expected << ")\n"
               << r.out << r.err;
    return ::testing::AssertionSuccess();
}

// The text in single quotes for the shell.
std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::set<std::string> filesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The settings-object example of docs/capture.md: the lines of its shell block.
std::string documentedSettingsExample()
{
    const std::string doc = readFile(fs::path(LUMIVEX_SOURCE_DIR) / "docs/capture.md");
    size_t example = doc.find("--rawfile profile");
    size_t begin = example == std::string::npos ? std::string::npos : doc.rfind("```sh\n", example);
    size_t end = begin == std::string::npos ? std::string::npos : doc.find("```\n", begin + 6);
    if (end == std::string::npos) return {};
    return doc.substr(begin + 6, end - begin - 6);
}

// The settings object the documented example makes (jq, in the source folder).
Json::Value documentedSettings()
{
    std::string example = documentedSettingsExample();
    size_t run = example.find("./run demo");
    DemoRun r = runCommand("cd " + quoted(LUMIVEX_SOURCE_DIR) + " || exit 1\n" + example.substr(0, run) +
                           "printf '%s' \"$settings\"");
    Json::Value settings;
    Json::CharReaderBuilder builder;
    std::istringstream in(r.out);
    std::string errors;
    if (r.exit != 0 || !Json::parseFromStream(builder, in, &settings, &errors)) ADD_FAILURE() << r.err << errors;
    return settings;
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// writeFileReplacing in a process of its own whose files may grow to `fileLimit`
// bytes (0: no limit), as on a disk that fills up; the error text on failure.
std::optional<std::string> writeInChild(const std::string& path, const std::string& bytes, rlim_t fileLimit)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (fileLimit > 0) {
            std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            rlimit limit{fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string error;
        bool ok = demo::writeFileReplacing(path, bytes.data(), bytes.size(), error);
        if (!ok && ::write(pipeFds[1], error.data(), error.size()) < 0) ok = false;
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string error;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return error.empty() ? std::string("failed without a message") : error;
}

// Standard Base64 (RFC 4648, "=" padding) to bytes; none for any other text.
std::optional<std::string> base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            size_t v = alphabet.find(c);
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v = 0;
            } else if (v == std::string::npos || pad > 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(v);
        }
        for (int k = 0; k < 3 - pad; ++k) bytes += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
    }
    return bytes;
}

// The rows of the Markdown tables in `doc` whose first cell is a name in backquotes
// starting with `prefix`: the cells of each row, the first without its backquotes.
std::vector<std::vector<std::string>> documentedRows(const std::string& doc, const std::string& prefix)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(doc);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("| `" + prefix, 0) != 0) continue;
        std::vector<std::string> cells;
        std::string cell;
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] != '|') {
                cell += line[i];
                continue;
            }
            const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        }
        if (cells.empty() || cells[0].size() < 2) continue;
        cells[0] = cells[0].substr(1, cells[0].size() - 2);
        rows.push_back(cells);
    }
    return rows;
}

// Every key of the JSON value as a path: "a.b" for members, "a.b[]" for the
// objects of a list (a list of texts or numbers ends the path).
void collectPaths(const Json::Value& value, const std::string& path, std::set<std::string>& paths)
{
    if (value.isObject()) {
        for (const std::string& key : value.getMemberNames()) {
            const std::string child = path.empty() ? key : path + "." + key;
            paths.insert(child);
            collectPaths(value[key], child, paths);
        }
    } else if (value.isArray()) {
        for (const Json::Value& entry : value)
            if (entry.isObject()) collectPaths(entry, path + "[]", paths);
    }
}

// The values at a path of collectPaths ("a.b[].c": c of every entry of a.b).
std::vector<Json::Value> valuesAt(const Json::Value& root, const std::string& path)
{
    std::vector<Json::Value> values{root};
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '.')) {
        const bool each = part.size() > 2 && part.compare(part.size() - 2, 2, "[]") == 0;
        if (each) part.resize(part.size() - 2);
        std::vector<Json::Value> next;
        for (const Json::Value& v : values) {
            if (!v.isObject() || !v.isMember(part)) continue;
            if (!each) {
                next.push_back(v[part]);
            } else if (v[part].isArray()) {
                for (const Json::Value& entry : v[part]) next.push_back(entry);
            }
        }
        values = next;
    }
    return values;
}

bool hasType(const Json::Value& v, const std::string& type)
{
    if (type == "object") return v.isObject();
    if (type == "list") return v.isArray();
    if (type == "text") return v.isString();
    if (type == "integer") return v.isIntegral() && !v.isBool();
    if (type == "number") return v.isNumeric() && !v.isBool();
    if (type == "boolean") return v.isBool();
    ADD_FAILURE() << "the doc names an unknown type " << type;
    return false;
}

double littleEndianDouble(const std::string& bytes, size_t at)
{
    uint64_t bits = 0;
    for (int k = 7; k >= 0; --k) bits = bits << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

TEST(CaptureDemo, TimeoutMustBeAPositiveNumber)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const Case& c :
         std::vector<Case>{{"20", true},     {"2.5", true},    {"1e-3", true}, {"abc", false}, {"0", false},
                           {"-5", false},    {"", false},      {"5s", false},  {" 5", false},  {"nan", false},
                           {"inf", false},   {"1e999", false}, {".5", true},   {"5.", true},   {"0x10", false},
                           {"0X1p4", false}, {"+5", false},    {"1e", false},  {"1e+", false}, {".", false}}) {
        std::optional<double> seconds = demo::positiveSeconds(c.text);
        EXPECT_EQ(seconds.has_value(), c.accepted) << c.text;
        const char* argv[] = {"demo", "--timeout", c.text};
        demo::Options options;
        std::string error;
        EXPECT_EQ(demo::parseArguments(3, argv, options, error), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(options.timeout, std::strtod(c.text, nullptr)) << c.text;
        } else {
            EXPECT_NE(error.find("--timeout"), std::string::npos) << c.text;
        }
    }
}

TEST(CaptureDemo, ArgumentsNameWhatIsWrong)
{
    demo::Options options;
    std::string error;
    const char* unknown[] = {"demo", "--workflow", "smile", "--packge", "x.json"};
    EXPECT_FALSE(demo::parseArguments(5, unknown, options, error));
    EXPECT_NE(error.find("unknown option --packge"), std::string::npos) << error;
    const char* missing[] = {"demo", "--package"};
    EXPECT_FALSE(demo::parseArguments(2, missing, options, error));
    EXPECT_NE(error.find("--package needs a value"), std::string::npos) << error;
    const char* good[] = {"demo", "--workflow", "smile", "--package", "x.json", "--user", "u"};
    demo::Options parsed;
    ASSERT_TRUE(demo::parseArguments(7, good, parsed, error));
    EXPECT_EQ(parsed.workflow, "smile");
    EXPECT_EQ(parsed.packagePath, "x.json");
    EXPECT_EQ(parsed.user, "u");
    EXPECT_EQ(parsed.timeout, 60);
}

// A face model the library refuses is explained: the names there are, or the
// model file "High Accuracy" needs in the main bundle.
TEST(CaptureDemo, RefusedFaceModelsAreExplained)
{
    struct Case {
        const char* model;
        long long code;
        const char* reason;  // empty: nothing to add
    };
    for (const Case& c : std::vector<Case>{
             {"Heavy", 17, "no face model of that name; the face models are Lightweight and \"High Accuracy\""},
             {"lightweight", 17, "the face models are Lightweight and \"High Accuracy\""},
             {"", 17, "the face models are Lightweight and \"High Accuracy\""},
             {"High Accuracy", 17, "needs its model file FaceModelStandardv2.dat in the main bundle /b"},
             {"FaceModelStandardv2.dat", 18, "FaceModelStandardv2.dat in the main bundle /b cannot be loaded"},
             {"Lightweight", 17, ""},
             {"mobile", 17, ""},
         }) {
        const std::string why = demo::faceModelProblem(c.model, c.code, "/b");
        if (*c.reason == 0) {
            EXPECT_EQ(why, "") << c.model;
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.model << ": " << why;
        }
    }
}

TEST(CaptureDemo, KeyFileMustHoldAnRsaPublicKey)
{
    fs::path d = scratch();
    writeFile(d / "empty.pem", "");
    writeFile(d / "text.pem", "not a key\n");
    fs::create_directories(d / "folder.pem");
    const std::string rsa = readFile(keys().rsaPublic);
    ASSERT_NE(rsa.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    // The same key after a line of text: the package sealing needs the key first.
    writeFile(d / "late.pem", "key:\n" + rsa);
    // What the library refuses after the capture is refused before it: text after
    // the end line, a private key between two copies of the public one.
    writeFile(d / "trailing.pem", rsa + "comment\n");
    writeFile(d / "sandwich.pem", rsa + readFile(keys().rsaPrivate) + rsa);
    struct Case {
        fs::path file;
        const char* problem;  // empty: accepted
    };
    // Keys openssl writes from numbers of our choosing: the rule each breaks is named.
    const fs::path exponentOne = withExponent(keys().rsaPublic, "01", "exponent_one");
    const fs::path exponentZero = withExponent(keys().rsaPublic, "00", "exponent_zero");
    const fs::path exponentEven = withExponent(keys().rsaPublic, "010000", "exponent_even");
    const fs::path exponentThree = withExponent(keys().rsaPublic, "03", "exponent_three");
    const fs::path exponentLong = withExponent(keys().rsaPublic, "1" + std::string(63, '0') + "1", "exponent_long");
    // 2^2047 (even), 2^2047 + 1 (a multiple of 3) and 2^16384 + 1 (16,385 bits).
    const fs::path modulusEven = withExponent("0x8" + std::string(511, '0'), "010001", "modulus_even");
    const fs::path modulusThrees = withExponent("0x8" + std::string(510, '0') + "1", "010001", "modulus_threes");
    const fs::path modulusLong = withExponent("0x1" + std::string(4095, '0') + "1", "010001", "modulus_long");
    const std::string refused = "holds no key the library seals with: ";
    for (const Case& c : std::vector<Case>{{keys().rsaPublic, ""},
                                           {keys().rsa3072Public, ""},
                                           {exponentThree, ""},
                                           {d / "empty.pem", "is empty"},
                                           {d / "folder.pem", "is a folder"},
                                           {d / "missing.pem", "cannot read"},
                                           {d / "text.pem", "not one PEM public key block"},
                                           {d / "late.pem", "not one PEM public key block"},
                                           {d / "trailing.pem", "not one PEM public key block"},
                                           {d / "sandwich.pem", "not one PEM public key block"},
                                           {keys().rsaPrivate, "not one PEM public key block"},
                                           {keys().rsa1024Public, "modulus has 1024 bits; it must have 2048 to 16384"},
                                           {keys().ecPublic, "not an RSA key"},
                                           {exponentOne, "public exponent is 1; it must be odd, at least 3"},
                                           {exponentZero, "public exponent is 0;"},
                                           {exponentEven, "public exponent is 65536;"},
                                           {exponentLong, "public exponent is a number of 257 bits;"},
                                           {modulusEven, "the RSA modulus is even; it must be odd"},
                                           {modulusThrees, "OpenSSL's public-key check refuses the RSA modulus"},
                                           {modulusLong, "modulus has 16385 bits; it must have 2048 to 16384"}}) {
        std::string error;
        std::optional<std::string> key = demo::readPublicKey(c.file.string(), error);
        if (*c.problem == 0) {
            ASSERT_TRUE(key) << c.file << ": " << error;
            EXPECT_EQ(*key, readFile(c.file));
        } else {
            EXPECT_FALSE(key) << c.file;
            EXPECT_NE(error.find(c.problem), std::string::npos) << c.file << ": " << error;
            if (c.file.extension() == ".pem" && fs::is_regular_file(c.file) && fs::file_size(c.file) > 0) {
                EXPECT_NE(error.find(refused), std::string::npos) << error;
                // The demo words the rule as the library's own check does.
                EXPECT_EQ(error, "the key file " + c.file.string() + " " + refused +
                                     Quelix::EncryptionKeyProblem(Quelix::RSA_AES_256_CBC, readFile(c.file)));
            }
        }
    }
}

TEST(CaptureDemo, OutputPathsAreCheckedWithoutWriting)
{
    fs::path d = scratch() / "paths";
    fs::create_directories(d);
    writeFile(d / "existing.json", "old");
    std::string error;
    EXPECT_TRUE(demo::canWriteFile((d / "new.json").string(), error)) << error;
    EXPECT_FALSE(fs::exists(d / "new.json"));
    EXPECT_TRUE(demo::canWriteFile((d / "existing.json").string(), error)) << error;
    EXPECT_EQ(readFile(d / "existing.json"), "old");
    EXPECT_FALSE(demo::canWriteFile(d.string(), error));
    EXPECT_FALSE(demo::canWriteFile((d / "no/such/folder/p.json").string(), error));
    EXPECT_NE(error.find("missing or not writable"), std::string::npos) << error;

    EXPECT_TRUE(demo::preparePreviewDir((d / "a/b/c").string(), error)) << error;
    EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
    EXPECT_TRUE(demo::preparePreviewDir((d / "a/b/c").string(), error)) << error;
    EXPECT_FALSE(demo::preparePreviewDir((d / "existing.json/pictures").string(), error));
    EXPECT_FALSE(demo::preparePreviewDir((d / "existing.json").string(), error));
}

// The program stops before the capture (no version line, no camera) with exit 1,
// a message naming the problem, and no package.
TEST(CaptureDemo, ProgramStopsBeforeCaptureOnBadArguments)
{
    fs::path d = scratch() / "program";
    fs::create_directories(d / "folder");
    writeFile(d / "empty.pem", "");
    const std::string package = (d / "package.json").string();
    struct Case {
        std::string arguments;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"--encrypt-with " + (d / "empty.pem").string(), "is empty"},
             {"--encrypt-with " + (d / "folder").string(), "is a folder"},
             {"--encrypt-with " + keys().rsaPrivate.string(), "not one PEM public key block"},
             {"--encrypt-with " + keys().rsa1024Public.string(), "it must have 2048 to 16384 bits"},
             {"--encrypt-with " + withExponent(keys().rsaPublic, "01", "program_exponent_one").string(),
              "the RSA public exponent is 1; it must be odd, at least 3 and below 2^256"},
             {"--timeout abc", "not a positive number"},
             {"--timeout 0", "not a positive number"},
             {"--timeout -5", "not a positive number"},
             {"--timeout 0x10", "not a positive number"},
             {"--bogus 1", "unknown option --bogus"},
             {"--package " + (d / "missing/package.json").string(), "missing or not writable"},
             {"--package " + (d / "folder").string(), "is a folder"},
         }) {
        std::string arguments = c.arguments;
        if (c.arguments.rfind("--package", 0) != 0) arguments += " --package " + package;
        DemoRun r = runDemo(arguments);
        EXPECT_EQ(r.exit, 1) << arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << arguments << "\n" << r.err;
        EXPECT_EQ(r.out.find("Lumivex Library"), std::string::npos) << arguments << "\n" << r.out;
        EXPECT_EQ(r.out.find("== capture"), std::string::npos) << arguments << "\n" << r.out;
        EXPECT_FALSE(fs::exists(package)) << arguments;
    }
}

TEST(CaptureDemo, HelpGivesTheDefaults)
{
    DemoRun r = runDemo("--help");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.find("== capture"), std::string::npos) << r.out;  // no capture runs
    EXPECT_NE(r.out.find("a decimal number"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("symbolic link is written through"), std::string::npos) << r.out;
    for (const char* text : {"(default: standard)", "(default: synthetic:" SAMPLE_PHOTO ")",
                             "(default: package.json in the current folder)", "(default: 60)", "(default: Lightweight)",
                             "(default: demo)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// The package file holds the earlier package or the whole new one, never a part;
// no file of the attempt stays behind, and the reason is the system's.
TEST(CaptureDemo, PackageFileIsReplacedWholeOrNotAtAll)
{
    fs::path d = scratch() / "replace";
    fs::create_directories(d / "folder.json");
    writeFile(d / "kept.json", "the earlier package");
    writeFile(d / "replaced.json", "the earlier package");
    fs::permissions(d / "replaced.json", fs::perms(0640));
    const std::string package(200 * 1024, 'p');
    struct Case {
        const char* name;
        rlim_t fileLimit;     // 0: none
        const char* problem;  // empty: written
        const char* after;    // the file's contents afterwards (null: no file)
    };
    const std::string tooLarge = std::strerror(EFBIG), noFolder = std::strerror(ENOENT);
    for (const Case& c : std::vector<Case>{{"new.json", 0, "", package.c_str()},
                                           {"replaced.json", 0, "", package.c_str()},
                                           {"kept.json", 64 * 1024, tooLarge.c_str(), "the earlier package"},
                                           {"full.json", 64 * 1024, tooLarge.c_str(), nullptr},
                                           {"missing/package.json", 0, noFolder.c_str(), nullptr},
                                           {"folder.json", 0, "directory", nullptr}}) {
        std::set<std::string> before = filesIn(d);
        std::optional<std::string> error = writeInChild((d / c.name).string(), package, c.fileLimit);
        if (*c.problem == 0) {
            EXPECT_FALSE(error) << c.name << ": " << *error;
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_NE(error->find(c.problem), std::string::npos) << c.name << ": " << *error;
            EXPECT_NE(error->find(c.name), std::string::npos) << c.name << ": " << *error;
            EXPECT_EQ(filesIn(d), before) << c.name;  // nothing left behind
        }
        if (c.after) {
            EXPECT_EQ(readFile(d / c.name), c.after) << c.name;
        } else if (std::string(c.name) != "folder.json") {
            EXPECT_FALSE(fs::exists(d / c.name)) << c.name;
        }
    }
    EXPECT_TRUE(fs::is_directory(d / "folder.json"));
    // A replaced file keeps its permissions.
    EXPECT_EQ(fs::status(d / "replaced.json").permissions() & fs::perms::all, fs::perms(0640));
}

// A package path that is a symbolic link is written through: the file it points to
// (through a chain of links, relative or absolute, or not there yet) gets the whole
// package in its own folder, and the link stays a link. A loop of links is refused.
TEST(CaptureDemo, PackageLinkIsWrittenThrough)
{
    fs::path d = scratch() / "links";
    fs::remove_all(d);
    fs::create_directories(d / "store");
    fs::create_directories(d / "user");
    writeFile(d / "store/package.json", "the earlier package");
    fs::create_symlink("../store/package.json", d / "user/relative.json");
    fs::create_symlink(d / "user/relative.json", d / "user/chain.json");
    fs::create_symlink(d / "store/new.json", d / "user/dangling.json");
    fs::create_symlink(d / "user/loop-b.json", d / "user/loop-a.json");
    fs::create_symlink(d / "user/loop-a.json", d / "user/loop-b.json");
    struct Case {
        const char* link;
        const char* target;
    };
    for (const Case& c : std::vector<Case>{{"relative.json", "store/package.json"},
                                           {"chain.json", "store/package.json"},
                                           {"dangling.json", "store/new.json"}}) {
        const std::string package = std::string("the package through ") + c.link;
        std::string error;
        EXPECT_TRUE(demo::canWriteFile((d / "user" / c.link).string(), error)) << c.link << ": " << error;
        EXPECT_FALSE(writeInChild((d / "user" / c.link).string(), package, 0)) << c.link;
        EXPECT_TRUE(fs::is_symlink(d / "user" / c.link)) << c.link;
        EXPECT_EQ(readFile(d / c.target), package) << c.link;
    }
    EXPECT_EQ(filesIn(d / "store"), (std::set<std::string>{"package.json", "new.json"}));
    std::string error;
    EXPECT_FALSE(demo::canWriteFile((d / "user/loop-a.json").string(), error));
    EXPECT_NE(error.find(std::strerror(ELOOP)), std::string::npos) << error;
    std::optional<std::string> failed = writeInChild((d / "user/loop-a.json").string(), "x", 0);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find(std::strerror(ELOOP)), std::string::npos) << *failed;
    // A link into a folder that cannot take the file: refused before a capture.
    fs::create_symlink(d / "missing/package.json", d / "user/nowhere.json");
    EXPECT_FALSE(demo::canWriteFile((d / "user/nowhere.json").string(), error));
    EXPECT_NE(error.find("a link to"), std::string::npos) << error;

    // The program itself: the package reaches the link's file, the link stays.
    DemoRun r = runDemo("--package " + (d / "user/relative.json").string() + kCaptureTimeout);
    ASSERT_TRUE(captureEnded(r, 0, "the capture through a link"));
    EXPECT_TRUE(fs::is_symlink(d / "user/relative.json"));
    EXPECT_NE(readFile(d / "store/package.json").find("\"workflow_data\""), std::string::npos);
}

// A whole capture whose package does not fit on the disk (a file-size limit):
// the earlier package stays, no partial file is left, and the message says why.
TEST(CaptureDemo, FullDiskKeepsTheEarlierPackage)
{
    fs::path d = scratch() / "full";
    fs::create_directories(d);
    writeFile(d / "package.json", "the earlier package");
    DemoRun r = runCommand("bash -c " + quoted("trap '' XFSZ; ulimit -f 64; exec " + std::string(CAPTURE_DEMO) +
                                               " --package " + (d / "package.json").string() + kCaptureTimeout));
    EXPECT_TRUE(captureEnded(r, 1, "the capture onto a full disk"));
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
    EXPECT_EQ(readFile(d / "package.json"), "the earlier package");
    EXPECT_EQ(filesIn(d), std::set<std::string>{"package.json"});
}

// Each camera source that cannot be filmed is refused before the capture with its
// reason, and without the readers' own noise (OpenCV's backends, libpng, libjpeg).
TEST(CaptureDemo, CameraSourcesSayWhatIsWrong)
{
    fs::path d = scratch() / "sources";
    fs::create_directories(d);
    writeFile(d / "noise.avi", std::string(4096, '\x5a'));
    // A JPEG photo cut short (PIL writes it): refused, not filmed with a grey part.
    ASSERT_EQ(runCommand("/usr/bin/python3 -c " +
                         quoted("import sys; from PIL import Image; "
                                "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])") +
                         " " SAMPLE_PHOTO " " + quoted((d / "whole.jpg").string()))
                  .exit,
              0);
    const std::string jpeg = readFile(d / "whole.jpg");
    writeFile(d / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    struct Case {
        std::string source;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{
             {"video:" + (d / "missing.avi").string(), "No such file or directory"},
             {"video:" + (d / "noise.avi").string(), "holds no video that OpenCV reads"},
             {"video:" + d.string(), "is a folder"},
             {"dir:" + (d / "no such folder").string(), "no such folder"},
             {"dir:" + (d / "noise.avi").string(), "is not a folder"},
             {"synthetic:" + (d / "missing.png").string(), "No such file or directory"},
             {"synthetic:" + (d / "cut.jpg").string(), "Premature end of JPEG file"},
             {"webcam:0", "unknown source \"webcam:0\""},
         }) {
        DemoRun r = runDemo("--camera " + quoted(c.source) + " --package " + (d / "p.json").string());
        EXPECT_EQ(r.exit, 1) << c.source;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.source << "\n" << r.err;
        for (const char* noise : {"Assertion failed", "WARN", "ERROR", "GStreamer", "libpng"})
            EXPECT_EQ(r.err.find(noise), std::string::npos) << c.source << "\n" << r.err;
        EXPECT_FALSE(fs::exists(d / "p.json"));
    }
}

// A refused workflow is explained: the catalogue's names, JSON that is no object,
// the settings object's first missing or mistyped key (without echoing the text),
// or a settings object without its client profile.
namespace {

struct RefusedWorkflow {
    std::string workflow;
    const char* error;
    std::string reason;
};

Json::Value without(Json::Value settings, const char* key)
{
    settings.removeMember(key);
    return settings;
}

Json::Value with(Json::Value settings, const char* key, const Json::Value& value)
{
    settings[key] = value;
    return settings;
}

void expectRefused(const std::vector<RefusedWorkflow>& cases)
{
    fs::path package = scratch() / "refused.json";
    for (const RefusedWorkflow& c : cases) {
        DemoRun r = runDemo("--workflow " + quoted(c.workflow) + " --package " + package.string());
        EXPECT_EQ(r.exit, 1) << c.workflow;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.workflow << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.workflow << "\n" << r.err;
        EXPECT_EQ(r.err.find("DOMINANT_FACE_BY_SIZE"), std::string::npos) << r.err;  // the text is not echoed
        EXPECT_FALSE(fs::exists(package));
    }
}

// Every key of the documented example but the client profile, in parts: each part
// runs the demo program once per key, a ctest test of its own.
constexpr int kKeyParts = 4;
class CaptureDemoMissingKeys : public ::testing::TestWithParam<int> {};

}  // namespace

TEST(CaptureDemoWorkflows, RefusedWorkflowsAreExplained)
{
    const Json::Value example = documentedSettings();
    ASSERT_TRUE(example.isObject());
    Json::Value noThreshold(Json::arrayValue);
    noThreshold.append(Json::Value(Json::objectValue));
    noThreshold[0]["name"] = "D2";
    expectRefused({
        {"bogus", "Invalid workflow (2)", "the catalogue offers brightness, smile, standard"},
        {"{\"use_back_camera\": ", "Invalid workflow (2)", "not valid JSON"},
        {"[]", "Invalid workflow (2)", "not an object"},
        {compact(example) + " // a comment", "Invalid workflow (2)", "not valid JSON"},
        {compact(example).insert(compact(example).size() - 1, ","), "Invalid workflow (2)", "not valid JSON"},
        {compact(with(example, "client_zoom", "1.3")), "Invalid workflow (2)", "\"client_zoom\" is not a number"},
        {compact(with(example, "max_transmitted_frames", 0)), "Invalid workflow (2)",
         "\"max_transmitted_frames\" is not a whole"},
        {compact(with(example, "video_algorithms", noThreshold)), "Invalid workflow (2)",
         "\"video_algorithms\" has an entry"},
        {compact(without(example, "client_profile_contents")), "Unable to initialize workflow (6)",
         "\"client_profile_contents\""},
    });
}

// Every other key of the documented example is required, and named when missing.
TEST_P(CaptureDemoMissingKeys, AreNamed)
{
    const Json::Value example = documentedSettings();
    ASSERT_TRUE(example.isObject());
    std::vector<std::string> keys = example.getMemberNames();
    keys.erase(std::remove(keys.begin(), keys.end(), "client_profile_contents"), keys.end());
    ASSERT_GE(keys.size(), size_t(kKeyParts));
    std::vector<RefusedWorkflow> cases;
    for (size_t i = static_cast<size_t>(GetParam()); i < keys.size(); i += kKeyParts)
        cases.push_back({compact(without(example, keys[i].c_str())), "Invalid workflow (2)",
                         "the required key \"" + keys[i] + "\" is missing"});
    expectRefused(cases);
}
INSTANTIATE_TEST_SUITE_P(Part, CaptureDemoMissingKeys, ::testing::Range(0, kKeyParts));

// The settings object of docs/capture.md, as written there, completes a capture;
// its package sends its algorithms instead of a workflow name.
TEST(CaptureDemo, DocumentedSettingsObjectCompletesACapture)
{
    std::string example = documentedSettingsExample();
    size_t run = example.find("./run demo");
    ASSERT_NE(run, std::string::npos) << example;
    fs::path package = scratch() / "documented.json";
    // `./run demo` builds the demo host first; here it is built already.
    example.replace(run, 10, std::string(CAPTURE_DEMO) + kCaptureTimeout + " --package " + package.string());
    DemoRun r = runCommand("cd " + quoted(LUMIVEX_SOURCE_DIR) + " && " + example);
    bool timedOut = false;
    ASSERT_TRUE(captureEnded(r, 0, "the documented settings object", &timedOut));
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::ifstream in(package);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &parsed, &errors)) << errors;
    const Json::Value& data = parsed["video"]["workflow_data"];
    EXPECT_TRUE(data.isMember("algorithms"));
    EXPECT_FALSE(data.isMember("workflow"));
    if (timedOut) {
        EXPECT_GE(data["frames"].size(), 1u);
        EXPECT_LE(data["frames"].size(), 5u);
    } else {
        EXPECT_EQ(data["frames"].size(), 5u);
    }
}

// The capture of `./run demo` runs where the user stands: relative paths among the
// arguments are theirs; the banner names the workflow asked for, and only when the
// arguments were accepted (a camera source, face model or workflow refused after it
// is reported after the banner, as the README says); bad arguments, a camera
// source, face model or workflow that is refused touch no picture, and a folder of the user's own gets the pictures
// while the default folder keeps the last run's.
TEST(CaptureDemo, RunDemoCapturesInTheUsersFolder)
{
    const std::string script = std::string(LUMIVEX_SOURCE_DIR) + "/scripts/demo-capture";
    fs::path here = scratch() / "user", out = scratch() / "demo-output";
    fs::create_directories(here / "photos");
    fs::create_directories(here / "pictures");
    fs::create_directories(out / "preview");
    // Photos with an sRGB profile chunk that libpng warns about on every read.
    fs::copy_file(SAMPLE_PHOTO, here / "photos/a.png", fs::copy_options::overwrite_existing);
    fs::copy_file(SAMPLE_PHOTO, here / "photos/b.png", fs::copy_options::overwrite_existing);
    writeFile(out / "preview/preview_0001.png", "the last run's picture");
    writeFile(here / "pictures/preview_0999.png", "an earlier run's picture");
    writeFile(here / "pictures/notes.txt", "the user's own file");
    const std::string start = "cd / && " + script + " " + CAPTURE_DEMO + " " + out.string() + " " + here.string();

    for (const char* arguments : {" --workflow brightness --timeout abc", " --help"}) {
        DemoRun bad = runCommand(start + arguments);
        EXPECT_EQ(bad.exit, std::string(arguments) == " --help" ? 0 : 1) << arguments;
        EXPECT_EQ(bad.out.find("== capture"), std::string::npos) << arguments << "\n" << bad.out;
        EXPECT_EQ(readFile(out / "preview/preview_0001.png"), "the last run's picture") << arguments;
    }
    struct Refused {
        std::string arguments, banner, reason;
    };
    for (const Refused& r : std::vector<Refused>{
             {" --workflow brightness --camera dir:/no/such/folder",
              "== capture: workflow brightness, camera dir:/no/such/folder", "no such folder"},
             {" --workflow nosuch", "== capture: workflow nosuch, camera skimage's astronaut", "Invalid workflow"},
             {" --face-model Heavy", "== capture: workflow standard, camera skimage's astronaut",
              "the face models are Lightweight and \"High Accuracy\""},
             {" --workflow '{\"a\": 1}'", "== capture: workflow (a settings object), camera skimage's astronaut",
              "Invalid workflow"}}) {
        DemoRun refused = runCommand(start + r.arguments);
        EXPECT_EQ(refused.exit, 1) << r.arguments;
        EXPECT_NE(refused.out.find(r.banner), std::string::npos) << r.arguments << "\n" << refused.out;
        EXPECT_NE(refused.err.find(r.reason), std::string::npos) << r.arguments << "\n" << refused.err;
        EXPECT_EQ(filesIn(out / "preview"), std::set<std::string>{"preview_0001.png"}) << r.arguments;
        EXPECT_EQ(readFile(out / "preview/preview_0001.png"), "the last run's picture") << r.arguments;
    }

    // The pictures are drawn on the demo's main loop, which under the sanitizers on
    // a loaded machine takes seconds a picture: long enough for the position check
    // to give up (state 11) before the device was seen in position, so that the
    // capture ends by its timeout. What the user's folder gets is the same whether
    // the capture completes (exit 0) or times out (exit 3, the package written all
    // the same), and that is what is checked here; other tests check completion.
    DemoRun good = runCommand(start + " --camera dir:photos --package mine.json --preview-dir pictures --timeout 60");
    ASSERT_TRUE(good.exit == 0 || good.exit == 3) << good.exit << "\n" << good.err;
    std::printf("the capture into the user's folder %s\n", good.exit == 0 ? "completed"
                                                           : good.out.find("workflowSensorError") != std::string::npos
                                                               ? "timed out after its position check gave up"
                                                               : "timed out");
    EXPECT_NE(good.out.find("== capture: workflow standard, camera dir:photos"), std::string::npos) << good.out;
    EXPECT_EQ(good.err.find("libpng"), std::string::npos) << good.err;
    EXPECT_NE(readFile(here / "mine.json").find("\"workflow_data\""), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "package.json"));
    EXPECT_TRUE(fs::exists(here / "pictures/preview_0001.png"));
    EXPECT_FALSE(fs::exists(here / "pictures/preview_0999.png"));
    EXPECT_EQ(readFile(here / "pictures/notes.txt"), "the user's own file");
    EXPECT_EQ(readFile(out / "preview/preview_0001.png"), "the last run's picture");
}

// The logging variables of the README's logging line (which runs its minimal host,
// tests/library runs the line itself), with the demo as their host: the
// face-quality engine writes its INFO lines, the video engine (at WARN) none.
// Levels that name none fail nothing: the capture completes, standard error names
// each variable with the level names, and neither engine writes a line.
TEST(CaptureDemo, EachEngineLogsAtItsOwnLevel)
{
    const std::string readme = readFile(fs::path(LUMIVEX_SOURCE_DIR) / "README.md");
    const size_t at = readme.find("QX_DREVANT_LOG_FILE=STDOUT");
    ASSERT_NE(at, std::string::npos) << "no logging line in README.md";
    const size_t begin = readme.rfind('\n', at) + 1, end = readme.find("./host", at);
    ASSERT_NE(end, std::string::npos) << "the logging line runs no ./host";
    std::istringstream words(readme.substr(begin, end - begin));
    std::string variables, word;
    while (words >> word)
        if (word.rfind("QX_", 0) == 0) variables += word + " ";
    ASSERT_NE(variables.find("QX_VIDEO_LOG_LEVEL=WARN"), std::string::npos) << variables;
    fs::path d = scratch() / "logging";
    fs::create_directories(d);
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };

    DemoRun r = runCommand(variables + CAPTURE_DEMO + " --package " + (d / "p.json").string() + kCaptureTimeout);
    ASSERT_TRUE(captureEnded(r, 0, "the README's logging variables"));
    EXPECT_GT(count(r.out, " qx_drevant | INFO: "), 0u);
    EXPECT_EQ(count(r.out, " qx_video | INFO: "), 0u);

    DemoRun bad = runCommand(
        "QX_DREVANT_LOG_FILE=STDOUT QX_DREVANT_LOG_LEVEL=info QX_VIDEO_LOG_FILE=STDOUT "
        "QX_VIDEO_LOG_LEVEL=Warn " +
        std::string(CAPTURE_DEMO) + " --package " + (d / "p.json").string() + kCaptureTimeout);
    ASSERT_TRUE(captureEnded(bad, 0, "levels that name none"));
    for (const char* named : {"QX_DREVANT_LOG_LEVEL is \"info\"", "QX_VIDEO_LOG_LEVEL is \"Warn\""}) {
        EXPECT_EQ(count(bad.err, named), 1u) << named << "\n" << bad.err;
    }
    EXPECT_NE(bad.err.find("TRACE, DEBUG, INFO, WARN, ERROR, FATAL or NONE"), std::string::npos) << bad.err;
    EXPECT_EQ(count(bad.out, " qx_drevant | "), 0u);
    EXPECT_EQ(count(bad.out, " qx_video | "), 0u);
}

// The demo's package read against docs/package.md: every key the package holds is
// documented, with its type; every key documented as always there, or there for a
// named workflow with sensor readings, is there, and the others are not; the sensor
// lists hold whole records of the documented sizes, with times in milliseconds of
// the run; frame times are seconds of the run; the device fields are what the doc
// says of a Linux host.
TEST(CaptureDemo, PackageIsAsDocumented)
{
    const std::string doc = readFile(fs::path(LUMIVEX_SOURCE_DIR) / "docs/package.md");
    const auto keys = documentedRows(doc, "video");
    const auto lists = documentedRows(doc, "");
    ASSERT_GT(keys.size(), 40u);
    fs::path d = scratch() / "documented-package";
    fs::create_directories(d);
    const double started = static_cast<double>(std::time(nullptr));
    DemoRun r = runDemo("--package " + (d / "package.json").string() + kCaptureTimeout);
    const double ended = static_cast<double>(std::time(nullptr)) + 1;
    bool timedOut = false;
    ASSERT_TRUE(captureEnded(r, 0, "the package's capture", &timedOut));
    Json::Value package;
    {
        Json::CharReaderBuilder builder;
        std::ifstream in(d / "package.json");
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(builder, in, &package, &errors)) << errors;
    }

    std::set<std::string> documented;
    for (const auto& row : keys) {
        ASSERT_GE(row.size(), 3u) << row[0];
        documented.insert(row[0]);
        const std::string &path = row[0], &type = row[1], &present = row[2];
        const std::vector<Json::Value> values = valuesAt(package, path);
        if (present == "always" || present == "named workflow" || present == "sensor readings on") {
            EXPECT_FALSE(values.empty()) << path << " is missing";
        } else {
            EXPECT_TRUE(present.rfind("settings object", 0) == 0) << path << ": " << present;
            EXPECT_TRUE(values.empty()) << path << " is in the package of a named workflow";
        }
        for (const Json::Value& v : values) EXPECT_TRUE(hasType(v, type)) << path << " is no " << type;
    }
    std::set<std::string> paths;
    collectPaths(package, "", paths);
    for (const std::string& path : paths) EXPECT_EQ(documented.count(path), 1u) << path << " is not documented";

    // Frames: five of the run (one to five when the capture was ended by its
    // timeout), Base64 JPEG, untagged.
    const Json::Value& data = package["video"]["workflow_data"];
    if (timedOut) {
        ASSERT_GE(data["frames"].size(), 1u);
        ASSERT_LE(data["frames"].size(), 5u);
    } else {
        ASSERT_EQ(data["frames"].size(), 5u);
    }
    for (const Json::Value& frame : data["frames"]) {
        std::optional<std::string> jpeg = base64Decode(frame["data"].asString());
        ASSERT_TRUE(jpeg && jpeg->size() > 2);
        EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
        EXPECT_GE(frame["timestamp"].asDouble(), started - 1);
        EXPECT_LE(frame["timestamp"].asDouble(), ended);
        EXPECT_EQ(frame["tags"].size(), 0u);
    }
    EXPECT_GE(data["timestamp"].asDouble(), started);
    EXPECT_LE(data["timestamp"].asDouble(), ended);

    // The sensor lists and their records.
    size_t listed = 0;
    for (const auto& row : lists) {
        const std::string& name = row[0];
        if (name.find('.') != std::string::npos || name.size() < 5 || name.compare(name.size() - 5, 5, "_list") != 0)
            continue;
        ++listed;
        ASSERT_GE(row.size(), 2u) << name;
        const Json::Value& text = data["sensor_readings"][name][name];
        ASSERT_TRUE(text.isString()) << name;
        std::optional<std::string> bytes = base64Decode(text.asString());
        ASSERT_TRUE(bytes) << name;
        if (row[1] == "empty") {
            EXPECT_EQ(text.asString(), "") << name;
            continue;
        }
        const size_t record = std::stoul(row[1]);
        ASSERT_TRUE(record == 32 || record == 40) << name << ": " << row[1];
        ASSERT_GT(bytes->size(), 0u) << name;
        EXPECT_EQ(bytes->size() % record, 0u) << name;
        for (size_t at = 0; at + record <= bytes->size(); at += record) {
            const double ms = littleEndianDouble(*bytes, at);
            EXPECT_GE(ms, (started - 1) * 1000) << name;
            EXPECT_LE(ms, ended * 1000) << name;
            if (record == 40) {
                double norm = 0;
                for (size_t k = 1; k <= 4; ++k) norm += std::pow(littleEndianDouble(*bytes, at + 8 * k), 2);
                EXPECT_NEAR(norm, 1.0, 1e-9) << name;
                EXPECT_GT(littleEndianDouble(*bytes, at + 32), 0) << name << ": w";
            }
        }
    }
    EXPECT_EQ(listed, 6u);

    // The device, as a Linux host describes itself.
    const Json::Value& meta = package["video"]["meta_data"];
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string machine = names.machine;
    EXPECT_EQ(meta["client_device_model"].asString(),
              machine == "x86_64" || machine == "i386" ? "Simulator" : "?unknown?");
    EXPECT_EQ(meta["client_device_brand"].asString(), "Apple");
    EXPECT_EQ(meta["client_os_version"].asString(), names.release);
    EXPECT_TRUE(meta["device_ram"].isUInt64());
    EXPECT_EQ(meta["device_ram"].asUInt64(),
              static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(meta["username"].asString(), "demo");
    EXPECT_EQ(data["workflow"].asString(), "standard");
}
