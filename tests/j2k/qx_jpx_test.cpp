// The qx_jpx interface on files made by OpenJPEG, checked with jpylyzer and opj_dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "FormatTestUtil.h"
#include "j2k/jpx/JpxHandle.h"
#include "j2k/Pnm.h"
#include "qx_j2k.h"
#include "qx_jpx.h"

using namespace fmt_test;

namespace {

constexpr uint32_t B(const char (&c)[5]) { return QX_JPX_BOX(c[0], c[1], c[2], c[3]); }

struct Handle {
    qx_jpx_t* h = nullptr;
    Handle() { EXPECT_EQ(0, qx_jpx_create(&h)); }
    ~Handle() { EXPECT_EQ(0, qx_jpx_destroy(h)); }
    operator qx_jpx_t*() { return h; }
    Bytes render()
    {
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        EXPECT_EQ(0, qx_jpx_get_output_image(h, &buf, &len));
        Bytes out(buf, buf + len);
        EXPECT_EQ(0, qx_jpx_free(h, buf));
        return out;
    }
    uint32_t next(uint32_t type, uint32_t after = 0)
    {
        uint32_t id = 0;
        EXPECT_EQ(0, qx_jpx_get_next_box_id_by_type(h, type, after, &id));
        return id;
    }
    uint64_t get(uint32_t id, uint32_t field, uint64_t index = 0)
    {
        uint64_t v = 0;
        EXPECT_EQ(0, qx_jpx_get_box_field_int(h, id, field, index, &v));
        return v;
    }
    uint32_t add(uint32_t type, uint32_t ref, uint32_t pos)
    {
        uint32_t id = 0;
        EXPECT_EQ(0, qx_jpx_add_box(h, type, ref, pos, &id));
        return id;
    }
    void set(uint32_t id, uint32_t field, uint64_t index, uint64_t v)
    {
        EXPECT_EQ(0, qx_jpx_set_box_field_int(h, id, field, index, v));
    }
};

// Every box in file order: type, depth, payload bytes (payload boxes), rendered for
// comparison.
struct Listed {
    uint32_t type;
    int depth;
    Bytes payload;
    bool operator==(const Listed& o) const { return type == o.type && depth == o.depth && payload == o.payload; }
};

void list_boxes(Handle& h, uint32_t first, int depth, std::vector<Listed>* out)
{
    for (uint32_t id = first; id != QX_JPX_ROOT_ID;) {
        uint32_t type = 0;
        ASSERT_EQ(0, qx_jpx_get_box_type_by_id(h, id, &type));
        Listed l{type, depth, {}};
        uint8_t* buf = nullptr;
        uint64_t count = 0, width = 0;
        if (qx_jpx_get_box_field_buffer(h, id, QX_JPX_FIELD_PAYLOAD, &count, &width, &buf) == 0) {
            l.payload.assign(buf, buf + count * width);
            qx_jpx_free(h, buf);
        }
        out->push_back(l);
        uint8_t super = 0;
        ASSERT_EQ(0, qx_jpx_is_box_super(h, id, &super));
        uint32_t child = 0;
        if (super && qx_jpx_get_first_child_box_id(h, id, &child) == 0) list_boxes(h, child, depth + 1, out);
        ASSERT_EQ(0, qx_jpx_get_next_box_id(h, id, &id));
    }
}

std::vector<Listed> listing(Handle& h)
{
    std::vector<Listed> out;
    uint32_t first = 0;
    if (qx_jpx_get_first_child_box_id(h, QX_JPX_ROOT_ID, &first) == 0) list_boxes(h, first, 0, &out);
    return out;
}

// A JP2 and a codestream made by OpenJPEG from a small RGB image.
struct Inputs {
    ScratchDir dir;
    Bytes jp2, j2k;
    bool ok = false;
    Inputs(uint64_t h = 32, uint64_t w = 48)
    {
        if (!have_tool("opj_compress")) return;
        Bytes r = make_plane(h, w, 8, 1), g = make_plane(h, w, 8, 2), b = make_plane(h, w, 8, 3);
        Env e;
        e.run([&] {
            const uint8_t* p[3] = {r.data(), g.data(), b.data()};
            uint32_t limits[3] = {255, 255, 255};
            uint8_t* buf = nullptr;
            uint64_t len = 0;
            pnm_write_image_mem(&e, p, limits, h, w, 6, &buf, &len, 0);
            write_file(dir / "in.ppm", buf, len);
        });
        ok = run_command("opj_compress -n 3 -i " + (dir / "in.ppm") + " -o " + (dir / "a.jp2")).status == 0 &&
             run_command("opj_compress -n 3 -r 10 -i " + (dir / "in.ppm") + " -o " + (dir / "b.j2k")).status == 0;
        jp2 = read_file(dir / "a.jp2");
        j2k = read_file(dir / "b.j2k");
    }
};

bool jpylyzer_valid(const std::string& path, std::string* out)
{
    CommandResult r = run_command("jpylyzer " + path);
    *out = r.out;
    return r.out.find("<isValid format=\"jp2\">True</isValid>") != std::string::npos;
}

// What opj_dump reports: the codestream's position in the file and the image size.
struct OpjView {
    uint64_t offset = 0, width = 0, height = 0, components = 0, precision = 0;
};

OpjView opj_dump(const std::string& path)
{
    OpjView v;
    std::string s = run_command("opj_dump -i " + path).out;
    auto number_after = [&](const std::string& key) -> uint64_t {
        size_t at = s.find(key);
        return at == std::string::npos ? 0 : std::stoull(s.substr(at + key.size()));
    };
    v.offset = number_after("Start to read j2k main header (");
    v.width = number_after("x1=");
    v.height = number_after("y1=");
    v.components = number_after("numcomps=");
    v.precision = number_after("prec=");
    return v;
}

// The same view from our tree: the position of the first codestream's content.
OpjView our_view(Handle& h)
{
    OpjView v;
    uint32_t ihdr = h.next(B("ihdr"));
    v.width = h.get(ihdr, QX_JPX_IHDR_WIDTH);
    v.height = h.get(ihdr, QX_JPX_IHDR_HEIGHT);
    v.components = h.get(ihdr, QX_JPX_IHDR_NC);
    v.precision = (h.get(ihdr, QX_JPX_IHDR_BPC) & 0x7F) + 1;
    Bytes file = h.render();
    // Walk the top-level boxes of the rendered file up to the first 'jp2c'.
    uint64_t at = 0;
    while (at + 8 <= file.size()) {
        uint64_t lbox = uint64_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        if (std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8) == "jp2c") {
            v.offset = at + 8;
            break;
        }
        at += lbox;
    }
    return v;
}

void expect_same_view(const OpjView& a, const OpjView& b)
{
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.components, b.components);
    EXPECT_EQ(a.precision, b.precision);
}

}  // namespace

TEST(QxJpxTest, HandlesVersionAndArguments)
{
    uint32_t number = 0, length = 0;
    EXPECT_EQ(5, qx_jpx_get_library_version(&number, reinterpret_cast<char*>(&length), &length));
    EXPECT_EQ(1000200u, number);
    std::vector<char> text(length);
    uint32_t exact = length;
    EXPECT_EQ(0, qx_jpx_get_library_version(nullptr, text.data(), &exact));
    EXPECT_EQ(std::string(kJpxBanner), text.data());
    uint32_t short_length = length - 1;
    EXPECT_EQ(5, qx_jpx_get_library_version(nullptr, text.data(), &short_length));
    EXPECT_EQ(length, short_length);

    EXPECT_EQ(1, qx_jpx_create(nullptr));
    uint32_t id = 0;
    EXPECT_EQ(2, qx_jpx_get_next_box_id_by_type(nullptr, B("ihdr"), 0, &id));
    qx_jpx_t* dead = nullptr;
    ASSERT_EQ(0, qx_jpx_create(&dead));
    ASSERT_EQ(0, qx_jpx_destroy(dead));
    Handle h;
    EXPECT_EQ(8, qx_jpx_get_next_box_id_by_type(h, B("ihdr"), 0, &id));
    EXPECT_EQ(8, qx_jpx_add_box(h, B("xml "), 0, 1, &id));
    uint8_t* buf = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(8, qx_jpx_get_output_image(h, &buf, &len));
    EXPECT_EQ(3, qx_jpx_set_output_type(h, 73));
    EXPECT_EQ(0, qx_jpx_set_output_type(h, 89));
    EXPECT_EQ(0, qx_jpx_set_output_type(h, 74));
    EXPECT_EQ(3, qx_jpx_set_input_jpx_resolution_level(h, 0, 0));
    EXPECT_EQ(3, qx_jpx_set_input_jpx_quality_level(h, -1));
    EXPECT_EQ(1, qx_jpx_free(h, &len));
    EXPECT_EQ(100, qx_jpx_set_input_image_file(h, "/nonexistent/file.jp2"));
}

TEST(QxJpxTest, OpenJpegFilesRenderUnchangedAndEditAsJylyzerAndOpjDumpSee)
{
    Inputs in;
    if (!in.ok || !have_tool("jpylyzer") || !have_tool("opj_dump")) GTEST_SKIP() << "OpenJPEG or jpylyzer missing";
    Handle h;
    ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
    EXPECT_EQ(in.jp2, h.render());
    expect_same_view(opj_dump(in.dir / "a.jp2"), our_view(h));

    // 'res ' after the first child of 'jp2h', 'resc' inside it with its six fields.
    uint32_t jp2h = h.next(B("jp2h")), ihdr = h.next(B("ihdr"));
    uint32_t res = h.add(B("res "), ihdr, QX_JPX_AFTER);
    uint32_t resc = h.add(B("resc"), res, QX_JPX_FIRST_CHILD);
    h.set(resc, QX_JPX_RES_VN, 0, 300);
    h.set(resc, QX_JPX_RES_VD, 0, 254);
    h.set(resc, QX_JPX_RES_HN, 0, 300);
    h.set(resc, QX_JPX_RES_HD, 0, 254);
    h.set(resc, QX_JPX_RES_VE, 0, 4);
    h.set(resc, QX_JPX_RES_HE, 0, 4);
    uint32_t after_ihdr = 0;
    ASSERT_EQ(0, qx_jpx_get_next_box_id(h, ihdr, &after_ihdr));
    EXPECT_EQ(res, after_ihdr);
    // Position 0 on a first child, and 'bpcc' outside 'jp2h', leave the last id as it was.
    uint32_t id = 0;
    EXPECT_EQ(3, qx_jpx_add_box(h, B("resd"), resc, QX_JPX_BEFORE, &id));
    EXPECT_EQ(6, qx_jpx_add_box(h, B("bpcc"), jp2h, QX_JPX_AFTER, &id));
    uint32_t xml = h.add(B("xml "), jp2h, QX_JPX_AFTER);
    EXPECT_EQ(resc + 1, xml);
    ASSERT_EQ(
        0, qx_jpx_set_box_field_buffer(h, xml, QX_JPX_FIELD_PAYLOAD, 4, 1, reinterpret_cast<const uint8_t*>("<a/>")));
    EXPECT_EQ(3, qx_jpx_delete_box(h, QX_JPX_ROOT_ID));

    Bytes edited = h.render();
    EXPECT_EQ(in.jp2.size() + 26 + 8 + 4, edited.size());
    write_file(in.dir / "edited.jp2", edited);
    std::string report;
    EXPECT_TRUE(jpylyzer_valid(in.dir / "edited.jp2", &report)) << report;
    EXPECT_NE(std::string::npos, report.find("<vRcN>300</vRcN>")) << report;
    expect_same_view(opj_dump(in.dir / "edited.jp2"), our_view(h));

    // A caller buffer one byte short learns the length.
    Bytes small(edited.size() - 1);
    uint8_t* buf = small.data();
    uint64_t len = small.size();
    EXPECT_EQ(5, qx_jpx_get_output_image(h, &buf, &len));
    EXPECT_EQ(edited.size(), len);
    // Rendered to a file.
    ASSERT_EQ(0, qx_jpx_get_output_image_file(h, (in.dir / "file.jp2").c_str()));
    EXPECT_EQ(edited, read_file(in.dir / "file.jp2"));
    // Read back from the file: the same listing.
    Handle again;
    ASSERT_EQ(0, qx_jpx_set_input_image_file(again, (in.dir / "file.jp2").c_str()));
    EXPECT_TRUE(listing(h) == listing(again));
}

// A JPX of two codestreams with composition, compositing-layer and association
// boxes, read, changed and written again: nothing else changes.
TEST(QxJpxTest, JpxWithSeveralCodestreamsRoundTrips)
{
    Inputs in;
    if (!in.ok || !have_tool("jpylyzer") || !have_tool("opj_dump")) GTEST_SKIP() << "OpenJPEG or jpylyzer missing";
    Handle h;
    ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
    uint32_t ftyp = h.next(B("ftyp")), jp2h = h.next(B("jp2h")), first_code = h.next(B("jp2c"));
    h.set(ftyp, QX_JPX_FTYP_CL, 9, B("jpx "));
    h.set(ftyp, QX_JPX_FTYP_CL, 9, B("jpxb"));
    uint32_t rreq = h.add(B("rreq"), ftyp, QX_JPX_AFTER);
    h.set(rreq, QX_JPX_RREQ_ML, 0, 1);
    h.set(rreq, QX_JPX_RREQ_FUAM, 0, 0x80);
    h.set(rreq, QX_JPX_RREQ_SF, 0, 5);
    h.set(rreq, QX_JPX_RREQ_SM, 0, 0x80);
    uint32_t second = h.add(B("jp2c"), first_code, QX_JPX_AFTER);
    ASSERT_EQ(0, qx_jpx_set_box_field_buffer(h, second, QX_JPX_FIELD_PAYLOAD, in.j2k.size(), 1, in.j2k.data()));
    uint32_t comp = h.add(B("comp"), jp2h, QX_JPX_AFTER);
    uint32_t copt = h.add(B("copt"), comp, QX_JPX_FIRST_CHILD);
    h.set(copt, QX_JPX_COPT_HEIGHT, 0, 32);
    h.set(copt, QX_JPX_COPT_WIDTH, 0, 96);
    h.set(copt, QX_JPX_COPT_LOOP, 0, 255);
    uint32_t inst = h.add(B("inst"), copt, QX_JPX_AFTER);
    h.set(inst, QX_JPX_INST_ITYP, 0, 1);
    h.set(inst, QX_JPX_INST_XO, 0, 0);
    h.set(inst, QX_JPX_INST_YO, 0, 0);
    h.set(inst, QX_JPX_INST_XO, 1, 48);
    h.set(inst, QX_JPX_INST_YO, 1, 0);
    uint32_t jplh = h.add(B("jplh"), comp, QX_JPX_AFTER);
    uint32_t creg = h.add(B("creg"), jplh, QX_JPX_FIRST_CHILD);
    h.set(creg, QX_JPX_CREG_XS, 0, 1);
    h.set(creg, QX_JPX_CREG_YS, 0, 1);
    h.set(creg, QX_JPX_CREG_CDN, 0, 1);
    h.set(creg, QX_JPX_CREG_XR, 0, 1);
    h.set(creg, QX_JPX_CREG_YR, 0, 1);
    uint32_t opct = h.add(B("opct"), creg, QX_JPX_AFTER);
    h.set(opct, QX_JPX_OPCT_OTYP, 0, 0);
    uint32_t asoc = h.add(B("asoc"), jplh, QX_JPX_AFTER);
    uint32_t nlst = h.add(B("nlst"), asoc, QX_JPX_FIRST_CHILD);
    h.set(nlst, QX_JPX_NLST_AN, 0, 0x01000000);
    uint32_t xml = h.add(B("xml "), asoc, QX_JPX_AFTER);
    const char text[] = "<label>two codestreams side by side</label>";
    ASSERT_EQ(0, qx_jpx_set_box_field_buffer(h, xml, QX_JPX_FIELD_PAYLOAD, sizeof text - 1, 1,
                                             reinterpret_cast<const uint8_t*>(text)));
    uint64_t count = 0;
    ASSERT_EQ(0, qx_jpx_get_box_count_by_type(h, B("jp2c"), &count));
    EXPECT_EQ(2u, count);

    Bytes jpx = h.render();
    write_file(in.dir / "two.jpx", jpx);
    std::string report;
    EXPECT_TRUE(jpylyzer_valid(in.dir / "two.jpx", &report)) << report;
    expect_same_view(opj_dump(in.dir / "two.jpx"), our_view(h));

    // Read: the same boxes, fields and payloads; rendered again byte for byte.
    Handle read;
    ASSERT_EQ(0, qx_jpx_set_input_image(read, jpx.data(), jpx.size()));
    std::vector<Listed> original = listing(h);
    EXPECT_TRUE(original == listing(read));
    EXPECT_EQ(jpx, read.render());
    uint32_t inst2 = read.next(B("inst"));
    EXPECT_EQ(48u, read.get(inst2, QX_JPX_INST_XO, 1));
    EXPECT_EQ(255u, read.get(read.next(B("copt")), QX_JPX_COPT_LOOP));
    EXPECT_EQ(0x80u, read.get(read.next(B("rreq")), QX_JPX_RREQ_SM));

    // Modify: one field changed, one box deleted. Everything else stays.
    read.set(read.next(B("copt")), QX_JPX_COPT_WIDTH, 0, 97);
    ASSERT_EQ(0, qx_jpx_delete_box(read, read.next(B("opct"))));
    Bytes modified = read.render();
    Handle back;
    ASSERT_EQ(0, qx_jpx_set_input_image(back, modified.data(), modified.size()));
    std::vector<Listed> expected = original;
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i].type == B("opct")) expected.erase(expected.begin() + long(i));
    EXPECT_TRUE(expected == listing(back));
    EXPECT_EQ(97u, back.get(back.next(B("copt")), QX_JPX_COPT_WIDTH));
    EXPECT_EQ(jpx.size() - 9, modified.size());
    write_file(in.dir / "modified.jpx", modified);
    EXPECT_TRUE(jpylyzer_valid(in.dir / "modified.jpx", &report)) << report;
    expect_same_view(opj_dump(in.dir / "modified.jpx"), our_view(back));
    // OpenJPEG decodes the first codestream of our file as it decodes its own.
    if (have_tool("opj_decompress")) {
        ASSERT_EQ(0,
                  run_command("opj_decompress -i " + (in.dir / "modified.jpx") + " -o " + (in.dir / "m.ppm")).status);
        ASSERT_EQ(0, run_command("opj_decompress -i " + (in.dir / "a.jp2") + " -o " + (in.dir / "a.ppm")).status);
        EXPECT_EQ(read_file(in.dir / "a.ppm"), read_file(in.dir / "m.ppm"));
    }
}

// Palette columns of 40 and 48 bits: five bytes (the value, then a zero byte) and six
// bytes (zeros, then the value) per entry; rendered and read back with the same values.
TEST(QxJpxTest, DeepPaletteColumnsRenderAndReadBack)
{
    const Bytes file = {0,   0,   0,   12,  'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,              // signature
                        0,   0,   0,   20,  'f', 't', 'y', 'p', 'j',  'p',  '2',  ' ',  0, 0, 0, 0,  // file type
                        'j', 'p', '2', ' ', 0,   0,   0,   30,  'j',  'p',  '2',  'h',               // header
                        0,   0,   0,   22,  'i', 'h', 'd', 'r', 0,    0,    0,    4,    0, 0, 0, 4, 0, 1, 7, 7, 0, 0};
    Handle h;
    ASSERT_EQ(0, qx_jpx_set_input_image(h, file.data(), file.size()));
    uint32_t pclr = h.add(B("pclr"), h.next(B("ihdr")), QX_JPX_AFTER);
    h.set(pclr, QX_JPX_PCLR_NPC, 0, 3);
    h.set(pclr, QX_JPX_PCLR_NE, 0, 2);
    const uint64_t depths[3] = {39, 47, 7}, values[6] = {0xDEADBEEF, 0x12345678, 0xAB, 1, 0xFFFFFFFF, 0};
    for (int j = 0; j < 3; ++j) h.set(pclr, QX_JPX_PCLR_B, j, depths[j]);
    for (int k = 0; k < 6; ++k) h.set(pclr, QX_JPX_PCLR_C, k, values[k]);
    Bytes out = h.render();
    ASSERT_EQ(file.size() + 8 + 3 + 3 + 2 * (5 + 6 + 1), out.size());
    const size_t entries = file.size() + 8 + 3 + 3;
    EXPECT_EQ((Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xAB}),
              Bytes(out.begin() + long(entries), out.begin() + long(entries) + 12));
    Handle back;
    ASSERT_EQ(0, qx_jpx_set_input_image(back, out.data(), out.size()));
    uint32_t read = back.next(B("pclr"));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(values[k], back.get(read, QX_JPX_PCLR_C, k)) << k;
    EXPECT_EQ(out, back.render());
}

TEST(QxJpxTest, DamagedFilesGiveStatusesAndTheHandleGoesOn)
{
    Inputs in;
    if (!in.ok) GTEST_SKIP() << "OpenJPEG missing";
    const Bytes& good = in.jp2;
    // The top-level boxes and those inside 'jp2h': every length field too long, too
    // short, zero, 1 (XLBox garbage) and 2..7.
    std::vector<size_t> headers;
    for (size_t at = 0; at + 8 <= good.size();) {
        headers.push_back(at);
        uint64_t lbox = uint64_t(good[at]) << 24 | good[at + 1] << 16 | good[at + 2] << 8 | good[at + 3];
        if (std::string(good.begin() + long(at) + 4, good.begin() + long(at) + 8) == "jp2h")
            for (size_t c = at + 8; c + 8 <= at + lbox;) {
                headers.push_back(c);
                c += uint64_t(good[c]) << 24 | good[c + 1] << 16 | good[c + 2] << 8 | good[c + 3];
            }
        if (!lbox) break;
        at += lbox;
    }
    ASSERT_GE(headers.size(), 6u);
    Handle h;
    int refused = 0, accepted = 0;
    for (size_t at : headers) {
        uint32_t lbox = uint32_t(good[at]) << 24 | good[at + 1] << 16 | good[at + 2] << 8 | good[at + 3];
        for (uint32_t v : {lbox + 1, lbox + 1000, lbox - 1, 0u, 1u, 2u, 7u, 0xFFFFFFFFu}) {
            Bytes bad = good;
            for (int k = 0; k < 4; ++k) bad[at + k] = uint8_t(v >> (24 - 8 * k));
            int st = qx_jpx_set_input_image(h, bad.data(), bad.size());
            // A length 0 makes a box run to its parent's end and may still parse.
            EXPECT_TRUE(st == 0 || st == 5 || st == 7) << at << " " << v << " " << st;
            (st ? refused : accepted)++;
            if (st) {
                uint32_t id;
                EXPECT_EQ(8, qx_jpx_get_next_box_id_by_type(h, B("ihdr"), 0, &id));
            }
        }
    }
    EXPECT_GT(refused, 30);
    // Truncated at every length up to the codestream: a status or a shorter tree.
    for (size_t n = 0; n < good.size(); n += 3) {
        int st = qx_jpx_set_input_image(h, good.data(), n);
        EXPECT_TRUE(st == 0 || st == 5) << n;
    }
    // A good read after all that.
    ASSERT_EQ(0, qx_jpx_set_input_image(h, good.data(), good.size()));
    EXPECT_EQ(good, h.render());
}

namespace {

void put_box_header(Bytes* f, uint32_t length, const char (&type)[5])
{
    for (int k = 0; k < 4; ++k) f->push_back(uint8_t(length >> (24 - 8 * k)));
    f->insert(f->end(), type, type + 4);
}

// The pixels of a JP2 or JPX file as the JPEG 2000 library decodes them; the
// status when it refuses the file.
int decode_raw(const Bytes& file, Bytes* pixels)
{
    qx_j2k_t* j = nullptr;
    if (qx_j2k_create(&j) != 0) return -1;
    int st = qx_j2k_set_input_image(j, file.data(), file.size());
    uint8_t* out = nullptr;
    uint64_t length = 0, height = 0, width = 0, channels = 0, bits = 0;
    if (st == 0) st = qx_j2k_get_output_image_raw(j, &out, &length, &height, &width, &channels, &bits, 1);
    if (st == 0) pixels->assign(out, out + length);
    if (out) qx_j2k_free(j, out);
    qx_j2k_destroy(j);
    return st;
}

}  // namespace

TEST(QxJpxTest, NestedBoxesStopAtTheDepthBound)
{
    Inputs in;
    if (!in.ok) GTEST_SKIP() << "OpenJPEG missing";
    // The JP2 followed by `depth` 'asoc' boxes, each holding the next: 8 bytes a level.
    auto nested = [&](size_t depth) {
        Bytes f = in.jp2;
        for (size_t k = 0; k < depth; ++k) put_box_header(&f, uint32_t(8 * (depth - k)), "asoc");
        return f;
    };
    Handle h;
    // 32 levels (the top-level box has depth 1) are read and render unchanged.
    const Bytes deepest = nested(32);
    ASSERT_EQ(0, qx_jpx_set_input_image(h, deepest.data(), deepest.size()));
    EXPECT_EQ(deepest, h.render());
    uint32_t id = 0, count = 0;
    while (qx_jpx_get_next_box_id_by_type(h, B("asoc"), id, &id) == 0) ++count;
    EXPECT_EQ(32u, count);
    // One level more, and 45,000 levels (360 kB, once a stack overflow): status 5,
    // and the handle goes on without a tree.
    for (size_t depth : {33, 45000}) {
        const Bytes bad = nested(depth);
        EXPECT_EQ(5, qx_jpx_set_input_image(h, bad.data(), bad.size())) << depth;
        EXPECT_EQ(8, qx_jpx_get_next_box_id_by_type(h, B("asoc"), 0, &id));
    }
    // Boxes added by a caller stop at the same depth: the tree built up to it is the
    // file read above, and a box below it is refused with 6 (a sibling is not).
    ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
    uint32_t level = h.add(B("asoc"), h.next(B("jp2c")), QX_JPX_AFTER);
    for (int depth = 2; depth <= 32; ++depth) level = h.add(B("asoc"), level, QX_JPX_FIRST_CHILD);
    EXPECT_EQ(deepest, h.render());
    EXPECT_EQ(6, qx_jpx_add_box(h, B("asoc"), level, QX_JPX_FIRST_CHILD, &id));
    EXPECT_EQ(6, qx_jpx_add_box(h, B("lbl "), level, QX_JPX_FIRST_CHILD, &id));
    EXPECT_EQ(0, qx_jpx_add_box(h, B("asoc"), level, QX_JPX_AFTER, &id));

    // The JPEG 2000 library reads the same files: boxes after the codestream are
    // kept as they are, so both decode as the plain file does.
    Bytes plain, pixels;
    ASSERT_EQ(0, decode_raw(in.jp2, &plain));
    for (size_t depth : {32, 45000}) {
        EXPECT_EQ(0, decode_raw(nested(depth), &pixels)) << depth;
        EXPECT_EQ(plain, pixels) << depth;
    }
    // Header boxes inside header boxes are read up to the same depth: a 'jp2h' at
    // depth 32 (the box library reads such a file) is read, one at depth 33 refused
    // with 204 (a malformed box structure). The 'jp2h' at depth 32 was refused.
    size_t at = 0, jp2h = 0, jp2h_end = 0;
    while (at + 8 <= in.jp2.size()) {
        const uint32_t lbox = uint32_t(in.jp2[at]) << 24 | in.jp2[at + 1] << 16 | in.jp2[at + 2] << 8 | in.jp2[at + 3];
        if (std::string(in.jp2.begin() + long(at) + 4, in.jp2.begin() + long(at) + 8) == "jp2h") {
            jp2h = at;
            jp2h_end = at + lbox;
        }
        if (lbox < 8) break;
        at += lbox;
    }
    ASSERT_GT(jp2h_end, jp2h);
    auto wrapped = [&](size_t depth) {
        Bytes f(in.jp2.begin(), in.jp2.begin() + long(jp2h));
        for (size_t k = 1; k < depth; ++k) put_box_header(&f, uint32_t(jp2h_end - jp2h + 8 * (depth - k)), "jp2h");
        f.insert(f.end(), in.jp2.begin() + long(jp2h), in.jp2.end());
        return f;
    };
    for (size_t depth : {31, 32}) {
        const Bytes f = wrapped(depth);
        EXPECT_EQ(0, qx_jpx_set_input_image(h, f.data(), f.size())) << depth;
        EXPECT_EQ(0, decode_raw(f, &pixels)) << depth;
        EXPECT_EQ(plain, pixels) << depth;
    }
    EXPECT_EQ(204, decode_raw(wrapped(33), &pixels));
    EXPECT_EQ(204, decode_raw(wrapped(45000), &pixels));
}

// Walking a file box by box (first child, next, type, is-super, payload) costs a
// lookup per call, not a walk of the tree: every box of a file with 50,000 empty
// boxes in an 'asoc' and 20,000 at the top level is met once, in id order (such a
// walk took 27 s). Ids stay found after boxes are deleted and added.
TEST(QxJpxTest, WalkOverManyBoxes)
{
    Inputs in;
    if (!in.ok) GTEST_SKIP() << "OpenJPEG missing";
    Bytes f = in.jp2;
    const uint32_t inner = 50000, outer = 20000;
    put_box_header(&f, 8 + 8 * inner, "asoc");
    for (uint32_t i = 0; i < inner; ++i) put_box_header(&f, 8, "free");
    for (uint32_t i = 0; i < outer; ++i) put_box_header(&f, 8, "free");
    Handle h;
    ASSERT_EQ(0, qx_jpx_set_input_image(h, f.data(), f.size()));
    std::vector<uint32_t> ids;
    std::map<uint32_t, uint64_t> types;
    uint32_t first = 0;
    ASSERT_EQ(0, qx_jpx_get_first_child_box_id(h, QX_JPX_ROOT_ID, &first));
    std::function<void(uint32_t)> walk = [&](uint32_t id) {
        for (; id != QX_JPX_ROOT_ID;) {
            ids.push_back(id);
            uint32_t type = 0;
            ASSERT_EQ(0, qx_jpx_get_box_type_by_id(h, id, &type));
            ++types[type];
            uint8_t super = 0;
            ASSERT_EQ(0, qx_jpx_is_box_super(h, id, &super));
            uint32_t child = 0;
            if (super && qx_jpx_get_first_child_box_id(h, id, &child) == 0) walk(child);
            if (type == B("free")) {
                uint8_t* buffer = nullptr;
                uint64_t length = 1;
                ASSERT_EQ(0, qx_jpx_get_box_buffer(h, id, &length, &buffer));
                EXPECT_EQ(0u, length);
                qx_jpx_free(h, buffer);
            }
            ASSERT_EQ(0, qx_jpx_get_next_box_id(h, id, &id));
        }
    };
    walk(first);
    EXPECT_EQ(inner + outer, types[B("free")]);
    EXPECT_EQ(1u, types[B("asoc")]);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(uint32_t(i), ids[i]);
    uint32_t id = 0, count = 0;
    const uint32_t asoc = h.next(B("asoc"));
    while (qx_jpx_get_next_box_id_by_type(h, B("free"), id, &id) == 0) ++count;
    EXPECT_EQ(inner + outer, count);
    // Every other box of the asoc deleted: its first child and the siblings skip them,
    // and the deleted ids are gone.
    for (uint32_t k = asoc + 1; k <= asoc + inner; k += 2) ASSERT_EQ(0, qx_jpx_delete_box(h, k));
    uint32_t child = 0;
    ASSERT_EQ(0, qx_jpx_get_first_child_box_id(h, asoc, &child));
    EXPECT_EQ(asoc + 2, child);
    uint32_t next = 0;
    ASSERT_EQ(0, qx_jpx_get_next_box_id(h, child, &next));
    EXPECT_EQ(asoc + 4, next);
    uint32_t type = 0;
    EXPECT_EQ(3, qx_jpx_get_box_type_by_id(h, asoc + 1, &type));
    EXPECT_EQ(3, qx_jpx_delete_box(h, asoc + 1));
    EXPECT_EQ(asoc + 2, h.next(B("free"), asoc));
    // Deleting the asoc takes its remaining children with it; added boxes are found.
    ASSERT_EQ(0, qx_jpx_delete_box(h, asoc));
    EXPECT_EQ(3, qx_jpx_get_box_type_by_id(h, asoc + 2, &type));
    EXPECT_EQ(asoc + inner + 1, h.next(B("free"), 0));
    const uint32_t added = h.add(B("lbl "), asoc + inner + 1, QX_JPX_AFTER);
    EXPECT_EQ(uint32_t(ids.size()), added);
    ASSERT_EQ(0, qx_jpx_get_box_type_by_id(h, added, &type));
    EXPECT_EQ(B("lbl "), type);
    ASSERT_EQ(0, qx_jpx_get_next_box_id(h, asoc + inner + 1, &next));
    EXPECT_EQ(added, next);
    EXPECT_EQ(added, h.next(B("lbl ")));
    // Reading another input replaces the index with the tree.
    ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
    EXPECT_EQ(3, qx_jpx_get_box_type_by_id(h, added, &type));
    EXPECT_EQ(3, qx_jpx_get_next_box_id_by_type(h, B("free"), 0, &id));
}

namespace {

// A stand-in for the JPEG 2000 library that records what the picture output asks.
struct FakeJ2k {
    static inline uint64_t raw_rows = 0, raw_columns = 0, raw_channels = 0;
    static inline uint64_t region[4] = {};
    static inline int32_t level = 0;
    static int create(void** h)
    {
        *h = new int(0);
        return 0;
    }
    static int destroy(void* h)
    {
        delete static_cast<int*>(h);
        return 0;
    }
    static int set_input(void*, const uint8_t*, uint64_t) { return 0; }
    static int info(void*, uint64_t* w, uint64_t* h, uint64_t* bpp, uint64_t* c)
    {
        *w = 48, *h = 32, *bpp = 24, *c = 3;
        return 0;
    }
    static int tile_info(void*, uint64_t*, uint64_t*, uint64_t*, uint64_t*, uint64_t* ox, uint64_t* oy)
    {
        *ox = 0, *oy = 0;
        return 0;
    }
    static int set_region(void*, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1)
    {
        region[0] = x0, region[1] = y0, region[2] = x1, region[3] = y1;
        return 0;
    }
    static int set_level(void*, int32_t l, uint32_t)
    {
        level = l;
        return 0;
    }
    static int set_quality(void*, int32_t) { return 0; }
    static int set_type(void*, int32_t) { return 0; }
    static int output(void*, uint8_t** b, uint64_t* n)
    {
        *n = 8;
        *b = new uint8_t[8]{1, 2, 3, 4, 5, 6, 7, 8};
        return 0;
    }
    static int output_file(void*, const char*) { return 0; }
    static int raw(void*, const uint8_t*, uint64_t rows, uint64_t columns, uint64_t channels, uint64_t, int)
    {
        raw_rows = rows, raw_columns = columns, raw_channels = channels;
        return 0;
    }
    static int release(void*, void* b)
    {
        delete[] static_cast<uint8_t*>(b);
        return 0;
    }
};

}  // namespace

TEST(QxJpxTest, PictureOutputCanvasFollowsRegionAndResolution)
{
    Inputs in;
    if (!in.ok) GTEST_SKIP() << "OpenJPEG missing";
    static const jpx_j2k_api fake = {
        FakeJ2k::create,      FakeJ2k::destroy,   FakeJ2k::set_input,   FakeJ2k::info,     FakeJ2k::tile_info,
        FakeJ2k::set_region,  FakeJ2k::set_level, FakeJ2k::set_quality, FakeJ2k::set_type, FakeJ2k::output,
        FakeJ2k::output_file, FakeJ2k::raw,       FakeJ2k::release};
    const jpx_j2k_api* saved = jpx_get_j2k_api();
    jpx_set_j2k_api(&fake);
    Handle h;
    ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
    ASSERT_EQ(0, qx_jpx_set_output_type(h, 67));
    struct Case {
        uint64_t x0, y0, x1, y1;
        int32_t level;
        uint32_t mode;
        uint64_t rows, columns;
    } cases[] = {
        {0, 0, 0, 0, -1, 0, 32, 48},    // full image
        {4, 2, 20, 12, -1, 0, 10, 16},  // a region
        {0, 0, 0, 0, 2, 0, 16, 24},     // half resolution
        {0, 0, 0, 0, 2, 1, 32, 48},     // mode 1 keeps the size
        {1, 1, 0, 0, 2, 0, 16, 24},     // odd region at half resolution: ceil
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, qx_jpx_set_input_jpx_region_level(h, c.x0, c.y0, c.x1, c.y1));
        if (c.level > 0) { ASSERT_EQ(0, qx_jpx_set_input_jpx_resolution_level(h, c.level, c.mode)); }
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(0, qx_jpx_get_output_image(h, &buf, &len));
        EXPECT_EQ(8u, len);
        EXPECT_EQ(c.rows, FakeJ2k::raw_rows) << c.x0 << " " << c.level;
        EXPECT_EQ(c.columns, FakeJ2k::raw_columns) << c.x0 << " " << c.level;
        EXPECT_EQ(3u, FakeJ2k::raw_channels);
        qx_jpx_free(h, buf);
    }
    EXPECT_EQ(1u, FakeJ2k::region[0]);
    jpx_set_j2k_api(saved);
    // Without a JPEG 2000 library the picture outputs answer 999.
    jpx_set_j2k_api(nullptr);
    uint8_t* buf = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(999, qx_jpx_get_output_image(h, &buf, &len));
    jpx_set_j2k_api(saved);
}

// Picture outputs go through the JPEG 2000 library registered at load time: the
// canvas they encode carries what OpenJPEG decodes from the same file.
TEST(QxJpxTest, PictureOutputsCarryWhatOpenJpegDecodes)
{
    Inputs in;
    if (!in.ok || !have_tool("opj_decompress")) GTEST_SKIP() << "OpenJPEG missing";
    ASSERT_NE(nullptr, jpx_get_j2k_api());
    const std::string jp2 = in.dir / "a.jp2";
    ASSERT_EQ(0, run_command("opj_decompress -i " + jp2 + " -o " + (in.dir / "full.ppm")).status);
    ASSERT_EQ(0, run_command("opj_decompress -r 1 -i " + jp2 + " -o " + (in.dir / "half.ppm")).status);
    Netpbm full, half;
    ASSERT_TRUE(parse_netpbm(read_file(in.dir / "full.ppm"), &full));
    ASSERT_TRUE(parse_netpbm(read_file(in.dir / "half.ppm"), &half));
    ASSERT_EQ(48u, full.width);

    struct Case {
        const char* name;
        int32_t type;
        uint64_t x0, y0, x1, y1;
        int32_t level;
        const Netpbm* reference;  // cropped to the region
    } cases[] = {
        {"whole picture as PNM", 67, 0, 0, 0, 0, -1, &full},  {"region as PNM", 67, 5, 3, 29, 20, -1, &full},
        {"region to the edges", 67, 40, 25, 0, 0, -1, &full}, {"half resolution as PNM", 67, 0, 0, 0, 0, 2, &half},
        {"whole picture as BMP", 69, 0, 0, 0, 0, -1, &full},  {"whole picture as TIFF", 66, 0, 0, 0, 0, -1, &full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(0, qx_jpx_set_input_image(h, in.jp2.data(), in.jp2.size()));
        ASSERT_EQ(0, qx_jpx_set_output_type(h, c.type));
        if (c.x0 || c.y0 || c.x1 || c.y1) {
            ASSERT_EQ(0, qx_jpx_set_input_jpx_region_level(h, c.x0, c.y0, c.x1, c.y1));
        }
        if (c.level > 0) { ASSERT_EQ(0, qx_jpx_set_input_jpx_resolution_level(h, c.level, 0)); }
        uint8_t* buf = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(0, qx_jpx_get_output_image(h, &buf, &len));
        const std::string ext = c.type == 67 ? "ppm" : c.type == 69 ? "bmp" : "tif";
        const std::string out = in.dir / (std::string("out.") + ext);
        write_file(out, buf, len);
        qx_jpx_free(h, buf);
        // Other formats are read back through netpbm, independent of our readers.
        std::string ppm = out;
        if (c.type == 69) ppm = out + ".ppm", run_command("bmptopnm " + out + " > " + ppm);
        if (c.type == 66) ppm = out + ".ppm", run_command("tifftopnm " + out + " > " + ppm);
        Netpbm got;
        ASSERT_TRUE(parse_netpbm(read_file(ppm), &got));
        const Netpbm& ref = *c.reference;
        const uint64_t x1 = c.x1 ? c.x1 : ref.width, y1 = c.y1 ? c.y1 : ref.height;
        ASSERT_EQ(x1 - c.x0, got.width);
        ASSERT_EQ(y1 - c.y0, got.height);
        int mismatches = 0;
        for (uint64_t y = 0; y < got.height; ++y)
            for (uint64_t x = 0; x < got.width * 3; ++x)
                mismatches +=
                    got.pixels[y * got.width * 3 + x] != ref.pixels[(y + c.y0) * ref.width * 3 + c.x0 * 3 + x];
        EXPECT_EQ(0, mismatches);
    }
}

namespace {

// Counts a handle's allocations and follows the bytes it holds.
struct Tally {
    std::map<void*, size_t> live;
    size_t held = 0, peak = 0, calls = 0;
    static void* allocate(void* u, size_t n)
    {
        auto* t = static_cast<Tally*>(u);
        void* p = std::malloc(n ? n : 1);
        ++t->calls;
        t->live[p] = n;
        t->held += n;
        t->peak = std::max(t->peak, t->held);
        return p;
    }
    static void release(void* u, void* p)
    {
        auto* t = static_cast<Tally*>(u);
        auto i = t->live.find(p);
        if (i != t->live.end()) t->held -= i->second, t->live.erase(i);
        std::free(p);
    }
};

// A signature box, then an 'ftyp' box of length 0 (to the end of the file) with
// `entries` compatibility entries.
Bytes ftyp_file(uint32_t entries)
{
    Bytes f = {0, 0, 0,   12,  'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0,
               0, 0, 'f', 't', 'y', 'p', 'j', 'p', 'x',  ' ',  0,    0,    0, 0};
    for (uint32_t i = 0; i < entries; ++i)
        for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t((0x61000000u + i) >> s));  // never 'jp2 ' or 'jpx '
    return f;
}

}  // namespace

// An 'ftyp' box with 200,000 compatibility entries (800 kB) is read in a time and
// with a number of allocations that follow its length, not its square: the entry
// table grows geometrically. Before, every entry copied the whole table (800 kB
// took 103 s, 2 GB under ASan). Ten times the entries cost a handful more
// allocations, and the handle holds a few times the file's bytes at most.
TEST(QxJpxTest, LongCompatibilityListIsReadInLinearTime)
{
    std::map<uint32_t, Tally> tallies;
    for (uint32_t entries : {20000u, 200000u}) {
        Tally& t = tallies[entries];
        const Bytes file = ftyp_file(entries);
        qx_jpx_t* h = nullptr;
        ASSERT_EQ(0, qx_jpx_create_with_memory_manager(&h, &t, &Tally::allocate, &Tally::release));
        const size_t before = t.calls;
        ASSERT_EQ(0, qx_jpx_set_input_image(h, file.data(), file.size()));
        t.calls -= before;
        uint32_t id = 0;
        ASSERT_EQ(0, qx_jpx_get_next_box_id_by_type(h, B("ftyp"), 0, &id));
        uint64_t count = 0, width = 0, last = 0;
        ASSERT_EQ(0, qx_jpx_get_box_field_count(h, id, QX_JPX_FTYP_CL, &count, &width));
        EXPECT_EQ(entries, count);
        ASSERT_EQ(0, qx_jpx_get_box_field_int(h, id, QX_JPX_FTYP_CL, entries - 1, &last));
        EXPECT_EQ(0x61000000u + entries - 1, last);
        EXPECT_LE(t.peak, 6 * file.size()) << entries;
        EXPECT_EQ(0, qx_jpx_destroy(h));
        EXPECT_EQ(0u, t.held);
    }
    EXPECT_LE(tallies[200000].calls, tallies[20000].calls + 8);
    EXPECT_LE(tallies[200000].calls, 40u);  // 26 here
}

// Picture outputs draw what the codestreams hold: the canvas takes the size and the
// channel count of the file's codestreams where the 'ihdr' declares more (as the
// JPEG 2000 library takes a JP2's from its codestream), so an 'ihdr' of 20000 x 20000
// x 3 or 60000 x 60000 x 16384 over an 8 x 8 grey codestream gives that codestream's
// samples (it gave 1.2 GB of black around them, or asked for 59 TB). A smaller 'ihdr'
// still crops. With no codestream that can be read the 'ihdr' decides, within the
// memory the decoder allows a file of that length: 20000 x 20000 x 3 is refused with
// status 1.
TEST(QxJpxTest, PictureCanvasIsHeldAgainstTheCodestreams)
{
    ASSERT_NE(nullptr, jpx_get_j2k_api());
    // An 8 x 8 grey codestream of our encoder, and its samples as the library decodes it.
    Bytes ramp(64);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 4);
    qx_j2k_t* j = nullptr;
    ASSERT_EQ(0, qx_j2k_create(&j));
    ASSERT_EQ(0, qx_j2k_set_input_image_raw(j, ramp.data(), 8, 8, 1, 8, 0));
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, qx_j2k_get_output_image_type(j, 72, &out, &length));
    const Bytes codestream(out, out + length);
    qx_j2k_free(j, out);
    qx_j2k_destroy(j);
    auto box = [](const char(&type)[5], const Bytes& contents) {
        Bytes b;
        put_box_header(&b, uint32_t(8 + contents.size()), type);
        b.insert(b.end(), contents.begin(), contents.end());
        return b;
    };
    auto file = [&](uint32_t height, uint32_t width, uint16_t nc, const Bytes& cs) {
        Bytes f = box("jP  ", {0x0D, 0x0A, 0x87, 0x0A});
        Bytes ftyp = box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
        Bytes ihdr = {uint8_t(height >> 24),
                      uint8_t(height >> 16),
                      uint8_t(height >> 8),
                      uint8_t(height),
                      uint8_t(width >> 24),
                      uint8_t(width >> 16),
                      uint8_t(width >> 8),
                      uint8_t(width),
                      uint8_t(nc >> 8),
                      uint8_t(nc),
                      7,
                      7,
                      0,
                      0};
        Bytes header = box("ihdr", ihdr);
        const Bytes colr = box("colr", {1, 0, 0, 0, 0, 0, 17});
        header.insert(header.end(), colr.begin(), colr.end());
        for (const Bytes& b : {ftyp, box("jp2h", header), box("jp2c", cs)}) f.insert(f.end(), b.begin(), b.end());
        return f;
    };
    Bytes plain;
    ASSERT_EQ(0, decode_raw(file(8, 8, 1, codestream), &plain));
    ASSERT_EQ(64u, plain.size());
    struct Case {
        const char* name;
        Bytes jp2;
        int status;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"ihdr of the codestream's size", file(8, 8, 1, codestream), 0, 64},
        {"ihdr of 20000 x 20000 x 3", file(20000, 20000, 3, codestream), 0, 64},
        {"ihdr of 60000 x 60000 x 16384", file(60000, 60000, 16384, codestream), 0, 64},
        {"ihdr of 4 x 4 (crops)", file(4, 4, 1, codestream), 0, 16},
        {"no codestream that can be read", file(20000, 20000, 3, {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3}), 1, 0},
    };
    for (const Case& k : cases)
        for (uint32_t type : {64u, 75u}) {
            SCOPED_TRACE(std::string(k.name) + " type " + std::to_string(type));
            Handle h;
            ASSERT_EQ(0, qx_jpx_set_input_image(h, k.jp2.data(), k.jp2.size()));
            ASSERT_EQ(0, qx_jpx_set_output_type(h, type));
            uint8_t* buffer = nullptr;
            uint64_t got = 0;
            EXPECT_EQ(k.status, qx_jpx_get_output_image(h, &buffer, &got));
            EXPECT_EQ(k.bytes, got);
            if (k.status == 0 && got == 64) { EXPECT_EQ(plain, Bytes(buffer, buffer + got)); }
            if (k.status == 0 && got == 16) {
                for (int y = 0; y < 4; ++y)
                    EXPECT_EQ(Bytes(plain.begin() + 8 * y, plain.begin() + 8 * y + 4),
                              Bytes(buffer + 4 * y, buffer + 4 * y + 4));
            }
            if (buffer) qx_jpx_free(h, buffer);
        }
}
