// Processes that end while a capture runs: a host (lumivex_exit_host, a C program
// of the shared library alone) starts a capture and returns from main, or calls
// exit from one of its callbacks, with the view alive. Each such process must
// end with the status the host gave: no signal, nothing thrown out of one of the
// library's threads (OpenCV's thread-local storage ends with the process's
// static objects, and a camera still filming then would throw), no report of a
// sanitizer. The moment each process ends falls where the machine's speed puts
// it; every outcome is checked the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kNoFace = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
const char* kFace = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

struct Ending {
    int status = -1;  // the exit status, or -1
    int signal = 0;   // the signal that ended it, or 0
    std::string standardError;
};

// Runs the host with `arguments`; its standard output goes nowhere. A leak
// check would report the view the host never destroyed, which is the host's:
// it is off in the child.
Ending runHost(const std::vector<std::string>& arguments)
{
    static int counter = 0;
    const fs::path errors =
        fs::temp_directory_path() / ("lumivex_exit_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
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
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
    std::ifstream in(errors);
    ending.standardError.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(errors);
    return ending;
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
            EXPECT_EQ(ending.signal, 0) << ending.standardError;
            EXPECT_EQ(ending.status, 0) << ending.standardError;
            for (const char* report : {"terminate called", "Sanitizer", "runtime error"})
                EXPECT_EQ(ending.standardError.find(report), std::string::npos) << ending.standardError;
        }
    }
}
