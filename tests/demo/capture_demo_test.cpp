// The capture demo host's checks before a capture: the timeout, unknown options,
// the key file (keys made with the openssl command line), the package path and
// the picture folder; and the program itself, which stops with exit 1 and writes
// nothing when one of them is bad. Then what a user meets: the reasons given for a
// camera source or a workflow that is refused, the package file replaced whole or
// not at all (a file-size limit stands for a full disk), the capture of `./run
// demo` from the user's own folder, and the settings object of docs/capture.md.
#include "options.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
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

// RSA and EC keys in PEM files, by the openssl command line.
struct Keys {
    fs::path rsaPublic, rsaPrivate, ecPublic;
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

}  // namespace

TEST(CaptureDemo, TimeoutMustBeAPositiveNumber)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"20", true},
                                           {"2.5", true},
                                           {"1e-3", true},
                                           {"abc", false},
                                           {"0", false},
                                           {"-5", false},
                                           {"", false},
                                           {"5s", false},
                                           {" 5", false},
                                           {"nan", false},
                                           {"inf", false},
                                           {"1e999", false}}) {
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
    struct Case {
        fs::path file;
        const char* problem;  // empty: accepted
    };
    for (const Case& c : std::vector<Case>{{keys().rsaPublic, ""},
                                           {d / "empty.pem", "is empty"},
                                           {d / "folder.pem", "is a folder"},
                                           {d / "missing.pem", "cannot read"},
                                           {d / "text.pem", "no PEM RSA public key"},
                                           {d / "late.pem", "no PEM RSA public key"},
                                           {keys().rsaPrivate, "no PEM RSA public key"},
                                           {keys().ecPublic, "no PEM RSA public key"}}) {
        std::string error;
        std::optional<std::string> key = demo::readPublicKey(c.file.string(), error);
        if (*c.problem == 0) {
            ASSERT_TRUE(key) << c.file << ": " << error;
            EXPECT_EQ(*key, rsa);
        } else {
            EXPECT_FALSE(key) << c.file;
            EXPECT_NE(error.find(c.problem), std::string::npos) << c.file << ": " << error;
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
             {"--encrypt-with " + keys().rsaPrivate.string(), "no PEM RSA public key"},
             {"--timeout abc", "not a positive number"},
             {"--timeout 0", "not a positive number"},
             {"--timeout -5", "not a positive number"},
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
        EXPECT_FALSE(fs::exists(package)) << arguments;
    }
}

TEST(CaptureDemo, HelpGivesTheDefaults)
{
    DemoRun r = runDemo("--help");
    EXPECT_EQ(r.exit, 0) << r.err;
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

// A whole capture whose package does not fit on the disk (a file-size limit):
// the earlier package stays, no partial file is left, and the message says why.
TEST(CaptureDemo, FullDiskKeepsTheEarlierPackage)
{
    fs::path d = scratch() / "full";
    fs::create_directories(d);
    writeFile(d / "package.json", "the earlier package");
    DemoRun r = runCommand("bash -c " + quoted("trap '' XFSZ; ulimit -f 64; exec " + std::string(CAPTURE_DEMO) +
                                               " --package " + (d / "package.json").string()));
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.out.find("workflowComplete"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
    EXPECT_EQ(readFile(d / "package.json"), "the earlier package");
    EXPECT_EQ(filesIn(d), std::set<std::string>{"package.json"});
}

// Each camera source that cannot be filmed is refused before the capture with its
// reason, and without the readers' own noise (OpenCV's backends, libpng).
TEST(CaptureDemo, CameraSourcesSayWhatIsWrong)
{
    fs::path d = scratch() / "sources";
    fs::create_directories(d);
    writeFile(d / "noise.avi", std::string(4096, '\x5a'));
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
TEST(CaptureDemo, RefusedWorkflowsAreExplained)
{
    const Json::Value example = documentedSettings();
    ASSERT_TRUE(example.isObject());
    auto without = [&](const char* key) {
        Json::Value v = example;
        v.removeMember(key);
        return compact(v);
    };
    auto with = [&](const char* key, const Json::Value& value) {
        Json::Value v = example;
        v[key] = value;
        return compact(v);
    };
    Json::Value noThreshold(Json::arrayValue);
    noThreshold.append(Json::Value(Json::objectValue));
    noThreshold[0]["name"] = "D2";
    struct Case {
        std::string workflow;
        const char* error;
        std::string reason;
    };
    std::vector<Case> cases{
        {"bogus", "Invalid workflow (2)", "the catalogue offers brightness, smile, standard"},
        {"{\"use_back_camera\": ", "Invalid workflow (2)", "not valid JSON"},
        {"[]", "Invalid workflow (2)", "not an object"},
        {with("client_zoom", "1.3"), "Invalid workflow (2)", "\"client_zoom\" is not a number"},
        {with("max_transmitted_frames", 0), "Invalid workflow (2)", "\"max_transmitted_frames\" is not a whole"},
        {with("video_algorithms", noThreshold), "Invalid workflow (2)", "\"video_algorithms\" has an entry"},
        {without("client_profile_contents"), "Unable to initialize workflow (6)", "\"client_profile_contents\""},
    };
    // Every other key of the documented example is required, and named when missing.
    for (const std::string& key : example.getMemberNames()) {
        if (key == "client_profile_contents") continue;
        cases.push_back({without(key.c_str()), "Invalid workflow (2)", "the required key \"" + key + "\" is missing"});
    }
    fs::path package = scratch() / "refused.json";
    for (const Case& c : cases) {
        DemoRun r = runDemo("--workflow " + quoted(c.workflow) + " --package " + package.string());
        EXPECT_EQ(r.exit, 1) << c.workflow;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.workflow << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.workflow << "\n" << r.err;
        EXPECT_EQ(r.err.find("DOMINANT_FACE_BY_SIZE"), std::string::npos) << r.err;  // the text is not echoed
        EXPECT_FALSE(fs::exists(package));
    }
}

// The settings object of docs/capture.md, as written there, completes a capture;
// its package sends its algorithms instead of a workflow name.
TEST(CaptureDemo, DocumentedSettingsObjectCompletesACapture)
{
    std::string example = documentedSettingsExample();
    size_t run = example.find("./run demo");
    ASSERT_NE(run, std::string::npos) << example;
    fs::path package = scratch() / "documented.json";
    // `./run demo` builds the demo host first; here it is built already.
    example.replace(run, 10, std::string(CAPTURE_DEMO) + " --package " + package.string());
    DemoRun r = runCommand("cd " + quoted(LUMIVEX_SOURCE_DIR) + " && " + example);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("workflowComplete"), std::string::npos) << r.out;
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::ifstream in(package);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &parsed, &errors)) << errors;
    const Json::Value& data = parsed["video"]["workflow_data"];
    EXPECT_TRUE(data.isMember("algorithms"));
    EXPECT_FALSE(data.isMember("workflow"));
    EXPECT_EQ(data["frames"].size(), 5u);
}

// The capture of `./run demo` runs where the user stands: relative paths among the
// arguments are theirs; the banner names the workflow asked for; bad arguments
// touch no picture, and a folder of the user's own gets the pictures while the
// default folder keeps the last run's.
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

    DemoRun bad = runCommand(start + " --workflow brightness --timeout abc");
    EXPECT_EQ(bad.exit, 1);
    EXPECT_NE(bad.out.find("== capture: workflow brightness, camera skimage's astronaut"), std::string::npos)
        << bad.out;
    EXPECT_EQ(readFile(out / "preview/preview_0001.png"), "the last run's picture");

    DemoRun json = runCommand(start + " --workflow '{\"a\": 1}' --timeout abc");
    EXPECT_NE(json.out.find("== capture: workflow (a settings object),"), std::string::npos) << json.out;

    DemoRun good = runCommand(start + " --camera dir:photos --package mine.json --preview-dir pictures");
    ASSERT_EQ(good.exit, 0) << good.err;
    EXPECT_NE(good.out.find("== capture: workflow standard, camera dir:photos"), std::string::npos) << good.out;
    EXPECT_EQ(good.err.find("libpng"), std::string::npos) << good.err;
    EXPECT_NE(readFile(here / "mine.json").find("\"workflow_data\""), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "package.json"));
    EXPECT_TRUE(fs::exists(here / "pictures/preview_0001.png"));
    EXPECT_FALSE(fs::exists(here / "pictures/preview_0999.png"));
    EXPECT_EQ(readFile(here / "pictures/notes.txt"), "the user's own file");
    EXPECT_EQ(readFile(out / "preview/preview_0001.png"), "the last run's picture");
}
