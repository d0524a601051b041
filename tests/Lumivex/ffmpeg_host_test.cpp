// A host that uses FFmpeg itself, with its own log callback and log level, and
// films video files through the platform stand-in's frame-reading module (which
// decodes them with FFmpeg under OpenCV). FFmpeg's callback and level are one for
// the whole process: the module must leave the host's callback in place and give
// its level back, while FFmpeg's complaints about the module's files still reach
// no one through FFmpeg's default callback (see host_maps_test.cpp).
#include "FrameSource.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::mutex heardMutex;
std::vector<std::string> heard;  // every line the host's callback was handed

void hostCallback(void*, int, const char* format, va_list arguments)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.emplace_back(line);
}

bool hostHeard(const std::string& text)
{
    std::lock_guard<std::mutex> lock(heardMutex);
    for (const std::string& line : heard)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string scratchFile(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("lumivex_ffmpeg_host_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

}  // namespace

TEST(LumivexFfmpegHost, TheHostsCallbackAndLevelSurviveTheFrameReaders)
{
    av_log_set_callback(hostCallback);
    av_log_set_level(AV_LOG_WARNING);

    // A good video (three MJPEG frames of the sample photo), a text file named like
    // one, and the good video cut inside its frames.
    const std::string good = scratchFile("good.avi"), text = scratchFile("notes.mp4"), cut = scratchFile("cut.avi");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel quiet -y -loop 1 -i " LUMIVEX_SAMPLE_PHOTO
                           " -frames:v 3 -c:v mjpeg -q:v 3 " +
                           good)
                              .c_str()),
              0);
    std::ofstream(text) << "these are notes, not a video\n";
    {
        std::ifstream in(good, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 4096u);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    }

    {
        // Frames of the good video, past its end (it is opened again), and of the
        // cut one as far as it goes; the text file is refused.
        Platform::VideoFileSource source(good);
        std::vector<uint8_t> bgra;
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(source.next(64, 48, bgra)) << i;
        EXPECT_THROW(Platform::VideoFileSource{text}, std::runtime_error);
        try {
            Platform::VideoFileSource damaged(cut, false);
            while (damaged.next(64, 48, bgra)) {}
        } catch (const std::runtime_error&) {}
    }

    // The host's level is as it set it (OpenCV's FFmpeg reader sets "errors" each
    // time it opens a file), and its own messages still reach its own callback.
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    av_log(nullptr, AV_LOG_ERROR, "the host's own message\n");
    EXPECT_TRUE(hostHeard("the host's own message"));
    // FFmpeg hands the host's callback its complaint about the text file too.
    EXPECT_TRUE(hostHeard("moov atom not found"));
    for (const std::string& file : {good, text, cut}) std::remove(file.c_str());
}
