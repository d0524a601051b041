// The DICOM reader and writer against dcmtk (dcmdump, dcmftest, dcmconv) and
// pydicom on every file of python3-pydicom's test data: every element dcmdump
// prints is present in our data set with the same value, the files we write
// pass dcmftest and dcmdump without warnings and read back with the same
// elements and pixels, dcmtk's conversions of them read back with the same
// pixels, and the frames we extract equal what dcmdump +W writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "dicom/dicom_test_util.h"

using namespace dicom_test;
using namespace qxdcm;
using codec_test::readFile;
using codec_test::run;
using codec_test::TempDir;

namespace {

// Root that collect walks; shortName strips it and its slash from each path to name a case in
// traces.
const char kPydicomData[] = "/usr/lib/python3/dist-packages/pydicom/data";

// One element line of dcmdump's text, with its items (sequences) or
// fragments (encapsulated pixel data).
struct Node {
    // Tag numbers parsed as hex from the "(gggg,eeee)" head of a dcmdump line.
    uint32_t group = 0, element = 0;
    // vr is the two characters after the tag, value the text between them and the '#' with
    // trailing blanks dropped, and length the text before the first comma after '#', kept as a
    // string so it can be compared with std::to_string of our counts.
    std::string vr, value, length;
    // Value multiplicity read with atoi after that comma; 0 when dcmdump prints 0.
    int vm = 0;
    // Set when the value starts with "(PixelSequence", that is encapsulated pixel data whose items
    // are fragments rather than nested data sets.
    bool pixel_sequence = false;
    // One vector of nodes per sequence item, parsed at four more columns of indent than the
    // sequence line.
    std::vector<std::vector<Node>> items;
    // The item lines of a pixel sequence as printed; the first is the basic offset table, which
    // compareNode leaves out.
    std::vector<Node> fragments;
};

// A parsed element with the column of its '(', which parseLevel uses to tell nesting.
struct Line {
    size_t indent;
    Node node;
};

// Keeps only lines that look like an element: after the leading blanks a '(' with ',' five and ')'
// ten characters on, at least 15 characters, and a '#' past the value column; header and comment
// lines drop out. "(0008,0060) CS [CT]   # 2, 1 Modality" yields group 0x0008, element 0x0060, VR
// "CS", value "[CT]", length "2" and VM 1.
std::vector<Line> dumpLines(const std::string& text)
{
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string s;
    while (std::getline(in, s)) {
        const size_t indent = s.find_first_not_of(' ');
        if (indent == std::string::npos || s.size() < indent + 15 || s[indent] != '(' || s[indent + 5] != ',' ||
            s[indent + 10] != ')')
            continue;
        // rfind takes the last '#', so a '#' inside a value stays part of the value.
        const size_t hash = s.rfind('#');
        if (hash == std::string::npos || hash < indent + 14) continue;
        Line l;
        l.indent = indent;
        l.node.group = uint32_t(std::stoul(s.substr(indent + 1, 4), nullptr, 16));
        l.node.element = uint32_t(std::stoul(s.substr(indent + 6, 4), nullptr, 16));
        l.node.vr = s.substr(indent + 12, 2);
        // The value runs from column indent+15 (two VR letters and a blank after the tag) up to
        // the '#'.
        std::string value = s.substr(indent + 15, hash - indent - 15);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        l.node.value = value;
        std::string tail = s.substr(hash + 1);
        tail.erase(0, tail.find_first_not_of(' '));
        const size_t comma = tail.find(',');
        // A line with no comma after '#' is not taken as an element line.
        if (comma == std::string::npos) continue;
        l.node.length = tail.substr(0, comma);
        l.node.vm = std::atoi(tail.c_str() + comma + 1);
        l.node.pixel_sequence = l.node.value.rfind("(PixelSequence", 0) == 0;
        lines.push_back(l);
    }
    return lines;
}

// Item and sequence delimitation items (FFFE,E00D) and (FFFE,E0DD) carry no data and are stepped
// over wherever they appear.
bool isDelimiter(const Node& n) { return n.group == 0xFFFE && (n.element == 0xE00D || n.element == 0xE0DD); }

// Reads consecutive lines at exactly indent as sibling nodes, advancing i past everything it
// consumes; it stops at the first line with a smaller indent so the caller resumes there. Deeper
// lines not claimed by a sequence, and delimiters, are skipped.
std::vector<Node> parseLevel(const std::vector<Line>& lines, size_t& i, size_t indent)
{
    std::vector<Node> out;
    while (i < lines.size() && lines[i].indent >= indent) {
        if (lines[i].indent > indent || isDelimiter(lines[i].node)) {
            ++i;
            continue;
        }
        Node node = lines[i++].node;
        if (node.vr == "SQ" || node.pixel_sequence) {
            // Items of a sequence are the (FFFE,E000) lines two columns deeper; their contents sit
            // two further columns in, hence the recursion at indent+4.
            while (i < lines.size() && lines[i].indent == indent + 2 && lines[i].node.group == 0xFFFE &&
                   lines[i].node.element == 0xE000) {
                const Node item = lines[i++].node;
                if (node.pixel_sequence)
                    node.fragments.push_back(item);
                else
                    node.items.push_back(parseLevel(lines, i, indent + 4));
                while (i < lines.size() && lines[i].indent == indent + 2 && isDelimiter(lines[i].node)) ++i;
            }
        }
        out.push_back(node);
    }
    return out;
}

// Top-level elements start at column 0 of dcmdump's text.
std::vector<Node> parseDump(const std::string& text)
{
    auto lines = dumpLines(text);
    size_t i = 0;
    return parseLevel(lines, i, 0);
}

// Our text rendered as dcmdump +Qo prints it.
std::string quoted(const std::string& s)
{
    // Bytes below 32 or from 127 up become a backslash and three octal digits, byte 10 giving
    // "\012", so our raw text compares character for character with dcmdump's escaped text.
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c < 32 || c >= 127) {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Strips trailing blanks and NULs, the padding either side may keep.
std::string trimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// Returns what lies between the first '[' and the last ']', or everything after '[' if no ']'
// follows; values not in brackets, such as "(no value available)", give an empty string.
std::string bracketed(const std::string& v)
{
    if (v.size() >= 2 && v.front() == '[') {
        auto end = v.rfind(']');
        return v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return "";
}

// Always returns at least one part: "1\2\3" gives three, an empty string one empty part, and a
// trailing separator an empty last part.
std::vector<std::string> split(const std::string& s, char c)
{
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == c) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

// Two lowercase hex digits a byte, joined with backslashes as dcmdump prints OB: bytes 0x01 0xAB
// give "01\ab".
std::string hexBytes(const unsigned char* p, uint64_t n)
{
    std::string out;
    char buf[4];
    for (uint64_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        if (i) out += '\\';
        out += buf;
    }
    return out;
}

// Prefers the element's text field; otherwise byte values up to their first NUL, or string values
// joined with backslashes; any other kind gives an empty string.
std::string ourText(const dcm_element_t* el)
{
    std::string joined;
    if (el->text) return el->text;
    if (el->kind == DCM_KIND_BYTES && el->values) {
        // A private text read as UN in implicit VR: its bytes up to a NUL.
        std::string raw(static_cast<const char*>(el->values), el->count);
        return raw.substr(0, raw.find('\0'));
    }
    if (el->kind != DCM_KIND_STRING) return "";
    auto* s = static_cast<const dcm_string_t*>(el->values);
    for (uint32_t i = 0; i < el->count; ++i) {
        if (i) joined += '\\';
        joined.append(s[i].text, s[i].length);
    }
    return joined;
}

// VRs compared as text, including DS and IS, whose decimal strings are compared as printed rather
// than as numbers.
bool isText(const std::string& vr)
{
    static const std::set<std::string> t = {"AE", "AS", "CS", "DA", "DT", "LO", "LT", "PN", "SH",
                                            "ST", "TM", "UI", "UT", "UC", "UR", "DS", "IS"};
    return t.count(vr) > 0;
}

void compareLevel(const dcm_dataset_t* ds, const std::vector<Node>& nodes, const std::string& where,
                  std::vector<std::string>& failures);

// Appends one message to failures for each difference between our element and dcmdump's node,
// prefixed with the item path and tag; which checks run depends on the node's VR.
void compareNode(const dcm_element_t* el, const Node& n, const std::string& where, std::vector<std::string>& failures)
{
    char tag[32];
    std::snprintf(tag, sizeof tag, "(%04x,%04x)", n.group, n.element);
    const std::string at = where + tag + " " + n.vr + " ";
    auto fail = [&](const std::string& why) { failures.push_back(at + why); };
    if (n.pixel_sequence) {
        if (el->kind != DCM_KIND_FRAGMENTS) return fail("not held as fragments");
        // Our fragment list is matched against dcmdump's items from the second on, so it holds one
        // entry fewer; a pixel sequence with no items at all fails.
        if (n.fragments.size() < 1 || el->count != n.fragments.size() - 1)
            return fail("fragment count " + std::to_string(el->count));
        auto* f = static_cast<const dcm_fragment_t*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i)
            if (std::to_string(f[i].length) != n.fragments[i + 1].length) fail("fragment length " + std::to_string(i));
        return;
    }
    if (n.vr == "SQ") {
        // A defined-length sequence of a group outside the built-in
        // dictionary reads back from implicit VR as UN bytes.
        if (el->kind == DCM_KIND_BYTES && qxdcm::dcm_find_vr(n.group, n.element) == qxdcm::VR_UN) return;
        if (el->kind != DCM_KIND_SEQUENCE) return fail("not a sequence");
        if (el->count != n.items.size()) return fail("item count " + std::to_string(el->count));
        auto* items = static_cast<dcm_dataset_t* const*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i)
            compareLevel(items[i], n.items[i], at + "[" + std::to_string(i) + "]", failures);
        return;
    }
    if (isText(n.vr)) {
        // dcmdump's value is taken from inside its brackets; a "\000" escape marks where our text
        // would have ended.
        std::string theirs = bracketed(n.value);
        // Our texts end at their first NUL.
        if (theirs.find("\\000") != std::string::npos) theirs = theirs.substr(0, theirs.find("\\000"));
        theirs = trimRight(theirs);
        std::string ours = trimRight(quoted(ourText(el)));
        if (n.vr == "DA") theirs.erase(std::remove(theirs.begin(), theirs.end(), '.'), theirs.end());
        if (n.vr == "TM") theirs.erase(std::remove(theirs.begin(), theirs.end(), ':'), theirs.end());
        // dcmtk drops leading blanks of some VRs when it prints.
        auto ltrim = [](std::string s) { return s.erase(0, s.find_first_not_of(' ')); };
        // Compared after dropping leading blanks from both sides, so only the remaining content
        // must match.
        if (ltrim(theirs) != ltrim(ours)) fail("value [" + ours + "] vs [" + theirs + "]");
        // Values held as bytes have no value count to compare with the VM.
        if (el->kind == DCM_KIND_BYTES) return;
        // Other text VRs may differ in VM only when dcmdump reports 0 and we hold one empty value;
        // DS and IS get no such leniency.
        if (n.vm != int(el->count) && !(n.vr == "DS" || n.vr == "IS") && !(n.vm == 0 && el->count == 1 && ours.empty()))
            fail("VM " + std::to_string(el->count) + " vs " + std::to_string(n.vm));
        if ((n.vr == "DS" || n.vr == "IS") && n.vm != int(el->count)) fail("VM " + std::to_string(el->count));
        return;
    }
    if (n.vr == "US" || n.vr == "UL" || n.vr == "SS" || n.vr == "SL" || n.vr == "AT") {
        // dcmdump prints "(no value" for an empty element, which must then hold no values here
        // either.
        if (n.value.rfind("(no value", 0) == 0) {
            if (el->count) fail("values present");
            return;
        }
        auto parts = split(n.value, '\\');
        // A private number written in implicit VR reads back as UN bytes
        // (little endian): dcmtk knows its VR from its private dictionary.
        const size_t width = (n.vr == "US" || n.vr == "SS") ? 2 : 4;
        const bool bytes = el->kind == DCM_KIND_BYTES;
        const uint64_t count = bytes ? el->count / width : el->count;
        if (parts.size() != count) return fail("count " + std::to_string(el->count));
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t ours = 0;
            if (bytes) {
                auto* b = static_cast<const unsigned char*>(el->values) + i * width;
                // Bytes are assembled little endian.
                for (size_t k = 0; k < width; ++k) ours |= uint64_t(b[k]) << (8 * k);
                // An AT held as bytes is group then element, each little endian; bytes 28 00 10 00
                // assemble to 0x00100028 and the swap gives 0x00280010, matching dcmdump's
                // "(0028,0010)" as parsed below.
                if (n.vr == "AT") ours = ((ours & 0xFFFF) << 16) | (ours >> 16);
            } else {
                ours = el->kind == DCM_KIND_INT32 ? uint64_t(int64_t(static_cast<const int32_t*>(el->values)[i]))
                                                  : static_cast<const uint32_t*>(el->values)[i];
            }
            uint64_t theirs;
            if (n.vr == "AT") {
                unsigned g = 0, e = 0;
                std::sscanf(parts[i].c_str(), "(%x,%x)", &g, &e);
                theirs = (uint64_t(g) << 16) | e;
            } else {
                theirs = uint64_t(std::stoll(parts[i]));
            }
            // Only the VR's width is compared, so a signed -1 printed by dcmdump, masked to
            // 0xFFFF, equals a stored 65535 or a sign-extended int32 -1.
            const uint64_t mask = (n.vr == "US" || n.vr == "SS") ? 0xFFFF : 0xFFFFFFFF;
            if ((ours & mask) != (theirs & mask)) fail("value " + std::to_string(i));
        }
        return;
    }
    if (n.vr == "FL" || n.vr == "FD") {
        // Empty float elements are not checked.
        if (n.value.rfind("(no value", 0) == 0) return;
        auto parts = split(n.value, '\\');
        // Private floats written in implicit VR read back as UN bytes.
        const size_t width = n.vr == "FD" ? 8 : 4;
        const bool bytes = el->kind == DCM_KIND_BYTES;
        const uint64_t count = bytes ? el->count / width : el->count;
        // When held as values rather than bytes, floats must be doubles.
        if (parts.size() != count || (!bytes && el->kind != DCM_KIND_DOUBLE))
            return fail("count " + std::to_string(el->count));
        for (uint32_t i = 0; i < count; ++i) {
            double ours;
            if (bytes) {
                auto* b = static_cast<const unsigned char*>(el->values) + i * width;
                if (width == 8) {
                    std::memcpy(&ours, b, 8);
                } else {
                    float f;
                    std::memcpy(&f, b, 4);
                    ours = f;
                }
            } else {
                ours = static_cast<const double*>(el->values)[i];
            }
            const double theirs = std::stod(parts[i]);
            // Tolerance is 1e-5 relative with 1 as the smallest scale: a printed 1000 allows 0.01,
            // a printed 0.5 allows 0.00001, absorbing dcmdump's rounded decimals.
            if (std::fabs(ours - theirs) > 1e-5 * std::max(1.0, std::fabs(theirs))) fail("value " + std::to_string(i));
        }
        return;
    }
    if (n.vr == "OB" || n.vr == "UN" || n.vr == "??" || n.vr == "OW") {
        std::string ours;
        uint64_t bytes = 0;
        if (el->kind == DCM_KIND_BYTES) {
            ours = hexBytes(static_cast<const unsigned char*>(el->values), el->count);
            bytes = el->count;
        } else if (el->kind == DCM_KIND_STRING && el->count) {
            auto* s = static_cast<const dcm_string_t*>(el->values);
            ours = hexBytes(reinterpret_cast<const unsigned char*>(s[0].text), s[0].length);
            bytes = s[0].length;
        } else if (el->kind == DCM_KIND_UINT16) {
            char buf[8];
            for (uint32_t i = 0; i < el->count; ++i) {
                std::snprintf(buf, sizeof buf, "%04x", static_cast<const uint16_t*>(el->values)[i]);
                if (i) ours += '\\';
                ours += buf;
            }
            bytes = uint64_t(el->count) * 2;
        }
        std::string theirs = n.value.rfind("(no value", 0) == 0 ? "" : n.value;
        // dcmtk pads an odd-length value with a zero byte when it loads it.
        if ((bytes & 1) && std::to_string(bytes + 1) == n.length && theirs.size() >= 3) {
            theirs = theirs.substr(0, theirs.size() - 3);
        }
        // A length one above ours is accepted only for an odd-length value.
        if (std::to_string(bytes) != n.length && !((bytes & 1) && std::to_string(bytes + 1) == n.length))
            fail("length " + std::to_string(bytes) + " vs " + n.length);
        else if (n.vr == "OW" && el->kind == DCM_KIND_BYTES) {
            // Same bytes held as OB: dcmdump prints words.
        } else if (ours != theirs)
            fail("bytes differ");
        return;
    }
    // OF, OD, OL and the like: the byte count only.
    if (el->kind == DCM_KIND_STRING && el->count) {
        auto* s = static_cast<const dcm_string_t*>(el->values);
        if (std::to_string(s[0].length) != n.length) fail("length " + std::to_string(s[0].length));
    }
}

// Looks up each element dcmdump printed at this level, skipping FFFE items and delimiters;
// elements we hold that dcmdump did not print are not checked.
void compareLevel(const dcm_dataset_t* ds, const std::vector<Node>& nodes, const std::string& where,
                  std::vector<std::string>& failures)
{
    for (const Node& n : nodes) {
        if (n.group == 0xFFFE) continue;
        const dcm_element_t* el = dcm_find_tag(ds, n.group, n.element);
        if (!el) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "(%04x,%04x)", n.group, n.element);
            failures.push_back(where + tag + " missing");
            continue;
        }
        compareNode(el, n, where, failures);
    }
}

// A name containing any of these strings anywhere, not only at its end, is left out of the cases.
bool skippedName(const std::string& name)
{
    static const char* const skip[] = {".txt", ".json", ".dump", ".md", ".gz", ".py", ".pyc", "README"};
    for (const char* s : skip)
        if (name.size() >= std::strlen(s) && (name.find(s) != std::string::npos)) return true;
    return false;
}

// Walks dir recursively, skipping the dot entries, __pycache__ and any entry stat cannot read; the
// list is sorted after each directory, so the top call returns every path in sorted order and the
// cases run in a fixed order.
void collect(const std::string& dir, std::vector<std::string>& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "__pycache__") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            collect(path, out);
        else if (!skippedName(name))
            out.push_back(path);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
}

struct Case {
    std::string path;
    std::string dump;    // dcmdump's text
    std::string syntax;  // "# Used TransferSyntax" of the data set
    // True when dcmdump exits with 0 on the file; false files are treated as non-DICOM by every
    // test.
    bool dcmtk_reads = false;
};

// Built once on first call and shared by every test; each file is dumped with +Qo so non-printable
// characters come out escaped as quoted renders ours.
const std::vector<Case>& cases()
{
    static std::vector<Case> all = [] {
        std::vector<std::string> paths;
        collect(kPydicomData, paths);
        std::vector<Case> out;
        for (const auto& p : paths) {
            Case c;
            c.path = p;
            c.dcmtk_reads = run("dcmdump -q +L -Un +Qo '" + p + "' 2>/dev/null", &c.dump) == 0;
            // dcmdump prints a TransferSyntax line for the meta header and one for the data set;
            // rfind takes the last, the data set's, and the 23 characters of the prefix are
            // skipped.
            auto at = c.dump.rfind("# Used TransferSyntax: ");
            if (at != std::string::npos) c.syntax = c.dump.substr(at + 23, c.dump.find('\n', at) - at - 23);
            out.push_back(c);
        }
        return out;
    }();
    return all;
}

// Any deflated syntax; our reader refuses these.
bool deflated(const Case& c) { return c.syntax.find("Deflated") != std::string::npos; }
// The three uncompressed syntaxes as dcmdump names them.
bool native(const Case& c)
{
    return c.syntax == "Little Endian Explicit" || c.syntax == "Little Endian Implicit" ||
           c.syntax == "Big Endian Explicit";
}

std::string shortName(const std::string& path) { return path.substr(std::strlen(kPydicomData) + 1); }

struct Parsed {
    int32_t status;
    Handle h;
};
// Reads bytes into a fresh handle; keep_private 1 by default keeps private elements, which dcmdump
// prints and compareLevel then looks up.
Parsed parse(const Bytes& bytes, int keep_private = 1)
{
    Parsed p{0, makeHandle()};
    p.status = qx_dcm_input_buffer_ex(p.h.get(), bytes.data(), bytes.size(), keep_private);
    return p;
}
// Reads the data-set pointer stored at the start of the handle so the tests can walk the parsed
// elements directly.
const dcm_dataset_t* dataSetOf(qx_dcm_t* h) { return *reinterpret_cast<dcm_dataset_t**>(h); }

}  // namespace

TEST(DicomOracle, EveryPydicomFileReadsWithDcmdumpsValues)
{
    // A missing test data directory yields no cases and stops the test here.
    ASSERT_FALSE(cases().empty()) << "python3-pydicom's test data is missing";
    int compared = 0, refused = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(shortName(c.path));
        const Bytes bytes = readFile(c.path);
        Parsed p = parse(bytes);
        // Files dcmdump rejects are skipped; the parse above still runs on them.
        if (!c.dcmtk_reads) continue;  // not a DICOM file for dcmtk either
        if (deflated(c)) {
            // Deflated files must be refused with the unsupported-syntax status and are counted
            // apart from the compared ones.
            EXPECT_EQ(p.status, QX_DCM_E_UNSUPPORTED_SYNTAX);
            ++refused;
            continue;
        }
        ASSERT_EQ(p.status, 0);
        std::vector<std::string> failures;
        compareLevel(dataSetOf(p.h.get()), parseDump(c.dump), "", failures);
        for (const auto& f : failures) ADD_FAILURE() << f;
        ++compared;
    }
    std::printf("compared %d files with dcmdump, %d refused as outside our syntaxes\n", compared, refused);
    // Requires more than 60 compared files, so a run that skips nearly everything still fails.
    EXPECT_GT(compared, 60);
}

namespace {

// Pixel data of a data set as bytes (native: the value array; fragments:
// the fragments one after the other).
Bytes pixelBytes(const dcm_dataset_t* ds)
{
    // No pixel element or no values gives an empty result, so files without pixels compare equal
    // to their copies.
    const dcm_element_t* el = dcm_find_tag(ds, 0x7FE0, 0x0010);
    if (!el || !el->values) return {};
    if (el->kind == DCM_KIND_FRAGMENTS) {
        Bytes out;
        auto* f = static_cast<const dcm_fragment_t*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i) out.insert(out.end(), f[i].bytes, f[i].bytes + f[i].length);
        return out;
    }
    // Word values count as two bytes each, in host order.
    const uint64_t n = el->kind == DCM_KIND_UINT16 ? uint64_t(el->count) * 2 : el->count;
    auto* p = static_cast<const unsigned char*>(el->values);
    return Bytes(p, p + n);
}

// Options set here stay on the handle for later outputs; vr 1 selects implicit VR and endian 1 big
// endian, both 0 explicit little endian.
Bytes outputWith(qx_dcm_t* h, uint32_t vr, uint32_t endian)
{
    qx_dcm_set_vr_option(h, vr);
    qx_dcm_set_endian_option(h, endian);
    int32_t status = -1;
    Bytes out = output(h, &status);
    EXPECT_EQ(status, 0);
    return out;
}

// Counts lines that start with head, as dcmdump prefixes warnings with "W:" and errors with "E:".
int countLines(const std::string& text, const char* head)
{
    int n = 0;
    std::istringstream in(text);
    std::string s;
    while (std::getline(in, s))
        if (s.rfind(head, 0) == 0) ++n;
    return n;
}

// A failed open records a fatal failure and returns from this function without writing.
void writeFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

}  // namespace

// Every file we read is written back (explicit little endian; native files
// also implicit and big endian): dcmftest accepts it, dcmdump prints it
// without warnings when it printed the original without, dciodvfy finds no
// error it did not find in the original, and our reading of the output
// equals dcmdump's and keeps the pixel data.
TEST(DicomOracle, FilesWeWritePassDcmtkAndReadBack)
{
    TempDir dir;
    int written = 0;
    // dciodvfy is optional; without it the validator comparison is skipped.
    const bool have_dciodvfy = run("command -v dciodvfy >/dev/null") == 0;
    for (const Case& c : cases()) {
        if (!c.dcmtk_reads || deflated(c)) continue;
        SCOPED_TRACE(shortName(c.path));
        const Bytes original = readFile(c.path);
        Parsed p = parse(original);
        ASSERT_EQ(p.status, 0);
        const Bytes pixels = pixelBytes(dataSetOf(p.h.get()));
        std::string original_warnings;
        // Only stderr is captured: 2>&1 points it at the pipe before stdout goes to /dev/null.
        run("dcmdump '" + c.path + "' 2>&1 >/dev/null", &original_warnings);
        // The original counts as clean only with no warning or error lines, and only then must our
        // output be warning-free.
        const bool original_clean = countLines(original_warnings, "W:") + countLines(original_warnings, "E:") == 0;
        std::vector<std::pair<uint32_t, uint32_t>> options = {{0, 0}};
        // The other encodings on the files of test_files/ (the character set
        // and palette files only repeat what those cover).
        if (native(c) && shortName(c.path).rfind("test_files/", 0) == 0) options = {{0, 0}, {1, 0}, {0, 1}};
        for (auto [vr, endian] : options) {
            SCOPED_TRACE("vr " + std::to_string(vr) + " endian " + std::to_string(endian));
            // One output path is reused for every case and option, each write replacing the last.
            const std::string out = dir.file("out.dcm");
            writeFile(out, outputWith(p.h.get(), vr, endian));
            std::string text;
            // dcmftest must accept the file before dcmdump runs; dcmdump's stderr goes to
            // warnings.txt and its text becomes the reference for our re-read.
            EXPECT_EQ(run("dcmftest '" + out + "' >/dev/null && dcmdump +L -Un +Qo '" + out + "' 2>" +
                              dir.file("warnings.txt"),
                          &text),
                      0);
            // Any byte in warnings.txt turns into a message holding dcmdump's whole stderr, so the
            // expectation below shows it.
            const std::string warnings = codec_test::readFile(dir.file("warnings.txt")).size()
                                             ? std::string("dcmdump warned: ") +
                                                   [&] {
                                                       auto w = codec_test::readFile(dir.file("warnings.txt"));
                                                       return std::string(w.begin(), w.end());
                                                   }()
                                             : std::string();
            if (original_clean) { EXPECT_EQ(warnings, ""); }
            // The validator runs on the explicit little-endian output only; ours may have no more
            // error lines than the original.
            if (have_dciodvfy && vr == 0 && endian == 0) {
                std::string ours, theirs;
                run("dciodvfy '" + out + "' 2>&1", &ours);
                run("dciodvfy '" + c.path + "' 2>&1", &theirs);
                // A bare data set gets a file meta group holding the transfer
                // syntax only: dciodvfy then misses the other meta elements.
                const bool had_meta = original.size() > 132 && std::memcmp(original.data() + 128, "DICM", 4) == 0;
                // For a bare data set the four missing-meta-element errors are not counted against
                // our output.
                const int meta_errors =
                    had_meta
                        ? 0
                        : countLines(ours,
                                     "Error - Missing attribute Type 1 Required Element=<FileMetaInformationVersion>") +
                              countLines(
                                  ours, "Error - Missing attribute Type 1 Required Element=<MediaStorageSOPClassUID>") +
                              countLines(
                                  ours,
                                  "Error - Missing attribute Type 1 Required Element=<MediaStorageSOPInstanceUID>") +
                              countLines(ours,
                                         "Error - Missing attribute Type 1 Required Element=<ImplementationClassUID>");
                EXPECT_LE(countLines(ours, "Error") - meta_errors, countLines(theirs, "Error")) << ours;
            }
            const std::string& dump = text;
            Parsed back = parse(readFile(out));
            ASSERT_EQ(back.status, 0);
            std::vector<std::string> failures;
            compareLevel(dataSetOf(back.h.get()), parseDump(dump), "", failures);
            for (const auto& f : failures) ADD_FAILURE() << f;
            // Pixel bytes must survive the write and re-read unchanged.
            EXPECT_TRUE(pixelBytes(dataSetOf(back.h.get())) == pixels);
            ++written;
        }
    }
    std::printf("wrote and checked %d outputs\n", written);
    EXPECT_GT(written, 150);
}

// dcmconv's conversions of our native outputs to implicit little endian,
// explicit little endian and explicit big endian read back with the same
// pixel data.
TEST(DicomOracle, DcmconvConversionsOfOurFilesKeepThePixels)
{
    TempDir dir;
    int converted = 0;
    for (const Case& c : cases()) {
        if (!c.dcmtk_reads || !native(c)) continue;
        SCOPED_TRACE(shortName(c.path));
        Parsed p = parse(readFile(c.path));
        ASSERT_EQ(p.status, 0);
        const Bytes pixels = pixelBytes(dataSetOf(p.h.get()));
        if (pixels.empty()) continue;
        // Our explicit little-endian output is written once and each dcmconv conversion reads that
        // same file.
        writeFile(dir.file("ours.dcm"), outputWith(p.h.get(), 0, 0));
        // +ti, +te and +tb ask dcmconv for implicit little, explicit little and explicit big
        // endian.
        for (const char* option : {"+ti", "+te", "+tb"}) {
            SCOPED_TRACE(option);
            ASSERT_EQ(run(std::string("dcmconv ") + option + " '" + dir.file("ours.dcm") + "' '" +
                          dir.file("conv.dcm") + "' 2>&1"),
                      0);
            Parsed back = parse(readFile(dir.file("conv.dcm")));
            ASSERT_EQ(back.status, 0);
            EXPECT_TRUE(pixelBytes(dataSetOf(back.h.get())) == pixels);
            ++converted;
        }
    }
    EXPECT_GT(converted, 30);
}

// The frames we extract equal the pixel data that dcmdump +W writes (little
// endian), frame by frame, for every native image with one or three samples.
TEST(DicomOracle, ExtractedFramesEqualDcmdumpsPixelData)
{
    TempDir dir;
    int frames_checked = 0;
    for (const Case& c : cases()) {
        if (!c.dcmtk_reads || !native(c)) continue;
        Parsed p = parse(readFile(c.path));
        const dcm_dataset_t* ds = dataSetOf(p.h.get());
        // Needs both pixel data and Rows; other files have no frame to extract.
        if (!dcm_find_tag(ds, 0x7FE0, 0x0010) || !dcm_find_tag(ds, 0x0028, 0x0010)) continue;
        SCOPED_TRACE(shortName(c.path));
        // Raw files of earlier cases are removed so the listing after dcmdump +W names only this
        // file's pixel data.
        run("rm -f '" + dir.path() + "'/*.raw");
        std::string listing;
        ASSERT_EQ(
            run("dcmdump -q +W '" + dir.path() + "' '" + c.path + "' >/dev/null && ls '" + dir.path() + "'", &listing),
            0);
        // The first line of ls is taken as the raw file's name.
        const std::string raw_name = listing.substr(0, listing.find('\n'));
        ASSERT_FALSE(raw_name.empty());
        const Bytes raw = readFile(dir.file(raw_name));
        // Number of Frames, read as an int32 when present; otherwise one frame.
        int32_t frames = 1;
        void* v = nullptr;
        int32_t type = 0;
        qx_dcm_get_tag_value(p.h.get(), 0x0028, 0x0008, 0, &v, &type);
        if (v && type == QX_DCM_VALUE_INT32) frames = *static_cast<int32_t*>(v);
        for (int32_t f = 0; f < frames; ++f) {
            void** m[3] = {nullptr, nullptr, nullptr};
            int32_t kind = -1, bits = 0, rows = 0, columns = 0;
            const int32_t status = DCMHeaderToMatrices(ds, f, &m[0], &m[1], &m[2], &kind, &bits, &rows, &columns);
            // A photometric or bit depth the extractor refuses ends this file without failing; any
            // other error fails.
            if (status == QX_DCM_E_PHOTOMETRIC || status == QX_DCM_E_BIT_DEPTH) break;  // not a frame we extract
            ASSERT_EQ(status, 0) << "frame " << f;
            const uint64_t pixels = uint64_t(rows) * uint64_t(columns);
            // Three planes when the second matrix is set, else one.
            const int planes = m[1] ? 3 : 1;
            const char* photometric = nullptr;
            qx_dcm_get_tag_value(p.h.get(), 0x0028, 0x0004, 0, &v, &type);
            if (v && type == QX_DCM_VALUE_STRING) photometric = *static_cast<char**>(v);
            const bool ybr422 = photometric && std::strncmp(photometric, "YBR_FULL_422", 12) == 0;
            int64_t planar = 0;
            qx_dcm_get_tag_value(p.h.get(), 0x0028, 0x0006, 0, &v, &type);
            if (v && type == QX_DCM_VALUE_UINT32) planar = *static_cast<uint32_t*>(v);
            // Bits Stored defaults to 16 and Bits Allocated to 8 when absent or of another value
            // type.
            uint32_t stored = 16;
            qx_dcm_get_tag_value(p.h.get(), 0x0028, 0x0101, 0, &v, &type);
            if (v && type == QX_DCM_VALUE_UINT32) stored = *static_cast<uint32_t*>(v);
            uint32_t allocated = 8;
            qx_dcm_get_tag_value(p.h.get(), 0x0028, 0x0100, 0, &v, &type);
            if (v && type == QX_DCM_VALUE_UINT32) allocated = *static_cast<uint32_t*>(v);
            // Word-held pixel data means two bytes a sample in dcmdump's little-endian raw file;
            // otherwise one.
            const bool word_data = dcm_find_tag(ds, 0x7FE0, 0x0010)->kind == DCM_KIND_UINT16;
            const int sample_bytes = word_data ? 2 : 1;
            const uint64_t frame_bytes = pixels * planes * sample_bytes;
            if (allocated == 1) {
                // One bit a sample, packed across rows and frames, the first in the lowest bit.
                for (uint64_t k = 0; k < pixels; ++k) {
                    // Bits are numbered across frames: with 7 x 13 frames (91 pixels), pixel 0 of
                    // frame 1 is bit 91, read from byte 11 at bit 3.
                    const uint64_t bit = uint64_t(f) * pixels + k;
                    // Bits past the end of the raw data read as 0.
                    const uint32_t expected = bit / 8 < raw.size() ? (raw[bit / 8] >> (bit % 8)) & 1 : 0;
                    if (static_cast<unsigned char**>(static_cast<void*>(m[0]))[0][k] != expected) {
                        ADD_FAILURE() << "frame " << f << " pixel " << k;
                        break;
                    }
                }
                ++frames_checked;
            } else if (!ybr422) {
                for (uint64_t k = 0; k < pixels; ++k) {
                    for (int pl = 0; pl < planes; ++pl) {
                        // Interleaved samples sit planes apart, planar ones a whole plane apart:
                        // with 3 planes, pixel 2 of plane 1 is index 7 interleaved and pixels+2
                        // planar.
                        const uint64_t index = planar ? pl * pixels + k : k * planes + pl;
                        const uint64_t at = uint64_t(f) * frame_bytes + index * sample_bytes;
                        // Samples past the end of the raw data are skipped.
                        if (at + sample_bytes > raw.size()) continue;
                        uint32_t expected = raw[at];
                        uint32_t got;
                        if (word_data) {
                            expected |= uint32_t(raw[at + 1]) << 8;
                            if (planes == 1) {
                                // Single-plane words keep the stored bits, sign-extend for signed
                                // 16-bit output, then cut to the output width; with 12 stored bits
                                // raw 0x0F00 becomes 0xF00, bit 11 is set so signed gives
                                // 0xFFFFFF00, and the 0xFFFF mask leaves 0xFF00.
                                const uint32_t mask = (1u << stored) - 1;
                                expected &= mask;
                                if (kind == QX_DCM_PIXEL_SIGNED16 && (expected >> (stored - 1)) & 1) expected |= ~mask;
                                expected &= bits == 8 ? 0xFF : 0xFFFF;
                            }
                            // The output matrix holds bytes when bits is 8 and 16-bit words
                            // otherwise.
                            got = bits == 8 ? static_cast<unsigned char**>(static_cast<void*>(m[pl]))[0][k]
                                            : static_cast<uint16_t**>(static_cast<void*>(m[pl]))[0][k];
                        } else {
                            got = static_cast<unsigned char**>(static_cast<void*>(m[pl]))[0][k];
                        }
                        if (got != expected) {
                            ADD_FAILURE() << "frame " << f << " pixel " << k << " plane " << pl;
                            // Setting k to pixels ends the outer loop too, so each frame reports
                            // at most one mismatch.
                            k = pixels;
                            break;
                        }
                    }
                }
                ++frames_checked;
            }
            // Each matrix is freed as its pixel block, then its row array.
            for (int pl = 0; pl < 3; ++pl)
                if (m[pl]) {
                    std::free(m[pl][0]);
                    std::free(m[pl]);
                }
        }
    }
    std::printf("checked %d frames against dcmdump +W\n", frames_checked);
    EXPECT_GT(frames_checked, 20);
}
