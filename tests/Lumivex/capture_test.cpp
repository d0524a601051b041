// Frame conversion, platform images and the platform camera over the capture
// stand-in: a synthetic camera filming a real photo (python3-skimage's
// astronaut), on a manual clock.
#include "Lumivex/CameraModel.h"
#include "Lumivex/CameraSimulation.h"
#include "Lumivex/ImageConversion.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace Lumivex;
using Platform::CaptureDevice;
using Platform::CaptureDevicePosition;

namespace {

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

std::shared_ptr<Platform::PixelBuffer> gradientBuffer(int width, int height, size_t bytesPerRow)
{
    auto buffer = Platform::PixelBuffer::create(width, height, bytesPerRow, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = buffer->row(y) + x * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x + y);
            p[3] = 255;
        }
    return buffer;
}

}  // namespace

TEST(LumivexImageConversion, SampleBufferRowsWithoutPadding)
{
    for (size_t stride : {size_t(2560), size_t(2624)}) {
        Platform::SampleBuffer sample{gradientBuffer(640, 480, stride), 0.0};
        int64_t w = 0, h = 0;
        auto bytes = ImageConversion::convertSampleBufferTo32BitBuffer(sample, w, h);
        ASSERT_TRUE(bytes) << stride;
        EXPECT_EQ(bytes->size(), 1228800u) << stride;
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        // The last pixel of row 7 and the first of row 8 sit side by side: no padding between.
        const uint8_t* row8 = bytes->data() + 8 * 2560;
        EXPECT_EQ(row8[0], 0);
        EXPECT_EQ(row8[1], 8);
        EXPECT_EQ(row8[-4], static_cast<uint8_t>(639));
        EXPECT_FALSE(sample.imageBuffer->isLocked());
    }
    // No image buffer, a buffer shorter than its rows, rows shorter than the width:
    // none, and the outs are left alone.
    int64_t w = -1, h = -1;
    EXPECT_FALSE(ImageConversion::convertSampleBufferTo32BitBuffer(Platform::SampleBuffer{}, w, h));
    auto shortBuffer = Platform::PixelBuffer::createRaw(640, 480, 2624, 2624 * 479 + 100);
    EXPECT_FALSE(ImageConversion::convertSampleBufferTo32BitBuffer({shortBuffer, 0}, w, h));
    auto narrowRows = Platform::PixelBuffer::createRaw(640, 480, 2000, 2000 * 480);
    EXPECT_FALSE(ImageConversion::convertSampleBufferTo32BitBuffer({narrowRows, 0}, w, h));
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    EXPECT_FALSE(shortBuffer->isLocked());
}

TEST(LumivexImageConversion, ImagesEncodeRotateAndResize)
{
    Platform::SampleBuffer sample{gradientBuffer(640, 480, 2624), 0.0};
    auto image = ImageConversion::convertSampleBufferToUIImage(sample);
    ASSERT_TRUE(image);
    // The encodings decode with OpenCV to the same pixels (PNG exactly, JPEG closely).
    auto png = ImageConversion::convertUIImageToPNGBytes(*image);
    cv::Mat decoded = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(decoded.type(), CV_8UC4);
    EXPECT_EQ(std::memcmp(decoded.data, image->bgra().data(), image->bgra().size()), 0);
    auto jpeg = ImageConversion::convertUIImageToJpegBytes(*image, 0.9);
    cv::Mat jpegPixels = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(jpegPixels.cols, 640);
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(480, 640, CV_8UC4, const_cast<uint8_t*>(image->bgra().data())), bgr, cv::COLOR_BGRA2BGR);
    EXPECT_GT(cv::PSNR(bgr, jpegPixels), 30.0);

    // A quarter turn: 480 x 640, top row = the source's left column read bottom up.
    Platform::Image turned = rotateImage(*image, M_PI / 2);
    ASSERT_EQ(turned.width(), 480);
    ASSERT_EQ(turned.height(), 640);
    for (int x = 0; x < 480; x += 37) EXPECT_EQ(turned.pixel(x, 0)[1], image->pixel(0, 479 - x)[1]) << x;
    // Any other angle: the bounding box, corners transparent.
    Platform::Image tilted = rotateImage(*image, M_PI / 6);
    EXPECT_EQ(tilted.width(), static_cast<int>(std::lround(640 * std::cos(M_PI / 6) + 480 * std::sin(M_PI / 6))));
    EXPECT_EQ(tilted.pixel(0, 0)[3], 0);

    auto thumb = resizeWithImageIO(*image, {100, 300});
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), 300);
    EXPECT_EQ(thumb->height(), 225);
    EXPECT_FALSE(resizeWithCoreGraphics(*image, {700, 100}));
    EXPECT_FALSE(resizeWithCoreGraphics(*image, {NAN, 100}));
    EXPECT_EQ(resizeWithCoreGraphics(*image, {320, 100})->height(), 100);
    auto opaque = resizeWithUIKit(Platform::Image::filled(4, 4, 1, 2, 3, 0), {8, 2});
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->pixel(7, 1)[3], 255);

    Platform::Image tagged(2, 1, {1, 1, 1, 255, 2, 2, 2, 255}, Platform::Image::Orientation::right);
    auto upright = reorientImage(tagged);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), 1);
    EXPECT_EQ(upright->height(), 2);
    EXPECT_EQ(upright->pixel(0, 0)[0], 1);
}

TEST(LumivexImageConversion, FilesDecodeThroughOurCodecs)
{
    // A 37 x 23 picture with a gradient, an odd width (row padding in BMP) and,
    // for PNG, a varying alpha; OpenCV writes the files, the image reads them back.
    cv::Mat bgra(23, 37, CV_8UC4);
    for (int y = 0; y < bgra.rows; ++y)
        for (int x = 0; x < bgra.cols; ++x)
            bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y), uint8_t(255 - x));
    cv::Mat bgr, grey;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // The reference is OpenCV's decoder reading the same bytes (for the lossless
    // formats that is the picture written).
    struct Case {
        const char* extension;
        cv::Mat written;
        int tolerance;  // largest difference per channel from OpenCV's decoding
    } cases[] = {
        {".png", bgra, 0}, {".bmp", bgr, 0}, {".tiff", bgr, 0}, {".pgm", grey, 0}, {".ppm", bgr, 0}, {".jpg", bgr, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(cv::imencode(c.extension, c.written, file)) << c.extension;
        std::optional<Platform::Image> image = Platform::Image::decode(file);
        ASSERT_TRUE(image) << c.extension;
        ASSERT_EQ(image->width(), 37) << c.extension;
        ASSERT_EQ(image->height(), 23) << c.extension;
        cv::Mat reference = cv::imdecode(file, cv::IMREAD_UNCHANGED), expected;
        if (reference.channels() == 4)
            expected = reference;
        else
            cv::cvtColor(reference, expected, reference.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
        if (c.tolerance == 0) { EXPECT_EQ(cv::norm(reference, c.written, cv::NORM_INF), 0) << c.extension; }
        int worst = 0;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                for (int k = 0; k < 4; ++k)
                    worst =
                        std::max(worst, std::abs(int(image->pixel(x, y)[k]) - int(expected.at<cv::Vec4b>(y, x)[k])));
        EXPECT_LE(worst, c.tolerance) << c.extension;
    }
    // Nothing readable: none.
    EXPECT_FALSE(Platform::Image::decode({}));
    EXPECT_FALSE(Platform::Image::decode({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
    std::vector<uint8_t> png;
    cv::imencode(".png", bgra, png);
    png.resize(png.size() / 2);
    EXPECT_FALSE(Platform::Image::decode(png));  // cut short
}

TEST(LumivexFrameSources, AMissingOrForeignReaderModuleIsNamed)
{
    std::string text = testing::TempDir() + "not_a_module.so";
    std::ofstream(text) << "not a shared object";
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {"/nonexistent/liblumivex-frames.so", "No such file"},
        {text, "not_a_module.so"},
        {"libz.so.1", "not the frame-reading module"},  // loads, but has no entry point
    };
    for (const Case& c : cases) {
        try {
            Platform::FrameReaderModule::entryFrom(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
    // The module of this build is found and makes readers; unreadable files are named.
    // (A video file that does not exist is left out: OpenCV then probes every
    // capture backend, and libdc1394 leaks what it allocates through libusb.)
    EXPECT_TRUE(Platform::FrameReaderModule::entry());
    std::vector<uint8_t> frame;
    EXPECT_TRUE(Platform::SyntheticSource(kPhoto, 1, 2.0).next(64, 48, frame));
    EXPECT_EQ(frame.size(), 64u * 48 * 4);
    EXPECT_THROW(Platform::SyntheticSource("/nonexistent/photo.png"), std::runtime_error);
    EXPECT_THROW(Platform::ImageFolderSource("/nonexistent"), std::runtime_error);
}

// Photos are filmed as image viewers show them. PIL (python3-pil) writes a 64 x 40
// picture cut from skimage's astronaut stored as each of the EXIF orientations (1
// to 8, and 9, which names none) say, in JPEG and PNG, and turns them upright with
// ImageOps.exif_transpose: a folder camera films each as PIL shows it (the same
// libjpeg decodes the JPEG files), and every PNG exactly as the upright picture.
// A CMYK JPEG reads as OpenCV reads it. A JPEG or PNG cut short, or one whose
// header claims more than 32768 pixels on a side or more than 4096 bytes of BGRA
// a byte of its file, is refused with its reason and skipped in a folder, as are
// folder entries whose kind cannot be told (symbolic links that loop or dangle).
TEST(LumivexFrameSources, PhotosAreFilmedAsImageViewersShowThem)
{
    namespace fs = std::filesystem;
    // A folder of this process's own: runs of other build trees share the machine's /tmp.
    const fs::path d = fs::path(testing::TempDir()) / ("lumivex_oriented_photos_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    struct Removed {
        fs::path folder;
        ~Removed()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{d};
    const std::string script = R"(
import sys
from PIL import Image, ImageOps
d = sys.argv[1]
upright = Image.open(sys.argv[2]).convert('RGB').crop((140, 40, 360, 177)).resize((64, 40))
upright.info = {}  # no colour profile: OpenCV's reader of the references would warn about it
upright.save(d + '/upright.png')
stored = {2: Image.FLIP_LEFT_RIGHT, 3: Image.ROTATE_180, 4: Image.FLIP_TOP_BOTTOM, 5: Image.TRANSPOSE,
          6: Image.ROTATE_90, 7: Image.TRANSVERSE, 8: Image.ROTATE_270}
for k in range(1, 10):
    turned = upright.transpose(stored[k]) if k in stored else upright
    exif = Image.Exif()
    exif[0x0112] = k
    for ext in ('jpg', 'png'):
        name = '%s/o%d.%s' % (d, k, ext)
        turned.save(name, exif=exif.tobytes(), **({'quality': 95} if ext == 'jpg' else {}))
        shown = ImageOps.exif_transpose(Image.open(name)).convert('RGB')
        shown.info = {}
        shown.save(name + '.shown.png')
upright.convert('CMYK').save(d + '/cmyk.jpg', quality=95)
# 1-bit grey PNGs, every pixel white, whose header declares more than the camera films:
# sides beyond 32768, and pixels far beyond 4096 bytes of BGRA a byte of their file.
import struct, zlib
def chunk(t, data): return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data))
def white(name, w, h, rows):
    z = zlib.compressobj(9)
    row = b'\0' + b'\xff' * ((w + 7) // 8)
    idat = b''.join(z.compress(row) for _ in range(rows)) + z.flush()
    header = struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0)
    open(d + '/' + name, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', idat) +
                                     chunk(b'IEND', b''))
white('wide.png', 200000, 4000, 16)
white('huge.png', 40000, 40000, 16)
white('unfilled.png', 16384, 16384, 16384)
white('unfilled2.png', 32768, 32768, 32768)
)";
    {
        std::ofstream(d / "make.py") << script;
    }
    ASSERT_EQ(
        std::system(("/usr/bin/python3 '" + (d / "make.py").string() + "' '" + d.string() + "' " + kPhoto).c_str()), 0);
    const cv::Mat upright = cv::imread((d / "upright.png").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(upright.size(), cv::Size(64, 40));

    // The one frame a folder camera films of `file` (a folder holding it alone).
    auto filmed = [&](const fs::path& file, int width, int height) {
        const fs::path folder = d / ("alone_" + file.filename().string());
        fs::create_directories(folder);
        fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing);
        std::vector<uint8_t> frame;
        EXPECT_TRUE(Platform::ImageFolderSource(folder.string(), false).next(width, height, frame)) << file;
        cv::Mat bgr;
        if (frame.size() == size_t(width) * height * 4)
            cv::cvtColor(cv::Mat(height, width, CV_8UC4, frame.data()), bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    };
    for (int k = 1; k <= 9; ++k)
        for (const char* extension : {"jpg", "png"}) {
            const fs::path file = d / ("o" + std::to_string(k) + "." + extension);
            const cv::Mat shown = cv::imread(file.string() + ".shown.png", cv::IMREAD_COLOR);
            ASSERT_EQ(shown.size(), upright.size()) << file;
            const cv::Mat frame = filmed(file, shown.cols, shown.rows);
            ASSERT_EQ(frame.size(), shown.size()) << file;
            EXPECT_LE(cv::norm(frame, shown, cv::NORM_INF), 1) << file;
            if (std::string(extension) == "png") { EXPECT_EQ(cv::norm(frame, upright, cv::NORM_INF), 0) << file; }
        }
    // An EXIF block of 10 bytes (a directory of one entry that the block cannot
    // hold) before o1.jpg's own: read within its bytes, it names no orientation.
    {
        std::ifstream in(d / "o1.jpg", std::ios::binary);
        const std::string o1((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x12, 'E', 'x', 'i', 'f', 0, 0,
                                      'I',  'I',  '*',  0,    8,   0,   0,   0,   1, 0};
        std::ofstream(d / "short_exif.jpg", std::ios::binary)
            << o1.substr(0, 2) + std::string(app1, app1 + sizeof app1) + o1.substr(2);
        const cv::Mat shown = cv::imread((d / "o1.jpg.shown.png").string(), cv::IMREAD_COLOR);
        EXPECT_LE(cv::norm(filmed(d / "short_exif.jpg", 64, 40), shown, cv::NORM_INF), 1);
    }
    const cv::Mat cmyk = cv::imread((d / "cmyk.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(cmyk.size(), upright.size());
    EXPECT_EQ(cv::norm(filmed(d / "cmyk.jpg", 64, 40), cmyk, cv::NORM_INF), 0);

    // Cut short, or too large: refused with the reason; a folder skips the file.
    auto bytesOf = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string jpeg = bytesOf(d / "o6.jpg"), png = bytesOf(d / "o6.png");
    std::ofstream(d / "cut.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() * 3 / 5);
    std::ofstream(d / "cut.png", std::ios::binary) << png.substr(0, png.size() * 3 / 5);
    // The same file with 40000 (0x9C40) rows and columns in its frame header.
    std::string huge = jpeg;
    size_t at = 2;
    while (at + 4 <= huge.size() && uint8_t(huge[at]) == 0xFF && uint8_t(huge[at + 1]) != 0xC0)
        at += 2 + (size_t(uint8_t(huge[at + 2])) << 8 | uint8_t(huge[at + 3]));
    ASSERT_LE(at + 9, huge.size());
    ASSERT_EQ(uint8_t(huge[at + 1]), 0xC0);
    huge[at + 5] = huge[at + 7] = char(0x9C);
    huge[at + 6] = huge[at + 8] = char(0x40);
    std::ofstream(d / "huge.jpg", std::ios::binary) << huge;
    // And 20000 (0x4E20): within the side limit, but far more than its data can fill.
    huge[at + 5] = huge[at + 7] = char(0x4E);
    huge[at + 6] = huge[at + 8] = char(0x20);
    std::ofstream(d / "unfilled.jpg", std::ios::binary) << huge;
    struct Refused {
        const char* file;
        const char* reason;
    };
    for (const Refused& r :
         {Refused{"cut.jpg", "Premature end of JPEG file"}, Refused{"cut.png", "Premature end of PNG file"},
          Refused{"huge.jpg", "40000 x 40000 pixels, more than 32768 on a side"},
          Refused{"unfilled.jpg", "20000 x 20000 pixels, more than a JPEG file of "},
          Refused{"wide.png", "200000 x 4000 pixels, more than 32768 on a side"},
          Refused{"huge.png", "40000 x 40000 pixels, more than 32768 on a side"},
          Refused{"unfilled.png", "16384 x 16384 pixels, too many for a PNG file of "},
          Refused{"unfilled2.png", "32768 x 32768 pixels, too many for a PNG file of "}}) {
        try {
            Platform::SyntheticSource((d / r.file).string());
            ADD_FAILURE() << r.file << " was filmed";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot read " + (d / r.file).string() + ": "), std::string::npos) << what;
            EXPECT_NE(what.find(r.reason), std::string::npos) << what;
        }
    }
    const fs::path mixed = d / "mixed";
    fs::create_directories(mixed);
    for (const char* name : {"cut.jpg", "cut.png", "huge.jpg", "unfilled.jpg", "wide.png", "unfilled.png"})
        fs::copy_file(d / name, mixed / name);
    fs::copy_file(d / "o1.png", mixed / "whole.png");
    // Entries whose kind cannot be told are skipped as well: a symbolic link that
    // loops, and one whose target is missing.
    fs::create_symlink("loop.png", mixed / "loop.png");
    fs::create_symlink(d / "missing.png", mixed / "dangling.png");
    Platform::ImageFolderSource folder(mixed.string());
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(folder.next(64, 40, frame));
        cv::Mat bgr;
        cv::cvtColor(cv::Mat(40, 64, CV_8UC4, frame.data()), bgr, cv::COLOR_BGRA2BGR);
        EXPECT_EQ(cv::norm(bgr, upright, cv::NORM_INF), 0) << i;
    }
}

namespace {

struct CameraRig {
    Platform::ManualClock clock{0.0, 1.7e9};
    Platform::TimerService timers{clock};
    Platform::SerialQueue main{"main"};
    std::vector<std::shared_ptr<CaptureDevice>> saved;

    explicit CameraRig(std::vector<CaptureDevice::Description> cameras)
    {
        std::lock_guard<std::mutex> lock(CaptureDevice::registryMutex());
        saved = CaptureDevice::registry();
        CaptureDevice::registry().clear();
        uint32_t seed = 1;
        for (auto& d : cameras)
            CaptureDevice::registry().push_back(
                std::make_shared<CaptureDevice>(d, std::make_shared<Platform::SyntheticSource>(kPhoto, seed++)));
    }
    ~CameraRig()
    {
        std::lock_guard<std::mutex> lock(CaptureDevice::registryMutex());
        CaptureDevice::registry() = saved;
    }
    void run(int frames)
    {
        for (int i = 0; i < frames; ++i) clock.advance(1.0 / 30.0 + 1e-6);
    }
};

CaptureDevice::Description camera(
    const char* id, CaptureDevicePosition position,
    Platform::CaptureDeviceType type = Platform::CaptureDeviceType::builtInWideAngleCamera, bool torch = false,
    double maxZoom = 6.0)
{
    CaptureDevice::Description d;
    d.uniqueID = id;
    d.position = position;
    d.type = type;
    d.hasTorch = torch;
    d.maxZoom = maxZoom;
    return d;
}

}  // namespace

TEST(LumivexCamera, FramesReachTheCallbackOnItsQueueWhileCapturing)
{
    CameraRig rig({camera("front", CaptureDevicePosition::front)});
    auto cam = IOSCamera::create(rig.timers, &rig.main);
    EXPECT_EQ(cam->getCaptureResolution().width, 0);
    auto view = std::make_shared<Platform::View>();
    view->frame = {0, 0, 300, 400};
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> sizes;
    bool onQueue = true;
    std::shared_ptr<Platform::Queue> queue;
    cam->initCam(
        view,
        [&](const Platform::SampleBuffer& frame) {
            int64_t w = 0, h = 0;
            auto bytes = ImageConversion::convertSampleBufferTo32BitBuffer(frame, w, h);
            std::lock_guard<std::mutex> lock(mutex);
            onQueue = onQueue && queue && queue->isCurrent();
            if (bytes) sizes.emplace_back(w, h);
        },
        CaptureDevicePosition::front);
    queue = cam->displayQueue();
    EXPECT_TRUE(cam->isCameraAvailable());
    EXPECT_EQ(queue->label(), "ManCamQueue");
    EXPECT_EQ(cam->previewLayer()->frame.width, 300);
    EXPECT_EQ(cam->captureDevice()->source->activeVideoFrameDuration(), 1.0 / 30.0);
    rig.run(3);
    queue->sync([] {});
    EXPECT_TRUE(sizes.empty());  // not started: the session does not run
    cam->start();
    rig.run(5);
    queue->sync([] {});
    cam->stop();
    rig.run(5);
    queue->sync([] {});
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(sizes.size(), 3u);
    EXPECT_LE(sizes.size(), 5u);
    for (auto& s : sizes) EXPECT_EQ(s, std::make_pair(int64_t(640), int64_t(480)));
    EXPECT_TRUE(onQueue);
    rig.main.sync([] {});
    EXPECT_FALSE(view->isHidden);
}

// A camera stopped while its session delivers frames on another thread (here
// the thread that moves the clock): once stop() has returned no frame is
// delivered any more (one under way has ended first), so the camera and its queue
// may go at once while the clock goes on (./run tsan runs this too). The stop
// comes once the callback has had frames; frames still queued then are dropped.
TEST(LumivexCamera, StopWaitsForTheFrameBeingDelivered)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CameraRig rig({camera("front", CaptureDevicePosition::front)});
        auto cam = IOSCamera::create(rig.timers, &rig.main);
        auto handled = std::make_shared<std::atomic<int>>(0);
        cam->initCam(
            std::make_shared<Platform::View>(), [handled](const Platform::SampleBuffer&) { ++*handled; },
            CaptureDevicePosition::front);
        std::shared_ptr<Platform::CaptureSession> session = cam->captureSession()->source;
        std::atomic<bool> ticking{true};
        cam->start();
        std::thread clock([&] {
            while (ticking) rig.clock.advance(1.0 / 30.0 + 1e-6);
        });
        // A bound for a clock thread that would never deliver, not a speed requirement.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (handled->load() < 1 + round % 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        cam->stop();
        const uint64_t delivered = session->framesDelivered();
        cam->displayQueue()->sync([] {});
        const int seen = handled->load();
        cam.reset();
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        ticking = false;
        clock.join();
        EXPECT_EQ(session->framesDelivered(), delivered);
        EXPECT_EQ(handled->load(), seen);
        EXPECT_GE(seen, 1);
    }
}

TEST(LumivexCamera, FindingSwitchingZoomAndTorch)
{
    CameraRig rig(
        {camera("front", CaptureDevicePosition::front), camera("back-wide", CaptureDevicePosition::back),
         camera("back-dual", CaptureDevicePosition::back, Platform::CaptureDeviceType::builtInDualCamera, false, 6.0)});
    auto cam = IOSCamera::create(rig.timers, &rig.main);
    // The dual camera is asked for first.
    EXPECT_EQ(cam->cameraWithPosition(CaptureDevicePosition::back)->uniqueID(), "back-dual");
    EXPECT_THROW(cam->switchCamera(CaptureDevicePosition::front, false, 1.0), CameraModelException);  // no session
    cam->initCam(
        nullptr, [](const Platform::SampleBuffer&) {}, CaptureDevicePosition::front);
    cam->switchCamera(CaptureDevicePosition::front, false, 1.75);
    EXPECT_EQ(cam->captureDevice()->videoZoomFactor(), 1.0);
    cam->switchCamera(CaptureDevicePosition::back, false, 10.0);
    EXPECT_EQ(cam->captureDevice()->uniqueID(), "back-dual");
    EXPECT_EQ(cam->captureDevice()->videoZoomFactor(), 6.0);
    EXPECT_FALSE(cam->captureDevice()->source->isLockedForConfiguration());
    EXPECT_EQ(cam->captureSession()->inputCount(), 1u);
    try {
        cam->switchCamera(CaptureDevicePosition::back, true, 1.0);  // the torch is wanted, none there
        ADD_FAILURE();
    } catch (const CameraModelException& e) {
        EXPECT_EQ(e.error(), CameraModelError::couldNotConfigureDevice);
    }
    EXPECT_FALSE(cam->captureDevice()->source->isLockedForConfiguration());
    cam->flashOn();  // no torch: nothing changes
    EXPECT_FALSE(cam->captureDevice()->isTorchActive());

    // Resolution follows the screen's shape.
    Platform::Screen::main().setBounds({0, 0, 375, 812});
    EXPECT_EQ(cam->getCaptureResolution().width, 640);
    Platform::Screen::main().setBounds({0, 0, 812, 375});
    EXPECT_EQ(cam->getCaptureResolution().width, 480);
    Platform::Screen::main().setBounds({0, 0, 375, 812});
}

TEST(LumivexCamera, MissingCameraAndTorch)
{
    CameraRig rig(
        {camera("back", CaptureDevicePosition::back, Platform::CaptureDeviceType::builtInWideAngleCamera, true)});
    auto cam = IOSCamera::create(rig.timers, &rig.main);
    try {
        cam->initCam(
            nullptr, [](const Platform::SampleBuffer&) {}, CaptureDevicePosition::front);
        ADD_FAILURE();
    } catch (const CameraModelException& e) {
        EXPECT_EQ(e.error(), CameraModelError::videoRecordingNotSupported);
    }
    EXPECT_FALSE(cam->isCameraAvailable());
    cam->initCam(
        nullptr, [](const Platform::SampleBuffer&) {}, CaptureDevicePosition::back);
    cam->flashOn();
    EXPECT_TRUE(cam->captureDevice()->isTorchActive());
    EXPECT_EQ(cam->captureDevice()->source->torchLevel(), 1.0f);
    cam->flashOff();
    EXPECT_FALSE(cam->captureDevice()->isTorchActive());
    EXPECT_FALSE(cam->captureDevice()->source->isLockedForConfiguration());
}

TEST(LumivexBundle, ResourcesStayInTheFolder)
{
    std::string folder = testing::TempDir() + "lumivex_bundle";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/FaceModelStandardv2.dat") << "model";
    Platform::Bundle bundle(folder);
    EXPECT_TRUE(bundle.path("FaceModelStandardv2", "dat"));
    EXPECT_EQ(bundle.contents("FaceModelStandardv2", "dat")->size(), 5u);
    EXPECT_FALSE(bundle.path("missing", "dat"));
    EXPECT_FALSE(bundle.path("../lumivex_bundle/FaceModelStandardv2", "dat"));
    EXPECT_FALSE(bundle.path("x/FaceModelStandardv2", "dat"));
    EXPECT_FALSE(bundle.path("FaceModelStandardv2", "../dat"));
}

TEST(LumivexBundle, AnInstalledLibraryFindsItsDataFolder)
{
    // <prefix>/<libdir>/libLumivex.so finds <prefix>/<datadir>/lumivex, when it exists.
    std::string prefix = testing::TempDir() + "lumivex prefix";
    std::string library = prefix + "/" LUMIVEX_INSTALL_LIBDIR "/libLumivex.so.1";
    std::filesystem::create_directories(prefix + "/" LUMIVEX_INSTALL_LIBDIR);
    std::filesystem::remove_all(prefix + "/" LUMIVEX_INSTALL_DATADIR);
    EXPECT_EQ(Platform::Bundle::defaultMainFolder(library), ".");
    std::filesystem::create_directories(prefix + "/" LUMIVEX_INSTALL_DATADIR "/lumivex");
    EXPECT_EQ(std::filesystem::path(Platform::Bundle::defaultMainFolder(library)),
              std::filesystem::path(prefix + "/" LUMIVEX_INSTALL_DATADIR "/lumivex").lexically_normal());
    EXPECT_EQ(Platform::Bundle::defaultMainFolder(""), ".");
    EXPECT_EQ(Platform::Bundle::defaultMainFolder("libLumivex.so"), ".");
}

TEST(LumivexCameraSimulation, ColoursFromHexTexts)
{
    const HoloColor grey{0.5, 0.5, 0.5, 1};
    struct Case {
        const char* text;
        HoloColor colour;
    } cases[] = {
        {"FF8000", {1, 128 / 255.0, 0, 1}},
        {" #ff8000\n", {1, 128 / 255.0, 0, 1}},  // trimmed, upper-cased, one "#" dropped
        {"0a0b0c", {10 / 255.0, 11 / 255.0, 12 / 255.0, 1}},
        {"12G456", {0, 0, 0x12 / 255.0, 1}},  // the scan stops at the first non-digit
        {"GGGGGG", {0, 0, 0, 1}},             // nothing scanned: black
        {"0x00FF", {0, 0, 1, 1}},             // the scan takes a "0X" prefix
        {"##FF8000", grey},                   // only one "#" is dropped: seven characters
        {"FFF", grey},
        {"", grey},
        {"FF80001", grey},
        {u8"\u00e9ABCDE", {0, 0, 0, 1}},  // six characters, the first not a digit
    };
    for (const Case& c : cases) {
        HoloColor got = HoloUtility::getUIColorFromHexString(c.text);
        EXPECT_NEAR(got.red, c.colour.red, 1e-12) << c.text;
        EXPECT_NEAR(got.green, c.colour.green, 1e-12) << c.text;
        EXPECT_NEAR(got.blue, c.colour.blue, 1e-12) << c.text;
        EXPECT_EQ(got.alpha, 1.0) << c.text;
    }
}

TEST(LumivexCameraSimulation, SettingsAndMainBundleLookups)
{
    SimulateMode mode = HoloSettings::shared().mode();
    ASSERT_TRUE(std::holds_alternative<SimulateMode::Color>(mode.value));
    EXPECT_EQ(std::get<SimulateMode::Color>(mode.value).color, (HoloColor{1, 0, 0, 1}));
    EXPECT_EQ(std::get<SimulateMode::Color>(mode.value).size.width, 1280);
    EXPECT_EQ(std::get<SimulateMode::Color>(mode.value).size.height, 720);
    HoloSettings::shared().setMode(SimulateMode{SimulateMode::Video{"file:///tmp/clip.mp4"}});
    EXPECT_EQ(std::get<SimulateMode::Video>(HoloSettings::shared().mode().value).url, "file:///tmp/clip.mp4");
    HoloSettings::shared().setMode(mode);

    std::string before = Platform::Bundle::main().folder();
    std::string folder = testing::TempDir() + "lumivex main bundle";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/clip.mp4") << "x";
    std::ofstream(folder + "/Info.json") << R"({"Name": "demo", "Count": "42", "Negative": "-7", "Spaced": " 42",
        "Number": 42, "Big": "9223372036854775808", "Smallest": "-9223372036854775808", "Plus": "+5", "Sign": "-", "Signs": "+-5"})";
    Platform::Bundle::setMainFolder(folder);
    EXPECT_EQ(HoloUtility::getBundlePath("clip", "mp4"), folder + "/clip.mp4");
    std::optional<std::string> url = HoloUtility::getBundleUrl("clip", "mp4");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("file://", 0), 0u);
    EXPECT_NE(url->find("lumivex%20main%20bundle/clip.mp4"), std::string::npos);
    EXPECT_FALSE(HoloUtility::getBundleUrl("missing", "mp4"));
    EXPECT_FALSE(HoloUtility::getBundlePath("../clip", "mp4"));

    EXPECT_EQ(HoloUtility::getBundleString("Name"), "demo");
    EXPECT_FALSE(HoloUtility::getBundleString("Number"));  // not a text
    EXPECT_FALSE(HoloUtility::getBundleString("Absent"));
    EXPECT_EQ(HoloUtility::getBundleInt("Count"), 42);
    EXPECT_EQ(HoloUtility::getBundleInt("Negative"), -7);
    EXPECT_EQ(HoloUtility::getBundleInt("Plus"), 5);
    EXPECT_EQ(HoloUtility::getBundleInt("Smallest"), std::numeric_limits<int64_t>::min());
    for (const char* key : {"Spaced", "Number", "Big", "Sign", "Signs", "Name", "Absent"})
        EXPECT_FALSE(HoloUtility::getBundleInt(key)) << key;
    EXPECT_EQ(HoloUtility::getBundleCaptureDeviceDimensions().width, 0);
    EXPECT_EQ(HoloUtility::getBundleCaptureDeviceDimensions().height, 0);
    EXPECT_FALSE(HoloUtility::getBundleCaptureDevice());
    // The file nests at most 64 levels, its object being level 1 and an empty
    // array a level too; a deeper one reads as no file.
    for (const size_t levels : {64u, 65u}) {
        std::ofstream(folder + "/Info.json")
            << "{\"Name\": \"demo\", \"Deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
        EXPECT_EQ(HoloUtility::getBundleString("Name").has_value(), levels == 64) << levels;
    }
    Platform::Bundle::setMainFolder(before);
    EXPECT_FALSE(HoloUtility::getBundleString("Name"));
}
