/*
 * Builds a one-page PDF in memory around JP2 bytes. Every object except the image is formatted
 * into a string first. Each object's byte offset is then the running sum of the sizes before it,
 * and the xref table and trailer follow from those offsets. Only then is the exact length known
 * and the buffer obtained. The image object is sized and written as its head, the JP2 bytes and
 * its tail, so the JP2 data never enter a string.
 */
#include "j2k/PdfWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace qxj2k {

const char kPdfCreatorText[] = "Quelix Quelix J2K Library, version 3.21.8 r164470";

namespace {

// Written into the Info dictionary as it stands, without pdf_literal escaping.
const char kProducer[] = "Quelix PDF Writer, $Revision: 3 $";

// A PDF literal string: parentheses and backslashes escaped.
std::string pdf_literal(const char* text)
{
    // A null text gives an empty string; a(b becomes a\(b.
    std::string s;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '(' || *p == ')' || *p == '\\') s += '\\';
        s += *p;
    }
    return s;
}

// Takes at most two values: a format with one placeholder ignores b. The result has the length
// snprintf reports.
std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, fmt, a, b);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void pdf_creation_date(char date[24])
{
    // localtime_r is not required to read the time zone setting, so tzset is called to make the
    // current one apply.
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    long offset = local.tm_gmtoff;  // seconds east of UTC, daylight saving included
    char sign = offset == 0 ? 'Z' : offset > 0 ? '+' : '-';
    // Example: an offset of -19800 seconds gives 330 minutes and the suffix -05'30'; the % 100
    // keeps the hours to two digits.
    long minutes = std::labs(offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "D:%s%c%02ld'%02ld'", stamp, sign, (minutes / 60) % 100, minutes % 60);
    // D:, 14 digits, the sign and 05'30' make exactly 23 characters.
    std::memcpy(date, text, 23);
    date[23] = 0;
}

void create_pdf_image(j2k_env* env, const uint8_t* jp2, uint64_t jp2_length, uint64_t width, uint64_t height,
                      const char* creator, uint8_t** out, uint64_t* out_length)
{
    char date[24];
    pdf_creation_date(date);
    const unsigned long long W = width, H = height;
    // Lines end with a carriage return; each "stream" keyword is followed by LF.
    const std::string content = format("q\rq\r%llu 0 0 %llu 0 0 cm\r/I1 Do\rQ\rQ\r", W, H);
    // Slot 6 stays empty: object 7 is written from image_head, the JP2 bytes and image_tail.
    std::string objects[8];
    objects[0] = "1 0 obj\r<<\r/Type /Catalog\r/Pages 3 0 R\r>>\rendobj\r";
    objects[1] = "2 0 obj\r<<\r/Creator(" + pdf_literal(creator) + ")\r/CreationDate(" + date + ")\r/Producer(" +
                 kProducer + ")\r>>\rendobj\r";
    objects[2] = "3 0 obj\r<<\r/Type /Pages\r/Kids [4 0 R]\r/Count 1\r>>\rendobj\r";
    objects[3] = format(
        "4 0 obj\r<<\r/Type /Page\r/Parent 3 0 R\r/MediaBox [ 0 0 %llu %llu ]\r/Resources <<\r/XObject << /I1 7 0 R "
        ">>\r/ProcSet [ /PDF /ImageC ]\r>>\r/Contents 5 0 R\r>>\rendobj\r",
        W, H);
    objects[4] = "5 0 obj\r<< /Length 6 0 R >>\rstream\n" + content + "endstream\rendobj\r";
    // Counts the bytes between the LF after stream and endstream.
    objects[5] = format("6 0 obj\r%llu\rendobj\r", content.size());
    const std::string image_head = format(
        "7 0 obj\r<<\r/Type /XObject\r/Subtype /Image\r/Name /I1\r/Filter /JPXDecode\r/Width %llu\r/Height "
        "%llu\r/Length 8 0 R\r>>\rstream\n",
        W, H);
    const std::string image_tail = "\rendstream\rendobj\r";
    objects[7] = format("8 0 obj\r%llu\rendobj\r", jp2_length);
    const std::string header = "%PDF-1.5\r";

    uint64_t offsets[8];
    // Object 1 starts after the 9-byte header; each later offset adds the size of the object
    // before it.
    uint64_t at = header.size();
    for (int i = 0; i < 8; ++i) {
        offsets[i] = at;
        at += i == 6 ? image_head.size() + jp2_length + image_tail.size() : objects[i].size();
    }
    const uint64_t xref = at;
    // Each entry is 20 bytes; entry 0 heads the free list, and 0 9 covers it and the eight
    // objects.
    std::string table = "xref\r0 9\r0000000000 65535 f \r";
    for (uint64_t off : offsets) table += format("%010llu 00000 n \r", off);
    // %%%% passes through snprintf as %%, so the file ends with %%EOF.
    table += format("trailer\r<<\r/Size 9\r/Root 1 0 R\r/Info 2 0 R\r>>\rstartxref\r%llu\r%%%%EOF\r", xref);
    const uint64_t length = xref + table.size();

    // A caller buffer that is too short only learns the needed length before the error ends the
    // call.
    if (*out && *out_length < length) {
        *out_length = length;
        ErrorExit(env, QX_J2K_E_BUFFER_TOO_SMALL);
    }
    uint8_t* dst = writer_output_buffer(env, out, out_length, length);
    uint8_t* p = dst;
    auto put = [&](const std::string& s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(header);
    for (int i = 0; i < 8; ++i) {
        if (i != 6) {
            put(objects[i]);
            continue;
        }
        put(image_head);
        // The copy is skipped for an empty JP2, so a null jp2 pointer is never read.
        if (jp2_length) std::memcpy(p, jp2, static_cast<size_t>(jp2_length));
        p += jp2_length;
        put(image_tail);
    }
    put(table);
    // The written bytes must match the sum the xref offsets were built from.
    if (static_cast<uint64_t>(p - dst) != length) ErrorExit(env, QX_J2K_E_INTERNAL);
}

}  // namespace qxj2k
