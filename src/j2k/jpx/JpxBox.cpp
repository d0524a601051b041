/*
 * Builds, links, measures, writes, searches and reads the box tree. jpx_make_box fills a cleared
 * record's operation table from a family's jpx_type_ops, putting generic defaults in null slots
 * and always installing the generic length, render and delete. Those wrap the family's
 * content-only operations with the 8- or 16-byte box header. Super boxes recurse over their
 * children's sibling list, while payload boxes keep a stream, position and length and copy bytes
 * out when rendered or read. jpx_read_children parses child headers inside the parent's read
 * limit, pushes one limit per child, dispatches to the type's family reader and appends each child
 * in file order.
 */
#include "j2k/jpx/JpxBox.h"

#include <cstdio>
#include <cstring>

namespace qxj2k {

// ---------------------------------------------------------------------------
// Records and generic operations.

jpx_box* jpx_make_box(jpx_env* env, uint64_t size, uint32_t kind, uint32_t type, jpx_box* parent, uint32_t id,
                      const jpx_type_ops& t)
{
    // size is the whole record (for example sizeof(jpx_basic_box)), so family fields such as
    // first_child or the payload start cleared.
    auto* box = static_cast<jpx_box*>(JPX_SafeCallocInternal(env, static_cast<size_t>(size)));
    box->kind = kind;
    box->type = static_cast<int32_t>(type);
    box->id = id;
    box->parent = parent;
    jpx_box_ops& o = box->ops;
    o.type_length = t.type_length;
    // box_length and box_render are never taken from the family: every whole-box length or render
    // goes through the header wrapper, and type_length and type_render cover the content alone.
    o.box_length = jpx_generic_length;
    o.type_render = t.type_render;
    o.box_render = jpx_generic_render;
    o.print = t.print;
    o.remove = jpx_generic_delete;
    // A null family entry takes the generic default; for example, a family without find_by_id
    // matches only its own id.
    o.type_destroy = t.type_destroy ? t.type_destroy : jpx_generic_destroy;
    o.find_by_id = t.find_by_id ? t.find_by_id : jpx_generic_find_by_id;
    o.find_by_type = t.find_by_type ? t.find_by_type : jpx_generic_find_by_type;
    o.set_int_field = t.set_int_field ? t.set_int_field : jpx_generic_set_int_field;
    o.get_int_field = t.get_int_field ? t.get_int_field : jpx_generic_get_int_field;
    o.get_field_count = t.get_field_count ? t.get_field_count : jpx_generic_get_field_count;
    o.set_buffer_field = t.set_buffer_field ? t.set_buffer_field : jpx_generic_set_buffer_field;
    o.get_buffer_field = t.get_buffer_field ? t.get_buffer_field : jpx_generic_get_buffer_field;
    return box;
}

uint64_t jpx_generic_length(jpx_box* box)
{
    uint64_t n = box->ops.type_length(box);
    // The root stands for the file and has no header, so its length is its content alone.
    if (box->type == JPX_ROOT_TYPE && !box->parent) return n;
    // Example: content of 0xFFFFFFF7 bytes gives 0xFFFFFFFF with the 8-byte header; one byte more
    // no longer fits 32 bits, so the 16-byte header (LBox 1 plus an 8-byte XLBox) is counted.
    return n + 8 <= 0xFFFFFFFFull ? n + 8 : n + 16;
}

void jpx_generic_render(jpx_box* box, jpx_env* env, jpx_bs* writer)
{
    if (!(box->type == JPX_ROOT_TYPE && !box->parent)) {
        uint64_t length = jpx_generic_length(box);
        // Uses the same threshold as jpx_generic_length, so the header written agrees with the
        // length reported; LBox 1 announces the 8-byte length after the type.
        if (length <= 0xFFFFFFFFull) {
            bs_write_4_byte_big(env, writer, length);
            bs_write_4_byte_big(env, writer, jpx_box_type(box));
        } else {
            bs_write_4_byte_big(env, writer, 1);
            bs_write_4_byte_big(env, writer, jpx_box_type(box));
            bs_write_8_byte_big(env, writer, length);
        }
    }
    box->ops.type_render(box, env, writer);
}

void jpx_remove_box(jpx_box* box)
{
    // If the box was its super parent's first child, the parent's first_child moves on to the next
    // sibling. The parent pointer itself is kept.
    if (box->next) box->next->prev = box->prev;
    if (box->prev)
        box->prev->next = box->next;
    else if (box->parent && box->parent->kind == JPX_KIND_SUPER && jpx_first_child(box->parent) == box)
        jpx_first_child(box->parent) = box->next;
    // Cleared links let the box be inserted again with jpx_insert_box.
    box->next = box->prev = nullptr;
}

void jpx_insert_box(jpx_box* box, jpx_box* sibling)
{
    // Links the box right after sibling; the box's parent pointer is left for the caller to set.
    box->prev = sibling;
    box->next = sibling->next;
    if (sibling->next) sibling->next->prev = box;
    sibling->next = box;
}

void jpx_generic_delete(jpx_box* box, jpx_env* env)
{
    // Content is destroyed first (for a super box this frees its children), then the box is
    // unlinked and its record freed.
    box->ops.type_destroy(box, env);
    jpx_remove_box(box);
    JPX_SafeFreeInternal(env, box);
}

void jpx_generic_destroy(jpx_box*, jpx_env*) {}

jpx_box* jpx_generic_find_by_id(jpx_box* box, uint32_t id) { return box->id == id ? box : nullptr; }

jpx_box* jpx_generic_find_by_type(jpx_box* box, uint32_t type, uint32_t after_id)
{
    // The root never matches by type, and only ids above after_id match, so passing the last id
    // found steps through the boxes of one type.
    return jpx_box_type(box) == type && box->id > after_id && box->id != JPX_ROOT_ID ? box : nullptr;
}

int jpx_generic_set_int_field(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t) { return JPX_E_NO_FIELD; }
int jpx_generic_get_int_field(jpx_box*, uint32_t, uint64_t, uint64_t*) { return JPX_E_NO_FIELD; }
int jpx_generic_get_field_count(jpx_box*, uint32_t, uint64_t*, uint64_t*) { return JPX_E_NO_FIELD; }
int jpx_generic_set_buffer_field(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t, const uint8_t*)
{
    return JPX_E_NO_FIELD;
}
int jpx_generic_get_buffer_field(jpx_box*, jpx_env*, uint32_t, uint64_t*, uint64_t*, uint8_t**)
{
    return JPX_E_NO_FIELD;
}

// ---------------------------------------------------------------------------
// Super boxes.

uint64_t jpx_super_length(jpx_box* box)
{
    // Records of another kind have no first_child slot, so they count as having no content.
    if (box->kind != JPX_KIND_SUPER) return 0;
    uint64_t n = 0;
    // Each child's full length, header included; the super box's own header is added by
    // jpx_generic_length.
    for (jpx_box* c = jpx_first_child(box); c; c = c->next) n += c->ops.box_length(c);
    return n;
}

void jpx_super_render(jpx_box* box, jpx_env* env, jpx_bs* writer)
{
    for (jpx_box* c = jpx_first_child(box); c; c = c->next) c->ops.box_render(c, env, writer);
}

void jpx_super_destroy(jpx_box* box, jpx_env* env)
{
    // Each child's contents are destroyed before its record is freed, which recurses through
    // nested super boxes. The children are not unlinked one by one, and first_child is cleared so
    // the emptied box holds no freed pointers.
    jpx_box* c = jpx_first_child(box);
    while (c) {
        jpx_box* next = c->next;
        c->ops.type_destroy(c, env);
        JPX_SafeFreeInternal(env, c);
        c = next;
    }
    jpx_first_child(box) = nullptr;
}

jpx_box* jpx_super_find_by_id(jpx_box* box, uint32_t id)
{
    // Depth-first in file order; the first box found with the id is returned.
    if (box->id == id) return box;
    for (jpx_box* c = jpx_first_child(box); c; c = c->next)
        if (jpx_box* hit = c->ops.find_by_id(c, id)) return hit;
    return nullptr;
}

jpx_box* jpx_super_find_by_type(jpx_box* box, uint32_t type, uint32_t after_id)
{
    // The box itself and each child's subtree offer their smallest matching id above after_id, and
    // the smallest offer wins: the next box in id order, not in tree order. Example: after_id 3,
    // offers 7 and 5 give the box with id 5.
    jpx_box* best = jpx_generic_find_by_type(box, type, after_id);
    for (jpx_box* c = jpx_first_child(box); c; c = c->next) {
        jpx_box* hit = c->ops.find_by_type(c, type, after_id);
        if (hit && (!best || hit->id < best->id)) best = hit;
    }
    return best;
}

void jpx_print_atom(uint32_t code)
{
    // Prints the four characters with the most significant byte first, the layout jpx_fourcc
    // builds.
    for (int shift = 24; shift >= 0; shift -= 8) std::putchar(static_cast<int>((code >> shift) & 0xFF));
}

void jpx_super_print(jpx_box* box)
{
    uint32_t t = jpx_box_type(box);
    std::printf("Super box of type %c%c%c%c length %llu\n", (t >> 24) & 0xFF, (t >> 16) & 0xFF, (t >> 8) & 0xFF,
                t & 0xFF, static_cast<unsigned long long>(box->ops.box_length(box)));
    std::puts("***Content Boxes:");
    for (jpx_box* c = jpx_first_child(box); c; c = c->next) {
        std::printf("BOX ID: %u\n", c->id);
        c->ops.print(c);
    }
    std::puts("***End of Content Boxes");
}

const jpx_type_ops jpx_super_ops = {jpx_super_length,
                                    jpx_super_render,
                                    jpx_super_print,
                                    jpx_super_destroy,
                                    jpx_super_find_by_id,
                                    jpx_super_find_by_type,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

jpx_box* jpx_make_super_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return jpx_make_box(env, sizeof(jpx_super_box), JPX_KIND_SUPER, type, parent, id, jpx_super_ops);
}

uint64_t jpx_count_boxes_of_type(jpx_box* box, uint32_t type)
{
    uint64_t n = 0;
    // Walks the box and all its following siblings, descending into super boxes; the root's id
    // never counts.
    for (jpx_box* b = box; b; b = b->next) {
        if (jpx_box_type(b) == type && b->id != JPX_ROOT_ID) ++n;
        if (b->kind == JPX_KIND_SUPER) n += jpx_count_boxes_of_type(jpx_first_child(b), type);
    }
    return n;
}

// ---------------------------------------------------------------------------
// Payload boxes.

jpx_payload* jpx_payload_of(jpx_box* box)
{
    // Only records of the payload kind have the jpx_basic_box layout.
    if (box->kind != JPX_KIND_PAYLOAD) return nullptr;
    return &reinterpret_cast<jpx_basic_box*>(box)->payload;
}

void jpx_payload_render(jpx_payload* p, jpx_env* env, jpx_bs* writer)
{
    if (!p->stream || !p->length) return;
    // Moves the source stream's position to the payload's absolute position; the copy leaves that
    // stream's position changed.
    bs_set_current_position(env, p->stream, p->position);
    bs_write_from_bs(env, writer, p->stream, p->length);
}

void jpx_payload_destroy(jpx_payload* p, jpx_env* env)
{
    // Only a stream made by jpx_payload_set is owned; one referring to the parse reader is left to
    // its owner.
    if (p->owns_stream && p->stream) {
        bs_destroy(env, p->stream);
        JPX_SafeFreeInternal(env, p->stream);
    }
    p->stream = nullptr;
    p->owns_stream = 0;
}

void jpx_payload_set(jpx_payload* p, jpx_env* env, const uint8_t* source, uint64_t length)
{
    // The new stream first: a failure leaves the old payload in place.
    jpx_bs* stream = bs_reader_from_buffer(env, source, length);
    jpx_payload_destroy(p, env);
    p->stream = stream;
    p->owns_stream = 1;
    p->position = 0;
    p->length = length;
}

void jpx_payload_read(jpx_payload* p, jpx_env* env, uint8_t* dst)
{
    if (!p->stream || !p->length) return;
    // The payload is read whatever read limits the stream holds from parsing.
    jpx_read_limit* limits = p->stream->limits;
    // Limits are lifted for the read and restored whether it returns or throws, so the parse
    // limits survive a failed read.
    p->stream->limits = nullptr;
    try {
        bs_set_current_position(env, p->stream, p->position);
        bs_read_memcpy(env, p->stream, dst, p->length);
    } catch (...) {
        p->stream->limits = limits;
        throw;
    }
    p->stream->limits = limits;
}

int jpx_buffer_get(jpx_env* env, const uint8_t* field, uint64_t field_count, uint64_t field_width, uint64_t* count,
                   uint64_t* width, uint8_t** buffer, int missing_status)
{
    if (!buffer) return JPX_E_INVALID_ARGUMENT;
    const uint64_t bytes = field_count * field_width;
    if (!*buffer) {
        // At least one byte is allocated, so an empty field still hands back a non-null buffer;
        // count and width are optional on this path.
        auto* b = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(bytes ? bytes : 1)));
        if (bytes) std::memcpy(b, field, static_cast<size_t>(bytes));
        *buffer = b;
        if (count) *count = field_count;
        if (width) *width = field_width;
        return 0;
    }
    if (!count || !width) return missing_status;
    // The caller's capacity count × width is checked for overflow before multiplying. Example:
    // count 10 and width 2 hold 20 bytes; a field of 3 × 8 = 24 bytes answers count 3, width 8 and
    // JPX_E_SIZE, copying nothing.
    if (*width && *count > UINT64_MAX / *width) return JPX_E_INVALID_ARGUMENT;
    if (*count * *width < bytes) {
        *width = field_width;
        *count = field_count;
        return JPX_E_SIZE;
    }
    *count = field_count;
    *width = field_width;
    // On success count and width report the field's shape, not the buffer's.
    if (bytes) std::memcpy(*buffer, field, static_cast<size_t>(bytes));
    return 0;
}

int jpx_payload_get(jpx_payload* p, jpx_env* env, uint64_t* count, uint64_t* width, uint8_t** buffer,
                    int missing_status)
{
    if (!buffer) return JPX_E_INVALID_ARGUMENT;
    if (*buffer) {
        if (!count || !width) return missing_status;
        if (*width && *count > UINT64_MAX / *width) return JPX_E_INVALID_ARGUMENT;
        // The payload is reported as bytes of width 1. Example: a buffer of count 4 and width 2 (8
        // bytes) for a 10-byte payload learns count 10, width 1 and gets JPX_E_SIZE.
        if (*count * *width < p->length) {
            *count = p->length;
            *width = 1;
            return JPX_E_SIZE;
        }
        *count = p->length;
        *width = 1;
        jpx_payload_read(p, env, *buffer);
        return 0;
    }
    // A length that does not fit the allocation size stops with JPX_E_MEMORY before any
    // allocation.
    if (p->length > SIZE_MAX - 1) JPX_ErrorExit(env, JPX_E_MEMORY);
    auto* b = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(p->length ? p->length : 1)));
    jpx_payload_read(p, env, b);
    *buffer = b;
    if (count) *count = p->length;
    if (width) *width = 1;
    return 0;
}

uint64_t jpx_basic_length(jpx_box* box)
{
    jpx_payload* p = jpx_payload_of(box);
    uint64_t n = p ? p->length : 0;
    // A 'uuid' box carries its 16-byte UUID ahead of the payload, and jpx_basic_render writes the
    // two in that order.
    return jpx_box_type(box) == jpx_fourcc("uuid") ? n + 16 : n;
}

void jpx_basic_render(jpx_box* box, jpx_env* env, jpx_bs* writer)
{
    if (jpx_box_type(box) == jpx_fourcc("uuid"))
        jpx_render_uuid(env, writer, reinterpret_cast<jpx_basic_box*>(box)->uuid);
    if (jpx_payload* p = jpx_payload_of(box)) jpx_payload_render(p, env, writer);
}

void jpx_basic_destroy(jpx_box* box, jpx_env* env)
{
    if (jpx_payload* p = jpx_payload_of(box)) jpx_payload_destroy(p, env);
}

void jpx_basic_print(jpx_box* box)
{
    uint32_t t = jpx_box_type(box);
    std::printf("Basic box of type %c%c%c%c length %llu\n", (t >> 24) & 0xFF, (t >> 16) & 0xFF, (t >> 8) & 0xFF,
                t & 0xFF, static_cast<unsigned long long>(box->ops.box_length(box)));
}

int jpx_basic_get_field_count(jpx_box* box, uint32_t field, uint64_t* count, uint64_t* width)
{
    jpx_payload* p = jpx_payload_of(box);
    // A payload box exposes exactly one field, JPX_FIELD_PAYLOAD.
    if (!p || field != JPX_FIELD_PAYLOAD) return JPX_E_NO_FIELD;
    if (count) *count = p->length;
    if (width) *width = 1;
    return 0;
}

int jpx_basic_set_buffer_field(jpx_box* box, jpx_env* env, uint32_t field, uint64_t count, uint64_t width,
                               const uint8_t* source)
{
    jpx_payload* p = jpx_payload_of(box);
    if (!p || field != JPX_FIELD_PAYLOAD) return JPX_E_NO_FIELD;
    // The byte count count × width is checked for overflow; a non-empty payload needs a source, an
    // empty one may pass null.
    if (width && count > UINT64_MAX / width) return JPX_E_INVALID_ARGUMENT;
    if ((count * width) != 0 && !source) return JPX_E_INVALID_ARGUMENT;
    jpx_payload_set(p, env, source, count * width);
    return 0;
}

int jpx_basic_get_buffer_field(jpx_box* box, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width,
                               uint8_t** buffer)
{
    jpx_payload* p = jpx_payload_of(box);
    if (!p || field != JPX_FIELD_PAYLOAD) return JPX_E_NO_FIELD;
    // A caller-given buffer without count or width answers JPX_E_INVALID_ARGUMENT here rather than
    // the helper's default.
    return jpx_payload_get(p, env, count, width, buffer, JPX_E_INVALID_ARGUMENT);
}

const jpx_type_ops jpx_basic_ops = {jpx_basic_length,
                                    jpx_basic_render,
                                    jpx_basic_print,
                                    jpx_basic_destroy,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    jpx_basic_get_field_count,
                                    jpx_basic_set_buffer_field,
                                    jpx_basic_get_buffer_field};

jpx_box* jpx_make_basic_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    return jpx_make_box(env, sizeof(jpx_basic_box), JPX_KIND_PAYLOAD, type, parent, id, jpx_basic_ops);
}

jpx_box* jpx_make_unknown_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id)
{
    // Types without a family are kept as payload boxes, so their bytes are rendered back as they
    // were read.
    return jpx_make_basic_box(env, type, parent, id);
}

void jpx_read_basic_box_data(jpx_env* env, jpx_bs* reader, jpx_payload* payload)
{
    uint64_t pos = bs_get_current_position(env, reader);
    uint64_t limit = bs_get_current_read_limit(env, reader);
    payload->position = pos;
    // The payload is everything from the current position to the box's read limit, and the payload
    // keeps referring to the reader without owning it.
    payload->length = limit > pos ? limit - pos : 0;
    payload->stream = reader;
    payload->owns_stream = 0;
    // Moves past the payload, so the box counts as fully read.
    bs_set_current_position(env, reader, pos + payload->length);
}

jpx_box* jpx_read_basic_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id)
{
    // The id is the counter's current value, already advanced by jpx_read_children.
    jpx_box* box = jpx_make_basic_box(env, type, parent, static_cast<uint32_t>(*last_id));
    jpx_read_basic_box_data(env, reader, jpx_payload_of(box));
    return box;
}

jpx_box* jpx_read_unknown_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id)
{
    return jpx_read_basic_box(env, type, reader, parent, last_id);
}

void jpx_render_uuid(jpx_env* env, jpx_bs* writer, const uint8_t uuid[16])
{
    for (int i = 0; i < 16; ++i) bs_write_1_byte(env, writer, uuid[i]);
}

void jpx_read_uuid(jpx_env* env, jpx_bs* reader, uint8_t uuid[16])
{
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(bs_read_1_byte(env, reader));
}

void jpx_print_uuid(const uint8_t uuid[16])
{
    for (int i = 0; i < 16; ++i) std::printf(" %02x", uuid[i]);
}

bool jpx_parent_is(const jpx_box* parent, std::initializer_list<int64_t> types)
{
    if (!parent) return false;
    for (int64_t t : types)
        if (t == parent->type || (t >= 0 && static_cast<uint32_t>(t) == jpx_box_type(parent))) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Reading a tree.

int jpx_box_depth(const jpx_box* box)
{
    int depth = 0;
    // Counts parent links up to the root, so the root has depth 0.
    for (const jpx_box* b = box; b && b->parent; b = b->parent) ++depth;
    return depth;
}

void jpx_read_children(jpx_env* env, jpx_box* super, jpx_bs* reader, int32_t* last_id)
{
    const int child_depth = jpx_box_depth(super) + 1;
    jpx_box* last = nullptr;
    // New children are appended after any the box already has.
    for (jpx_box* c = jpx_first_child(super); c; c = c->next) last = c;
    const uint64_t parent_limit = bs_get_current_read_limit(env, reader);
    // The loop ends exactly at the parent's limit; any overrun is caught as an error below.
    while (bs_get_current_position(env, reader) != parent_limit) {
        const uint64_t start = bs_get_current_position(env, reader);
        // Fewer than 8 bytes left cannot hold a box header, and a position past the limit means
        // the content overran.
        if (start > parent_limit || parent_limit - start < 8) JPX_ErrorExit(env, JPX_E_SIZE);
        // Example: a super box at depth 32 gives children depth 33, which is refused before their
        // headers are read.
        if (child_depth > JPX_MAX_BOX_DEPTH) JPX_ErrorExit(env, JPX_E_SIZE);
        uint64_t lbox = bs_read_4_byte_big(env, reader);
        uint32_t type = static_cast<uint32_t>(bs_read_4_byte_big(env, reader));
        uint64_t end;
        // LBox 1: the 8-byte XLBox follows and must be at least 16 and fit the bytes left. LBox 0:
        // the box runs to the parent's end. Otherwise 8 ≤ LBox ≤ bytes left; for example, start
        // 100, limit 200 and LBox 50 give end 150.
        if (lbox == 1) {
            if (parent_limit - start < 16) JPX_ErrorExit(env, JPX_E_SIZE);
            uint64_t xlbox = bs_read_8_byte_big(env, reader);
            if (xlbox < 16 || xlbox > parent_limit - start) JPX_ErrorExit(env, JPX_E_SIZE);
            end = start + xlbox;
        } else if (lbox == 0) {
            end = parent_limit;
        } else {
            if (lbox < 8 || lbox > parent_limit - start) JPX_ErrorExit(env, JPX_E_SIZE);
            end = start + lbox;
        }
        // The counter must not pass INT32_MAX. It is advanced before the child is read, so the
        // child's own children receive later ids.
        if (*last_id == INT32_MAX) JPX_ErrorExit(env, JPX_E_INTERNAL);
        ++*last_id;
        // The family reader sees only this box's bytes as its limit.
        bs_push_read_limit(env, reader, end);
        jpx_family family = jpx_family_of(type);
        jpx_box* child = family.read(env, type, reader, super, last_id);
        // Content the type's reader left unread (trailing bytes) is passed over.
        if (child) bs_set_current_position(env, reader, end);
        bs_pop_read_limit(env, reader);
        // A null child stops the reading of the parent's remaining content; its limit has already
        // been popped.
        if (!child) break;
        // The parent link is set again here, whatever the family reader left in it.
        child->parent = super;
        if (last)
            jpx_insert_box(child, last);
        else
            jpx_first_child(super) = child;
        last = child;
    }
}

jpx_box* jpx_read_super_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id)
{
    jpx_box* box = jpx_make_super_box(env, type, parent, static_cast<uint32_t>(*last_id));
    jpx_read_children(env, box, reader, last_id);
    return box;
}

}  // namespace qxj2k
