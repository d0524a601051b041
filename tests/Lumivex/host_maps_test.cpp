// A host that links libLumivex.so and nothing else. Until it makes a camera source
// of the platform stand-in, its process maps none of the video and image-file
// libraries that the frame readers need; the first such source loads them.
// The suites run in this order, each as its own process under ctest.
#include "lumivex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The libraries of the frame readers and what they bring (OpenCV's video and
// image-file modules, ffmpeg, GDAL, gphoto2, libdc1394, GStreamer).
const std::vector<std::string> kReaderLibraries = {
    "liblumivex-frames", "libopencv_videoio", "libopencv_imgcodecs", "libavcodec", "libavformat",
    "libswscale",        "libgdal",           "libgphoto2",          "libdc1394",  "libgstreamer",
};

std::vector<std::string> mappedOf(const std::vector<std::string>& names)
{
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        for (const std::string& name : names)
            if (line.find("/" + name) != std::string::npos) found.push_back(line.substr(line.rfind(' ') + 1));
    return found;
}

}  // namespace

TEST(LumivexHostWithoutCameraSources, MapsNoReaderLibrary)
{
    // The library at work without a camera source: version, texts, a view made,
    // laid out, rendered and destroyed.
    EXPECT_NE(std::string(lumivex_get_version()), "");
    EXPECT_NE(std::string(lumivex_error_description(7)), "");
    lumivex_view_t* view = lumivex_view_create();
    ASSERT_NE(view, nullptr);
    lumivex_view_layout(view);
    size_t size = 0;
    unsigned char* png = lumivex_view_render_png(view, &size);
    EXPECT_NE(png, nullptr);
    EXPECT_GT(size, 8u);
    lumivex_free(png);
    lumivex_view_destroy(view);
    // A source the stand-in does not know is refused before anything is loaded.
    EXPECT_EQ(lumivex_platform_set_camera(2, "camera:front"), 0);

    EXPECT_EQ(mappedOf(kReaderLibraries), std::vector<std::string>{});
}

TEST(LumivexHostWithCameraSources, TheFirstSourceLoadsTheReaders)
{
    ASSERT_EQ(mappedOf({"liblumivex-frames"}), std::vector<std::string>{});
    EXPECT_EQ(lumivex_platform_set_camera(2, "synthetic:/nonexistent/photo.png"), 0);
    ASSERT_EQ(lumivex_platform_set_camera(2, "synthetic:" LUMIVEX_SAMPLE_PHOTO), 1);
    EXPECT_EQ(mappedOf({"liblumivex-frames"}).empty(), false);
    EXPECT_EQ(mappedOf({"libopencv_videoio"}).empty(), false);
}

namespace {

// What the library writes on standard error while `body` runs.
template <class F> std::string standardErrorOf(F&& body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

std::string scratchFile(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("lumivex_host_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

}  // namespace

// Video files that cannot be filmed are refused with the library's own reason
// only: FFmpeg, which decodes them under OpenCV, says nothing of its own (it used
// to print "moov atom not found" for a text file and "[mjpeg @ ...] overread" for
// a cut AVI).
TEST(LumivexHostCameraMessages, OnlyTheLibrarysOwnReasons)
{
    const std::string text = scratchFile("notes.mp4");
    std::ofstream(text) << "these are notes, not a video\n";
    // One MJPEG frame of the sample photo in an AVI, then cut inside that frame.
    const std::string whole = scratchFile("whole.avi"), cut = scratchFile("cut.avi");
    ASSERT_EQ(
        std::system(
            ("ffmpeg -nostdin -loglevel quiet -y -i " LUMIVEX_SAMPLE_PHOTO " -frames:v 1 -c:v mjpeg -q:v 3 " + whole)
                .c_str()),
        0);
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 4096u);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);

    for (const std::string& file : {text, cut}) {
        SCOPED_TRACE(file);
        int answer = -1;
        std::string said = standardErrorOf([&] { answer = lumivex_platform_set_camera(2, ("video:" + file).c_str()); });
        if (answer == 0) { EXPECT_NE(said.find("lumivex_platform_set_camera: "), std::string::npos) << said; }
        for (const char* noise : {"moov atom", "overread", "@ 0x", "Invalid data", "[mov", "[avi", "[mjpeg"})
            EXPECT_EQ(said.find(noise), std::string::npos) << said;
        // Every line is the library's.
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("lumivex_platform_set_camera: ", 0), 0u) << line;
    }
    EXPECT_EQ(lumivex_platform_set_camera(2, ("video:" + text).c_str()), 0);
    for (const std::string& file : {text, whole, cut}) std::remove(file.c_str());
}
