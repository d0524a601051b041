// Box-library byte streams, the box tree and the field rules of the box types.
#include <gtest/gtest.h>

#include <functional>

#include "FormatTestUtil.h"
#include "j2k/jpx/JpxBoxTypes.h"
#include "j2k/jpx/JpxStream.h"

using namespace fmt_test;

namespace {

// Like the memory tests' fixture, plus run, which returns the status of f run through
// jpx_call_entry.
struct JEnv {
    jpx_env env;
    JEnv() { JPX_Qx_StartupCompressionSystem(&env); }
    ~JEnv()
    {
        jpx_call_entry(&env, [&] { JPX_Qx_ShutdownCompressionSystem(&env); });
    }
    int run(const std::function<void()>& f) { return jpx_call_entry(&env, f); }
};

// Appends v big-endian, most significant byte first.
void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Appends a box with a 4-byte LBox of content plus 8, its four-character type, then the content;
// for example, 4 bytes of content give LBox 12.
void box(Bytes& b, const char* type, const Bytes& content)
{
    put32(b, uint32_t(content.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), content.begin(), content.end());
}
// The content is 14 bytes: HEIGHT, WIDTH, a 16-bit NC, BPC, then the bytes 7, 1, 0, which the
// print test reports as the JPEG 2000 compression type, an unknown colourspace and no IPR.
Bytes ihdr_content(uint32_t h, uint32_t w, uint16_t nc, uint8_t bpc)
{
    Bytes c;
    put32(c, h), put32(c, w);
    c.push_back(uint8_t(nc >> 8)), c.push_back(uint8_t(nc));
    c.insert(c.end(), {bpc, 7, 1, 0});
    return c;
}

// 'jP  ', 'ftyp' ('jp2 '), 'jp2h' ('ihdr', 'colr' enumerated 16), 'jp2c' of LBox 0.
Bytes small_jp2(const Bytes& codestream)
{
    // Boxes start at offsets 0, 12 (ftyp, 20 bytes), 32 (jp2h, 45 bytes: 8 + ihdr 22 + colr 15)
    // and 77 (jp2c); the damaged-length test relies on these offsets.
    Bytes f;
    box(f, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    Bytes ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    box(f, "ftyp", ftyp);
    Bytes jp2h;
    box(jp2h, "ihdr", ihdr_content(4, 5, 3, 7));
    box(jp2h, "colr", {1, 0, 0, 0, 0, 0, 16});
    box(f, "jp2h", jp2h);
    // LBox 0 makes jp2c run to the end of the file, so its length comes from the codestream size.
    put32(f, 0);
    f.insert(f.end(), {'j', 'p', '2', 'c'});
    f.insert(f.end(), codestream.begin(), codestream.end());
    return f;
}

// Reads a whole file from memory into a box tree inside one call entry, and keeps that entry's
// status for the tests to check. The counter starts at -1, and the boxes come out numbered 0
// upward in file order, depth first: jp2h is 2 and its ihdr is 3, while the root is 0xFFFFFFFF.
struct Tree {
    JEnv e;
    jpx_bs* reader = nullptr;
    jpx_box* root = nullptr;
    int32_t counter = -1;
    int status = 0;
    explicit Tree(const Bytes& file)
    {
        status = e.run([&] {
            reader = bs_reader_from_buffer(&e.env, file.data(), file.size());
            root = jpx_read_super_box(&e.env, 0xFFFFFFFFu, reader, nullptr, &counter);
        });
    }
    jpx_box* find(uint32_t id) { return root->ops.find_by_id(root, id); }
    // Renders the tree into a growable writer (no caller buffer) and copies the bytes out.
    Bytes render()
    {
        Bytes out;
        EXPECT_EQ(0, e.run([&] {
            jpx_bs* w = bs_writer_to_buffer(&e.env, nullptr, 0);
            root->ops.box_render(root, &e.env, w);
            uint64_t n = 0;
            uint8_t* b = bs_writer_get_buffer(&e.env, w, &n);
            out.assign(b, b + n);
        }));
        return out;
    }
};

}  // namespace

TEST(JpxStreamTest, ReadLimitsPositionsAndEnds)
{
    JEnv e;
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, e.run([&] {
        jpx_bs* s = bs_reader_from_buffer(&e.env, data.data(), data.size());
        // The first limit is the whole buffer, 8 bytes.
        EXPECT_EQ(8u, bs_get_current_read_limit(&e.env, s));
        EXPECT_EQ(0x0102u, bs_read_2_byte_big(&e.env, s));
        // After a 2-byte read the position is 2, so a limit of 5 leaves three readable bytes.
        bs_push_read_limit(&e.env, s, 5);
        // A 4-byte read whose last byte lies beyond the limit: 0, position unchanged.
        EXPECT_EQ(0u, bs_read_4_byte_big(&e.env, s));
        EXPECT_EQ(2u, bs_get_current_position(&e.env, s));
        // Bytes 3 and 4 read little-endian give 0x0403, ending at position 4.
        EXPECT_EQ(0x0403u, bs_read_2_byte_little(&e.env, s));
        // A limit beyond the current one is held at the current one.
        bs_push_read_limit(&e.env, s, 100);
        EXPECT_EQ(5u, bs_get_current_read_limit(&e.env, s));
        // The two pops undo the two pushes and give back the 8-byte limit; the third finds nothing
        // to pop.
        bs_pop_read_limit(&e.env, s);
        bs_pop_read_limit(&e.env, s);
        bs_pop_read_limit(&e.env, s);  // empty stack: no effect
        // Bytes 5 to 8 are read, which reaches both the end of the data and the limit.
        EXPECT_EQ(0x05060708u, bs_read_4_byte_big(&e.env, s));
        EXPECT_TRUE(bs_at_eof(&e.env, s));
        EXPECT_TRUE(bs_at_limit(&e.env, s));
        bs_destroy(&e.env, s);
        // bs_destroy does not release the stream object itself, so the test frees it here.
        JPX_SafeFreeInternal(&e.env, s);
    }));
    // The byte after the last one is status 5; reading a writer 999.
    EXPECT_EQ(5, e.run([&] {
        jpx_bs* s = bs_reader_from_buffer(&e.env, data.data(), data.size());
        bs_set_current_position(&e.env, s, 8);
        bs_read_1_byte(&e.env, s);
    }));
    // A writer and a null stream both fail a read with 999.
    EXPECT_EQ(999, e.run([&] { bs_read_1_byte(&e.env, bs_writer_to_buffer(&e.env, nullptr, 0)); }));
    EXPECT_EQ(999, e.run([&] { bs_read_1_byte(&e.env, nullptr); }));
    // No block is left over from the failing calls.
    EXPECT_EQ(0u, jpx_tracked_block_count(&e.env));
}

TEST(JpxStreamTest, WritersByteOrderAndFixedBuffers)
{
    JEnv e;
    Bytes fixed(6, 0);
    EXPECT_EQ(0, e.run([&] {
        jpx_bs* w = bs_writer_to_buffer(&e.env, nullptr, 0);
        bs_write_4_byte_big(&e.env, w, 0x01020304);
        bs_write_4_byte_little(&e.env, w, 0x01020304);
        bs_write_8_byte_big(&e.env, w, 0x1122334455667788ull);
        uint64_t n = 0;
        uint8_t* b = bs_writer_get_buffer(&e.env, w, &n);
        ASSERT_EQ(16u, n);
        EXPECT_EQ((Bytes{1, 2, 3, 4, 4, 3, 2, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), Bytes(b, b + n));
        // The buffer the writer returns is a tracked block, so it is freed with
        // JPX_SafeFreeInternal.
        JPX_SafeFreeInternal(&e.env, b);
        // A writer over the caller's 6 bytes writes into that vector itself, checked after the
        // call.
        jpx_bs* f = bs_writer_to_buffer(&e.env, fixed.data(), fixed.size());
        bs_write_4_byte_big(&e.env, f, 0xAABBCCDD);
        bs_write_2_byte_big(&e.env, f, 0xEEFF);
        EXPECT_EQ(6u, bs_get_current_position(&e.env, f));
    }));
    EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}), fixed);
    // One byte past a caller's buffer is status 5.
    EXPECT_EQ(5, e.run([&] {
        jpx_bs* f = bs_writer_to_buffer(&e.env, fixed.data(), fixed.size());
        bs_set_current_position(&e.env, f, 6);
        bs_write_1_byte(&e.env, f, 1);
    }));
}

TEST(JpxStreamTest, FileWindowsMatchTheBufferReader)
{
    ScratchDir dir;
    const size_t n = 9 * 1024 * 1024 + 123;  // past two 4 MiB windows
    Bytes data(n);
    uint32_t s = 7;
    // A linear congruential sequence fills the file, using the top byte of each step, so that
    // window boundaries cannot hide behind repeated bytes.
    for (auto& v : data) s = s * 1103515245u + 12345u, v = uint8_t(s >> 24);
    write_file(dir / "big.bin", data);
    JEnv e;
    EXPECT_EQ(0, e.run([&] {
        // Kind 1 is the file reader and kind 2 the mmap reader; both must give the same bytes.
        for (int kind = 1; kind <= 2; ++kind) {
            jpx_bs* f = kind == 1 ? bs_reader_from_file(&e.env, (dir / "big.bin").c_str())
                                  : bs_reader_from_mmap(&e.env, (dir / "big.bin").c_str());
            EXPECT_EQ(n, bs_get_file_size(&e.env, f));
            // Byte by byte across the window boundaries, then a copy straddling one.
            bs_set_current_position(&e.env, f, 0x400000 - 3);
            // Six single-byte reads cross the first 4 MiB boundary at 0x400000.
            for (size_t i = 0x400000 - 3; i < 0x400000 + 3; ++i) ASSERT_EQ(data[i], bs_read_1_byte(&e.env, f));
            bs_set_current_position(&e.env, f, 0x800000 - 1000);
            Bytes copy(5000);
            // This copy starts 1000 bytes before the second boundary and ends 4000 bytes after it.
            bs_read_memcpy(&e.env, f, copy.data(), copy.size());
            EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin() + 0x800000 - 1000));
            // Within 4 MiB of the end the window is cut at the end of the file.
            bs_set_current_position(&e.env, f, n - 10);
            // Moving near the end and then to the last byte reads it through the shortened last
            // window.
            EXPECT_EQ(data[n - 1], (bs_set_current_position(&e.env, f, n - 1), bs_read_1_byte(&e.env, f)));
            // A payload copy that straddles a window boundary, into a file writer.
            jpx_bs* w = bs_writer_to_file(&e.env, (dir / "copy.bin").c_str(), 1 << 20);
            bs_set_current_position(&e.env, f, 100);
            // Copies all but 100 bytes at each end from the reader into the file writer; the copy
            // crosses both window boundaries.
            bs_write_from_bs(&e.env, w, f, n - 200);
            // The end of the file is set before the writer is destroyed, and the written size must
            // come out to n - 200.
            bs_set_eof(&e.env, w);
            bs_destroy(&e.env, w);
            bs_destroy(&e.env, f);
            Bytes written = read_file(dir / "copy.bin");
            ASSERT_EQ(n - 200, written.size());
            EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin() + 100)) << kind;
        }
    }));
    // Opening a missing file fails with 100, and no open file is left in env.files.
    EXPECT_EQ(100, e.run([&] { bs_reader_from_file(&e.env, (dir / "missing").c_str()); }));
    EXPECT_TRUE(e.env.files.empty());
}

TEST(JpxBoxTest, IdsFindingAndRenderingOfAJp2)
{
    // A 7-byte codestream makes the file 92 bytes, with jp2c at offset 77.
    Bytes file = small_jp2({0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3});
    Tree t(file);
    ASSERT_EQ(0, t.status);
    EXPECT_EQ(0xFFFFFFFFu, t.root->id);
    const char* types[] = {"jP  ", "ftyp", "jp2h", "ihdr", "colr", "jp2c"};
    for (uint32_t id = 0; id < 6; ++id) {
        jpx_box* b = t.find(id);
        ASSERT_NE(nullptr, b) << id;
        // jpx_fourcc takes a reference to a five-char array, so the type string is cast to that.
        EXPECT_EQ(jpx_fourcc(reinterpret_cast<const char(&)[5]>(*types[id])), jpx_box_type(b)) << id;
    }
    EXPECT_EQ(4u, t.root->ops.find_by_type(t.root, jpx_fourcc("colr"), 0)->id);
    // Index 4 asks for the fifth 'colr', and there is only one.
    EXPECT_EQ(nullptr, t.root->ops.find_by_type(t.root, jpx_fourcc("colr"), 4));
    // The last box, read with LBox 0, renders with its actual length.
    Bytes out = t.render();
    Bytes expected = file;
    // Rendering writes the LBox of jp2c at 77 as 8 + 7 = 15, where the file has 0; only its low
    // byte changes.
    size_t at = file.size() - 7 - 8;
    expected[at + 3] = 15;
    EXPECT_EQ(expected, out);
    // Deleting the first child of 'jp2h' makes 'colr' first; deleting it too leaves 8.
    jpx_box* jp2h = t.find(2);
    EXPECT_EQ(0, t.e.run([&] {
        t.find(3)->ops.remove(t.find(3), &t.e.env);
        EXPECT_EQ(4u, jpx_first_child(jp2h)->id);
        // Removing ihdr makes colr the first child; then colr is removed too.
        t.find(4)->ops.remove(t.find(4), &t.e.env);
    }));
    EXPECT_EQ(nullptr, jpx_first_child(jp2h));
    // With no children, jp2h is just its 8-byte header.
    EXPECT_EQ(8u, jp2h->ops.box_length(jp2h));
}

TEST(JpxBoxTest, ExtendedLengthsAndDamagedLengthFields)
{
    // A box with LBox 1 and an XLBox is read with that length and rendered with 8 bytes.
    Bytes f;
    box(f, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    put32(f, 1);
    f.insert(f.end(), {'x', 'm', 'l', ' '});
    // An XLBox of 19 is 16 header bytes plus 3 of content; box_length reports 8 + 3 = 11.
    put32(f, 0), put32(f, 16 + 3);
    f.insert(f.end(), {'a', 'b', 'c'});
    Tree t(f);
    ASSERT_EQ(0, t.status);
    EXPECT_EQ(11u, t.find(1)->ops.box_length(t.find(1)));
    Bytes compact;
    box(compact, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    box(compact, "xml ", {'a', 'b', 'c'});
    EXPECT_EQ(compact, t.render());

    // Every length field too long, too short, 2..7, XLBox below 16, a child past its
    // parent, a truncated file: status 5; a bad signature: 7.
    Bytes good = small_jp2({0xFF, 0x4F, 1, 2});
    // Overwrites the four LBox bytes at offset at with v, big-endian.
    auto with = [&](size_t at, uint32_t v) {
        Bytes b = good;
        for (int k = 0; k < 4; ++k) b.at(at + k) = uint8_t(v >> (24 - 8 * k));  // (at: GCC cannot see the bounds)
        return b;
    };
    // Offset 8 is the content of the signature box.
    const size_t ftyp = 12, jp2h = 32, ihdr = 40, colr = 62;
    struct Case {
        const char* what;
        Bytes file;
        int status;
    } cases[] = {
        {"ftyp too long", with(ftyp, 0x10000), 5},
        {"ftyp LBox 3", with(ftyp, 3), 5},
        {"jp2h too short for its children", with(jp2h, 16), 5},
        {"ihdr past jp2h", with(ihdr, 60), 5},
        {"ihdr too short", with(ihdr, 12), 5},
        {"colr LBox 0 inside jp2h runs to its end", with(colr, 0), 0},
        {"signature", with(8, 0x0D0A870B), 7},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, Tree(c.file).status) << c.what;
    Bytes xl = good;
    // The low byte of ftyp's LBox (20) becomes 1, so the next 8 bytes, 'jp2 ' and four zeros, are
    // read as an XLBox.
    xl[ftyp + 3] = 1;  // LBox 1 followed by an XLBox that reads as 'jp2 ' ... 0: far too long
    EXPECT_EQ(5, Tree(xl).status);
    // Cut anywhere but at a top-level box boundary: status 5.
    for (size_t n = 1; n < good.size() - 4; ++n) {
        int st = Tree(Bytes(good.begin(), good.begin() + long(n))).status;
        // Cuts at 12 and 32 end the signature and ftyp boxes and may read cleanly; any other cut
        // fails with 5.
        bool boundary = n == 12 || n == 32 || n == 77;
        EXPECT_TRUE(st == 5 || (boundary && st == 0)) << n << " " << st;
    }
}

TEST(JpxFieldTest, Jp2FieldRules)
{
    Tree t(small_jp2({0xFF, 0x4F}));
    ASSERT_EQ(0, t.status);
    jpx_env* env = &t.e.env;
    jpx_box* jp2h = t.find(2);
    jpx_box* ihdr = t.find(3);
    jpx_box* colr = t.find(4);
    // Status 3 refuses a value, and status 4 answers a field or index that the box does not have
    // in its current state.
    EXPECT_EQ(0, t.e.run([&] {
        uint64_t v = 0, count = 0, width = 0;
        // 'ihdr' BPC accepts 38 bits (signed or not) and 255, refuses 0x26 and 0x7F.
        for (uint64_t ok : {0x25ull, 0xA5ull, 255ull})
            EXPECT_EQ(0, ihdr->ops.set_int_field(ihdr, env, JPX_IHDR_BPC, 0, ok));
        for (uint64_t bad : {0x26ull, 0x7Full, 256ull})
            EXPECT_EQ(3, ihdr->ops.set_int_field(ihdr, env, JPX_IHDR_BPC, 0, bad));
        EXPECT_EQ(4, ihdr->ops.set_int_field(ihdr, env, JPX_IHDR_BPC, 1, 7));
        EXPECT_EQ(3, ihdr->ops.set_int_field(ihdr, env, JPX_IHDR_C, 0, 6));
        // COLR_METH is not an ihdr field.
        EXPECT_EQ(4, ihdr->ops.get_int_field(ihdr, JPX_COLR_METH, 0, &v));
        // 'colr': EnumCS only with method 1; the Lab parameters made on first use.
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_METH, 0, 2));
        // EnumCS exists only with method 1; 2 is refused under method 1, and 16 is accepted.
        EXPECT_EQ(4, colr->ops.set_int_field(colr, env, JPX_COLR_ENUMCS, 0, 17));
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_METH, 0, 1));
        EXPECT_EQ(3, colr->ops.set_int_field(colr, env, JPX_COLR_ENUMCS, 0, 2));
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_ENUMCS, 0, 16));
        // Lab parameters exist only for EnumCS 14; setting one creates the whole set.
        EXPECT_EQ(4, colr->ops.set_int_field(colr, env, JPX_COLR_LAB_RA, 0, 5));
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_ENUMCS, 0, 14));
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_LAB_RA, 0, 5));
        // 35 is the 7 bytes of method, precedence, approximation and EnumCS, plus 28 bytes of Lab
        // parameters; those left unset read 0.
        EXPECT_EQ(35u, colr->ops.type_length(colr));
        EXPECT_EQ(0, colr->ops.get_int_field(colr, JPX_COLR_LAB_RL, 0, &v));
        EXPECT_EQ(0u, v);
        // Here get_field_count answers 4 for EnumCS but counts one IL value.
        EXPECT_EQ(4, colr->ops.get_field_count(colr, JPX_COLR_ENUMCS, &count, &width));
        EXPECT_EQ(0, colr->ops.get_field_count(colr, JPX_COLR_LAB_IL, &count, &width));
        EXPECT_EQ(1u, count);

        // 'bpcc' at index 7 of an empty box appends entry 0.
        jpx_box* bpcc = jpx_family_of(jpx_fourcc("bpcc")).make(env, jpx_fourcc("bpcc"), jp2h, 100);
        ASSERT_NE(nullptr, bpcc);
        // The index 7 on an empty bpcc appends, so the box holds one entry.
        EXPECT_EQ(0, bpcc->ops.set_int_field(bpcc, env, JPX_BPCC_BPC, 7, 7));
        EXPECT_EQ(0, bpcc->ops.get_field_count(bpcc, JPX_BPCC_BPC, &count, &width));
        EXPECT_EQ(1u, count);
        // bpcc made directly under the root is refused.
        EXPECT_EQ(nullptr, jpx_family_of(jpx_fourcc("bpcc")).make(env, jpx_fourcc("bpcc"), t.root, 101));
        bpcc->ops.remove(bpcc, env);

        // 'cdef' with N entries: reading index N answers 4.
        jpx_box* cdef = jpx_family_of(jpx_fourcc("cdef")).make(env, jpx_fourcc("cdef"), jp2h, 102);
        // Setting N to 3 creates entries 0..2, so ASOC at 2 reads and at 3 answers 4; TYP 3 is
        // refused.
        EXPECT_EQ(0, cdef->ops.set_int_field(cdef, env, JPX_CDEF_N, 0, 3));
        EXPECT_EQ(0, cdef->ops.get_int_field(cdef, JPX_CDEF_ASOC, 2, &v));
        EXPECT_EQ(4, cdef->ops.get_int_field(cdef, JPX_CDEF_ASOC, 3, &v));
        EXPECT_EQ(3, cdef->ops.set_int_field(cdef, env, JPX_CDEF_TYP, 0, 3));
        cdef->ops.remove(cdef, env);

        // 'resc' exponents are signed: -3 is kept and reads back as 253; 200 refused.
        jpx_box* res = jpx_family_of(jpx_fourcc("res ")).make(env, jpx_fourcc("res "), jp2h, 103);
        jpx_box* resc = jpx_family_of(jpx_fourcc("resc")).make(env, jpx_fourcc("resc"), res, 104);
        // VE is a signed byte: -3 is kept as 253; HE 200 does not fit and VN 0 is refused.
        EXPECT_EQ(0, resc->ops.set_int_field(resc, env, JPX_RES_VE, 0, uint64_t(-3)));
        EXPECT_EQ(0, resc->ops.get_int_field(resc, JPX_RES_VE, 0, &v));
        EXPECT_EQ(253u, v);
        EXPECT_EQ(3, resc->ops.set_int_field(resc, env, JPX_RES_HE, 0, 200));
        EXPECT_EQ(3, resc->ops.set_int_field(resc, env, JPX_RES_VN, 0, 0));
        resc->ops.remove(resc, env);
        res->ops.remove(res, env);

        // 'pclr' of 256 entries and three 8-bit columns: 774 bytes; a 9-bit column adds one per entry.
        jpx_box* pclr = jpx_family_of(jpx_fourcc("pclr")).make(env, jpx_fourcc("pclr"), jp2h, 105);
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_NPC, 0, 3));
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_NE, 0, 256));
        for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_B, j, 7));
        // 774 = 2 bytes of NE + 1 of NPC + 3 depth bytes + 256 entries times three 1-byte columns.
        EXPECT_EQ(774u, pclr->ops.type_length(pclr));
        EXPECT_EQ(3, pclr->ops.set_int_field(pclr, env, JPX_PCLR_C, 0, 256));
        // A 9-bit column takes 2 bytes per entry: 3 + 3 + 256 * 4.
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_B, 1, 8));
        EXPECT_EQ(3u + 3u + 256u * 4u, pclr->ops.type_length(pclr));
        // C is indexed entry by entry: index 1 is column 1 of entry 0, now 9 bits, so 511 fits;
        // 768 = 256 * 3 is past the last value.
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_C, 1, 511));
        EXPECT_EQ(4, pclr->ops.set_int_field(pclr, env, JPX_PCLR_C, 768, 1));
        pclr->ops.remove(pclr, env);

        // 'cmap' CMP 0 is accepted.
        jpx_box* cmap = jpx_family_of(jpx_fourcc("cmap")).make(env, jpx_fourcc("cmap"), jp2h, 106);
        EXPECT_EQ(0, cmap->ops.set_int_field(cmap, env, JPX_CMAP_CMP, 0, 0));
        // CMP 0 is accepted and MTYP 2 is refused.
        EXPECT_EQ(3, cmap->ops.set_int_field(cmap, env, JPX_CMAP_MTYP, 0, 2));
        cmap->ops.remove(cmap, env);
    }));
    // 'ftyp' read from 'jpx ', 'jp2 ', 'abcd' renders 'jp2 ', 'jpx ', 'abcd'.
    Bytes f;
    box(f, "ftyp", {'j', 'p', 'x', ' ', 0, 0, 0, 0, 'j', 'p', 'x', ' ', 'j', 'p', '2', ' ', 'a', 'b', 'c', 'd'});
    Tree ft(f);
    ASSERT_EQ(0, ft.status);
    Bytes expected;
    box(expected, "ftyp", {'j', 'p', 'x', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ', 'j', 'p', 'x', ' ', 'a', 'b', 'c', 'd'});
    // Of the compatibility list jpx, jp2, abcd, rendering puts jp2 ahead of jpx and keeps abcd
    // last.
    EXPECT_EQ(expected, ft.render());
}

TEST(JpxFieldTest, JpxFieldRulesAndRoundTrips)
{
    // A JPX tree made of every field box, rendered, read back and rendered again.
    Bytes f;
    box(f, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    // The two instructions that follow hold six 4-byte values each, 0..5 and 100..105.
    Bytes inst = {0, 0x0B, 0, 2, 0, 0, 0, 5};  // offsets, scaling, persistence
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 6; ++i) put32(inst, uint32_t(k * 100 + i));
    Bytes comp, copt;
    put32(copt, 600), put32(copt, 800), copt.push_back(255);
    box(comp, "copt", copt);
    box(comp, "inst", inst);
    box(comp, "flst", {0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 20, 0, 1});
    box(f, "comp", comp);
    Bytes jplh;
    box(jplh, "creg", {0, 4, 0, 4, 0, 1, 1, 1, 2, 3});
    box(jplh, "opct", {2, 3, 10, 20, 30});
    Bytes cref;
    put32(cref, jpx_fourcc("abcd"));
    box(cref, "free", {1, 2});
    box(jplh, "cref", cref);
    box(f, "jplh", jplh);
    Bytes asoc;
    box(asoc, "nlst", {0, 0, 0, 1, 0x01, 0, 0, 2});
    box(asoc, "lbl ", {'h', 'i'});
    box(f, "asoc", asoc);
    Bytes roid = {1, 1, 0, 7};
    for (int i = 0; i < 4; ++i) put32(roid, uint32_t(10 + i));
    box(f, "roid", roid);
    box(f, "rreq", {1, 0xFF, 0x0F, 0, 1, 0, 5, 0x80, 0, 0});
    Bytes dtbl = {0, 1};
    box(dtbl, "url ", {0, 0, 0, 0, 'f', 'i', 'l', 'e'});
    box(f, "dtbl", dtbl);
    Tree t(f);
    ASSERT_EQ(0, t.status);
    Bytes out = t.render();
    // Every box reads and renders back to the same bytes.
    EXPECT_EQ(f, out);

    jpx_env* env = &t.e.env;
    EXPECT_EQ(0, t.e.run([&] {
        uint64_t v = 0, count = 0, width = 0;
        jpx_box* nlst = t.root->ops.find_by_type(t.root, jpx_fourcc("nlst"), 0);
        // 'nlst' AN set at index 5 of two entries appends a third.
        EXPECT_EQ(0, nlst->ops.set_int_field(nlst, env, JPX_NLST_AN, 5, 77));
        EXPECT_EQ(0, nlst->ops.get_int_field(nlst, JPX_NLST_AN, 2, &v));
        EXPECT_EQ(77u, v);
        EXPECT_EQ(4, nlst->ops.get_int_field(nlst, JPX_NLST_AN, 3, &v));
        jpx_box* opct = t.root->ops.find_by_type(t.root, jpx_fourcc("opct"), 0);
        EXPECT_EQ(0, opct->ops.get_int_field(opct, JPX_OPCT_CV, 1, &v));
        EXPECT_EQ(20u, v);
        // With OTYP 1 the channel values go away: NCH answers 4, and the content is the single
        // OTYP byte.
        EXPECT_EQ(0, opct->ops.set_int_field(opct, env, JPX_OPCT_OTYP, 0, 1));
        EXPECT_EQ(4, opct->ops.get_int_field(opct, JPX_OPCT_NCH, 0, &v));
        EXPECT_EQ(1u, opct->ops.type_length(opct));
        jpx_box* inst_box = t.root->ops.find_by_type(t.root, jpx_fourcc("inst"), 0);
        EXPECT_EQ(0, inst_box->ops.get_int_field(inst_box, JPX_INST_LIFE, 1, &v));
        // LIFE is the fifth value of instruction 1, 104; 0x80000000 is refused.
        EXPECT_EQ(104u, v);
        EXPECT_EQ(3, inst_box->ops.set_int_field(inst_box, env, JPX_INST_LIFE, 0, 0x80000000ull));
        jpx_box* rreq = t.root->ops.find_by_type(t.root, jpx_fourcc("rreq"), 0);
        // The first byte of the rreq content sets ML to 1, so FUAM 256 does not fit; after ML 8 a
        // full 64-bit mask does.
        EXPECT_EQ(3, rreq->ops.set_int_field(rreq, env, JPX_RREQ_FUAM, 0, 256));
        EXPECT_EQ(0, rreq->ops.set_int_field(rreq, env, JPX_RREQ_ML, 0, 8));
        EXPECT_EQ(0, rreq->ops.set_int_field(rreq, env, JPX_RREQ_FUAM, 0, ~0ull));
        jpx_box* cref_box = t.root->ops.find_by_type(t.root, jpx_fourcc("cref"), 0);
        EXPECT_EQ(0, cref_box->ops.get_int_field(cref_box, JPX_CREF_RTYP, 0, &v));
        EXPECT_EQ(jpx_fourcc("abcd"), v);
        jpx_box* url = t.root->ops.find_by_type(t.root, jpx_fourcc("url "), 0);
        EXPECT_EQ(0, url->ops.get_field_count(url, JPX_URL_LOC, &count, &width));
        // The URL location is the four bytes "file".
        EXPECT_EQ(4u, count);
        EXPECT_EQ(3, url->ops.set_int_field(url, env, JPX_URL_VERS, 0, 1));
        // An empty 'inst' with Ityp 0 has length 8.
        jpx_box* comp_box = t.root->ops.find_by_type(t.root, jpx_fourcc("comp"), 0);
        jpx_box* empty = jpx_family_of(jpx_fourcc("inst")).make(env, jpx_fourcc("inst"), comp_box, 500);
        // An empty 'inst' is only its 8-byte header.
        EXPECT_EQ(8u, empty->ops.type_length(empty));
        empty->ops.remove(empty, env);
    }));
}

TEST(JpxFieldTest, BufferFieldsFollowTheGetterRule)
{
    Tree t(small_jp2({0xFF, 0x4F}));
    ASSERT_EQ(0, t.status);
    jpx_env* env = &t.e.env;
    jpx_box* jp2h = t.find(2);
    jpx_box* colr = t.find(4);
    EXPECT_EQ(0, t.e.run([&] {
        uint64_t count = 0, width = 0, v = 0;
        // An ICC profile through the buffer field: a short caller buffer learns the need.
        EXPECT_EQ(4, colr->ops.set_buffer_field(colr, env, JPX_COLR_PROFILE, 4, 1, Bytes(4).data()));
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_METH, 0, 2));
        Bytes profile(150, 7);
        EXPECT_EQ(0, colr->ops.set_buffer_field(colr, env, JPX_COLR_PROFILE, 150, 1, profile.data()));
        // 153 = 3 method bytes + 150 profile bytes.
        EXPECT_EQ(153u, colr->ops.type_length(colr));
        Bytes small(100);
        uint8_t* buf = small.data();
        count = 100, width = 1;
        // A 100-byte caller buffer is too short: status 5, and count is set to the 150 needed; a
        // null count also fails with 5.
        EXPECT_EQ(5, colr->ops.get_buffer_field(colr, env, JPX_COLR_PROFILE, &count, &width, &buf));
        EXPECT_EQ(150u, count);
        EXPECT_EQ(5, colr->ops.get_buffer_field(colr, env, JPX_COLR_PROFILE, nullptr, &width, &buf));
        uint8_t* mine = nullptr;
        // With a null buffer pointer the box allocates the copy, a tracked block freed here.
        EXPECT_EQ(0, colr->ops.get_buffer_field(colr, env, JPX_COLR_PROFILE, &count, &width, &mine));
        EXPECT_EQ(profile, Bytes(mine, mine + count));
        JPX_SafeFreeInternal(env, mine);
        // Vendor method: one UUID of 16 bytes, then data.
        EXPECT_EQ(0, colr->ops.set_int_field(colr, env, JPX_COLR_METH, 0, 4));
        // The UUID must be one 16-byte value: width 8 is refused (3), and count 2 answers 4.
        EXPECT_EQ(3, colr->ops.set_buffer_field(colr, env, JPX_COLR_VENDOR_UUID, 1, 8, profile.data()));
        EXPECT_EQ(4, colr->ops.set_buffer_field(colr, env, JPX_COLR_VENDOR_UUID, 2, 16, profile.data()));
        EXPECT_EQ(0, colr->ops.set_buffer_field(colr, env, JPX_COLR_VENDOR_UUID, 1, 16, profile.data()));
        EXPECT_EQ(0, colr->ops.set_buffer_field(colr, env, JPX_COLR_VENDOR_DATA, 5, 1, profile.data()));
        // 3 method bytes + 16 UUID bytes + 5 data bytes = 24.
        EXPECT_EQ(24u, colr->ops.type_length(colr));

        // 'pclr' B by buffer with another count re-divides the values.
        jpx_box* pclr = jpx_family_of(jpx_fourcc("pclr")).make(env, jpx_fourcc("pclr"), jp2h, 200);
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_NPC, 0, 2));
        EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_NE, 0, 3));
        // New columns start 1 bit deep, so 2 does not fit until B is set to 7.
        EXPECT_EQ(3, pclr->ops.set_int_field(pclr, env, JPX_PCLR_C, 0, 2));  // new columns are 1 bit deep
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_B, j, 7));
        for (uint64_t k = 0; k < 6; ++k) EXPECT_EQ(0, pclr->ops.set_int_field(pclr, env, JPX_PCLR_C, k, k + 1));
        Bytes depths = {7, 7, 7};
        // Three depths by buffer make NPC 3, and the six C values 1..6 are laid out again three to
        // an entry, with the rest of the nine cleared.
        EXPECT_EQ(0, pclr->ops.set_buffer_field(pclr, env, JPX_PCLR_B, 3, 1, depths.data()));
        EXPECT_EQ(0, pclr->ops.get_int_field(pclr, JPX_PCLR_NPC, 0, &v));
        EXPECT_EQ(3u, v);
        EXPECT_EQ(0, pclr->ops.get_int_field(pclr, JPX_PCLR_C, 3, &v));
        EXPECT_EQ(4u, v);  // the sequence 1..6 re-divided into entries of three
        EXPECT_EQ(0, pclr->ops.get_int_field(pclr, JPX_PCLR_C, 8, &v));
        EXPECT_EQ(0u, v);  // past the old sequence: cleared
        std::vector<uint32_t> values(9, 200);
        // C by buffer needs exactly NE * NPC = 9 values; 8 is refused.
        EXPECT_EQ(3, pclr->ops.set_buffer_field(pclr, env, JPX_PCLR_C, 8, 4,
                                                reinterpret_cast<const uint8_t*>(values.data())));
        EXPECT_EQ(0, pclr->ops.set_buffer_field(pclr, env, JPX_PCLR_C, 9, 4,
                                                reinterpret_cast<const uint8_t*>(values.data())));
        pclr->ops.remove(pclr, env);

        // 'ulst': the UUID list by buffer sets NU; integer access to it is refused.
        Bytes uinf_file;
        box(uinf_file, "uinf", {});
        jpx_box* uinf = jpx_family_of(jpx_fourcc("uinf")).make(env, jpx_fourcc("uinf"), t.root, 201);
        jpx_box* ulst = jpx_family_of(jpx_fourcc("ulst")).make(env, jpx_fourcc("ulst"), uinf, 202);
        Bytes ids(32, 9);
        // Two 16-byte UUIDs set NU to 2; ID is buffer-only, so integer access answers 3, and index
        // 3 answers 4.
        EXPECT_EQ(0, ulst->ops.set_buffer_field(ulst, env, JPX_ULST_ID, 2, 16, ids.data()));
        EXPECT_EQ(0, ulst->ops.get_int_field(ulst, JPX_ULST_NU, 0, &v));
        EXPECT_EQ(2u, v);
        EXPECT_EQ(3, ulst->ops.get_int_field(ulst, JPX_ULST_ID, 0, &v));
        EXPECT_EQ(4, ulst->ops.get_int_field(ulst, JPX_ULST_ID, 3, &v));
        // 34 = the 2-byte NU + 32 UUID bytes.
        EXPECT_EQ(34u, ulst->ops.type_length(ulst));
        ulst->ops.remove(ulst, env);
        uinf->ops.remove(uinf, env);
    }));
}

TEST(JpxBoxTest, PrintsTheTree)
{
    Tree t(small_jp2({0xFF, 0x4F}));
    ASSERT_EQ(0, t.status);
    // print writes to stdout, so the output is captured and searched for each expected line.
    testing::internal::CaptureStdout();
    t.root->ops.print(t.root);
    std::string out = testing::internal::GetCapturedStdout();
    // BPC prints as 8 from the stored 7; jp2c is 8 + 2 codestream bytes = 10.
    for (const char* line :
         {"***Content Boxes:", "BOX ID: 0\n", "jP   box length 12\n", "Brand: jp2 \n", "  `jp2 '\n",
          "Super box of type jp2h length 45\n", "HEIGHT: 4\n", "NC: 3\n", "BPC: 8\n",
          "Compression type: ITU-T Rec.T.800|ISO/IEC 15444-1 (JPEG 2000)\n", "Colourspace is not known\n",
          "IPR not present in image\n", "Enumerated colourspace: sRGB\n", "Basic box of type jp2c length 10\n",
          "***End of Content Boxes"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}
