// The exported face-attribute interface: building, the status codes of every
// function, caching by address, detection-data buffers and pixel layouts.
#include "EvaluatorTestUtil.h"
#include "evaluators/ZiveZezodoroz_SDK_Lib.h"
#include "image/ImageGetData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

using namespace evaltest;

namespace {
class Interface : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        astronaut = new cv::Mat(Photo(kSkimage + "/astronaut.png"));
        Finder finder(FACE_ALGORITHM_SIMPLE);
        ASSERT_TRUE(finder.ok());
        const std::vector<ObjectDetectionData> faces = finder.find(*astronaut);
        ASSERT_EQ(1u, faces.size());
        face = new ObjectDetectionData(faces[0]);
        buffer = new std::vector<unsigned char>(finder.buffer());
    }
    static void TearDownTestSuite()
    {
        delete astronaut;
        delete face;
        delete buffer;
    }
    void SetUp() override
    {
        h = SharedHandle();
        ASSERT_NE(nullptr, h);
        Forget(h);
    }
    static cv::Mat* astronaut;
    static ObjectDetectionData* face;
    static std::vector<unsigned char>* buffer;
    ZiveZezodoroz_SDK_Lib* h = nullptr;
};
cv::Mat* Interface::astronaut = nullptr;
ObjectDetectionData* Interface::face = nullptr;
std::vector<unsigned char>* Interface::buffer = nullptr;
}  // namespace

TEST_F(Interface, NullHandleAnswersThreeExceptReleaseAndTheTwoThatAlwaysAnswerOne)
{
    double x = 42.0;
    const char* m = nullptr;
    uint32_t n = 7;
    unsigned char pixel[3] = {0, 0, 0};
    EXPECT_EQ(1, ZiveZezodoroz_Release(nullptr));
    EXPECT_EQ(1, ZiveZezodoroz_GetLastErrorMessage(nullptr, &m));
    EXPECT_EQ(1, ZiveZezodoroz_GetErrorMessageCount(nullptr, &n));
    EXPECT_EQ(1, ZiveZezodoroz_GetLastErrorMessage(h, &m));
    EXPECT_EQ(1, ZiveZezodoroz_GetErrorMessageCount(h, &n));
    EXPECT_EQ(3, ZiveZezodoroz_GetErrorMessage(nullptr, 0, &m));
    EXPECT_EQ(3, ZiveZezodoroz_SetImage(nullptr, 1, 1, 3, FACE_IMAGE_RGB, pixel, nullptr));
    EXPECT_EQ(3, ZiveZezodoroz_SetDetectionData(nullptr, buffer->data(), uint32_t(buffer->size())));
    EXPECT_EQ(3, ZiveZezodoroz_SetObjectDetectionData(nullptr, face));
    EXPECT_EQ(3, ZiveZezodoroz_AnalyzeSingleAttribute(nullptr, ICAO_FOCUS));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestMinimumScore(nullptr, &x));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestMaximumScore(nullptr, &x));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestInvalidScore(nullptr, &x));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestResult(nullptr, ICAO_FOCUS));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestScore(nullptr, ICAO_FOCUS, &x));
    EXPECT_EQ(3, ZiveZezodoroz_GetTestThreshold(nullptr, ICAO_FOCUS, &x));
    EXPECT_EQ(3, ZiveZezodoroz_SetTestThreshold(nullptr, ICAO_FOCUS, 0.5));
    EXPECT_EQ(42.0, x);  // left alone
    EXPECT_EQ(7u, n);
}

// A null place for the answer on a valid handle is refused with 1 and a kept
// message, like every other family's getters, instead of being written through.
TEST_F(Interface, NullOutputPointerOnAValidHandleAnswersOne)
{
    const std::vector<std::pair<const char*, int32_t (*)(ZiveZezodoroz_SDK_Lib*)>> calls = {
        {"GetErrorMessage", [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetErrorMessage(l, 0, nullptr); }},
        {"GetTestMinimumScore", [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetTestMinimumScore(l, nullptr); }},
        {"GetTestMaximumScore", [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetTestMaximumScore(l, nullptr); }},
        {"GetTestInvalidScore", [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetTestInvalidScore(l, nullptr); }},
        {"GetTestScore", [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetTestScore(l, ICAO_FOCUS, nullptr); }},
        {"GetTestThreshold",
         [](ZiveZezodoroz_SDK_Lib* l) { return ZiveZezodoroz_GetTestThreshold(l, ICAO_FOCUS, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1, call(h));
        EXPECT_EQ(3, call(nullptr));  // the handle is checked first
        const char* last = nullptr;   // the refusal's message is the last one kept
        for (uint32_t i = 0; i < 100; ++i) {
            const char* m = nullptr;
            ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, i, &m));
            if (!m) break;
            last = m;
        }
        ASSERT_NE(nullptr, last);
        EXPECT_STREQ("ZiveZezodoroz - null output pointer", last);
    }
    // An analysis (of whatever face the handle holds, or of none) clears the
    // messages for the tests that follow.
    Forget(h);
    ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_FOCUS);
    const char* m = nullptr;
    ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, 0, &m));
    EXPECT_EQ(nullptr, m);
}

TEST_F(Interface, ConstantsAndThresholds)
{
    double x = 0.0;
    EXPECT_EQ(0, ZiveZezodoroz_GetTestMinimumScore(h, &x));
    EXPECT_EQ(0.0, x);
    EXPECT_EQ(0, ZiveZezodoroz_GetTestMaximumScore(h, &x));
    EXPECT_EQ(1.0, x);
    EXPECT_EQ(0, ZiveZezodoroz_GetTestInvalidScore(h, &x));
    EXPECT_EQ(-1.0, x);
    EXPECT_EQ(0, ZiveZezodoroz_GetTestThreshold(h, ICAO_GLASSES, &x));
    EXPECT_EQ(0.0, x);
    EXPECT_EQ(0, ZiveZezodoroz_SetTestThreshold(h, ICAO_GLASSES, 0.25));
    EXPECT_EQ(0, ZiveZezodoroz_GetTestThreshold(h, ICAO_GLASSES, &x));
    EXPECT_EQ(0.25, x);
    // Outside [0, 1] (and not a number) is refused and the stored value stays.
    for (double bad : {-0.01, 1.01, std::nan("")}) {
        EXPECT_EQ(1, ZiveZezodoroz_SetTestThreshold(h, ICAO_GLASSES, bad));
        const char* m = nullptr;
        ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, 0, &m));
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ("ZiveZezodoroz - Invalid threshold provided", m);
        Forget(h);
    }
    EXPECT_EQ(0, ZiveZezodoroz_GetTestThreshold(h, ICAO_GLASSES, &x));
    EXPECT_EQ(0.25, x);
    EXPECT_EQ(0, ZiveZezodoroz_SetTestThreshold(h, ICAO_GLASSES, 0.0));
    // Past the 52 slots: score 1.0, threshold -1.0, result 5.
    EXPECT_EQ(0, ZiveZezodoroz_GetTestScore(h, ICAO_TEST(60), &x));
    EXPECT_EQ(1.0, x);
    EXPECT_EQ(0, ZiveZezodoroz_GetTestThreshold(h, ICAO_TEST(60), &x));
    EXPECT_EQ(-1.0, x);
    EXPECT_EQ(5, ZiveZezodoroz_GetTestResult(h, ICAO_TEST(60)));
    EXPECT_EQ(1, ZiveZezodoroz_SetTestThreshold(h, ICAO_TEST(60), 0.5));
    EXPECT_EQ(5, ZiveZezodoroz_GetTestResult(h, ICAO_TEST(-1)));
}

TEST_F(Interface, WithoutFaceNothingIsEvaluated)
{
    // A new handle holds no face (forgetting a face's address keeps the face list).
    ZiveZezodoroz_SDK_Lib* fresh = ZiveZezodoroz_Initialize();
    ASSERT_NE(nullptr, fresh);
    const cv::Mat& a = *astronaut;
    ASSERT_EQ(0, ZiveZezodoroz_SetImage(fresh, a.cols, a.rows, int32_t(a.step), FACE_IMAGE_BGR, a.data, nullptr));
    EXPECT_EQ(5, ZiveZezodoroz_AnalyzeSingleAttribute(fresh, ICAO_FOCUS));
    double x = 0.0;
    EXPECT_EQ(0, ZiveZezodoroz_GetTestScore(fresh, ICAO_FOCUS, &x));
    EXPECT_EQ(-1.0, x);
    // Two faces are not one face either.
    SharedIObjectPtr<DetectionData> two(DetectionData::create());
    two->encrypt = true;
    two->algorithmId = 1;
    two->addObjectDetectionData(*face);
    two->addObjectDetectionData(*face);
    std::vector<unsigned char> bytes(two->getOpaqueBufferSize());
    ASSERT_TRUE(two->toOpaqueBuffer(bytes.data()));
    ASSERT_EQ(0, ZiveZezodoroz_SetDetectionData(fresh, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(5, ZiveZezodoroz_AnalyzeSingleAttribute(fresh, ICAO_FOCUS));
    EXPECT_EQ(0, ZiveZezodoroz_Release(fresh));
}

TEST_F(Interface, SlotsPastTheTestsAreNeverEvaluated)
{
    evaltest::Run(h, *face, *astronaut, ICAO_FOCUS);
    const char* m = nullptr;
    ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, 0, &m));
    EXPECT_EQ(nullptr, m);  // no message after a successful analysis
    EXPECT_EQ(5, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_TEST(47)));
    ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, 0, &m));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("The attribute is not valid", m);
    EXPECT_EQ(5, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_TEST(50)));
    // The next analysis that is not answered from the cache clears the message.
    EXPECT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_SHARPNESS));
    ASSERT_EQ(0, ZiveZezodoroz_GetErrorMessage(h, 0, &m));
    EXPECT_EQ(nullptr, m);
    double x = 0.0;
    EXPECT_EQ(0, ZiveZezodoroz_GetTestScore(h, ICAO_TEST(47), &x));
    EXPECT_EQ(-1.0, x);
}

TEST_F(Interface, ResultsAreKeptPerPictureAndFaceAddress)
{
    const TestOutcome first = evaltest::Run(h, *face, *astronaut, ICAO_DYNAMIC_RANGE);
    ASSERT_EQ(0, first.result);
    // Test 1 was scored with test 0; the same addresses answer from the cache.
    EXPECT_EQ(0, ZiveZezodoroz_GetTestResult(h, ICAO_AVERAGE_BRIGHTNESS));
    // A darker copy of the picture at the same address is not looked at...
    cv::Mat copy = astronaut->clone();
    const cv::Mat& a = copy;
    ASSERT_EQ(0, ZiveZezodoroz_SetImage(h, a.cols, a.rows, int32_t(a.step), FACE_IMAGE_BGR, a.data, nullptr));
    const TestOutcome cached = evaltest::Run(h, *face, copy, ICAO_DYNAMIC_RANGE);
    EXPECT_EQ(first.score, cached.score);
    copy *= 0.25;
    EXPECT_EQ(first.score, evaltest::Run(h, *face, copy, ICAO_DYNAMIC_RANGE).score);
    // ...until the caller forgets the picture.
    Forget(h);
    const TestOutcome fresh = evaltest::Run(h, *face, copy, ICAO_DYNAMIC_RANGE);
    EXPECT_EQ(0, fresh.result);
    EXPECT_LT(fresh.score, first.score);
    // A copy of the face at another address counts as a new face.
    ObjectDetectionData other(*face);
    EXPECT_EQ(0, evaltest::Run(h, other, copy, ICAO_DYNAMIC_RANGE).result);
}

TEST_F(Interface, DetectionDataOfTheFinderIsAccepted)
{
    ASSERT_FALSE(buffer->empty());
    EXPECT_EQ(0, ZiveZezodoroz_SetDetectionData(h, buffer->data(), uint32_t(buffer->size())));
    const cv::Mat& a = *astronaut;
    ASSERT_EQ(0, ZiveZezodoroz_SetImage(h, a.cols, a.rows, int32_t(a.step), FACE_IMAGE_BGR, a.data, nullptr));
    EXPECT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_FOCUS));
    // A buffer that does not decode (its length is no whole number of blocks, or it is noise).
    std::vector<unsigned char> broken(*buffer);
    EXPECT_EQ(1, ZiveZezodoroz_SetDetectionData(h, broken.data(), uint32_t(broken.size() - 1)));
    for (unsigned char& b : broken) b ^= 0x5A;
    EXPECT_EQ(1, ZiveZezodoroz_SetDetectionData(h, broken.data(), uint32_t(broken.size())));
    EXPECT_EQ(1, ZiveZezodoroz_SetDetectionData(h, nullptr, 32));
}

TEST_F(Interface, DetectionDataOfAnotherConfigurationIsRefused)
{
    // A buffer whose algorithm id is 7: enciphered as the finder does.
    SharedIObjectPtr<DetectionData> data(DetectionData::create());
    data->encrypt = true;
    data->algorithmId = 7;
    data->addObjectDetectionData(*face);
    std::vector<unsigned char> bytes(data->getOpaqueBufferSize());
    ASSERT_TRUE(data->toOpaqueBuffer(bytes.data()));
    EXPECT_EQ(1, ZiveZezodoroz_SetDetectionData(h, bytes.data(), uint32_t(bytes.size())));
    data->algorithmId = 1;
    ASSERT_TRUE(data->toOpaqueBuffer(bytes.data()));
    EXPECT_EQ(0, ZiveZezodoroz_SetDetectionData(h, bytes.data(), uint32_t(bytes.size())));
}

TEST_F(Interface, BgrRgbAndGreyPicturesGiveTheSameFace)
{
    const cv::Mat& bgr = *astronaut;
    cv::Mat rgb, grey;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    ASSERT_EQ(0, ZiveZezodoroz_SetObjectDetectionData(h, face));
    ASSERT_EQ(0, ZiveZezodoroz_SetImage(h, bgr.cols, bgr.rows, int32_t(bgr.step), FACE_IMAGE_BGR, bgr.data, nullptr));
    ASSERT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_UNNATURAL_COLOUR));
    double fromBgr = 0.0, fromRgb = 0.0, fromGrey = 0.0;
    ZiveZezodoroz_GetTestScore(h, ICAO_UNNATURAL_COLOUR, &fromBgr);
    ASSERT_EQ(0, ZiveZezodoroz_SetImage(h, rgb.cols, rgb.rows, int32_t(rgb.step), FACE_IMAGE_RGB, rgb.data, nullptr));
    ASSERT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_UNNATURAL_COLOUR));
    ZiveZezodoroz_GetTestScore(h, ICAO_UNNATURAL_COLOUR, &fromRgb);
    EXPECT_EQ(fromBgr, fromRgb);
    // A grey picture has no colour at all.
    ASSERT_EQ(0,
              ZiveZezodoroz_SetImage(h, grey.cols, grey.rows, int32_t(grey.step), FACE_IMAGE_GRAY, grey.data, nullptr));
    ASSERT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_UNNATURAL_COLOUR));
    ZiveZezodoroz_GetTestScore(h, ICAO_UNNATURAL_COLOUR, &fromGrey);
    EXPECT_EQ(0.0, fromGrey);
    // Padded rows are read by their stride.
    cv::Mat padded(bgr.rows, bgr.cols * 3 + 17, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < bgr.rows; ++y) std::memcpy(padded.ptr(y), bgr.ptr(y), size_t(bgr.cols) * 3);
    ASSERT_EQ(
        0, ZiveZezodoroz_SetImage(h, bgr.cols, bgr.rows, int32_t(padded.step), FACE_IMAGE_BGR, padded.data, nullptr));
    ASSERT_EQ(0, ZiveZezodoroz_AnalyzeSingleAttribute(h, ICAO_UNNATURAL_COLOUR));
    double fromPadded = 0.0;
    ZiveZezodoroz_GetTestScore(h, ICAO_UNNATURAL_COLOUR, &fromPadded);
    EXPECT_EQ(fromBgr, fromPadded);
}

TEST_F(Interface, ARecordWithoutFacePointsIsRefused)
{
    ObjectDetectionData empty;
    EXPECT_EQ(1, ZiveZezodoroz_SetObjectDetectionData(h, &empty));
}

TEST(Library, PixelLayouts)
{
    ZiveZezodoroz_SDK_Lib* lib = ZiveZezodoroz_SDK_Lib::create();
    // Type 2 exchanges the first and third byte of every pixel.
    const unsigned char bgr[6] = {10, 20, 30, 40, 50, 60};
    lib->SetImage(2, 1, 6, 2, bgr, nullptr);
    const unsigned char* c =
        ImageGetData::getData<unsigned char>(lib->getColourImage().getFormat(), lib->getColourImage().getIplImage());
    EXPECT_EQ(30, c[0]);
    EXPECT_EQ(20, c[1]);
    EXPECT_EQ(10, c[2]);
    EXPECT_EQ(60, c[3]);
    // Any layout other than 1 and 2 is grey, spread into three equal channels.
    const unsigned char grey[4] = {7, 8, 9, 10};
    lib->SetImage(2, 2, 2, 9, grey, nullptr);
    EXPECT_EQ(1u, lib->getGreyImage().getChannelCount());
    c = ImageGetData::getData<unsigned char>(lib->getColourImage().getFormat(), lib->getColourImage().getIplImage());
    const size_t stride = lib->getColourImage().getStride();
    EXPECT_EQ(9, c[stride]);
    EXPECT_EQ(9, c[stride + 1]);
    EXPECT_EQ(10, c[stride + 5]);
    // Null pixels forget the picture and give its copies back; the same
    // pixels afterwards are a new picture.
    lib->SetImage(0, 0, 0, 1, nullptr, nullptr);
    EXPECT_FALSE(lib->getColourImage().isValid());
    EXPECT_FALSE(lib->getGreyImage().isValid());
    lib->SetImage(2, 2, 2, 9, grey, nullptr);
    EXPECT_TRUE(lib->getColourImage().isValid() && lib->getGreyImage().isValid());
    lib->destroy();
}
