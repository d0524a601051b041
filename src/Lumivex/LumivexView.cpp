/*
 * Builds the host-facing view over the main screen, hands all capture work to the LumivexViewModel
 * made in create(), and serves as that model's brightness delegate. The model calls
 * setScreenBrightness from its own threads. The change is queued on the main queue: it switches
 * the torch for the back camera, or the background colour, preview visibility, software dimming
 * and screen brightness for the front one. render() takes one snapshot of the model's preview
 * state and draws the background colour, the upright frame, the face outline and two status lines
 * into a BGRA image. Only create() sets model_, so every other member needs a view made by it.
 */
#include "Lumivex/LumivexView.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace Lumivex {

std::shared_ptr<LumivexView> LumivexView::create(Rect4, CaptureEnvironment environment)
{
    std::shared_ptr<LumivexView> view(new LumivexView(environment));
    Platform::ViewRect bounds = Platform::Screen::main().bounds();
    view->frame_ = {bounds.x, bounds.y, bounds.width, bounds.height};
    view->view_->frame = bounds;
    view->view_->backgroundColor = "black";
    view->cameraImageView_->superview = view->view_;
    // The model gets the screen-sized frame set just above, and the same image view whose
    // visibility setScreenBrightness and render() use.
    view->model_ = LumivexViewModel::create(view->frame_, view->cameraImageView_, environment);
    // The shared pointer converts to the weak one the model stores, so the model never keeps the
    // view alive.
    view->model_->setBrightnessDelegate(view);
    return view;
}

LumivexView::LumivexView(CaptureEnvironment environment)
    : mainQueue_(environment.mainQueue ? environment.mainQueue : &Platform::MainQueue::shared())
{}

LumivexView::~LumivexView()
{
    // The destructor and destroy end the capture the same way. shutdown() returns early once it
    // has run, so a destroy followed by the destructor releases the model only once.
    if (model_) model_->shutdown();
}

void LumivexView::destroy(std::shared_ptr<LumivexView> view)
{
    if (view && view->model_) view->model_->shutdown();
}

void LumivexView::start()
{
    // The host may let the view go from the "workflowPreparing" callback that start
    // reports: the view (and with it the capture) goes when start has returned.
    std::shared_ptr<LumivexView> keep = weak_from_this().lock();
    model_->start();
    isWorkflowRunning_ = true;
}

void LumivexView::stop()
{
    model_->stop();
    isWorkflowRunning_ = false;
}

void LumivexView::layoutSubviews() { model_->updateCameraView(frame_, true); }

void LumivexView::setScreenBrightness(double brightness, bool wantsSoftwareDimming, std::optional<double> original)
{
    std::weak_ptr<LumivexView> weak = weak_from_this();
    // Only the weak pointer is captured. A view let go before the block runs changes nothing on
    // screen.
    mainQueue_->async([weak, brightness, wantsSoftwareDimming, original] {
        std::shared_ptr<LumivexView> self = weak.lock();
        if (!self || !self->model_) return;
        Platform::Screen& screen = Platform::Screen::main();
        Platform::CaptureDevicePosition position = self->model_->cameraPosition();
        std::shared_ptr<IOSCamera> camera = self->model_->camera();
        const bool front = position == Platform::CaptureDevicePosition::front;
        const bool back = position == Platform::CaptureDevicePosition::back;
        auto colour = [&](const char* c) {
            self->view_->backgroundColor = c;
            if (self->view_->superview) self->view_->superview->backgroundColor = c;
        };
        // The values 1 and 0 are the bright and dark requests of the challenge. Any other value
        // changes the torch or colours only when it equals the saved original, which marks the
        // reset.
        if (brightness == 1) {
            if (back) {
                if (camera) camera->flashOn();
            } else if (front) {
                colour("white");
                screen.setWantsSoftwareDimming(true);
                self->cameraImageView_->isHidden = true;
            }
        } else if (brightness == 0) {
            if (back) {
                if (camera) camera->flashOff();
            } else if (front) {
                self->cameraImageView_->isHidden = true;
                colour("black");
                screen.setWantsSoftwareDimming(true);
            }
        } else if (original && brightness == *original) {
            if (back) {
                if (camera) camera->flashOff();
            } else if (front) {
                colour("black");
                screen.setWantsSoftwareDimming(wantsSoftwareDimming);
                self->cameraImageView_->isHidden = false;
            }
        }
        // The back camera's apply step leaves the torch as the request step set it.
        if (front) screen.setBrightness(brightness);
    });
}

Platform::Image LumivexView::render() const
{
    // The size is at least 1 so that the canvas and the scale below never divide by zero.
    const int width = std::max(1, static_cast<int>(frame_.width));
    const int height = std::max(1, static_cast<int>(frame_.height));
    LumivexViewModel::PreviewState state = model_->previewState();
    // The flash background set by setScreenBrightness also shows in the rendered image.
    const bool white = view_->backgroundColor == "white";
    cv::Mat canvas(height, width, CV_8UC4, white ? cv::Scalar(255, 255, 255, 255) : cv::Scalar(0, 0, 0, 255));
    if (state.frame && !cameraImageView_->isHidden && !state.frame->empty()) {
        // The camera's landscape frame, turned upright, scaled to fill the view.
        cv::Mat frame(state.frame->height(), state.frame->width(), CV_8UC4,
                      const_cast<uint8_t*>(state.frame->bgra().data()));
        cv::Mat upright;
        cv::rotate(frame, upright, cv::ROTATE_90_CLOCKWISE);
        // The larger ratio fills the view and crops the rest. For example, a 390x844 view and a
        // 640x480 frame, upright 480x640, give max(0.8125, 1.31875), scaled 633x844, cropped from
        // x=121, y=0.
        double scale = std::max(double(width) / upright.cols, double(height) / upright.rows);
        cv::Mat scaled;
        cv::resize(upright, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        int x = std::max(0, (scaled.cols - width) / 2), y = std::max(0, (scaled.rows - height) / 2);
        scaled(cv::Rect(x, y, std::min(width, scaled.cols), std::min(height, scaled.rows)))
            .copyTo(canvas(cv::Rect(0, 0, std::min(width, scaled.cols), std::min(height, scaled.rows))));
    }
    if (state.regionOfInterest && state.regionOfInterest->width > 0 && state.regionOfInterest->height > 0) {
        const Rect4& r = *state.regionOfInterest;
        // The ellipse is inscribed in the region of interest, which is already in view
        // coordinates.
        cv::Point centre(static_cast<int>(r.x + r.width / 2), static_cast<int>(r.y + r.height / 2));
        cv::Size axes(static_cast<int>(r.width / 2), static_cast<int>(r.height / 2));
        bool compliant = state.feedback && *state.feedback == AutocaptureFeedback::COMPLIANT_IMAGE;
        cv::ellipse(canvas, centre, axes, 0, 0, 360,
                    compliant ? cv::Scalar(0, 200, 0, 255) : cv::Scalar(255, 255, 255, 255), 2, cv::LINE_AA);
    }
    std::string text = state.feedback ? description(*state.feedback) : std::string();
    std::string stateText = description(state.state);
    // The bottom 44-pixel bar holds the feedback line at y-26 and the state line at y-8.
    cv::rectangle(canvas, cv::Rect(0, height - 44, width, 44), cv::Scalar(40, 40, 40, 255), cv::FILLED);
    cv::putText(canvas, text, cv::Point(8, height - 26), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(255, 255, 255, 255),
                1, cv::LINE_AA);
    cv::putText(canvas, stateText, cv::Point(8, height - 8), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(180, 220, 255, 255), 1, cv::LINE_AA);
    // The canvas was allocated here in one block, so its bytes are total()*4 contiguous BGRA.
    std::vector<uint8_t> bytes(canvas.data, canvas.data + canvas.total() * 4);
    return Platform::Image(width, height, std::move(bytes));
}

}  // namespace Lumivex
