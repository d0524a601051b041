// The capture demo host's checks before a capture: the timeout, unknown options,
// the key file (keys made with the openssl command line), the package path and
// the picture folder; and the program itself, which stops with exit 1 and writes
// nothing when one of them is bad.
#include "options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The demo program with `arguments`, its exit code and output.
DemoRun runDemo(const std::string& arguments)
{
    fs::path out = scratch() / "out.txt", err = scratch() / "err.txt";
    int status =
        std::system((std::string(CAPTURE_DEMO) + " " + arguments + " >" + out.string() + " 2>" + err.string()).c_str());
    DemoRun r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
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
        if (c.accepted)
            EXPECT_EQ(options.timeout, std::strtod(c.text, nullptr)) << c.text;
        else
            EXPECT_NE(error.find("--timeout"), std::string::npos) << c.text;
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
