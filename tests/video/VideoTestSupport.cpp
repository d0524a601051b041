/*
 * Routes the engine's three host callbacks into a Recorder: Listen registers OnPreview, OnCapture
 * and OnStatus with the recorder as the user pointer. Each callback copies what the engine reports
 * into a Delivery or a status entry, then appends it and wakes the waiters on `changed` under the
 * recorder's lock. Listen must run before frames flow, because it sets recorder.video, which
 * deliver passes back to every engine query.
 */
#include "VideoTestSupport.h"

#include "video/AnalysisResults.h"

namespace videotest {

namespace {

// Reads every field from the results before they may be destroyed, since a destroyed handle can no
// longer be queried.
void deliver(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user, bool capture)
{
    Recorder& r = *static_cast<Recorder*>(user);
    Recorder::Delivery d;
    d.camera = camera;
    d.results = results;
    d.frame_number = frame;
    d.status = qx_video_results_get_autocapture_status(r.video, results);
    uint64_t count = 0;
    const qx_video_autocapture_feedback_t* feedback =
        qx_video_results_get_autocapture_feedback(r.video, results, &count);
    // A null feedback pointer yields an empty list whatever count says.
    for (uint64_t i = 0; feedback && i < count; ++i) d.feedback.push_back(feedback[i]);
    qx_drevant_t* drevant = qx_video_results_get_drevant(r.video, results);
    // -1 marks results that carry no face-quality handle, which is distinct from a search that
    // found 0 faces.
    d.faces = drevant ? qx_drevant_get_face_count(drevant) : -1;
    d.camera_status = qx_video_camera_get_status(r.video, camera);
    // The handle is the results object itself.
    const auto* object = reinterpret_cast<const Quelix::VideoApi::AnalysisResults*>(results);
    d.frame_counter = object->frame_counter();
    d.findings_counter = object->findings_counter();
    d.preview = object->preview();
    d.analysis_id = object->analysis_id();
    d.timestamp = object->timestamp();
    d.thread = std::this_thread::get_id();
    // The hook runs before the results are destroyed and outside the lock, so it can still read
    // the results and call PreviewCount or WaitFor without deadlocking.
    if (r.on_delivery) r.on_delivery(r, d, capture);
    // Unless keep_results is set, the stored d.results afterwards names destroyed results and is
    // only good for comparing pointers.
    if (!r.keep_results) qx_video_results_destroy(r.video, results);
    std::lock_guard<std::mutex> hold(r.lock);
    // Counted even when store is false, so a test can wait on delivered alone.
    ++r.delivered;
    if (r.store) (capture ? r.captures : r.previews).push_back(d);
    r.changed.notify_all();
}

}  // namespace

void OnPreview(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user)
{
    deliver(camera, results, frame, user, false);
}

void OnCapture(qx_video_camera_t* camera, qx_video_results_t* results, int32_t frame, void* user)
{
    deliver(camera, results, frame, user, true);
}

void OnStatus(qx_video_camera_t*, qx_video_device_status_t status, void* user)
{
    Recorder& r = *static_cast<Recorder*>(user);
    // Like on_delivery, the hook runs before the lock is taken.
    if (r.on_status) r.on_status(r, status);
    std::lock_guard<std::mutex> hold(r.lock);
    r.statuses.push_back(status);
    r.status_threads.push_back(std::this_thread::get_id());
    r.changed.notify_all();
}

void Listen(qx_video_t* video, Recorder& recorder)
{
    recorder.video = video;
    qx_video_set_preview_callback(video, OnPreview, &recorder);
    qx_video_set_capture_callback(video, OnCapture, &recorder);
    qx_video_set_device_status_callback(video, OnStatus, &recorder);
}

}  // namespace videotest
