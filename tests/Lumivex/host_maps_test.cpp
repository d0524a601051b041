// A host that links libLumivex.so and nothing else. Until it makes a camera source
// of the platform stand-in, its process maps none of the video and image-file
// libraries that the frame readers need; the first such source loads them.
// The suites run in this order, each as its own process under ctest.
#include "lumivex.h"

#include <gtest/gtest.h>

#include <fstream>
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
