// Whole captures through the public view over the real engines: the platform
// camera films a packaged photo (python3-skimage's astronaut, moved a little
// every frame), a video file or a folder made from it; the view guides, collects
// and builds the server package. The package is checked with independent tools:
// djpeg decodes every frame, libjpeg's coefficient reader shows that stamping
// changed only luma DC values of the watermark's MCUs, and the openssl command
// line opens the sealed key and decrypts the package.
#include "ClockedHost.h"
#include "Lumivex/LumivexView.h"
#include "core/Base64.h"
#include "lumivex.h"
#include "package/Watermark.h"
#include "qx_drevant.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <jpeglib.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace Lumivex;
namespace fs = std::filesystem;

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char* kNoFace = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

fs::path scratch()
{
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("lumivex_capture_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

std::string bytesOf(const std::string& base64)
{
    Quelix::ByteVectorPtr bytes = Quelix::Base64Decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void setFrontCamera(std::shared_ptr<Platform::FrameSource> source)
{
    Platform::CaptureDevice::Description front;
    front.uniqueID = "front";
    std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
    Platform::CaptureDevice::registry() = {std::make_shared<Platform::CaptureDevice>(front, std::move(source))};
}

// What the host's callbacks saw.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<WorkflowState, std::string>> states;
    std::vector<AutocaptureFeedback> feedback;
    bool ended() const
    {
        for (const auto& s : states)
            if (s.first == WorkflowState::workflowComplete || s.first == WorkflowState::workflowTimedOut ||
                s.first == WorkflowState::workflowAborted)
                return true;
        return false;
    }
    bool sawFeedback(AutocaptureFeedback f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(feedback.begin(), feedback.end(), f) != feedback.end();
    }
    std::vector<WorkflowState> stateList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<WorkflowState> list;
        for (const auto& s : states) list.push_back(s.first);
        return list;
    }
};

std::shared_ptr<LumivexView> makeView(const std::shared_ptr<Recorder>& recorder,
                                      CaptureEnvironment environment = CaptureEnvironment())
{
    std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), std::move(environment));
    view->setWorkflowStateCallback([recorder](WorkflowState state, const std::string& data) {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->states.emplace_back(state, data);
    });
    view->setFeedbackCallback([recorder](const std::shared_ptr<FeedbackResult>& result) {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->feedback.push_back(result->autocaptureFeedback);
    });
    view->layoutSubviews();
    return view;
}

// Waits (without pumping) until `done`; false when `seconds` of real time pass
// first: a bound for another thread that would never get there, not a speed
// requirement.
bool waitUntil(const std::function<bool()>& done, double seconds = 600)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Pumps the main queue (the host's main loop) until `done` or `seconds` pass.
bool pumpUntil(const std::function<bool()>& done, double seconds)
{
    return Platform::MainQueue::shared().runUntil(done, seconds);
}

using Host = test::ClockedHost;
using test::awaitEngine;

bool endedOf(const std::shared_ptr<Recorder>& recorder)
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    return recorder->ended();
}

bool sawState(const std::shared_ptr<Recorder>& recorder, WorkflowState state)
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    for (const auto& s : recorder->states)
        if (s.first == state) return true;
    return false;
}

// A whole capture of `workflow` with a fresh view on a host of its own; the view
// stays for the checks.
struct Capture {
    std::unique_ptr<Host> host = std::make_unique<Host>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view;  // goes before its host
    bool ended = false;
    double seconds = 0;  // clock time from start to the end state
};

Capture captureWith(std::shared_ptr<Platform::FrameSource> source, const std::string& workflow, double timeout = 0,
                    double step = 0.1)
{
    setFrontCamera(std::move(source));
    Capture c;
    c.view = makeView(c.recorder, c.host->environment());
    c.view->setPropertyString(PropertyTag::username, "demo user");
    if (timeout > 0) c.view->setPropertyDouble(PropertyTag::captureTimeout, timeout);
    c.view->selectWorkflow(workflow);
    const double started = c.host->clock.uptime();
    c.view->start();
    std::shared_ptr<Recorder> recorder = c.recorder;
    // Ten frames a second of clock time by default: the engines' work per frame,
    // not the clock, sets how long a capture takes.
    c.ended = c.host->runUntil(
        c.view, [recorder] { return endedOf(recorder); }, step);
    c.seconds = c.host->clock.uptime() - started;
    return c;
}

// Still frontal head-and-shoulders portraits of 600 x 512, made from faces of the
// packaged group photos (libdlib19.1's examples): the face turned upright on its
// eyes and scaled so that they lie 100 pixels apart, their midpoint centred across
// and 0.42 of the height down. The eye centres are dlib's (HOG detector, the
// 68-point predictor of libdlib-data; the mean of each eye's six points). Some
// wear heavy dark frames drawn on them from the eyes alone (drawGlasses).
struct Portrait {
    const char* name;
    const char* photo;
    cv::Point2d left, right;  // the subject's left eye lies at the larger x
    bool drawnFrames = false;
};

const Portrait kPortraits[] = {
    {"girl with glasses", "2008_001009.jpg", {195.2, 102.0}, {166.5, 106.3}},
    {"woman with glasses", "2008_002079.jpg", {433.0, 176.2}, {418.0, 177.0}},
    {"man with glasses", "2008_002470.jpg", {88.0, 170.0}, {70.0, 170.0}},
    {"woman in sunlight", "2008_001322.jpg", {274.0, 232.0}, {246.7, 233.3}},
    {"grinning man with heavy dark frames", "2008_002506.jpg", {400.0, 108.3}, {361.2, 120.8}},
    {"man with drawn heavy frames", "2009_004587.jpg", {206.8, 71.8}, {175.5, 68.8}, true},
    {"grimacing man with drawn heavy frames", "2008_002506.jpg", {285.0, 124.3}, {248.2, 128.2}, true},
};
const Portrait& kSunlit = kPortraits[3];
// Heavy dark frames: real (the finder gave no pose on any frame of it), and drawn
// on a face that grimaces (no pose on most frames).
const Portrait& kDarkFrames = kPortraits[4];
const Portrait& kDrawnFramesGrimace = kPortraits[6];

// Heavy dark glasses on a portrait whose eyes lie at `left` and `right`: two
// rounded lenses (0.86 x 0.56 eye distances, a little below the eyes) that pass
// 80 % of the light, rims 7 % of the eye distance thick in near-black, a bridge
// and arms to the temples. Drawn anti-aliased in eighths of a pixel.
void drawGlasses(cv::Mat& bgr, cv::Point2d left, cv::Point2d right)
{
    const double d = cv::norm(left - right);
    const cv::Point2d ux = (left - right) / d, uy(-ux.y, ux.x);
    const double halfWidth = 0.43 * d, halfHeight = 0.28 * d;
    const int thick = static_cast<int>(std::lround(0.07 * d));
    const cv::Scalar rim(25, 25, 25);
    auto fixed = [](const cv::Point2d& p) { return cv::Point(int(std::lround(p.x * 8)), int(std::lround(p.y * 8))); };
    std::vector<std::vector<cv::Point>> lenses;
    for (const cv::Point2d& eye : {left, right}) {
        std::vector<cv::Point> outline;
        for (int k = 0; k < 48; ++k) {
            // A superellipse: between an ellipse and a rectangle.
            const double t = 2 * CV_PI * k / 48, c = std::cos(t), s = std::sin(t);
            const double x = std::copysign(std::pow(std::fabs(c), 0.6), c);
            const double y = std::copysign(std::pow(std::fabs(s), 0.6), s);
            outline.push_back(fixed(eye + uy * (0.06 * d) + ux * (halfWidth * x) + uy * (halfHeight * y)));
        }
        lenses.push_back(outline);
    }
    cv::Mat mask = cv::Mat::zeros(bgr.size(), CV_8U), dimmed;
    cv::fillPoly(mask, lenses, cv::Scalar(255), cv::LINE_AA, 3);
    bgr.convertTo(dimmed, -1, 0.8, 0);
    dimmed.copyTo(bgr, mask);
    cv::polylines(bgr, lenses, true, rim, thick, cv::LINE_AA, 3);
    const cv::Point2d top = -uy * (0.08 * d), mid = (left + right) / 2 + top;
    cv::line(bgr, fixed(right + ux * halfWidth + top), fixed(mid), rim, thick, cv::LINE_AA, 3);
    cv::line(bgr, fixed(mid), fixed(left - ux * halfWidth + top), rim, thick, cv::LINE_AA, 3);
    cv::line(bgr, fixed(left + ux * halfWidth + top), fixed(left + ux * (0.85 * d)), rim, thick, cv::LINE_AA, 3);
    cv::line(bgr, fixed(right - ux * halfWidth + top), fixed(right - ux * (0.85 * d)), rim, thick, cv::LINE_AA, 3);
}

cv::Mat portraitOf(const Portrait& p)
{
    cv::Mat photo = cv::imread(std::string("/usr/share/doc/libdlib19.1/examples/faces/") + p.photo, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << p.photo;
    const cv::Point2d c = (p.left + p.right) / 2;
    const double turn = std::atan2(p.left.y - p.right.y, p.left.x - p.right.x) * 180 / CV_PI;
    cv::Mat m = cv::getRotationMatrix2D(c, turn, 100 / cv::norm(p.left - p.right)), bgra;
    m.at<double>(0, 2) += 300 - c.x;
    m.at<double>(1, 2) += 0.42 * 512 - c.y;
    cv::Mat out;
    cv::warpAffine(photo, out, m, cv::Size(600, 512), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (p.drawnFrames) drawGlasses(out, {350, 0.42 * 512}, {250, 0.42 * 512});
    cv::cvtColor(out, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

std::shared_ptr<Platform::FrameSource> stillPortrait(const cv::Mat& bgra, uint32_t seed)
{
    return std::make_shared<Platform::SyntheticSource>(bgra.data, bgra.cols, bgra.rows, seed, 2.0);
}

// The frames of a completed capture's package.
Json::Value packageFrames(const std::shared_ptr<LumivexView>& view)
{
    return view->getServerPackage()["video"]["workflow_data"]["frames"];
}

// Quantised DCT coefficients of every component, by libjpeg (the oracle).
struct Coefficients {
    int width = 0, height = 0, components = 0;
    int maxH = 1, maxV = 1, mcusPerRow = 0;
    std::vector<int> hs, vs, blocksWide, blocksHigh;
    std::vector<std::vector<JCOEF>> blocks;  // per component, 64 per block, row-major blocks
};

Coefficients readCoefficients(const std::string& jpeg)
{
    Coefficients c;
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    c.width = info.image_width;
    c.height = info.image_height;
    c.components = info.num_components;
    c.maxH = info.max_h_samp_factor;
    c.maxV = info.max_v_samp_factor;
    c.mcusPerRow = static_cast<int>((info.image_width + 8 * c.maxH - 1) / (8 * c.maxH));
    for (int ci = 0; ci < c.components; ++ci) {
        jpeg_component_info* comp = &info.comp_info[ci];
        c.hs.push_back(comp->h_samp_factor);
        c.vs.push_back(comp->v_samp_factor);
        c.blocksWide.push_back(comp->width_in_blocks);
        c.blocksHigh.push_back(comp->height_in_blocks);
        std::vector<JCOEF> all;
        for (JDIMENSION row = 0; row < comp->height_in_blocks; ++row) {
            JBLOCKARRAY line =
                (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[ci], row, 1, FALSE);
            for (JDIMENSION col = 0; col < comp->width_in_blocks; ++col)
                all.insert(all.end(), line[0][col], line[0][col] + DCTSIZE2);
        }
        c.blocks.push_back(std::move(all));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return c;
}

std::string keyFolder()
{
    static std::string folder = [] {
        fs::path d = scratch() / "keys";
        fs::create_directories(d);
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (d / "private.pem").string());
        run("openssl pkey -in " + (d / "private.pem").string() + " -pubout -out " + (d / "public.pem").string());
        return d.string();
    }();
    return folder;
}

std::string trimmedPem(std::string pem)
{
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
    return pem;
}

}  // namespace

// The suite's tests are ctest tests of their own: the completed standard capture
// that several of them check is made when the first of them asks for it.
class CaptureSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Platform::MainQueue::shared().bindToCurrentThread();
        LumivexView::setStaticPropertyString(StaticPropertyTag::faceModel, "Lightweight");
    }
    static Capture& standard()
    {
        if (!standard_)
            standard_ =
                new Capture(captureWith(std::make_shared<Platform::SyntheticSource>(kPhoto, 5, 2.0), "standard"));
        return *standard_;
    }
    static void TearDownTestSuite()
    {
        delete standard_;
        standard_ = nullptr;
        std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
        Platform::CaptureDevice::registry().clear();
    }
    static Capture* standard_;
};
Capture* CaptureSession::standard_ = nullptr;

TEST_F(CaptureSession, StandardCaptureStatesAndPackage)
{
    ASSERT_TRUE(standard().ended);
    std::vector<WorkflowState> states = standard().recorder->stateList();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), WorkflowState::workflowPreparing);
    EXPECT_EQ(states.back(), WorkflowState::workflowComplete);
    EXPECT_EQ(states[states.size() - 2], WorkflowState::workflowPostProcessing);
    for (WorkflowState s : {WorkflowState::workflowDeviceInPosition, WorkflowState::workflowHoldSteady})
        EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << description(s);
    EXPECT_TRUE(standard().recorder->sawFeedback(AutocaptureFeedback::COMPLIANT_IMAGE));
    EXPECT_FALSE(standard().recorder->sawFeedback(AutocaptureFeedback::UNKNOWN));

    Json::Value package = standard().view->getServerPackage();
    const Json::Value& data = package["video"]["workflow_data"];
    EXPECT_EQ(data["workflow"], "standard");
    EXPECT_FALSE(data.isMember("algorithms"));
    EXPECT_FALSE(data["timeout"].asBool());
    EXPECT_EQ(data["face_detection_mode"], "DOMINANT_FACE_BY_SIZE");
    EXPECT_EQ(package["video"]["meta_data"]["username"], "demo user");
    ASSERT_EQ(data["frames"].size(), 5u);
    double previous = 0;
    for (const Json::Value& frame : data["frames"]) {
        EXPECT_GT(frame["timestamp"].asDouble(), previous);
        previous = frame["timestamp"].asDouble();
        EXPECT_TRUE(frame["tags"].empty());
    }
    // Sensor readings: whole records of 32 bytes (40 with the quaternion's w).
    const Json::Value& sensors = data["sensor_readings"];
    ASSERT_EQ(sensors.size(), 6u);
    std::string accel = bytesOf(sensors["accel_list"]["accel_list"].asString());
    std::string attitude = bytesOf(sensors["device_rot_list"]["device_rot_list"].asString());
    EXPECT_GT(accel.size(), 0u);
    EXPECT_EQ(accel.size() % 32, 0u);
    EXPECT_GT(attitude.size(), 0u);
    EXPECT_EQ(attitude.size() % 40, 0u);
    EXPECT_EQ(sensors["calc_rot_list"]["calc_rot_list"], "");
}

TEST_F(CaptureSession, FramesDecodeAndOnlyWatermarkDcDiffers)
{
    ASSERT_TRUE(standard().ended);
    Json::Value package = standard().view->getServerPackage();
    const Json::Value& frames = package["video"]["workflow_data"]["frames"];
    const int64_t stamp = package["video"]["workflow_data"]["timestamp"].asInt64();
    std::optional<AnalyzeVideoRequest> request = standard().view->viewModel()->storedRequest();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->workflowData.frames.size(), frames.size());
    for (Json::ArrayIndex i = 0; i < frames.size(); ++i) {
        std::string stamped = bytesOf(frames[i]["data"].asString());
        fs::path file = scratch() / ("frame" + std::to_string(i) + ".jpg");
        writeFile(file, stamped);
        ASSERT_EQ(run("djpeg -outfile " + (scratch() / "frame.ppm").string() + " " + file.string()), 0) << i;
        cv::Mat decoded = cv::imread((scratch() / "frame.ppm").string());
        EXPECT_EQ(decoded.cols, 480);  // the camera's landscape frame turned upright
        EXPECT_EQ(decoded.rows, 640);
        EXPECT_EQ(Quelix::GetWatermarkTimestamp(frames[i]["data"].asString()), stamp);

        Coefficients plain = readCoefficients(bytesOf(request->workflowData.frames[i].data));
        Coefficients mark = readCoefficients(stamped);
        ASSERT_EQ(plain.components, mark.components);
        const int watermarkMcus = 80 + 8 * 8;
        int changed = 0;
        for (int ci = 0; ci < plain.components; ++ci) {
            ASSERT_EQ(plain.blocks[ci].size(), mark.blocks[ci].size());
            for (size_t k = 0; k < plain.blocks[ci].size(); ++k) {
                if (plain.blocks[ci][k] == mark.blocks[ci][k]) continue;
                size_t block = k / 64;
                int bx = static_cast<int>(block % plain.blocksWide[ci]),
                    by = static_cast<int>(block / plain.blocksWide[ci]);
                int mcu = (by / plain.vs[ci]) * plain.mcusPerRow + bx / plain.hs[ci];
                EXPECT_TRUE(ci == 0 && k % 64 == 0 && mcu < watermarkMcus &&
                            std::abs(plain.blocks[ci][k] - mark.blocks[ci][k]) <= 1)
                    << "frame " << i << " component " << ci << " block " << block << " coefficient " << k % 64;
                ++changed;
            }
        }
        EXPECT_GT(changed, 0) << i;
    }
}

TEST_F(CaptureSession, SealedPackageOpensWithOpenssl)
{
    ASSERT_TRUE(standard().ended);
    fs::path keys = keyFolder();
    std::string publicPem = trimmedPem(readFile(keys / "public.pem"));
    ASSERT_FALSE(publicPem.empty());
    Json::Value sealed = standard().view->getEncryptedServerPackage(EncryptionType::RSA_AES_256_CBC, publicPem);
    EXPECT_EQ(sealed.getMemberNames(), (std::vector<std::string>{"iv", "key", "p"}));
    std::string iv = bytesOf(sealed["iv"].asString()), key = bytesOf(sealed["key"].asString());
    EXPECT_EQ(iv.size(), 16u);
    EXPECT_EQ(key.size(), 256u);
    writeFile(scratch() / "key.bin", key);
    writeFile(scratch() / "p.bin", bytesOf(sealed["p"].asString()));
    ASSERT_EQ(run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + (keys / "private.pem").string() +
                  " -in " + (scratch() / "key.bin").string() + " -out " + (scratch() / "aes.bin").string()),
              0);
    std::string aes = readFile(scratch() / "aes.bin");
    ASSERT_EQ(aes.size(), 32u);
    auto hex = [](const std::string& b) {
        std::ostringstream out;
        for (unsigned char c : b) out << std::hex << (c >> 4) << (c & 15);
        return out.str();
    };
    ASSERT_EQ(run("openssl enc -d -aes-256-cbc -K " + hex(aes) + " -iv " + hex(iv) + " -in " +
                  (scratch() / "p.bin").string() + " -out " + (scratch() / "plain.json").string()),
              0);
    Json::Value opened = parse(readFile(scratch() / "plain.json"));
    EXPECT_EQ(opened["video"]["workflow_data"]["workflow"], "standard");
    EXPECT_EQ(opened["video"]["workflow_data"]["frames"].size(), 5u);
    EXPECT_EQ(opened["video"]["meta_data"]["username"], "demo user");

    // Two seals of one package differ in key and vector.
    Json::Value again = standard().view->getEncryptedServerPackage(EncryptionType::RSA_AES_256_CBC, publicPem);
    EXPECT_NE(again["iv"], sealed["iv"]);
    EXPECT_NE(again["key"], sealed["key"]);
    // Keys that would seal nothing, or seal it for nobody, are refused with 22
    // after a completed capture as before one: an exponent of 1 (the AES key in
    // clear), 0 (the AES key turned into the number 1) or an even one.
    for (const char* exponent : {"01", "00", "010000"}) {
        const fs::path hostile = scratch() / (std::string("exponent_") + exponent + ".pem");
        ASSERT_EQ(run(std::string(RSA_KEY_WITH_EXPONENT) + " " + (keys / "public.pem").string() + " " + exponent + " " +
                      hostile.string()),
                  0);
        try {
            standard().view->getEncryptedServerPackage(EncryptionType::RSA_AES_256_CBC, readFile(hostile));
            ADD_FAILURE() << "sealed for the exponent " << exponent;
        } catch (const LumivexException& e) {
            EXPECT_TRUE(e.error() == LumivexError::encryptionInfoNotValid) << exponent;
        }
    }
    // A private key passes the check and fails the seal.
    std::string privatePem = trimmedPem(readFile(keys / "private.pem"));
    try {
        standard().view->getEncryptedServerPackage(EncryptionType::RSA_AES_256_CBC, privatePem);
        ADD_FAILURE() << "sealed with a private key";
    } catch (const LumivexException& e) {
        EXPECT_TRUE(e.error() == LumivexError::couldNotEncryptServerPackage ||
                    e.error() == LumivexError::encryptionInfoNotValid);
    }
}

TEST_F(CaptureSession, ConcurrentFetchesAreIndependent)
{
    ASSERT_TRUE(standard().ended);
    std::vector<Json::Value> packages(3);
    std::vector<std::thread> threads;
    for (Json::Value& p : packages) threads.emplace_back([&p] { p = standard().view->getServerPackage(); });
    for (std::thread& t : threads) t.join();
    for (const Json::Value& p : packages) {
        const Json::Value& data = p["video"]["workflow_data"];
        ASSERT_EQ(data["frames"].size(), 5u);
        for (const Json::Value& frame : data["frames"])
            EXPECT_EQ(Quelix::GetWatermarkTimestamp(frame["data"].asString()), data["timestamp"].asInt64());
    }
}

TEST_F(CaptureSession, BadUsesGivePublicErrors)
{
    // Through the C interface's error-out forms, on a fresh view.
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 9, 2.0));
    lumivex_view_t* view = lumivex_view_create();
    ASSERT_NE(view, nullptr);
    lumivex_error_t error{nullptr, 0};
    auto code = [&](int ok) {
        int64_t c = ok ? 0 : error.code;
        error = {nullptr, 0};
        return c;
    };
    std::string publicPem = trimmedPem(readFile(fs::path(keyFolder()) / "public.pem"));
    struct Case {
        const char* what;
        std::function<int()> call;
        int64_t expected;
    };
    std::vector<Case> cases = {
        {"stop before start", [&] { return lumivex_stop(view, &error); }, 0},
        {"fetch before capture",
         [&] {
             lumivex_free(lumivex_get_server_package(view, &error));
             return int(error.code == 0);
         },
         7},
        {"sealed fetch before capture",
         [&] {
             lumivex_free(lumivex_get_encrypted_server_package(view, 2, publicPem.c_str(), &error));
             return int(error.code == 0);
         },
         7},
        {"bad public key",
         [&] {
             lumivex_free(lumivex_get_encrypted_server_package(
                 view, 2, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", &error));
             return int(error.code == 0);
         },
         22},
        {"encryption type 1",
         [&] {
             lumivex_free(lumivex_get_encrypted_server_package(view, 1, publicPem.c_str(), &error));
             return int(error.code == 0);
         },
         22},
        // A new view has no workflow-state callback: the host would never learn how
        // the capture ends.
        {"start without state callback", [&] { return lumivex_start(view, &error); }, 16},
        {"state callback set",
         [&] {
             lumivex_set_workflow_state_callback(
                 view, [](int, const char*, void*) {}, nullptr);
             return 1;
         },
         0},
        {"start before a workflow", [&] { return lumivex_start(view, &error); }, 2},
        {"unknown workflow", [&] { return lumivex_select_workflow(view, "nosuchworkflow", nullptr, &error); }, 2},
        {"settings array", [&] { return lumivex_select_workflow(view, "[]", nullptr, &error); }, 2},
        {"bad override", [&] { return lumivex_select_workflow(view, "standard", "{\"workflow\": 1}", &error); }, 2},
        {"eye separation 59.9",
         [&] { return lumivex_set_double_property(view, LUMIVEX_PROPERTY_EYE_SEPARATION, 59.9, &error); }, 17},
        {"timeout not finite",
         [&] { return lumivex_set_double_property(view, LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, 1.0 / 0.0, &error); }, 17},
        {"bool tag eyeSeparation",
         [&] { return lumivex_set_bool_property(view, LUMIVEX_PROPERTY_EYE_SEPARATION, 1, &error); }, 17},
        {"string tag 6", [&] { return lumivex_set_string_property(view, 6, "x", &error); }, 17},
        {"face model unknown", [&] { return lumivex_set_static_property_string(0, "Huge", &error); }, 17},
        {"face model back", [&] { return lumivex_set_static_property_string(0, "Lightweight", &error); }, 0},
        {"region before layout",
         [&] { return lumivex_get_region_of_interest(view, nullptr, nullptr, nullptr, nullptr, &error); }, 10},
        {"captured image off",
         [&] {
             lumivex_free(lumivex_get_captured_image(view, nullptr, &error));
             return int(error.code == 0);
         },
         20},
        {"liveness decision", [&] { return lumivex_get_liveness_decision(view, &error) != 0; }, 21},
        {"select standard", [&] { return lumivex_select_workflow(view, "STANDARD", nullptr, &error); }, 0},
        // Accepted as the header says: an empty user name is sent as "", a timeout of
        // 0 or less is none.
        {"empty username", [&] { return lumivex_set_string_property(view, LUMIVEX_PROPERTY_USERNAME, "", &error); }, 0},
        {"timeout -5", [&] { return lumivex_set_double_property(view, LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, -5, &error); },
         0},
        {"start", [&] { return lumivex_start(view, &error); }, 0},
        {"start twice", [&] { return lumivex_start(view, &error); }, 0},
        {"stop", [&] { return lumivex_stop(view, &error); }, 0},
        {"fetch after stop",
         [&] {
             lumivex_free(lumivex_get_server_package(view, &error));
             return int(error.code == 0);
         },
         7},
    };
    for (Case& c : cases) {
        int64_t got = code(c.call());
        EXPECT_EQ(got, c.expected) << c.what;
    }
    lumivex_error_t e{nullptr, 0};
    lumivex_get_liveness_decision(view, &e);
    EXPECT_STREQ(e.domain, "Lumivex.LumivexError");
    EXPECT_STREQ(lumivex_error_description(16), "Feedback callback not set");
    lumivex_view_destroy(view);
}

// Settings objects a hostile host could send: nesting past the JSON reader's
// depth limit is a malformed settings object (2), and a client profile nested
// 100,000 elements deep, with a quote in its root's name that a scan of the text
// might take for an attribute value, or well formed (read and rewritten first
// when an eye separation of the host's is set), cannot be read (6). None of them
// costs the process its stack, and the view takes a good selection afterwards.
TEST_F(CaptureSession, HostileSettingsObjectsAreRefused)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 12, 2.0));
    lumivex_view_t* view = lumivex_view_create();
    ASSERT_NE(view, nullptr);
    auto repeat = [](const std::string& part, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += part;
        return out;
    };
    Json::Value catalogue;
    std::ifstream(LUMIVEX_SOURCE_DIR "/src/Lumivex/resources/workflows.json") >> catalogue;
    auto withProfile = [&](const std::string& profile) {
        Json::Value entry = catalogue["Standard"];
        entry["client_profile_contents"] = profile;
        return entry.toStyledString();
    };
    const std::string quoted = withProfile("<profile'>" + repeat("<a>", 100000));
    const std::string wellFormed =
        withProfile("<profile version=\"6000000\">" + repeat("<a>", 100000) + repeat("</a>", 100000) + "</profile>");
    struct Case {
        const char* what;
        double eyeSeparation;  // -1: the profile's own
        std::string workflow;
        int64_t expected;
    };
    const Case cases[] = {
        {"100,000 [", -1, std::string(100000, '['), LUMIVEX_E_INVALID_WORKFLOW},
        {"100,000 {\"a\":", -1, repeat("{\"a\":", 100000), LUMIVEX_E_INVALID_WORKFLOW},
        {"an object 100,000 arrays deep", -1, "{\"a\":" + std::string(100000, '['), LUMIVEX_E_INVALID_WORKFLOW},
        {"profile with a quote in its root's name", -1, quoted, LUMIVEX_E_UNABLE_TO_INITIALIZE_WORKFLOW},
        {"well-formed deep profile", -1, wellFormed, LUMIVEX_E_UNABLE_TO_INITIALIZE_WORKFLOW},
        {"quoted profile, host's eye separation", 80, quoted, LUMIVEX_E_UNABLE_TO_INITIALIZE_WORKFLOW},
        {"well-formed deep profile, host's eye separation", 80, wellFormed, LUMIVEX_E_UNABLE_TO_INITIALIZE_WORKFLOW},
        {"standard afterwards", -1, "standard", LUMIVEX_E_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lumivex_error_t error{nullptr, 0};
        ASSERT_EQ(lumivex_set_double_property(view, LUMIVEX_PROPERTY_EYE_SEPARATION, c.eyeSeparation, &error), 1);
        const int ok = lumivex_select_workflow(view, c.workflow.c_str(), nullptr, &error);
        EXPECT_EQ(ok, c.expected == LUMIVEX_E_NO_ERROR ? 1 : 0);
        EXPECT_EQ(error.code, c.expected);
    }
    lumivex_view_destroy(view);
}

TEST_F(CaptureSession, NoFaceTimesOut)
{
    // Four frames a second: each frame of a photo without a face costs the face
    // finder a search of the whole picture, and a dozen still come after the timeout.
    Capture c = captureWith(std::make_shared<Platform::SyntheticSource>(kNoFace, 3, 2.0), "standard", 3.0, 0.25);
    ASSERT_TRUE(c.ended);
    std::vector<WorkflowState> states = c.recorder->stateList();
    EXPECT_EQ(states.back(), WorkflowState::workflowTimedOut);
    Json::Value package = c.view->getServerPackage();
    EXPECT_TRUE(package["video"]["workflow_data"]["timeout"].asBool());
    EXPECT_EQ(package["video"]["workflow_data"]["frames"].size(), 5u);
}

TEST_F(CaptureSession, DarkFaceGivesBrightnessFeedback)
{
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR), dark;
    photo.convertTo(dark, -1, 0.15, 0);
    fs::path file = scratch() / "dark.png";
    cv::imwrite(file.string(), dark);
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(file.string(), 4, 2.0));
    auto recorder = std::make_shared<Recorder>();
    auto view = makeView(recorder);
    view->selectWorkflow("standard");
    view->start();
    // The camera films on the system clock: bounded in real time for an engine that
    // would never report, not a speed requirement.
    EXPECT_TRUE(pumpUntil([&] { return recorder->sawFeedback(AutocaptureFeedback::INSUFFICIENT_LIGHTING); }, 600));
    view->stop();
    EXPECT_FALSE(recorder->sawFeedback(AutocaptureFeedback::COMPLIANT_IMAGE));
}

TEST_F(CaptureSession, BrightnessChallengeOrder)
{
    Platform::Screen::main().setBrightness(0.5);
    Platform::Screen::main().clearBrightnessChanges();
    Capture c = captureWith(std::make_shared<Platform::SyntheticSource>(kPhoto, 6, 2.0), "brightness");
    ASSERT_TRUE(c.ended);
    c.host->runUntil(
        c.view, [] { return Platform::Screen::main().brightnessChanges().size() >= 3; }, Host::kFrame);
    std::vector<double> changes = Platform::Screen::main().brightnessChanges();
    // Dark, bright, then the brightness from before the challenge (set again after post-processing).
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes[0], 0.0);
    EXPECT_EQ(changes[1], 1.0);
    for (size_t i = 2; i < changes.size(); ++i) EXPECT_EQ(changes[i], 0.5);
    std::vector<WorkflowState> states = c.recorder->stateList();
    EXPECT_NE(std::find(states.begin(), states.end(), WorkflowState::workflowHideUI), states.end());
    EXPECT_EQ(states.back(), WorkflowState::workflowComplete);
    const Json::Value frames = c.view->getServerPackage()["video"]["workflow_data"]["frames"];
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[5]["tags"][0], "DARKENED");
    EXPECT_EQ(frames[6]["tags"][0], "BRIGHTENED");
}

TEST_F(CaptureSession, VideoFileAndFolderCameras)
{
    // A video file and a folder made from the packaged photo, moved a little per frame.
    fs::path folder = scratch() / "frames";
    fs::create_directories(folder);
    fs::path video = scratch() / "astronaut.avi";
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, photo.size());
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 30; ++i) {
        cv::Mat shifted;
        cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, i % 5, 0, 1, (i * 3) % 4);
        cv::warpAffine(photo, shifted, m, photo.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        writer.write(shifted);  // the upright scene; the camera turns it as a phone's sensor does
        if (i < 6) cv::imwrite((folder / ("f" + std::to_string(i) + ".png")).string(), shifted);
    }
    writer.release();
    for (auto source : std::vector<std::shared_ptr<Platform::FrameSource>>{
             std::make_shared<Platform::VideoFileSource>(video.string()),
             std::make_shared<Platform::ImageFolderSource>(folder.string())}) {
        Capture c = captureWith(source, "standard");
        ASSERT_TRUE(c.ended);
        EXPECT_EQ(c.recorder->stateList().back(), WorkflowState::workflowComplete);
        EXPECT_EQ(c.view->getServerPackage()["video"]["workflow_data"]["frames"].size(), 5u);
    }
}

TEST_F(CaptureSession, ClientProfileTellsGoodFromBlurredDarkTurned)
{
    // The calibrated profile on camera-sized frames of the packaged photo.
    std::optional<std::vector<uint8_t>> profile =
        Platform::Bundle(LUMIVEX_SOURCE_DIR "/src/Lumivex/resources").contents("client_profile_standard", "xml");
    ASSERT_TRUE(profile);
    cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR), frame;
    cv::resize(photo, frame, cv::Size(640, 640), 0, 0, cv::INTER_CUBIC);
    frame = frame(cv::Rect(80, 0, 480, 640)).clone();
    cv::Mat blurred, dark, turned;
    cv::GaussianBlur(frame, blurred, cv::Size(0, 0), 4.0);
    frame.convertTo(dark, -1, 0.2, 0);
    cv::warpAffine(frame, turned, cv::getRotationMatrix2D(cv::Point2f(240, 320), 35, 1.0), frame.size(),
                   cv::INTER_LINEAR, cv::BORDER_REFLECT);
    std::shared_ptr<Drevant> drevant = Drevant::create();
    std::shared_ptr<Drevant::Profile> parsed = drevant->readProfile(*profile, 0);
    auto complies = [&](const cv::Mat& bgr) {
        drevant->setImageRaw(Bytes(bgr.data, bgr.data + bgr.total() * 3), Drevant::ColorFormat::BGR24, 480, 640,
                             static_cast<uint32_t>(bgr.step), 0);
        if (drevant->getFaceCount() < 1) return false;
        return drevant->getFace(0)->isCompliant(*parsed);
    };
    EXPECT_TRUE(complies(frame));
    EXPECT_FALSE(complies(blurred));
    EXPECT_FALSE(complies(dark));
    EXPECT_FALSE(complies(turned));
    parsed.reset();
    drevant->dispose();
}

// The "mobile" finder on every frame the synthetic camera makes of a still frontal
// portrait (moved a little each frame): one face, its yaw and pitch computed, and
// the face meets the capture's client profile, so that a capture of it takes no
// more frames than the workflow asks for. A test per portrait of the table (each a
// ctest test of its own: minutes under the sanitizers on a loaded machine).
class PortraitFrames : public CaptureSession, public ::testing::WithParamInterface<size_t> {};

TEST_P(PortraitFrames, PoseComputedOnEveryFrame)
{
    std::optional<std::vector<uint8_t>> profile =
        Platform::Bundle(LUMIVEX_SOURCE_DIR "/src/Lumivex/resources").contents("client_profile_standard", "xml");
    ASSERT_TRUE(profile);
    const Portrait& p = kPortraits[GetParam()];
    SCOPED_TRACE(p.name);
    std::shared_ptr<Platform::FrameSource> camera = stillPortrait(portraitOf(p), 11);
    int unposed = 0, noncompliant = 0;
    for (int n = 0; n < 20; ++n) {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(camera->next(640, 480, frame));
        cv::Mat rgb;
        cv::cvtColor(cv::Mat(480, 640, CV_8UC4, frame.data()), rgb, cv::COLOR_BGRA2RGB);
        qx_drevant_t* h = qx_drevant_create();
        ASSERT_NE(h, nullptr);
        ASSERT_GT(qx_drevant_set_image_raw(h, rgb.data, rgb.total() * 3, QX_DREVANT_COLOR_FORMAT_RGB24, 640, 480,
                                           640 * 3, 0.0),
                  0);
        ASSERT_EQ(qx_drevant_set_face_detection_mode(h, QX_DREVANT_FACE_DETECTION_MODE_DOMINANT_FACE_BY_SIZE), 0);
        qx_drevant_profile_t* client =
            qx_drevant_read_profile(h, reinterpret_cast<const char*>(profile->data()), profile->size(), 0);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(qx_drevant_get_face_count(h), 1) << "frame " << n;
        if (qx_drevant_face_t* face = qx_drevant_get_face(h, 0)) {
            for (qx_drevant_metric_t m : {QX_DREVANT_METRIC_POSE_ANGLE_YAW, QX_DREVANT_METRIC_POSE_ANGLE_PITCH}) {
                const double angle = qx_drevant_face_get_metric_score(h, face, m);
                const bool computed = qx_drevant_get_last_error(h) == 0 && std::fabs(angle) < 5;
                unposed += !computed;
            }
            noncompliant += qx_drevant_face_is_compliant(h, face, client) != 1;
        }
        qx_drevant_destroy(h);
    }
    EXPECT_EQ(unposed, 0) << "yaw or pitch not computed";
    EXPECT_EQ(noncompliant, 0) << "frames short of the client profile";
}
// Named after the portrait: "girl with glasses" is GirlWithGlasses.
INSTANTIATE_TEST_SUITE_P(StillPortraits, PortraitFrames, ::testing::Range<size_t>(0, std::size(kPortraits)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = kPortraits[info.param].name; *c; ++c) {
                                 if (*c == ' ') {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
                                 upper = false;
                             }
                             return name;
                         });

// Captures that must end, and captures that follow a stopped one, each on a host
// of their own: suites apart from the one above so that ctest can run them side
// by side (each takes minutes under the sanitizers).
class CaptureRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Platform::MainQueue::shared().bindToCurrentThread();
        LumivexView::setStaticPropertyString(StaticPropertyTag::faceModel, "Lightweight");
    }
    static void TearDownTestSuite()
    {
        std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
        Platform::CaptureDevice::registry().clear();
    }
};
class CaptureTimeout : public CaptureRuns {};
class BrightnessRestart : public CaptureRuns {};

// Still frontal portraits (those of the table whose frames the finder used to give
// no pose) complete, and the host is never told to correct a pose that is right.
// How much clock time a capture takes here follows how many frames the engines
// finish while the clock moves, so it depends on the machine's load (2 to 11 s on
// a loaded machine): it is recorded, not checked, and the capture runs without a
// timeout, which a slow enough machine would reach (the test above checks that
// every frame is one the capture can take). A suite for each: each capture is the
// first of its process.
void expectCaptureWithoutPoseFeedback(const Portrait& p)
{
    SCOPED_TRACE(p.name);
    Capture c = captureWith(stillPortrait(portraitOf(p), 20), "standard");
    ASSERT_TRUE(c.ended);
    EXPECT_EQ(c.recorder->stateList().back(), WorkflowState::workflowComplete) << c.seconds << " s";
    EXPECT_FALSE(c.recorder->sawFeedback(AutocaptureFeedback::INVALID_POSE));
    ::testing::Test::RecordProperty("clock_seconds", std::to_string(c.seconds));
}
class StillPortrait : public CaptureRuns {};
class StillPortraitDarkFrames : public CaptureRuns {};
class StillPortraitDrawnFrames : public CaptureRuns {};
TEST_F(StillPortrait, CompletesWithoutPoseFeedback) { expectCaptureWithoutPoseFeedback(kSunlit); }
TEST_F(StillPortraitDarkFrames, CompletesWithoutPoseFeedback) { expectCaptureWithoutPoseFeedback(kDarkFrames); }
TEST_F(StillPortraitDrawnFrames, CompletesWithoutPoseFeedback)
{
    expectCaptureWithoutPoseFeedback(kDrawnFramesGrimace);
}

// A host whose main loop is busy for 1.5 s after start: the position check's
// watchdog reports its sensor error and the device is never seen in position.
// The capture timeout (10 s) still ends every capture within 5 s more.
TEST_F(CaptureTimeout, TimeoutEndsCaptureAfterSensorWatchdog)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kNoFace, 7, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->setPropertyDouble(PropertyTag::captureTimeout, 10);
    view->selectWorkflow("standard");
    // A frame every half second while the host is busy and around the timeout's
    // events; in between (the position check gave up, the photo holds no face)
    // a frame every two seconds: each costs the face finder a whole search.
    const double step = 0.5, quiet = 2.0;
    for (int run = 0; run < 10; ++run) {
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->states.clear();
        }
        // Two whole-second ticks pass within the busy 1.5 s.
        host.alignWallTime(view, 0.6);
        const double started = host.clock.uptime();
        view->start();
        while (host.clock.uptime() - started < 1.5) host.step(view, false, step);
        // The watchdog runs on a thread of its own and reads the clock.
        ASSERT_TRUE(waitUntil([&] { return sawState(recorder, WorkflowState::workflowSensorError); })) << run;
        while (!endedOf(recorder) && host.clock.uptime() - started + quiet < 10.0) host.step(view, true, quiet);
        host.runUntil(
            view, [&] { return endedOf(recorder) || host.clock.uptime() - started > 15.0; }, step);
        ASSERT_TRUE(endedOf(recorder)) << run;
        EXPECT_LE(host.clock.uptime() - started, 15.0) << run;
        // Frames came all along: what was collected went out as a timed-out package.
        EXPECT_EQ(recorder->stateList().back(), WorkflowState::workflowTimedOut) << run;
        EXPECT_TRUE(view->getServerPackage()["video"]["workflow_data"]["timeout"].asBool()) << run;
    }
}

// A camera that gives no frame at all: the capture is aborted a few seconds
// after its timeout instead of preparing for ever.
TEST_F(CaptureTimeout, TimeoutEndsCaptureWithoutFrames)
{
    struct Blind : Platform::FrameSource {
        bool next(int, int, std::vector<uint8_t>&) override { return false; }
    };
    setFrontCamera(std::make_shared<Blind>());
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->setPropertyDouble(PropertyTag::captureTimeout, 2);
    view->selectWorkflow("standard");
    view->start();
    ASSERT_TRUE(host.runUntil(
        view, [&] { return endedOf(recorder) || host.clock.uptime() > 7.0; }, 0.1));
    ASSERT_TRUE(endedOf(recorder));
    EXPECT_LE(host.clock.uptime(), 7.0);
    EXPECT_EQ(recorder->stateList().back(), WorkflowState::workflowAborted);
    EXPECT_FALSE(view->viewModel()->isPlaying());
    EXPECT_THROW(view->getServerPackage(), LumivexException);
}

// A host that never pumps the main queue: a capture with a timeout still ends.
// Collection begins on the main queue, so it has no frame to send: its timeout
// forces it in position and compliant, and a few seconds later it is aborted (9,
// "noFrames"), on the library's own threads.
TEST_F(CaptureTimeout, TimeoutEndsCaptureWithoutMainLoop)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 54, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->setPropertyDouble(PropertyTag::captureTimeout, 3);
    view->selectWorkflow("standard");
    view->start();
    // Bounded in clock and real time, not a speed requirement.
    auto began = std::chrono::steady_clock::now();
    while (!endedOf(recorder) && host.clock.uptime() < 30 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(600))
        host.step(view, false, 0.1);
    ASSERT_TRUE(endedOf(recorder));
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        EXPECT_EQ(recorder->states.back(), std::make_pair(WorkflowState::workflowAborted, std::string("noFrames")));
    }
    std::vector<WorkflowState> states = recorder->stateList();
    EXPECT_NE(std::find(states.begin(), states.end(), WorkflowState::workflowHoldSteady), states.end());
    EXPECT_FALSE(view->viewModel()->isPlaying());
    EXPECT_GT(host.main.pending(), 0u);  // the main queue was never pumped
}

// A capture stopped while the brightness challenge runs leaves nothing behind:
// the next capture is an ordinary one, with its face checks and both brightness
// frames.
TEST_F(BrightnessRestart, BrightnessStoppedAtHideUiThenNewCapture)
{
    Platform::Screen::main().setBrightness(0.5);
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 8, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->selectWorkflow("brightness");
    view->start();
    // Ten frames a second of clock time, as in the captures above.
    ASSERT_TRUE(host.runUntil(
        view, [&] { return sawState(recorder, WorkflowState::workflowHideUI); }, 0.1));
    view->stop();
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->states.clear();
    }
    Platform::Screen::main().setBrightness(0.5);
    view->start();
    ASSERT_TRUE(host.runUntil(
        view, [&] { return endedOf(recorder); }, 0.1));
    std::vector<WorkflowState> states = recorder->stateList();
    for (WorkflowState s :
         {WorkflowState::workflowDeviceInPosition, WorkflowState::workflowHoldSteady, WorkflowState::workflowHideUI})
        EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << description(s);
    EXPECT_EQ(states.back(), WorkflowState::workflowComplete);
    const Json::Value frames = packageFrames(view);
    ASSERT_EQ(frames.size(), 7u);
    for (Json::ArrayIndex i = 0; i < 5; ++i) EXPECT_TRUE(frames[i]["tags"].empty()) << i;
    EXPECT_EQ(frames[5]["tags"][0], "DARKENED");
    EXPECT_EQ(frames[6]["tags"][0], "BRIGHTENED");
}

// A HideUI handler that takes 400 ms (the camera goes on filming meanwhile)
// changes nothing: three captures in a row on one view each send one frame
// taken after the screen went dark, then one taken bright.
TEST_F(BrightnessRestart, SlowHideUiHandlerKeepsBrightnessFrames)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 9, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    std::weak_ptr<LumivexView> weakView = view;
    view->setWorkflowStateCallback([&host, recorder, weakView](WorkflowState state, const std::string& data) {
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->states.emplace_back(state, data);
        }
        if (state != WorkflowState::workflowHideUI) return;
        // The handler runs on the main queue for 400 ms of camera frames.
        std::shared_ptr<LumivexView> v = weakView.lock();
        for (int i = 0; v && i < 12; ++i) {
            host.clock.advance(Host::kFrame);
            host.settle(v);
        }
    });
    view->selectWorkflow("brightness");
    for (int run = 0; run < 3; ++run) {
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->states.clear();
        }
        Platform::Screen::main().setBrightness(0.5);
        view->start();
        std::optional<double> dimmed;  // when the screen went dark
        // Ten frames a second outside the handler; the handler itself runs for
        // camera frames at 30 a second.
        ASSERT_TRUE(host.runUntil(
            view,
            [&] {
                if (!dimmed && Platform::Screen::main().brightness() == 0.0) dimmed = host.clock.wallTime();
                return endedOf(recorder);
            },
            0.1))
            << run;
        EXPECT_EQ(recorder->stateList().back(), WorkflowState::workflowComplete) << run;
        const Json::Value frames = packageFrames(view);
        ASSERT_EQ(frames.size(), 7u) << run;
        EXPECT_EQ(frames[5]["tags"][0], "DARKENED") << run;
        EXPECT_EQ(frames[6]["tags"][0], "BRIGHTENED") << run;
        ASSERT_TRUE(dimmed) << run;
        EXPECT_GT(frames[5]["timestamp"].asDouble(), *dimmed) << run;
        host.runUntil(
            view, [] { return Platform::Screen::main().brightness() == 0.5; }, Host::kFrame, 10);
    }
}

// A file that is no video stops the camera source before any capture: the
// decoder is not asked again and again.
TEST_F(CaptureTimeout, CameraSourceWithoutFramesIsRefused)
{
    fs::path text = scratch() / "text.png";
    writeFile(text, "not a picture\n");
    EXPECT_THROW(Platform::VideoFileSource(text.string()), std::runtime_error);
    EXPECT_EQ(lumivex_platform_set_camera(2, ("video:" + text.string()).c_str()), 0);
}

// The view's operations called from inside its own callbacks, on every thread a
// callback runs on: each is refused with a public error or carried out once the
// callback has returned; none crashes, waits for itself or recurses. Destroy
// stops the capture at once, no callback of the view follows, and the objects go
// when the operation that reported has returned; start and select are refused
// with 1 (workflow in progress); stop ends that capture at once (its camera and
// engine stop once the callback has returned); a property set there counts from
// the next start.
namespace {

enum class Where { preparingInStart, feedback, inPosition, devicePosition, sensorError, aborted, complete };
enum class Op { destroy, start, stop, select, setTimeout };

const char* nameOf(Where w)
{
    static const char* const names[] = {"preparing in start", "feedback", "in position", "device position",
                                        "sensor error",       "aborted",  "complete"};
    return names[static_cast<int>(w)];
}
const char* nameOf(Op o)
{
    static const char* const names[] = {"destroy", "start", "stop", "select", "set timeout"};
    return names[static_cast<int>(o)];
}

struct Blind : Platform::FrameSource {
    bool next(int, int, std::vector<uint8_t>&) override { return false; }
};

// True while one of a row's callbacks runs on this thread.
thread_local bool insideRowCallback = false;

// One row: a view on a host of its own whose callback `where` does `op` once.
struct CallbackRow {
    Where where;
    Op op;

    Host host;
    std::shared_ptr<LumivexView> view;
    std::weak_ptr<LumivexView> weakView;
    std::shared_ptr<Platform::Queue> cameraQueue;
    std::weak_ptr<AutocapModelLiveness> autocap;
    std::atomic<bool> inStart{false}, fired{false}, done{false}, destroyed{false};
    std::atomic<int> afterDestroy{0}, nested{0};
    std::atomic<int64_t> answer{-1};

    CallbackRow(Where w, Op o) : where(w), op(o) {}

    void perform()
    {
        if (fired.exchange(true)) return;
        std::shared_ptr<LumivexView> v = weakView.lock();
        LumivexError error = LumivexError::noError;
        try {
            switch (op) {
            case Op::destroy:
                destroyed = true;
                LumivexView::destroy(std::move(view));
                break;
            case Op::start: v->start(); break;
            case Op::stop: v->stop(); break;
            case Op::select: v->selectWorkflow("brightness"); break;
            case Op::setTimeout: v->setPropertyDouble(PropertyTag::captureTimeout, 30); break;
            }
        } catch (const LumivexException& e) {
            error = e.error();
        }
        answer = static_cast<int64_t>(error);
        done = true;
    }
    // Every callback: counts what arrives after a destroy or inside another
    // callback, then acts on its trigger.
    template <class F> void arrived(F&& body)
    {
        if (destroyed && done) ++afterDestroy;
        if (insideRowCallback) {
            ++nested;
            return;
        }
        insideRowCallback = true;
        if (!fired) body();
        insideRowCallback = false;
    }

    void setUp()
    {
        const bool engine = where == Where::feedback || where == Where::inPosition || where == Where::complete ||
                            where == Where::preparingInStart;
        if (engine)
            setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 11, 2.0));
        else
            setFrontCamera(std::make_shared<Blind>());
        view = LumivexView::create(Rect4(), host.environment());
        weakView = view;
        view->setWorkflowStateCallback([this](WorkflowState state, const std::string&) {
            arrived([&] {
                if ((where == Where::preparingInStart && state == WorkflowState::workflowPreparing && inStart) ||
                    (where == Where::inPosition && state == WorkflowState::workflowDeviceInPosition) ||
                    (where == Where::sensorError && state == WorkflowState::workflowSensorError) ||
                    (where == Where::aborted && state == WorkflowState::workflowAborted) ||
                    (where == Where::complete && state == WorkflowState::workflowComplete))
                    perform();
            });
        });
        view->setFeedbackCallback([this](const std::shared_ptr<FeedbackResult>&) {
            arrived([&] {
                if (where == Where::feedback) perform();
            });
        });
        view->setDevicePositionCallback([this](double, bool) {
            arrived([&] {
                if (where == Where::devicePosition) perform();
            });
        });
        view->layoutSubviews();
        if (where == Where::aborted) view->setPropertyDouble(PropertyTag::captureTimeout, 1);
        view->selectWorkflow("standard");
        cameraQueue = view->viewModel()->camera()->displayQueue();
        autocap = view->viewModel()->autocap();
    }
    // As Host::step, also once the view has gone.
    void step(bool pump, double seconds)
    {
        host.clock.advance(seconds);
        if (cameraQueue) cameraQueue->sync([] {});
        awaitEngine(autocap);
        if (pump) host.main.drain();
    }
};

void runCallbackRow(Where where, Op op)
{
    SCOPED_TRACE(std::string(nameOf(where)) + " x " + nameOf(op));
    auto row = std::make_unique<CallbackRow>(where, op);
    row->setUp();
    row->inStart = true;
    row->view->start();
    row->inStart = false;
    if (where == Where::sensorError) {
        // The host's main loop is busy: no position update arrives and the watchdog speaks.
        row->host.alignWallTime(row->view, 0.6);
        for (int i = 0; i < 4; ++i) row->step(false, 0.5);
        waitUntil([&] { return row->done.load(); });
    }
    // Bounded in real time, not a speed requirement.
    auto began = std::chrono::steady_clock::now();
    while (!row->done && std::chrono::steady_clock::now() - began < std::chrono::seconds(600)) row->step(true, 0.1);
    ASSERT_TRUE(row->done);
    // The callback has returned (the operations answer on the callback's thread).
    for (int i = 0; i < 5; ++i) row->step(true, 0.1);
    EXPECT_EQ(row->nested, 0);

    switch (op) {
    case Op::destroy: {
        EXPECT_EQ(row->answer, 0);
        const int before = row->afterDestroy;
        for (int i = 0; i < 20; ++i) row->step(true, 0.1);
        EXPECT_EQ(row->afterDestroy, before);
        EXPECT_EQ(row->afterDestroy, 0);
        EXPECT_TRUE(row->weakView.expired());
        return;
    }
    case Op::start: EXPECT_EQ(row->answer, static_cast<int64_t>(LumivexError::workflowInProgress)); break;
    case Op::select:
        EXPECT_EQ(row->answer, static_cast<int64_t>(LumivexError::workflowInProgress));
        EXPECT_EQ(row->view->viewModel()->selectedWorkflow(), "standard");
        EXPECT_EQ(row->view->viewModel()->videoConfigSettings()->maxTransmittedFrames, 5);
        break;
    case Op::stop:
        EXPECT_EQ(row->answer, 0);
        EXPECT_FALSE(row->view->viewModel()->isPlaying());
        if (where == Where::preparingInStart) { EXPECT_EQ(row->view->viewModel()->framesSeen(), 0); }
        if (where == Where::complete) { EXPECT_THROW(row->view->getServerPackage(), LumivexException); }
        break;
    case Op::setTimeout: EXPECT_EQ(row->answer, 0); break;
    }
    // The view still works: a stop and a new selection from the host's own thread.
    row->view->stop();
    row->host.main.drain();
    EXPECT_NO_THROW(row->view->selectWorkflow("brightness"));
    row->view.reset();
    EXPECT_TRUE(row->weakView.expired());
}

// Every operation from the callback `where`.
void runCallbackRows(Where where)
{
    for (Op op : {Op::destroy, Op::start, Op::stop, Op::select, Op::setTimeout}) runCallbackRow(where, op);
}

// Callbacks that a capture reports without the engine's work, and those on the
// engine's results thread and at the end of a capture: two suites, a test for
// each callback (each a ctest test of its own, with its own time limit), and
// for the engine's callbacks, whose rows each run a capture, one per operation.
class CallbacksCallingTheView : public CaptureRuns {};
class EngineCallbacksCallingTheView : public CaptureRuns, public ::testing::WithParamInterface<Op> {};
std::string testNameOf(const ::testing::TestParamInfo<Op>& info)
{
    static const char* const names[] = {"Destroy", "Start", "Stop", "Select", "SetTimeout"};
    return names[static_cast<int>(info.param)];
}

}  // namespace

// The state of start, the position check's updates and its watchdog, the capture timeout.
TEST_F(CallbacksCallingTheView, PreparingInStart) { runCallbackRows(Where::preparingInStart); }
TEST_F(CallbacksCallingTheView, DevicePosition) { runCallbackRows(Where::devicePosition); }
TEST_F(CallbacksCallingTheView, SensorError) { runCallbackRows(Where::sensorError); }
TEST_F(CallbacksCallingTheView, Aborted) { runCallbackRows(Where::aborted); }
// The engine's feedback and state 1 on its results thread, state 8 at the end of a capture.
TEST_P(EngineCallbacksCallingTheView, Feedback) { runCallbackRow(Where::feedback, GetParam()); }
TEST_P(EngineCallbacksCallingTheView, InPosition) { runCallbackRow(Where::inPosition, GetParam()); }
TEST_P(EngineCallbacksCallingTheView, Complete) { runCallbackRow(Where::complete, GetParam()); }
INSTANTIATE_TEST_SUITE_P(EveryOperation, EngineCallbacksCallingTheView,
                         ::testing::Values(Op::destroy, Op::start, Op::stop, Op::select, Op::setTimeout), testNameOf);

namespace {
class TwoViews : public CaptureRuns {};
class SelectionAndCapture : public CaptureRuns {};

// The capture runs on (within a minute of clock time) and completes as the
// catalogue's "standard": five frames.
void expectStandardCompletes(Host& host, const std::shared_ptr<LumivexView>& view,
                             const std::shared_ptr<Recorder>& recorder)
{
    ASSERT_TRUE(host.runUntil(
        view, [&] { return endedOf(recorder) || host.clock.uptime() > 60; }, 0.1));
    ASSERT_TRUE(endedOf(recorder));
    EXPECT_EQ(recorder->stateList().back(), WorkflowState::workflowComplete);
    Json::Value data = view->getServerPackage()["video"]["workflow_data"];
    EXPECT_EQ(data["workflow"], "standard");
    EXPECT_EQ(data["frames"].size(), 5u);
}
}  // namespace

// Two views capture two cameras at once in one process, their position checks on
// one motion manager as every view's are on the process-wide one: both complete,
// neither reports a sensor error, and each package holds its own frames.
TEST_F(TwoViews, CaptureAtOnceOnOneMotionManager)
{
    Host host;
    CaptureEnvironment environment = host.environment();
    environment.position->manager = std::make_shared<Platform::MotionManager>(host.device, host.timers);
    std::shared_ptr<Recorder> recorders[2] = {std::make_shared<Recorder>(), std::make_shared<Recorder>()};
    std::shared_ptr<LumivexView> views[2];
    for (int i = 0; i < 2; ++i) {
        // Each view films the camera set when it selects its workflow.
        setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 20 + i, 2.0 + i));
        views[i] = makeView(recorders[i], environment);
        views[i]->selectWorkflow("standard");
    }
    views[0]->start();
    for (int i = 0; i < 5; ++i) host.step(views[0], true, 0.1);
    views[1]->start();
    // Bounded in clock time (no capture timeout is set) and in real time.
    auto began = std::chrono::steady_clock::now();
    while (!(endedOf(recorders[0]) && endedOf(recorders[1])) && host.clock.uptime() < 60 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(900)) {
        host.clock.advance(0.1);
        for (auto& view : views) host.settle(view);
        host.main.drain();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(endedOf(recorders[i]));
        EXPECT_EQ(recorders[i]->stateList().back(), WorkflowState::workflowComplete);
        EXPECT_FALSE(sawState(recorders[i], WorkflowState::workflowSensorError));
        EXPECT_EQ(packageFrames(views[i]).size(), 5u);
    }
    EXPECT_NE(packageFrames(views[0])[0]["data"], packageFrames(views[1])[0]["data"]);
}

// A selection that fails leaves the previous one in force, in the controller and
// in the engine: every refused selection after "standard" keeps its five frames,
// and the next capture sends them.
TEST_F(SelectionAndCapture, RefusedSelectionKeepsThePreviousOne)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 30, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    std::shared_ptr<LumivexViewModel> model = view->viewModel();
    view->selectWorkflow("standard");
    const VideoSettings standard = *model->videoConfigSettings();

    // A settings object: the catalogue's standard entry with its client profile,
    // two frames; without the profile, or with one key of the wrong type.
    Json::Value catalogue;
    std::ifstream(LUMIVEX_SOURCE_DIR "/src/Lumivex/resources/workflows.json") >> catalogue;
    Json::Value entry = catalogue["Standard"];
    ASSERT_FALSE(entry.empty());
    entry["max_transmitted_frames"] = 2;
    entry.removeMember("client_profile_contents");
    Json::Value badType = entry;
    badType["client_profile_contents"] = *standard.clientProfileContents;
    badType["jpeg_quality_level"] = "abc";
    Json::Value otherModel = badType;
    otherModel["jpeg_quality_level"] = 80;
    otherModel["supported_models"] = Json::Value(Json::arrayValue);
    otherModel["supported_models"].append("FaceModelStandardv2.dat");

    struct Case {
        const char* what;
        std::string workflow;
        std::optional<std::string> override;
        LumivexError expected;
    };
    const std::vector<Case> cases = {
        {"settings without client profile", entry.toStyledString(), std::nullopt,
         LumivexError::unableToInitializeWorkflow},
        {"key of the wrong type", badType.toStyledString(), std::nullopt, LumivexError::invalidWorkflow},
        {"unsupported face model", otherModel.toStyledString(), std::nullopt, LumivexError::faceModelNotSupported},
        {"unknown name", "nosuch", std::nullopt, LumivexError::invalidWorkflow},
        {"override not json", "brightness", std::string("{not json"), LumivexError::invalidWorkflow},
        {"override of the wrong type", "smile", std::string(R"({"workflow": {"security_level": "high"}})"),
         LumivexError::invalidWorkflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LumivexError got = LumivexError::noError;
        try {
            view->selectWorkflow(c.workflow, c.override);
        } catch (const LumivexException& e) {
            got = e.error();
        }
        EXPECT_EQ(got, c.expected);
        ASSERT_TRUE(model->videoConfigSettings());
        EXPECT_EQ(model->selectedWorkflow(), "standard");
        EXPECT_EQ(model->videoConfigSettings()->maxTransmittedFrames, 5);
        EXPECT_EQ(model->videoConfigSettings()->clientFaceEvents, standard.clientFaceEvents);
        EXPECT_EQ(model->videoConfigSettings()->faceDetectionMode, "DOMINANT_FACE_BY_SIZE");
        EXPECT_EQ(model->autocap()->videoSettings().maxTransmittedFrames, 5);
        EXPECT_TRUE(model->isCameraInitialized());
    }
    view->start();
    ASSERT_NO_FATAL_FAILURE(expectStandardCompletes(host, view, recorder));
}

// A selection while a capture runs is refused with 1 and changes nothing: the
// running capture completes as the workflow it started with; once it has ended,
// the same selection is taken.
TEST_F(SelectionAndCapture, SelectionDuringCaptureIsRefused)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 31, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->selectWorkflow("standard");
    view->start();
    // Refused at once and again once the engine reports (the capture is under way).
    std::vector<LumivexError> answers;
    auto trySmile = [&] {
        try {
            view->selectWorkflow("smile");
            answers.push_back(LumivexError::noError);
        } catch (const LumivexException& e) {
            answers.push_back(e.error());
        }
    };
    trySmile();
    ASSERT_TRUE(host.runUntil(
        view,
        [&] {
            return sawState(recorder, WorkflowState::workflowDeviceInPosition) || endedOf(recorder) ||
                   host.clock.uptime() > 60;
        },
        0.1));
    trySmile();
    EXPECT_EQ(answers, std::vector<LumivexError>(2, LumivexError::workflowInProgress));
    EXPECT_EQ(view->viewModel()->selectedWorkflow(), "standard");
    ASSERT_NO_FATAL_FAILURE(expectStandardCompletes(host, view, recorder));
    EXPECT_NO_THROW(view->selectWorkflow("smile"));
    EXPECT_EQ(view->viewModel()->selectedWorkflow(), "smile");
}

// The same through the C interface, as a host written from the header does it:
// a destroy from state 0 inside lumivex_start, and a start from there.
TEST_F(CallbacksCallingTheView, CInterfaceFromStartsOwnState)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 12, 2.0));
    struct CHost {
        lumivex_view_t* view = nullptr;
        bool destroy = false;
        int calls = 0;
        int nestedAnswer = -1;
        lumivex_error_t nestedError{nullptr, 0};
    };
    auto onState = [](int state, const char*, void* user) {
        auto* host = static_cast<CHost*>(user);
        if (state != LUMIVEX_WORKFLOW_PREPARING || host->calls++ > 0) return;
        if (host->destroy) {
            lumivex_view_destroy(host->view);
            host->view = nullptr;
        } else {
            host->nestedAnswer = lumivex_start(host->view, &host->nestedError);
        }
    };
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroy" : "start");
        CHost host;
        host.destroy = destroy;
        host.view = lumivex_view_create();
        ASSERT_NE(host.view, nullptr);
        lumivex_error_t error{nullptr, 0};
        lumivex_set_workflow_state_callback(host.view, onState, &host);
        ASSERT_EQ(lumivex_select_workflow(host.view, "standard", nullptr, &error), 1);
        EXPECT_EQ(lumivex_start(host.view, &error), 1);
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(host.calls, 1);
        if (destroy) {
            EXPECT_EQ(host.view, nullptr);
            continue;
        }
        EXPECT_EQ(host.nestedAnswer, 0);
        EXPECT_EQ(host.nestedError.code, LUMIVEX_E_WORKFLOW_IN_PROGRESS);
        EXPECT_EQ(lumivex_stop(host.view, &error), 1);
        lumivex_view_destroy(host.view);
    }
    Platform::MainQueue::shared().drain();
}

// Stops and restarts at the point where a capture post-processes its frames:
// state 7 has been reported and the frames are being encoded. A stop there is a
// stop (no end state, no package); a start there begins a new capture that
// receives exactly one end state and sends only its own frames.
namespace {

struct EndRecorder {
    std::mutex mutex;
    std::vector<WorkflowState> states;
    std::function<void()> atPostProcessing;  // run once from the state-7 callback
    size_t endsFrom(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t ends = 0;
        for (size_t i = index; i < states.size(); ++i)
            if (states[i] == WorkflowState::workflowComplete || states[i] == WorkflowState::workflowTimedOut ||
                states[i] == WorkflowState::workflowAborted)
                ++ends;
        return ends;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
    bool sawFrom(size_t index, WorkflowState state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(states.begin() + static_cast<long>(std::min(index, states.size())), states.end(), state) !=
               states.end();
    }
};

// One view of `workflow`; each round starts a capture, lets it run to state 7 and
// does `round` there.
void expectStopsAndRestartsAtPostProcessing(const std::string& workflow)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 41, 2.0));
    Host host;
    auto recorder = std::make_shared<EndRecorder>();
    std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), host.environment());
    view->setWorkflowStateCallback([recorder](WorkflowState state, const std::string&) {
        std::function<void()> act;
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->states.push_back(state);
            if (state == WorkflowState::workflowPostProcessing) act = std::exchange(recorder->atPostProcessing, {});
        }
        if (act) act();
    });
    view->layoutSubviews();
    view->selectWorkflow(workflow);
    auto untilPostProcessing = [&](size_t from) {
        return host.runUntil(
            view,
            [&] { return recorder->sawFrom(from, WorkflowState::workflowPostProcessing) || host.clock.uptime() > 600; },
            0.1);
    };
    auto packageAvailable = [&] {
        try {
            view->getServerPackage();
            return true;
        } catch (const LumivexException& e) {
            EXPECT_EQ(e.error(), LumivexError::serverPackageNotAvailable);
            return false;
        }
    };

    // 1. Stopped from the state-7 callback itself.
    {
        SCOPED_TRACE("stop from the state-7 callback");
        size_t from = recorder->count();
        recorder->atPostProcessing = [&] { view->stop(); };
        view->start();
        ASSERT_TRUE(untilPostProcessing(from));
        ASSERT_TRUE(recorder->sawFrom(from, WorkflowState::workflowPostProcessing));
        for (int i = 0; i < 20; ++i) host.step(view, true, 0.1);
        EXPECT_EQ(recorder->endsFrom(from), 0u);
        EXPECT_FALSE(packageAvailable());
        EXPECT_FALSE(view->viewModel()->isPlaying());
    }
    // 2. Stopped from another thread while the state-7 callback runs.
    {
        SCOPED_TRACE("stop while the state-7 callback runs");
        size_t from = recorder->count();
        recorder->atPostProcessing = [&] { std::thread([&] { view->stop(); }).join(); };
        view->start();
        ASSERT_TRUE(untilPostProcessing(from));
        for (int i = 0; i < 20; ++i) host.step(view, true, 0.1);
        EXPECT_EQ(recorder->endsFrom(from), 0u);
        EXPECT_FALSE(packageAvailable());
        EXPECT_FALSE(view->viewModel()->storedRequest().has_value());
    }
    // 3. A new capture started from another thread while the state-7 callback runs:
    //    the stopped one reports nothing more; the new one ends once, with its own
    //    frames (taken after the restart).
    {
        SCOPED_TRACE("restart while the state-7 callback runs");
        size_t from = recorder->count();
        std::atomic<double> restartedAt{0};
        std::atomic<size_t> restartIndex{0};
        recorder->atPostProcessing = [&] {
            std::thread([&] {
                restartedAt = host.clock.wallTime();
                restartIndex = recorder->count();
                view->start();
            }).join();
        };
        view->start();
        ASSERT_TRUE(untilPostProcessing(from));
        ASSERT_GT(restartIndex.load(), from);
        ASSERT_TRUE(host.runUntil(
            view, [&] { return recorder->endsFrom(restartIndex) > 0 || host.clock.uptime() > 600; }, 0.1));
        for (int i = 0; i < 20; ++i) host.step(view, true, 0.1);
        EXPECT_EQ(recorder->endsFrom(from), 1u);
        EXPECT_EQ(recorder->endsFrom(restartIndex), 1u);
        {
            std::lock_guard<std::mutex> lock(recorder->mutex);
            EXPECT_EQ(recorder->states[restartIndex], WorkflowState::workflowPreparing);
            EXPECT_EQ(recorder->states.back(), WorkflowState::workflowComplete);
        }
        ASSERT_TRUE(packageAvailable());
        const Json::Value frames = view->getServerPackage()["video"]["workflow_data"]["frames"];
        ASSERT_GT(frames.size(), 0u);
        for (const Json::Value& frame : frames) EXPECT_GT(frame["timestamp"].asDouble(), restartedAt.load());
    }
    LumivexView::destroy(view);
}

class StopAtPostProcessing : public CaptureRuns {};
class StopAtPostProcessingBrightness : public CaptureRuns {};
class StopAtPostProcessingSmile : public CaptureRuns {};

}  // namespace

TEST_F(StopAtPostProcessing, Standard) { expectStopsAndRestartsAtPostProcessing("standard"); }
TEST_F(StopAtPostProcessingBrightness, Brightness) { expectStopsAndRestartsAtPostProcessing("brightness"); }
TEST_F(StopAtPostProcessingSmile, Smile) { expectStopsAndRestartsAtPostProcessing("smile"); }

namespace {
class ConcurrentStarts : public CaptureRuns {};
}  // namespace

// Six host threads start, stop, select and set the timeout of one view at once
// (nothing films meanwhile: the host's clock stands still). Each call answers;
// afterwards a capture from the main thread alone completes.
TEST_F(ConcurrentStarts, SixThreadsThenACapture)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 43, 2.0));
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    view->selectWorkflow("standard");
    std::atomic<int> refusedStarts{0}, otherErrors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t + 1));
            for (int i = 0; i < 40; ++i) {
                try {
                    switch (random() % 4) {
                    case 0: view->start(); break;
                    case 1: view->stop(); break;
                    case 2: view->selectWorkflow(random() % 2 ? "standard" : "smile"); break;
                    default: view->setPropertyDouble(PropertyTag::captureTimeout, double(random() % 3)); break;
                    }
                } catch (const LumivexException& e) {
                    // A selection while a capture runs is refused with 1; nothing else is expected.
                    if (e.error() != LumivexError::workflowInProgress) ++otherErrors;
                    if (e.error() == LumivexError::unableToInitializeWorkflow) ++refusedStarts;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refusedStarts.load(), 0);
    EXPECT_EQ(otherErrors.load(), 0);
    host.main.drain();
    view->stop();
    view->selectWorkflow("standard");
    view->setPropertyDouble(PropertyTag::captureTimeout, 0);
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->states.clear();
    }
    view->start();
    ASSERT_NO_FATAL_FAILURE(expectStandardCompletes(host, view, recorder));
}

namespace {
class StartWithoutCamera : public CaptureRuns {};
}  // namespace

// A workflow selected while the platform has no camera at its side: start refuses
// before state 0 with 8 and names the camera on standard error; with a camera set
// and the workflow selected again, the capture starts.
TEST_F(StartWithoutCamera, RefusedBeforeStateZero)
{
    {
        std::lock_guard<std::mutex> lock(Platform::CaptureDevice::registryMutex());
        Platform::CaptureDevice::registry().clear();
    }
    Host host;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<LumivexView> view = makeView(recorder, host.environment());
    ASSERT_NO_THROW(view->selectWorkflow("standard"));
    testing::internal::CaptureStderr();
    LumivexError error = LumivexError::noError;
    try {
        view->start();
    } catch (const LumivexException& e) {
        error = e.error();
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, LumivexError::invalidCamera);
    EXPECT_TRUE(recorder->stateList().empty());
    EXPECT_NE(said.find("no camera at the front (2) position"), std::string::npos) << said;
    EXPECT_NE(said.find("lumivex_platform_set_camera"), std::string::npos) << said;

    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 44, 2.0));
    ASSERT_NO_THROW(view->selectWorkflow("standard"));
    ASSERT_NO_THROW(view->start());
    EXPECT_EQ(recorder->stateList(), std::vector<WorkflowState>{WorkflowState::workflowPreparing});
    view->stop();
}

namespace {
class DestroyDuringDelivery : public CaptureRuns {};
}  // namespace

// Views destroyed while their camera delivers frames on the platform's own timer
// thread (the system clock, 30 frames a second): the destroy waits for the frame
// being delivered before the camera's queue goes (./run tsan runs this).
TEST_F(DestroyDuringDelivery, ViewsGoWhileFramesArrive)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 45, 2.0));
    for (int i = 0; i < 4; ++i) {
        lumivex_view_t* view = lumivex_view_create();
        ASSERT_NE(view, nullptr);
        lumivex_set_workflow_state_callback(
            view, [](int, const char*, void*) {}, nullptr);
        lumivex_error_t error{nullptr, 0};
        ASSERT_EQ(lumivex_select_workflow(view, "standard", nullptr, &error), 1) << error.code;
        ASSERT_EQ(lumivex_start(view, &error), 1) << error.code;
        // A bound for a camera that would never deliver, not a speed requirement.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (lumivex_view_frames_seen(view) < 3 + i && std::chrono::steady_clock::now() < until)
            lumivex_run_main_queue(0.01);
        EXPECT_GE(lumivex_view_frames_seen(view), 3 + i);
        lumivex_view_destroy(view);
    }
    lumivex_run_main_queue(-1);
}

namespace {
class StatesAndThreads : public CaptureRuns {};
}  // namespace

// Which states a host is sent and from which thread, as the header says: 0 inside
// start on the host's thread, 1 and 2 from the engine's results thread (neither
// the host's thread nor the camera queue), 6 of the brightness challenge from the
// main loop, 7 and 8 from the camera queue; 3 and 5 never; the device-position
// callback on the main loop.
TEST_F(StatesAndThreads, BrightnessCapture)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 47, 2.0));
    Host host;
    const std::thread::id hostThread = std::this_thread::get_id();
    enum Where { hostsThread, cameraQueue, elsewhere };
    std::mutex mutex;
    std::vector<std::pair<WorkflowState, Where>> seen;
    std::vector<Where> positions;
    std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), host.environment());
    std::weak_ptr<LumivexView> weak = view;
    auto where = [weak, hostThread] {
        if (std::this_thread::get_id() == hostThread) return hostsThread;
        auto v = weak.lock();
        std::shared_ptr<IOSCamera> camera = v ? v->viewModel()->camera() : nullptr;
        if (camera && camera->displayQueue() && camera->displayQueue()->isCurrent()) return cameraQueue;
        return elsewhere;
    };
    view->setWorkflowStateCallback([&, where](WorkflowState state, const std::string&) {
        Where w = where();
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(state, w);
    });
    view->setDevicePositionCallback([&, where](double, bool) {
        Where w = where();
        std::lock_guard<std::mutex> lock(mutex);
        positions.push_back(w);
    });
    view->layoutSubviews();
    view->selectWorkflow("brightness");
    view->start();
    auto ended = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty() && seen.back().first == WorkflowState::workflowComplete;
    };
    ASSERT_TRUE(host.runUntil(
        view, [&] { return ended() || host.clock.uptime() > 600; }, 0.1));
    ASSERT_TRUE(ended());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), std::make_pair(WorkflowState::workflowPreparing, hostsThread));
    std::set<WorkflowState> states;
    for (const auto& [state, w] : seen) {
        states.insert(state);
        switch (state) {
        case WorkflowState::workflowDeviceInPosition:
        case WorkflowState::workflowHoldSteady: EXPECT_EQ(w, elsewhere) << description(state); break;
        case WorkflowState::workflowHideUI: EXPECT_EQ(w, hostsThread); break;
        case WorkflowState::workflowPostProcessing:
        case WorkflowState::workflowComplete: EXPECT_EQ(w, cameraQueue) << description(state); break;
        default: break;
        }
    }
    for (WorkflowState s : {WorkflowState::workflowDeviceInPosition, WorkflowState::workflowHoldSteady,
                            WorkflowState::workflowHideUI, WorkflowState::workflowPostProcessing})
        EXPECT_EQ(states.count(s), 1u) << description(s);
    EXPECT_EQ(states.count(WorkflowState::workflowCapturing), 0u);
    EXPECT_EQ(states.count(WorkflowState::workflowShowUI), 0u);
    EXPECT_FALSE(positions.empty());
    for (Where w : positions) EXPECT_EQ(w, hostsThread);
    LumivexView::destroy(view);
}

// A timed-out capture, as the header says: the timeout needs no main loop, so the
// forced capture's states 1 and 2 and its feedback COMPLIANT_IMAGE come from the
// library's own threads, never from the host's thread inside its main loop. A photo
// without a face never complies, so every 2 is the timeout's.
TEST_F(StatesAndThreads, TimedOutCapture)
{
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kNoFace, 48, 2.0));
    Host host;
    const std::thread::id hostThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<WorkflowState, bool>> seen;            // with: on the host's thread
    std::vector<std::pair<AutocaptureFeedback, bool>> feedback;  // the same
    std::shared_ptr<LumivexView> view = LumivexView::create(Rect4(), host.environment());
    view->setWorkflowStateCallback([&](WorkflowState state, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(state, std::this_thread::get_id() == hostThread);
    });
    view->setFeedbackCallback([&](const std::shared_ptr<FeedbackResult>& result) {
        std::lock_guard<std::mutex> lock(mutex);
        feedback.emplace_back(result->autocaptureFeedback, std::this_thread::get_id() == hostThread);
    });
    view->layoutSubviews();
    view->setPropertyDouble(PropertyTag::captureTimeout, 3);
    view->selectWorkflow("standard");
    view->start();
    ASSERT_TRUE(host.runUntil(
        view,
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !seen.empty() && seen.back().first == WorkflowState::workflowTimedOut;
        },
        0.25));
    std::lock_guard<std::mutex> lock(mutex);
    size_t steady = 0;
    for (const auto& [state, onHost] : seen) {
        if (state != WorkflowState::workflowHoldSteady) continue;
        ++steady;
        EXPECT_FALSE(onHost);
    }
    EXPECT_GE(steady, 3u);  // the forced status: 1, 2, 2, 2, then collection
    auto compliant = std::find_if(feedback.begin(), feedback.end(),
                                  [](const auto& f) { return f.first == AutocaptureFeedback::COMPLIANT_IMAGE; });
    ASSERT_NE(compliant, feedback.end());
    EXPECT_FALSE(compliant->second);
    LumivexView::destroy(view);
}

namespace {
class PhonePortrait : public CaptureRuns {};
}  // namespace

// A portrait stored turned with its EXIF orientation, as phones store them (6: a
// quarter turn clockwise to show it, 8: anticlockwise), completes like the
// upright photo: the camera films it as image viewers show it. PIL writes the
// files from the packaged photo.
TEST_F(PhonePortrait, StoredTurnedCompletesLikeTheUprightPhoto)
{
    const fs::path d = scratch() / "phone";
    fs::create_directories(d);
    ASSERT_EQ(
        run("/usr/bin/python3 -c \"import sys; from PIL import Image; p = Image.open(sys.argv[1]).convert('RGB'); "
            "e = Image.Exif(); e[0x0112] = 6; p.transpose(Image.ROTATE_90).save(sys.argv[2], exif=e.tobytes()); "
            "e[0x0112] = 8; p.transpose(Image.ROTATE_270).save(sys.argv[3], exif=e.tobytes())\" " +
            std::string(kPhoto) + " " + (d / "six.jpg").string() + " " + (d / "eight.jpg").string()),
        0);
    for (const char* name : {"six.jpg", "eight.jpg"}) {
        SCOPED_TRACE(name);
        Capture c = captureWith(std::make_shared<Platform::SyntheticSource>((d / name).string(), 49, 2.0), "standard");
        ASSERT_TRUE(c.ended);
        EXPECT_EQ(c.recorder->stateList().back(), WorkflowState::workflowComplete);
        Json::Value data = c.view->getServerPackage()["video"]["workflow_data"];
        EXPECT_FALSE(data["timeout"].asBool());
        EXPECT_EQ(data["frames"].size(), 5u);
    }
}

// Stops and restarts at every state a capture reports, as a host does them: from
// the state's callback, from another thread while that callback runs (the
// callback waits for it), and from the host's main loop right after it. One table
// of cells (workflow x state x {stop, restart} x where from), each on one view of
// its workflow:
// - a stop that answers 1 ends the capture there: nothing of it reaches the host
//   afterwards (state, feedback, device position or package), also while the main
//   loop stays idle;
// - a restart that answers 1 begins a capture of its own: everything reported
//   after its state 0 comes from its own camera frames (the eighth on, the first
//   the engine sees), its states before 7 include 1 and 2 (6 for brightness, 4
//   for smile), it ends exactly once, with 8, and its package holds only frames
//   taken after the restart, as many as the workflow takes; at the state where
//   collection begins the camera turns to a photo without a face for two seconds
//   of the restarted capture, which must not complete meanwhile;
// - from a callback a restart is refused with 1 and the capture goes on to its end;
//   only while the end state is being reported (states 7 and 8) may a stop or a
//   restart from elsewhere be refused with 1, and the capture has then ended.
namespace {

enum class RunOp { stop, restart };
enum class From { callback, otherThread, mainLoop };

// A state of a capture; `repeated`: a state 2 right after a state 2 (the status
// with which collection begins).
struct Moment {
    WorkflowState state;
    bool repeated = false;
};

struct RunCell {
    std::string workflow;
    Moment at;
    RunOp op;
    From from;
};

std::string nameOf(const RunCell& c)
{
    static const char* const ops[] = {"stop", "restart"};
    static const char* const froms[] = {"from the callback", "from another thread during it",
                                        "from the main loop after it"};
    return c.workflow + " at " + description(c.at.state) + (c.at.repeated ? " (repeated)" : "") + ": " +
           ops[static_cast<int>(c.op)] + " " + froms[static_cast<int>(c.from)];
}

// The table: every state that a capture of the workflow reports, times both
// operations, times the three places they come from.
std::vector<RunCell> runTable(const std::string& workflow)
{
    std::vector<Moment> moments = {{WorkflowState::workflowPreparing},
                                   {WorkflowState::workflowDeviceInPosition},
                                   {WorkflowState::workflowHoldSteady},
                                   {WorkflowState::workflowHoldSteady, true}};
    if (workflow == "brightness") moments.push_back({WorkflowState::workflowHideUI});
    if (workflow == "smile") moments.push_back({WorkflowState::workflowEvent});
    moments.push_back({WorkflowState::workflowPostProcessing});
    moments.push_back({WorkflowState::workflowComplete});
    std::vector<RunCell> cells;
    for (const Moment& m : moments)
        for (RunOp op : {RunOp::stop, RunOp::restart})
            for (From from : {From::callback, From::otherThread, From::mainLoop})
                cells.push_back({workflow, m, op, from});
    return cells;
}

// A camera that films the astronaut, or a photo without any face.
struct FaceOrNot : Platform::FrameSource {
    Platform::SyntheticSource face{kPhoto, 51, 2.0};
    Platform::SyntheticSource noFace{kNoFace, 52, 2.0};
    std::atomic<bool> showFace{true};
    bool next(int width, int height, std::vector<uint8_t>& bgra) override
    {
        return showFace ? face.next(width, height, bgra) : noFace.next(width, height, bgra);
    }
};

struct HostReport {
    enum Kind { stateReport, feedbackReport, positionReport } kind;
    WorkflowState state;
    std::thread::id thread;
    int64_t framesSeen;  // the view's frames of the capture when the callback began
};

class RunTableHost {
public:
    explicit RunTableHost(const std::string& workflow) : workflow_(workflow)
    {
        setFrontCamera(camera_);
        view_ = LumivexView::create(Rect4(), host_.environment());
        view_->setWorkflowStateCallback([this](WorkflowState state, const std::string&) {
            bool repeated = false;
            record(HostReport::stateReport, state, &repeated);
            arrived(state, repeated);
        });
        view_->setFeedbackCallback(
            [this](const std::shared_ptr<FeedbackResult>&) { record(HostReport::feedbackReport, {}, nullptr); });
        view_->setDevicePositionCallback([this](double, bool) { record(HostReport::positionReport, {}, nullptr); });
        view_->layoutSubviews();
        view_->selectWorkflow(workflow);
    }
    ~RunTableHost() { LumivexView::destroy(std::move(view_)); }

    void run(const RunCell& cell)
    {
        SCOPED_TRACE(nameOf(cell));
        cell_ = cell;
        fired_ = false;
        done_ = false;
        answer_ = -1;
        opCalled_ = opReturned_ = 0;
        camera_->showFace = true;
        const size_t began = count();
        const double startedAt = host_.clock.wallTime();
        ASSERT_NO_THROW(view_->start());
        // Bounded in clock and real time, not a speed requirement.
        ASSERT_TRUE(until([&] { return fired_.load(); })) << statesFrom(began);
        // The operation of another thread ends in real time, whatever the clock does.
        ASSERT_TRUE(until([&] { return done_ || cell.from == From::mainLoop; }, 1e9)) << statesFrom(began);
        if (cell.from == From::mainLoop) perform();
        ASSERT_TRUE(done_);
        const LumivexError answer = static_cast<LumivexError>(answer_.load());
        const bool ending =
            cell.at.state == WorkflowState::workflowPostProcessing || cell.at.state == WorkflowState::workflowComplete;
        if (cell.op == RunOp::restart && cell.from == From::callback) {
            // A start from a callback would report into itself: refused, and the
            // capture goes on to its end.
            EXPECT_EQ(answer, LumivexError::workflowInProgress);
            expectOneCompleteCapture(began, startedAt);
        } else if (answer == LumivexError::workflowInProgress) {
            // Refused only while the capture's end state was being reported.
            EXPECT_TRUE(ending) << "refused with 1";
            ASSERT_TRUE(until([&] { return endsFrom(began) > 0; }));
            EXPECT_EQ(endsFrom(began), 1u);
            EXPECT_NO_THROW(view_->getServerPackage());
        } else if (cell.op == RunOp::stop) {
            EXPECT_EQ(answer, LumivexError::noError);
            expectNothingAfterStop();
        } else {
            EXPECT_EQ(answer, LumivexError::noError);
            expectOwnCapture();
        }
        // The next cell starts from a stopped view.
        view_->stop();
        host_.main.drain();
    }

private:
    void record(HostReport::Kind kind, WorkflowState state, bool* repeated)
    {
        const int64_t frames = view_ ? view_->viewModel()->framesSeen() : 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (repeated)
            *repeated = state == WorkflowState::workflowHoldSteady && lastState_ == WorkflowState::workflowHoldSteady;
        if (kind == HostReport::stateReport) lastState_ = state;
        reports_.push_back({kind, state, std::this_thread::get_id(), frames});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_.size();
    }
    std::vector<HostReport> reportsFrom(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<HostReport>(reports_.begin() + static_cast<long>(std::min(index, reports_.size())),
                                       reports_.end());
    }
    // The states reported from `index` on, for failure messages.
    std::string statesFrom(size_t index)
    {
        std::string text = "states:";
        for (const HostReport& r : reportsFrom(index))
            if (r.kind == HostReport::stateReport) text += " " + std::to_string(static_cast<int>(r.state));
        return text;
    }
    size_t endsFrom(size_t index)
    {
        size_t ends = 0;
        for (const HostReport& r : reportsFrom(index))
            if (r.kind == HostReport::stateReport && isEnd(r.state)) ++ends;
        return ends;
    }
    static bool isEnd(WorkflowState s)
    {
        return s == WorkflowState::workflowComplete || s == WorkflowState::workflowTimedOut ||
               s == WorkflowState::workflowAborted;
    }
    // Steps the host (clock, camera queue, main loop) until `done`, for at most
    // `clockSeconds` of its clock (a capture that would never end). Bounded in
    // real time too, not a speed requirement. Each step leaves the other threads
    // a moment (an operation under way on one of them needs locks that the
    // camera's ticks take too).
    bool until(const std::function<bool()>& done, double clockSeconds = 120)
    {
        auto start = std::chrono::steady_clock::now();
        const double clockStart = host_.clock.uptime();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(600) ||
                host_.clock.uptime() - clockStart > clockSeconds)
                return false;
            host_.step(view_, true, 0.1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Every state callback: the cell's operation at its moment, once.
    void arrived(WorkflowState state, bool repeated)
    {
        if (fired_ || state != cell_.at.state) return;
        if (state == WorkflowState::workflowHoldSteady && repeated != cell_.at.repeated) return;
        fired_ = true;
        switch (cell_.from) {
        case From::callback: perform(); break;
        case From::otherThread: std::thread([this] { perform(); }).join(); break;
        case From::mainLoop: break;  // the host's main loop does it once the callback has returned
        }
    }
    void perform()
    {
        const bool noFace = cell_.op == RunOp::restart && cell_.at.repeated;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opCalled_ = reports_.size();
            opThread_ = std::this_thread::get_id();
            restartedAt_ = host_.clock.wallTime();
        }
        if (noFace) camera_->showFace = false;
        LumivexError error = LumivexError::noError;
        try {
            if (cell_.op == RunOp::stop)
                view_->stop();
            else
                view_->start();
        } catch (const LumivexException& e) {
            error = e.error();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opReturned_ = reports_.size();
        }
        answer_ = static_cast<int64_t>(error);
        done_ = true;
    }
    void expectNothingAfterStop()
    {
        const size_t after = opReturned_;
        // The main loop idle first, then turning; the engine's threads are given
        // real time to report whatever they still would.
        for (int i = 0; i < 20; ++i) {
            host_.step(view_, false, 0.1);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        for (int i = 0; i < 10; ++i) host_.step(view_, true, 0.1);
        std::vector<HostReport> late = reportsFrom(after);
        EXPECT_TRUE(late.empty()) << late.size() << " reports after the stop, the first "
                                  << (late.empty() ? ""
                                      : late[0].kind == HostReport::stateReport
                                          ? description(late[0].state)
                                          : std::string(late[0].kind == HostReport::feedbackReport ? "feedback"
                                                                                                   : "position"));
        EXPECT_THROW(view_->getServerPackage(), LumivexException);
        EXPECT_FALSE(view_->viewModel()->isPlaying());
    }
    // As many frames as the workflow takes: its collection, and the brightness
    // challenge's two.
    size_t frameCountOf() const
    {
        return static_cast<size_t>(view_->viewModel()->videoConfigSettings()->maxTransmittedFrames) +
               (workflow_ == "brightness" ? 2u : 0u);
    }
    void expectPackageFrames(double after)
    {
        Json::Value frames;
        ASSERT_NO_THROW(frames = view_->getServerPackage()["video"]["workflow_data"]["frames"]);
        EXPECT_EQ(frames.size(), frameCountOf());
        for (const Json::Value& f : frames) EXPECT_GT(f["timestamp"].asDouble(), after);
    }
    void expectOneCompleteCapture(size_t began, double startedAt)
    {
        ASSERT_TRUE(until([&] { return endsFrom(began) > 0; }));
        for (int i = 0; i < 10; ++i) host_.step(view_, true, 0.1);
        EXPECT_EQ(endsFrom(began), 1u);
        std::vector<HostReport> all = reportsFrom(began);
        std::vector<WorkflowState> states;
        for (const HostReport& r : all)
            if (r.kind == HostReport::stateReport) states.push_back(r.state);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), WorkflowState::workflowComplete);
        expectPackageFrames(startedAt);
    }
    void expectOwnCapture()
    {
        // The restarted capture's reports begin with its state 0, on the thread
        // that restarted.
        size_t first = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (first = opCalled_; first < reports_.size(); ++first)
                if (reports_[first].kind == HostReport::stateReport &&
                    reports_[first].state == WorkflowState::workflowPreparing && reports_[first].thread == opThread_)
                    break;
            ASSERT_LT(first, reports_.size()) << "no state 0 of the restarted capture";
        }
        double framesAfter = restartedAt_;
        if (cell_.at.repeated) {
            // Two seconds without a face: the restarted capture does not complete.
            for (int i = 0; i < 20; ++i) host_.step(view_, true, 0.1);
            EXPECT_EQ(endsFrom(first), 0u);
            for (const HostReport& r : reportsFrom(first + 1))
                if (r.kind == HostReport::stateReport) {
                    EXPECT_NE(r.state, WorkflowState::workflowHoldSteady);
                    EXPECT_NE(r.state, WorkflowState::workflowPostProcessing);
                }
            framesAfter = host_.clock.wallTime();
            camera_->showFace = true;
        }
        ASSERT_TRUE(until([&] { return endsFrom(first) > 0; }));
        for (int i = 0; i < 10; ++i) host_.step(view_, true, 0.1);
        std::vector<HostReport> own = reportsFrom(first + 1);
        std::vector<WorkflowState> states;
        for (const HostReport& r : own) {
            if (r.kind == HostReport::positionReport) continue;
            // Of the restarted capture's own frames: the engine sees the eighth first.
            EXPECT_GE(r.framesSeen, 8) << (r.kind == HostReport::stateReport ? description(r.state) : "feedback");
            if (r.kind == HostReport::stateReport) states.push_back(r.state);
        }
        auto before7 = std::find(states.begin(), states.end(), WorkflowState::workflowPostProcessing);
        std::vector<WorkflowState> expected = {WorkflowState::workflowDeviceInPosition,
                                               WorkflowState::workflowHoldSteady};
        if (workflow_ == "brightness") expected.push_back(WorkflowState::workflowHideUI);
        if (workflow_ == "smile") expected.push_back(WorkflowState::workflowEvent);
        for (WorkflowState s : expected)
            EXPECT_NE(std::find(states.begin(), before7, s), before7) << description(s) << " before 7";
        EXPECT_EQ(std::count_if(states.begin(), states.end(), isEnd), 1);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), WorkflowState::workflowComplete);
        expectPackageFrames(framesAfter);
    }

    std::string workflow_;
    Host host_;
    std::shared_ptr<FaceOrNot> camera_ = std::make_shared<FaceOrNot>();
    std::shared_ptr<LumivexView> view_;
    std::mutex mutex_;
    std::vector<HostReport> reports_;
    WorkflowState lastState_ = WorkflowState::workflowPreparing;
    RunCell cell_;
    std::atomic<bool> fired_{false}, done_{false};
    std::atomic<int64_t> answer_{-1};
    size_t opCalled_ = 0, opReturned_ = 0;
    std::thread::id opThread_;
    double restartedAt_ = 0;
};

// The table's cells of one workflow, one operation and one place it comes from,
// in order, on one view.
void runTableOf(const std::string& workflow, RunOp op, From from)
{
    RunTableHost host(workflow);
    for (const RunCell& cell : runTable(workflow)) {
        if (cell.op != op || cell.from != from) continue;
        host.run(cell);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

class StopAtEveryStateStandard : public CaptureRuns {};
class StopAtEveryStateBrightness : public CaptureRuns {};
class StopAtEveryStateSmile : public CaptureRuns {};
class RestartAtEveryStateStandard : public CaptureRuns {};
class RestartAtEveryStateBrightness : public CaptureRuns {};
class RestartAtEveryStateSmile : public CaptureRuns {};

}  // namespace

// One table, a suite per workflow and operation and a test per place the
// operation comes from, so that ctest runs them side by side (each test is a ctest
// test of its own).
#define RUN_TABLE_TESTS(Suite, workflow, op)                                                  \
    TEST_F(Suite, FromTheCallback) { runTableOf(workflow, op, From::callback); }              \
    TEST_F(Suite, FromAnotherThreadDuringIt) { runTableOf(workflow, op, From::otherThread); } \
    TEST_F(Suite, FromTheMainLoopAfterIt) { runTableOf(workflow, op, From::mainLoop); }
RUN_TABLE_TESTS(StopAtEveryStateStandard, "standard", RunOp::stop)
RUN_TABLE_TESTS(StopAtEveryStateBrightness, "brightness", RunOp::stop)
RUN_TABLE_TESTS(StopAtEveryStateSmile, "smile", RunOp::stop)
RUN_TABLE_TESTS(RestartAtEveryStateStandard, "standard", RunOp::restart)
RUN_TABLE_TESTS(RestartAtEveryStateBrightness, "brightness", RunOp::restart)
RUN_TABLE_TESTS(RestartAtEveryStateSmile, "smile", RunOp::restart)
#undef RUN_TABLE_TESTS

// Views destroyed from their own state callbacks, at state 1 and at state 2 in
// turn (the engine's results thread), many in a row through the C interface, in
// a process of their own that ends as soon as the last destroy has returned: the
// process ends without a signal and no callback of a destroyed view follows
// (./run tsan runs it too). Destroy ends the view's analysis before it returns;
// what it leaves to other threads touches nothing that ends with the process.
// Every view's end empties the face-quality engine's classifier pool, so each
// round loads the face models again: the rounds are 200 in an optimised build
// and fewer under the sanitizers (LUMIVEX_DESTROY_ROUNDS sets another number),
// shared by eight processes (each a test of its own, at least two rounds each):
// eight process ends, each after many destroys in a row, and each test well
// inside its time limit on a loaded machine.
namespace {

struct DestroyingHost {
    lumivex_view_t* view = nullptr;
    int at = 1;  // the state whose callback destroys the view
    std::atomic<bool> destroyed{false};
    std::atomic<bool> returned{false};  // the destroy has returned
    std::atomic<int> after{0};          // callbacks of the view after its destroy
};

void destroyAtState(int state, const char*, void* user)
{
    auto* host = static_cast<DestroyingHost*>(user);
    if (host->destroyed) {
        ++host->after;
        return;
    }
    if (state != host->at) return;
    lumivex_view_t* view = host->view;
    host->destroyed = true;
    lumivex_view_destroy(view);
    host->returned = true;
}

constexpr int kDestroyProcesses = 8;

// The rounds of each process.
int destroyRounds()
{
    int rounds = 0;
    if (const char* set = std::getenv("LUMIVEX_DESTROY_ROUNDS")) {
        rounds = std::atoi(set);
    } else {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        rounds = 16;
#else
        rounds = 200;
#endif
    }
    return std::max(2, (rounds + kDestroyProcesses - 1) / kDestroyProcesses);
}

class DestroyFromCallback : public CaptureRuns {};

// One process of views destroyed from their callbacks (the calling test, again in
// a process of its own).
void destroyManyInARowThenEndTheProcess()
{
    const char* child = std::getenv("LUMIVEX_DESTROY_CHILD_ROUNDS");
    if (!child) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(test->test_suite_name()) + "." + test->name();
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const fs::path log = scratch() / (std::string(test->name()) + ".log");
        const std::string command = "LUMIVEX_DESTROY_CHILD_ROUNDS=" + std::to_string(destroyRounds()) + " '" + self +
                                    "' --gtest_filter=" + name + " > '" + log.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                       << readFile(log);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << readFile(log);
        ::testing::Test::RecordProperty("rounds", destroyRounds());
        return;
    }
    setFrontCamera(std::make_shared<Platform::SyntheticSource>(kPhoto, 53, 2.0));
    std::vector<std::unique_ptr<DestroyingHost>> hosts;
    for (int i = 0; i < std::atoi(child); ++i) {
        hosts.push_back(std::make_unique<DestroyingHost>());
        DestroyingHost& host = *hosts.back();
        host.at = i % 2 ? LUMIVEX_WORKFLOW_HOLD_STEADY : LUMIVEX_WORKFLOW_DEVICE_IN_POSITION;
        host.view = lumivex_view_create();
        ASSERT_NE(host.view, nullptr);
        lumivex_set_workflow_state_callback(host.view, destroyAtState, &host);
        lumivex_error_t error{nullptr, 0};
        // The device counts as in position: states 1 and 2 come whatever the
        // motion sensor's timing on a loaded machine (its readings reach the
        // view through the main loop, and late ones stop the position check).
        ASSERT_EQ(lumivex_set_bool_property(host.view, LUMIVEX_PROPERTY_CHECK_PHONE_POSITION, 0, &error), 1)
            << error.code;
        ASSERT_EQ(lumivex_select_workflow(host.view, "standard", nullptr, &error), 1) << error.code;
        ASSERT_EQ(lumivex_start(host.view, &error), 1) << error.code;
        // Bounded in real time, not a speed requirement.
        const auto began = std::chrono::steady_clock::now();
        auto until = began + std::chrono::seconds(600);
        while (!host.returned && std::chrono::steady_clock::now() < until) lumivex_run_main_queue(0.01);
        // For the log of a failed run: how long each round took.
        std::fprintf(stderr, "round %d: %.1f s\n", i,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (!host.returned) {
            // The host's objects are still in use by the callback under way:
            // the process ends here (the parent shows this log).
            std::fprintf(stderr, "round %d: no destroy from the callback returned\n", i);
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    lumivex_run_main_queue(-1);
    for (const auto& host : hosts) EXPECT_EQ(host->after, 0);
    // The process ends now, with whatever the last destroy left to other threads.
}

}  // namespace

TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds1) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds2) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds3) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds4) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds5) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds6) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds7) { destroyManyInARowThenEndTheProcess(); }
TEST_F(DestroyFromCallback, ManyInARowThenTheProcessEnds8) { destroyManyInARowThenEndTheProcess(); }
