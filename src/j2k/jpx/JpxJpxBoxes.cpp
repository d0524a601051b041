// Box families of ISO/IEC 15444-2 Annex M that are not part of the JP2 format:
// composition, compositing layers, association and labels, fragment and data
// references, codestream registration, opacity, regions of interest and reader
// requirements.
#include <cstdio>
#include <cstring>

#include "j2k/jpx/JpxBoxTypes.h"
#include "j2k/jpx/JpxTable.h"

namespace qxj2k {

namespace {

// Four-character type codes, built once with jpx_fourcc. jpx_jpx_family switches on them and the
// make functions compare parents against them. T_JP2H is used only as an allowed parent of 'roid'.
constexpr uint32_t T_JPCH = jpx_fourcc("jpch"), T_JPLH = jpx_fourcc("jplh"), T_COMP = jpx_fourcc("comp"),
                   T_FTBL = jpx_fourcc("ftbl"), T_DREP = jpx_fourcc("drep"), T_ASOC = jpx_fourcc("asoc"),
                   T_CGRP = jpx_fourcc("cgrp"), T_CREF = jpx_fourcc("cref"), T_DTBL = jpx_fourcc("dtbl"),
                   T_COPT = jpx_fourcc("copt"), T_INST = jpx_fourcc("inst"), T_FLST = jpx_fourcc("flst"),
                   T_CREG = jpx_fourcc("creg"), T_OPCT = jpx_fourcc("opct"), T_NLST = jpx_fourcc("nlst"),
                   T_ROID = jpx_fourcc("roid"), T_RREQ = jpx_fourcc("rreq"), T_JP2H = jpx_fourcc("jp2h");

// Scalar fields hold exactly one value. Every set and get of a scalar therefore accepts only index
// 0 and answers JPX_E_NO_FIELD for any other index, for example index 1 on the 'copt' HEIGHT
// field.
bool single(uint64_t index) { return index == 0; }

// Prints the common header line. The length comes through the box's own ops table, so it is the
// same payload size the render path is measured against.
void print_head(jpx_box* box, const char* name)
{
    std::printf("%s box length %llu\n", name, static_cast<unsigned long long>(box->ops.box_length(box)));
}

// Checked downcast: it yields the typed struct only when both the four-character type and the kind
// JPX_KIND_FIELD match, and nullptr otherwise. Set, get and count test that result and answer
// JPX_E_NO_FIELD. Length, render, print and destroy use it without a test, so they rely on being
// reached only through the ops table that the matching make function installs. Each struct below
// starts with its jpx_box header, which the reinterpret_cast relies on.
template <class T> T* as(jpx_box* b, uint32_t type)
{
    return jpx_box_type(b) == type && b->kind == JPX_KIND_FIELD ? reinterpret_cast<T*>(b) : nullptr;
}

// ---------------------------------------------------------------------------
// 'copt'

struct copt_box {
    jpx_box header;
    // Size of the rendered result; each is written as a 4-byte big-endian value.
    uint32_t height, width;
    // Repetition count. copt_print shows 255 as infinite and any other value as a plain number.
    uint8_t loop;
};

copt_box* as_copt(jpx_box* b) { return as<copt_box>(b, T_COPT); }
// Fixed payload of 4 + 4 + 1 = 9 bytes, matching what copt_render writes and read_copt consumes.
uint64_t copt_length(jpx_box*) { return 9; }

// Writes height, width and loop in the same order that read_copt reads them back.
void copt_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    copt_box* c = as_copt(b);
    bs_write_4_byte_big(env, w, c->height);
    bs_write_4_byte_big(env, w, c->width);
    bs_write_1_byte(env, w, c->loop);
}

void copt_print(jpx_box* b)
{
    copt_box* c = as_copt(b);
    print_head(b, "copt");
    std::printf("Rendered result HEIGHT: %u\nRendered result WIDTH:  %u\n", c->height, c->width);
    if (c->loop == 255)
        std::puts("Repetition count: infinite");
    else
        std::printf("Repetition count: %u\n", c->loop);
}

// Height and width take any 32-bit value and loop any 8-bit value. A larger value is rejected with
// JPX_E_INVALID_ARGUMENT before anything changes, so 256 for LOOP leaves the old count in place.
// Unknown fields and indexes other than 0 give JPX_E_NO_FIELD.
int copt_set_int(jpx_box* b, jpx_env*, uint32_t field, uint64_t index, uint64_t v)
{
    copt_box* c = as_copt(b);
    if (!c || (field != JPX_COPT_HEIGHT && field != JPX_COPT_WIDTH && field != JPX_COPT_LOOP)) return JPX_E_NO_FIELD;
    if (!single(index)) return JPX_E_NO_FIELD;
    if (field == JPX_COPT_LOOP) {
        if (v >= 256) return JPX_E_INVALID_ARGUMENT;
        c->loop = static_cast<uint8_t>(v);
        return 0;
    }
    if (v > 0xFFFFFFFFull) return JPX_E_INVALID_ARGUMENT;
    (field == JPX_COPT_HEIGHT ? c->height : c->width) = static_cast<uint32_t>(v);
    return 0;
}

int copt_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    copt_box* c = as_copt(b);
    if (!c || !single(index)) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_COPT_HEIGHT: return *v = c->height, 0;
    case JPX_COPT_WIDTH: return *v = c->width, 0;
    case JPX_COPT_LOOP: return *v = c->loop, 0;
    default: return JPX_E_NO_FIELD;
    }
}

// Reports one element per field with its byte width: 4 for height and width, 1 for loop. These are
// the same widths copt_render writes.
int copt_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    if (!as_copt(b)) return JPX_E_NO_FIELD;
    if (field == JPX_COPT_HEIGHT || field == JPX_COPT_WIDTH) return *count = 1, *width = 4, 0;
    if (field == JPX_COPT_LOOP) return *count = 1, *width = 1, 0;
    return JPX_E_NO_FIELD;
}

// Slot order follows jpx_type_ops, as the other tables in this file show: length, render, print,
// destroy, find by id, find by type, set int, get int, count, set buffer, get buffer. 'copt' owns
// no table, children or buffer fields, so those slots stay null.
const jpx_type_ops copt_ops = {copt_length,  copt_render,  copt_print, nullptr, nullptr, nullptr,
                               copt_set_int, copt_get_int, copt_count, nullptr, nullptr};

// Shared factory for 'copt', 'inst' and 'flst', which may sit only directly inside a 'comp' box.
// Under any other parent it returns nullptr, and the read functions then fall back to
// jpx_read_basic_box.
jpx_box* make_comp_field(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id, uint64_t size,
                         const jpx_type_ops& ops)
{
    if (!jpx_parent_is(parent, {T_COMP})) return nullptr;
    return jpx_make_box(env, size, JPX_KIND_FIELD, type, parent, id, ops);
}

jpx_box* make_copt(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return make_comp_field(env, type, parent, id, sizeof(copt_box), copt_ops);
}

// The new box takes its id from *last_id. When the parent check fails, the stream goes to
// jpx_read_basic_box instead, so the fields below are not parsed. On success the 9 payload bytes
// are read in render order.
jpx_box* read_copt(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_copt(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    copt_box* c = as_copt(box);
    c->height = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    c->width = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    c->loop = static_cast<uint8_t>(bs_read_1_byte(env, r));
    return box;
}

// ---------------------------------------------------------------------------
// 'inst'

struct inst_entry {
    // Offset of the layer, present on disk only when Ityp has bit value 1 set.
    uint32_t xo, yo, width, height;
    // Persistence flag. On disk it is the top bit of the word that also carries life.
    uint8_t persist;
    // life has only 31 usable bits because persist takes bit 31 of the same rendered word.
    uint32_t life, next_use;
    // Cropping rectangle, present on disk only when Ityp has bit value 32 set.
    uint32_t xc, yc, wc, hc;
};

// Ityp selects which parts each entry carries on disk. rept and tick are scalars written before
// the entries.
struct inst_box {
    jpx_box header;
    uint16_t ityp, rept;
    uint32_t tick;
    jpx_table<inst_entry> entries;
};

inst_box* as_inst(jpx_box* b) { return as<inst_box>(b, T_INST); }

// Bytes per instruction for a given Ityp: 8 for offsets (bit value 1), 8 for size (2), 8 for
// persistence, life and next use (8), and 16 for cropping (32). For example, Ityp 11 (1 | 2 | 8)
// gives 24 bytes, and Ityp 43 adds 16 more for 40. Other bits add nothing.
uint64_t inst_size(uint16_t ityp)
{
    return 8 * uint64_t((ityp & 1) != 0) + 8 * uint64_t((ityp & 2) != 0) + 8 * uint64_t((ityp & 8) != 0) +
           16 * uint64_t((ityp & 32) != 0);
}

// Values an entry keeps for every part its Ityp leaves out. Offsets, life, next use and crop
// origin are zero; width, height, crop width and crop height are all ones; persist is set.
void inst_defaults(inst_entry* e)
{
    *e = inst_entry{};
    e->width = e->height = 0xFFFFFFFFu;
    e->persist = 1;
    e->wc = e->hc = 0xFFFFFFFFu;
}

// 8 bytes of Ityp, Rept and Tick, plus one fixed-size record per entry. With Ityp 11 and 2 entries
// that is 8 + 2 * 24 = 56. When the record size is 0 the result is 8 whatever the entry count,
// matching the early return in inst_render.
uint64_t inst_length(jpx_box* b)
{
    inst_box* i = as_inst(b);
    return 8 + i->entries.count * inst_size(i->ityp);
}

// Writes the 8-byte head, then each entry's parts in a fixed order: offsets, size, persistence,
// crop. Any part whose Ityp bit is clear is skipped, so the bytes written follow the same terms
// that inst_size adds up.
void inst_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    inst_box* i = as_inst(b);
    bs_write_2_byte_big(env, w, i->ityp);
    bs_write_2_byte_big(env, w, i->rept);
    bs_write_4_byte_big(env, w, i->tick);
    // With no part selected, entries have no bytes on disk, so the entry loop is skipped.
    if (inst_size(i->ityp) == 0) return;
    for (uint64_t k = 0; k < i->entries.count; ++k) {
        const inst_entry& e = i->entries.items[k];
        if (i->ityp & 1) bs_write_4_byte_big(env, w, e.xo), bs_write_4_byte_big(env, w, e.yo);
        if (i->ityp & 2) bs_write_4_byte_big(env, w, e.width), bs_write_4_byte_big(env, w, e.height);
        if (i->ityp & 8) {
            // Packs persist into bit 31 above the low 31 bits of life; life 10 with persist set is
            // written as 0x8000000A. The mask keeps a large life from overwriting the flag bit.
            bs_write_4_byte_big(env, w, (e.life & 0x7FFFFFFFu) | (e.persist ? 0x80000000u : 0));
            bs_write_4_byte_big(env, w, e.next_use);
        }
        if (i->ityp & 32) {
            bs_write_4_byte_big(env, w, e.xc);
            bs_write_4_byte_big(env, w, e.yc);
            bs_write_4_byte_big(env, w, e.wc);
            bs_write_4_byte_big(env, w, e.hc);
        }
    }
}

// Releases the entry table, the only storage 'inst' holds outside its own struct.
void inst_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_inst(b)->entries); }

// Lists the selected parts, then prints for each entry only the parts Ityp selects. Values filled
// in by inst_defaults for absent parts are not shown.
void inst_print(jpx_box* b)
{
    inst_box* i = as_inst(b);
    print_head(b, "inst");
    std::printf("Ityp includes: ");
    if (i->ityp == 0) std::printf("no instructions");
    if (i->ityp & 1) std::printf("offsets ");
    if (i->ityp & 2) std::printf("scaling ");
    if (i->ityp & 8) std::printf("persistence ");
    if (i->ityp & 32) std::printf("cropping");
    std::putchar('\n');
    for (uint64_t k = 0; k < i->entries.count; ++k) {
        const inst_entry& e = i->entries.items[k];
        std::printf("INST[%u]:\n", static_cast<unsigned>(k));
        if (i->ityp & 1) std::printf("  XO=%u YO=%u\n", e.xo, e.yo);
        if (i->ityp & 2) std::printf("  WIDTH=%u HEIGHT=%u\n", e.width, e.height);
        if (i->ityp & 8)
            std::printf("  PERSIST=%s LIFE=%u NEXT-USE=%u\n", e.persist ? "yes" : "no", e.life, e.next_use);
        if (i->ityp & 32) std::printf("  XC=%u YC=%u WC=%u HC=%u\n", e.xc, e.yc, e.wc, e.hc);
    }
}

// Maps a field id to the matching 32-bit member of an entry. PERSIST is a one-byte member and has
// no case here, and any id without a case gives nullptr.
uint32_t* inst_field(inst_entry* e, uint32_t field)
{
    switch (field) {
    case JPX_INST_XO: return &e->xo;
    case JPX_INST_YO: return &e->yo;
    case JPX_INST_WIDTH: return &e->width;
    case JPX_INST_HEIGHT: return &e->height;
    case JPX_INST_LIFE: return &e->life;
    case JPX_INST_NEXT_USE: return &e->next_use;
    case JPX_INST_XC: return &e->xc;
    case JPX_INST_YC: return &e->yc;
    case JPX_INST_WC: return &e->wc;
    case JPX_INST_HC: return &e->hc;
    default: return nullptr;
    }
}

// True for every per-entry field, PERSIST included. inst_set_int and inst_get_int test this first
// and handle PERSIST themselves, so inst_field is only reached with ids it has a case for.
bool inst_entry_field(uint32_t field)
{
    switch (field) {
    case JPX_INST_XO:
    case JPX_INST_YO:
    case JPX_INST_WIDTH:
    case JPX_INST_HEIGHT:
    case JPX_INST_PERSIST:
    case JPX_INST_LIFE:
    case JPX_INST_NEXT_USE:
    case JPX_INST_XC:
    case JPX_INST_YC:
    case JPX_INST_WC:
    case JPX_INST_HC: return true;
    default: return false;
    }
}

// Ityp, Rept and Tick are scalars at index 0 and are truncated to their stored width without a
// range check, so Ityp 0x10003 is stored as 3. Changing Ityp changes the length and rendering of
// entries already present but leaves their stored values alone.
int inst_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    inst_box* i = as_inst(b);
    if (!i) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_INST_ITYP:
    case JPX_INST_REPT:
    case JPX_INST_TICK:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (field == JPX_INST_ITYP) i->ityp = static_cast<uint16_t>(v);
        if (field == JPX_INST_REPT) i->rept = static_cast<uint16_t>(v);
        if (field == JPX_INST_TICK) i->tick = static_cast<uint32_t>(v);
        return 0;
    default: break;
    }
    if (!inst_entry_field(field)) return JPX_E_NO_FIELD;
    // A life that needs more than 31 bits is refused, since the top bit of its rendered word holds
    // the persist flag.
    if (field == JPX_INST_LIFE && v > 0x7FFFFFFFu) return JPX_E_INVALID_ARGUMENT;
    // An index at or past the current count addresses a new entry. The test is made before
    // jpx_table_entry_for_set, and such an entry gets inst_defaults before the one field is
    // written, so its other fields start from the defaults.
    bool fresh = index >= i->entries.count;
    inst_entry* e = jpx_table_entry_for_set(env, i->entries, index);
    if (fresh) inst_defaults(e);
    // PERSIST stores only 0 or 1. Every other entry field is written through inst_field as a
    // 32-bit value, truncating larger inputs.
    if (field == JPX_INST_PERSIST)
        e->persist = v != 0;
    else
        *inst_field(e, field) = static_cast<uint32_t>(v);
    return 0;
}

// Scalars answer only at index 0. Entry fields answer only for an existing entry, so reading past
// the count gives JPX_E_NO_FIELD rather than defaults.
int inst_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    inst_box* i = as_inst(b);
    if (!i) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_INST_ITYP: return single(index) ? (*v = i->ityp, 0) : JPX_E_NO_FIELD;
    case JPX_INST_REPT: return single(index) ? (*v = i->rept, 0) : JPX_E_NO_FIELD;
    case JPX_INST_TICK: return single(index) ? (*v = i->tick, 0) : JPX_E_NO_FIELD;
    default: break;
    }
    if (!inst_entry_field(field) || index >= i->entries.count) return JPX_E_NO_FIELD;
    inst_entry* e = &i->entries.items[index];
    *v = field == JPX_INST_PERSIST ? e->persist : *inst_field(e, field);
    return 0;
}

// Scalars count as one element. PERSIST reports one byte per entry and the other entry fields four
// bytes per entry, matching their in-memory member widths.
int inst_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    inst_box* i = as_inst(b);
    if (!i) return JPX_E_NO_FIELD;
    if (field == JPX_INST_ITYP || field == JPX_INST_REPT) return *count = 1, *width = 2, 0;
    if (field == JPX_INST_TICK) return *count = 1, *width = 4, 0;
    if (field == JPX_INST_PERSIST) return *count = i->entries.count, *width = 1, 0;
    if (inst_entry_field(field)) return *count = i->entries.count, *width = 4, 0;
    return JPX_E_NO_FIELD;
}

const jpx_type_ops inst_ops = {inst_length,  inst_render,  inst_print, inst_destroy, nullptr, nullptr,
                               inst_set_int, inst_get_int, inst_count, nullptr,      nullptr};

jpx_box* make_inst(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return make_comp_field(env, type, parent, id, sizeof(inst_box), inst_ops);
}

// The number of entries is not stored after the 8-byte head. It is the remaining payload divided
// by the record size: 50 bytes left with a 24-byte record give 2 entries, and the 2 trailing bytes
// are not read here. When Ityp selects no part, the record size is 0, so no entries are read and
// no division by zero occurs.
jpx_box* read_inst(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_inst(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    inst_box* i = as_inst(box);
    i->ityp = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    i->rept = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    i->tick = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    uint64_t size = inst_size(i->ityp);
    uint64_t n = size ? jpx_remaining(env, r) / size : 0;
    jpx_table_resize(env, i->entries, n);
    for (uint64_t k = 0; k < n; ++k) {
        inst_entry& e = i->entries.items[k];
        // Defaults come first, so parts absent from Ityp hold the same values inst_set_int gives a
        // new entry.
        inst_defaults(&e);
        if (i->ityp & 1) {
            e.xo = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.yo = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        }
        if (i->ityp & 2) {
            e.width = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.height = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        }
        if (i->ityp & 8) {
            // Splits the packed word: bit 31 goes to persist and the low 31 bits to life, the
            // inverse of the packing in inst_render.
            uint32_t word = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.persist = (word >> 31) & 1;
            e.life = word & 0x7FFFFFFFu;
            e.next_use = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        }
        if (i->ityp & 32) {
            e.xc = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.yc = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.wc = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
            e.hc = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        }
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'flst'

struct flst_entry {
    // Fragment offset, 8 bytes on disk.
    uint64_t off;
    // Fragment length, 4 bytes on disk.
    uint32_t len;
    // Data reference, 2 bytes on disk.
    uint16_t dr;
};
struct flst_box {
    jpx_box header;
    jpx_table<flst_entry> entries;
};

flst_box* as_flst(jpx_box* b) { return as<flst_box>(b, T_FLST); }
// Two bytes of fragment count plus 8 + 4 + 2 = 14 bytes per fragment. Three fragments give 2 + 42
// = 44.
uint64_t flst_length(jpx_box* b) { return 2 + 14 * as_flst(b)->entries.count; }

void flst_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    flst_box* f = as_flst(b);
    // The count goes out as two bytes, the same width read_flst reads.
    bs_write_2_byte_big(env, w, f->entries.count);
    for (uint64_t k = 0; k < f->entries.count; ++k) {
        bs_write_8_byte_big(env, w, f->entries.items[k].off);
        bs_write_4_byte_big(env, w, f->entries.items[k].len);
        bs_write_2_byte_big(env, w, f->entries.items[k].dr);
    }
}

void flst_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_flst(b)->entries); }

void flst_print(jpx_box* b)
{
    flst_box* f = as_flst(b);
    print_head(b, "flst");
    std::printf("Number of fragments: %u\n", static_cast<unsigned>(f->entries.count));
    for (uint64_t k = 0; k < f->entries.count; ++k) {
        unsigned i = static_cast<unsigned>(k);
        std::printf("OFF[%u]: %llu\nLEN[%u]: %u\nDR [%u]: %u\n", i,
                    static_cast<unsigned long long>(f->entries.items[k].off), i, f->entries.items[k].len, i,
                    f->entries.items[k].dr);
    }
}

// Each field is per fragment and takes any index through jpx_table_entry_for_set. LEN and DR are
// truncated to 32 and 16 bits without a range check, while OFF keeps all 64 bits.
int flst_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    flst_box* f = as_flst(b);
    if (!f || (field != JPX_FLST_OFF && field != JPX_FLST_LEN && field != JPX_FLST_DR)) return JPX_E_NO_FIELD;
    flst_entry* e = jpx_table_entry_for_set(env, f->entries, index);
    if (field == JPX_FLST_OFF) e->off = v;
    if (field == JPX_FLST_LEN) e->len = static_cast<uint32_t>(v);
    if (field == JPX_FLST_DR) e->dr = static_cast<uint16_t>(v);
    return 0;
}

// Only existing fragments answer. The ternary picks the member by field, with DR as the remaining
// case after the field check above.
int flst_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    flst_box* f = as_flst(b);
    if (!f || (field != JPX_FLST_OFF && field != JPX_FLST_LEN && field != JPX_FLST_DR)) return JPX_E_NO_FIELD;
    if (index >= f->entries.count) return JPX_E_NO_FIELD;
    const flst_entry& e = f->entries.items[index];
    *v = field == JPX_FLST_OFF ? e.off : field == JPX_FLST_LEN ? e.len : e.dr;
    return 0;
}

// Widths are the on-disk sizes 8, 4 and 2. A width of 0 marks an unknown field and turns into
// JPX_E_NO_FIELD.
int flst_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    flst_box* f = as_flst(b);
    if (!f) return JPX_E_NO_FIELD;
    uint64_t w = field == JPX_FLST_OFF ? 8 : field == JPX_FLST_LEN ? 4 : field == JPX_FLST_DR ? 2 : 0;
    if (!w) return JPX_E_NO_FIELD;
    return *count = f->entries.count, *width = w, 0;
}

const jpx_type_ops flst_ops = {flst_length,  flst_render,  flst_print, flst_destroy, nullptr, nullptr,
                               flst_set_int, flst_get_int, flst_count, nullptr,      nullptr};

jpx_box* make_flst(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return make_comp_field(env, type, parent, id, sizeof(flst_box), flst_ops);
}

// The 2-byte count is read first. Then 14 bytes per fragment are requested from the stream before
// the table is sized; a count of 3 asks for 42 bytes. A parent other than 'comp' sends the box to
// jpx_read_basic_box, as with 'copt'.
jpx_box* read_flst(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_flst(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    flst_box* f = as_flst(box);
    jpx_require_content(env, r, 2);
    uint64_t n = bs_read_2_byte_big(env, r);
    jpx_require_content(env, r, 14 * n);
    jpx_table_resize(env, f->entries, n);
    for (uint64_t k = 0; k < n; ++k) {
        f->entries.items[k].off = bs_read_8_byte_big(env, r);
        f->entries.items[k].len = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        f->entries.items[k].dr = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'cref' (Rtyp, then child boxes) and 'dtbl' (NDR, then child boxes)

struct cref_box {
    // The super box part comes first, so the same box also serves the generic jpx_super_* helpers
    // in cref_ops.
    jpx_super_box super;
    // Reference type, written before the children.
    uint32_t rtyp;
};

// Same check as as<T>, but for JPX_KIND_SUPER, since 'cref' holds child boxes.
cref_box* as_cref(jpx_box* b)
{
    return jpx_box_type(b) == T_CREF && b->kind == JPX_KIND_SUPER ? reinterpret_cast<cref_box*>(b) : nullptr;
}
// Four bytes of Rtyp plus whatever jpx_super_length reports for the children.
uint64_t cref_length(jpx_box* b) { return 4 + jpx_super_length(b); }

// Rtyp must come first, because read_cref reads these four bytes before handing the rest to
// jpx_read_children.
void cref_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    bs_write_4_byte_big(env, w, as_cref(b)->rtyp);
    jpx_super_render(b, env, w);
}

// Prints Rtyp as a four-character code, then the children through jpx_super_print.
void cref_print(jpx_box* b)
{
    std::printf("Rtyp: ");
    jpx_print_atom(as_cref(b)->rtyp);
    std::putchar('\n');
    jpx_super_print(b);
}

// Rtyp is the only integer field, at index 0. Values above 32 bits are truncated.
int cref_set_int(jpx_box* b, jpx_env*, uint32_t field, uint64_t index, uint64_t v)
{
    cref_box* c = as_cref(b);
    if (!c || field != JPX_CREF_RTYP || !single(index)) return JPX_E_NO_FIELD;
    c->rtyp = static_cast<uint32_t>(v);
    return 0;
}

int cref_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    cref_box* c = as_cref(b);
    if (!c || field != JPX_CREF_RTYP || !single(index)) return JPX_E_NO_FIELD;
    *v = c->rtyp;
    return 0;
}

int cref_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    if (!as_cref(b) || field != JPX_CREF_RTYP) return JPX_E_NO_FIELD;
    return *count = 1, *width = 4, 0;
}

// Destruction and child lookup come from the generic super box helpers. Only length, render, print
// and the Rtyp accessors are specific to 'cref'.
const jpx_type_ops cref_ops = {cref_length,
                               cref_render,
                               cref_print,
                               jpx_super_destroy,
                               jpx_super_find_by_id,
                               jpx_super_find_by_type,
                               cref_set_int,
                               cref_get_int,
                               cref_count,
                               nullptr,
                               nullptr};

// 'cref' is accepted only under 'asoc', 'jplh' or 'jpch'.
jpx_box* make_cref(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {T_ASOC, T_JPLH, T_JPCH})) return nullptr;
    return jpx_make_box(env, sizeof(cref_box), JPX_KIND_SUPER, type, parent, id, cref_ops);
}

// The 4 Rtyp bytes are requested and read before the children. jpx_read_children then takes the
// rest of the payload and shares last_id for the ids it assigns.
jpx_box* read_cref(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_cref(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    jpx_require_content(env, r, 4);
    as_cref(box)->rtyp = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    jpx_read_children(env, box, r, last_id);
    return box;
}

// Two bytes for NDR plus the children.
uint64_t dtbl_length(jpx_box* b) { return 2 + jpx_super_length(b); }

void dtbl_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    uint64_t n = 0;
    // NDR is counted from the child list at render time rather than stored, so it equals the
    // number of children jpx_super_render writes; three children give 3.
    for (jpx_box* c = jpx_first_child(b); c; c = c->next) ++n;
    bs_write_2_byte_big(env, w, n);
    jpx_super_render(b, env, w);
}

// Only length and render are specific to 'dtbl'. It has no integer or buffer fields, so those
// slots are null.
const jpx_type_ops dtbl_ops = {dtbl_length,
                               dtbl_render,
                               jpx_super_print,
                               jpx_super_destroy,
                               jpx_super_find_by_id,
                               jpx_super_find_by_type,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};

// No parent type is checked here, unlike the other factories in this file.
jpx_box* make_dtbl(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return jpx_make_box(env, sizeof(jpx_super_box), JPX_KIND_SUPER, type, parent, id, dtbl_ops);
}

jpx_box* read_dtbl(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_dtbl(env, type, parent, static_cast<uint32_t>(*last_id));
    jpx_require_content(env, r, 2);
    // The stored NDR is read and dropped, since dtbl_render derives the count again from the
    // children.
    bs_read_2_byte_big(env, r);
    jpx_read_children(env, box, r, last_id);
    return box;
}

// ---------------------------------------------------------------------------
// 'creg'

struct creg_entry {
    // Codestream number, 2 bytes on disk.
    uint16_t cdn;
    // Per-codestream sampling and offset bytes. creg_set_int checks xo and yo against xs and ys.
    uint8_t xr, yr, xo, yo;
};
struct creg_box {
    jpx_box header;
    // Grid sizes. XO and YO set through creg_set_int must be smaller than these.
    uint16_t xs, ys;
    jpx_table<creg_entry> entries;
};

creg_box* as_creg(jpx_box* b) { return as<creg_box>(b, T_CREG); }
// Four bytes for XS and YS plus 2 + 1 + 1 + 1 + 1 = 6 bytes per codestream. Two codestreams give
// 16.
uint64_t creg_length(jpx_box* b) { return 4 + 6 * as_creg(b)->entries.count; }

void creg_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    creg_box* c = as_creg(b);
    bs_write_2_byte_big(env, w, c->xs);
    bs_write_2_byte_big(env, w, c->ys);
    for (uint64_t k = 0; k < c->entries.count; ++k) {
        const creg_entry& e = c->entries.items[k];
        bs_write_2_byte_big(env, w, e.cdn);
        bs_write_1_byte(env, w, e.xr);
        bs_write_1_byte(env, w, e.yr);
        bs_write_1_byte(env, w, e.xo);
        bs_write_1_byte(env, w, e.yo);
    }
}

void creg_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_creg(b)->entries); }

void creg_print(jpx_box* b)
{
    creg_box* c = as_creg(b);
    print_head(b, "creg");
    std::printf("XS: %u\nYS: %u\n", c->xs, c->ys);
    for (uint64_t k = 0; k < c->entries.count; ++k) {
        const creg_entry& e = c->entries.items[k];
        unsigned long long i = k;
        std::printf("CDN[%llu]:%u\nXR[%llu]: %u\nYR[%llu]: %u\nXO[%llu]: %u\nYO[%llu]: %u\n", i, e.cdn, i, e.xr, i,
                    e.yr, i, e.xo, i, e.yo);
    }
}

// XS and YS are scalars at index 0. The other fields address one codestream entry by index and are
// range-checked against their byte width. XO and YO are also checked against the current XS or YS,
// so those sizes must be set first. With XS 4, XO 3 is accepted and XO 4 rejected; with XS still
// 0, every XO is rejected. Lowering XS later does not recheck offsets already stored.
int creg_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    creg_box* c = as_creg(b);
    if (!c) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_CREG_XS:
    case JPX_CREG_YS:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v > 0xFFFF) return JPX_E_INVALID_ARGUMENT;
        (field == JPX_CREG_XS ? c->xs : c->ys) = static_cast<uint16_t>(v);
        return 0;
    case JPX_CREG_CDN:
        if (v > 0xFFFF) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, c->entries, index)->cdn = static_cast<uint16_t>(v);
        return 0;
    case JPX_CREG_XR:
    case JPX_CREG_YR:
        if (v >= 256) return JPX_E_INVALID_ARGUMENT;
        {
            creg_entry* e = jpx_table_entry_for_set(env, c->entries, index);
            (field == JPX_CREG_XR ? e->xr : e->yr) = static_cast<uint8_t>(v);
        }
        return 0;
    case JPX_CREG_XO:
    case JPX_CREG_YO:
        if (v >= 256 || v >= (field == JPX_CREG_XO ? c->xs : c->ys)) return JPX_E_INVALID_ARGUMENT;
        {
            creg_entry* e = jpx_table_entry_for_set(env, c->entries, index);
            (field == JPX_CREG_XO ? e->xo : e->yo) = static_cast<uint8_t>(v);
        }
        return 0;
    default: return JPX_E_NO_FIELD;
    }
}

// Entry fields answer only for codestreams already present. The ternary chain ends in YO as the
// remaining case after the field check above.
int creg_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    creg_box* c = as_creg(b);
    if (!c) return JPX_E_NO_FIELD;
    if (field == JPX_CREG_XS || field == JPX_CREG_YS) {
        if (!single(index)) return JPX_E_NO_FIELD;
        return *v = field == JPX_CREG_XS ? c->xs : c->ys, 0;
    }
    if (field != JPX_CREG_CDN && field != JPX_CREG_XR && field != JPX_CREG_YR && field != JPX_CREG_XO &&
        field != JPX_CREG_YO)
        return JPX_E_NO_FIELD;
    if (index >= c->entries.count) return JPX_E_NO_FIELD;
    const creg_entry& e = c->entries.items[index];
    *v = field == JPX_CREG_CDN  ? e.cdn
         : field == JPX_CREG_XR ? e.xr
         : field == JPX_CREG_YR ? e.yr
         : field == JPX_CREG_XO ? e.xo
                                : e.yo;
    return 0;
}

// Widths are 2 for XS, YS and CDN, and 1 for the four byte fields.
int creg_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    creg_box* c = as_creg(b);
    if (!c) return JPX_E_NO_FIELD;
    if (field == JPX_CREG_XS || field == JPX_CREG_YS) return *count = 1, *width = 2, 0;
    if (field == JPX_CREG_CDN) return *count = c->entries.count, *width = 2, 0;
    if (field == JPX_CREG_XR || field == JPX_CREG_YR || field == JPX_CREG_XO || field == JPX_CREG_YO)
        return *count = c->entries.count, *width = 1, 0;
    return JPX_E_NO_FIELD;
}

const jpx_type_ops creg_ops = {creg_length,  creg_render,  creg_print, creg_destroy, nullptr, nullptr,
                               creg_set_int, creg_get_int, creg_count, nullptr,      nullptr};

// 'creg' is allowed only under 'jplh'.
jpx_box* make_creg(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    if (!jpx_parent_is(parent, {T_JPLH})) return nullptr;
    return jpx_make_box(env, sizeof(creg_box), JPX_KIND_FIELD, type, parent, id, creg_ops);
}

// No entry count is stored. The number of codestreams is the payload left after XS and YS divided
// by 6, so 20 bytes left give 3 entries, and 2 bytes remain unread here.
jpx_box* read_creg(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_creg(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    creg_box* c = as_creg(box);
    c->xs = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    c->ys = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
    uint64_t n = jpx_remaining(env, r) / 6;
    jpx_table_resize(env, c->entries, n);
    for (uint64_t k = 0; k < n; ++k) {
        creg_entry& e = c->entries.items[k];
        e.cdn = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
        e.xr = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.yr = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.xo = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.yo = static_cast<uint8_t>(bs_read_1_byte(env, r));
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'opct'

struct opct_box {
    jpx_box header;
    // Opacity type. Only type 2 carries the chroma key values below; opct_print describes 0 and 1
    // as opacity held in the last channel.
    uint8_t otyp;
    // Each value is held in 64 bits, but opct_render writes only its low byte.
    jpx_table<uint64_t> values;  // chroma key, OTyp 2
};

opct_box* as_opct(jpx_box* b) { return as<opct_box>(b, T_OPCT); }
// One byte for OTyp; for type 2, add a count byte and one byte per channel. Three channels give 2
// + 3 = 5.
uint64_t opct_length(jpx_box* b)
{
    opct_box* o = as_opct(b);
    return o->otyp == 2 ? 2 + o->values.count : 1;
}

// For any type other than 2 only the type byte goes out. Otherwise the count follows, then the low
// byte of each value.
void opct_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    opct_box* o = as_opct(b);
    bs_write_1_byte(env, w, o->otyp);
    if (o->otyp != 2) return;
    bs_write_1_byte(env, w, o->values.count);
    for (uint64_t k = 0; k < o->values.count; ++k) bs_write_1_byte(env, w, o->values.items[k] & 0xFF);
}

void opct_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_opct(b)->values); }

void opct_print(jpx_box* b)
{
    opct_box* o = as_opct(b);
    print_head(b, "opct");
    if (o->otyp == 0) std::puts("The last channel of the compositing layer contains the opacity.");
    if (o->otyp == 1) std::puts("The last channel of the compositing layer contains pre-multiplied opacity.");
    if (o->otyp == 2) {
        std::puts("Chroma-key value for full transparency:");
        for (uint64_t k = 0; k < o->values.count; ++k)
            std::printf("Channel[%d] = %lld\n", static_cast<int>(k), static_cast<long long>(o->values.items[k]));
    }
}

// Setting OTyp clears the chroma key table, so OTyp 2 must be set before NCH or CV. Under any
// other type, NCH and CV answer JPX_E_NO_FIELD. NCH also discards existing values and resizes to
// the low 8 bits of v, so 300 gives 44 entries. CV takes any index and the full 64-bit value,
// though only its low byte is rendered.
int opct_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    opct_box* o = as_opct(b);
    if (!o) return JPX_E_NO_FIELD;
    if (field == JPX_OPCT_OTYP) {
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v > 2) return JPX_E_INVALID_ARGUMENT;
        jpx_table_free(env, o->values);
        o->otyp = static_cast<uint8_t>(v);
        return 0;
    }
    if (o->otyp != 2) return JPX_E_NO_FIELD;
    if (field == JPX_OPCT_NCH) {
        if (!single(index)) return JPX_E_NO_FIELD;
        jpx_table_free(env, o->values);
        jpx_table_resize(env, o->values, v & 0xFF);
        return 0;
    }
    if (field == JPX_OPCT_CV) {
        *jpx_table_entry_for_set(env, o->values, index) = v;
        return 0;
    }
    return JPX_E_NO_FIELD;
}

// NCH reports the current table size rather than a stored field. Both NCH and CV are hidden unless
// OTyp is 2.
int opct_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    opct_box* o = as_opct(b);
    if (!o) return JPX_E_NO_FIELD;
    if (field == JPX_OPCT_OTYP) return single(index) ? (*v = o->otyp, 0) : JPX_E_NO_FIELD;
    if (o->otyp != 2) return JPX_E_NO_FIELD;
    if (field == JPX_OPCT_NCH) return single(index) ? (*v = o->values.count, 0) : JPX_E_NO_FIELD;
    if (field == JPX_OPCT_CV) return index < o->values.count ? (*v = o->values.items[index], 0) : JPX_E_NO_FIELD;
    return JPX_E_NO_FIELD;
}

// For a type other than 2, NCH and CV report zero elements instead of an error.
int opct_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    opct_box* o = as_opct(b);
    if (!o) return JPX_E_NO_FIELD;
    if (field == JPX_OPCT_OTYP) return *count = 1, *width = 1, 0;
    if (field == JPX_OPCT_NCH) return *count = o->otyp == 2 ? 1 : 0, *width = 1, 0;
    if (field == JPX_OPCT_CV) return *count = o->otyp == 2 ? o->values.count : 0, *width = 8, 0;
    return JPX_E_NO_FIELD;
}

// Bulk set of the chroma key values through jpx_table_set_buffer. 255 is the largest count that
// the one-byte NCh written by opct_render can hold.
int opct_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    opct_box* o = as_opct(b);
    if (!o || field != JPX_OPCT_CV || o->otyp != 2) return JPX_E_NO_FIELD;
    return jpx_table_set_buffer(env, o->values, count, width, src, 255);
}

int opct_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    opct_box* o = as_opct(b);
    if (!o || field != JPX_OPCT_CV || o->otyp != 2) return JPX_E_NO_FIELD;
    return jpx_table_get_buffer(env, o->values, count, width, buffer);
}

const jpx_type_ops opct_ops = {opct_length,  opct_render,  opct_print, opct_destroy,    nullptr,        nullptr,
                               opct_set_int, opct_get_int, opct_count, opct_set_buffer, opct_get_buffer};

jpx_box* make_opct(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'opct' is allowed only under 'jplh'.
    if (!jpx_parent_is(parent, {T_JPLH})) return nullptr;
    return jpx_make_box(env, sizeof(opct_box), JPX_KIND_FIELD, type, parent, id, opct_ops);
}

// For OTyp 2, the one-byte count is read, that many bytes are requested, and each byte becomes one
// 64-bit value. Other types carry nothing after the type byte.
jpx_box* read_opct(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_opct(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    opct_box* o = as_opct(box);
    o->otyp = static_cast<uint8_t>(bs_read_1_byte(env, r));
    if (o->otyp == 2) {
        uint64_t n = bs_read_1_byte(env, r);
        jpx_require_content(env, r, n);
        jpx_table_resize(env, o->values, n);
        for (uint64_t k = 0; k < n; ++k) o->values.items[k] = bs_read_1_byte(env, r);
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'nlst'

struct nlst_box {
    jpx_box header;
    // Association numbers, 4 bytes each on disk with no count in front.
    jpx_table<uint32_t> an;
};

nlst_box* as_nlst(jpx_box* b) { return as<nlst_box>(b, T_NLST); }
// With no count prefix, the payload is just 4 bytes per number; five numbers give 20.
uint64_t nlst_length(jpx_box* b) { return 4 * as_nlst(b)->an.count; }

void nlst_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    nlst_box* n = as_nlst(b);
    for (uint64_t k = 0; k < n->an.count; ++k) bs_write_4_byte_big(env, w, n->an.items[k]);
}

void nlst_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_nlst(b)->an); }

void nlst_print(jpx_box* b)
{
    nlst_box* n = as_nlst(b);
    print_head(b, "nlst");
    std::printf("Number of entries: %u\n", static_cast<unsigned>(n->an.count));
    std::puts("Entries:");
    for (uint64_t k = 0; k < n->an.count; ++k) std::printf("  AN[%u]: %u\n", static_cast<unsigned>(k), n->an.items[k]);
}

// Any index is accepted through jpx_table_entry_for_set. Values are truncated to 32 bits.
int nlst_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    nlst_box* n = as_nlst(b);
    if (!n || field != JPX_NLST_AN) return JPX_E_NO_FIELD;
    *jpx_table_entry_for_set(env, n->an, index) = static_cast<uint32_t>(v);
    return 0;
}

int nlst_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    nlst_box* n = as_nlst(b);
    if (!n || field != JPX_NLST_AN || index >= n->an.count) return JPX_E_NO_FIELD;
    *v = n->an.items[index];
    return 0;
}

int nlst_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    nlst_box* n = as_nlst(b);
    if (!n || field != JPX_NLST_AN) return JPX_E_NO_FIELD;
    return *count = n->an.count, *width = 4, 0;
}

// Bulk set through jpx_table_set_buffer, behind the same field check as the integer setter.
int nlst_set_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t count, uint64_t width, const uint8_t* src)
{
    nlst_box* n = as_nlst(b);
    if (!n || field != JPX_NLST_AN) return JPX_E_NO_FIELD;
    return jpx_table_set_buffer(env, n->an, count, width, src, uint64_t(1) << 40);
}

int nlst_get_buffer(jpx_box* b, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width, uint8_t** buffer)
{
    nlst_box* n = as_nlst(b);
    if (!n || field != JPX_NLST_AN) return JPX_E_NO_FIELD;
    return jpx_table_get_buffer(env, n->an, count, width, buffer);
}

const jpx_type_ops nlst_ops = {nlst_length,  nlst_render,  nlst_print, nlst_destroy,    nullptr,        nullptr,
                               nlst_set_int, nlst_get_int, nlst_count, nlst_set_buffer, nlst_get_buffer};

jpx_box* make_nlst(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'nlst' is allowed only under 'asoc'.
    if (!jpx_parent_is(parent, {T_ASOC})) return nullptr;
    return jpx_make_box(env, sizeof(nlst_box), JPX_KIND_FIELD, type, parent, id, nlst_ops);
}

// The count comes from the remaining payload divided by 4. 10 bytes give 2 numbers, and the 2
// trailing bytes are not read here.
jpx_box* read_nlst(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_nlst(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    nlst_box* n = as_nlst(box);
    uint64_t count = jpx_remaining(env, r) / 4;
    jpx_table_resize(env, n->an, count);
    for (uint64_t k = 0; k < count; ++k) n->an.items[k] = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    return box;
}

// ---------------------------------------------------------------------------
// 'roid'

struct roid_entry {
    // Flag, shape type and priority, one byte each on disk.
    uint8_t ri, rtyp, rcp;
    // Position and size of the region, 4 bytes each on disk.
    uint32_t rlcx, rlcy, rwdt, rhth;
};
struct roid_box {
    jpx_box header;
    jpx_table<roid_entry> entries;
};

roid_box* as_roid(jpx_box* b) { return as<roid_box>(b, T_ROID); }
// One count byte plus 3 + 16 = 19 bytes per region. Two regions give 39.
uint64_t roid_length(jpx_box* b) { return 1 + 19 * as_roid(b)->entries.count; }

void roid_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    roid_box* o = as_roid(b);
    // The count is written as a single byte, the width read_roid reads it with.
    bs_write_1_byte(env, w, o->entries.count);
    for (uint64_t k = 0; k < o->entries.count; ++k) {
        const roid_entry& e = o->entries.items[k];
        bs_write_1_byte(env, w, e.ri);
        bs_write_1_byte(env, w, e.rtyp);
        bs_write_1_byte(env, w, e.rcp);
        bs_write_4_byte_big(env, w, e.rlcx);
        bs_write_4_byte_big(env, w, e.rlcy);
        bs_write_4_byte_big(env, w, e.rwdt);
        bs_write_4_byte_big(env, w, e.rhth);
    }
}

void roid_destroy(jpx_box* b, jpx_env* env) { jpx_table_free(env, as_roid(b)->entries); }

// Rtyp 0 prints as a rectangle and 1 as an ellipse. Any other value, which roid_set_int refuses
// but read_roid stores as found, prints as unknown.
void roid_print(jpx_box* b)
{
    roid_box* o = as_roid(b);
    print_head(b, "roid");
    for (uint64_t k = 0; k < o->entries.count; ++k) {
        const roid_entry& e = o->entries.items[k];
        unsigned long long i = k;
        std::printf(e.ri ? "Ri[%llu]: true (codestream contains the ROI)\n"
                         : "Ri[%llu]: false (codestream does not contain the ROI)\n",
                    i);
        std::printf(e.rtyp == 0   ? "Rtypi[%llu]: Rectangle\n"
                    : e.rtyp == 1 ? "Rtypi[%llu]: Ellipse\n"
                                  : "Rtypi[%llu]: Unknown\n",
                    i);
        std::printf("Rcpi[%llu]: %u\nRlcxi[%llu]: %u\nRlcyi[%llu]: %u\nRwdti[%llu]: %u\nRhthi[%llu]: %u\n", i, e.rcp, i,
                    e.rlcx, i, e.rlcy, i, e.rwdt, i, e.rhth);
    }
}

// Every field addresses one region by index. RI has no range check, so only its low byte survives.
// RTYP is limited to 0 or 1, RCP to one byte, and the four geometry fields to 32 bits.
int roid_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    roid_box* o = as_roid(b);
    if (!o) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_ROID_RI: jpx_table_entry_for_set(env, o->entries, index)->ri = static_cast<uint8_t>(v); return 0;
    case JPX_ROID_RTYP:
        if (v > 1) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, o->entries, index)->rtyp = static_cast<uint8_t>(v);
        return 0;
    case JPX_ROID_RCP:
        if (v >= 256) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, o->entries, index)->rcp = static_cast<uint8_t>(v);
        return 0;
    case JPX_ROID_RLCX:
    case JPX_ROID_RLCY:
    case JPX_ROID_RWDT:
    case JPX_ROID_RHTH: {
        if (v > 0xFFFFFFFFull) return JPX_E_INVALID_ARGUMENT;
        roid_entry* e = jpx_table_entry_for_set(env, o->entries, index);
        uint32_t* f = field == JPX_ROID_RLCX   ? &e->rlcx
                      : field == JPX_ROID_RLCY ? &e->rlcy
                      : field == JPX_ROID_RWDT ? &e->rwdt
                                               : &e->rhth;
        *f = static_cast<uint32_t>(v);
        return 0;
    }
    default: return JPX_E_NO_FIELD;
    }
}

// The switch only filters unknown fields. After the bound check, the ternary chain picks the
// member, with RHTH as its last case.
int roid_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    roid_box* o = as_roid(b);
    if (!o) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_ROID_RI:
    case JPX_ROID_RTYP:
    case JPX_ROID_RCP:
    case JPX_ROID_RLCX:
    case JPX_ROID_RLCY:
    case JPX_ROID_RWDT:
    case JPX_ROID_RHTH: break;
    default: return JPX_E_NO_FIELD;
    }
    if (index >= o->entries.count) return JPX_E_NO_FIELD;
    const roid_entry& e = o->entries.items[index];
    *v = field == JPX_ROID_RI     ? e.ri
         : field == JPX_ROID_RTYP ? e.rtyp
         : field == JPX_ROID_RCP  ? e.rcp
         : field == JPX_ROID_RLCX ? e.rlcx
         : field == JPX_ROID_RLCY ? e.rlcy
         : field == JPX_ROID_RWDT ? e.rwdt
                                  : e.rhth;
    return 0;
}

int roid_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    roid_box* o = as_roid(b);
    if (!o) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_ROID_RI:
    case JPX_ROID_RTYP:
    case JPX_ROID_RCP: return *count = o->entries.count, *width = 1, 0;
    case JPX_ROID_RLCX:
    case JPX_ROID_RLCY:
    case JPX_ROID_RWDT:
    case JPX_ROID_RHTH: return *count = o->entries.count, *width = 4, 0;
    default: return JPX_E_NO_FIELD;
    }
}

const jpx_type_ops roid_ops = {roid_length,  roid_render,  roid_print, roid_destroy, nullptr, nullptr,
                               roid_set_int, roid_get_int, roid_count, nullptr,      nullptr};

jpx_box* make_roid(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'roid' is allowed at the root or under 'asoc', 'jpch' or 'jp2h'.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE, T_ASOC, T_JPCH, T_JP2H})) return nullptr;
    return jpx_make_box(env, sizeof(roid_box), JPX_KIND_FIELD, type, parent, id, roid_ops);
}

// Reads the one-byte count, then requests 19 bytes per region before sizing the table; a count of
// 2 asks for 38 bytes. Fields follow in render order.
jpx_box* read_roid(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_roid(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    roid_box* o = as_roid(box);
    jpx_require_content(env, r, 1);
    uint64_t n = bs_read_1_byte(env, r);
    jpx_require_content(env, r, 19 * n);
    jpx_table_resize(env, o->entries, n);
    for (uint64_t k = 0; k < n; ++k) {
        roid_entry& e = o->entries.items[k];
        e.ri = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.rtyp = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.rcp = static_cast<uint8_t>(bs_read_1_byte(env, r));
        e.rlcx = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        e.rlcy = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        e.rwdt = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
        e.rhth = static_cast<uint32_t>(bs_read_4_byte_big(env, r));
    }
    return box;
}

// ---------------------------------------------------------------------------
// 'rreq'

struct rreq_standard {
    // Standard feature number, 2 bytes on disk.
    uint16_t sf;
    // Held in 64 bits; on disk it is ML bytes wide.
    uint64_t sm;
};
struct rreq_vendor {
    // Vendor feature UUID, 16 bytes.
    uint8_t vf[16];
    uint64_t vm;
};
struct rreq_box {
    jpx_box header;
    // Mask width in bytes. Every mask in the box is written with this width.
    uint8_t ml;
    // Box-wide masks, each ML bytes on disk.
    uint64_t fuam, dcm;
    jpx_table<rreq_standard> standard;
    jpx_table<rreq_vendor> vendor;
};

rreq_box* as_rreq(jpx_box* b) { return as<rreq_box>(b, T_RREQ); }

// One byte for ML, two masks of ML bytes each, and two 2-byte counts, then 2 + ML bytes per
// standard feature and 16 + ML per vendor feature. With ML 2, one standard and one vendor feature:
// 5 + 4 + 4 + 18 = 31.
uint64_t rreq_length(jpx_box* b)
{
    rreq_box* q = as_rreq(b);
    return 5 + 2 * uint64_t(q->ml) + q->standard.count * (2 + q->ml) + q->vendor.count * (16 + q->ml);
}

// All valid bits for a mask of ml bytes: ml 2 gives 0xFFFF, and 8 or more gives all 64 bits, which
// also keeps the shift below 64. ml 0 gives 0, so no nonzero mask can be set then.
uint64_t mask_of(uint8_t ml) { return ml >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * ml)) - 1; }

void write_mask(jpx_env* env, jpx_bs* w, uint64_t v, uint8_t ml)
{
    // Writes ml bytes, most significant first. Positions 8 and up have no source bits in a 64-bit
    // value and are written as 0, so ML 10 writes two zero bytes and then the 8 value bytes.
    for (int i = ml - 1; i >= 0; --i) bs_write_1_byte(env, w, i < 8 ? v >> (8 * i) : 0);
}

uint64_t read_mask(jpx_env* env, jpx_bs* r, uint8_t ml)
{
    uint64_t v = 0;
    // Shifts each byte in from the right, so the first byte read ends up most significant. ML 2
    // with bytes 0x12 0x34 gives 0x1234.
    for (int i = 0; i < ml; ++i) v = v << 8 | bs_read_1_byte(env, r);
    return v;
}

// The order must match read_rreq: ML, the two box masks, the standard count and records, then the
// vendor count and records.
void rreq_render(jpx_box* b, jpx_env* env, jpx_bs* w)
{
    rreq_box* q = as_rreq(b);
    bs_write_1_byte(env, w, q->ml);
    write_mask(env, w, q->fuam, q->ml);
    write_mask(env, w, q->dcm, q->ml);
    bs_write_2_byte_big(env, w, q->standard.count);
    for (uint64_t k = 0; k < q->standard.count; ++k) {
        bs_write_2_byte_big(env, w, q->standard.items[k].sf);
        write_mask(env, w, q->standard.items[k].sm, q->ml);
    }
    bs_write_2_byte_big(env, w, q->vendor.count);
    for (uint64_t k = 0; k < q->vendor.count; ++k) {
        jpx_render_uuid(env, w, q->vendor.items[k].vf);
        write_mask(env, w, q->vendor.items[k].vm, q->ml);
    }
}

// Both feature tables belong to the box and are released here.
void rreq_destroy(jpx_box* b, jpx_env* env)
{
    jpx_table_free(env, as_rreq(b)->standard);
    jpx_table_free(env, as_rreq(b)->vendor);
}

void print_bits(uint64_t v, uint8_t ml)
{
    // Prints 8 * ml binary digits, most significant first. Digits past bit 63 print as 0.
    for (int i = 8 * ml - 1; i >= 0; --i) std::printf("%d", i < 64 ? static_cast<int>((v >> i) & 1) : 0);
}

void rreq_print(jpx_box* b)
{
    rreq_box* q = as_rreq(b);
    print_head(b, "rreq");
    std::printf("Mask Length: %d\n", q->ml);
    std::printf("FUAM: ");
    print_bits(q->fuam, q->ml);
    std::printf("\nDCM:  ");
    print_bits(q->dcm, q->ml);
    std::printf("\nNumber of Standard Feature flags: %d", static_cast<int>(q->standard.count));
    for (uint64_t k = 0; k < q->standard.count; ++k) {
        std::printf("\nFeature: %d\nMask:    ", q->standard.items[k].sf);
        print_bits(q->standard.items[k].sm, q->ml);
    }
    std::printf("\nNumber of Vendor Feature flags: %d", static_cast<int>(q->vendor.count));
    for (uint64_t k = 0; k < q->vendor.count; ++k) {
        std::printf("\nFeature: ");
        jpx_print_uuid(q->vendor.items[k].vf);
        std::printf("\nMask:    ");
        print_bits(q->vendor.items[k].vm, q->ml);
    }
    std::putchar('\n');
}

// The allowed mask bits come from the ML in force at the call, so ML must be set before any mask;
// with ML 1, a mask of 0x1FF is rejected. Changing ML later neither rechecks nor trims stored
// masks. NSF and NVF resize the tables directly. VF has no integer form, so every attempt to set
// it as an integer is refused.
int rreq_set_int(jpx_box* b, jpx_env* env, uint32_t field, uint64_t index, uint64_t v)
{
    rreq_box* q = as_rreq(b);
    if (!q) return JPX_E_NO_FIELD;
    const uint64_t mask = mask_of(q->ml);
    switch (field) {
    case JPX_RREQ_ML:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v != 1 && v != 2 && v != 4 && v != 8) return JPX_E_INVALID_ARGUMENT;
        q->ml = static_cast<uint8_t>(v);
        return 0;
    case JPX_RREQ_FUAM:
    case JPX_RREQ_DCM:
        if (!single(index)) return JPX_E_NO_FIELD;
        // Bits above the mask are refused rather than trimmed, so the following & never changes
        // the value.
        if (v & ~mask) return JPX_E_INVALID_ARGUMENT;
        (field == JPX_RREQ_FUAM ? q->fuam : q->dcm) = v & mask;
        return 0;
    case JPX_RREQ_NSF:
    case JPX_RREQ_NVF:
        if (!single(index)) return JPX_E_NO_FIELD;
        if (v > 0xFFFF) return JPX_E_INVALID_ARGUMENT;
        if (field == JPX_RREQ_NSF)
            jpx_table_resize(env, q->standard, v);
        else
            jpx_table_resize(env, q->vendor, v);
        return 0;
    case JPX_RREQ_SF:
        if (v > 0xFFFF) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, q->standard, index)->sf = static_cast<uint16_t>(v);
        return 0;
    case JPX_RREQ_SM:
        if (v & ~mask) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, q->standard, index)->sm = v & mask;
        return 0;
    case JPX_RREQ_VM:
        if (v & ~mask) return JPX_E_INVALID_ARGUMENT;
        jpx_table_entry_for_set(env, q->vendor, index)->vm = v & mask;
        return 0;
    case JPX_RREQ_VF: return JPX_E_INVALID_ARGUMENT;
    default: return JPX_E_NO_FIELD;
    }
}

// VF has no case, so reading it as an integer gives JPX_E_NO_FIELD. Masks come back exactly as
// stored.
int rreq_get_int(jpx_box* b, uint32_t field, uint64_t index, uint64_t* v)
{
    rreq_box* q = as_rreq(b);
    if (!q) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_RREQ_ML: return single(index) ? (*v = q->ml, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_FUAM: return single(index) ? (*v = q->fuam, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_DCM: return single(index) ? (*v = q->dcm, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_NSF: return single(index) ? (*v = q->standard.count, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_NVF: return single(index) ? (*v = q->vendor.count, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_SF: return index < q->standard.count ? (*v = q->standard.items[index].sf, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_SM: return index < q->standard.count ? (*v = q->standard.items[index].sm, 0) : JPX_E_NO_FIELD;
    case JPX_RREQ_VM: return index < q->vendor.count ? (*v = q->vendor.items[index].vm, 0) : JPX_E_NO_FIELD;
    default: return JPX_E_NO_FIELD;
    }
}

// Widths describe the in-memory members, 8 for every mask and 16 for a UUID, rather than the
// ML-byte width masks have on disk.
int rreq_count(jpx_box* b, uint32_t field, uint64_t* count, uint64_t* width)
{
    rreq_box* q = as_rreq(b);
    if (!q) return JPX_E_NO_FIELD;
    switch (field) {
    case JPX_RREQ_ML: return *count = 1, *width = 1, 0;
    case JPX_RREQ_FUAM:
    case JPX_RREQ_DCM: return *count = 1, *width = 8, 0;
    case JPX_RREQ_NSF:
    case JPX_RREQ_NVF: return *count = 1, *width = 2, 0;
    case JPX_RREQ_SF: return *count = q->standard.count, *width = 2, 0;
    case JPX_RREQ_SM: return *count = q->standard.count, *width = 8, 0;
    case JPX_RREQ_VF: return *count = q->vendor.count, *width = 16, 0;
    case JPX_RREQ_VM: return *count = q->vendor.count, *width = 8, 0;
    default: return JPX_E_NO_FIELD;
    }
}

const jpx_type_ops rreq_ops = {rreq_length,  rreq_render,  rreq_print, rreq_destroy, nullptr, nullptr,
                               rreq_set_int, rreq_get_int, rreq_count, nullptr,      nullptr};

jpx_box* make_rreq(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'rreq' is allowed only at the root.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_box(env, sizeof(rreq_box), JPX_KIND_FIELD, type, parent, id, rreq_ops);
}

// Reads fields in render order. Before each table, the reader requests the bytes that table needs,
// then sizes it and fills it. For example, 3 standard features with ML 2 ask for 3 * (2 + 2) = 12
// bytes.
jpx_box* read_rreq(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = make_rreq(env, type, parent, static_cast<uint32_t>(*last_id));
    if (!box) return jpx_read_basic_box(env, type, r, parent, last_id);
    rreq_box* q = as_rreq(box);
    jpx_require_content(env, r, 1);
    q->ml = static_cast<uint8_t>(bs_read_1_byte(env, r));
    // Masks wider than 8 bytes keep their low 64 bits.
    q->fuam = read_mask(env, r, q->ml);
    q->dcm = read_mask(env, r, q->ml);
    jpx_require_content(env, r, 2);
    uint64_t nsf = bs_read_2_byte_big(env, r);
    jpx_require_content(env, r, nsf * (2 + q->ml));
    jpx_table_resize(env, q->standard, nsf);
    for (uint64_t k = 0; k < nsf; ++k) {
        q->standard.items[k].sf = static_cast<uint16_t>(bs_read_2_byte_big(env, r));
        q->standard.items[k].sm = read_mask(env, r, q->ml);
    }
    jpx_require_content(env, r, 2);
    uint64_t nvf = bs_read_2_byte_big(env, r);
    jpx_require_content(env, r, nvf * (16 + q->ml));
    jpx_table_resize(env, q->vendor, nvf);
    for (uint64_t k = 0; k < nvf; ++k) {
        jpx_read_uuid(env, r, q->vendor.items[k].vf);
        q->vendor.items[k].vm = read_mask(env, r, q->ml);
    }
    return box;
}

// ---------------------------------------------------------------------------
// Super boxes and payload boxes of the JPX format.

jpx_box* make_root_super(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'jpch', 'jplh', 'comp', 'ftbl' and 'drep' are all made here and accepted only directly under
    // the root.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_super_box(env, type, parent, id);
}
jpx_box* make_asoc(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'asoc' needs only a non-null parent, unlike the root-only and 'jplh'-only factories around
    // it.
    if (!parent) return nullptr;
    return jpx_make_super_box(env, type, parent, id);
}
jpx_box* make_cgrp(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // 'cgrp' is allowed only under 'jplh'.
    if (!jpx_parent_is(parent, {T_JPLH})) return nullptr;
    return jpx_make_super_box(env, type, parent, id);
}
jpx_box* make_root_payload(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Builds a basic box for the root-level types whose content is kept as raw payload.
    if (!jpx_parent_is(parent, {JPX_ROOT_TYPE})) return nullptr;
    return jpx_make_basic_box(env, type, parent, id);
}

jpx_box* read_root_super(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    // Each of these four readers hands its factory and box kind to jpx_read_with_make.
    return jpx_read_with_make(env, type, r, parent, last_id, make_root_super, JPX_KIND_SUPER);
}
jpx_box* read_asoc(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_asoc, JPX_KIND_SUPER);
}
jpx_box* read_cgrp(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_cgrp, JPX_KIND_SUPER);
}
jpx_box* read_root_payload(jpx_env* env, uint32_t type, jpx_bs* r, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_with_make(env, type, r, parent, last_id, make_root_payload, JPX_KIND_PAYLOAD);
}

}  // namespace

// Maps a four-character type to its make and read pair. It returns false for a type this family
// does not cover, leaving *f untouched.
bool jpx_jpx_family(uint32_t type, jpx_family* f)
{
    switch (type) {
    case T_JPCH:
    case T_JPLH:
    case T_COMP:
    case T_FTBL:
    // These five types share one pair: each is a root-only super box, and they differ only in type
    // code.
    case T_DREP: *f = {make_root_super, read_root_super}; return true;
    case T_ASOC: *f = {make_asoc, read_asoc}; return true;
    case T_CGRP: *f = {make_cgrp, read_cgrp}; return true;
    case T_CREF: *f = {make_cref, read_cref}; return true;
    case T_DTBL: *f = {make_dtbl, read_dtbl}; return true;
    case T_COPT: *f = {make_copt, read_copt}; return true;
    case T_INST: *f = {make_inst, read_inst}; return true;
    case T_FLST: *f = {make_flst, read_flst}; return true;
    case T_CREG: *f = {make_creg, read_creg}; return true;
    case T_OPCT: *f = {make_opct, read_opct}; return true;
    case T_NLST: *f = {make_nlst, read_nlst}; return true;
    case T_ROID: *f = {make_roid, read_roid}; return true;
    case T_RREQ: *f = {make_rreq, read_rreq}; return true;
    case jpx_fourcc("free"):
    case jpx_fourcc("gtso"):
    case jpx_fourcc("lbl "):
    case jpx_fourcc("mdat"):
    // 'free', 'gtso', 'lbl ', 'mdat' and 'mp7b' are accepted only at the root and kept as raw
    // payload. The trailing space in 'lbl ' is part of its four-character code.
    case jpx_fourcc("mp7b"): *f = {make_root_payload, read_root_payload}; return true;
    default: return false;
    }
}

jpx_family jpx_family_of(uint32_t type)
{
    jpx_family f;
    // JP2 families are asked before JPX ones, so a type known to both resolves to the JP2 pair. A
    // type known to neither falls through to the unknown box handlers below.
    if (jpx_jp2_family(type, &f) || jpx_jpx_family(type, &f)) return f;
    return {jpx_make_unknown_box, jpx_read_unknown_box};
}

}  // namespace qxj2k
