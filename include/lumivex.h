/*
 * lumivex: the capture view for host applications.
 *
 * A host makes a view, sets the face model and its properties, selects a
 * workflow, installs its callbacks and starts a capture. The user is guided by
 * feedback values and workflow states; when the state "workflowComplete" (8) or
 * "workflowTimedOut" (10) arrives, the server package can be fetched, plain (JSON
 * text) or sealed for the host's RSA public key.
 *
 *   lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, "Lightweight", &error);
 *   lumivex_view_t* view = lumivex_view_create();
 *   lumivex_set_workflow_state_callback(view, on_state, host);
 *   lumivex_select_workflow(view, "standard", NULL, &error);
 *   lumivex_start(view, &error);
 *   while (!done) lumivex_run_main_queue(0.05);          the host's main loop
 *   char* package = lumivex_get_server_package(view, &error);
 *   lumivex_free(package);
 *   lumivex_view_destroy(view);
 *
 * What a host must plan for:
 * - lumivex_start reports state 0 "workflowPreparing" itself, on the caller's
 *   thread, before it returns (the callback runs inside lumivex_start). It refuses
 *   before state 0, changing nothing: with 16 when no workflow-state callback is
 *   set (a new view has none), with 8 when the selected workflow's camera could
 *   not be opened (no camera at that side when it was selected; the reason goes to
 *   standard error), with 1 from a callback or while an end state is being
 *   reported. After state 0 it fails with 2 when no workflow was selected and
 *   with 6 when the engine's preview cannot start.
 * - lumivex_stop ends the capture at once, at any point (also after state 7
 *   "workflowPostProcessing", while the package is being built): once it has
 *   returned 1, nothing of that capture reaches the host (no state, feedback,
 *   device position or package), whether the main loop turns or not, so a host
 *   waiting for 8, 9 or 10 after its own stop waits for ever. A callback that had
 *   begun before (on another thread) runs to its end (see "Reports on other
 *   threads" below for the exact line). The one exception: while the
 *   capture's end state is being reported on another thread, the capture has
 *   ended and cannot be stopped; lumivex_stop then answers 0 with
 *   LUMIVEX_E_WORKFLOW_IN_PROGRESS (1), the end state reaches the host and the
 *   package stays (a stop after that callback returned drops it).
 * - A second lumivex_start ends the capture under way (as a stop would) and starts
 *   a new one: nothing of the earlier capture (state, feedback, frame or package)
 *   reaches the new one, which reports exactly one end state of its own. The new
 *   capture begins on its own frames: the engine's analysis starts afresh (a frame
 *   of the earlier capture still in analysis, its compliance counts, the window of
 *   compliant frames, collection and the brightness challenge all go), so it
 *   reports its own 1 and 2 (6, or 4 with its text) before 7, and its package
 *   holds only frames taken after the restart, as many as the workflow takes.
 * - State 11 "workflowSensorError" (the position sensor stopped) is no end state,
 *   and the position check keeps its last decision for that capture: when that
 *   was "not in position", the capture cannot pass it and, without a capture
 *   timeout (the default is none), never ends. Set
 *   LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, or stop and start again on state 11.
 * - A timed-out capture is forced: it sends the frames it then collects even when
 *   no face was ever seen, and its last feedback may read COMPLIANT_IMAGE; only a
 *   capture without any frame is aborted (9, "noFrames").
 * - The "smile" workflow takes every fifth frame after asking for the smile
 *   (state 4); it does not check for a smile: the server judges.
 * - A capture timeout set during a capture applies from the next start. The
 *   timeout needs no main loop: it runs on the library's own threads (the
 *   forced status it handles reports its 1 and 2 from the camera queue), and a
 *   capture with a timeout ends also when the host never pumps
 *   lumivex_run_main_queue. Without the main loop, "standard" and "brightness"
 *   never begin collecting (that switch runs on the main queue): 3 s after the
 *   timeout they end with 10 "workflowTimedOut" and the frames of their window
 *   of compliant frames (at most the workflow's
 *   compliant_frames_before_collection, fewer than a pumped capture sends), or
 *   with 9 "workflowAborted" (data "noFrames") when that window holds none: no
 *   compliant face was seen in position before the timeout (with the position
 *   check on, whose readings are handled on the main queue, none is). "smile"
 *   collects its face event's frames without the main loop and ends as usual:
 *   8, or 10 when the timeout forced it, with its frames.
 * - A process may end while a capture runs, the view alive (main returns, or
 *   exit is called, also from a callback or by a thread that holds a lock a
 *   callback waits for): before the process's static objects end, each such
 *   capture stops as in lumivex_view_destroy, nothing more of it is reported,
 *   and the library's threads have left its frames. The end of the process
 *   waits for the view's callbacks under way on other threads for at most 2
 *   seconds of real time in all (from a callback of the view, for none of
 *   them). A callback still running then is left: the process goes on ending
 *   (exit handlers registered before the first lumivex_start and static
 *   objects' destructors run after the library's hook) without waiting for
 *   it, and its thread, should the callback return, does not come back into
 *   the library (it stays there until the process is gone). The view itself is
 *   not freed: a host's own static object may still destroy it (which frees
 *   nothing when a callback of it was left).
 * - fork: a child made by fork() after the process's first lumivex call has
 *   copies of the views but none of the library's threads (cameras, engines,
 *   timers, queues), and the library's locks as they stood at the fork. There
 *   every lumivex call except lumivex_get_version, lumivex_free,
 *   lumivex_get_liveness_decision and the *_description functions is refused
 *   at once: where the call has an error object it fails with
 *   LUMIVEX_E_METHOD_NOT_AVAILABLE (20); lumivex_view_create and the getters
 *   return NULL (or 0), lumivex_platform_set_camera 0, and the others do
 *   nothing (lumivex_view_destroy frees nothing, lumivex_run_main_queue returns
 *   at once); standard error says why, once. Such a child may end with exit
 *   (the library's exit hook does nothing in it), _exit or an exec; to capture,
 *   it execs a program that uses the library. A child made before the first
 *   lumivex call uses the library as any process. The parent's captures go on
 *   as if there were no child.
 * - Video and folder cameras ("video:", "dir:") play their frames again from the
 *   start when they reach the end.
 *
 * The states a host is sent, and from which thread:
 * - 0 by lumivex_start (the caller's thread), then again from the engine's results
 *   thread with every analysed frame while the device is not in position (up to
 *   the camera's 30 frames a second);
 * - 1 "workflowDeviceInPosition" and 2 "workflowHoldSteady" from the results
 *   thread, repeated with every analysed frame in position (2 once more, or 4
 *   "workflowEvent" with the event's text, when collection begins); when the
 *   capture timeout fires before collection began, the forced capture's 1 and 2
 *   (2 three times, or 2 twice and then 4) come from the camera queue, after its
 *   feedback 1 "COMPLIANT_IMAGE" (from the results thread only when a frame's
 *   result arrives at that very moment): a timed-out capture whose face never
 *   complied sees its only 2 there;
 * - 6 "workflowHideUI" before the brightness challenge, from the main thread
 *   inside lumivex_run_main_queue (or from the results thread when the engine
 *   captures by itself);
 * - 7, then 8 "workflowComplete" or 10 "workflowTimedOut", from the camera queue
 *   (or the results thread after an engine capture); 9 "workflowAborted" from the
 *   camera queue when a timed-out capture has no frame at all (data "noFrames")
 *   or a frame cannot be encoded;
 * - 11 "workflowSensorError" from the position check's watchdog thread.
 * States 3 "workflowCapturing" and 5 "workflowShowUI" are never sent. Feedback
 * comes from the results thread with every analysed frame (and once from the
 * camera queue when the timeout fires, see above). The device-position callback
 * runs on the main thread, inside lumivex_run_main_queue, with each
 * accelerometer reading of the position check, at the accelerometer's own rate:
 * ten a second with the platform stand-in (the position check asks for no rate;
 * only its device-motion interval is one second).
 *
 * The main loop: lumivex_run_main_queue runs the switches into collection, the
 * brightness challenge and the position check's readings. Pump it without pauses
 * (the example pumps in slices of 0.05 s): the watchdog reports state 11 once no
 * reading has been handled for more than a second of whole clock seconds, which a
 * pause of about one second (right after start, too) can bring about.
 *
 * Codes that no operation answers: 3 (a start before any selection answers 2),
 * 5, 9, 12, 13 (an empty user name is accepted and sent as ""), 14, 15 and 24
 * (sensor trouble is state 11). A capture timeout of 0 or less is no timeout.
 *
 * Errors: every operation that can fail returns 1 on success (or its result) and
 * 0 (or NULL) on failure, and then fills *error, when given, with the domain
 * "Lumivex.LumivexError" and the code (LUMIVEX_E_*); on success *error is left
 * untouched. lumivex_error_description gives a code's message.
 *
 * Threads: the operations are meant for the host's main thread, which also runs
 * lumivex_run_main_queue; called from other threads at the same time, lumivex_start,
 * lumivex_stop and lumivex_select_workflow of one view run one after another,
 * and a start that another start or a stop overtook while it reported state 0
 * starts nothing (it answers 1). lumivex_start and lumivex_stop never wait for a
 * callback of the view: a callback may hand them to another thread and wait for
 * it. The callbacks run on the thread that reports (see the states above) and
 * should return quickly. From inside any callback of a view:
 *   - lumivex_view_destroy is safe: the capture stops at once, no callback of
 *     the view begins once it has returned (but see "Reports on other threads"),
 *     the engine's analysis of the view's frames has ended
 *     when it returns, and the rest of the view is freed on a thread of the
 *     library's own once the call that reported has returned (from state 0
 *     inside lumivex_start: start returns 1 and starts nothing);
 *   - lumivex_start and lumivex_select_workflow fail with
 *     LUMIVEX_E_WORKFLOW_IN_PROGRESS (1) and change nothing;
 *   - lumivex_stop returns 1: nothing more of that capture is reported, and its
 *     camera and engine stop on a thread of the library's own once the callback
 *     has returned (no main loop needed); from state 0 inside lumivex_start
 *     nothing starts;
 *   - the property setters and the getters work as from the main thread.
 * Reports on other threads: a report (a state, feedback, a device position) is
 * checked against its capture, then handed to the host's callback; the
 * library's last step before the callback checks it again. A lumivex_stop, a
 * lumivex_start or a lumivex_view_destroy (from a callback or not) that comes
 * before that last check waits until the report has reached it (library code
 * only, never host code) and the report is dropped: it does not reach the host,
 * neither before nor after the call returns (an end state being reported is
 * the exception for lumivex_stop and lumivex_start: they refuse with 1 then,
 * see above, and it reaches the host). A callback that the library had
 * already begun to call when such a call came is not waited for by
 * lumivex_stop, lumivex_start or lumivex_view_destroy from a callback: it runs
 * to its end on its own thread, also after the call has returned, and its first
 * instruction may even come after the return when its thread was held in the
 * instant between that last check and the host's code, where nothing of the
 * library runs. A host that, after such a call, frees what its callbacks use
 * (a destroy from the device-position callback, then free) must let a callback
 * that may have begun on another thread end first, with a lock or a count of
 * its own; lumivex_view_destroy from outside the callbacks waits for every
 * callback of the view under way.
 * Several views may capture at the same time, each filming the camera that was
 * set when it selected its workflow.
 *
 * Workflows: a capture runs with the workflow selected before its start, from
 * lumivex_start until its state 8, 9 or 10 (or lumivex_stop); a selection
 * meanwhile fails with 1 and changes nothing. A selection that fails, whatever
 * its error, leaves the previous selection as it was, in force.
 *
 * Ownership: texts and bytes returned are the caller's, freed with lumivex_free;
 * texts passed in are read during the call. The view is the caller's until
 * lumivex_view_destroy, which stops the camera and waits for its threads and for
 * the view's callbacks under way on other threads (from a callback, see above).
 * A callback must therefore not wait for a thread that destroys its view.
 */
#ifndef LUMIVEX_H
#define LUMIVEX_H

#include <stddef.h>
#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumivex_view_s lumivex_view_t;

/* The error object of a failed operation. */
typedef struct lumivex_error_s {
    const char* domain; /* "Lumivex.LumivexError", owned by the library */
    int64_t code;
} lumivex_error_t;

enum {
    LUMIVEX_E_NO_ERROR = 0,
    LUMIVEX_E_WORKFLOW_IN_PROGRESS = 1,
    LUMIVEX_E_INVALID_WORKFLOW = 2,
    LUMIVEX_E_WORKFLOW_NOT_SELECTED = 3,
    LUMIVEX_E_NO_WORKFLOWS_AVAILABLE = 4,
    LUMIVEX_E_WORKFLOW_LIVENESS_CHECK_INCONSISTENCY = 5,
    LUMIVEX_E_UNABLE_TO_INITIALIZE_WORKFLOW = 6,
    LUMIVEX_E_SERVER_PACKAGE_NOT_AVAILABLE = 7,
    LUMIVEX_E_INVALID_CAMERA = 8,
    LUMIVEX_E_UNABLE_TO_INITIALIZE_AUDIO = 9,
    LUMIVEX_E_REGION_OF_INTEREST_NOT_AVAILABLE = 10,
    LUMIVEX_E_IMAGE_NOT_AVAILABLE = 11,
    LUMIVEX_E_CLASSIFIER_DATA_FILE_NOT_FOUND = 12,
    LUMIVEX_E_EMPTY_USERNAME_NOT_ALLOWED = 13,
    LUMIVEX_E_IMAGE_CALLBACK_NOT_SET = 14,
    LUMIVEX_E_FEEDBACK_CALLBACK_NOT_SET = 15,
    LUMIVEX_E_WORKFLOW_STATE_CALLBACK_NOT_SET = 16,
    LUMIVEX_E_INVALID_PROPERTY_SETTING = 17,
    LUMIVEX_E_FACE_MODEL_FILE_NOT_VALID = 18,
    LUMIVEX_E_FACE_MODEL_NOT_SUPPORTED = 19,
    LUMIVEX_E_METHOD_NOT_AVAILABLE = 20,
    LUMIVEX_E_FUNCTION_NOT_AVAILABLE = 21,
    LUMIVEX_E_ENCRYPTION_INFO_NOT_VALID = 22,
    LUMIVEX_E_COULD_NOT_ENCRYPT_SERVER_PACKAGE = 23,
    LUMIVEX_E_DEVICE_MOTION_SENSOR_ERROR = 24
};

/* Workflow states (lumivex_workflow_state_description gives their names). */
enum {
    LUMIVEX_WORKFLOW_PREPARING = 0,
    LUMIVEX_WORKFLOW_DEVICE_IN_POSITION = 1,
    LUMIVEX_WORKFLOW_HOLD_STEADY = 2,
    LUMIVEX_WORKFLOW_CAPTURING = 3,
    LUMIVEX_WORKFLOW_EVENT = 4,
    LUMIVEX_WORKFLOW_SHOW_UI = 5,
    LUMIVEX_WORKFLOW_HIDE_UI = 6,
    LUMIVEX_WORKFLOW_POST_PROCESSING = 7,
    LUMIVEX_WORKFLOW_COMPLETE = 8,
    LUMIVEX_WORKFLOW_ABORTED = 9,
    LUMIVEX_WORKFLOW_TIMED_OUT = 10,
    LUMIVEX_WORKFLOW_SENSOR_ERROR = 11
};

/* Property tags: username (UTF-8 text, "" accepted; each byte that belongs to no
 * well-formed UTF-8 sequence is sent as U+FFFD), constructImage (flag),
 * captureTimeout (seconds; 0, the default, or less is none; a value set during a
 * capture applies from the next start), eyeSeparation (pixels, 60 to 150, or below 0 for the profile's
 * own), captureOnDevice (flag; lumivex_get_captured_image needs it),
 * checkPhonePosition (flag). */
enum {
    LUMIVEX_PROPERTY_USERNAME = 0,
    LUMIVEX_PROPERTY_CONSTRUCT_IMAGE = 1,
    LUMIVEX_PROPERTY_CAPTURE_TIMEOUT = 2,
    LUMIVEX_PROPERTY_EYE_SEPARATION = 3,
    LUMIVEX_PROPERTY_CAPTURE_ON_DEVICE = 4,
    LUMIVEX_PROPERTY_CHECK_PHONE_POSITION = 5
};
/* The face model: "Lightweight" (or "mobile"), "High Accuracy" (the host's
 * bundle resource FaceModelStandardv2.dat). */
enum { LUMIVEX_STATIC_PROPERTY_FACE_MODEL = 0 };
enum { LUMIVEX_ENCRYPTION_RSA_AES_256_CBC = 2 };
enum { LUMIVEX_LIVENESS_ERROR = 0, LUMIVEX_LIVENESS_LIVE = 1, LUMIVEX_LIVENESS_SPOOF = 2 };

/* feedback: 0 "OFF" .. 26 (lumivex_feedback_description); never 27 "UNKNOWN". */
typedef void (*lumivex_feedback_callback)(int feedback, void* user);
typedef void (*lumivex_workflow_state_callback)(int state, const char* data, void* user);
typedef void (*lumivex_device_position_callback)(double position, int in_position, void* user);

LUMIVEX_API const char* lumivex_get_version(void);
LUMIVEX_API const char* lumivex_error_description(int64_t code);
LUMIVEX_API const char* lumivex_feedback_description(int feedback);
LUMIVEX_API const char* lumivex_workflow_state_description(int state);

LUMIVEX_API int lumivex_set_static_property_string(int tag, const char* value, lumivex_error_t* error);

/* A view with the main screen's bounds; NULL when it cannot be made. */
LUMIVEX_API lumivex_view_t* lumivex_view_create(void);
LUMIVEX_API void lumivex_view_destroy(lumivex_view_t* view);
/* The layout pass: places the preview and computes the region of interest. */
LUMIVEX_API void lumivex_view_layout(lumivex_view_t* view);

LUMIVEX_API int lumivex_set_string_property(lumivex_view_t* view, int tag, const char* value, lumivex_error_t* error);
LUMIVEX_API int lumivex_set_bool_property(lumivex_view_t* view, int tag, int value, lumivex_error_t* error);
LUMIVEX_API int lumivex_set_double_property(lumivex_view_t* view, int tag, double value, lumivex_error_t* error);

/* A catalogue name ("standard", "brightness", "smile"; any case) or a settings
 * object as JSON text: the keys of a catalogue entry, with its required keys
 * (docs/capture.md lists them; a missing or mistyped one gives 2) and
 * "client_profile_contents", the client profile's XML as a text (without it the
 * selection fails with 6). override_json is NULL, empty, or
 * {"workflow": {...}} with any of "compliance_time_before_collection",
 * "evaluation_time_before_collection", "security_level" and
 * "detection_sensitivity" as numbers (null keeps the workflow's value); any other
 * form, such as {} or those keys at the top level, gives 2. Both texts are JSON
 * as RFC 8259 writes it, nested at most 64 arrays and objects deep: a comment, a
 * comma before a closing bracket or brace, a number such as 090 or +90, or text
 * after the value gives 2; a key given twice counts with its last value. Fails
 * with 1 while a capture runs; a failed selection keeps the previous one in
 * force. */
LUMIVEX_API int lumivex_select_workflow(lumivex_view_t* view, const char* workflow, const char* override_json,
                                        lumivex_error_t* error);

LUMIVEX_API void lumivex_set_feedback_callback(lumivex_view_t* view, lumivex_feedback_callback callback, void* user);
LUMIVEX_API void lumivex_set_workflow_state_callback(lumivex_view_t* view, lumivex_workflow_state_callback callback,
                                                     void* user);
LUMIVEX_API void lumivex_set_device_position_callback(lumivex_view_t* view, lumivex_device_position_callback callback,
                                                      void* user);

LUMIVEX_API int lumivex_start(lumivex_view_t* view, lumivex_error_t* error);
/* 1, or 0 with 1 while the capture's end state is being reported (see above). */
LUMIVEX_API int lumivex_stop(lumivex_view_t* view, lumivex_error_t* error);
/* x, y, width, height in view points. */
LUMIVEX_API int lumivex_get_region_of_interest(lumivex_view_t* view, double* x, double* y, double* width,
                                               double* height, lumivex_error_t* error);

/* The server package as compact JSON text. */
LUMIVEX_API char* lumivex_get_server_package(lumivex_view_t* view, lumivex_error_t* error);
/* {"iv", "key", "p"} as JSON text; type 2 and a PEM RSA public key. The key is
 * checked first, also before any capture: 22 unless the text is one PEM public
 * key block ("-----BEGIN PUBLIC KEY-----" first, its end line last, trailing
 * white space aside, nothing else such as a private key) of an RSA key with an
 * odd modulus of 2048 to 16384 bits, an odd public exponent of at least 3 and
 * below 2^256, and that OpenSSL's public-key check passes (no modulus that is a
 * prime or has a small factor); then 7 when no package is available. Keys made
 * by "openssl genpkey -algorithm RSA" of 2048 bits or more pass. */
LUMIVEX_API char* lumivex_get_encrypted_server_package(lumivex_view_t* view, int type, const char* key,
                                                       lumivex_error_t* error);
/* The last collected frame, upright, as PNG bytes; 20 unless the property
 * captureOnDevice is on, 11 before a frame was collected. */
LUMIVEX_API unsigned char* lumivex_get_captured_image(lumivex_view_t* view, size_t* size, lumivex_error_t* error);
/* Always LUMIVEX_LIVENESS_ERROR with error 21. */
LUMIVEX_API int lumivex_get_liveness_decision(lumivex_view_t* view, lumivex_error_t* error);

/* Camera frames the view received in the current (or last) capture, and the
 * frames its package carries (0 before a capture completed). */
LUMIVEX_API int64_t lumivex_view_frames_seen(lumivex_view_t* view);
LUMIVEX_API int64_t lumivex_view_frames_sent(lumivex_view_t* view);

/* What the view shows now (preview, face outline, feedback), as PNG bytes. */
LUMIVEX_API unsigned char* lumivex_view_render_png(lumivex_view_t* view, size_t* size);

/* The host's main loop: runs the main queue's blocks for up to `seconds` (NaN or
 * negative: the blocks queued now; at most about thirty years). */
LUMIVEX_API void lumivex_run_main_queue(double seconds);

/* Platform stand-in (Linux): the camera at a position (1 back, 2 front) films
 * "synthetic:PHOTO" (a still photo moved a little every frame), "video:FILE" or
 * "dir:FOLDER" (video files and folders play again from the start at their end);
 * 1 when the camera was set, 0 otherwise, with the reason on standard error (an
 * unknown source, a missing file or folder, a file that holds no video; the video
 * decoder's own messages are not written: FFmpeg's log level, one for the whole
 * process, is quiet while a video is opened or read and the host's comes back
 * after; a log callback the host gave FFmpeg stays in place and is handed every
 * message). These sources read their files through the module
 * liblumivex-frames.so (OpenCV video and image readers), loaded at the first
 * such call. The main bundle is the host's resource folder (FaceModelStandardv2.dat,
 * Localizable.strings); until one is set, an installed library's data folder
 * <prefix>/share/lumivex, else the current folder. The workflow catalogue and
 * profiles are the library's own: an installed library reads them from its data
 * folder whatever the main bundle is. */
LUMIVEX_API int lumivex_platform_set_camera(int position, const char* source);
LUMIVEX_API void lumivex_platform_set_main_bundle(const char* folder);

LUMIVEX_API void lumivex_free(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
