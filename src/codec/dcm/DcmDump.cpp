// Dump of a data set: indented text, or HTML boxes per group and element.
#include <cmath>
#include <string>

#include "codec/dcm/DcmDataSet.h"

namespace qxdcm {

namespace {

// Declared ahead because printTag calls it for the items of a sequence in text mode, while
// printElements calls printTag for each element, so the two recurse through each other.
void printElements(FILE* f, const dcm_dataset_t* ds, const char* prefix, int html);

// Returns "odd" for row 0, "even" for row 1, and so on. It advances the caller's counter, so the
// rows of one table alternate their class.
const char* rowClass(unsigned& row) { return (row++ & 1) ? "even" : "odd"; }

// Writes length bytes for HTML. Line breaks come out as newlines, and spaces, digits and ASCII
// letters pass through. Every other byte becomes a numeric character reference. A null text writes
// nothing.
void printHtmlChars(FILE* f, const char* text, uint32_t length)
{
    for (uint32_t i = 0; text && i < length; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r')
            std::fputc('\n', f);
        else if (c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            std::fputc(c, f);
        else
            std::fprintf(f, "&#%d;", int(int8_t(c)));
    }
}

// Writes one element. In HTML this is a box holding a one-column value table; in text it is a
// heading line and a vr/VM line, both indented by prefix. The value rows then depend on whether
// the element is pixel data (7FE0,0010) and on its kind.
void printTag(FILE* f, const dcm_element_t* el, const char* prefix, int html)
{
    // An odd group number marks a private group; any other group prints an empty name.
    const char* name = (el->group & 1) ? "Private group tag" : "";
    // The two VR characters are packed into the 16-bit vr with the first character in the high
    // byte.
    const char vr0 = char(el->vr >> 8), vr1 = char(el->vr & 0xFF);
    if (html) {
        std::fprintf(
            f, "<div class=box><p class=boxname>Element 0x%04x %s <span class=boxtype>(VR=%c%c VM=%d)</span></p>\n",
            el->element, name, vr0, vr1, int(el->count));
        std::fputs(
            "      <div class=boxcontents >\n        <table class=boxdetail>\n          <thead>\n"
            "            <tr>\n              <th>Value</th>\n            </tr>\n          </thead>\n"
            "          <tbody>\n",
            f);
    } else {
        std::fprintf(f, "%sGrp 0x%04x El 0x%04x: %s\n%s  vr=%c%c VM=%d\n", prefix, el->group, el->element, name, prefix,
                     vr0, vr1, int(el->count));
    }
    // One counter serves every row of this element's table, so rows alternate their class across
    // all values.
    unsigned row = 0;
    const bool pixel = el->group == 0x7FE0 && el->element == 0x0010;
    // For encapsulated pixel data, each fragment prints as two rows: its index, then its byte
    // length. Its bytes are never printed.
    if (pixel && el->kind == DCM_KIND_FRAGMENTS) {
        const auto* frags = static_cast<const dcm_fragment_t*>(el->values);
        for (uint32_t i = 0; frags && i < el->count; ++i) {
            if (html) {
                std::fprintf(f, "<tr class=%s><td class=boxfieldvalue>Fragment %d</td></tr>\n", rowClass(row), int(i));
                std::fprintf(f, "<tr class=%s><td class=boxfieldvalue>%d pixel data here</td></tr>\n", rowClass(row),
                             int(frags[i].length));
            } else {
                std::fprintf(f, "%s  Fragment[%d]=>\n", prefix, int(i));
                std::fprintf(f, "%s  %d pixel data here\n", prefix, int(frags[i].length));
            }
        }
    } else if (pixel) {
        // Native pixel data prints only its value count, never its values.
        if (html)
            std::fprintf(f, "<tr class=%s><td class=boxfieldvalue>%d pixel data here</td></tr>\n", "odd",
                         int(el->count));
        else
            std::fprintf(f, "%s  %d pixel data here\n", prefix, int(el->count));
    } else {
        // Values print one per row. The loop prints nothing when values is null or count is 0.
        for (uint32_t i = 0; el->values && i < el->count; ++i) {
            // In text mode, a sequence prints all its items on the first pass through the inner
            // loop below, so later passes stop here. HTML prints one item per row.
            if (el->kind == DCM_KIND_SEQUENCE && !html && i > 0) break;
            if (html)
                std::fprintf(f, "<tr class=%s><td class=boxfieldvalue>", rowClass(row));
            else
                std::fprintf(f, "%s  ", prefix);
            switch (el->kind) {
            case DCM_KIND_DOUBLE: {
                const double v = static_cast<const double*>(el->values)[i];
                html ? std::fprintf(f, "%g", v) : std::fprintf(f, "dbl[%d]=%g", int(i), v);
                break;
            }
            case DCM_KIND_STRING: {
                const dcm_string_t& s = static_cast<const dcm_string_t*>(el->values)[i];
                if (html) {
                    printHtmlChars(f, s.text, s.length);
                } else {
                    std::fprintf(f, "str[%d]=`", int(i));
                    if (s.text) std::fwrite(s.text, 1, s.length, f);
                    std::fputc('\'', f);
                }
                break;
            }
            case DCM_KIND_INT32: {
                const int v = static_cast<const int32_t*>(el->values)[i];
                html ? std::fprintf(f, "%d", v) : std::fprintf(f, "sln[%d]=%d", int(i), v);
                break;
            }
            case DCM_KIND_UINT32: {
                const unsigned v = static_cast<const uint32_t*>(el->values)[i];
                if (el->vr == VR_AT)
                    html ? std::fprintf(f, "0x%08x", v) : std::fprintf(f, "uln[%d]=0x%08x", int(i), v);
                else
                    html ? std::fprintf(f, "%u", v) : std::fprintf(f, "uln[%d]=%u", int(i), v);
                break;
            }
            case DCM_KIND_UINT16: {
                const unsigned v = static_cast<const uint16_t*>(el->values)[i];
                html ? std::fprintf(f, "%u", v) : std::fprintf(f, "ush[%d]=%u", int(i), v);
                break;
            }
            case DCM_KIND_BYTES:
            case DCM_KIND_ENCAPSULATED: {
                const unsigned v = static_cast<const unsigned char*>(el->values)[i];
                html ? std::fprintf(f, "%u", v) : std::fprintf(f, "uch[%d]=%u", int(i), v);
                break;
            }
            case DCM_KIND_SEQUENCE: {
                auto* items = static_cast<dcm_dataset_t* const*>(el->values);
                if (html) {
                    const dcm_dataset_t* item = items[i];
                    // Each item's groups print as nested boxes inside this row, with their
                    // elements going back through printTag in HTML mode.
                    for (const dcm_group_t* g = item ? item->groups : nullptr; g; g = g->next) {
                        std::fprintf(f, "<div class=box><p class=boxname>Group 0x%04x</p>\n", g->group);
                        for (const dcm_element_t* e = g->elements; e; e = e->next) printTag(f, e, prefix, 1);
                        std::fputs("</div>\n", f);
                    }
                } else {
                    // The item index is printed with floor(log10 count) + 1 digits. With 12 items
                    // that is 2 digits, so the prefixes run from "00>" to "11>".
                    const int digits = int(std::floor(std::log(double(el->count)) / 2.302585092994046)) + 1;
                    for (uint32_t j = 0; j < el->count; ++j) {
                        std::fprintf(f, "%s  Sequence[%d]=>\n", prefix, int(j));
                        char extension[32];
                        std::snprintf(extension, sizeof extension, "%0*d>", digits, int(j));
                        const std::string inner = std::string(prefix) + extension;
                        // Recurses with the lengthened prefix, so each nesting level indents its
                        // elements further.
                        printElements(f, items[j], inner.c_str(), 0);
                        std::fprintf(f, "%s  <=Sequence[%d] end\n", prefix, int(j));
                    }
                }
                break;
            }
            default: break;
            }
            std::fputs(html ? "</td></tr>\n" : "\n", f);
        }
    }
    // Closes the table and the box that the HTML branch opened at the top.
    if (html) std::fputs("          </tbody>\n        </table>\n      </div>\n</div>\n", f);
}

void printElements(FILE* f, const dcm_dataset_t* ds, const char* prefix, int html)
{
    if (!ds) return;
    for (const dcm_group_t* g = ds->groups; g; g = g->next) {
        if (html) std::fprintf(f, "<div class=box><p class=boxname>Group 0x%04x</p>\n", g->group);
        for (const dcm_element_t* e = g->elements; e; e = e->next) printTag(f, e, prefix, html);
        if (html) std::fputs("</div>\n", f);
    }
}

}  // namespace

// Writes nothing for a null stream, a null data set, or a data set without groups. A null prefix
// counts as empty.
void dcm_print_all_tags(FILE* f, const dcm_dataset_t* ds, const char* prefix, int html)
{
    if (!f || !ds || !ds->groups) return;
    printElements(f, ds, prefix ? prefix : "", html);
}

}  // namespace qxdcm
