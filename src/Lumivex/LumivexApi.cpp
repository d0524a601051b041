// The C interface of the capture view (include/lumivex.h): each function checks
// its handle, calls the view and turns every exception into the error object.
#include "lumivex.h"

#include "Lumivex/ImageConversion.h"
#include "Lumivex/LumivexView.h"
#include "core/JsonUtil.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

// The handle holds a shared reference to the view. lumivex_view_destroy moves that reference out
// before deleting the handle.
struct lumivex_view_s {
    std::shared_ptr<Lumivex::LumivexView> view;
};

namespace {

using Lumivex::LumivexError;

const char kDomain[] = "Lumivex.LumivexError";

// Always returns 0, the C failure value, so callers can return its result directly. A null error
// object only drops the code.
int fail(lumivex_error_t* error, LumivexError code)
{
    if (error) {
        error->domain = kDomain;
        error->code = static_cast<int64_t>(code);
    }
    return 0;
}

// Runs `body`; a public error or any other failure fills the error object.
template <class F> int guarded(lumivex_error_t* error, F&& body, LumivexError otherwise)
{
    // Returns 1 when body finishes. A LumivexException keeps its own code, and every other
    // exception is reported as the caller's otherwise code.
    try {
        body();
        return 1;
    } catch (const Lumivex::LumivexException& e) {
        return fail(error, e.error());
    } catch (...) {
        return fail(error, otherwise);
    }
}

char* copyText(const std::string& text)
{
    // The copy includes the terminating NUL and comes from malloc, so the host releases it with
    // lumivex_free. It is null if allocation fails.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

unsigned char* copyBytes(const std::vector<uint8_t>& bytes, size_t* size)
{
    // size is zeroed first, so an empty vector or a failed allocation leaves the caller with null
    // and 0.
    if (size) *size = 0;
    if (bytes.empty()) return nullptr;
    auto* out = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (!out) return nullptr;
    std::memcpy(out, bytes.data(), bytes.size());
    if (size) *size = bytes.size();
    return out;
}

// Maps a C integer to its mirrored enumeration case, or none for a number without a case. Callers
// report none as an invalid argument.
template <class E> std::optional<E> tag(int value) { return Lumivex::fromRaw<E>(value); }

// The process that used the library first. A child that fork() made from it
// afterwards has copies of its views, cameras and locks, but none of the
// threads that run them (camera queues, engines, timers) and the locks as they
// stood at the fork: a capture there would never see a frame, and a lock a
// thread of the parent held stays held for ever. There the library refuses
// every call that needs any of it.
std::atomic<pid_t> usingProcess{0};
// Keeps the standard error message to one per process, whichever refused call comes first.
std::atomic<bool> refusalExplained{false};

// False in a process made by fork() from one that had used the library (said
// once on standard error); the first call of a process makes it the user.
bool usable()
{
    const pid_t self = ::getpid();
    pid_t user = 0;
    // The exchange succeeds only while no process is recorded. On failure it loads the recorded
    // pid into user, so later calls from the same process still pass, while a forked child has a
    // different pid and is refused.
    if (usingProcess.compare_exchange_strong(user, self) || user == self) return true;
    if (!refusalExplained.exchange(true)) {
        // Written directly: a lock of standard error's stream may have been held
        // by one of the parent's threads at the fork.
        static const char kWhy[] =
            "lumivex: this process was made by fork() from one that had used the library, whose threads do not "
            "exist here; the call is refused (error 20)\n";
        // The write result is ignored, because a failed write leaves nothing further to do.
        ssize_t written = ::write(STDERR_FILENO, kWhy, sizeof kWhy - 1);
        (void)written;
    }
    return false;
}

// Every refusal is reported as methodNotAvailable.
int refused(lumivex_error_t* error) { return fail(error, LumivexError::methodNotAvailable); }

}  // namespace

extern "C" {

const char* lumivex_get_version(void) { return "Quelix Lumivex Library, version 2.14.1 r164989"; }

const char* lumivex_error_description(int64_t code)
{
    // The texts are built once, on the first call, in case order, so a code indexes its text
    // directly. Initialising a function-local static is thread-safe in C++.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (LumivexError e : Lumivex::allCases<LumivexError>()) t.push_back(Lumivex::description(e));
        return t;
    }();
    // An out-of-range code, including a negative one, gives an empty string, never null. The
    // returned pointer stays valid for the life of the process.
    return code >= 0 && code < static_cast<int64_t>(texts.size()) ? texts[static_cast<size_t>(code)].c_str() : "";
}

const char* lumivex_feedback_description(int feedback)
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (auto f : Lumivex::autocaptureFeedbackAllValues()) t.push_back(Lumivex::description(f));
        return t;
    }();
    // Built and bounded the same way, indexed by the feedback's integer value as the feedback
    // callback passes it.
    return feedback >= 0 && feedback < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(feedback)].c_str()
                                                                      : "";
}

const char* lumivex_workflow_state_description(int state)
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (auto s : Lumivex::allCases<Lumivex::WorkflowState>()) t.push_back(Lumivex::description(s));
        return t;
    }();
    // Indexed by the state integer that the workflow-state callback passes.
    return state >= 0 && state < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(state)].c_str() : "";
}

int lumivex_set_static_property_string(int tagValue, const char* value, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    std::optional<Lumivex::StaticPropertyTag> name = tag<Lumivex::StaticPropertyTag>(tagValue);
    // A number without a tag case, or a null value, fails before the view code is reached.
    if (!name || !value) return fail(error, LumivexError::invalidPropertySetting);
    return guarded(
        error, [&] { Lumivex::LumivexView::setStaticPropertyString(*name, value); },
        LumivexError::invalidPropertySetting);
}

lumivex_view_t* lumivex_view_create(void)
{
    if (!usable()) return nullptr;
    try {
        auto* handle = new lumivex_view_s;
        handle->view = Lumivex::LumivexView::create();
        // A host starts a capture only once it listens for its states (else 16).
        handle->view->setWorkflowStateCallback(nullptr);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

void lumivex_view_destroy(lumivex_view_t* view)
{
    if (!usable()) return;
    if (!view) return;
    try {
        // The reference is moved out and the handle deleted first, so destroy receives the last
        // reference held here, and the handle is freed even if destroy throws.
        std::shared_ptr<Lumivex::LumivexView> held = std::move(view->view);
        delete view;
        Lumivex::LumivexView::destroy(std::move(held));
    } catch (...) {}
}

void lumivex_view_layout(lumivex_view_t* view)
{
    if (!usable()) return;
    if (!view) return;
    try {
        // Any exception is swallowed, since the C call has no way to report it.
        view->view->layoutSubviews();
    } catch (...) {}
}

int lumivex_set_string_property(lumivex_view_t* view, int tagValue, const char* value, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    std::optional<Lumivex::PropertyTag> name = tag<Lumivex::PropertyTag>(tagValue);
    if (!view || !name || !value) return fail(error, LumivexError::invalidPropertySetting);
    return guarded(
        error, [&] { view->view->setPropertyString(*name, value); }, LumivexError::invalidPropertySetting);
}

int lumivex_set_bool_property(lumivex_view_t* view, int tagValue, int value, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    std::optional<Lumivex::PropertyTag> name = tag<Lumivex::PropertyTag>(tagValue);
    if (!view || !name) return fail(error, LumivexError::invalidPropertySetting);
    // Any nonzero int counts as true.
    return guarded(
        error, [&] { view->view->setPropertyBool(*name, value != 0); }, LumivexError::invalidPropertySetting);
}

int lumivex_set_double_property(lumivex_view_t* view, int tagValue, double value, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    std::optional<Lumivex::PropertyTag> name = tag<Lumivex::PropertyTag>(tagValue);
    if (!view || !name) return fail(error, LumivexError::invalidPropertySetting);
    return guarded(
        error, [&] { view->view->setPropertyDouble(*name, value); }, LumivexError::invalidPropertySetting);
}

int lumivex_select_workflow(lumivex_view_t* view, const char* workflow, const char* overrideJson,
                            lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    if (!view || !workflow) return fail(error, LumivexError::invalidWorkflow);
    // A null override is passed as none, not as an empty string.
    std::optional<std::string> override = overrideJson ? std::optional<std::string>(overrideJson) : std::nullopt;
    return guarded(
        error, [&] { view->view->selectWorkflow(workflow, override); }, LumivexError::unableToInitializeWorkflow);
}

void lumivex_set_feedback_callback(lumivex_view_t* view, lumivex_feedback_callback callback, void* user)
{
    if (!usable()) return;
    if (!view) return;
    if (!callback) {
        view->view->setFeedbackCallback(nullptr);
        return;
    }
    // The lambda captures the C function and the user pointer by value, and passes the feedback
    // case as its integer.
    view->view->setFeedbackCallback([callback, user](const std::shared_ptr<Lumivex::FeedbackResult>& result) {
        callback(static_cast<int>(result->autocaptureFeedback), user);
    });
}

void lumivex_set_workflow_state_callback(lumivex_view_t* view, lumivex_workflow_state_callback callback, void* user)
{
    if (!usable()) return;
    if (!view) return;
    if (!callback) {
        view->view->setWorkflowStateCallback(nullptr);
        return;
    }
    view->view->setWorkflowStateCallback([callback, user](Lumivex::WorkflowState state, const std::string& data) {
        // data.c_str() points into the string passed to the lambda, so the host must copy the text
        // to keep it after the callback returns.
        callback(static_cast<int>(state), data.c_str(), user);
    });
}

void lumivex_set_device_position_callback(lumivex_view_t* view, lumivex_device_position_callback callback, void* user)
{
    if (!usable()) return;
    if (!view) return;
    if (!callback) {
        view->view->setDevicePositionCallback(nullptr);
        return;
    }
    view->view->setDevicePositionCallback(
        [callback, user](double position, bool inPosition) { callback(position, inPosition ? 1 : 0, user); });
}

int lumivex_start(lumivex_view_t* view, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    if (!view) return fail(error, LumivexError::invalidWorkflow);
    return guarded(
        error, [&] { view->view->start(); }, LumivexError::unableToInitializeWorkflow);
}

int lumivex_stop(lumivex_view_t* view, lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    // A null view counts as already stopped and succeeds.
    if (!view) return 1;
    // Refused (1) only while the capture's end state is being reported on another
    // thread: it has ended, and its end state reaches the host.
    return guarded(
        error, [&] { view->view->stop(); }, LumivexError::workflowInProgress);
}

int lumivex_get_region_of_interest(lumivex_view_t* view, double* x, double* y, double* width, double* height,
                                   lumivex_error_t* error)
{
    if (!usable()) return refused(error);
    if (!view) return fail(error, LumivexError::regionOfInterestNotAvailable);
    return guarded(
        error,
        [&] {
            // Each out pointer may be null, and only the given ones are written.
            Lumivex::Rect4 r = view->view->getRegionOfInterest();
            if (x) *x = r.x;
            if (y) *y = r.y;
            if (width) *width = r.width;
            if (height) *height = r.height;
        },
        LumivexError::regionOfInterestNotAvailable);
}

char* lumivex_get_server_package(lumivex_view_t* view, lumivex_error_t* error)
{
    if (!usable()) {
        refused(error);
        return nullptr;
    }
    if (!view) {
        fail(error, LumivexError::serverPackageNotAvailable);
        return nullptr;
    }
    char* text = nullptr;
    // guarded's return value is ignored here. text stays null when any step throws, and the error
    // object then holds the code.
    guarded(
        error, [&] { text = copyText(Quelix::JsonUtil::ToString(view->view->getServerPackage())); },
        LumivexError::serverPackageNotAvailable);
    return text;
}

char* lumivex_get_encrypted_server_package(lumivex_view_t* view, int type, const char* key, lumivex_error_t* error)
{
    if (!usable()) {
        refused(error);
        return nullptr;
    }
    std::optional<Lumivex::EncryptionType> kind = tag<Lumivex::EncryptionType>(type);
    // An unknown encryption type, a null key or a null view all report encryptionInfoNotValid.
    // Failures inside the encryption itself report couldNotEncryptServerPackage.
    if (!view || !kind || !key) {
        fail(error, LumivexError::encryptionInfoNotValid);
        return nullptr;
    }
    char* text = nullptr;
    guarded(
        error, [&] { text = copyText(Quelix::JsonUtil::ToString(view->view->getEncryptedServerPackage(*kind, key))); },
        LumivexError::couldNotEncryptServerPackage);
    return text;
}

unsigned char* lumivex_get_captured_image(lumivex_view_t* view, size_t* size, lumivex_error_t* error)
{
    if (size) *size = 0;
    if (!usable()) {
        refused(error);
        return nullptr;
    }
    if (!view) {
        fail(error, LumivexError::imageNotAvailable);
        return nullptr;
    }
    unsigned char* bytes = nullptr;
    guarded(
        error,
        [&] {
            std::vector<uint8_t> png =
                Lumivex::ImageConversion::convertUIImageToPNGBytes(view->view->getCapturedImage());
            // An empty PNG is thrown as imageNotAvailable, so it reaches the error object through
            // guarded instead of returning null with no error.
            if (png.empty()) throw Lumivex::LumivexException(LumivexError::imageNotAvailable);
            bytes = copyBytes(png, size);
        },
        LumivexError::imageNotAvailable);
    return bytes;
}

int lumivex_get_liveness_decision(lumivex_view_t*, lumivex_error_t* error)
{
    // Fails with functionNotAvailable for any view, including null, and without checking usable().
    fail(error, LumivexError::functionNotAvailable);
    return LUMIVEX_LIVENESS_ERROR;
}

int64_t lumivex_view_frames_seen(lumivex_view_t* view)
{
    // Gives 0 for a null view or a refused process. This call has no exception guard.
    return view && usable() ? view->view->viewModel()->framesSeen() : 0;
}

int64_t lumivex_view_frames_sent(lumivex_view_t* view)
{
    if (!view || !usable()) return 0;
    try {
        // Counts the frames of the stored request. It gives 0 when no request is stored or
        // anything throws.
        std::optional<Lumivex::AnalyzeVideoRequest> request = view->view->viewModel()->storedRequest();
        return request ? static_cast<int64_t>(request->workflowData.frames.size()) : 0;
    } catch (...) {
        return 0;
    }
}

unsigned char* lumivex_view_render_png(lumivex_view_t* view, size_t* size)
{
    if (size) *size = 0;
    if (!usable()) return nullptr;
    if (!view) return nullptr;
    try {
        // An empty encoding leaves size at 0 and returns null, because copyBytes does not allocate
        // for it.
        return copyBytes(Lumivex::ImageConversion::convertUIImageToPNGBytes(view->view->render()), size);
    } catch (...) {
        return nullptr;
    }
}

void lumivex_run_main_queue(double seconds)
{
    if (!usable()) return;
    try {
        // runUntil takes NaN and negative times as 0 and caps the longest.
        Platform::MainQueue::shared().runUntil([] { return false; }, seconds);
    } catch (...) {}
}

int lumivex_platform_set_camera(int position, const char* source)
{
    if (!usable()) return 0;
    // Every refusal says why on standard error: the call itself only answers yes or no.
    if (!source || (position != 1 && position != 2)) {
        std::fprintf(stderr, "lumivex_platform_set_camera: %s\n",
                     !source ? "no source" : "the position is neither 1 (back) nor 2 (front)");
        return 0;
    }
    try {
        std::string text(source);
        std::shared_ptr<Platform::FrameSource> frames;
        // rfind(prefix, 0) == 0 tests for a prefix, and substr drops it by its length (10, 6 or
        // 4). "video:clip.mov" becomes "clip.mov".
        if (text.rfind("synthetic:", 0) == 0)
            frames = std::make_shared<Platform::SyntheticSource>(text.substr(10));
        else if (text.rfind("video:", 0) == 0)
            frames = std::make_shared<Platform::VideoFileSource>(text.substr(6));
        else if (text.rfind("dir:", 0) == 0)
            frames = std::make_shared<Platform::ImageFolderSource>(text.substr(4));
        else
            throw std::invalid_argument("unknown source \"" + text + "\" (synthetic:PHOTO, video:FILE or dir:FOLDER)");
        Platform::CaptureDevice::Description description;
        description.position =
            position == 1 ? Platform::CaptureDevicePosition::back : Platform::CaptureDevicePosition::front;
        // Position 1 is the back camera and the only one given a torch. Position 2 is the front
        // camera.
        description.uniqueID = position == 1 ? "back" : "front";
        description.hasTorch = position == 1;
        auto device = std::make_shared<Platform::CaptureDevice>(description, frames);
        // The registry is changed under its mutex. Any device already at this position is erased
        // first, so after the call each position has at most one device.
        std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
        auto& registry = Platform::CaptureDevice::registry();
        for (auto it = registry.begin(); it != registry.end();) {
            if ((*it)->position() == description.position)
                it = registry.erase(it);
            else
                ++it;
        }
        registry.push_back(device);
        return 1;
    } catch (const std::exception& e) {
        // An unknown source, an unreadable file, or the frame-reading module missing.
        std::fprintf(stderr, "lumivex_platform_set_camera: %s\n", e.what());
        return 0;
    } catch (...) {
        return 0;
    }
}

void lumivex_platform_set_main_bundle(const char* folder)
{
    if (!usable()) return;
    if (!folder) return;
    try {
        Platform::Bundle::setMainFolder(folder);
    } catch (...) {}
}

// Releases any string or byte array the library returned. It takes null like std::free.
void lumivex_free(void* pointer) { std::free(pointer); }

}  // extern "C"
