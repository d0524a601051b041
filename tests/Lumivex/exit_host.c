/* A careless command-line host: it starts a capture and ends the process while
 * the capture runs, without lumivex_view_destroy, as a host interrupted by its
 * user does. The process must end as any other: the status the host gave, no
 * signal, nothing thrown out of a library thread.
 *
 *   lumivex_exit_host [OPTION] WORKFLOW PHOTO SECONDS [TIMEOUT [STATE]]
 *
 * WORKFLOW is a catalogue name, PHOTO what the front camera films (the synthetic
 * camera), SECONDS how long the host's main loop runs after the start before
 * main returns 0; TIMEOUT the capture timeout ("-" or absent: none); with STATE,
 * the workflow-state callback calls exit(0) itself when that state first
 * arrives (on whichever thread reports it). Exit status 2 when the capture could
 * not even start.
 *
 * One option at most, before the others:
 *   --lock WHICH   the callbacks named in WHICH ("feedback", "state", "position"
 *                  for the device position and state 11 of the position check,
 *                  "state7" for state 7 only, which comes from the camera queue;
 *                  "all") take one lock of the host; a second thread takes that
 *                  lock, waits until one of those callbacks waits for it, then
 *                  calls exit(0) holding it.
 *   --lock-at SECONDS   every callback takes the host's lock; a second thread
 *                  takes it SECONDS after the start and calls exit(0) holding it,
 *                  whatever the callbacks are doing then.
 *   --fork WHERE PACKAGE   the process forks during the capture: from the main
 *                  loop (WHERE "loop:SECONDS", that long after the start) or from
 *                  the workflow-state callback when state WHERE (a number) first
 *                  arrives. The child checks that the library refuses its calls
 *                  and calls exit(0); the parent waits for the child, pumps its
 *                  main loop until the capture ends and writes the server
 *                  package to the file PACKAGE; main then returns 0.
 * With --fork and with --lock state7 the position check is off: those captures
 * must end.
 * Standard error receives "exit handlers ran" when the host's own exit handler,
 * registered before the first start (so that it runs after the library's), has
 * run, and "report after the exit hook" when a callback begins after that. Other
 * exit statuses: 3 a check of the forked child failed, 4 the child did not end
 * or failed, 5 the parent's capture did not end or had no package, 6 no callback
 * ever waited for the lock.
 */
#include "lumivex.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A bound for a hang (seconds of real time), not a speed. */
#define HANG_SECONDS 300

static int exit_on_state = -1;

enum { LOCK_FEEDBACK = 1, LOCK_STATE = 2, LOCK_POSITION = 4, LOCK_STATE7 = 8 };
static unsigned lock_callbacks = 0;
static double lock_at = -1;
static pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int waiting_for_lock;
static atomic_int library_exit_done;

static int fork_on_state = -1;
static double fork_at = -1;
static const char* package_file = NULL;
static atomic_int child_pid;
static atomic_int end_state = -1;
static lumivex_view_t* view = NULL;

static void say(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

static void pause_briefly(void)
{
    struct timespec t = {0, 1000000};
    nanosleep(&t, NULL);
}

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void after_library_exit(void)
{
    atomic_store(&library_exit_done, 1);
    say("exit handlers ran\n");
}

/* What every callback does first. */
static void on_report(unsigned kind)
{
    if (atomic_load(&library_exit_done)) say("report after the exit hook\n");
    if (lock_callbacks & kind) {
        atomic_fetch_add(&waiting_for_lock, 1);
        pthread_mutex_lock(&host_lock);
        atomic_fetch_sub(&waiting_for_lock, 1);
        pthread_mutex_unlock(&host_lock);
    }
}

static void* exit_holding_lock(void* unused)
{
    (void)unused;
    if (lock_at >= 0) {
        struct timespec t = {(time_t)lock_at, (long)((lock_at - (time_t)lock_at) * 1e9)};
        nanosleep(&t, NULL);
        pthread_mutex_lock(&host_lock);
        exit(0);
    }
    pthread_mutex_lock(&host_lock);
    const double started = now_seconds();
    while (atomic_load(&waiting_for_lock) == 0) {
        if (now_seconds() - started > HANG_SECONDS) {
            say("no callback waited for the host's lock\n");
            _exit(6);
        }
        pause_briefly();
    }
    exit(0);
}

/* In the forked child: the library refuses what needs its threads, at once. */
static void child_checks(void)
{
    lumivex_error_t error = {NULL, 0};
    int failed = 0;
    if (!lumivex_get_version() || strcmp(lumivex_error_description(20), "Method not available") != 0) failed |= 1;
    if (lumivex_view_create() != NULL) failed |= 2;
    error.code = 0;
    if (lumivex_select_workflow(view, "standard", NULL, &error) != 0 || error.code != LUMIVEX_E_METHOD_NOT_AVAILABLE)
        failed |= 4;
    error.code = 0;
    if (lumivex_start(view, &error) != 0 || error.code != LUMIVEX_E_METHOD_NOT_AVAILABLE) failed |= 8;
    error.code = 0;
    if (lumivex_stop(view, &error) != 0 || error.code != LUMIVEX_E_METHOD_NOT_AVAILABLE) failed |= 16;
    error.code = 0;
    if (lumivex_get_server_package(view, &error) != NULL || error.code != LUMIVEX_E_METHOD_NOT_AVAILABLE) failed |= 32;
    error.code = 0;
    if (lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, "Lightweight", &error) != 0 ||
        error.code != LUMIVEX_E_METHOD_NOT_AVAILABLE)
        failed |= 64;
    if (lumivex_platform_set_camera(2, "synthetic:/nonexistent.png") != 0) failed |= 128;
    lumivex_set_feedback_callback(view, NULL, NULL);
    lumivex_run_main_queue(0.01);
    lumivex_view_destroy(view);
    if (failed) {
        char text[64];
        snprintf(text, sizeof text, "child checks failed: %d\n", failed);
        say(text);
        exit(3);
    }
    exit(0);
}

static void fork_child(void)
{
    pid_t pid = fork();
    if (pid == 0) child_checks();
    if (pid < 0) {
        say("fork failed\n");
        _exit(4);
    }
    atomic_store(&child_pid, (int)pid);
}

/* The child's end, within the bound: 0 when it ended with status 0. */
static int wait_for_child(void)
{
    pid_t pid = (pid_t)atomic_load(&child_pid);
    int status = 0;
    const double started = now_seconds();
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return 1;
        if (now_seconds() - started > HANG_SECONDS) {
            say("the forked child did not end\n");
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 1;
        }
        pause_briefly();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("the forked child failed\n");
        return 1;
    }
    return 0;
}

static void on_state(int state, const char* data, void* user)
{
    (void)data;
    (void)user;
    on_report(state == 7 ? LOCK_STATE | LOCK_STATE7 : state == 11 ? LOCK_STATE | LOCK_POSITION : LOCK_STATE);
    /* A host that prints from the library's threads, as hosts do. */
    printf("state %d\n", state);
    if (state == fork_on_state && atomic_load(&child_pid) == 0) fork_child();
    if (state == 8 || state == 9 || state == 10) atomic_store(&end_state, state);
    if (state == exit_on_state) exit(0);
}

static void on_feedback(int feedback, void* user)
{
    (void)user;
    on_report(LOCK_FEEDBACK);
    printf("feedback %d\n", feedback);
}

static void on_position(double position, int in_position, void* user)
{
    (void)position;
    (void)in_position;
    (void)user;
    on_report(LOCK_POSITION);
}

static unsigned callbacks_named(const char* which)
{
    if (strcmp(which, "feedback") == 0) return LOCK_FEEDBACK;
    if (strcmp(which, "state") == 0) return LOCK_STATE;
    if (strcmp(which, "position") == 0) return LOCK_POSITION;
    if (strcmp(which, "state7") == 0) return LOCK_STATE7;
    if (strcmp(which, "all") == 0) return LOCK_FEEDBACK | LOCK_STATE | LOCK_POSITION;
    return 0;
}

/* The parent of --fork: the capture ends, the child has ended, the package is written. */
static int finish_forked_capture(void)
{
    lumivex_error_t error = {NULL, 0};
    const double started = now_seconds();
    while (atomic_load(&end_state) < 0 && now_seconds() - started < HANG_SECONDS) lumivex_run_main_queue(0.1);
    if (atomic_load(&child_pid) == 0) fork_child(); /* the state never came: fork now */
    if (wait_for_child() != 0) return 4;
    char* package = atomic_load(&end_state) >= 0 ? lumivex_get_server_package(view, &error) : NULL;
    if (!package) {
        say("the parent's capture did not end with a package\n");
        return 5;
    }
    FILE* out = fopen(package_file, "w");
    int written = out && fputs(package, out) >= 0;
    if (out && fclose(out) != 0) written = 0;
    lumivex_free(package);
    lumivex_view_destroy(view);
    return written ? 0 : 5;
}

int main(int argc, char** argv)
{
    lumivex_error_t error = {NULL, 0};
    char source[4096];
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--lock") == 0) {
        lock_callbacks = callbacks_named(argv[2]);
        first = 3;
    } else if (argc > 2 && strcmp(argv[1], "--lock-at") == 0) {
        lock_callbacks = LOCK_FEEDBACK | LOCK_STATE | LOCK_POSITION;
        lock_at = atof(argv[2]);
        first = 3;
    } else if (argc > 3 && strcmp(argv[1], "--fork") == 0) {
        if (strncmp(argv[2], "loop:", 5) == 0)
            fork_at = atof(argv[2] + 5);
        else
            fork_on_state = atoi(argv[2]);
        package_file = argv[3];
        first = 4;
    }
    argc -= first - 1;
    argv += first - 1;
    if (argc < 4) {
        fprintf(stderr, "usage: lumivex_exit_host [OPTION] WORKFLOW PHOTO SECONDS [TIMEOUT [STATE]]\n");
        return 2;
    }
    if (argc > 5) exit_on_state = atoi(argv[5]);
    snprintf(source, sizeof source, "synthetic:%s", argv[2]);
    if (!lumivex_platform_set_camera(2, source)) return 2;
    if (!lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, "Lightweight", &error)) return 2;
    view = lumivex_view_create();
    if (!view) return 2;
    lumivex_set_workflow_state_callback(view, on_state, NULL);
    lumivex_set_feedback_callback(view, on_feedback, NULL);
    lumivex_set_device_position_callback(view, on_position, NULL);
    /* Captures that must end (to fork during them, or to reach state 7) do
     * without the position check: on a loaded machine it may give up (state 11)
     * and hold the capture for ever. */
    if ((package_file || lock_callbacks == LOCK_STATE7) &&
        !lumivex_set_bool_property(view, LUMIVEX_PROPERTY_CHECK_PHONE_POSITION, 0, &error))
        return 2;
    if (argc > 4 && strcmp(argv[4], "-") != 0 &&
        !lumivex_set_double_property(view, LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, atof(argv[4]), &error))
        return 2;
    /* Runs after the library's own exit handler, which the first start registers. */
    atexit(after_library_exit);
    if (!lumivex_select_workflow(view, argv[1], NULL, &error) || !lumivex_start(view, &error)) {
        fprintf(stderr, "exit host: %s\n", lumivex_error_description(error.code));
        return 2;
    }
    if (lock_callbacks) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, exit_holding_lock, NULL) != 0) return 2;
    }
    if (fork_at >= 0) {
        lumivex_run_main_queue(fork_at);
        fork_child();
    }
    if (package_file) return finish_forked_capture();
    lumivex_run_main_queue(atof(argv[3]));
    /* Returns with the capture running and the view alive. */
    return 0;
}
