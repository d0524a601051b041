// Every function libLumivex.so exports, called with the arguments a careless or
// hostile host passes: null handles and null pointers, zero, -1, the largest and
// the smallest integers, NaN and both infinities, once with null handles and
// once with live handles of the right kind (the other pointers stay null, so no
// call is given a buffer smaller than it is told). Each call runs in a process
// of its own and must return: no crash, no sanitizer report, no exit, no hang.
// With null handles, a function that takes a handle must answer its failure: a
// non-zero code, a null pointer, or a negative (or NaN) number.
//
// The cases are listed below by header; the argument values follow from each
// function's declared parameter types. ExportedCalls.EveryExportHasACase reads
// the export list of libLumivex.so and fails on a function that has no case
// here, so a new function joins these checks when it is exported.
#include "VuzaDozuru_SDK.h"
#include "ZiveZezodoroz.h"
#include "lumivex.h"
#include "qx_dcm.h"
#include "qx_drevant.h"
#include "qx_j2k.h"
#include "qx_jpx.h"
#include "qx_scoring.h"
#include "qx_video.h"
#include "qxic.h"
#include "qxicj2k.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- argument values

enum class Scalars { Zero, MinusOne, Largest, Smallest };
// Indexed by int(Scalars), so the order must follow the enumerators. Each name covers both kinds
// of value a variant gives: MinusOne, for instance, passes -1 to integers and NaN to floating
// parameters.
const char* const kScalarNames[] = {"zeros", "-1 and NaN", "largest values and +inf", "smallest values and -inf"};

// One argument set for a call: whether handle parameters get live objects or null, and which of
// four scalar choices fills every integer, enum and floating parameter. runAll tries up to eight
// of them per case.
struct Variant {
    bool liveHandles;
    Scalars scalars;
};

// sizeof(T) inside the unevaluated void(...) is ill-formed for an incomplete T, so the partial
// specialization drops out and the primary false_type remains. A structure the headers only
// declare therefore reads as incomplete.
template <class T, class = void> struct IsComplete : std::false_type {};
template <class T> struct IsComplete<T, decltype(void(sizeof(T)))> : std::true_type {};

// A handle type: a pointer to a structure the public headers leave opaque.
template <class T> constexpr bool isHandle()
{
    // Only pointers qualify; const or volatile on the pointee is stripped so a const handle is
    // treated as its plain type.
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        // A pointer to a fully declared structure, such as a configuration record, is not a handle
        // and is passed as a plain null pointer.
        return std::is_class_v<Pointee> && !IsComplete<Pointee>::value;
    } else {
        return false;
    }
}

// Live handles, made on first use in the calling (child) process. A type
// without a maker here is passed as null in the live variants too.
template <class T> T* liveHandle() { return nullptr; }

// A minimal profile document for qx_drevant_read_profile; its length is taken as sizeof kProfile -
// 1 so the terminating zero is not counted.
const char kProfile[] =
    "<profile version=\"6000000\"><image_geometry><eye_separation units=\"pixels\" min=\"30\" pref=\"90\"/>"
    "</image_geometry></profile>";

// The face-quality engine, its profile, the evaluators and the face finder take
// long to make and start no thread of their own: the parent process makes them
// once (warm), its children inherit them, and the parent releases them after
// its suite (releaseWarm).
qx_drevant_t* drevantSlot = nullptr;
// Filled on demand by the liveHandle makers, read by releaseWarm, and reset to null after each
// suite so the next suite starts afresh.
qx_drevant_profile_t* profileSlot = nullptr;
ZiveZezodoroz_SDK_Lib* evaluatorsSlot = nullptr;
VuzaDozuru_SDK_Lib* finderSlot = nullptr;

// Names the classifier data before creating the engine, both only while no engine is stored; if
// creation returns null, the next call tries both again.
qx_drevant_t* drevant()
{
    if (!drevantSlot) {
        qx_drevant_set_classifier_data_file("mobile");
        drevantSlot = qx_drevant_create();
    }
    return drevantSlot;
}

// The profile goes first because its destroy call takes the engine, then the engine and the two
// SDK objects. Resetting the slots keeps a later suite from using released handles.
void releaseWarm()
{
    if (profileSlot) qx_drevant_profile_destroy(drevantSlot, profileSlot);
    if (drevantSlot) qx_drevant_destroy(drevantSlot);
    if (evaluatorsSlot) ZiveZezodoroz_Release(evaluatorsSlot);
    if (finderSlot) VuzaDozuru_SDK_Release(finderSlot);
    profileSlot = nullptr;
    drevantSlot = nullptr;
    evaluatorsSlot = nullptr;
    finderSlot = nullptr;
}

// A function-local static, made the first time a live case needs it. warm never asks for video
// handles, so that happens in a child process and each child that needs one makes its own.
qx_video_t* video()
{
    static qx_video_t* h = qx_video_create();
    return h;
}
// The configuration is made from video()'s context and given one 64 x 48 resolution before any
// caller sees it; the external camera below is built from this same configuration.
qx_video_external_camera_config_t* cameraConfig()
{
    static qx_video_external_camera_config_t* c = [] {
        qx_video_external_camera_config_t* made = qx_video_create_external_camera_config(video());
        qx_video_external_camera_config_add_resolution(video(), made, 64, 48);
        return made;
    }();
    return c;
}

// qx_dcm_create reports through its out parameter and its return value is ignored, so a failed
// create leaves the live variant passing null.
template <> qx_dcm_t* liveHandle<qx_dcm_t>()
{
    static qx_dcm_t* h = [] {
        qx_dcm_t* made = nullptr;
        qx_dcm_create(&made);
        return made;
    }();
    return h;
}
// Like the other static makers, this returns the same handle for every call within one process.
template <> qxic_t* liveHandle<qxic_t>()
{
    static qxic_t* h = qxic_create();
    return h;
}
template <> qxicj2k_t* liveHandle<qxicj2k_t>()
{
    static qxicj2k_t* h = qxicj2k_create();
    return h;
}
template <> qx_j2k_t* liveHandle<qx_j2k_t>()
{
    static qx_j2k_t* h = [] {
        qx_j2k_t* made = nullptr;
        qx_j2k_create(&made);
        return made;
    }();
    return h;
}
template <> qx_jpx_t* liveHandle<qx_jpx_t>()
{
    static qx_jpx_t* h = [] {
        qx_jpx_t* made = nullptr;
        qx_jpx_create(&made);
        return made;
    }();
    return h;
}
template <> qx_scoring_t* liveHandle<qx_scoring_t>()
{
    static qx_scoring_t* h = qx_scoring_create();
    return h;
}
// Engine-dependent handles go through the shared slots rather than statics, so the parent can make
// them once and release them after the suite.
template <> qx_drevant_t* liveHandle<qx_drevant_t>() { return drevant(); }
template <> qx_drevant_profile_t* liveHandle<qx_drevant_profile_t>()
{
    // The profile is read against the shared engine, which is made on the way if needed.
    if (!profileSlot) profileSlot = qx_drevant_read_profile(drevant(), kProfile, sizeof kProfile - 1, 0);
    return profileSlot;
}
template <> qx_video_t* liveHandle<qx_video_t>() { return video(); }
template <> qx_video_external_camera_config_t* liveHandle<qx_video_external_camera_config_t>()
{
    return cameraConfig();
}
// Made from the shared video context and configuration, so asking for a camera also makes both of
// them.
template <> qx_video_camera_t* liveHandle<qx_video_camera_t>()
{
    static qx_video_camera_t* c = qx_video_create_external_camera_from_config(video(), cameraConfig());
    return c;
}
template <> lumivex_view_t* liveHandle<lumivex_view_t>()
{
    static lumivex_view_t* v = lumivex_view_create();
    return v;
}
// Kept in a slot because warm makes it in the parent; the children reach the parent's finder
// through fork.
template <> VuzaDozuru_SDK_Lib* liveHandle<VuzaDozuru_SDK_Lib>()
{
    if (!finderSlot) finderSlot = VuzaDozuru_SDK_Initialize(FACE_ALGORITHM_SIMPLE);
    return finderSlot;
}
// Same pattern as the finder: one evaluators object per suite, made in the parent and released by
// releaseWarm.
template <> ZiveZezodoroz_SDK_Lib* liveHandle<ZiveZezodoroz_SDK_Lib>()
{
    if (!evaluatorsSlot) evaluatorsSlot = ZiveZezodoroz_Initialize();
    return evaluatorsSlot;
}

// Makes in the calling (parent) process the handles of the kinds above.
template <class T> void warm()
{
    // Runs for each parameter type of a case before its live children are forked. Types that are
    // not handles, and handle kinds other than the four named here, make nothing.
    if constexpr (isHandle<T>()) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (std::is_same_v<Pointee, qx_drevant_t> || std::is_same_v<Pointee, qx_drevant_profile_t> ||
                      std::is_same_v<Pointee, ZiveZezodoroz_SDK_Lib> || std::is_same_v<Pointee, VuzaDozuru_SDK_Lib>)
            liveHandle<Pointee>();
    }
}

// Integer value of a scalar choice. For uint32_t the four variants give 0, 4294967295 (MinusOne
// wraps), 4294967295 again and 1000000000.
template <class T> T integer(Scalars s)
{
    switch (s) {
    case Scalars::Zero: return T(0);
    case Scalars::MinusOne: return T(-1);  // the largest value of an unsigned type
    case Scalars::Largest: return std::numeric_limits<T>::max();
    case Scalars::Smallest:
        // Unsigned: a count far beyond any buffer, below the type's end.
        return std::is_signed_v<T> ? std::numeric_limits<T>::min() : T(1000000000u);
    }
    // Reached only by a value outside the four enumerators.
    return T(0);
}

// Floating value of a scalar choice: 0, NaN, +inf and -inf in enumerator order, matching
// kScalarNames.
template <class T> T floating(Scalars s)
{
    switch (s) {
    case Scalars::Zero: return T(0);
    case Scalars::MinusOne: return std::numeric_limits<T>::quiet_NaN();
    case Scalars::Largest: return std::numeric_limits<T>::infinity();
    case Scalars::Smallest: return -std::numeric_limits<T>::infinity();
    }
    return T(0);
}

// Picks a parameter's value from its type alone, so every parameter of one call is filled from the
// same variant.
template <class T> T argument(const Variant& v)
{
    if constexpr (isHandle<T>()) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        // A handle kind without a liveHandle maker gives null even in the live variants.
        return v.liveHandles ? liveHandle<Pointee>() : nullptr;
    } else if constexpr (std::is_pointer_v<T>) {
        // Out parameters and buffers stay null in all eight variants; only sizes, counts and other
        // scalars vary.
        return nullptr;
    } else if constexpr (std::is_enum_v<T>) {
        // The enum receives 0, -1, INT_MAX or INT_MIN cast to it, whether or not these name
        // enumerators.
        return static_cast<T>(integer<int>(v.scalars));
    } else if constexpr (std::is_floating_point_v<T>) {
        return floating<T>(v.scalars);
    } else if constexpr (std::is_integral_v<T>) {
        return integer<T>(v.scalars);
    } else {
        // The assertion depends on T, so it fires only when a parameter type fits none of the
        // branches above, such as a structure passed by value; a case for such a function does not
        // compile.
        static_assert(std::is_pointer_v<T>, "a parameter type without values here");
    }
}

// ---------------------------------------------------------------- answers

enum class Expect {
    Failure,  // with null handles: a non-zero code, a null pointer, a negative or NaN number
    Zero,     // with null handles: 0 (the capture view's operations answer 1 for success)
    Anything  // only that the call returns
};

// A failure answer per return type: null for pointers, NaN or below zero for floating values,
// anything but zero for integers and enums.
template <class R> bool isFailure(R r)
{
    if constexpr (std::is_pointer_v<R>)
        return r == nullptr;
    else if constexpr (std::is_floating_point_v<R>)
        return std::isnan(r) || r < 0;
    else
        return r != 0;
}

// Renders an answer for the message on standard error; integers go through long long so enums and
// unsigned types print as numbers.
template <class R> std::string text(R r)
{
    if constexpr (std::is_pointer_v<R>)
        return r ? "a pointer" : "null";
    else if constexpr (std::is_floating_point_v<R>)
        return std::to_string(double(r));
    else
        return std::to_string(static_cast<long long>(r));
}

// One exported function with what runAll needs: its name, whether any parameter is a handle, and
// how to call it, warm its handles and judge its answer.
struct Case {
    // Must be the exported symbol name, since EveryExportHasACase matches it against the nm
    // listing.
    const char* name;
    // False means the live variants would repeat the null ones, so runAll skips them.
    bool takesHandle;
    // Runs the call; false (with a message on standard error) when the answer is wrong.
    bool (*call)(const Variant&, Expect);
    // Makes the inherited live handles of the call's parameters.
    void (*warm)();
    Expect expect;
};

// Left undefined: only the specialization for a function pointer value exists, so CASE applied to
// anything else fails to compile.
template <auto F> struct Caller;
// Deduces the return type R and the parameter pack A from the function pointer F, so one
// specialization serves every exported signature.
template <class R, class... A, R (*F)(A...)> struct Caller<F> {
    // A fold over the parameter types, true when any of them is a handle.
    static constexpr bool takesHandle = (isHandle<A>() || ...);
    // Calls warm for each parameter type in order; the comma fold also accepts an empty pack.
    static void warmAll() { (warm<A>(), ...); }
    static bool call(const Variant& v, Expect expect)
    {
        // A void function has no answer to judge, so returning from it is the whole check.
        if constexpr (std::is_void_v<R>) {
            F(argument<A>(v)...);
            return true;
        } else {
            const R r = F(argument<A>(v)...);
            // Anything never counts as wrong; Zero asks for exactly 0 and Failure for whatever
            // isFailure accepts.
            const bool wrong = expect == Expect::Failure ? !isFailure(r) : expect == Expect::Zero && r != R(0);
            // The answer is judged only when a handle parameter got null. With live handles, or
            // with no handle to pass, any answer passes as long as the child gets this far.
            if (takesHandle && !v.liveHandles && wrong) {
                std::fprintf(stderr, "answered %s\n", text(r).c_str());
                return false;
            }
            return true;
        }
    }
};

// Builds a Case from a function name: the name is stringized to match the export list, and all
// three function pointers come from the same Caller specialization.
#define CASE(f) \
    Case { #f, Caller < &f> ::takesHandle, &Caller < &f> ::call, &Caller < &f> ::warmAll, Expect::Failure }
// A function that takes a handle but has no failure value to tell (its answer
// with a null handle is a valid one, e.g. a count of 0).
// The capture view's operations: 1 (or the result) on success, 0 on failure.
#define CASE_ZERO(f) \
    Case { #f, Caller < &f> ::takesHandle, &Caller < &f> ::call, &Caller < &f> ::warmAll, Expect::Zero }
// For functions whose null-handle answer may be anything, as long as the call returns.
#define CASE_ANY(f) \
    Case { #f, Caller < &f> ::takesHandle, &Caller < &f> ::call, &Caller < &f> ::warmAll, Expect::Anything }

// The host's main loop runs for as long as it is told (at most about thirty
// years): with +inf it must still be running a moment later, not have crashed
// or returned at once; every other time runs to its end.
bool runMainQueueCall(const Variant& v, Expect)
{
    // The variant's floating value: 0, NaN, +inf or -inf.
    const double seconds = floating<double>(v.scalars);
    // The negated comparison also catches NaN, for which seconds > 2.0 is false. So 0, NaN and
    // -inf run on this thread and must return before the alarm, leaving only +inf for the threaded
    // check.
    if (!(seconds > 2.0)) {
        lumivex_run_main_queue(seconds);
        return true;
    }
    // Static so the detached thread can still write it after this function returns.
    static std::atomic<bool> returned{false};
    // The loop runs on its own thread so this one can look two seconds later; with +inf it is not
    // expected to return at all.
    std::thread([seconds] {
        lumivex_run_main_queue(seconds);
        returned = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (returned) std::fprintf(stderr, "returned at once\n");
    return !returned;  // the caller's _exit ends the loop still running
}

// ---------------------------------------------------------------- cases

// VuzaDozuru_SDK.h
const Case kFaceFinderCases[] = {
    CASE(VuzaDozuru_SDK_SetDataFile),
    CASE(VuzaDozuru_SDK_Initialize),
    CASE(VuzaDozuru_SDK_Release),
    CASE(VuzaDozuru_SDK_GetObjectFindersCount),
    CASE(VuzaDozuru_SDK_GetObjectFinderDescription),
    CASE(VuzaDozuru_SDK_SetCurrentObjectFinder),
    CASE(VuzaDozuru_SDK_SetImage),
    CASE(VuzaDozuru_SDK_SetImageWithRaw),
    CASE(VuzaDozuru_SDK_SetFaceDetectionMode),
    CASE(VuzaDozuru_SDK_TrackFace),
    CASE(VuzaDozuru_SDK_FindObjects),
    CASE(VuzaDozuru_SDK_FindObjectGivenEyes),
    CASE(VuzaDozuru_SDK_FindObjectGivenPoints),
    CASE(VuzaDozuru_SDK_GetObjectsCount),
    CASE(VuzaDozuru_SDK_GetObjectsPointsCount),
    CASE(VuzaDozuru_SDK_GetObjectPoint),
    CASE(VuzaDozuru_SDK_GetObjectBoundingBox),
    CASE(VuzaDozuru_SDK_GetObject3DPose),
    CASE(VuzaDozuru_SDK_GetObjectDetectionQuality),
    CASE(VuzaDozuru_SDK_ClearDetectionData),
    CASE(VuzaDozuru_SDK_GetDetectionDataSize),
    CASE(VuzaDozuru_SDK_GetDetectionDataSingleSize),
    CASE(VuzaDozuru_SDK_GetDetectionData),
    CASE(VuzaDozuru_SDK_GetDetectionDataSingle),
};

// ZiveZezodoroz.h
const Case kEvaluatorsCases[] = {
    CASE(ZiveZezodoroz_Initialize),
    CASE(ZiveZezodoroz_Release),
    CASE(ZiveZezodoroz_GetErrorMessage),
    CASE(ZiveZezodoroz_GetLastErrorMessage),
    CASE(ZiveZezodoroz_GetErrorMessageCount),
    CASE(ZiveZezodoroz_SetImage),
    CASE(ZiveZezodoroz_SetDetectionData),
    CASE(ZiveZezodoroz_SetObjectDetectionData),
    CASE(ZiveZezodoroz_AnalyzeSingleAttribute),
    CASE(ZiveZezodoroz_GetTestMinimumScore),
    CASE(ZiveZezodoroz_GetTestMaximumScore),
    CASE(ZiveZezodoroz_GetTestInvalidScore),
    CASE(ZiveZezodoroz_GetTestResult),
    CASE(ZiveZezodoroz_GetTestScore),
    CASE(ZiveZezodoroz_GetTestThreshold),
    CASE(ZiveZezodoroz_SetTestThreshold),
};

// lumivex.h: lumivex_stop without a view has nothing to stop (1), the frame
// counters of no view are 0.
const Case kCaptureViewCases[] = {
    CASE(lumivex_get_version),
    CASE(lumivex_error_description),
    CASE(lumivex_feedback_description),
    CASE(lumivex_workflow_state_description),
    CASE(lumivex_set_static_property_string),
    CASE(lumivex_view_create),
    CASE(lumivex_view_destroy),
    CASE(lumivex_view_layout),
    CASE_ZERO(lumivex_set_string_property),
    CASE_ZERO(lumivex_set_bool_property),
    CASE_ZERO(lumivex_set_double_property),
    CASE_ZERO(lumivex_select_workflow),
    CASE(lumivex_set_feedback_callback),
    CASE(lumivex_set_workflow_state_callback),
    CASE(lumivex_set_device_position_callback),
    CASE_ZERO(lumivex_start),
    CASE_ANY(lumivex_stop),
    CASE_ZERO(lumivex_get_region_of_interest),
    CASE(lumivex_get_server_package),
    CASE(lumivex_get_encrypted_server_package),
    CASE(lumivex_get_captured_image),
    CASE_ZERO(lumivex_get_liveness_decision),
    CASE_ANY(lumivex_view_frames_seen),
    CASE_ANY(lumivex_view_frames_sent),
    CASE(lumivex_view_render_png),
    Case{"lumivex_run_main_queue", false, &runMainQueueCall, [] {}, Expect::Anything},
    CASE(lumivex_platform_set_camera),
    CASE(lumivex_platform_set_main_bundle),
    CASE(lumivex_free),
};

// qx_dcm.h
const Case kDicomCases[] = {
    CASE(qx_dcm_create),
    CASE(qx_dcm_create_with_memory_manager),
    CASE(qx_dcm_destroy),
    CASE(qx_dcm_set_vr_option),
    CASE(qx_dcm_set_endian_option),
    CASE(qx_dcm_input_buffer),
    CASE(qx_dcm_input_buffer_ex),
    CASE(qx_dcm_get_tag_multiplicity),
    CASE(qx_dcm_get_tag_value),
    CASE(qx_dcm_get_tag_value_size),
    CASE(qx_dcm_get_tag_offset),
    CASE(qx_dcm_get_buffer_value),
    CASE(qx_dcm_get_seq_tag_ptr),
    CASE(qx_dcm_get_sequence_tag_value_from_ptr),
    CASE(qx_dcm_get_sequence_tag_value),
    CASE(qx_dcm_get_tag_multiplicity_by_id),
    CASE(qx_dcm_get_tag_value_by_id),
    CASE(qx_dcm_set_tag_id),
    CASE(qx_dcm_delete_tag_id),
    CASE(qx_dcm_print_all_tags),
    CASE(qx_dcm_add_tag),
    CASE(qx_dcm_set_tag_value),
    CASE(qx_dcm_delete_tag),
    CASE(qx_dcm_add_buffer_value),
    CASE(qx_dcm_set_buffer_value),
    CASE(qx_dcm_add_to_buffer_value),
    CASE(qx_dcm_output_buffer),
    CASE(qx_dcm_output_buffer_with_alternate_alloc),
    CASE(DCMHeaderGetBufferArrays),
    CASE(DCMHeaderToMatrices),
    CASE(LoadTriChannelMuxByteData),
    CASE(DCMBufferToMatrices),
    CASE(DCMToMatrices),
    CASE(DCMHeaderToBufferFromBuffer),
    CASE(DCMHeaderToBuffer),
    CASE(MatricesToDCM),
    CASE(BufferToDCM),
    CASE(MallocByteMatrix),
    CASE(MallocWordMatrix),
    CASE(DeleteByteMatrix),
    CASE(DeleteWordMatrix),
    CASE(RawToBuffer),
    CASE(BufferToRaw),
    CASE(RawToByteMatrix),
    CASE(ByteMatrixToRaw),
    CASE(RawToWordMatrix),
    CASE(WordMatrixToRaw),
};

// qx_drevant.h: qx_drevant_face_is_compliant answers 0 for "not compliant" and for a failure.
const Case kFaceQualityCases[] = {
    CASE(qx_drevant_set_classifier_data_file),
    CASE(qx_drevant_clear_classifier_data_file),
    CASE(qx_drevant_get_classifier_type),
    CASE(qx_drevant_init_classifier_pool),
    CASE(qx_drevant_clear_classifier_pool),
    CASE(qx_drevant_get_active_classifier_count),
    CASE(qx_drevant_get_inactive_classifier_count),
    CASE(qx_drevant_get_classifier_count),
    CASE(qx_drevant_create),
    CASE(qx_drevant_destroy),
    CASE(qx_drevant_copy),
    CASE(qx_drevant_get_version),
    CASE(qx_drevant_get_version_string),
    CASE(qx_drevant_get_last_error),
    CASE(qx_drevant_get_last_error_details),
    CASE(qx_drevant_create_internal),
    CASE(qx_drevant_set_image_raw),
    CASE(qx_drevant_set_image_formatted),
    CASE(qx_drevant_get_image_formatted),
    CASE(qx_drevant_set_image_property),
    CASE(qx_drevant_get_metric_unit),
    CASE(qx_drevant_get_metric_minimum),
    CASE(qx_drevant_get_metric_maximum),
    CASE(qx_drevant_get_metric_correctable_minimum),
    CASE(qx_drevant_get_metric_correctable_maximum),
    CASE(qx_drevant_get_category_metrics),
    CASE(qx_drevant_get_face_detection_min_size),
    CASE(qx_drevant_get_face_detection_max_size),
    CASE(qx_drevant_set_face_detection_size),
    CASE(qx_drevant_get_face_detection_sensitivity),
    CASE(qx_drevant_set_face_detection_sensitivity),
    CASE(qx_drevant_get_face_detection_granularity),
    CASE(qx_drevant_set_face_detection_granularity),
    CASE(qx_drevant_get_face_detection_mode),
    CASE(qx_drevant_set_face_detection_mode),
    CASE(qx_drevant_get_face_detection_data),
    CASE(qx_drevant_set_face_detection_data),
    CASE(qx_drevant_get_ftd_reason),
    CASE(qx_drevant_get_face_count),
    CASE(qx_drevant_add_undetected_face),
    CASE(qx_drevant_get_face),
    CASE(qx_drevant_face_get_feature_location),
    CASE(qx_drevant_face_get_metric_score),
    CASE(qx_drevant_face_get_shape_points_count),
    CASE(qx_drevant_face_get_shape_point),
    CASE(qx_drevant_face_get_face_score),
    CASE(qx_drevant_face_get_image),
    CASE(qx_drevant_face_destroy),
    CASE_ANY(qx_drevant_face_is_compliant),
    CASE(qx_drevant_face_get_metric_status),
    CASE(qx_drevant_face_get_compliance_score),
    CASE(qx_drevant_read_profile),
    CASE(qx_drevant_read_persisting_profile),
    CASE(qx_drevant_get_profile_errors),
    CASE(qx_drevant_profile_get_value),
    CASE(qx_drevant_profile_set_value),
    CASE(qx_drevant_profile_get_image_format),
    CASE(qx_drevant_profile_set_scale),
    CASE(qx_drevant_profile_write),
    CASE(qx_drevant_profile_get_metrics_list),
    CASE(qx_drevant_profile_get_roi),
    CASE(qx_drevant_profile_destroy),
    CASE(qx_drevant_face_construct_image),
    CASE(qx_drevant_face_auto_enhance),
    CASE(qx_drevant_face_encode_data_record),
    CASE(qx_drevant_encode_data_record),
    CASE(qx_drevant_decode_data_record),
};

// qx_j2k.h
const Case kJpeg2000Cases[] = {
    CASE(qx_j2k_get_library_version),
    CASE(qx_j2k_create),
    CASE(qx_j2k_create_with_memory_manager),
    CASE(qx_j2k_destroy),
    CASE(qx_j2k_free),
    CASE(qx_j2k_register_callbacks),
    CASE(qx_j2k_set_output_memory_callback),
    CASE(qx_j2k_reset_all_options),
    CASE(qx_j2k_input_reset_options),
    CASE(qx_j2k_output_reset_options),
    CASE(qx_j2k_set_internal_option),
    CASE(qx_j2k_set_input_image),
    CASE(qx_j2k_set_input_image64),
    CASE(qx_j2k_set_input_image_type),
    CASE(qx_j2k_set_input_image_type64),
    CASE(qx_j2k_set_input_image_raw),
    CASE(qx_j2k_set_input_image_raw_ex),
    CASE(qx_j2k_set_input_image_raw_cs),
    CASE(qx_j2k_set_input_image_raw_extended),
    CASE(qx_j2k_set_input_raw_information),
    CASE(qx_j2k_set_input_raw_information_ex),
    CASE(qx_j2k_set_input_raw_endianness),
    CASE(qx_j2k_set_input_image_raw_channel),
    CASE(qx_j2k_set_input_raw_channel_bpp),
    CASE(qx_j2k_set_input_raw_channel_subsampling),
    CASE(qx_j2k_set_input_image_raw_region),
    CASE(qx_j2k_set_input_image_file),
    CASE(qx_j2k_set_input_image_channel),
    CASE(qx_j2k_set_input_image_channel_file),
    CASE(qx_j2k_set_input_image_channel_range),
    CASE(qx_j2k_set_input_image_channel_range_file),
    CASE(qx_j2k_set_input_image_region),
    CASE(qx_j2k_set_input_image_region_file),
    CASE(qx_j2k_set_input_image_file_w),
    CASE(qx_j2k_set_input_image_file_type),
    CASE(qx_j2k_set_input_image_file_raw),
    CASE(qx_j2k_set_input_image_file_raw_ex),
    CASE(qx_j2k_set_input_image_file_raw_extended),
    CASE(qx_j2k_set_input_j2k_rvalue),
    CASE(qx_j2k_set_input_j2k_progression_level),
    CASE(qx_j2k_set_input_j2k_resolution_level),
    CASE(qx_j2k_set_input_j2k_quality_level),
    CASE(qx_j2k_set_input_j2k_color_level),
    CASE(qx_j2k_set_input_j2k_region_level),
    CASE(qx_j2k_set_input_j2k_selected_tile),
    CASE(qx_j2k_set_input_j2k_mct_resolution_level),
    CASE(qx_j2k_set_input_j2k_selected_channel),
    CASE(qx_j2k_set_input_j2k_selected_channel_range),
    CASE(qx_j2k_set_input_j2k_error_handling),
    CASE(qx_j2k_set_input_jp2_color_profile_option),
    CASE(qx_j2k_set_input_dcm_frame_index),
    CASE(qx_j2k_get_input_type),
    CASE(qx_j2k_get_input_image_info),
    CASE(qx_j2k_get_input_channel_bpp),
    CASE(qx_j2k_get_input_j2k_channel_bpp),
    CASE(qx_j2k_get_input_j2k_channel_subsampling),
    CASE(qx_j2k_get_input_j2k_component_registration),
    CASE(qx_j2k_get_input_j2k_capabilities_info),
    CASE(qx_j2k_get_input_j2k_mct_num_collections),
    CASE(qx_j2k_get_input_j2k_tile_info),
    CASE(qx_j2k_get_input_j2k_tilepart_count),
    CASE(qx_j2k_get_input_j2k_tilepart_info),
    CASE(qx_j2k_get_input_image_tilepart_number),
    CASE(qx_j2k_get_input_image_tilepart_info),
    CASE(qx_j2k_get_input_tif_info),
    CASE(qx_j2k_get_input_tif_resolution_info),
    CASE(qx_j2k_get_input_j2k_num_comments),
    CASE(qx_j2k_get_input_j2k_comments),
    CASE(qx_j2k_get_input_jp2_num_metadata_boxes),
    CASE(qx_j2k_get_input_jp2_metadata_box),
    CASE(qx_j2k_get_input_jp2_enum_colorspace),
    CASE(qx_j2k_get_input_jp2_restricted_ICCProfile),
    CASE(qx_j2k_get_input_jp2_UUIDInfo_box),
    CASE(qx_j2k_get_input_image_resolution),
    CASE(qx_j2k_get_input_j2k_progression_info),
    CASE(qx_j2k_get_input_j2k_progression_byte_count),
    CASE(qx_j2k_get_input_j2k_bytes_read),
    CASE(qx_j2k_get_input_j2k_decoder_status),
    CASE(qx_j2k_get_input_j2k_selected_tile_geometry),
    CASE(qx_j2k_set_output_type),
    CASE(qx_j2k_get_output_image),
    CASE(qx_j2k_get_output_image64),
    CASE(qx_j2k_get_output_image_type),
    CASE(qx_j2k_get_output_image_type64),
    CASE(qx_j2k_get_output_image_raw),
    CASE(qx_j2k_get_output_image_raw_ex),
    CASE(qx_j2k_get_output_image_raw_ex64),
    CASE(qx_j2k_get_downsampled_image_raw),
    CASE(qx_j2k_get_output_image_file),
    CASE(qx_j2k_get_output_image_file_raw),
    CASE(qx_j2k_get_output_image_file_type),
    CASE(qx_j2k_set_output_j2k_xform),
    CASE(qx_j2k_get_output_image_by_callback),
    CASE(qx_j2k_get_output_image_internal_raw),
    CASE(qx_j2k_get_output_image_j2k_tile_part),
    CASE(qx_j2k_set_output_j2k_ratio),
    CASE(qx_j2k_set_output_j2k_bitrate),
    CASE(qx_j2k_set_output_j2k_filesize),
    CASE(qx_j2k_set_output_j2k_psnr),
    CASE(qx_j2k_set_output_j2k_layer_ratio_ex),
    CASE(qx_j2k_set_output_j2k_layer_bitrate_ex),
    CASE(qx_j2k_set_output_j2k_layer_size_ex),
    CASE(qx_j2k_set_output_j2k_layer_psnr_ex),
    CASE(qx_j2k_set_output_j2k_layer_ratio),
    CASE(qx_j2k_set_output_j2k_layer_bitrate),
    CASE(qx_j2k_set_output_j2k_layer_size),
    CASE(qx_j2k_set_output_j2k_layer_psnr),
    CASE(qx_j2k_set_output_j2k_layers),
    CASE(qx_j2k_set_output_j2k_layer_rd_slope_ex),
    CASE(qx_j2k_set_output_j2k_layer_rd_slope),
    CASE(qx_j2k_set_output_j2k_rd_slope),
    CASE(qx_j2k_get_output_j2k_layer_rd_slope),
    CASE(qx_j2k_get_output_j2k_layer_psnr_estimate),
    CASE(qx_j2k_set_output_j2k_tolerance),
    CASE(qx_j2k_set_output_j2k_lambda),
    CASE(qx_j2k_set_output_j2k_xform_ex),
    CASE(qx_j2k_set_output_j2k_wavelet_mct),
    CASE(qx_j2k_set_output_j2k_color_xform_ex),
    CASE(qx_j2k_set_output_j2k_color_xform),
    CASE(qx_j2k_set_output_j2k_quantization_ex),
    CASE(qx_j2k_set_output_j2k_channel_quantization),
    CASE(qx_j2k_set_output_j2k_quant_options),
    CASE(qx_j2k_set_output_j2k_quantization_binwidth_scale_ex),
    CASE(qx_j2k_set_output_j2k_quantization_binwidth_scale),
    CASE(qx_j2k_set_output_j2k_coding_predictor_offset_ex),
    CASE(qx_j2k_set_output_j2k_coding_predictor_offset),
    CASE(qx_j2k_set_output_j2k_guard_bits_ex),
    CASE(qx_j2k_set_output_j2k_guard_bits),
    CASE(qx_j2k_set_output_j2k_progression_order),
    CASE(qx_j2k_set_output_j2k_codeblock_size_ex),
    CASE(qx_j2k_set_output_j2k_codeblock_size),
    CASE(qx_j2k_set_output_j2k_precinct_size_ex),
    CASE(qx_j2k_set_output_j2k_channel_precinct_size),
    CASE(qx_j2k_set_output_j2k_error_resilience_ex),
    CASE(qx_j2k_set_output_j2k_error_resilience),
    CASE(qx_j2k_set_output_j2k_arithmetic_coding_option_ex),
    CASE(qx_j2k_set_output_j2k_arithmetic_coding_option),
    CASE(qx_j2k_set_output_j2k_coding_style),
    CASE(qx_j2k_set_output_j2k_rsiz),
    CASE(qx_j2k_set_output_j2k_header_option),
    CASE(qx_j2k_set_output_j2k_tile_size),
    CASE(qx_j2k_set_output_j2k_tile_offset),
    CASE(qx_j2k_set_output_j2k_image_offset),
    CASE(qx_j2k_set_output_j2k_tile_toc),
    CASE(qx_j2k_set_output_j2k_tile_data_toc_ex),
    CASE(qx_j2k_set_output_j2k_tile_data_toc),
    CASE(qx_j2k_set_output_j2k_tile_partition_depth),
    CASE(qx_j2k_set_output_j2k_transform_weight),
    CASE(qx_j2k_set_output_j2k_clear_roi),
    CASE(qx_j2k_set_output_j2k_roi_from_image_raw),
    CASE(qx_j2k_set_output_j2k_roi_from_image),
    CASE(qx_j2k_set_output_j2k_roi_from_image_type),
    CASE(qx_j2k_set_output_j2k_roi_from_file),
    CASE(qx_j2k_set_output_j2k_roi_from_file_raw),
    CASE(qx_j2k_set_output_j2k_roi_add_shape),
    CASE(qx_j2k_set_output_j2k_add_comment),
    CASE(qx_j2k_set_output_j2k_clear_comments),
    CASE(qx_j2k_set_output_jp2_add_metadata_box),
    CASE(qx_j2k_set_output_enum_colorspace),
    CASE(qx_j2k_set_output_jp2_restricted_ICCProfile),
    CASE(qx_j2k_set_output_jp2_add_UUIDInfo_box),
    CASE(qx_j2k_set_output_dcm_style),
    CASE(qx_j2k_set_output_dcm_copy_private_groups),
    CASE(qx_j2k_set_output_dcm_jpip_url),
    CASE(qx_j2k_set_output_dcm_reduce_extra_bit_depth),
    CASE(qx_j2k_set_output_j2k_component_registration),
    CASE(qx_j2k_set_output_jpg_options),
    CASE(qx_j2k_set_output_jpg_max_size),
    CASE(qx_j2k_set_output_jpg_min_ratio),
    CASE(qx_j2k_set_output_raw_endianness),
    CASE(qx_j2k_set_output_com_image_size),
    CASE(qx_j2k_set_output_com_padding_value),
    CASE(qx_j2k_set_output_com_padding_location),
    CASE(qx_j2k_set_output_com_bit_depth),
    CASE(qx_j2k_set_output_com_bit_depth_scaling_parameters),
    CASE(qx_j2k_set_output_com_geometry_rotation),
    CASE(qx_j2k_set_output_com_capture_dpi),
    CASE(qx_j2k_get_output_j2k_encoder_status),
    CASE(qx_j2k_get_input_j2k_jpip_main_header),
    CASE(qx_j2k_get_input_j2k_jpip_tile_header),
    CASE(qx_j2k_get_input_j2k_jpip_tile_data),
    CASE(qx_j2k_get_input_j2k_jpip_precinct_data),
    CASE(qx_j2k_get_input_j2k_jpip_meta_data),
    CASE(qx_j2k_get_input_j2k_tiles_in_region),
    CASE(qx_j2k_get_input_j2k_jpip_precinct_in_tile_region),
    CASE(qx_j2k_set_input_j2k_jpip_main_header),
    CASE(qx_j2k_set_input_j2k_jpip_tile_header),
    CASE(qx_j2k_set_input_j2k_jpip_tile_data),
    CASE(qx_j2k_set_input_j2k_jpip_precinct_data),
    CASE(qx_j2k_set_input_j2k_jpip_meta_data),
    CASE(qx_j2k_jpip_reset_new_data_in_tile),
    CASE(qx_j2k_jpip_image_data_in_image),
};

// qx_jpx.h
const Case kJpxBoxesCases[] = {
    CASE(qx_jpx_get_library_version),
    CASE(qx_jpx_create),
    CASE(qx_jpx_create_with_memory_manager),
    CASE(qx_jpx_destroy),
    CASE(qx_jpx_register_callbacks),
    CASE(qx_jpx_free),
    CASE(qx_jpx_set_input_image),
    CASE(qx_jpx_set_input_image_file),
    CASE(qx_jpx_set_input_jpx_region_level),
    CASE(qx_jpx_set_input_jpx_resolution_level),
    CASE(qx_jpx_set_input_jpx_quality_level),
    CASE(qx_jpx_set_output_type),
    CASE(qx_jpx_get_next_box_id_by_type),
    CASE(qx_jpx_get_box_count_by_type),
    CASE(qx_jpx_get_box_type_by_id),
    CASE(qx_jpx_get_next_box_id),
    CASE(qx_jpx_get_first_child_box_id),
    CASE(qx_jpx_is_box_super),
    CASE(qx_jpx_add_box),
    CASE(qx_jpx_delete_box),
    CASE(qx_jpx_get_box_field_int),
    CASE(qx_jpx_set_box_field_int),
    CASE(qx_jpx_get_box_field_count),
    CASE(qx_jpx_get_box_field_buffer),
    CASE(qx_jpx_set_box_field_buffer),
    CASE(qx_jpx_get_box_buffer),
    CASE(qx_jpx_get_output_image),
    CASE(qx_jpx_get_output_image_file),
};

// qx_scoring.h
const Case kScoringCases[] = {
    CASE(qx_scoring_create),
    CASE(qx_scoring_destroy),
    CASE(qx_scoring_get_version),
    CASE(qx_scoring_get_version_string),
    CASE(qx_scoring_get_last_error),
    CASE(qx_scoring_get_last_error_details),
    CASE(qx_scoring_fuse_fmr_scores),
    CASE(qx_scoring_fuse_fmr_scores_with_minimum),
    CASE(qx_scoring_fuse_fmr_scores_with_weights),
    CASE(qx_scoring_fuse_multi_sample_fmr_scores),
    CASE(qx_scoring_fuse_rank_scores),
    CASE(qx_scoring_fuse_percent_scores),
    CASE(qx_scoring_fuse_percent_scores_with_weights),
    CASE(qx_scoring_fuse_multi_sample_percent_scores),
    CASE(qx_scoring_fuse_ranked_quality_fte_scores),
    CASE(qx_scoring_fuse_d600_d900),
    CASE(qx_scoring_get_scoring_method),
    CASE(qx_scoring_fuse_liveness),
    CASE(qx_scoring_calculate_normalization_parameters),
    CASE(qx_scoring_normalize),
    CASE(qx_scoring_convert_missing_score_data_to_fmr_score),
    CASE(qx_scoring_convert_fmr_score_to_fpir_score),
    CASE(qx_scoring_convert_fpir_score_to_fmr_score),
    CASE(qx_scoring_convert_fmr_score_to_percent_score),
    CASE(qx_scoring_convert_fpir_score_to_percent_score),
    CASE(qx_scoring_convert_percent_score_to_fmr_score),
    CASE(qx_scoring_convert_percent_score_to_fpir_score),
    CASE(qx_scoring_convert_equal_error_rate_to_q),
    CASE(qx_scoring_convert_error_rates_to_q),
    CASE(qx_scoring_convert_identification_error_rates_to_q),
    CASE(qx_scoring_convert_recognition_rate_to_q),
    CASE(qx_scoring_convert_power_law_exponent_to_q),
    CASE(qx_scoring_convert_q_to_power_law_exponent),
    CASE(qx_scoring_convert_q_to_fusion_weight),
    CASE(qx_scoring_calculate_confidence),
    CASE(qx_scoring_calculate_expected_fmr_score_at_rank),
    CASE(qx_scoring_calculate_fpir_for_fmr_score_at_rank),
    CASE(qx_scoring_calculate_workflow),
};

// qx_video.h
const Case kVideoCases[] = {
    CASE(qx_video_create),
    CASE(qx_video_destroy),
    CASE(qx_video_get_version),
    CASE(qx_video_get_version_string),
    CASE(qx_video_get_last_error),
    CASE(qx_video_get_last_error_details),
    CASE(qx_video_camera_get_type),
    CASE(qx_video_camera_get_name),
    CASE(qx_video_camera_open),
    CASE(qx_video_camera_close),
    CASE(qx_video_camera_get_property_index),
    CASE(qx_video_camera_set_property_index),
    CASE(qx_video_camera_get_property_values),
    CASE(qx_video_camera_start_preview),
    CASE(qx_video_camera_end_preview),
    CASE(qx_video_camera_get_preview_frame),
    CASE(qx_video_camera_start_capture),
    CASE(qx_video_camera_get_capture_frame),
    CASE(qx_video_camera_get_status),
    CASE(qx_video_camera_analyze_frame),
    CASE(qx_video_camera_analyze_frame_raw),
    CASE(qx_video_camera_set_autocapture_mode),
    CASE(qx_video_camera_read_autocapture_profile),
    CASE(qx_video_camera_set_autocapture_minimum_frame_count),
    CASE(qx_video_camera_set_autocapture_lenient_frame_count),
    CASE(qx_video_camera_set_autocapture_minimum_evaluation_time),
    CASE(qx_video_camera_set_autocapture_minimum_compliance_time),
    CASE(qx_video_camera_set_timestamp),
    CASE(qx_video_camera_destroy),
    CASE(qx_video_set_preview_callback),
    CASE(qx_video_set_capture_callback),
    CASE(qx_video_set_device_status_callback),
    CASE(qx_video_create_external_camera_config),
    CASE(qx_video_external_camera_config_add_resolution),
    CASE(qx_video_external_camera_config_enable_synchronous_analysis),
    CASE(qx_video_external_camera_config_destroy),
    CASE(qx_video_create_external_camera_from_config),
    CASE(qx_video_results_get_drevant),
    CASE(qx_video_results_get_autocapture_status),
    CASE(qx_video_results_get_autocapture_feedback),
    CASE(qx_video_results_destroy),
    CASE(qx_video_get_autocapture_feedback_from_profile),
    CASE(qx_video_get_camera_list),
    CASE(qx_video_refresh_camera_list),
    CASE(qx_video_get_face_detection_min_size),
    CASE(qx_video_get_face_detection_max_size),
    CASE(qx_video_set_face_detection_size),
    CASE(qx_video_get_face_detection_sensitivity),
    CASE(qx_video_set_face_detection_sensitivity),
    CASE(qx_video_get_face_detection_granularity),
    CASE(qx_video_set_face_detection_granularity),
    CASE(qx_video_get_face_detection_mode),
    CASE(qx_video_set_face_detection_mode),
};

// qxic.h: the getters answer the value, 0 without an image (a failure shows through
// qxic_get_last_error); qxic_destroy of no context has nothing to release.
const Case kImageCodecCases[] = {
    CASE(qxic_create),
    CASE_ANY(qxic_destroy),
    CASE(qxic_free),
    CASE(qxic_clear_parameters),
    CASE(qxic_read_image),
    CASE(qxic_read_image_file),
    CASE(qxic_read_raw_image),
    CASE(qxic_read_raw_image_file),
    CASE(qxic_read_raw_image_vec),
    CASE(qxic_decode),
    CASE_ANY(qxic_get_width),
    CASE_ANY(qxic_get_height),
    CASE_ANY(qxic_get_bpp),
    CASE_ANY(qxic_get_resolution),
    CASE_ANY(qxic_get_scale_units),
    CASE_ANY(qxic_get_horizontal_pixel_scale),
    CASE_ANY(qxic_get_vertical_pixel_scale),
    CASE(qxic_get_decode_format),
    CASE(qxic_get_last_error),
    CASE(qxic_set_resolution),
    CASE(qxic_set_encode_compression),
    CASE(qxic_write_image),
    CASE(qxic_write_image_file),
    CASE(qxic_crop),
    CASE(qxic_add_border),
    CASE(qxic_set_grayscale_weights),
    CASE(qxic_change_bpp),
    CASE(qxic_flip_vertical),
    CASE(qxic_set_parameter),
    CASE(qxic_get_parameter),
    CASE(qxic_codec_get_parameter),
    CASE(qxic_codec_set_parameter),
    CASE(qxic_get_error_name),
    CASE(qxic_get_error_desc),
};

// qxicj2k.h: the getters answer 0 without input, the format names "bmp" for anything unknown.
const Case kImageCodecJ2kCases[] = {
    CASE(qxicj2k_is_j2k_available),
    CASE(qxicj2k_create),
    CASE(qxicj2k_destroy),
    CASE(qxicj2k_read_raw_image),
    CASE(qxicj2k_set_encode_compression),
    CASE(qxicj2k_write_image),
    CASE(qxicj2k_read_image),
    CASE_ANY(qxicj2k_get_decode_format),
    CASE_ANY(qxicj2k_get_height),
    CASE_ANY(qxicj2k_get_width),
    CASE_ANY(qxicj2k_get_bpp),
    CASE(qxicj2k_free),
    CASE(qxicj2k_get_parameter),
    CASE(qxicj2k_set_parameter),
};

// A range over one header's case array, so arrays of different lengths can sit in one table.
struct CaseList {
    const Case* begin;
    const Case* end;
};
// Deduces N from the array so each range ends exactly at its array's end.
template <size_t N> constexpr CaseList listOf(const Case (&cases)[N]) { return {cases, cases + N}; }
// One entry per header's array; only arrays listed here are compared with the export list.
const CaseList kLists[] = {listOf(kFaceFinderCases), listOf(kEvaluatorsCases),   listOf(kCaptureViewCases),
                           listOf(kDicomCases),      listOf(kFaceQualityCases),  listOf(kJpeg2000Cases),
                           listOf(kJpxBoxesCases),   listOf(kScoringCases),      listOf(kVideoCases),
                           listOf(kImageCodecCases), listOf(kImageCodecJ2kCases)};
// Pointers into kLists, walked by EveryExportHasACase.
const CaseList* const kAllCases[] = {&kLists[0], &kLists[1], &kLists[2], &kLists[3], &kLists[4], &kLists[5],
                                     &kLists[6], &kLists[7], &kLists[8], &kLists[9], &kLists[10]};

// ---------------------------------------------------------------- running

// Seconds one call may take: every call here is refused or finishes at once,
// so this only tells a hang from a slow machine.
const unsigned kCallSeconds = 120;

// Outcome of one call in its child: passed, or how it failed followed by whatever the child wrote
// to standard error.
struct Result {
    bool passed;
    std::string how;
};

// Label such as "live handles, zeros" for the failure message.
std::string variantName(const Variant& v)
{
    return std::string(v.liveHandles ? "live handles, " : "null handles, ") + kScalarNames[int(v.scalars)];
}

// Runs one call in a child process: standard input and output on /dev/null,
// standard error collected.
Result runInChild(const Case& c, const Variant& v)
{
    // The child's standard error goes into this pipe, so its messages, sanitizer reports included,
    // reach the failure text.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {false, "pipe failed"};
    // Flushed before fork so output still buffered in the parent is not written again by the
    // child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {false, "fork failed"};
    // The child runs exactly one call and ends with _exit, so no static destructors or atexit
    // handlers run in it; the inherited warm handles stay the parent's to release.
    if (pid == 0) {
        close(pipeFds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(pipeFds[1], 2);
        // SIGALRM is not handled, so after kCallSeconds it ends the child, and the parent reports
        // that as no answer.
        alarm(kCallSeconds);
        const bool right = c.call(v, c.expect);
        std::fflush(nullptr);
        // Status 3 marks a wrong answer; any other non-zero status came from the call itself
        // ending the process.
        _exit(right ? 0 : 3);
    }
    // Closing the parent's write end lets read return 0 once the child has exited and closed its
    // copy.
    close(pipeFds[1]);
    std::string err;
    char buffer[4096];
    // Reads until end of file, retrying when a signal interrupts. Past about 20000 bytes the text
    // is no longer kept, but reading goes on so a child writing a lot never blocks on a full pipe.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (err.size() < 20000) err.append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // Retries while waitpid is interrupted, so status always comes from the child.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Only a normal exit with status 0 passes; a signal, status 3 or any other status is a
    // failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
    std::string how;
    if (WIFSIGNALED(status))
        how = WTERMSIG(status) == SIGALRM ? "no answer within " + std::to_string(kCallSeconds) + " s"
                                          : std::string("ended by signal ") + strsignal(WTERMSIG(status));
    else if (WEXITSTATUS(status) == 3)
        how = "wrong answer";
    else
        how = "exited with status " + std::to_string(WEXITSTATUS(status));
    return {false, how + (err.empty() ? "" : ":\n" + err)};
}

// Only the cases named in LUMIVEX_EXPORTED_CALLS (comma-separated) when it is set.
bool selected(const char* name)
{
    // With the variable unset or empty every case runs.
    const char* only = std::getenv("LUMIVEX_EXPORTED_CALLS");
    if (!only || !*only) return true;
    // Commas around both the list and the name make the match exact: seeking ",qxic_free," in a
    // list naming only qxicj2k_free does not select qxic_free.
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// Runs every selected case of one header in up to eight children, null-handle variants first. warm
// runs in the parent just before the live children so they inherit the made handles, and
// releaseWarm ends the suite.
template <size_t N> void runAll(const Case (&cases)[N])
{
    for (const Case& c : cases) {
        if (!selected(c.name)) continue;
        for (bool live : {false, true}) {
            // With no handle parameter the live variant would pass the same arguments as the null
            // one.
            if (live && !c.takesHandle) continue;  // the same calls again
            if (live) c.warm();
            for (Scalars s : {Scalars::Zero, Scalars::MinusOne, Scalars::Largest, Scalars::Smallest}) {
                const Variant v{live, s};
                const Result r = runInChild(c, v);
                // EXPECT rather than ASSERT, so every remaining call in the suite is still tried
                // after one fails.
                EXPECT_TRUE(r.passed) << c.name << " (" << variantName(v) << "): " << r.how;
            }
        }
    }
    releaseWarm();
}

// Names of the functions libLumivex.so defines, read from nm -D lines of the form address, type,
// name.
std::set<std::string> exportedFunctions()
{
    std::set<std::string> names;
    // LUMIVEX_LIBRARY is a string literal joined to the command at compile time; the single quotes
    // keep a path with spaces whole.
    const std::string command = "nm -D --defined-only '" LUMIVEX_LIBRARY "'";
    FILE* p = popen(command.c_str(), "r");
    // An empty set comes back when nm cannot be started, and the test's size check then fails.
    if (!p) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        char address[64], type[8], name[512];
        // Lines that do not split into three fields are skipped.
        if (std::sscanf(line, "%63s %7s %511s", address, type, name) != 3) continue;
        // Keeps code symbols only: T for defined text, W for weak and i for indirect functions;
        // data symbols are left out.
        if (std::strcmp(type, "T") != 0 && std::strcmp(type, "W") != 0 && std::strcmp(type, "i") != 0) continue;
        std::string n = name;
        // A versioned symbol such as name@@VER keeps only the part before the first @.
        n = n.substr(0, n.find('@'));
        // _init and _fini are the library's loader entry points, not calls a host makes.
        if (n == "_init" || n == "_fini") continue;
        names.insert(n);
    }
    pclose(p);
    return names;
}

// Compares the case lists with the export list in both directions, after failing on any name
// listed twice.
TEST(ExportedCalls, EveryExportHasACase)
{
    std::set<std::string> cased;
    for (const auto* list : kAllCases)
        for (const Case* c = list->begin; c != list->end; ++c) EXPECT_TRUE(cased.insert(c->name).second) << c->name;
    const std::set<std::string> exported = exportedFunctions();
    // More than 100 exports must be read, so a missing library or a failed nm fails here instead
    // of passing with nothing compared.
    ASSERT_GT(exported.size(), 100u) << "no export list read from " LUMIVEX_LIBRARY;
    for (const std::string& name : exported)
        EXPECT_TRUE(cased.count(name)) << name << " is exported but has no case in " __FILE__;
    for (const std::string& name : cased)
        EXPECT_TRUE(exported.count(name)) << name << " has a case but is not exported";
}

// One suite per header, so that ctest runs them side by side.
TEST(ExportedCallsFaceFinder, AnswerBadArguments) { runAll(kFaceFinderCases); }
TEST(ExportedCallsEvaluators, AnswerBadArguments) { runAll(kEvaluatorsCases); }
TEST(ExportedCallsCaptureView, AnswerBadArguments) { runAll(kCaptureViewCases); }
TEST(ExportedCallsDicom, AnswerBadArguments) { runAll(kDicomCases); }
TEST(ExportedCallsFaceQuality, AnswerBadArguments) { runAll(kFaceQualityCases); }
TEST(ExportedCallsJpeg2000, AnswerBadArguments) { runAll(kJpeg2000Cases); }
TEST(ExportedCallsJpxBoxes, AnswerBadArguments) { runAll(kJpxBoxesCases); }
TEST(ExportedCallsScoring, AnswerBadArguments) { runAll(kScoringCases); }
TEST(ExportedCallsVideo, AnswerBadArguments) { runAll(kVideoCases); }
TEST(ExportedCallsImageCodec, AnswerBadArguments) { runAll(kImageCodecCases); }
TEST(ExportedCallsImageCodecJ2k, AnswerBadArguments) { runAll(kImageCodecJ2kCases); }

}  // namespace
