// Capture demo host: selects a workflow on the capture view, runs one capture
// with a camera of the platform stand-in and writes the server package.
//
//   lumivex_capture_demo [--workflow standard|brightness|smile|JSON]
//                        [--camera synthetic:PHOTO | video:FILE | dir:DIR]
//                        [--package out.json] [--encrypt-with public.pem]
//                        [--preview-dir DIR] [--timeout SECONDS]
//                        [--face-model Lightweight|"High Accuracy"] [--user NAME]
//
// It prints the workflow states and the feedback as they happen, then a summary
// (frames seen, frames sent, time to capture). Exit 0 when the capture completes,
// 3 when it timed out (the package is written all the same), 1 on an error. The
// arguments, the key file and the output paths are checked before the capture
// starts: a bad one stops the demo with a message and nothing written. The
// package replaces an earlier file only when it is whole (written beside it, then
// renamed onto it; a package path that is a symbolic link is written through the
// link: the file it points to gets the package and the link stays). --preview-dir
// saves what the view shows (camera preview, face outline, feedback) as PNG
// pictures, one per state change and a few per second (drawn on the main loop,
// written by a thread of their own), after removing the pictures an earlier run
// left there, once the capture started (a camera, face model or workflow that is
// refused leaves them). The line "== capture: ..." is printed once
// the arguments are accepted, before the camera source, the face model and the
// workflow are tried: --help and a refused argument print none, a refused camera,
// face model or workflow is reported after it (with the face models there are, the
// catalogue's workflows or what the settings object lacks). --help lists the defaults.
#include "lumivex.h"
#include "options.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Host {
    std::mutex mutex;
    int lastState = -1;
    int lastFeedback = -1;
    bool ended = false;
    int endState = -1;
    int statesSinceSave = 0;
};

void onState(int state, const char* data, void* user)
{
    auto* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    if (state != host->lastState || (data && *data))
        std::printf("state    %-26s%s%s\n", lumivex_workflow_state_description(state), data && *data ? " " : "",
                    data ? data : "");
    if (state == LUMIVEX_WORKFLOW_SENSOR_ERROR)
        std::printf("         the position sensor stopped; the capture goes on until its end state\n");
    host->lastState = state;
    ++host->statesSinceSave;
    if (state == LUMIVEX_WORKFLOW_COMPLETE || state == LUMIVEX_WORKFLOW_TIMED_OUT ||
        state == LUMIVEX_WORKFLOW_ABORTED) {
        host->ended = true;
        host->endState = state;
    }
    std::fflush(stdout);
}

void onFeedback(int feedback, void* user)
{
    auto* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    if (feedback != host->lastFeedback) std::printf("feedback %s\n", lumivex_feedback_description(feedback));
    host->lastFeedback = feedback;
    std::fflush(stdout);
}

// Writes the preview pictures on a thread of its own. Each picture is written to
// a new file, flushed to the disk and renamed (writeFileReplacing), which can take
// seconds on a busy machine; the main loop must meanwhile go on running the view's
// main queue, where the position check handles its readings: a pause of about a
// second there ends the check for the capture, which then never gets in position
// (lumivex.h). After the first failure no more pictures are written.
class PictureWriter {
public:
    PictureWriter() : thread_([this] { run(); }) {}
    ~PictureWriter() { finish(); }

    void write(std::string path, std::vector<unsigned char> png)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return;
        pending_.emplace_back(std::move(path), std::move(png));
        changed_.notify_one();
    }
    // Writes what is queued, then ends the thread.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            changed_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return done_ || !pending_.empty(); });
            if (pending_.empty()) return;
            std::pair<std::string, std::vector<unsigned char>> next = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            std::string why;
            const bool written = demo::writeFileReplacing(next.first, next.second.data(), next.second.size(), why);
            lock.lock();
            if (!written && !failed_) {
                failed_ = true;
                pending_.clear();
                std::fprintf(stderr, "warning: %s; no more pictures are saved\n", why.c_str());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::vector<unsigned char>>> pending_;
    bool done_ = false;
    bool failed_ = false;
    std::thread thread_;
};

int fail(const std::string& what, const lumivex_error_t& error)
{
    std::fprintf(stderr, "error: %s: %s (%lld)\n", what.c_str(), lumivex_error_description(error.code),
                 static_cast<long long>(error.code));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    demo::Options options;
    std::string problem;
    if (!demo::parseArguments(argc, argv, options, problem)) {
        std::fprintf(stderr, "error: %s\n%s", problem.c_str(), demo::usage(LUMIVEX_SAMPLE_PHOTO).c_str());
        return 1;
    }
    if (options.help) {
        std::printf("%s", demo::usage(LUMIVEX_SAMPLE_PHOTO).c_str());
        return 0;
    }
    const std::string workflow = options.workflow, packagePath = options.packagePath, keyPath = options.keyPath,
                      previewDir = options.previewDir, faceModel = options.faceModel, user = options.user;
    const std::string camera =
        options.camera.empty() ? std::string("synthetic:") + LUMIVEX_SAMPLE_PHOTO : options.camera;
    const double timeout = options.timeout;
    // Everything the end of the capture needs is checked before it starts.
    std::string key;
    if (!keyPath.empty()) {
        std::optional<std::string> pem = demo::readPublicKey(keyPath, problem);
        if (!pem) {
            std::fprintf(stderr, "error: %s\n", problem.c_str());
            return 1;
        }
        key = *pem;
    }
    if (!demo::canWriteFile(packagePath, problem) ||
        (!previewDir.empty() && !demo::preparePreviewDir(previewDir, problem))) {
        std::fprintf(stderr, "error: %s\n", problem.c_str());
        return 1;
    }

    // The arguments are good: the capture is tried from here on.
    const std::string label = demo::workflowLabel(workflow);  // a name in quotes, or "(a settings object)"
    std::printf("== capture: workflow %s, camera %s\n", label[0] == '"' ? workflow.c_str() : label.c_str(),
                options.camera.empty() ? "skimage's astronaut on the synthetic camera" : camera.c_str());
    std::printf("%s\n", lumivex_get_version());
    lumivex_platform_set_main_bundle(LUMIVEX_DEMO_BUNDLE);
    if (!lumivex_platform_set_camera(2, camera.c_str())) {
        std::fprintf(stderr, "error: cannot open the camera source %s\n", camera.c_str());
        return 1;
    }
    lumivex_error_t error{nullptr, 0};
    if (!lumivex_set_static_property_string(LUMIVEX_STATIC_PROPERTY_FACE_MODEL, faceModel.c_str(), &error)) {
        const int status = fail("face model " + faceModel, error);
        const std::string why = demo::faceModelProblem(faceModel, error.code, LUMIVEX_DEMO_BUNDLE);
        if (!why.empty()) std::fprintf(stderr, "       %s\n", why.c_str());
        return status;
    }
    lumivex_view_t* view = lumivex_view_create();
    if (!view) {
        std::fprintf(stderr, "error: the view cannot be made\n");
        return 1;
    }
    Host host;
    lumivex_set_workflow_state_callback(view, onState, &host);
    lumivex_set_feedback_callback(view, onFeedback, &host);
    lumivex_view_layout(view);
    int status = 0;
    if (!lumivex_set_string_property(view, LUMIVEX_PROPERTY_USERNAME, user.c_str(), &error) ||
        !lumivex_set_double_property(view, LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, timeout, &error)) {
        status = fail("properties", error);
    } else if (!lumivex_select_workflow(view, workflow.c_str(), nullptr, &error)) {
        status = fail("workflow " + demo::workflowLabel(workflow), error);
        std::string why = demo::workflowProblem(workflow, error.code, demo::catalogueNames(LUMIVEX_DEMO_CATALOGUE));
        if (!why.empty()) std::fprintf(stderr, "       %s\n", why.c_str());
    } else {
        std::printf("workflow %s, camera %s\n", demo::workflowLabel(workflow).c_str(), camera.c_str());
        auto started = std::chrono::steady_clock::now();
        if (!lumivex_start(view, &error)) {
            status = fail("start", error);
        } else {
            // The capture runs: the earlier run's pictures make way for this one's
            // (a run refused before this point leaves them).
            if (!previewDir.empty()) demo::clearPictures(previewDir);
            std::optional<PictureWriter> pictures;
            if (!previewDir.empty()) pictures.emplace();
            int saved = 0;
            auto lastSave = started;
            // The host's main loop: the view's main-queue work runs here.
            for (;;) {
                lumivex_run_main_queue(0.05);
                bool ended, save = false;
                {
                    std::lock_guard<std::mutex> lock(host.mutex);
                    ended = host.ended;
                    if (host.statesSinceSave > 0) {
                        host.statesSinceSave = 0;
                        save = true;
                    }
                }
                auto now = std::chrono::steady_clock::now();
                if (pictures && (save || now - lastSave > std::chrono::milliseconds(400) || ended)) {
                    // Drawn here, on the view's thread; written by the picture writer.
                    size_t size = 0;
                    unsigned char* png = lumivex_view_render_png(view, &size);
                    if (png) {
                        char name[64];
                        std::snprintf(name, sizeof name, "/preview_%04d.png", ++saved);
                        pictures->write(previewDir + name, std::vector<unsigned char>(png, png + size));
                    }
                    lumivex_free(png);
                    lastSave = now;
                }
                if (ended) break;
                if (now - started > std::chrono::duration<double>(timeout + 120)) {
                    std::fprintf(stderr, "error: the capture did not end\n");
                    status = 1;
                    break;
                }
            }
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (pictures) pictures->finish();  // every picture is on the disk before the summary
            if (status == 0 && host.endState == LUMIVEX_WORKFLOW_ABORTED) {
                std::fprintf(stderr, "error: the workflow was aborted\n");
                status = 1;
            } else if (status == 0) {
                char* text = keyPath.empty() ? lumivex_get_server_package(view, &error)
                                             : lumivex_get_encrypted_server_package(
                                                   view, LUMIVEX_ENCRYPTION_RSA_AES_256_CBC, key.c_str(), &error);
                if (!text) {
                    status = fail("package", error);
                } else {
                    std::string package(text);
                    lumivex_free(text);
                    std::string why;
                    if (!demo::writeFileReplacing(packagePath, package.data(), package.size(), why)) {
                        std::fprintf(stderr, "error: %s\n", why.c_str());
                        status = 1;
                    } else {
                        std::printf("summary: frames seen %lld, frames sent %lld, time to capture %.2f s\n",
                                    static_cast<long long>(lumivex_view_frames_seen(view)),
                                    static_cast<long long>(lumivex_view_frames_sent(view)), seconds);
                        std::printf("package: %s%s\n", packagePath.c_str(), keyPath.empty() ? "" : " (sealed)");
                        if (!previewDir.empty()) std::printf("pictures: %s\n", previewDir.c_str());
                        if (host.endState == LUMIVEX_WORKFLOW_TIMED_OUT) {
                            std::printf("the capture timed out\n");
                            status = 3;
                        }
                    }
                }
            }
        }
    }
    lumivex_stop(view, nullptr);
    lumivex_view_destroy(view);
    return status;
}
