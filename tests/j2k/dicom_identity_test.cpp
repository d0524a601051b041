// Identity of the DICOM objects the JPEG 2000 library writes through its public
// interface: checked by dciodvfy, dcmdump and pydicom.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "InterfaceTestUtil.h"

using namespace fmt_test;

namespace {

// The class UID the library is expected to give any image it completes on its own; the first test
// checks it in both the data set (0008,0016) and the file meta group (0002,0002).
const char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";

// Command prefix for the Python helper script in the test tree; callers append a subcommand such
// as "identity" or "retag", then file paths.
std::string reference()
{
    return std::string("/usr/bin/python3 ") + LUMIVEX_SOURCE_DIR "/tests/j2k/dicom_reference.py";
}

// The pydicom checks run only when this import exits with status 0; otherwise the first test stops
// after its dcmtk checks and the second test is skipped.
bool have_pydicom() { return run_command("/usr/bin/python3 -c 'import pydicom, numpy'").status == 0; }

// dcmdump of a file: its text, and whether dcmtk warned or failed.
std::string dcmdump(const std::string& path, bool* clean)
{
    // A dump counts as clean only with a zero exit status and no "W: " or "E: " anywhere in the
    // captured output; the text is returned in every case so failed expectations can print it.
    CommandResult r = run_command("dcmdump -Un " + path);
    *clean = r.status == 0 && r.out.find("W: ") == std::string::npos && r.out.find("E: ") == std::string::npos;
    return r.out;
}

// The lines of dciodvfy's report that begin with `kind` ("Error", "Warning").
std::vector<std::string> dciodvfy_lines(const std::string& path, const char* kind)
{
    // Splits the report on newlines; a last line without a trailing newline is still examined
    // because end falls back to the string's size.
    std::vector<std::string> lines;
    std::string out = run_command("dciodvfy " + path).out;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // rfind with position 0 is a prefix test: "Warning: x" matches kind "Warning", while a
        // line merely containing the word elsewhere does not.
        if (line.rfind(kind, 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Text of one element in dcmdump's listing: "" when absent, "(empty)" without value.
std::string dumped(const std::string& dump, const char* tag)
{
    // Takes the first place the tag text appears in the dump, so only that element's line is read.
    size_t at = dump.find(tag);
    if (at == std::string::npos) return "";
    size_t end = dump.find('\n', at);
    size_t open = dump.find('[', at), equals = dump.find(" =", at);
    // Chooses the " =" form when it comes before the line end and before any '['. For "(0002,0002)
    // UI =X # ...", the result is "X", the text from after " =" up to the next space.
    if (equals < end && (open == std::string::npos || equals < open)) {
        // dcmdump names well-known UIDs (=SecondaryCaptureImageStorage): ask for numbers.
        return dump.substr(equals + 2, dump.find(' ', equals + 2) - equals - 2);
    }
    // The tag is present but its line carries no bracketed value, which tells an empty element
    // apart from an absent one (returned as "").
    if (open == std::string::npos || open > end) return "(empty)";
    // For a line holding "[Generated]", this returns "Generated": the text between the first '['
    // and the next ']'.
    return dump.substr(open + 1, dump.find(']', open) - open - 1);
}

// Picks which output type and encoder options each case sets up before the object is written.
enum class Coding { native, j2k_lossless, j2k_lossy, jpeg_lossless, jpeg_lossy, jpip };

}  // namespace

// Every kind of output of an image that comes without a DICOM data set is a
// complete Secondary Capture Image: dciodvfy finds no error, dcmdump no fault,
// pydicom reads the identity (and the samples of native pixel data), and the
// file meta group names the object's class and instance.
TEST(DicomOutputIdentity, OutputsWithoutDataSetAreSecondaryCaptureImages)
{
    // Without dcmdump nothing can be checked, so the whole test is skipped; dciodvfy is optional
    // and only adds its checks when present.
    if (!have_tool("dcmdump")) GTEST_SKIP() << "dcmtk missing";
    const bool dciodvfy = have_tool("dciodvfy");
    ScratchDir dir;
    // syntax is the expected value of (0002,0010); style is passed unchanged to
    // qx_j2k_set_output_dcm_style.
    struct Case {
        const char* name;
        int channels, bits;
        bool is_signed;
        Coding coding;
        uint32_t style;
        const char* syntax;
    } cases[] = {
        {"grey8", 1, 8, false, Coding::native, 0, "1.2.840.10008.1.2.1"},
        {"grey16", 1, 16, false, Coding::native, 0, "1.2.840.10008.1.2.1"},
        {"signed16", 1, 16, true, Coding::native, 0, "1.2.840.10008.1.2.1"},
        {"grey12big", 1, 12, false, Coding::native, 2, "1.2.840.10008.1.2.2"},
        {"rgb8implicit", 3, 8, false, Coding::native, 1, "1.2.840.10008.1.2"},
        {"rgb16", 3, 16, false, Coding::native, 0, "1.2.840.10008.1.2.1"},
        {"j2kl_grey8", 1, 8, false, Coding::j2k_lossless, 0, "1.2.840.10008.1.2.4.90"},
        {"j2kl_grey16", 1, 16, false, Coding::j2k_lossless, 0, "1.2.840.10008.1.2.4.90"},
        {"j2kl_rgb8", 3, 8, false, Coding::j2k_lossless, 0, "1.2.840.10008.1.2.4.90"},
        {"j2kl_rgb16", 3, 16, false, Coding::j2k_lossless, 0, "1.2.840.10008.1.2.4.90"},
        {"j2k_grey8", 1, 8, false, Coding::j2k_lossy, 0, "1.2.840.10008.1.2.4.91"},
        {"j2k_grey16", 1, 16, false, Coding::j2k_lossy, 0, "1.2.840.10008.1.2.4.91"},
        {"j2k_rgb8", 3, 8, false, Coding::j2k_lossy, 0, "1.2.840.10008.1.2.4.91"},
        {"j2k_rgb16", 3, 16, false, Coding::j2k_lossy, 0, "1.2.840.10008.1.2.4.91"},
        {"jpeg_grey8", 1, 8, false, Coding::jpeg_lossy, 0, "1.2.840.10008.1.2.4.50"},
        {"jpeg_rgb8", 3, 8, false, Coding::jpeg_lossy, 0, "1.2.840.10008.1.2.4.50"},
        {"jpeg_grey12", 1, 12, false, Coding::jpeg_lossy, 0, "1.2.840.10008.1.2.4.51"},
        {"jpegl_grey8", 1, 8, false, Coding::jpeg_lossless, 0, "1.2.840.10008.1.2.4.70"},
        {"jpegl_grey16", 1, 16, false, Coding::jpeg_lossless, 0, "1.2.840.10008.1.2.4.70"},
        {"jpegl_rgb8", 3, 8, false, Coding::jpeg_lossless, 0, "1.2.840.10008.1.2.4.70"},
        {"jpip_rgb8", 3, 8, false, Coding::jpip, 0, "1.2.840.10008.1.2.4.94"},
    };
    const uint64_t rows = 24, columns = 40;
    // Both sets live across all cases: uids catches a UID repeated in any two files, and warnings
    // is printed once after the loop.
    std::set<std::string> warnings, uids;
    // Space-separated paths in case order; the helper script's output lines are later matched to
    // cases in that same order.
    std::string files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Samples over 8 bits take two bytes, so the 12-bit cases use 2 bytes per sample.
        const int bytes = c.bits <= 8 ? 1 : 2;
        std::vector<Bytes> planes;
        for (int k = 0; k < c.channels; ++k) planes.push_back(make_plane(rows, columns, c.bits, k + 1));
        // Sample i of channel k goes to byte (i*channels+k)*bytes; for rgb16, pixel 1's second
        // channel lands at (1*3+1)*2 = 8.
        Bytes interleaved(rows * columns * uint64_t(c.channels * bytes)), stacked;
        for (uint64_t i = 0; i < rows * columns; ++i)
            for (int k = 0; k < c.channels; ++k)
                std::memcpy(&interleaved[(i * c.channels + k) * bytes], &planes[k][i * bytes], bytes);
        // The stacked copy keeps each plane whole, one after another; it is written beside native
        // outputs as .raw.
        for (const Bytes& p : planes) stacked.insert(stacked.end(), p.begin(), p.end());

        Handle h;
        // The bits argument is the total bits per pixel, negated for signed input: signed16 gives
        // -16 and rgb8 gives 24.
        const int32_t bits = c.bits * c.channels * (c.is_signed ? -1 : 1);
        ASSERT_EQ(0, qx_j2k_set_input_image_raw(h, interleaved.data(), rows, columns, uint64_t(c.channels), bits, 1));
        ASSERT_EQ(0, qx_j2k_set_output_dcm_style(h, c.style));
        // Native cases keep this plain DICOM type; every other coding replaces it in the switch.
        int32_t type = ::QX_J2K_TYPE_DICOM;
        switch (c.coding) {
        case Coding::native: break;
        case Coding::j2k_lossless:
            type = ::QX_J2K_TYPE_DICOM_J2K;
            ASSERT_EQ(0, qx_j2k_set_output_j2k_bitrate(h, 0));
            ASSERT_EQ(0, qx_j2k_set_output_j2k_xform(h, 1, -1));
            break;
        case Coding::j2k_lossy:
            type = ::QX_J2K_TYPE_DICOM_J2K;
            ASSERT_EQ(0, qx_j2k_set_output_j2k_ratio(h, 8));
            break;
        case Coding::jpeg_lossless:
        case Coding::jpeg_lossy:
            type = ::QX_J2K_TYPE_DICOM_JPEG;
            // -1 is passed for the lossless JPEG case and 90 for the lossy ones.
            ASSERT_EQ(0, qx_j2k_set_output_jpg_options(h, c.coding == Coding::jpeg_lossless ? -1 : 90));
            break;
        case Coding::jpip:
            type = ::QX_J2K_TYPE_DICOM_JPIP;
            ASSERT_EQ(0, qx_j2k_set_output_dcm_jpip_url(h, "http://127.0.0.1/jpip?target=x.jp2"));
            break;
        }
        int status = -1;
        Bytes object = output_of(h, type, &status);
        ASSERT_EQ(0, status);
        const std::string path = dir / (std::string(c.name) + ".dcm");
        write_file(path, object);
        // Only native cases get a .raw file; for these the helper script is expected to report
        // "same", and "-" for the others.
        if (c.coding == Coding::native) write_file(dir / (std::string(c.name) + ".raw"), stacked);
        files += " " + path;

        bool clean = false;
        std::string dump = dcmdump(path, &clean);
        EXPECT_TRUE(clean) << dump;
        EXPECT_EQ(c.syntax, dumped(dump, "(0002,0010)")) << dump;
        EXPECT_EQ(kSecondaryCapture, dumped(dump, "(0008,0016)")) << dump;
        EXPECT_EQ(kSecondaryCapture, dumped(dump, "(0002,0002)")) << dump;
        const std::string instance = dumped(dump, "(0008,0018)");
        EXPECT_EQ(instance, dumped(dump, "(0002,0003)")) << dump;
        // rfind at 0 returning 0 means the value starts with "2.25."; an absent element yields ""
        // and fails this check.
        EXPECT_EQ(0u, dumped(dump, "(0002,0012)").rfind("2.25.", 0)) << dump;
        EXPECT_EQ("Generated", dumped(dump, "(0010,0010)")) << dump;
        EXPECT_EQ("OT", dumped(dump, "(0008,0060)")) << dump;
        EXPECT_EQ("WSD", dumped(dump, "(0008,0064)")) << dump;
        // Planar Configuration belongs to images of several samples only.
        EXPECT_EQ(c.channels > 1, dump.find("(0028,0006)") != std::string::npos) << dump;
        // Each of these three UIDs must start with "2.25.", fit in 64 characters and never repeat
        // across any file of the loop.
        for (const char* tag : {"(0008,0018)", "(0020,000d)", "(0020,000e)"}) {
            const std::string u = dumped(dump, tag);
            EXPECT_EQ(0u, u.rfind("2.25.", 0)) << tag << " " << u;
            EXPECT_LE(u.size(), 64u) << u;
            EXPECT_TRUE(uids.insert(u).second) << "UID used twice: " << u;
        }
        // Type 2 elements present and empty.
        for (const char* tag :
             {"(0010,0020)", "(0010,0030)", "(0010,0040)", "(0008,0020)", "(0008,0030)", "(0008,0090)", "(0020,0010)",
              "(0008,0050)", "(0020,0011)", "(0020,0013)", "(0020,0020)", "(0020,0060)"})
            EXPECT_EQ("(empty)", dumped(dump, tag)) << tag << "\n" << dump;
        // dciodvfy errors fail the case; its warnings are only collected.
        if (dciodvfy) {
            std::vector<std::string> errors = dciodvfy_lines(path, "Error");
            // On failure, dciodvfy is run again so the full report is shown, not just the filtered
            // lines.
            EXPECT_TRUE(errors.empty()) << run_command("dciodvfy " + path).out;
            for (const std::string& w : dciodvfy_lines(path, "Warning")) warnings.insert(w);
        }
    }
    // What dciodvfy still remarks on (group lengths, empty type 2 elements that a
    // DICOMDIR would want filled, the patient name "Generated").
    for (const std::string& w : warnings) std::printf("dciodvfy: %s\n", w.c_str());

    // Returns rather than skips, so the dcmtk results already recorded still count.
    if (!have_pydicom()) return;
    CommandResult r = run_command(reference() + " identity" + files);
    ASSERT_EQ(0, r.status) << r.out;
    size_t at = 0;
    for (const Case& c : cases) {
        size_t end = r.out.find('\n', at);
        ASSERT_NE(std::string::npos, end) << r.out;
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        // For grey8 the expected line is the class UID, "meta", that case's syntax, then "24 40 1
        // same".
        const std::string expected = std::string(kSecondaryCapture) + " meta " + c.syntax + " " + std::to_string(rows) +
                                     " " + std::to_string(columns) + " " + std::to_string(c.channels) +
                                     (c.coding == Coding::native ? " same" : " -");
        EXPECT_EQ(expected, line) << c.name;
    }
}

// A class named by the caller's data set stays, with its instance (also when the
// file meta group alone names them); a data set that names none becomes a
// Secondary Capture Image and keeps what it holds.
TEST(DicomOutputIdentity, CallersIdentityKeptAndMissingOneCompleted)
{
    // Sample CT file from the installed pydicom package; if it is missing, the test is skipped.
    const std::string ct = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    if (!have_tool("dcmdump") || !have_pydicom() || run_command("test -f " + ct).status != 0)
        GTEST_SKIP() << "dcmtk or pydicom missing";
    ScratchDir dir;
    const std::string kCt = "1.2.840.10008.5.1.4.1.1.2";
    // This dump of the untouched file supplies the instance UID and the element values each output
    // must keep.
    const std::string original = run_command("dcmdump -Un " + ct).out;
    const std::string instance = dumped(original, "(0008,0018)");
    ASSERT_NE("", instance);
    // meta_only removes the UIDs from the data set but leaves the file meta group's; none removes
    // both, which must yield a new Secondary Capture instance.
    struct Case {
        const char* name;
        std::vector<std::string> changes;  // of the input, through pydicom
        std::string sop_class;             // expected in the output
        bool same_instance;
    } cases[] = {
        {"given", {}, kCt, true},
        {"meta_only", {"SOPClassUID=-", "SOPInstanceUID=-"}, kCt, true},
        {"none",
         {"SOPClassUID=-", "SOPInstanceUID=-", "meta.MediaStorageSOPClassUID=-", "meta.MediaStorageSOPInstanceUID=-"},
         kSecondaryCapture,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / (std::string(c.name) + "_in.dcm");
        // The "retag" subcommand writes a copy of the CT file to `in`, applying each "name=-"
        // change in turn.
        std::string command = reference() + " retag " + ct + " " + in;
        for (const std::string& change : c.changes) command += " " + change;
        CommandResult made = run_command(command);
        ASSERT_EQ(0, made.status) << made.out;
        // Each input is run through both the native and the J2K DICOM output types, and each must
        // pass the same checks.
        for (int32_t type : {::QX_J2K_TYPE_DICOM, ::QX_J2K_TYPE_DICOM_J2K}) {
            SCOPED_TRACE(type);
            Handle h;
            Bytes input = read_file(in);
            ASSERT_EQ(0, qx_j2k_set_input_image(h, input.data(), input.size()));
            int status = -1;
            Bytes object = output_of(h, type, &status);
            ASSERT_EQ(0, status);
            // Both output types write to the same path, so each result is checked before the next
            // one overwrites it.
            const std::string out = dir / (std::string(c.name) + "_out.dcm");
            write_file(out, object);
            bool clean = false;
            std::string dump = dcmdump(out, &clean);
            EXPECT_TRUE(clean) << dump;
            EXPECT_EQ(c.sop_class, dumped(dump, "(0008,0016)")) << dump;
            EXPECT_EQ(c.sop_class, dumped(dump, "(0002,0002)")) << dump;
            const std::string got = dumped(dump, "(0008,0018)");
            EXPECT_EQ(got, dumped(dump, "(0002,0003)")) << dump;
            // A kept identity must reuse the original instance UID, and a completed one must not.
            EXPECT_EQ(c.same_instance, got == instance) << got;
            // What the data set held stays: patient, study, modality.
            for (const char* tag : {"(0010,0010)", "(0010,0020)", "(0020,000d)", "(0020,000e)", "(0008,0060)"})
                EXPECT_EQ(dumped(original, tag), dumped(dump, tag)) << tag;
            // Only a completed object gets the capture equipment's conversion type.
            EXPECT_EQ(c.sop_class != kCt, dump.find("(0008,0064)") != std::string::npos) << dump;
        }
    }
}
