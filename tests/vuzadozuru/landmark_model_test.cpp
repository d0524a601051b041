// The landmark model cache: loading, sharing, reloading and refusing damaged
// model files.
#include "AnnotatedFaces.h"
#include "vuzadozuru/ErtDataFile.h"
#include "vuzadozuru/LandmarkModelCache.h"

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Quelix;

namespace {

// Builds a file name inside gtest's temporary directory. The process id keeps test processes that
// run at the same time from sharing one model file.
std::string tempPath(const std::string& name)
{
    return std::string(::testing::TempDir()) + "lumivex_" + std::to_string(::getpid()) + "_" + name;
}

// Packs bytes as a zlib stream at level 6, the form the cache reads from disk. compressBound gives
// the largest size the result can need, compress2 writes back the real size, and the string is
// trimmed to that size.
std::string zlibOf(const std::string& bytes)
{
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                              bytes.size(), 6));
    out.resize(size);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The unnamed stream closes at the end of this statement, so the file is complete before any
    // later request reads it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A dlib column vector of floats whose length is set at run time.
typedef dlib::matrix<float, 0, 1> Column;

// Copies the listed values into a Column. For example, column({1, 2}) gives a 2-row vector.
Column column(std::initializer_list<float> values)
{
    Column c(static_cast<long>(values.size()));
    long i = 0;
    for (float v : values) c(i++) = v;
    return c;
}

// A serialised predictor in dlib's layout, with every table given freely so that
// damaged ones can be made too.
struct TinyModel {
    // Four values make two landmarks stored as x,y pairs. That is why num_parts is 2 below, and
    // why a 3-value shape counts as an odd shape.
    Column initial = column({0.3f, 0.4f, 0.7f, 0.4f});
    // One cascade level holding one tree, which the constructor fills in.
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    // For each level, the landmark each feature pixel is anchored to. Here one level has two
    // feature pixels, anchored at landmarks 0 and 1.
    std::vector<std::vector<unsigned long>> anchors{{0, 1}};
    // For each level, the offset of each feature pixel from its anchor. The damaged cases expect
    // its length to match the anchor list.
    std::vector<std::vector<dlib::vector<float, 2>>> deltas{
        {dlib::vector<float, 2>(0.0f, 0.1f), dlib::vector<float, 2>(0.0f, 0.1f)}};
    // A leading format number. The damaged cases expect any value but 1 to be refused.
    int version = 1;

    // One split comparing feature pixels 0 and 1 against threshold 0 gives two leaves. Each leaf
    // is a 4-value update the same size as initial.
    TinyModel()
    {
        dlib::impl::regression_tree tree;
        tree.splits.push_back(dlib::impl::split_feature{0, 1, 0.0f});
        tree.leaf_values = {column({0.01f, 0.02f, -0.01f, 0.0f}), column({-0.02f, 0.0f, 0.03f, 0.01f})};
        forests = {{tree}};
    }

    // Writes the fields in the order dlib's shape_predictor deserializer reads them, so a sound
    // model also reads straight through dlib::deserialize.
    std::string bytes() const
    {
        std::ostringstream out;
        dlib::serialize(version, out);
        dlib::serialize(initial, out);
        dlib::serialize(forests, out);
        dlib::serialize(anchors, out);
        dlib::serialize(deltas, out);
        return out.str();
    }
};

class LandmarkModelCacheTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Clearing the path and deleting the file means each test starts with no model configured.
        ErtDataFile.clear();
        std::remove(path.c_str());
    }
    void install(const std::string& fileBytes)
    {
        writeFile(path, fileBytes);
        ErtDataFile = path;
    }
    std::string path = tempPath("model.dat");
};

}  // namespace

TEST_F(LandmarkModelCacheTest, NoFileOrNoZlibStreamGivesNoPredictor)
{
    ErtDataFile.clear();
    EXPECT_EQ(nullptr, GetLandmarkShapePredictor());
    ErtDataFile = tempPath("does_not_exist.dat");
    EXPECT_EQ(nullptr, GetLandmarkShapePredictor());
    install(TinyModel().bytes());  // a predictor, but not zlib-packed
    EXPECT_EQ(nullptr, GetLandmarkShapePredictor());
    // Keeping the first two bytes of a real stream lets the header pass, so the failure comes from
    // the deflate body.
    install(zlibOf(TinyModel().bytes()).substr(0, 2) + "garbage that is not deflate data");
    EXPECT_EQ(nullptr, GetLandmarkShapePredictor());
}

TEST_F(LandmarkModelCacheTest, SharedWhileHeldAndReloadedAfterTheLastHolder)
{
    const std::string model = TinyModel().bytes();
    install(zlibOf(model));
    std::shared_ptr<dlib::shape_predictor> a = GetLandmarkShapePredictor();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(2u, a->num_parts());

    // Fits like a predictor read straight by dlib.
    dlib::shape_predictor direct;
    std::istringstream in(model);
    dlib::deserialize(direct, in);
    dlib::array2d<unsigned char> img(40, 50);
    for (long r = 0; r < img.nr(); ++r)
        for (long c = 0; c < img.nc(); ++c) img[r][c] = static_cast<unsigned char>((r * 7 + c * 13) & 0xFF);
    const dlib::rectangle box(5, 6, 35, 30);
    // Both predictors get the same image and box. Equal parts show that the cache's reading keeps
    // every table intact.
    const dlib::full_object_detection ours = (*a)(img, box), theirs = direct(img, box);
    for (unsigned long i = 0; i < 2; ++i) EXPECT_EQ(theirs.part(i), ours.part(i));

    // The file is read once: with it gone, a second request still gets the model.
    std::remove(path.c_str());
    std::shared_ptr<dlib::shape_predictor> b = GetLandmarkShapePredictor();
    // The same pointer comes back with the file gone, so the cache keeps the model while any
    // shared_ptr to it is alive.
    EXPECT_EQ(a.get(), b.get());

    // After the last holder the next request reads the file again (and finds none).
    a.reset();
    b.reset();
    // Once both holders let go, the cache keeps nothing, so this request goes back to the missing
    // file.
    EXPECT_EQ(nullptr, GetLandmarkShapePredictor());
    install(zlibOf(model));
    EXPECT_NE(nullptr, GetLandmarkShapePredictor());
}

// Requests on several threads at once wait for one load and share its model.
TEST_F(LandmarkModelCacheTest, ConcurrentRequestsShareOneLoad)
{
    install(zlibOf(TinyModel().bytes()));
    std::vector<std::shared_ptr<dlib::shape_predictor>> got(6);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of got, so no lock is needed. The joins come before any
    // read.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = GetLandmarkShapePredictor(); });
    for (std::thread& t : threads) t.join();
    for (const auto& p : got) {
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(got[0].get(), p.get());
    }
}

TEST_F(LandmarkModelCacheTest, DamagedModelsAreRefusedBeforeDlibAllocates)
{
    struct Case {
        const char* what;
        std::function<void(TinyModel&)> damage;
    };
    // Each case damages one table of an otherwise sound model, and every one must be refused with
    // serialization_error.
    const Case cases[] = {
        {"wrong version", [](TinyModel& m) { m.version = 2; }},
        {"split past the feature pixels", [](TinyModel& m) { m.forests[0][0].splits[0].idx2 = 2; }},
        {"leaf count", [](TinyModel& m) { m.forests[0][0].leaf_values.push_back(m.initial); }},
        {"leaf size",
         [](TinyModel& m) {
             m.forests[0][0].leaf_values[1] = column({1, 2});
         }},
        {"anchor past the last point", [](TinyModel& m) { m.anchors[0][1] = 2; }},
        {"anchor lists", [](TinyModel& m) { m.anchors.push_back({0}); }},
        {"delta list", [](TinyModel& m) { m.deltas[0].pop_back(); }},
        {"odd shape",
         [](TinyModel& m) {
             m.initial = column({1, 2, 3});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyModel m;
        c.damage(m);
        install(zlibOf(m.bytes()));
        EXPECT_THROW(GetLandmarkShapePredictor(), dlib::serialization_error);
    }

    // Sizes that claim more than the data holds: a 2^40-row shape, a list of
    // 2^50 cascade levels, and a stream cut short.
    std::ostringstream huge;
    dlib::serialize(1, huge);
    // dlib's matrix header stores the row and column counts negated. These two values claim a 2^40
    // by 1 shape, and no data follows.
    dlib::serialize(-(1L << 40), huge);
    dlib::serialize(-1L, huge);
    install(zlibOf(huge.str()));
    EXPECT_THROW(GetLandmarkShapePredictor(), dlib::serialization_error);

    std::ostringstream levels;
    dlib::serialize(1, levels);
    dlib::serialize(TinyModel().initial, levels);
    // A sound shape followed by a level count of 2^50, with no levels written after it.
    dlib::serialize(1UL << 50, levels);
    install(zlibOf(levels.str()));
    EXPECT_THROW(GetLandmarkShapePredictor(), dlib::serialization_error);

    const std::string packed = zlibOf(TinyModel().bytes());
    // Half of a sound stream, so inflation ends before the model is complete.
    install(packed.substr(0, packed.size() / 2));
    EXPECT_THROW(GetLandmarkShapePredictor(), dlib::serialization_error);

    // The cache lock was released each time: a sound file loads.
    install(zlibOf(TinyModel().bytes()));
    // A sound file still loads after all these throws.
    EXPECT_NE(nullptr, GetLandmarkShapePredictor());
}

TEST(InflateZlibFile, CapsTheInflatedSizeAndIgnoresTrailingBytes)
{
    const std::string path = tempPath("zeros.z");
    // 100000 zeros inflate to exactly 100000 bytes. A cap one byte short fails, a cap equal to the
    // size succeeds, and the text after the stream is not taken as data.
    writeFile(path, zlibOf(std::string(100000, '\0')) + "trailing bytes");
    std::vector<char> out;
    EXPECT_FALSE(InflateZlibFile(path.c_str(), out, 99999));
    EXPECT_TRUE(InflateZlibFile(path.c_str(), out, 100000));
    EXPECT_EQ(100000u, out.size());
    std::remove(path.c_str());
}

// The packed libdlib-data model read through the cache fits exactly as dlib's own
// predictor read from the unpacked file, and lands near the landmarks that
// dlib's example data records for its annotated boxes.
TEST(LandmarkModelCache, RealModelFitsAsDlibsOwnPredictor)
{
    // Clearing the path right after the request keeps later tests from seeing a configured file.
    // The returned shared_ptr keeps the model alive.
    ErtDataFile = LANDMARK_MODEL_FILE;
    std::shared_ptr<dlib::shape_predictor> predictor = GetLandmarkShapePredictor();
    ErtDataFile.clear();
    ASSERT_NE(nullptr, predictor);
    ASSERT_EQ(68u, predictor->num_parts());
    dlib::shape_predictor reference;
    // The reference reads the unpacked model through dlib's own deserializer.
    dlib::deserialize(LANDMARK_MODEL_SOURCE) >> reference;

    int faces = 0;
    for (const AnnotatedFace& f : annotatedFaces()) {
        cv::Mat grey = cv::imread(f.image, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(grey.empty()) << f.image;
        dlib::cv_image<unsigned char> img(grey);
        // dlib rectangles include their right and bottom edges, so a box 10 wide starting at 5
        // ends at 14.
        const dlib::rectangle box(f.left, f.top, f.left + f.width - 1, f.top + f.height - 1);
        const dlib::full_object_detection ours = (*predictor)(img, box), theirs = reference(img, box);
        ++faces;
        for (unsigned long i = 0; i < 68; ++i) {
            EXPECT_EQ(theirs.part(i), ours.part(i)) << f.image << " point " << i;
            // Each coordinate must lie within 4 pixels of the landmark recorded in the example
            // data.
            EXPECT_NEAR(f.parts[i].x, ours.part(i).x(), 4) << f.image << " point " << i;
            EXPECT_NEAR(f.parts[i].y, ours.part(i).y(), 4) << f.image << " point " << i;
        }
    }
    // Counting the faces keeps an empty or short face list from passing unnoticed.
    EXPECT_EQ(43, faces);
}
