// Raw sample output and the replication of subsampled channels.
#include "EncoderTestUtil.h"
#include "j2k/RawSamples.h"

using namespace enc_test;

namespace {

// A decoded record of tracked planes (the writers may free and replace them).
struct RawRecord {
    // Held by reference, so the record must not outlive the Env it was built with.
    Env& e;
    // decoded holds the test's planes; output starts empty and receives what the writers produce.
    j2k_image decoded, output;
    RawRecord(Env& env, uint64_t w, uint64_t h, const std::vector<std::vector<uint16_t>>& planes,
              const std::vector<uint8_t>& depths, const std::vector<int>& sub)
        : e(env)
    {
        // Both images are initialised before any field is set, so the writers and the record's own
        // assignments start from the same defaults.
        j2k_image_init(&decoded);
        j2k_image_init(&output);
        decoded.width = w;
        decoded.height = h;
        decoded.channel_count = planes.size();
        // Allocations run inside e.run, which returns a status that the tests compare with 0.
        e.run([&] {
            decoded.channels = j2k_new_channels(&e, planes.size());
            for (size_t c = 0; c < planes.size(); ++c) {
                j2k_channel& ch = decoded.channels[c];
                ch.depth = depths[c];
                // Horizontal and vertical subsampling are set alike, so a factor of 2 halves both
                // the width and the height of that plane.
                ch.h_subsampling = ch.v_subsampling = static_cast<uint64_t>(sub[c]);
                // One byte per sample for narrow depths; otherwise each uint16_t is copied as two
                // bytes in host order.
                int b = sample_bytes(ch.depth);
                ch.samples = static_cast<uint8_t*>(SafeMallocInternal(&e, planes[c].size() * b));
                for (size_t i = 0; i < planes[c].size(); ++i) {
                    if (b == 1)
                        ch.samples[i] = static_cast<uint8_t>(planes[c][i]);
                    else
                        std::memcpy(ch.samples + 2 * i, &planes[c][i], 2);
                }
            }
        });
    }
};

}  // namespace

TEST(RawSamplesTest, UpsampleReplicatesFromTheFirstSample)
{
    for (uint64_t width : {5u, 4u}) {
        Env e;
        // Rounds up: width 5 gives 3 subsampled samples, width 4 gives 2.
        uint64_t half = (width + 1) / 2;
        std::vector<uint16_t> full(width * 2, 9), sub(half);
        for (uint64_t i = 0; i < half; ++i) sub[i] = static_cast<uint16_t>(10 * i);
        // Height 2 with factor 2 leaves one row in channels 1 and 2; channel 0 is full size,
        // filled with 9.
        RawRecord r(e, width, 2, {full, sub, sub}, {8, 8, 8}, {1, 2, 2});
        // After upsample the plane is full size and its subsampling is reset to 1.
        ASSERT_EQ(0, e.run([&] { upsample(&e, &r.decoded); }));
        EXPECT_EQ(1u, r.decoded.channels[1].h_subsampling);
        std::vector<uint8_t> row(r.decoded.channels[1].samples, r.decoded.channels[1].samples + width);
        if (width == 5) {
            // Odd width: sample 0 appears once, then 10 and 20 twice each.
            EXPECT_EQ((std::vector<uint8_t>{0, 10, 10, 20, 20}), row);
        } else {
            // Even width: each of 0 and 10 fills two columns.
            EXPECT_EQ((std::vector<uint8_t>{0, 0, 10, 10}), row);
        }
    }
}

TEST(RawSamplesTest, PlanarContainersAndByteOrders)
{
    Env e;
    // Three 8-bit channels at 48 bits per pixel: 16-bit containers.
    RawRecord r(e, 2, 1, {{1, 2}, {3, 4}, {5, 6}}, {8, 8, 8}, {1, 1, 1});
    for (int order : {0, 2}) {
        r.output.byte_order = static_cast<uint64_t>(order);
        r.output.data = nullptr;
        // 48 bits over 3 channels gives 16-bit containers: 2 pixels × 3 channels × 2 bytes = 12.
        ASSERT_EQ(0, e.run([&] { internal_encode_raw_noninterleaved(&e, &r.decoded, &r.output, 48); }));
        ASSERT_EQ(12u, r.output.data_length);
        std::vector<uint8_t> out(r.output.data, r.output.data + 12);
        if (order == 0) {
            EXPECT_EQ((std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}), out);
        } else {
            EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}), out);
        }
    }
    // A 12-bit channel in 16-bit containers, most significant byte first for order 2.
    RawRecord t(e, 2, 1, {{0xABC, 0x123}}, {12}, {1});
    t.output.byte_order = 2;
    // With 0 bits per pixel the container comes from the 12-bit depth: two 2-byte samples, 4
    // bytes.
    ASSERT_EQ(0, e.run([&] { internal_encode_raw_noninterleaved(&e, &t.decoded, &t.output, 0); }));
    ASSERT_EQ(4u, t.output.data_length);
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xBC, 0x01, 0x23}), std::vector<uint8_t>(t.output.data, t.output.data + 4));
    // Interleaved: pixel by pixel; a caller buffer one byte short is status 32.
    RawRecord i(e, 2, 1, {{1, 2}, {3, 4}, {5, 6}}, {8, 8, 8}, {1, 1, 1});
    ASSERT_EQ(0, e.run([&] { internal_encode_raw_interleaved(&e, &i.decoded, &i.output, 0); }));
    EXPECT_EQ((std::vector<uint8_t>{1, 3, 5, 2, 4, 6}), std::vector<uint8_t>(i.output.data, i.output.data + 6));
    std::vector<uint8_t> small(5);
    i.output.data = small.data();
    i.output.data_length = small.size();
    // Six bytes are needed (2 pixels × 3 channels), so 5 fails and data_length is set to the size
    // required.
    EXPECT_EQ(QX_J2K_E_BUFFER_TOO_SMALL, e.run([&] { internal_encode_raw_interleaved(&e, &i.decoded, &i.output, 0); }));
    EXPECT_EQ(6u, i.output.data_length);
    // Detaches the local vector's storage before it goes out of scope.
    i.output.data = nullptr;
    // Containers below the depth are refused.
    EXPECT_EQ(QX_J2K_E_INVALID_PARAMETER,
              e.run([&] { internal_encode_raw_noninterleaved(&e, &r.decoded, &r.output, 16); }));
}

TEST(RawSamplesTest, RepackingBetweenContainers)
{
    // Three 12-bit samples in 16-bit host-order containers into 12-bit containers.
    const uint16_t in[3] = {0xABC, 0x123, 0xFFF};
    uint8_t out[5] = {};
    uint8_t* cursor = out;
    const uint8_t* next =
        copy_bit_data_1channel(reinterpret_cast<const uint8_t*>(in), 3, 12, 16, 0, 0, &cursor, 12, 12, 2, 1);
    // The source advances 6 bytes, three 2-byte containers.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(in) + 6, next);
    EXPECT_EQ(out + 5, cursor);
    // 36 bits packed most significant first fill 5 bytes; the last 4 bits are zero.
    EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xC1, 0x23, 0xFF, 0xF0}), std::vector<uint8_t>(out, out + 5));
    // Different depth bytes: nothing happens.
    cursor = out;
    // The source pointer comes back unmoved, so no sample was consumed.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(in),
              copy_bit_data_1channel(reinterpret_cast<const uint8_t*>(in), 3, 12, 16, 0, 0, &cursor, 10, 16, 0, 1));
}
