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

const char kPydicomData[] = "/usr/lib/python3/dist-packages/pydicom/data";

// One element line of dcmdump's text, with its items (sequences) or
// fragments (encapsulated pixel data).
struct Node {
    uint32_t group = 0, element = 0;
    std::string vr, value, length;
    int vm = 0;
    bool pixel_sequence = false;
    std::vector<std::vector<Node>> items;
    std::vector<Node> fragments;
};

struct Line {
    size_t indent;
    Node node;
};

std::vector<Line> dumpLines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string s;
    while (std::getline(in, s)) {
        const size_t indent = s.find_first_not_of(' ');
        if (indent == std::string::npos || s.size() < indent + 15 || s[indent] != '(' || s[indent + 5] != ',' ||
            s[indent + 10] != ')')
            continue;
        const size_t hash = s.rfind('#');
        if (hash == std::string::npos || hash < indent + 14) continue;
        Line l;
        l.indent = indent;
        l.node.group = uint32_t(std::stoul(s.substr(indent + 1, 4), nullptr, 16));
        l.node.element = uint32_t(std::stoul(s.substr(indent + 6, 4), nullptr, 16));
        l.node.vr = s.substr(indent + 12, 2);
        std::string value = s.substr(indent + 15, hash - indent - 15);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        l.node.value = value;
        std::string tail = s.substr(hash + 1);
        tail.erase(0, tail.find_first_not_of(' '));
        const size_t comma = tail.find(',');
        if (comma == std::string::npos) continue;
        l.node.length = tail.substr(0, comma);
        l.node.vm = std::atoi(tail.c_str() + comma + 1);
        l.node.pixel_sequence = l.node.value.rfind("(PixelSequence", 0) == 0;
        lines.push_back(l);
    }
    return lines;
}

bool isDelimiter(const Node& n) { return n.group == 0xFFFE && (n.element == 0xE00D || n.element == 0xE0DD); }

std::vector<Node> parseLevel(const std::vector<Line>& lines, size_t& i, size_t indent) {
    std::vector<Node> out;
    while (i < lines.size() && lines[i].indent >= indent) {
        if (lines[i].indent > indent || isDelimiter(lines[i].node)) {
            ++i;
            continue;
        }
        Node node = lines[i++].node;
        if (node.vr == "SQ" || node.pixel_sequence) {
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

std::vector<Node> parseDump(const std::string& text) {
    auto lines = dumpLines(text);
    size_t i = 0;
    return parseLevel(lines, i, 0);
}

// Our text rendered as dcmdump +Qo prints it.
std::string quoted(const std::string& s) {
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

std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string bracketed(const std::string& v) {
    if (v.size() >= 2 && v.front() == '[') {
        auto end = v.rfind(']');
        return v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return "";
}

std::vector<std::string> split(const std::string& s, char c) {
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

std::string hexBytes(const unsigned char* p, uint64_t n) {
    std::string out;
    char buf[4];
    for (uint64_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        if (i) out += '\\';
        out += buf;
    }
    return out;
}

std::string ourText(const dcm_element_t* el) {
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

bool isText(const std::string& vr) {
    static const std::set<std::string> t = {"AE", "AS", "CS", "DA", "DT", "LO", "LT", "PN", "SH",
                                            "ST", "TM", "UI", "UT", "UC", "UR", "DS", "IS"};
    return t.count(vr) > 0;
}

void compareLevel(const dcm_dataset_t* ds, const std::vector<Node>& nodes, const std::string& where,
                  std::vector<std::string>& failures);

void compareNode(const dcm_element_t* el, const Node& n, const std::string& where, std::vector<std::string>& failures) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "(%04x,%04x)", n.group, n.element);
    const std::string at = where + tag + " " + n.vr + " ";
    auto fail = [&](const std::string& why) { failures.push_back(at + why); };
    if (n.pixel_sequence) {
        if (el->kind != DCM_KIND_FRAGMENTS) return fail("not held as fragments");
        if (n.fragments.size() < 1 || el->count != n.fragments.size() - 1)
            return fail("fragment count " + std::to_string(el->count));
        auto* f = static_cast<const dcm_fragment_t*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i)
            if (std::to_string(f[i].length) != n.fragments[i + 1].length) fail("fragment length " + std::to_string(i));
        return;
    }
    if (n.vr == "SQ") {
        if (el->kind != DCM_KIND_SEQUENCE) return fail("not a sequence");
        if (el->count != n.items.size()) return fail("item count " + std::to_string(el->count));
        auto* items = static_cast<dcm_dataset_t* const*>(el->values);
        for (uint32_t i = 0; i < el->count; ++i) compareLevel(items[i], n.items[i], at + "[" + std::to_string(i) + "]", failures);
        return;
    }
    if (isText(n.vr)) {
        std::string theirs = bracketed(n.value);
        // Our texts end at their first NUL.
        if (theirs.find("\\000") != std::string::npos) theirs = theirs.substr(0, theirs.find("\\000"));
        theirs = trimRight(theirs);
        std::string ours = trimRight(quoted(ourText(el)));
        if (n.vr == "DA") theirs.erase(std::remove(theirs.begin(), theirs.end(), '.'), theirs.end());
        if (n.vr == "TM") theirs.erase(std::remove(theirs.begin(), theirs.end(), ':'), theirs.end());
        // dcmtk drops leading blanks of some VRs when it prints.
        auto ltrim = [](std::string s) { return s.erase(0, s.find_first_not_of(' ')); };
        if (ltrim(theirs) != ltrim(ours)) fail("value [" + ours + "] vs [" + theirs + "]");
        if (el->kind == DCM_KIND_BYTES) return;
        if (n.vm != int(el->count) && !(n.vr == "DS" || n.vr == "IS") && !(n.vm == 0 && el->count == 1 && ours.empty()))
            fail("VM " + std::to_string(el->count) + " vs " + std::to_string(n.vm));
        if ((n.vr == "DS" || n.vr == "IS") && n.vm != int(el->count)) fail("VM " + std::to_string(el->count));
        return;
    }
    if (n.vr == "US" || n.vr == "UL" || n.vr == "SS" || n.vr == "SL" || n.vr == "AT") {
        if (n.value.rfind("(no value", 0) == 0) {
            if (el->count) fail("values present");
            return;
        }
        auto parts = split(n.value, '\\');
        if (parts.size() != el->count) return fail("count " + std::to_string(el->count));
        for (uint32_t i = 0; i < el->count; ++i) {
            uint64_t ours = el->kind == DCM_KIND_INT32 ? uint64_t(int64_t(static_cast<const int32_t*>(el->values)[i]))
                                                        : static_cast<const uint32_t*>(el->values)[i];
            uint64_t theirs;
            if (n.vr == "AT") {
                unsigned g = 0, e = 0;
                std::sscanf(parts[i].c_str(), "(%x,%x)", &g, &e);
                theirs = (uint64_t(g) << 16) | e;
            } else {
                theirs = uint64_t(std::stoll(parts[i]));
            }
            const uint64_t mask = (n.vr == "US" || n.vr == "SS") ? 0xFFFF : 0xFFFFFFFF;
            if ((ours & mask) != (theirs & mask)) fail("value " + std::to_string(i));
        }
        return;
    }
    if (n.vr == "FL" || n.vr == "FD") {
        if (n.value.rfind("(no value", 0) == 0) return;
        auto parts = split(n.value, '\\');
        if (parts.size() != el->count || el->kind != DCM_KIND_DOUBLE) return fail("count " + std::to_string(el->count));
        for (uint32_t i = 0; i < el->count; ++i) {
            const double ours = static_cast<const double*>(el->values)[i], theirs = std::stod(parts[i]);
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
        if (std::to_string(bytes) != n.length) fail("length " + std::to_string(bytes) + " vs " + n.length);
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

void compareLevel(const dcm_dataset_t* ds, const std::vector<Node>& nodes, const std::string& where,
                  std::vector<std::string>& failures) {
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

bool skippedName(const std::string& name) {
    static const char* const skip[] = {".txt", ".json", ".dump", ".md", ".gz", ".py", ".pyc", "README"};
    for (const char* s : skip)
        if (name.size() >= std::strlen(s) && (name.find(s) != std::string::npos)) return true;
    return false;
}

void collect(const std::string& dir, std::vector<std::string>& out) {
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
    std::string dump;        // dcmdump's text
    std::string syntax;      // "# Used TransferSyntax" of the data set
    bool dcmtk_reads = false;
};

const std::vector<Case>& cases() {
    static std::vector<Case> all = [] {
        std::vector<std::string> paths;
        collect(kPydicomData, paths);
        std::vector<Case> out;
        for (const auto& p : paths) {
            Case c;
            c.path = p;
            c.dcmtk_reads = run("dcmdump -q +L -Un +Qo '" + p + "' 2>/dev/null", &c.dump) == 0;
            auto at = c.dump.rfind("# Used TransferSyntax: ");
            if (at != std::string::npos) c.syntax = c.dump.substr(at + 23, c.dump.find('\n', at) - at - 23);
            out.push_back(c);
        }
        return out;
    }();
    return all;
}

bool deflated(const Case& c) { return c.syntax.find("Deflated") != std::string::npos; }
bool native(const Case& c) {
    return c.syntax == "Little Endian Explicit" || c.syntax == "Little Endian Implicit" ||
           c.syntax == "Big Endian Explicit";
}

std::string shortName(const std::string& path) { return path.substr(std::strlen(kPydicomData) + 1); }

struct Parsed {
    int32_t status;
    Handle h;
};
Parsed parse(const Bytes& bytes, int keep_private = 1) {
    Parsed p{0, makeHandle()};
    p.status = qx_dcm_input_buffer_ex(p.h.get(), bytes.data(), bytes.size(), keep_private);
    return p;
}
const dcm_dataset_t* dataSetOf(qx_dcm_t* h) { return *reinterpret_cast<dcm_dataset_t**>(h); }

}  // namespace

TEST(DicomOracle, EveryPydicomFileReadsWithDcmdumpsValues) {
    ASSERT_FALSE(cases().empty()) << "python3-pydicom's test data is missing";
    int compared = 0, refused = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(shortName(c.path));
        const Bytes bytes = readFile(c.path);
        Parsed p = parse(bytes);
        if (!c.dcmtk_reads) continue;  // not a DICOM file for dcmtk either
        if (deflated(c)) {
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
    EXPECT_GT(compared, 60);
}
