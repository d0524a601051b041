// The public view: the one object a host uses. It owns the camera image view and
// the session controller, forwards every public operation to the controller and
// carries out the controller's brightness requests on the main queue. A failing
// operation throws one LumivexException (see PublicVocabulary.h); the error-out
// forms live in the C interface (include/lumivex.h).
//
// The view also draws what the screen shows into an image (render()): the camera
// preview turned upright, the outline where the face is expected and the last
// feedback text.
//
// Thread safety: the host calls the operations from its (main) thread; the
// callbacks run on the threads that report (see LumivexViewModel.h).
#pragma once

#include "Lumivex/LumivexViewModel.h"

#include <atomic>
#include <memory>

namespace Lumivex {

class LumivexView : public BrightnessDelegate, public std::enable_shared_from_this<LumivexView> {
public:
    // The view's frame becomes the main screen's bounds whatever `frame` says.
    static std::shared_ptr<LumivexView> create(Rect4 frame = Rect4(),
                                               CaptureEnvironment environment = CaptureEnvironment());
    ~LumivexView() override;
    // The host lets the view go: the capture stops at once and no callback of the
    // view is called any more; the objects themselves go when the last operation
    // that holds them has returned (a destroy from the "workflowPreparing"
    // callback inside start: that start, which then starts nothing). Safe from
    // inside any of the view's callbacks.
    static void destroy(std::shared_ptr<LumivexView> view);

    static std::string getVersion() { return LumivexViewModel::getVersion(); }
    static void setStaticPropertyString(StaticPropertyTag name, const std::string& value)
    {
        LumivexViewModel::setStaticPropertyString(name, value);
    }
    void setPropertyString(PropertyTag name, const std::string& value) { model_->setPropertyString(name, value); }
    void setPropertyBool(PropertyTag name, bool value) { model_->setPropertyBool(name, value); }
    void setPropertyDouble(PropertyTag name, double value) { model_->setPropertyDouble(name, value); }
    void selectWorkflow(const std::string& workflow,
                        const std::optional<std::string>& overrideParametersJson = std::nullopt)
    {
        model_->selectWorkflow(workflow, overrideParametersJson);
    }
    void setFeedbackCallback(LumivexViewModel::FeedbackCallback callback)
    {
        model_->setFeedbackCallback(std::move(callback));
    }
    void setWorkflowStateCallback(LumivexViewModel::WorkflowStateCallback callback)
    {
        model_->setWorkflowStateCallback(std::move(callback));
    }
    void setDevicePositionCallback(LumivexViewModel::DevicePositionCallback callback)
    {
        model_->setDevicePositionCallback(std::move(callback));
    }
    Rect4 getRegionOfInterest() const { return model_->getRegionOfInterest(); }
    void start();
    void stop();
    Json::Value getServerPackage() { return model_->getServerPackage(); }
    Json::Value getEncryptedServerPackage(EncryptionType type, const std::string& key)
    {
        return model_->getEncryptedServerPackage(type, key);
    }
    Platform::Image getCapturedImage() const { return model_->getCapturedImage(); }
    LivenessDecision getLivenessDecision() const { throw LumivexException(LumivexError::functionNotAvailable); }

    // The platform's layout pass.
    void layoutSubviews();
    // BrightnessDelegate: queues the change on the main queue and returns.
    void setScreenBrightness(double brightness, bool wantsSoftwareDimming,
                             std::optional<double> originalBrightness) override;

    // What the screen shows now, as a BGRA image of the view's size.
    Platform::Image render() const;

    Rect4 frame() const { return frame_; }
    bool isWorkflowRunning() const { return isWorkflowRunning_.load(); }
    const std::shared_ptr<Platform::View>& cameraImageView() const { return cameraImageView_; }
    const std::shared_ptr<Platform::View>& platformView() const { return view_; }
    const std::shared_ptr<LumivexViewModel>& viewModel() const { return model_; }

private:
    explicit LumivexView(CaptureEnvironment environment);

    Platform::Queue* mainQueue_;
    Rect4 frame_;
    std::shared_ptr<Platform::View> view_ = std::make_shared<Platform::View>();
    std::shared_ptr<Platform::View> cameraImageView_ = std::make_shared<Platform::View>();
    std::shared_ptr<LumivexViewModel> model_;
    std::atomic<bool> isWorkflowRunning_{false};
};

}  // namespace Lumivex
