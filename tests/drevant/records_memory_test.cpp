// What decoding a face record into JSON costs in memory, counted in the bytes
// this program holds through operator new at its peak (a count that the
// machine's load does not blur, the same on every run): a small multiple of
// the bytes the record holds, whatever its blocks, points, landmarks or
// reported faults, and next to nothing for a count field that the data do not
// fill. The program's own operator new counts; it is a binary of its own so
// that no other test runs with it.
#include "qx_drevant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* Allocate(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    const long long live =
        g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) + static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {}
    return p;
}

void Release(void* p)
{
    if (p == nullptr) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

typedef std::vector<unsigned char> Bytes;

void Put(Bytes* out, unsigned long long v, int n)
{
    for (int i = n - 1; i >= 0; --i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// A 2005 (or INCITS) facial block without an image: codes, a mask, poses,
// `points` feature points and the image information.
Bytes Block2005(unsigned points, unsigned char mask_high)
{
    Bytes body = {1, 2, 3, mask_high, static_cast<unsigned char>(mask_high & 0xF8), 0x01, 0, 1, 10, 20, 30, 3, 4, 5};
    for (unsigned i = 0; i < points; ++i) Append(&body, {1, 33, 0, 100, 0, 200, 0, 0});
    Append(&body, {1, 0, 2, 0x80, 1, 0xE0, 1, 1, 0, 0, 0, 0});
    Bytes block;
    Put(&block, body.size() + 6, 4);
    Put(&block, points, 2);
    Append(&block, body);
    return block;
}

Bytes Record2005(const Bytes& block, unsigned count, unsigned declared)
{
    Bytes record = {'F', 'A', 'C', 0, '0', '1', '0', 0};
    Put(&record, 14 + block.size() * count, 4);
    Put(&record, declared, 2);
    for (unsigned i = 0; i < count; ++i) Append(&record, block);
    return record;
}

// A 2011 record of one representation with `landmarks` landmark points and no
// image bytes, or only the header of one that declares them.
Bytes Record2011(unsigned landmarks, unsigned declared, bool cut)
{
    Bytes rep = {0x07, 0xE8, 3, 5, 14, 7, 9, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    Put(&rep, declared, 2);
    Append(&rep, {2, 0, 255, 0, 0, 0, 1, 0, 1, 10, 20, 30, 3, 4, 5});
    for (unsigned i = 0; i < landmarks; ++i) Append(&rep, {1, 2, 0, 10, 0, 20, 0, 30});
    if (!cut) Append(&rep, {1, 0, 0, 64, 0, 64, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    Bytes record = {'F', 'A', 'C', 0, '0', '3', '0', 0};
    Put(&record, 17 + 4 + rep.size(), 4);
    Append(&record, {0, 1, 0, 0, 1});
    Put(&record, rep.size() + 4, 4);
    Append(&record, rep);
    return record;
}

struct Handle {
    Handle() : h(qx_drevant_create()) {}
    ~Handle() { qx_drevant_destroy(h); }
    qx_drevant_t* h;
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A long list of blocks costs its field tree and its text (about 115 bytes a
// byte); one block's list of 65,535 points or landmarks its field tree, its
// JSON tree and its text (about 160); a record whose every mask reports its
// reserved bits also the list of those reports, 13 entries of some 200 bytes
// a block (about 210). Before, the first took 490, the others 375 to 700.
TEST(DrevantRecordsMemory, DecodingHoldsASmallMultipleOfTheRecord)
{
    const Bytes plain = Block2005(0, 0);
    // Every reserved bit of the mask set: 13 reported faults a 32-byte block.
    const Bytes reserved = Block2005(0, 0xFF);
    const struct {
        const char* name;
        qx_drevant_data_record_format_t format;
        Bytes record;
        const char* member;  // a JSON member each element of the largest list writes
        size_t elements;
        double bound;  // bytes a byte of the record at the peak
    } cases[] = {
        {"30,000 blocks (2005)", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, Record2005(plain, 30000, 30000),
         "\"imageInformation\"", 30000, 150},
        {"30,000 blocks (INCITS)", QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004, Record2005(plain, 30000, 30000),
         "\"imageInformation\"", 30000, 150},
        {"30,000 blocks with every reserved bit set", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
         Record2005(reserved, 30000, 30000), "\"propertyMask\"", 30000, 260},
        {"65,535 feature points", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005, Record2005(Block2005(65535, 0), 1, 1),
         "\"featurePointCode\"", 65535, 200},
        {"65,535 landmarks", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011, Record2011(65535, 65535, false),
         "\"landmarkPointCode\"", 65535, 200},
    };
    Handle handle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long before = g_live.load();
        g_peak.store(before);
        const char* json = qx_drevant_decode_data_record(handle.h, c.format, c.record.data(), c.record.size(), "");
        const double peak = double(g_peak.load() - before);
        ASSERT_NE(nullptr, json) << qx_drevant_get_last_error_details(handle.h);
        const std::string text(json);
        EXPECT_EQ(c.elements, Count(text, c.member));
        const double perByte = peak / double(c.record.size());
        std::printf("  %-42s %8zu bytes: peak %6.1f MB, %5.1f bytes a byte (JSON %.1f MB)\n", c.name, c.record.size(),
                    peak / 1e6, perByte, double(text.size()) / 1e6);
        EXPECT_LT(perByte, c.bound);
    }
}

// Counts that promise more than the data hold cost nothing for the elements
// they promise: a record is refused (303) as soon as its data end.
TEST(DrevantRecordsMemory, CountsTheDataDoNotFillCostNothing)
{
    const struct {
        const char* name;
        qx_drevant_data_record_format_t format;
        Bytes record;
    } cases[] = {
        {"65,535 blocks declared, none there", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
         Record2005(Bytes(), 0, 65535)},
        {"65,535 blocks declared, one there", QX_DREVANT_DATA_RECORD_FORMAT_INCITS_385_2004,
         Record2005(Block2005(0, 0), 1, 65535)},
        {"65,535 feature points declared, none there", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2005,
         [] {
             Bytes block = Block2005(0, 0);
             block[4] = block[5] = 0xFF;
             return Record2005(block, 1, 1);
         }()},
        {"65,535 landmarks declared, none there", QX_DREVANT_DATA_RECORD_FORMAT_ISO_19794_5_2011,
         Record2011(0, 65535, true)},
    };
    Handle handle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long before = g_live.load();
        g_peak.store(before);
        EXPECT_EQ(nullptr, qx_drevant_decode_data_record(handle.h, c.format, c.record.data(), c.record.size(), ""));
        EXPECT_EQ(QX_DREVANT_E_DATA_RECORD_DECODE_FAILURE, qx_drevant_get_last_error(handle.h));
        // A few blocks' worth, not 65,535 elements' (150 MB of blocks).
        EXPECT_LT(g_peak.load() - before, 64 * 1024);
    }
}
