// The memory bound of a tile (coding_params::memory_limit) is held against what
// the tile's declared structure needs, counted once at the tile's set-up for every
// channel, before anything of the tile is made, whether the packet walk sets a
// channel up later or never: a codestream cut after the first packets of each
// tile-part needs the same bound as the whole one, a bound one byte short refuses
// the tile (status 1) before anything of it is allocated, and the smallest bound
// that passes decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DecoderOracle.h"
#include "ImageSink.h"
#include "TestEnv.h"
#include "j2k/core/CodestreamParser.h"

namespace {

// Bytes the handle holds through its allocator, and the most at once.
struct Peak {
    size_t live = 0, peak = 0;
    static void* allocate(void* user, size_t n)
    {
        auto* t = static_cast<Peak*>(user);
        auto* block = static_cast<size_t*>(std::malloc(n + 16));
        if (!block) return nullptr;
        *block = n;
        t->live += n;
        t->peak = std::max(t->peak, t->live);
        return reinterpret_cast<uint8_t*>(block) + 16;
    }
    static void release(void* user, void* p)
    {
        if (!p) return;
        auto* block = reinterpret_cast<size_t*>(static_cast<uint8_t*>(p) - 16);
        static_cast<Peak*>(user)->live -= *block;
        std::free(block);
    }
};

struct Outcome {
    int status = -1;
    size_t peak = 0;  // most bytes held at once during the parse
};

// Decodes under the bound with a handle context whose allocator is counted.
Outcome decode_under(const std::vector<uint8_t>& cs, uint64_t limit)
{
    Peak counted;
    j2k_env env;
    j2k_allocator alloc{};
    alloc.user_data = &counted;
    alloc.allocate = &Peak::allocate;
    alloc.release = &Peak::release;
    env.allocator = &alloc;
    Qx_StartupCompressionSystem(&env);
    const size_t before = counted.live;
    counted.peak = counted.live;
    const DecodedImage img =
        decode_image(&env, cs.data(), cs.size(), [limit](coding_params& p) { p.memory_limit = limit; });
    Outcome o{img.status, counted.peak - before};
    j2k_call_entry(&env, [&] { Qx_ShutdownCompressionSystem(&env); });
    return o;
}

// The smallest bound under which the codestream decodes.
uint64_t smallest_bound(const std::vector<uint8_t>& cs)
{
    uint64_t lo = 1, hi = uint64_t(1) << 36;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (decode_under(cs, mid).status == 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Each tile-part ends after its first `keep` packets (every packet has an SOP
// segment); Psot follows.
std::vector<uint8_t> cut_after(const std::vector<uint8_t>& cs, size_t keep)
{
    std::vector<uint8_t> out;
    size_t i = 2;
    while (i + 4 <= cs.size() && be16(&cs[i]) != 0xFF90) i += 2 + be16(&cs[i + 2]);
    out.assign(cs.begin(), cs.begin() + long(i));
    while (i + 12 <= cs.size() && be16(&cs[i]) == 0xFF90) {
        const size_t psot = size_t(be16(&cs[i + 6])) << 16 | be16(&cs[i + 8]);
        const size_t end = psot ? i + psot : cs.size() - 2;
        size_t data = i + 12;
        while (be16(&cs[data]) != 0xFF93) data += 2 + be16(&cs[data + 2]);
        data += 2;
        size_t stop = end, seen = 0;
        for (size_t k = data; k + 6 <= end; ++k)
            if (cs[k] == 0xFF && cs[k + 1] == 0x91 && cs[k + 2] == 0 && cs[k + 3] == 4 && seen++ == keep) {
                stop = k;
                break;
            }
        const size_t at = out.size();
        out.insert(out.end(), cs.begin() + long(i), cs.begin() + long(stop));
        const uint32_t length = uint32_t(stop - i);
        for (int b = 0; b < 4; ++b) out[at + 6 + size_t(b)] = uint8_t(length >> (24 - 8 * b));
        i = end;
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace

TEST(TileMemoryCountTest, EveryChannelCountedWhateverItsPacketsReach)
{
    if (!oracle::have("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
    struct Case {
        int width, height, components;
        std::string options;
    };
    const Case cases[] = {
        {32, 24, 20, "-t 16,16 -n 3 -p LRCP -r 8,4,1"},
        {64, 64, 40, "-t 32,32 -n 2 -p CPRL"},
        {128, 96, 3, "-n 5 -c [16,16] -b 16,16 -p RPCL -mct 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.components) + " components " + k.options);
        std::vector<oracle::Plane> planes = oracle::photo(k.width, k.height, std::min(k.components, 3), 8);
        while (static_cast<int>(planes.size()) < k.components) planes.push_back(planes[planes.size() % 3]);
        std::string path;
        ASSERT_TRUE(oracle::encode("opj_compress", planes, k.width, k.height, {}, k.options + " -SOP", &path));
        const std::vector<uint8_t> whole = oracle::read_file(path);
        std::remove(path.c_str());
        const uint64_t bound = smallest_bound(whole);
        ASSERT_GT(bound, 1u);
        for (size_t keep : {size_t(1), size_t(4)}) {
            SCOPED_TRACE(std::to_string(keep) + " packets a tile-part");
            const std::vector<uint8_t> cut = cut_after(whole, keep);
            ASSERT_LT(cut.size(), whole.size());
            EXPECT_EQ(0, decode_under(cut, bound).status);
            const Outcome refused = decode_under(cut, bound - 1);
            EXPECT_EQ(QX_J2K_E_MEMORY, refused.status);
            // Refused at the first tile's set-up: nothing of the tile was made.
            EXPECT_LT(refused.peak, 64u << 10);
        }
        const Outcome refused = decode_under(whole, bound - 1);
        EXPECT_EQ(QX_J2K_E_MEMORY, refused.status);
        EXPECT_LT(refused.peak, 64u << 10);
    }
}
