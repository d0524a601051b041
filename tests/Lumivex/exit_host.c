/* A careless command-line host: it starts a capture and ends the process while
 * the capture runs, without lumivex_view_destroy, as a host interrupted by its
 * user does. The process must end as any other: the status the host gave, no
 * signal, nothing thrown out of a library thread.
 *
 *   lumivex_exit_host WORKFLOW PHOTO SECONDS [TIMEOUT [STATE]]
 *
 * WORKFLOW is a catalogue name, PHOTO what the front camera films (the synthetic
 * camera), SECONDS how long the host's main loop runs after the start before
 * main returns 0; TIMEOUT the capture timeout ("-" or absent: none); with STATE,
 * the workflow-state callback calls exit(0) itself when that state first
 * arrives (on whichever thread reports it). Exit status 2 when the capture could
 * not even start. */
#include "lumivex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int exit_on_state = -1;

static void on_state(int state, const char* data, void* user)
{
    (void)data;
    (void)user;
    /* A host that prints from the library's threads, as hosts do. */
    printf("state %d\n", state);
    if (state == exit_on_state) exit(0);
}

static void on_feedback(int feedback, void* user)
{
    (void)user;
    printf("feedback %d\n", feedback);
}

int main(int argc, char** argv)
{
    lumivex_error_t error = {NULL, 0};
    char source[4096];
    if (argc < 4) {
        fprintf(stderr, "usage: %s WORKFLOW PHOTO SECONDS [TIMEOUT [STATE]]\n", argv[0]);
        return 2;
    }
    if (argc > 5) exit_on_state = atoi(argv[5]);
    snprintf(source, sizeof source, "synthetic:%s", argv[2]);
    if (!lumivex_platform_set_camera(2, source)) return 2;
    if (!lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, "Lightweight", &error)) return 2;
    lumivex_view_t* view = lumivex_view_create();
    if (!view) return 2;
    lumivex_set_workflow_state_callback(view, on_state, NULL);
    lumivex_set_feedback_callback(view, on_feedback, NULL);
    if (argc > 4 && strcmp(argv[4], "-") != 0 &&
        !lumivex_set_double_property(view, LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, atof(argv[4]), &error))
        return 2;
    if (!lumivex_select_workflow(view, argv[1], NULL, &error) || !lumivex_start(view, &error)) {
        fprintf(stderr, "exit host: %s\n", lumivex_error_description(error.code));
        return 2;
    }
    lumivex_run_main_queue(atof(argv[3]));
    /* Returns with the capture running and the view alive. */
    return 0;
}
