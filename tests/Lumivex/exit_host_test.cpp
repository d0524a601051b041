// Processes that end while a capture runs: a host (lumivex_exit_host, a C program
// of the shared library alone) starts a capture and returns from main, or calls
// exit from one of its callbacks, with the view alive. Each such process must
// end with the status the host gave: no signal, nothing thrown out of one of the
// library's threads (OpenCV's thread-local storage ends with the process's
// static objects, and a camera still filming then would throw), no report of a
// sanitizer. The moment each process ends falls where the machine's speed puts
// it; every outcome is checked the same way. A process that has not ended after
// kHangSeconds of real time (a bound for a hang, not a speed) is killed and
// counts as hung.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kNoFace = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
const char* kFace = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

constexpr int kHangSeconds = 600;

struct Ending {
    int status = -1;    // the exit status, or -1
    int signal = 0;     // the signal that ended it, or 0
    bool hung = false;  // killed after kHangSeconds
    std::string standardError;
};

fs::path scratchFile(const std::string& name)
{
    static int counter = 0;
    return fs::temp_directory_path() /
           ("lumivex_exit_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + name);
}

// Runs the host with `arguments`; its standard output goes nowhere. A leak
// check would report the view the host never destroyed, which is the host's:
// it is off in the child.
Ending runHost(const std::vector<std::string>& arguments)
{
    const fs::path errors = scratchFile("stderr");
    std::vector<std::string> environment;
    bool asanSeen = false;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            entry += ":detect_leaks=0";
            asanSeen = true;
        }
        environment.push_back(entry);
    }
    if (!asanSeen) environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp, argv;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), LUMIVEX_EXIT_HOST);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Ending ending;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ending.standardError = std::string("cannot start the host: ") + std::strerror(spawned);
        return ending;
    }
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > limit) {
            ending.hung = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ending.hung) return ending;
    if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    std::ifstream in(errors);
    ending.standardError.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(errors);
    return ending;
}

// The process ended by itself with status 0: no signal, no hang, nothing thrown
// out of a library thread, no sanitizer's report, no report to the host after
// the library's exit hook.
void expectCleanEnd(const Ending& ending)
{
    EXPECT_FALSE(ending.hung) << ending.standardError;
    EXPECT_EQ(ending.signal, 0) << ending.standardError;
    EXPECT_EQ(ending.status, 0) << ending.standardError;
    for (const char* report : {"terminate called", "Sanitizer", "runtime error", "report after the exit hook"})
        EXPECT_EQ(ending.standardError.find(report), std::string::npos) << ending.standardError;
}

struct Case {
    const char* workflow;
    const char* photo;
    const char* seconds;  // the main loop's time before main returns
    const char* timeout;  // the capture timeout, "-" for none
    const char* state;    // the state whose callback calls exit(0), "" for none
};

}  // namespace

TEST(LumivexProcessEnd, AHostThatEndsDuringACaptureEndsCleanly)
{
    const Case cases[] = {
        // main returns while a camera without a face films and the engine analyses
        {"standard", kNoFace, "0.2", "-", ""},
        {"brightness", kNoFace, "0.4", "-", ""},
        {"smile", kNoFace, "0.8", "-", ""},
        // ... while a face is judged, collected or post-processed
        {"standard", kFace, "0.8", "-", ""},
        {"brightness", kFace, "1.5", "-", ""},
        {"smile", kFace, "0.4", "-", ""},
        // exit(0) from a callback: on the engine's results thread (1), on the
        // camera queue while the package is made (7) and after a capture timeout (10)
        {"standard", kFace, "30", "-", "1"},
        {"standard", kFace, "30", "-", "7"},
        {"smile", kNoFace, "30", "0.3", "10"},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> arguments = {c.workflow, c.photo, c.seconds, c.timeout};
            if (*c.state) arguments.push_back(c.state);
            const Ending ending = runHost(arguments);
            SCOPED_TRACE(std::string(c.workflow) + " " + fs::path(c.photo).filename().string() + " " + c.seconds +
                         " s, timeout " + c.timeout + ", exit on state " + (*c.state ? c.state : "none") + ", round " +
                         std::to_string(round));
            expectCleanEnd(ending);
        }
    }
}

// A test's name from its parameters: letters and digits, "_" for the rest.
std::string testName(std::initializer_list<std::string> parts)
{
    std::string name;
    for (const std::string& part : parts) name += (name.empty() ? "" : "_") + part;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// exit(0) from a host thread that holds the lock which one of the host's
// callbacks waits for: the end of the process waits for that callback a short
// while only, and then goes on ending (the host's own exit handler, which runs
// after the library's, runs), with no report to the host after that.
struct LockCase {
    const char* option;  // --lock: the callbacks that take the lock; --lock-at: when the thread takes it
    const char* value;
    const char* workflow;
    const char* photo;
    int rounds;
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.option << " " << c.value << " " << c.workflow; }

class ExitHoldingALock : public ::testing::TestWithParam<LockCase> {};

TEST_P(ExitHoldingALock, TheProcessEndsAndItsExitHandlersRun)
{
    const LockCase& c = GetParam();
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value + ", round " + std::to_string(round));
        const Ending ending = runHost({c.option, c.value, c.workflow, c.photo, "600"});
        expectCleanEnd(ending);
        EXPECT_NE(ending.standardError.find("exit handlers ran"), std::string::npos) << ending.standardError;
    }
}

INSTANTIATE_TEST_SUITE_P(
    LumivexProcessEnd, ExitHoldingALock,
    ::testing::Values(
        // The thread exits once a callback waits for its lock: feedback or a
        // state (0, 1, 2) on the engine's results thread, the device position on
        // the main loop's pump (or state 11 on the position check's watchdog),
        // state 7 on the camera queue while the package is made, or the first of
        // any of them.
        LockCase{"--lock", "feedback", "standard", kFace, 4}, LockCase{"--lock", "state", "standard", kFace, 4},
        LockCase{"--lock", "position", "standard", kFace, 4}, LockCase{"--lock", "state7", "standard", kFace, 4},
        LockCase{"--lock", "all", "brightness", kNoFace, 4},
        // The thread takes the lock at a moment of the capture and exits at once.
        LockCase{"--lock-at", "0.2", "standard", kFace, 2}, LockCase{"--lock-at", "0.7", "standard", kFace, 2},
        LockCase{"--lock-at", "1.5", "smile", kFace, 2}, LockCase{"--lock-at", "3", "standard", kFace, 2},
        LockCase{"--lock-at", "6", "brightness", kFace, 2}),
    [](const ::testing::TestParamInfo<LockCase>& info) {
        return testName({info.param.option + 2, info.param.value, info.param.workflow});
    });

// The package file read by Python and Pillow (package_frames.py): the number of
// frames, one line per frame, then the timeout flag; "unreadable: ..." otherwise.
std::string readPackage(const fs::path& file)
{
    const std::string command =
        "/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/Lumivex/package_frames.py '" + file.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// fork() during a capture, then exit(0) in the child: the child's lumivex calls
// are refused at once (error 20; no view, no capture) and its exit ends it; the
// parent's capture goes on to a whole package: as many frames as the workflow
// sends, each a JPEG image that Pillow reads.
struct ForkCase {
    const char* where;  // "loop:SECONDS" from the main loop, or the state whose callback forks
    const char* workflow;
    int frames;  // the workflow's max_transmitted_frames in the catalogue
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.where << " " << c.workflow; }

class ForkDuringACapture : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkDuringACapture, TheChildEndsAndTheParentsPackageIsWhole)
{
    const ForkCase& c = GetParam();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string("fork at ") + c.where + " of " + c.workflow + ", round " + std::to_string(round));
        const fs::path package = scratchFile("package.json");
        const Ending ending = runHost({"--fork", c.where, package.string(), c.workflow, kFace, "600"});
        expectCleanEnd(ending);
        std::istringstream lines(readPackage(package));
        fs::remove(package);
        int frames = -1;
        lines >> frames;
        EXPECT_EQ(frames, c.frames) << lines.str();
        std::string format, tags, width, height, size;
        for (int i = 0; i < frames && lines >> format >> width >> height; ++i) {
            EXPECT_EQ(format, "JPEG") << lines.str();
            if (i == 0) size = width + "x" + height;
            EXPECT_EQ(width + "x" + height, size) << lines.str();
            std::getline(lines, tags);  // brightness frames carry their tag
        }
        EXPECT_NE(lines.str().find("timeout False"), std::string::npos) << lines.str();
        EXPECT_NE(ending.standardError.find("made by fork()"), std::string::npos) << ending.standardError;
    }
}

INSTANTIATE_TEST_SUITE_P(LumivexProcessEnd, ForkDuringACapture,
                         ::testing::Values(
                             // From the main loop at moments of the capture; from inside start's
                             // state 0 (the main thread), the engine's results thread (1) and the
                             // camera queue while the package is made (7).
                             ForkCase{"loop:0.3", "standard", 5}, ForkCase{"loop:1.2", "standard", 5},
                             ForkCase{"loop:2.5", "brightness", 7}, ForkCase{"0", "standard", 5},
                             ForkCase{"1", "smile", 4}, ForkCase{"7", "standard", 5}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) {
                             return testName({info.param.where, info.param.workflow});
                         });
