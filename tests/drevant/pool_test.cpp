// The classifier pool: the data file, counts, one instance pair per thread,
// giving instances back, clearing, failures, and many threads over one pool.
#include "DrevantTestUtil.h"

#include "core/ReusedThreads.h"
#include "drevant/ClassifierPool.h"
#include "drevant/DrevantException.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace drevanttest;

namespace {

void Restart(const std::string& name)
{
    qx_drevant_clear_classifier_pool();
    qx_drevant_clear_classifier_data_file();
    ASSERT_EQ(qx_drevant_set_classifier_data_file(name.c_str()), 0);
}

// Uses an engine (binds the thread's instances).
void Touch(qx_drevant_t* h) { EXPECT_EQ(qx_drevant_get_face_detection_mode(h), 0); }

// All 62 scores (or -1000 - error) of every face of a photo.
std::vector<double> Analyse(qx_drevant_t* h, const std::vector<unsigned char>& bytes)
{
    std::vector<double> out;
    if (qx_drevant_set_image_formatted(h, bytes.data(), bytes.size(), 0) < 0) return {-1};
    const int faces = qx_drevant_get_face_count(h);
    out.push_back(faces);
    for (int i = 0; i < faces; ++i) {
        qx_drevant_face_t* face = qx_drevant_get_face(h, i);
        for (int m = 1; m <= 62; ++m) {
            const double s = qx_drevant_face_get_metric_score(h, face, qx_drevant_metric_t(m));
            const int error = qx_drevant_get_last_error(h);
            out.push_back(error ? -1000.0 - error : s);
        }
        qx_drevant_face_destroy(h, face);
    }
    return out;
}

}  // namespace

TEST(DrevantPool, CountsAndThreadBinding)
{
    Restart("mobile");
    EXPECT_EQ(qx_drevant_set_classifier_data_file("mobile"), 801);
    EXPECT_EQ(qx_drevant_get_classifier_type(), 2);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 1);
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_init_classifier_pool(-1), 803);
    EXPECT_EQ(qx_drevant_init_classifier_pool(0), 0);
    EXPECT_EQ(qx_drevant_get_classifier_count(), 0);
    {
        // The first engine use makes a pair on demand.
        Handle a = NewHandle(), b = NewHandle();
        Touch(a.get());
        Touch(b.get());
        EXPECT_EQ(qx_drevant_get_active_classifier_count(), 1);
        EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 0);
        a.reset();  // b still holds the thread's pair
        EXPECT_EQ(qx_drevant_get_active_classifier_count(), 1);
    }
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 1);

    // Two threads at once get two pairs.
    std::mutex m;
    std::condition_variable cv;
    int ready = 0, active = -1;
    const auto worker = [&] {
        Handle h = NewHandle();
        Touch(h.get());
        std::unique_lock<std::mutex> lock(m);
        if (++ready == 2) {
            active = qx_drevant_get_active_classifier_count();
            cv.notify_all();
        }
        cv.wait(lock, [&] { return ready == 2 && active >= 0; });
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_EQ(active, 2);
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 2);
    EXPECT_EQ(qx_drevant_init_classifier_pool(1), 0);
    EXPECT_EQ(qx_drevant_get_classifier_count(), 1);

    // Clearing drops every pooled pair; a working engine keeps its own.
    Handle h = NewHandle();
    Touch(h.get());
    EXPECT_EQ(qx_drevant_clear_classifier_pool(), 0);
    EXPECT_EQ(qx_drevant_get_classifier_count(), 0);
    ASSERT_GT(LoadFile(h.get(), kAstronaut), 0);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), 1);
    h.reset();
    EXPECT_EQ(qx_drevant_get_classifier_count(), 0);  // not returned
}

TEST(DrevantPool, InstancesGoBackWhenTheirThreadOrItsBodyEnds)
{
    Restart("mobile");
    ASSERT_EQ(qx_drevant_init_classifier_pool(1), 0);

    // A thread whose engine outlives it (the video engine's face-analysis
    // thread hands every engine on): the thread's pair goes back when the
    // thread ends, counted once, as idle.
    Handle kept;
    std::thread([&kept] {
        kept = NewHandle();
        Touch(kept.get());
    }).join();
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 1);
    EXPECT_EQ(qx_drevant_get_classifier_count(), 1);
    // The engine goes on working on another thread, with that thread's pair.
    ASSERT_GT(LoadFile(kept.get(), kAstronaut), 0);
    EXPECT_EQ(qx_drevant_get_face_count(kept.get()), 1);
    kept.reset();
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 1);

    // A body on a reused thread (the video engine's threads are such): the
    // pair goes back when the body returns, not when the thread ends, and the
    // thread's next body binds a pair again.
    int activeDuring = -1;
    for (int body = 0; body < 2; ++body) {
        Quelix::ReusedThread([&] {
            kept = NewHandle();
            Touch(kept.get());
            activeDuring = qx_drevant_get_active_classifier_count();
        }).join();
        EXPECT_EQ(activeDuring, 1) << "body " << body;
        EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0) << "body " << body;
        EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 1) << "body " << body;
        kept.reset();
    }
    EXPECT_EQ(qx_drevant_get_classifier_count(), 1);
}

TEST(DrevantPool, DataFileFailures)
{
    qx_drevant_clear_classifier_pool();
    qx_drevant_clear_classifier_data_file();
    Handle h = NewHandle();
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), -1);
    EXPECT_EQ(qx_drevant_get_last_error(h.get()), 802);
    EXPECT_EQ(qx_drevant_init_classifier_pool(2), 802);
    EXPECT_EQ(qx_drevant_set_classifier_data_file(nullptr), 171);
    EXPECT_EQ(qx_drevant_set_classifier_data_file("/nonexistent/landmarks.dat"), 800);
    EXPECT_EQ(qx_drevant_set_image_property(h.get(), QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL, 50), 0);
    EXPECT_EQ(qx_drevant_get_metric_unit(h.get(), QX_DREVANT_METRIC_IMAGE_WIDTH), -1);
    EXPECT_EQ(qx_drevant_get_last_error(h.get()), 802);

    // A readable file that is no landmark model: the first pair does not load,
    // the data file stays unset, and the reason is in the message.
    const std::string junk = ::testing::TempDir() + "drevant_junk_model.dat";
    std::ofstream(junk) << "not a landmark model";
    try {
        Quelix::DrevantApi::SetClassifierDataFile(junk);
        FAIL();
    } catch (const Quelix::DrevantApi::DrevantException& e) {
        EXPECT_EQ(e.code, 800);
        EXPECT_NE(e.message.find("face finder did not load"), std::string::npos) << e.message;
    }
    EXPECT_EQ(qx_drevant_set_classifier_data_file(junk.c_str()), 800);
    EXPECT_EQ(qx_drevant_get_classifier_count(), 0);
    EXPECT_EQ(qx_drevant_get_face_count(h.get()), -1);
    EXPECT_EQ(qx_drevant_get_last_error(h.get()), 802);

    // A model that goes bad after the data file was set: growing the pool fails with 805.
    // (The finders share one loaded model while any of them lives: drop the idle
    // pair so that the next instance reads the file again.)
    ASSERT_EQ(qx_drevant_set_classifier_data_file(ModelFile().c_str()), 0);
    ASSERT_EQ(qx_drevant_clear_classifier_pool(), 0);
    ASSERT_EQ(VuzaDozuru_SDK_SetDataFile(junk.c_str()), 0);
    EXPECT_EQ(qx_drevant_init_classifier_pool(3), 805);
    ASSERT_EQ(VuzaDozuru_SDK_SetDataFile(ModelFile().c_str()), 0);
    EXPECT_EQ(qx_drevant_init_classifier_pool(2), 0);
    EXPECT_EQ(qx_drevant_get_classifier_type(), 1);
    qx_drevant_clear_classifier_data_file();
    EXPECT_EQ(qx_drevant_get_classifier_type(), 1);  // an empty name counts as a model file
}

TEST(DrevantPool, ManyThreadsOverOnePool)
{
    Restart("mobile");
    ASSERT_EQ(qx_drevant_init_classifier_pool(4), 0);
    EXPECT_EQ(qx_drevant_get_inactive_classifier_count(), 4);
    const std::vector<std::string> paths = DlibFacePhotos();
    std::vector<std::vector<unsigned char>> photos;
    std::vector<std::vector<double>> reference;
    {
        Handle h = NewHandle();
        for (const std::string& p : paths) {
            photos.push_back(ReadFile(p));
            reference.push_back(Analyse(h.get(), photos.back()));
            ASSERT_GT(reference.back().size(), 1u) << p;
        }
    }
    const int kThreads = 8, kRuns = 50;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Handle h = NewHandle();
            for (int i = 0; i < kRuns; ++i) {
                // A fresh engine now and then, as the video engine makes one per frame.
                if (i % 10 == 9) h = NewHandle();
                const size_t k = size_t(t + i) % photos.size();
                if (Analyse(h.get(), photos[k]) != reference[k]) ++mismatches[size_t(t)];
            }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    // One pair per thread at most, and all back in the pool.
    EXPECT_EQ(qx_drevant_get_active_classifier_count(), 0);
    EXPECT_LE(qx_drevant_get_inactive_classifier_count(), kThreads + 1);
    EXPECT_GE(qx_drevant_get_inactive_classifier_count(), 4);
}
