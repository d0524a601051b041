// Box families of the JP2 file format (ISO/IEC 15444-1 Annex I, with the 'colr'
// extensions of ISO/IEC 15444-2 Annex M).
#include <cstdio>
#include <cstring>

#include "j2k/jpx/JpxBoxTypes.h"
#include "j2k/jpx/JpxTable.h"

namespace qxj2k {

namespace {

// Describes the JP2 file-format boxes to the box engine. Each type has a struct whose first member
// is the jpx_box header, a jpx_type_ops table (length, render, print, destroy, then the field
// accessors), a make function and a read function. A make function returns null when the parent's
// type is not allowed. The read function then parses the box as a generic basic box instead.
// jpx_jp2_family hands the make/read pair for a four-character code to the caller. Field accessors
// return 0, JPX_E_NO_FIELD or JPX_E_INVALID_ARGUMENT, while read errors leave through
// JPX_ErrorExit. Each length function must count exactly the bytes its render function writes.
constexpr uint32_t T_SIGNATURE = jpx_fourcc("jP  "), T_FTYP = jpx_fourcc("ftyp"), T_JP2H = jpx_fourcc("jp2h"),
                   T_UINF = jpx_fourcc("uinf"), T_RES = jpx_fourcc("res "), T_IHDR = jpx_fourcc("ihdr"),
                   T_BPCC = jpx_fourcc("bpcc"), T_COLR = jpx_fourcc("colr"), T_PCLR = jpx_fourcc("pclr"),
                   T_CMAP = jpx_fourcc("cmap"), T_CDEF = jpx_fourcc("cdef"), T_RESC = jpx_fourcc("resc"),
                   T_RESD = jpx_fourcc("resd"), T_ULST = jpx_fourcc("ulst"), T_URL = jpx_fourcc("url "),
                   T_UUID = jpx_fourcc("uuid"), T_CGRP = jpx_fourcc("cgrp"), T_DTBL = jpx_fourcc("dtbl");

// The three brands that 'ftyp' stores as flags; any other compatibility code goes into its others
// table.
constexpr uint32_t BR_JP2 = jpx_fourcc("jp2 "), BR_JPX = jpx_fourcc("jpx "), BR_JPXB = jpx_fourcc("jpxb");

// The printed length comes from the box's own length function, so it counts only content bytes: an
// 'ihdr' always prints 14 here.
void print_head(jpx_box* box, const char* name)
{
    std::printf("%s box length %llu\n", name, static_cast<unsigned long long>(box->ops.box_length(box)));
}

// Prints the code's four bytes most significant first, the order in which they are written in the
// file.
void print_code(uint32_t t) { std::printf("%c%c%c%c", (t >> 24) & 0xFF, (t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF); }

// Fields holding one value accept only index 0; every accessor below answers any other index with
// JPX_E_NO_FIELD.
bool single(uint64_t index) { return index == 0; }

// Depth byte check of 'ihdr' and 'bpcc': 255, or (value & 0x7F) <= 37 below 256.
bool bpc_ok(uint64_t v) { return v == 255 || (v < 256 && (v & 0x7F) <= 37); }

// Example: 7 prints "8", 0x87 prints "8 (signed)", because the low seven bits hold depth minus one
// and bit 0x80 marks a signed depth; 255 prints the "varies" line.
void print_bpc(const char* prefix, uint8_t v)
{
    if (v == 255)
        std::printf("%sbitdepth varies\n", prefix);
    else
        std::printf("%s%u%s\n", prefix, (v & 0x7F) + 1u, (v & 0x80) ? " (signed)" : "");
}

// ---------------------------------------------------------------------------
// 'jP  '

uint64_t sig_length(jpx_box*) { return 4; }
// Writes the fixed four bytes that sig_length counts; the box has no stored state, so every
// signature box renders the same.
void sig_render(jpx_box*, jpx_env* env, jpx_bs* w) { bs_write_4_byte_big(env, w, 0x0D0A870A); }
void sig_print(jpx_box* box) { print_head(box, "jP  "); }
const jpx_type_ops sig_ops = {sig_length, sig_render, sig_print, nullptr, nullptr, nullptr,
                              nullptr,    nullptr,    nullptr,   nullptr, nullptr};

// Allowed only directly under the root; anywhere else the result is null, and read_signature then
// keeps the bytes as a basic box.
jpx_box* make_signature(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_box(env, sizeof(jpx_box), JPX_KIND_FIELD, type, parent, id, sig_ops);
}

// Every read_* function here follows this pattern. It first offers the id *last_id to the make
// function, and only on a refused parent does it fall back to jpx_read_basic_box, so a misplaced
// box is kept, not rejected.
jpx_box* read_signature(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_signature(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    // Any other four bytes end the whole read through JPX_ErrorExit with JPX_E_SIGNATURE.
    if (bs_read_4_byte_big(env, r) != 0x0D0A870A) JPX_ErrorExit(env, JPX_E_SIGNATURE);
    return box;
}

// ---------------------------------------------------------------------------
// 'ftyp'

struct ftyp_box {
    jpx_box header;
    uint32_t brand, minor;
    // The three bytes are 0 or 1 and are set only by ftyp_add; a known brand is never stored in
    // others, so others holds only the remaining codes.
    uint8_t jp2, jpx, jpxb;
    jpx_table<uint32_t> others;
};

// Returns null when the box is of another type, which the accessors turn into JPX_E_NO_FIELD. The
// cast is sound only because the header is the struct's first member.
ftyp_box* as_ftyp(jpx_box* b) { return jpx_box_type(b) == T_FTYP ? reinterpret_cast<ftyp_box*>(b) : nullptr; }

// The compatibility list has one slot per raised flag plus one per stored other code.
uint64_t ftyp_cl_count(ftyp_box* f) { return uint64_t(f->jp2) + f->jpx + f->jpxb + f->others.count; }
// 4 bytes brand, 4 bytes minor version, then 4 per compatibility entry. Example: jp2 flagged and
// two other codes give 8 + 4 * 3 = 20.
uint64_t ftyp_length(jpx_box* b) { return 8 + 4 * ftyp_cl_count(as_ftyp(b)); }

// Compatibility entry i: the flagged codes first, in the order jp2, jpx, jpxb.
uint32_t ftyp_cl(ftyp_box* f, uint64_t i)
{
    // Trace with jp2 and jpxb flagged and others = {X}: i = 2 passes jp2 (i becomes 1), skips the
    // unset jpx, passes jpxb (i becomes 0), then returns others[0] = X.
    const uint32_t known[3] = {BR_JP2, BR_JPX, BR_JPXB};
    const uint8_t flags[3] = {f->jp2, f->jpx, f->jpxb};
    for (int k = 0; k < 3; ++k)
        if (flags[k] && i-- == 0) return known[k];
    // The caller must keep i below ftyp_cl_count. ftyp_get_int checks this, and render and print
    // loop only up to it.
    return f->others.items[i];
}

void ftyp_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    ftyp_box* f = as_ftyp(b);
    bs_write_4_byte_big(env, w, f->brand);
    bs_write_4_byte_big(env, w, f->minor);
    // Rendering rebuilds the list from flags and table. The known brands come out first in the
    // order jp2, jpx, jpxb, whatever their input order, and a known brand listed twice in the
    // input is written once.
    for (uint64_t i = 0; i < ftyp_cl_count(f); ++i) bs_write_4_byte_big(env, w, ftyp_cl(f, i));
}

// Only the others table owns memory; the flags and scalars live inside the box itself.
void ftyp_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_ftyp(b)->others); }

void ftyp_print(jpx_box* b)
{
    ftyp_box* f = as_ftyp(b);
    print_head(b, "ftyp");
    std::printf("Brand: ");
    print_code(f->brand);
    std::printf("\nMinimum version: %u\n", f->minor);
    std::puts("Compatibility list:");
    for (uint64_t i = 0; i < ftyp_cl_count(f); ++i) {
        std::printf("  `");
        print_code(ftyp_cl(f, i));
        std::puts("'");
    }
}

// For the three known brands the index is ignored and only the flag is raised, so adding one that
// is already present changes nothing. Other codes go through jpx_table_entry_for_set at the given
// index.
void ftyp_add(jpx_env* env, ftyp_box* f, uint32_t code, uint64_t index)
{
    if (code == BR_JP2)
        f->jp2 = 1;
    else if (code == BR_JPX)
        f->jpx = 1;
    else if (code == BR_JPXB)
        f->jpxb = 1;
    else
        *jpx_table_entry_for_set(env, f->others, index) = code;
}

int ftyp_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    ftyp_box* f = as_ftyp(b);
    if (!f) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_FTYP_BR:
        if (!single(index)) return JPX_E_NO_FIELD;
        f->brand = static_cast<uint32_t>(v);
        return 0;
    case JPX_FTYP_MINV:
        if (!single(index)) return JPX_E_NO_FIELD;
        f->minor = static_cast<uint32_t>(v);
        return 0;
    // The compatibility list is set one code at a time through ftyp_add; through this path a known
    // brand can only have its flag raised.
    case JPX_FTYP_CL: ftyp_add(env, f, static_cast<uint32_t>(v), index); return 0;
    default: return JPX_E_NO_FIELD;
    }
}

int ftyp_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    ftyp_box* f = as_ftyp(b);
    if (!f) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_FTYP_BR: return single(index) ? (*v = f->brand, 0) : JPX_E_NO_FIELD;
    case JPX_FTYP_MINV: return single(index) ? (*v = f->minor, 0) : JPX_E_NO_FIELD;
    // An index at or beyond ftyp_cl_count is JPX_E_NO_FIELD, so ftyp_cl is never reached out of
    // range from here.
    case JPX_FTYP_CL: return index < ftyp_cl_count(f) ? (*v = ftyp_cl(f, index), 0) : JPX_E_NO_FIELD;
    default: return JPX_E_NO_FIELD;
    }
}

int ftyp_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    ftyp_box* f = as_ftyp(b);
    if (!f) return JPX_E_NO_FIELD;
    // Brand and minimum version are each one 4-byte value; the list reports its current entry
    // count, each 4 bytes wide.
    if (field == JPX_FTYP_BR || field == JPX_FTYP_MINV) return *count = 1, *width = 4, 0;
    if (field == JPX_FTYP_CL) return *count = ftyp_cl_count(f), *width = 4, 0;
    return JPX_E_NO_FIELD;
}

const jpx_type_ops ftyp_ops = {ftyp_length,  ftyp_render,  ftyp_print, ftyp_destroy, nullptr, nullptr,
                               ftyp_set_int, ftyp_get_int, ftyp_count, nullptr,      nullptr};

jpx_box* make_ftyp(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // A file-type box is accepted only as a direct child of the root.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_box(env, sizeof(ftyp_box), JPX_KIND_FIELD, type, parent, id, ftyp_ops);
}

jpx_box* read_ftyp(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_ftyp(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    ftyp_box* f = as_ftyp(box);
    f->brand = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    f->minor = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    // The rest of the content is taken in whole 4-byte codes; 1 to 3 trailing bytes are not read
    // here.
    uint64_t n = jpx_remaining(env, r) / 4;
    // Each code goes through ftyp_add, which also folds repeated known brands into their single
    // flag.
    for (uint64_t i = 0; i < n; ++i) ftyp_add(env, f, static_cast<uint32_t>(bs_read_4_byte_big(env, r)), UINT64_MAX);
    return box;
}

// ---------------------------------------------------------------------------
// 'ihdr'

struct ihdr_box {
    jpx_box header;
    // Values are stored as read; ihdr_set_int checks ranges, but read_ihdr does not.
    uint32_t height, width;
    uint16_t nc;
    uint8_t bpc, c, unkc, ipr;
};

ihdr_box* as_ihdr(jpx_box* b) { return jpx_box_type(b) == T_IHDR ? reinterpret_cast<ihdr_box*>(b) : nullptr; }
// A fixed 14 bytes: height 4, width 4, component count 2, then four single bytes.
uint64_t ihdr_length(jpx_box*) { return 14; }

void ihdr_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    ihdr_box* h = as_ihdr(b);
    bs_write_4_byte_big(env, w, h->height);
    bs_write_4_byte_big(env, w, h->width);
    bs_write_2_byte_big(env, w, h->nc);
    bs_write_1_byte(env, w, h->bpc);
    bs_write_1_byte(env, w, h->c);
    bs_write_1_byte(env, w, h->unkc);
    bs_write_1_byte(env, w, h->ipr);
}

const char* compression_name(uint8_t c)
{
    static const char* names[] = {"uncompressed",
                                  "ITU-T Rec.T.4 (Modified Huffman)",
                                  "ITU-T Rec.T.4 (Modified READ)",
                                  "ITU-T Rec.T.6 (Modified Modified READ)",
                                  "ITU-T Rec.T.82|ISO/IEC 11544 (JBIG, bi-level)",
                                  "ITU-T Rec.T.81|ISO/IEC 10918-1 (JPEG)",
                                  "ITU-T Rec.T.87|ISO/IEC 14495-1 (JPEG-LS)",
                                  "ITU-T Rec.T.800|ISO/IEC 15444-1 (JPEG 2000)",
                                  "ISO/IEC 14492 (JBIG2)",
                                  "ITU-T Rec.T.82|ISO/IEC 11544 (JBIG)"};
    // Only codes 0 to 9 have names; any larger compression byte prints "Unknown".
    return c <= 9 ? names[c] : "Unknown";
}

void ihdr_print(jpx_box* b)
{
    ihdr_box* h = as_ihdr(b);
    print_head(b, "ihdr");
    std::printf("HEIGHT: %u\nWIDTH: %u\nNC: %u\n", h->height, h->width, h->nc);
    print_bpc("BPC: ", h->bpc);
    std::printf("Compression type: %s\n", compression_name(h->c));
    // Only 0 and 1 are meaningful for UnkC; any other value read from a file prints the third
    // line.
    std::puts(h->unkc == 0   ? "Colourspace is known and correctly specified in image"
              : h->unkc == 1 ? "Colourspace is not known"
                             : "Unknown value for UnkC");
    std::puts(h->ipr ? "IPR present in image" : "IPR not present in image");
}

int ihdr_set_int(jpx_box* b, jpx_env*, uint32_t field, uint64_t index, uint64_t v)
{
    ihdr_box* h = as_ihdr(b);
    if (!h) return JPX_E_NO_FIELD;
    // The field is checked before the index, so an unknown field is JPX_E_NO_FIELD whatever the
    // index.
    switch (field) {
    case JPX_IHDR_HEIGHT:
    case JPX_IHDR_WIDTH:
    case JPX_IHDR_NC:
    case JPX_IHDR_BPC:
    case JPX_IHDR_C:
    case JPX_IHDR_UNKC:
    case JPX_IHDR_IPR: break;
    default: return JPX_E_NO_FIELD;
    }
    if (!single(index)) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_IHDR_HEIGHT:
        // Zero is rejected, and the upper bound keeps the value within the 32 bits the box stores;
        // the same holds for width.
        if (v == 0 || v > 0xFFFFFFFFull) return JPX_E_INVALID_ARGUMENT;
        h->height = static_cast<uint32_t>(v);
        return 0;
    case JPX_IHDR_WIDTH:
        if (v == 0 || v > 0xFFFFFFFFull) return JPX_E_INVALID_ARGUMENT;
        h->width = static_cast<uint32_t>(v);
        return 0;
    case JPX_IHDR_NC:
        // The component count must lie in 1..16384 even though the stored field is 16 bits wide.
        if (v < 1 || v > 16384) return JPX_E_INVALID_ARGUMENT;
        h->nc = static_cast<uint16_t>(v);
        return 0;
    case JPX_IHDR_BPC:
        // Depth bytes follow bpc_ok: 255, or a byte whose low seven bits are at most 37. Example:
        // 0x87 is accepted, 0x26 (low bits 38) is rejected.
        if (!bpc_ok(v)) return JPX_E_INVALID_ARGUMENT;
        h->bpc = static_cast<uint8_t>(v);
        return 0;
    case JPX_IHDR_C:
        // Only compression type 7 can be set; any other value returns JPX_E_INVALID_ARGUMENT and
        // leaves the stored byte alone.
        if (v != 7) return JPX_E_INVALID_ARGUMENT;
        h->c = 7;
        return 0;
    case JPX_IHDR_UNKC:
        if (v > 1) return JPX_E_INVALID_ARGUMENT;
        h->unkc = static_cast<uint8_t>(v);
        return 0;
    // The first switch has already filtered the fields, so this branch handles only the IPR flag,
    // which like UnkC must be 0 or 1.
    default:
        if (v > 1) return JPX_E_INVALID_ARGUMENT;
        h->ipr = static_cast<uint8_t>(v);
        return 0;
    }
}

int ihdr_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    ihdr_box* h = as_ihdr(b);
    if (!h) return JPX_E_NO_FIELD;
    uint64_t value;
    switch (field) {
    case JPX_IHDR_HEIGHT: value = h->height; break;
    case JPX_IHDR_WIDTH: value = h->width; break;
    case JPX_IHDR_NC: value = h->nc; break;
    case JPX_IHDR_BPC: value = h->bpc; break;
    case JPX_IHDR_C: value = h->c; break;
    case JPX_IHDR_UNKC: value = h->unkc; break;
    case JPX_IHDR_IPR: value = h->ipr; break;
    default: return JPX_E_NO_FIELD;
    }
    // As in set, an unknown field is reported before a wrong index; both give JPX_E_NO_FIELD.
    if (!single(index)) return JPX_E_NO_FIELD;
    *v = value;
    return 0;
}

int ihdr_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    if (!as_ihdr(b)) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_IHDR_HEIGHT:
    // Widths are the byte sizes the fields take in the rendered box, 4, 2 and 1.
    case JPX_IHDR_WIDTH: return *count = 1, *width = 4, 0;
    case JPX_IHDR_NC: return *count = 1, *width = 2, 0;
    case JPX_IHDR_BPC:
    case JPX_IHDR_C:
    case JPX_IHDR_UNKC:
    case JPX_IHDR_IPR: return *count = 1, *width = 1, 0;
    default: return JPX_E_NO_FIELD;
    }
}

const jpx_type_ops ihdr_ops = {ihdr_length,  ihdr_render,  ihdr_print, nullptr, nullptr, nullptr,
                               ihdr_set_int, ihdr_get_int, ihdr_count, nullptr, nullptr};

jpx_box* make_ihdr(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // An image header is placed only inside a 'jp2h' super box.
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(ihdr_box), JPX_KIND_FIELD, type, parent, id, ihdr_ops);
}

jpx_box* read_ihdr(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_ihdr(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    // The 14 bytes are required before any read, so a short box exits with JPX_E_SIZE instead of
    // reading past its end.
    jpx_require_content(env, r, 14);
    ihdr_box* h = as_ihdr(box);
    h->height = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    h->width = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    h->nc = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    h->bpc = static_cast<uint8_t>(bs_read_1_byte(env, r));
    h->c = static_cast<uint8_t>(bs_read_1_byte(env, r));
    h->unkc = static_cast<uint8_t>(bs_read_1_byte(env, r));
    h->ipr = static_cast<uint8_t>(bs_read_1_byte(env, r));
    return box;
}

// ---------------------------------------------------------------------------
// 'bpcc'

struct bpcc_box {
    jpx_box header;
    // One depth byte per component, in component order.
    jpx_table<uint8_t> bpc;
};

bpcc_box* as_bpcc(jpx_box* b) { return jpx_box_type(b) == T_BPCC ? reinterpret_cast<bpcc_box*>(b) : nullptr; }
// The box has no count field; its content is just the depth bytes, one per entry.
uint64_t bpcc_length(jpx_box* b) { return as_bpcc(b)->bpc.count; }

void bpcc_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    bpcc_box* p = as_bpcc(b);
    bs_write_memcpy(env, w, p->bpc.items, p->bpc.count);
}

void bpcc_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_bpcc(b)->bpc); }

void bpcc_print(jpx_box* b)
{
    bpcc_box* p = as_bpcc(b);
    print_head(b, "bpcc");
    char prefix[32];
    for (uint64_t i = 0; i < p->bpc.count; ++i) {
        // The index goes into the label through a fixed 32-byte buffer; snprintf truncates rather
        // than overruns.
        std::snprintf(prefix, sizeof prefix, "BPC[%u]: ", static_cast<unsigned>(i));
        print_bpc(prefix, p->bpc.items[i]);
    }
}

int bpcc_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    bpcc_box* p = as_bpcc(b);
    // The box has the single field JPX_BPCC_BPC; every other identifier is JPX_E_NO_FIELD.
    if (!p || field != JPX_BPCC_BPC) return JPX_E_NO_FIELD;
    if (!bpc_ok(v)) return JPX_E_INVALID_ARGUMENT;
    *jpx_table_entry_for_set(env, p->bpc, index) = static_cast<uint8_t>(v);
    return 0;
}

int bpcc_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    bpcc_box* p = as_bpcc(b);
    if (!p || field != JPX_BPCC_BPC || index >= p->bpc.count) return JPX_E_NO_FIELD;
    *v = p->bpc.items[index];
    return 0;
}

int bpcc_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    bpcc_box* p = as_bpcc(b);
    if (!p || field != JPX_BPCC_BPC) return JPX_E_NO_FIELD;
    return *count = p->bpc.count, *width = 1, 0;
}

int bpcc_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    bpcc_box* p = as_bpcc(b);
    if (!p || field != JPX_BPCC_BPC) return JPX_E_NO_FIELD;
    // Only 1-byte entries are accepted; a null source is allowed only for an empty buffer.
    if (width != 1 || (count && !src)) return JPX_E_INVALID_ARGUMENT;
    // Every byte is checked before jpx_table_set_buffer is called, so one bad depth byte rejects
    // the buffer before the table is touched.
    for (uint64_t i = 0; i < count; ++i)
        if (!bpc_ok(src[i])) return JPX_E_INVALID_ARGUMENT;
    return jpx_table_set_buffer(env, p->bpc, count, width, src, UINT64_MAX);
}

int bpcc_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    bpcc_box* p = as_bpcc(b);
    if (!p || field != JPX_BPCC_BPC) return JPX_E_NO_FIELD;
    return jpx_table_get_buffer(env, p->bpc, count, width, buffer);
}

const jpx_type_ops bpcc_ops = {bpcc_length,  bpcc_render,  bpcc_print, bpcc_destroy,    nullptr,        nullptr,
                               bpcc_set_int, bpcc_get_int, bpcc_count, bpcc_set_buffer, bpcc_get_buffer};

jpx_box* make_bpcc(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(bpcc_box), JPX_KIND_FIELD, type, parent, id, bpcc_ops);
}

jpx_box* read_bpcc(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_bpcc(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    bpcc_box* p = as_bpcc(box);
    // The entry count is the whole remaining content, one byte per component.
    uint64_t n = jpx_remaining(env, r);
    // No longer than the component count of the image header read before it.
    for (jpx_box* s = jpx_first_child(parent); s; s = s->next)
        if (ihdr_box* h = as_ihdr(s))
            if (n > h->nc) JPX_ErrorExit(env, JPX_E_SIZE);
    // With or without an image header, more than 65535 depth bytes are rejected before the table
    // is sized.
    if (n > 65535) JPX_ErrorExit(env, JPX_E_SIZE);
    jpx_table_resize(env, p->bpc, n);
    bs_read_memcpy(env, r, p->bpc.items, n);
    return box;
}

// ---------------------------------------------------------------------------
// 'colr'

struct colr_box {
    jpx_box header;
    // meth selects which of the later fields take part: 1 uses enumcs and params, 2 and 3 use
    // profile, 4 uses uuid and vendor.
    uint8_t meth, prec, approx;
    uint32_t enumcs;
    jpx_table<uint32_t> params;
    jpx_bytes profile;
    uint8_t uuid[16];
    // Holds 0 or 1, and is reported as the entry count of the vendor UUID field.
    uint8_t has_uuid;
    jpx_bytes vendor;
};

colr_box* as_colr(jpx_box* b) { return jpx_box_type(b) == T_COLR ? reinterpret_cast<colr_box*>(b) : nullptr; }

// The position in each list is the parameter's index in params. For example JPX_COLR_LAB_RB is
// params[4] when enumcs is 14.
constexpr uint32_t kLabFields[7] = {JPX_COLR_LAB_RL, JPX_COLR_LAB_OL, JPX_COLR_LAB_RA, JPX_COLR_LAB_OA,
                                    JPX_COLR_LAB_RB, JPX_COLR_LAB_OB, JPX_COLR_LAB_IL};
constexpr uint32_t kJabFields[6] = {JPX_COLR_JAB_RJ, JPX_COLR_JAB_OJ, JPX_COLR_JAB_RA,
                                    JPX_COLR_JAB_OA, JPX_COLR_JAB_RB, JPX_COLR_JAB_OB};

// Index of an EP field in the parameter list of its colour space (enumcs 14 or 19);
// -1 for other identifiers.
int ep_index(uint32_t field, uint32_t* space)
{
    // Trace: JPX_COLR_JAB_OA misses the Lab list, is found at i = 3 in the Jab list, and sets
    // *space to 19. space is written only on a match.
    for (int i = 0; i < 7; ++i)
        if (kLabFields[i] == field) return *space = 14, i;
    for (int i = 0; i < 6; ++i)
        if (kJabFields[i] == field) return *space = 19, i;
    return -1;
}

// The number of parameters each space's table must hold for its fields to be readable: 7 for 14, 6
// for 19, none otherwise.
uint64_t ep_count(uint32_t space) { return space == 14 ? 7 : space == 19 ? 6 : 0; }

// Length per method. Method 1 counts 3 header bytes, 4 for enumcs and 4 per parameter; a Lab box
// with 7 parameters is 7 + 28 = 35. Methods 2 and 3 add the profile bytes, and method 4 adds 16
// UUID bytes plus vendor data.
uint64_t colr_length(jpx_box* b)
{
    colr_box* c = as_colr(b);
    switch (c->meth) {
    case 1: return 7 + 4 * c->params.count;
    case 2:
    case 3: return 3 + c->profile.length;
    case 4: return 19 + c->vendor.length;
    // For any other method only the three header bytes are counted, matching colr_render, which
    // then writes nothing more.
    default: return 3;
    }
}

void colr_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    colr_box* c = as_colr(b);
    bs_write_1_byte(env, w, c->meth);
    bs_write_1_byte(env, w, c->prec);
    bs_write_1_byte(env, w, c->approx);
    if (c->meth == 1) {
        bs_write_4_byte_big(env, w, c->enumcs);
        for (uint64_t i = 0; i < c->params.count; ++i) bs_write_4_byte_big(env, w, c->params.items[i]);
    } else if (c->meth == 2 || c->meth == 3) {
        bs_write_memcpy(env, w, c->profile.data, c->profile.length);
    } else if (c->meth == 4) {
        // The 16 UUID bytes are written for method 4 even when has_uuid is 0, which matches the
        // fixed 19 in colr_length.
        jpx_render_uuid(env, w, c->uuid);
        bs_write_memcpy(env, w, c->vendor.data, c->vendor.length);
    }
}

// Frees every method-specific store at once. It runs on destroy and before each change of method,
// so data of an earlier method never survives into a later one.
void colr_release_method_data(jpx_env* env, colr_box* c)
{
    jpx_table_free(env, c->params);
    jpx_bytes_free(env, c->profile);
    jpx_bytes_free(env, c->vendor);
}

void colr_destroy(jpx_box* b, jpx_env* env) { colr_release_method_data(env, as_colr(b)); }

const char* colour_space_name(uint32_t cs)
{
    switch (cs) {
    case 0: return "bi-level";
    case 1: return "YCbCr(1)";
    case 3: return "YCbCr(2)";
    case 4: return "YCbCr(3)";
    case 9: return "PhotoYCC";
    case 11: return "CMY";
    case 12: return "CMYK";
    case 13: return "YCCK";
    case 14: return "CIELab";
    case 15: return "bi-level(2)";
    case 16: return "sRGB";
    case 17: return "greyscale";
    case 18: return "sYCC";
    case 19: return "CIEJab";
    case 20: return "e-sRGB";
    case 21: return "ROMM-RGB";
    case 22: return "YPbPr(1125/60)";
    case 23: return "YPbPr(1250/50)";
    case 24: return "e-sYCC";
    default: return "Unknown";
    }
}

void colr_print(jpx_box* b)
{
    colr_box* c = as_colr(b);
    print_head(b, "colr");
    if (c->meth == 1) {
        std::printf("Enumerated colourspace: %s\n", colour_space_name(c->enumcs));
        if (c->params.count) std::printf("  With %u parameters\n", static_cast<unsigned>(c->params.count));
    } else if (c->meth == 2) {
        std::puts("Restricted ICC profile");
    } else if (c->meth == 3) {
        std::puts("Any ICC profile");
    } else if (c->meth == 4) {
        std::printf("Vendor Colour profile (UUID:");
        jpx_print_uuid(c->uuid);
        std::puts(")");
        if (c->vendor.length)
            std::printf("  With %llu-byte parameter data\n", static_cast<unsigned long long>(c->vendor.length));
    }
}

// Accepts exactly the identifiers colour_space_name names: 0, 1, 3, 4, 9 and 11 to 24.
bool enumcs_ok(uint64_t v) { return v == 0 || v == 1 || v == 3 || v == 4 || v == 9 || (v >= 11 && v <= 24); }

int colr_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    colr_box* c = as_colr(b);
    if (!c) return JPX_E_NO_FIELD;
    uint32_t space = 0;
    int ep = ep_index(field, &space);
    switch (field) {
    case JPX_COLR_METH:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v < 1 || v > 4) return JPX_E_INVALID_ARGUMENT;
        // The method's data is released even when v equals the current method. For example,
        // setting METH to 2 on a method-2 box empties its profile.
        colr_release_method_data(env, c);
        c->meth = static_cast<uint8_t>(v);
        return 0;
    case JPX_COLR_PREC:
        if (!single(index)) return JPX_E_NO_FIELD;
        // Precedence is stored as given, with no range check.
        c->prec = static_cast<uint8_t>(v);
        return 0;
    case JPX_COLR_APPROX:
        if (!single(index)) return JPX_E_NO_FIELD;
        // Approximation accepts 0 to 4.
        if (v > 4) return JPX_E_INVALID_ARGUMENT;
        c->approx = static_cast<uint8_t>(v);
        return 0;
    case JPX_COLR_ENUMCS:
        // The enumerated space exists only under method 1; changing it drops params, since they
        // belong to the previous space.
        if (!single(index) || c->meth != 1) return JPX_E_NO_FIELD;
        if (!enumcs_ok(v)) return JPX_E_INVALID_ARGUMENT;
        jpx_table_free(env, c->params);
        c->enumcs = static_cast<uint32_t>(v);
        return 0;
    default:
        // A parameter field is settable only when enumcs is its own space. For example, a Lab
        // field on a box with enumcs 16 is JPX_E_NO_FIELD.
        if (ep < 0 || !single(index) || c->meth != 1 || c->enumcs != space) return JPX_E_NO_FIELD;
        // A table of the wrong size is replaced by one of the space's full size. For example, a
        // read Lab box with 3 parameters gets a fresh 7-entry table on its first parameter set.
        if (c->params.count != ep_count(space)) {
            jpx_table_free(env, c->params);
            jpx_table_resize(env, c->params, ep_count(space));
        }
        c->params.items[ep] = static_cast<uint32_t>(v);
        return 0;
    }
}

int colr_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    colr_box* c = as_colr(b);
    // Every field of this box holds one value, so the index is checked once up front for all of
    // them.
    if (!c || !single(index)) return JPX_E_NO_FIELD;
    uint32_t space = 0;
    int ep = ep_index(field, &space);
    switch (field) {
    case JPX_COLR_METH: return *v = c->meth, 0;
    case JPX_COLR_PREC: return *v = c->prec, 0;
    case JPX_COLR_APPROX: return *v = c->approx, 0;
    case JPX_COLR_ENUMCS: return c->meth == 1 ? (*v = c->enumcs, 0) : JPX_E_NO_FIELD;
    default:
        // A parameter reads only when the table has the exact count for the space, so a read box
        // with a short parameter list answers JPX_E_NO_FIELD.
        if (ep < 0 || c->meth != 1 || c->enumcs != space || c->params.count != ep_count(space)) return JPX_E_NO_FIELD;
        *v = c->params.items[ep];
        return 0;
    }
}

int colr_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    colr_box* c = as_colr(b);
    if (!c) return JPX_E_NO_FIELD;
    uint32_t space = 0;
    int ep = ep_index(field, &space);
    switch (field) {
    case JPX_COLR_METH:
    case JPX_COLR_PREC:
    case JPX_COLR_APPROX: return *count = 1, *width = 1, 0;
    case JPX_COLR_ENUMCS: return JPX_E_NO_FIELD;
    case JPX_COLR_PROFILE:
        if (c->meth != 2 && c->meth != 3) return JPX_E_NO_FIELD;
        return *count = c->profile.length, *width = 1, 0;
    case JPX_COLR_VENDOR_UUID:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        // The vendor UUID has either no entry or one 16-byte entry, given by has_uuid.
        return *count = c->has_uuid, *width = 16, 0;
    case JPX_COLR_VENDOR_DATA:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        return *count = c->vendor.length, *width = 1, 0;
    default:
        if (ep < 0 || c->meth != 1) return JPX_E_NO_FIELD;
        *count = (c->enumcs == space && c->params.count == ep_count(space)) ? 1 : 0;
        *width = 4;
        return 0;
    }
}

int colr_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    colr_box* c = as_colr(b);
    if (!c) return JPX_E_NO_FIELD;
    // Guards the multiplication below. Example: count 2^63 with width 2 would wrap, so it is
    // rejected before any byte is copied.
    if (width && count > UINT64_MAX / width) return JPX_E_INVALID_ARGUMENT;
    if ((count * width) != 0 && !src) return JPX_E_INVALID_ARGUMENT;
    switch (field) {
    case JPX_COLR_PROFILE:
        if (c->meth != 2 && c->meth != 3) return JPX_E_NO_FIELD;
        jpx_bytes_set(env, c->profile, src, count * width);
        return 0;
    case JPX_COLR_VENDOR_UUID:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        // At most one UUID entry exists; count 0 clears has_uuid without touching the stored
        // bytes, and count 1 copies 16 bytes in.
        if (count > 1) return JPX_E_NO_FIELD;
        if (width != 16) return JPX_E_INVALID_ARGUMENT;
        if (count == 1) std::memcpy(c->uuid, src, 16);
        c->has_uuid = static_cast<uint8_t>(count);
        return 0;
    case JPX_COLR_VENDOR_DATA:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        // Vendor data, like the profile, is taken as count * width raw bytes, whatever the entry
        // width.
        jpx_bytes_set(env, c->vendor, src, count * width);
        return 0;
    default: return JPX_E_NO_FIELD;
    }
}

int colr_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    colr_box* c = as_colr(b);
    if (!c) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_COLR_PROFILE:
        if (c->meth != 2 && c->meth != 3) return JPX_E_NO_FIELD;
        return jpx_buffer_get(env, c->profile.data, c->profile.length, 1, count, width, buffer);
    case JPX_COLR_VENDOR_UUID:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        return jpx_buffer_get(env, c->uuid, c->has_uuid, 16, count, width, buffer);
    case JPX_COLR_VENDOR_DATA:
        if (c->meth != 4) return JPX_E_NO_FIELD;
        return jpx_buffer_get(env, c->vendor.data, c->vendor.length, 1, count, width, buffer);
    default: return JPX_E_NO_FIELD;
    }
}

const jpx_type_ops colr_ops = {colr_length,  colr_render,  colr_print, colr_destroy,    nullptr,        nullptr,
                               colr_set_int, colr_get_int, colr_count, colr_set_buffer, colr_get_buffer};

jpx_box* make_colr(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // A colour specification may sit in a 'jp2h' or in a 'cgrp' box.
    if (!jpx_parent_is(parent, {T_JP2H, T_CGRP})) return nullptr;
    return jpx_make_box(env, sizeof(colr_box), JPX_KIND_FIELD, type, parent, id, colr_ops);
}

// An ICC profile of at least 132 bytes whose size field, tag table and tags lie
// inside it.
bool profile_sound(const uint8_t* p, uint64_t n)
{
    // The header occupies the first 128 bytes, followed by a 4-byte tag count, so anything under
    // 132 bytes fails at once.
    if (n < 132) return false;
    // Both the declared size (bytes 0..3) and the tag count (bytes 128..131) are read big-endian.
    uint64_t size = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    uint64_t tags = uint64_t(p[128]) << 24 | uint64_t(p[129]) << 16 | uint64_t(p[130]) << 8 | p[131];
    // The declared size must lie between 132 and the bytes held, and the 12-byte tag entries must
    // fit after byte 132. Example: size 200 allows (200 - 132) / 12 = 5 tags. The division form
    // avoids overflow.
    if (size < 132 || size > n || tags > (size - 132) / 12) return false;
    for (uint64_t i = 0; i < tags; ++i) {
        const uint8_t* e = p + 132 + 12 * i;
        uint64_t off = uint64_t(e[4]) << 24 | uint64_t(e[5]) << 16 | uint64_t(e[6]) << 8 | e[7];
        uint64_t len = uint64_t(e[8]) << 24 | uint64_t(e[9]) << 16 | uint64_t(e[10]) << 8 | e[11];
        // Each tag's offset and length must stay inside the declared size. Comparing len with size
        // - off avoids the overflow that off + len could cause.
        if (off > size || len > size - off) return false;
    }
    return true;
}

jpx_box* read_colr(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_colr(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    colr_box* c = as_colr(box);
    // The three common header bytes must be present before any method-specific parsing.
    jpx_require_content(env, r, 3);
    c->meth = static_cast<uint8_t>(bs_read_1_byte(env, r));
    c->prec = static_cast<uint8_t>(bs_read_1_byte(env, r));
    c->approx = static_cast<uint8_t>(bs_read_1_byte(env, r));
    uint64_t rest = jpx_remaining(env, r);
    if (c->meth == 1) {
        jpx_require_content(env, r, 4);
        c->enumcs = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        // rest still counts the 4 enumcs bytes, so rest - 4 cannot wrap after the check above.
        // Example: rest 11 gives one parameter and leaves 3 bytes unread.
        uint64_t n = (rest - 4) / 4;
        jpx_table_resize(env, c->params, n);
        for (uint64_t i = 0; i < n; ++i) c->params.items[i] = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    } else if (c->meth == 2 || c->meth == 3) {
        // Clears any earlier profile before the new one is allocated.
        jpx_bytes_set(env, c->profile, nullptr, 0);
        if (rest) {
            c->profile.data = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(rest)));
            c->profile.length = rest;
            bs_read_memcpy(env, r, c->profile.data, rest);
        }
        // An empty profile has null data and length 0, which fails the 132-byte test, so method 2
        // or 3 with no content ends with JPX_E_SIZE.
        if (!profile_sound(c->profile.data, c->profile.length)) JPX_ErrorExit(env, JPX_E_SIZE);
    } else if (c->meth == 4) {
        // Method 4 needs its 16-byte UUID; anything after it becomes vendor data.
        jpx_require_content(env, r, 16);
        jpx_read_uuid(env, r, c->uuid);
        c->has_uuid = 1;
        if (rest > 16) {
            c->vendor.data = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(rest - 16)));
            c->vendor.length = rest - 16;
            bs_read_memcpy(env, r, c->vendor.data, rest - 16);
        }
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'pclr'

struct pclr_box {
    jpx_box header;
    // Set limits ne to 1..1024, while read takes any 16-bit count.
    uint16_t ne;
    uint8_t npc;
    jpx_table<uint8_t> b;        // depth byte per column
    jpx_table<uint32_t> values;  // ne x npc, entry by entry
};

pclr_box* as_pclr(jpx_box* b) { return jpx_box_type(b) == T_PCLR ? reinterpret_cast<pclr_box*>(b) : nullptr; }
// Bytes per stored value: the depth (low seven bits plus one) rounded up to whole bytes. Example:
// 7 gives 8 bits, 1 byte; 37 gives 38 bits, 5 bytes.
uint64_t column_bytes(uint8_t b) { return ((b & 0x7Fu) + 1u + 7u) / 8u; }

uint64_t pclr_length(jpx_box* box)
{
    pclr_box* p = as_pclr(box);
    uint64_t per_entry = 0;
    // A column with no depth byte counts as depth byte 0, one byte, the same value render writes
    // for it.
    for (uint64_t j = 0; j < p->npc; ++j) per_entry += column_bytes(j < p->b.count ? p->b.items[j] : 0);
    // 2 bytes NE, 1 byte NPC, one depth byte per column, then every entry. Example: ne 256, npc 3,
    // depth bytes 7 give 3 + 3 + 256 * 3 = 774.
    return 3 + p->npc + uint64_t(p->ne) * per_entry;
}

void pclr_render(jpx_box* box, jpx_env* env, jpx_bs* w)
{
    pclr_box* p = as_pclr(box);
    bs_write_2_byte_big(env, w, p->ne);
    bs_write_1_byte(env, w, p->npc);
    for (uint64_t j = 0; j < p->npc; ++j) bs_write_1_byte(env, w, j < p->b.count ? p->b.items[j] : 0);
    for (uint64_t e = 0; e < p->ne; ++e)
        for (uint64_t j = 0; j < p->npc; ++j) {
            uint64_t k = e * p->npc + j;
            // Values missing from the table render as 0, so the output always has ne * npc values.
            uint32_t v = k < p->values.count ? p->values.items[k] : 0;
            uint64_t n = column_bytes(j < p->b.count ? p->b.items[j] : 0);
            // A 5-byte column writes the 32-bit value in the first four bytes and a zero last, the
            // layout read_pclr takes back.
            if (n == 5) {
                bs_write_4_byte_big(env, w, v);
                bs_write_1_byte(env, w, 0);
            } else {
                // Columns deeper than 40 bits: the value in the last four bytes, zeros
                // before (the reader keeps the low 32 bits of such a column).
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t shift = 8 * (n - 1 - i);
                    bs_write_1_byte(env, w, shift < 32 ? static_cast<uint8_t>(v >> shift) : 0);
                }
            }
        }
}

void pclr_destroy(jpx_box* box, jpx_env* env)
{
    pclr_box* p = as_pclr(box);
    jpx_table_free(env, p->b);
    jpx_table_free(env, p->values);
}

void pclr_print(jpx_box* box)
{
    pclr_box* p = as_pclr(box);
    print_head(box, "pclr");
    std::printf("Number of entries: %u\nnumber of palette columns: %u\n", p->ne, p->npc);
    std::puts("bit depth of columns:");
    // Only columns that have a depth byte are listed; the loop also stops at npc.
    for (uint64_t j = 0; j < p->npc && j < p->b.count; ++j)
        std::printf("  Column %d: %d%s\n", static_cast<int>(j), (p->b.items[j] & 0x7F) + 1,
                    (p->b.items[j] & 0x80) ? " (signed)" : "");
    std::puts("Color palette entries:");
    for (uint64_t e = 0; e < p->ne; ++e)
        for (uint64_t j = 0; j < p->npc; ++j)
            std::printf("  C[%u][%u]: %u\n", static_cast<unsigned>(e), static_cast<unsigned>(j),
                        p->values.items[e * p->npc + j]);
}

// Re-divides the value sequence into entries of npc columns (ne entries kept).
void pclr_regroup(jpx_env* env, pclr_box* p, uint8_t npc)
{
    jpx_table_resize(env, p->values, uint64_t(p->ne) * npc);
    jpx_table_resize(env, p->b, npc);
    p->npc = npc;
}

// Checks that v fits the column's depth. Unsigned depth 8 accepts 0..255. Signed depth 8 (byte
// 0x87) takes v as a 64-bit signed number and accepts -128..127.
bool value_fits(uint8_t b, uint64_t v)
{
    unsigned depth = (b & 0x7Fu) + 1u;
    if (b & 0x80) {
        auto s = static_cast<int64_t>(v);
        // At 64 bits or more the shift would be undefined, so every value is accepted; the
        // unsigned branch applies the same rule.
        if (depth >= 64) return true;
        int64_t half = int64_t(1) << (depth - 1);
        return s >= -half && s < half;
    }
    return depth >= 64 || v < (uint64_t(1) << depth);
}

int pclr_set_int(jpx_box* box, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    pclr_box* p = as_pclr(box);
    if (!p) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_PCLR_NE:
        if (!single(index)) return JPX_E_NO_FIELD;
        // The value table is sized to v * npc before ne changes, so the ne * npc entries read by
        // the accessors always exist.
        if (v < 1 || v > 1024) return JPX_E_INVALID_ARGUMENT;
        jpx_table_resize(env, p->values, v * p->npc);
        p->ne = static_cast<uint16_t>(v);
        return 0;
    case JPX_PCLR_NPC:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v < 1 || v > 255) return JPX_E_INVALID_ARGUMENT;
        // Changing the column count resizes both the value table and the depth table through
        // pclr_regroup.
        pclr_regroup(env, p, static_cast<uint8_t>(v));
        return 0;
    case JPX_PCLR_B:
        // A depth byte exists per column, so its index must be below npc.
        if (index >= p->npc) return JPX_E_NO_FIELD;
        if (v > 165) return JPX_E_INVALID_ARGUMENT;
        // Bytes above 165 are rejected and bit 0x40 is cleared before storing. Example: 70 is
        // stored as 6, and 0xA5 is kept as it is.
        p->b.items[index] = static_cast<uint8_t>(v & ~uint64_t(0x40));
        return 0;
    case JPX_PCLR_C:
        // Values form one sequence of ne * npc: index = entry * npc + column. Example: with npc 3,
        // index 7 is entry 2, column 1, checked against depth byte 1.
        if (index >= uint64_t(p->ne) * p->npc) return JPX_E_NO_FIELD;
        if (!value_fits(p->b.items[index % p->npc], v)) return JPX_E_INVALID_ARGUMENT;
        // Only the low 32 bits are stored, which is also all read_pclr keeps for any column.
        p->values.items[index] = static_cast<uint32_t>(v);
        return 0;
    default: return JPX_E_NO_FIELD;
    }
}

int pclr_get_int(jpx_box* box, uint32_t field, uint64_t index, uint64_t* v)
{
    pclr_box* p = as_pclr(box);
    if (!p) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_PCLR_NE: return single(index) ? (*v = p->ne, 0) : JPX_E_NO_FIELD;
    case JPX_PCLR_NPC: return single(index) ? (*v = p->npc, 0) : JPX_E_NO_FIELD;
    case JPX_PCLR_B: return index < p->npc ? (*v = p->b.items[index], 0) : JPX_E_NO_FIELD;
    case JPX_PCLR_C: return index < uint64_t(p->ne) * p->npc ? (*v = p->values.items[index], 0) : JPX_E_NO_FIELD;
    default: return JPX_E_NO_FIELD;
    }
}

int pclr_count(jpx_box* box, uint32_t field, uint64_t* count, uint64_t* width)
{
    pclr_box* p = as_pclr(box);
    if (!p) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_PCLR_NE: return *count = 1, *width = 2, 0;
    case JPX_PCLR_NPC: return *count = 1, *width = 1, 0;
    case JPX_PCLR_B: return *count = p->npc, *width = 1, 0;
    case JPX_PCLR_C: return *count = uint64_t(p->ne) * p->npc, *width = 4, 0;
    default: return JPX_E_NO_FIELD;
    }
}

int pclr_set_buffer(jpx_box* box, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    pclr_box* p = as_pclr(box);
    if (!p) return JPX_E_NO_FIELD;
    if (field == JPX_PCLR_B) {
        // Depth bytes come as a 1..255 byte buffer whose length becomes the column count; all
        // bytes are checked before any change.
        if (width != 1 || count < 1 || count > 255 || !src) return JPX_E_INVALID_ARGUMENT;
        for (uint64_t j = 0; j < count; ++j)
            if (src[j] > 165) return JPX_E_INVALID_ARGUMENT;
        // A different count regroups the table first, so b has count slots before the copy.
        if (count != p->npc) pclr_regroup(env, p, static_cast<uint8_t>(count));
        for (uint64_t j = 0; j < count; ++j) p->b.items[j] = static_cast<uint8_t>(src[j] & ~0x40);
        return 0;
    }
    if (field == JPX_PCLR_C) {
        // The buffer must hold exactly ne * npc entries of 4 bytes; they are copied as 32-bit
        // values in the host's byte order, with no per-column depth check.
        if (width != 4 || count != uint64_t(p->ne) * p->npc || (count && !src)) return JPX_E_INVALID_ARGUMENT;
        if (count) std::memcpy(p->values.items, src, static_cast<size_t>(count * 4));
        return 0;
    }
    return JPX_E_NO_FIELD;
}

int pclr_get_buffer(jpx_box* box, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    pclr_box* p = as_pclr(box);
    if (!p) return JPX_E_NO_FIELD;
    // Both buffers expose exactly npc depth bytes and ne * npc values, the same counts that
    // pclr_count reports.
    if (field == JPX_PCLR_B) return jpx_buffer_get(env, p->b.items, p->npc, 1, count, width, buffer);
    if (field == JPX_PCLR_C)
        return jpx_buffer_get(env, reinterpret_cast<const uint8_t*>(p->values.items), uint64_t(p->ne) * p->npc, 4,
                              count, width, buffer);
    return JPX_E_NO_FIELD;
}

const jpx_type_ops pclr_ops = {pclr_length,  pclr_render,  pclr_print, pclr_destroy,    nullptr,        nullptr,
                               pclr_set_int, pclr_get_int, pclr_count, pclr_set_buffer, pclr_get_buffer};

jpx_box* make_pclr(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // A palette is accepted only inside 'jp2h'.
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(pclr_box), JPX_KIND_FIELD, type, parent, id, pclr_ops);
}

jpx_box* read_pclr(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_pclr(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    pclr_box* p = as_pclr(box);
    // First the 3 bytes of NE and NPC, then one depth byte per column, each checked before it is
    // read.
    jpx_require_content(env, r, 3);
    uint16_t ne = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    uint8_t npc = static_cast<uint8_t>(bs_read_1_byte(env, r));
    jpx_require_content(env, r, npc);
    jpx_table_resize(env, p->b, npc);
    bs_read_memcpy(env, r, p->b.items, npc);
    uint64_t per_entry = 0;
    // Bytes one entry needs across all columns, used to require the whole entry area at once.
    // Example: depth bytes 7, 7, 15 give 1 + 1 + 2 = 4.
    for (uint64_t j = 0; j < npc; ++j) per_entry += column_bytes(p->b.items[j]);
    // Every entry must be present before the table is made.
    jpx_require_content(env, r, uint64_t(ne) * per_entry);
    // ne and npc are stored only after the content check, so a short box exits before the box
    // holds counts its tables lack.
    p->ne = ne;
    p->npc = npc;
    jpx_table_resize(env, p->values, uint64_t(ne) * npc);
    for (uint64_t e = 0; e < ne; ++e)
        for (uint64_t j = 0; j < npc; ++j) {
            uint64_t n = column_bytes(p->b.items[j]);
            uint64_t v = 0;
            // For 5-byte columns the first four bytes are the value and the fifth is read and
            // dropped.
            if (n == 5) {
                v = bs_read_4_byte_big(env, r);
                bs_read_1_byte(env, r);
            } else {
                // Other widths are read big-endian into 64 bits. Deeper columns keep their low 64
                // bits here and their low 32 bits once stored below.
                for (uint64_t i = 0; i < n; ++i) v = v << 8 | bs_read_1_byte(env, r);
            }
            p->values.items[e * npc + j] = static_cast<uint32_t>(v);
        }
    return box;
}

// ---------------------------------------------------------------------------
// 'cmap'

struct cmap_entry {
    // One entry per mapped component: component index, mapping type, palette column.
    uint16_t cmp;
    uint8_t mtyp, pcol;
};
struct cmap_box {
    jpx_box header;
    jpx_table<cmap_entry> entries;
};

cmap_box* as_cmap(jpx_box* b) { return jpx_box_type(b) == T_CMAP ? reinterpret_cast<cmap_box*>(b) : nullptr; }
// 4 bytes per entry with no count field, so the entry count is the content length divided by 4.
uint64_t cmap_length(jpx_box* b) { return 4 * as_cmap(b)->entries.count; }

void cmap_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    cmap_box* m = as_cmap(b);
    for (uint64_t i = 0; i < m->entries.count; ++i) {
        bs_write_2_byte_big(env, w, m->entries.items[i].cmp);
        bs_write_1_byte(env, w, m->entries.items[i].mtyp);
        bs_write_1_byte(env, w, m->entries.items[i].pcol);
    }
}

void cmap_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_cmap(b)->entries); }

void cmap_print(jpx_box* b)
{
    cmap_box* m = as_cmap(b);
    print_head(b, "cmap");
    std::printf("%u components mapped\n", static_cast<unsigned>(m->entries.count));
    for (uint64_t i = 0; i < m->entries.count; ++i) {
        unsigned k = static_cast<unsigned>(i);
        std::printf("CMP[%u]  = %u\nMTYP[%u] = %u\nPCOL[%u] = %u\n", k, m->entries.items[i].cmp, k,
                    m->entries.items[i].mtyp, k, m->entries.items[i].pcol);
    }
}

int cmap_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    cmap_box* m = as_cmap(b);
    if (!m) return JPX_E_NO_FIELD;
    if (field == JPX_CMAP_CMP) {
        // CMP is limited to 16383 and MTYP to 0 or 1; PCOL takes any byte. Each writes into the
        // entry chosen by jpx_table_entry_for_set at the index.
        if (v > 16383) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, m->entries, index)->cmp = static_cast<uint16_t>(v);
    } else if (field == JPX_CMAP_MTYP) {
        if (v > 1) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, m->entries, index)->mtyp = static_cast<uint8_t>(v);
    } else if (field == JPX_CMAP_PCOL) {
        jpx_table_entry_for_set(env, m->entries, index)->pcol = static_cast<uint8_t>(v);
    } else {
        return JPX_E_NO_FIELD;
    }
    return 0;
}

int cmap_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    cmap_box* m = as_cmap(b);
    // All three fields share one entry table, so the index is checked against the same count for
    // each.
    if (!m || (field != JPX_CMAP_CMP && field != JPX_CMAP_MTYP && field != JPX_CMAP_PCOL)) return JPX_E_NO_FIELD;
    if (index >= m->entries.count) return JPX_E_NO_FIELD;
    const cmap_entry& e = m->entries.items[index];
    *v = field == JPX_CMAP_CMP ? e.cmp : field == JPX_CMAP_MTYP ? e.mtyp : e.pcol;
    return 0;
}

int cmap_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    cmap_box* m = as_cmap(b);
    if (!m || (field != JPX_CMAP_CMP && field != JPX_CMAP_MTYP && field != JPX_CMAP_PCOL)) return JPX_E_NO_FIELD;
    // CMP entries are 2 bytes wide, MTYP and PCOL 1 byte, as rendered.
    return *count = m->entries.count, *width = field == JPX_CMAP_CMP ? 2 : 1, 0;
}

const jpx_type_ops cmap_ops = {cmap_length,  cmap_render,  cmap_print, cmap_destroy, nullptr, nullptr,
                               cmap_set_int, cmap_get_int, cmap_count, nullptr,      nullptr};

jpx_box* make_cmap(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Only under 'jp2h'.
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(cmap_box), JPX_KIND_FIELD, type, parent, id, cmap_ops);
}

jpx_box* read_cmap(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_cmap(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    cmap_box* m = as_cmap(box);
    // Whole 4-byte entries only; 1 to 3 trailing bytes are left unread.
    uint64_t n = jpx_remaining(env, r) / 4;
    jpx_table_resize(env, m->entries, n);
    for (uint64_t i = 0; i < n; ++i) {
        m->entries.items[i].cmp = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
        m->entries.items[i].mtyp = static_cast<uint8_t>(bs_read_1_byte(env, r));
        m->entries.items[i].pcol = static_cast<uint8_t>(bs_read_1_byte(env, r));
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'cdef'

struct cdef_entry {
    // One channel definition: channel number, type and association, each 16 bits.
    uint16_t cn, typ, asoc;
};
struct cdef_box {
    jpx_box header;
    jpx_table<cdef_entry> entries;
};

cdef_box* as_cdef(jpx_box* b) { return jpx_box_type(b) == T_CDEF ? reinterpret_cast<cdef_box*>(b) : nullptr; }
// A 2-byte entry count followed by 6 bytes per entry.
uint64_t cdef_length(jpx_box* b) { return 2 + 6 * as_cdef(b)->entries.count; }

void cdef_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    cdef_box* d = as_cdef(b);
    // The count field is written from the table's entry count, the same count cdef_length uses.
    bs_write_2_byte_big(env, w, d->entries.count);
    for (uint64_t i = 0; i < d->entries.count; ++i) {
        bs_write_2_byte_big(env, w, d->entries.items[i].cn);
        bs_write_2_byte_big(env, w, d->entries.items[i].typ);
        bs_write_2_byte_big(env, w, d->entries.items[i].asoc);
    }
}

void cdef_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_cdef(b)->entries); }

void cdef_print(jpx_box* b)
{
    cdef_box* d = as_cdef(b);
    print_head(b, "cdef");
    std::printf("%u channels defined\n", static_cast<unsigned>(d->entries.count));
    for (uint64_t i = 0; i < d->entries.count; ++i) {
        unsigned k = static_cast<unsigned>(i);
        std::printf("CMP[%u]  = %u\nMTYP[%u] = %u\nPCOL[%u] = %u\n", k, d->entries.items[i].cn, k,
                    d->entries.items[i].typ, k, d->entries.items[i].asoc);
    }
}

int cdef_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    cdef_box* d = as_cdef(b);
    if (!d) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_CDEF_N:
        if (!single(index)) return JPX_E_NO_FIELD;
        // N is 1..65535 and resizes the entry table, so N cannot be set apart from the entries it
        // describes.
        if (v == 0 || v > 0xFFFF) return JPX_E_INVALID_ARGUMENT;
        jpx_table_resize(env, d->entries, v);
        return 0;
    case JPX_CDEF_CN: jpx_table_entry_for_set(env, d->entries, index)->cn = static_cast<uint16_t>(v); return 0;
    case JPX_CDEF_TYP:
        // Channel type accepts only 0, 1, 2 and 65535; CN and ASOC take any 16-bit value.
        if (v != 0 && v != 1 && v != 2 && v != 65535) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, d->entries, index)->typ = static_cast<uint16_t>(v);
        return 0;
    case JPX_CDEF_ASOC: jpx_table_entry_for_set(env, d->entries, index)->asoc = static_cast<uint16_t>(v); return 0;
    default: return JPX_E_NO_FIELD;
    }
}

int cdef_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    cdef_box* d = as_cdef(b);
    if (!d) return JPX_E_NO_FIELD;
    // N is not stored separately; it reports the entry count of the table.
    if (field == JPX_CDEF_N) return single(index) ? (*v = d->entries.count, 0) : JPX_E_NO_FIELD;
    if (field != JPX_CDEF_CN && field != JPX_CDEF_TYP && field != JPX_CDEF_ASOC) return JPX_E_NO_FIELD;
    if (index >= d->entries.count) return JPX_E_NO_FIELD;
    const cdef_entry& e = d->entries.items[index];
    *v = field == JPX_CDEF_CN ? e.cn : field == JPX_CDEF_TYP ? e.typ : e.asoc;
    return 0;
}

int cdef_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    cdef_box* d = as_cdef(b);
    if (!d) return JPX_E_NO_FIELD;
    if (field == JPX_CDEF_N) return *count = 1, *width = 2, 0;
    if (field == JPX_CDEF_CN || field == JPX_CDEF_TYP || field == JPX_CDEF_ASOC)
        return *count = d->entries.count, *width = 2, 0;
    return JPX_E_NO_FIELD;
}

const jpx_type_ops cdef_ops = {cdef_length,  cdef_render,  cdef_print, cdef_destroy, nullptr, nullptr,
                               cdef_set_int, cdef_get_int, cdef_count, nullptr,      nullptr};

jpx_box* make_cdef(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(cdef_box), JPX_KIND_FIELD, type, parent, id, cdef_ops);
}

jpx_box* read_cdef(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_cdef(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    cdef_box* d = as_cdef(box);
    // Both the count and then count * 6 bytes are required before the table is sized.
    jpx_require_content(env, r, 2);
    uint64_t n = bs_read_2_byte_big(env, r);
    jpx_require_content(env, r, 6 * n);
    jpx_table_resize(env, d->entries, n);
    for (uint64_t i = 0; i < n; ++i) {
        d->entries.items[i].cn = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
        d->entries.items[i].typ = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
        d->entries.items[i].asoc = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'resc' and 'resd'

struct res_box {
    jpx_box header;
    // Numerators and denominators are 16-bit, and set accepts only 1..65535.
    uint16_t vn, vd, hn, hd;
    uint8_t ve, he;  // signed exponents, stored as bytes
};

// Capture and display resolution share this struct and all of its functions.
res_box* as_res(jpx_box* b)
{
    uint32_t t = jpx_box_type(b);
    return (t == T_RESC || t == T_RESD) ? reinterpret_cast<res_box*>(b) : nullptr;
}
uint64_t res_length(jpx_box*) { return 10; }

void res_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    res_box* r = as_res(b);
    bs_write_2_byte_big(env, w, r->vn);
    bs_write_2_byte_big(env, w, r->vd);
    bs_write_2_byte_big(env, w, r->hn);
    bs_write_2_byte_big(env, w, r->hd);
    bs_write_1_byte(env, w, r->ve);
    bs_write_1_byte(env, w, r->he);
}

void res_print(jpx_box* b)
{
    res_box* r = as_res(b);
    // The type code is printed, not a fixed name, because the same print serves 'resc' and 'resd'.
    print_code(jpx_box_type(b));
    std::printf(" box length %llu\n", static_cast<unsigned long long>(b->ops.box_length(b)));
    std::printf("Vertical resolution numerator: %u\nVertical resolution denominator: %u\n", r->vn, r->vd);
    std::printf("Horizontal resolution numerator: %u\nHorizontal resolution denominator: %u\n", r->hn, r->hd);
    std::printf("Vertical resolution exponent: %u\nHorizontal resolution exponent: %u\n", r->ve, r->he);
}

int res_set_int(jpx_box* b, jpx_env*, uint32_t field, uint64_t index, uint64_t v)
{
    res_box* r = as_res(b);
    if (!r) return JPX_E_NO_FIELD;
    // The field selects one of the four 16-bit slots or, below, one of the two exponent bytes;
    // neither match means an unknown field.
    uint16_t* fraction = field == JPX_RES_VN   ? &r->vn
                         : field == JPX_RES_VD ? &r->vd
                         : field == JPX_RES_HN ? &r->hn
                         : field == JPX_RES_HD ? &r->hd
                                               : nullptr;
    uint8_t* exponent = field == JPX_RES_VE ? &r->ve : field == JPX_RES_HE ? &r->he : nullptr;
    if (!fraction && !exponent) return JPX_E_NO_FIELD;
    if (!single(index)) return JPX_E_NO_FIELD;
    if (fraction) {
        if (v < 1 || v > 65535) return JPX_E_INVALID_ARGUMENT;
        *fraction = static_cast<uint16_t>(v);
    } else {
        // v is taken as signed and must lie in -128..127, then stored as its byte. Example: -3 is
        // stored as 253.
        auto s = static_cast<int64_t>(v);
        if (s < -128 || s > 127) return JPX_E_INVALID_ARGUMENT;
        *exponent = static_cast<uint8_t>(s);
    }
    return 0;
}

int res_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    res_box* r = as_res(b);
    if (!r) return JPX_E_NO_FIELD;
    uint64_t value;
    switch (field) {
    case JPX_RES_VN: value = r->vn; break;
    case JPX_RES_VD: value = r->vd; break;
    case JPX_RES_HN: value = r->hn; break;
    case JPX_RES_HD: value = r->hd; break;
    // Exponents come back as the unsigned stored byte, so a set of -3 reads back as 253.
    case JPX_RES_VE: value = r->ve; break;
    case JPX_RES_HE: value = r->he; break;
    default: return JPX_E_NO_FIELD;
    }
    if (!single(index)) return JPX_E_NO_FIELD;
    *v = value;
    return 0;
}

int res_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    if (!as_res(b)) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_RES_VN:
    case JPX_RES_VD:
    case JPX_RES_HN:
    case JPX_RES_HD: return *count = 1, *width = 2, 0;
    case JPX_RES_VE:
    case JPX_RES_HE: return *count = 1, *width = 1, 0;
    default: return JPX_E_NO_FIELD;
    }
}

const jpx_type_ops res_ops = {res_length,  res_render,  res_print, nullptr, nullptr, nullptr,
                              res_set_int, res_get_int, res_count, nullptr, nullptr};

jpx_box* make_res(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Resolution boxes are accepted only inside a 'res ' super box.
    if (!jpx_parent_is(parent, {T_RES})) return nullptr;
    return jpx_make_box(env, sizeof(res_box), JPX_KIND_FIELD, type, parent, id, res_ops);
}

jpx_box* read_res(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_res(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    // The whole 10 bytes must be present before any field is read.
    jpx_require_content(env, r, 10);
    res_box* x = as_res(box);
    x->vn = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    x->vd = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    x->hn = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    x->hd = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    x->ve = static_cast<uint8_t>(bs_read_1_byte(env, r));
    x->he = static_cast<uint8_t>(bs_read_1_byte(env, r));
    return box;
}

// ---------------------------------------------------------------------------
// 'ulst'

struct uuid16 {
    // A UUID held as raw bytes so it can be a table element.
    uint8_t b[16];
};
struct ulst_box {
    jpx_box header;
    jpx_table<uuid16> ids;
};

ulst_box* as_ulst(jpx_box* b) { return jpx_box_type(b) == T_ULST ? reinterpret_cast<ulst_box*>(b) : nullptr; }
// A 2-byte count followed by 16 bytes per UUID.
uint64_t ulst_length(jpx_box* b) { return 2 + 16 * as_ulst(b)->ids.count; }

void ulst_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    ulst_box* u = as_ulst(b);
    bs_write_2_byte_big(env, w, u->ids.count);
    for (uint64_t i = 0; i < u->ids.count; ++i) jpx_render_uuid(env, w, u->ids.items[i].b);
}

void ulst_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_ulst(b)->ids); }

void ulst_print(jpx_box* b)
{
    ulst_box* u = as_ulst(b);
    print_head(b, "ulst");
    std::printf("UUID count: %u\n", static_cast<unsigned>(u->ids.count));
    for (uint64_t i = 0; i < u->ids.count; ++i) {
        std::printf("UUID[%u]:", static_cast<unsigned>(i));
        jpx_print_uuid(u->ids.items[i].b);
        std::putchar('\n');
    }
}

int ulst_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    ulst_box* u = as_ulst(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_ULST_NU) {
        if (!single(index)) return JPX_E_NO_FIELD;
        // Only the low 16 bits of v size the table. Example: 65537 resizes it to 1 entry.
        jpx_table_resize(env, u->ids, v & 0xFFFF);
        return 0;
    }
    // The identifiers cannot be read or set as integers: an index up to the count answers
    // JPX_E_INVALID_ARGUMENT and a larger one JPX_E_NO_FIELD; they go through the buffer
    // functions.
    if (field == JPX_ULST_ID) return index > u->ids.count ? JPX_E_NO_FIELD : JPX_E_INVALID_ARGUMENT;
    return JPX_E_NO_FIELD;
}

int ulst_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    ulst_box* u = as_ulst(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_ULST_NU) return single(index) ? (*v = u->ids.count, 0) : JPX_E_NO_FIELD;
    if (field == JPX_ULST_ID) return index > u->ids.count ? JPX_E_NO_FIELD : JPX_E_INVALID_ARGUMENT;
    return JPX_E_NO_FIELD;
}

int ulst_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    ulst_box* u = as_ulst(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_ULST_NU) return *count = 1, *width = 2, 0;
    if (field == JPX_ULST_ID) return *count = u->ids.count, *width = 16, 0;
    return JPX_E_NO_FIELD;
}

int ulst_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    ulst_box* u = as_ulst(b);
    if (!u || field != JPX_ULST_ID) return JPX_E_NO_FIELD;
    // Identifiers are replaced as a whole through jpx_table_set_buffer.
    return jpx_table_set_buffer(env, u->ids, count, width, src, 0xFFFF);
}

int ulst_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    ulst_box* u = as_ulst(b);
    if (!u || field != JPX_ULST_ID) return JPX_E_NO_FIELD;
    return jpx_table_get_buffer(env, u->ids, count, width, buffer);
}

const jpx_type_ops ulst_ops = {ulst_length,  ulst_render,  ulst_print, ulst_destroy,    nullptr,        nullptr,
                               ulst_set_int, ulst_get_int, ulst_count, ulst_set_buffer, ulst_get_buffer};

jpx_box* make_ulst(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {T_UINF})) return nullptr;
    return jpx_make_box(env, sizeof(ulst_box), JPX_KIND_FIELD, type, parent, id, ulst_ops);
}

jpx_box* read_ulst(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_ulst(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    ulst_box* u = as_ulst(box);
    jpx_require_content(env, r, 2);
    uint64_t n = bs_read_2_byte_big(env, r);
    // All count * 16 bytes are required before the table is sized.
    jpx_require_content(env, r, 16 * n);
    jpx_table_resize(env, u->ids, n);
    for (uint64_t i = 0; i < n; ++i) jpx_read_uuid(env, r, u->ids.items[i].b);
    return box;
}

// ---------------------------------------------------------------------------
// 'url '

struct url_box {
    jpx_box header;
    // The location bytes following the 4 version and flag bytes.
    jpx_payload location;
};

url_box* as_url(jpx_box* b)
{
    // The kind is checked as well as the type: a 'url ' under another parent is built as a basic
    // box and must not be cast to this struct.
    return jpx_box_type(b) == T_URL && b->kind == JPX_KIND_FIELD ? reinterpret_cast<url_box*>(b) : nullptr;
}
// 4 bytes of version and flags plus the location bytes.
uint64_t url_length(jpx_box* b) { return 4 + as_url(b)->location.length; }

void url_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    bs_write_4_byte_big(env, w, 0);  // version and flags
    jpx_payload_render(&as_url(b)->location, env, w);
}

void url_destroy(jpx_box* b, jpx_env* env) { jpx_payload_destroy(&as_url(b)->location, env); }

void url_print(jpx_box* b)
{
    print_head(b, "url_");
    std::printf("version: %u\nflag: %u\nURL of length %llu\n", 0u, 0u,
                static_cast<unsigned long long>(as_url(b)->location.length));
}

int url_set_int(jpx_box* b, jpx_env*, uint32_t field, uint64_t index, uint64_t v)
{
    if (!as_url(b) || (field != JPX_URL_VERS && field != JPX_URL_FLAG)) return JPX_E_NO_FIELD;
    if (!single(index)) return JPX_E_NO_FIELD;
    // Version and flag are not stored and always render as 0. A value is accepted only when its
    // low byte is 0, so 0 and 256 both succeed and change nothing.
    return (v & 0xFF) ? JPX_E_INVALID_ARGUMENT : 0;
}

int url_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    if (!as_url(b) || (field != JPX_URL_VERS && field != JPX_URL_FLAG) || !single(index)) return JPX_E_NO_FIELD;
    *v = 0;
    return 0;
}

int url_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    url_box* u = as_url(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_URL_VERS) return *count = 1, *width = 1, 0;
    // Version is 1 byte and flags 3 bytes, together the 4 bytes that url_render writes.
    if (field == JPX_URL_FLAG) return *count = 1, *width = 3, 0;
    if (field == JPX_URL_LOC) return *count = u->location.length, *width = 1, 0;
    return JPX_E_NO_FIELD;
}

int url_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    url_box* u = as_url(b);
    if (!u || field != JPX_URL_LOC) return JPX_E_NO_FIELD;
    // Same overflow and null checks as colr_set_buffer before count * width bytes are taken.
    if (width && count > UINT64_MAX / width) return JPX_E_INVALID_ARGUMENT;
    if ((count * width) != 0 && !src) return JPX_E_INVALID_ARGUMENT;
    jpx_payload_set(&u->location, env, src, count * width);
    return 0;
}

int url_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    url_box* u = as_url(b);
    if (!u || field != JPX_URL_LOC) return JPX_E_NO_FIELD;
    return jpx_payload_get(&u->location, env, count, width, buffer, JPX_E_SIZE);
}

const jpx_type_ops url_ops = {url_length,  url_render,  url_print, url_destroy,    nullptr,       nullptr,
                              url_set_int, url_get_int, url_count, url_set_buffer, url_get_buffer};

jpx_box* make_url(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // A URL box is built as such only inside 'uinf' or 'dtbl'.
    if (!jpx_parent_is(parent, {T_UINF, T_DTBL})) return nullptr;
    return jpx_make_box(env, sizeof(url_box), JPX_KIND_FIELD, type, parent, id, url_ops);
}

jpx_box* read_url(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_url(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    jpx_require_content(env, r, 4);
    // The version and flag bytes are read and dropped, since render always writes zeros.
    bs_read_4_byte_big(env, r);
    jpx_read_basic_box_data(env, r, &as_url(box)->location);
    return box;
}

// ---------------------------------------------------------------------------
// 'uuid'

jpx_basic_box* as_uuid(jpx_box* b)
{
    // Only a box built by make_uuid (payload kind) qualifies; a 'uuid' that fell back to a basic
    // box gets none of these fields.
    return jpx_box_type(b) == T_UUID && b->kind == JPX_KIND_PAYLOAD ? reinterpret_cast<jpx_basic_box*>(b) : nullptr;
}

void uuid_print(jpx_box* b)
{
    jpx_basic_box* u = as_uuid(b);
    print_head(b, "uuid");
    std::printf("UUID:");
    jpx_print_uuid(u->uuid);
    std::printf("\ndata of length %llu\n", static_cast<unsigned long long>(u->payload.length));
}

int uuid_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    jpx_basic_box* u = as_uuid(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_UUID_ID) return *count = 1, *width = 16, 0;
    // JPX_UUID_DATA and the generic payload field report the same payload length.
    if (field == JPX_UUID_DATA || field == JPX_FIELD_PAYLOAD) return *count = u->payload.length, *width = 1, 0;
    return JPX_E_NO_FIELD;
}

int uuid_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    jpx_basic_box* u = as_uuid(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_UUID_ID) {
        // The ID field needs exactly one 16-byte entry and a source.
        if (count != 1 || width != 16 || !src) return JPX_E_INVALID_ARGUMENT;
        std::memcpy(u->uuid, src, 16);
        return 0;
    }
    // Data and payload writes both go to the generic payload field, so they change the same bytes.
    if (field == JPX_UUID_DATA || field == JPX_FIELD_PAYLOAD)
        return jpx_basic_set_buffer_field(b, env, JPX_FIELD_PAYLOAD, count, width, src);
    return JPX_E_NO_FIELD;
}

int uuid_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    jpx_basic_box* u = as_uuid(b);
    if (!u) return JPX_E_NO_FIELD;
    if (field == JPX_UUID_ID) return jpx_buffer_get(env, u->uuid, 1, 16, count, width, buffer);
    if (field == JPX_UUID_DATA) return jpx_payload_get(&u->payload, env, count, width, buffer, JPX_E_SIZE);
    if (field == JPX_FIELD_PAYLOAD) return jpx_basic_get_buffer_field(b, env, field, count, width, buffer);
    return JPX_E_NO_FIELD;
}

// Length, render and destroy come from the basic-box functions; print and the field functions are
// the 'uuid' ones.
const jpx_type_ops uuid_ops = {jpx_basic_length, jpx_basic_render, uuid_print,     jpx_basic_destroy,
                               nullptr,          nullptr,          nullptr,        nullptr,
                               uuid_count,       uuid_set_buffer,  uuid_get_buffer};

jpx_box* make_uuid(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Only a direct child of the root is built as a UUID box.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_box(env, sizeof(jpx_basic_box), JPX_KIND_PAYLOAD, type, parent, id, uuid_ops);
}

jpx_box* read_uuid(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_uuid(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    // The 16 UUID bytes must be present; everything after them becomes the payload.
    jpx_require_content(env, r, 16);
    jpx_read_uuid(env, r, as_uuid(box)->uuid);
    jpx_read_basic_box_data(env, r, &as_uuid(box)->payload);
    return box;
}

// ---------------------------------------------------------------------------
// Super boxes and payload boxes of the JP2 format.

jpx_box* make_root_super(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Used for 'jp2h' and 'uinf', both accepted only under the root.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_super_box(env, type, parent, id);
}

jpx_box* make_res_super(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // A 'res ' super box is accepted only inside 'jp2h'.
    if (!jpx_parent_is(parent, {T_JP2H})) return nullptr;
    return jpx_make_super_box(env, type, parent, id);
}

jpx_box* make_root_payload(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Used for 'jp2c', 'jp2i' and 'xml ', kept as opaque payloads under the root.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_basic_box(env, type, parent, id);
}

}  // namespace

// Shared reader for super and payload boxes. On a refused parent it falls back to the basic box.
// Otherwise it reads the children of a super box, or copies the content into the payload of any
// other kind.
jpx_box* jpx_read_with_make(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id,
                            jpx_box* (*make)(jpx_env*, uint32_t, jpx_box*, uint32_t), uint32_t kind)
{
    jpx_box* box = make(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    if (kind == JPX_KIND_SUPER)
        jpx_read_children(env, box, r, last_id);
    else
        jpx_read_basic_box_data(env, r, jpx_payload_of(box));
    return box;
}

namespace {

jpx_box* read_root_super(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_root_super, JPX_KIND_SUPER);
}
jpx_box* read_res_super(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_res_super, JPX_KIND_SUPER);
}
jpx_box* read_root_payload(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_root_payload, JPX_KIND_PAYLOAD);
}

}  // namespace

// Answers true and fills the make/read pair for each type this file handles, and false for any
// other type.
bool jpx_jp2_family(uint32_t type, jpx_family* f)
{
    switch (type) {
    case T_SIGNATURE: *f = {make_signature, read_signature}; return true;
    case T_FTYP: *f = {make_ftyp, read_ftyp}; return true;
    case T_JP2H:
    // 'jp2h' and 'uinf' share one pair: super boxes accepted only under the root.
    case T_UINF: *f = {make_root_super, read_root_super}; return true;
    case T_RES: *f = {make_res_super, read_res_super}; return true;
    case T_IHDR: *f = {make_ihdr, read_ihdr}; return true;
    case T_BPCC: *f = {make_bpcc, read_bpcc}; return true;
    case T_COLR: *f = {make_colr, read_colr}; return true;
    case T_PCLR: *f = {make_pclr, read_pclr}; return true;
    case T_CMAP: *f = {make_cmap, read_cmap}; return true;
    case T_CDEF: *f = {make_cdef, read_cdef}; return true;
    case T_RESC:
    case T_RESD: *f = {make_res, read_res}; return true;
    case T_ULST: *f = {make_ulst, read_ulst}; return true;
    case T_URL: *f = {make_url, read_url}; return true;
    case T_UUID: *f = {make_uuid, read_uuid}; return true;
    // These three types have no fields of their own and are kept as payload boxes.
    case jpx_fourcc("jp2c"):
    case jpx_fourcc("jp2i"):
    case jpx_fourcc("xml "): *f = {make_root_payload, read_root_payload}; return true;
    default: return false;
    }
}

uint64_t jpx_remaining(jpx_env* env, jpx_bs* r)
{
    uint64_t pos = bs_get_current_position(env, r), limit = bs_get_current_read_limit(env, r);
    // A position at or past the limit counts as nothing left rather than wrapping to a huge count.
    return limit > pos ? limit - pos : 0;
}

void jpx_require_content(jpx_env* env, jpx_bs* r, uint64_t n)
{
    // Every length check in the readers goes through here, so a short box ends the read with
    // JPX_E_SIZE before any byte past its end is read.
    if (jpx_remaining(env, r) < n) JPX_ErrorExit(env, JPX_E_SIZE);
}

}  // namespace qxj2k
