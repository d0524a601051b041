// Runs a call in a child process whose address space may grow by a given budget
// only (RLIMIT_AS set to what the child holds at the fork plus the budget), so a
// test sees a status and an upper bound of the memory the call took. An allocation
// beyond the budget fails: under ASan the child aborts, in the optimised build the
// call meets a null block; either way the expected status does not come back.
#ifndef TESTS_CODEC_BOUNDED_CHILD_H
#define TESTS_CODEC_BOUNDED_CHILD_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace codec_test {

struct ChildResult {
    bool finished = false;  // the child returned a status (it did not die)
    int32_t status = 0;
    std::string what;  // how it ended, for messages
};

// Address space of this process in bytes (first field of /proc/self/statm).
inline uint64_t addressSpaceBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

inline ChildResult runWithinBudget(uint64_t budget_bytes, const std::function<int32_t()>& call)
{
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        r.what = "pipe failed";
        return r;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        r.what = "fork failed";
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        const uint64_t held = addressSpaceBytes();
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t(held + budget_bytes);
        if (held == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        const int32_t status = call();
        if (write(fds[1], &status, sizeof status) != ssize_t(sizeof status)) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    int32_t status = 0;
    ssize_t got = 0;
    while ((got = read(fds[0], &status, sizeof status)) < 0 && errno == EINTR) {}
    close(fds[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {}
    if (got == ssize_t(sizeof status) && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        r.finished = true;
        r.status = status;
        r.what = "status " + std::to_string(status);
    } else if (WIFSIGNALED(wait_status)) {
        r.what = "died of signal " + std::to_string(WTERMSIG(wait_status)) + " (an allocation beyond the budget?)";
    } else {
        r.what = "exited with " + std::to_string(WEXITSTATUS(wait_status));
    }
    return r;
}

}  // namespace codec_test

#endif
