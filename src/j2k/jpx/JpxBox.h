// The box tree of the box library: every box of a JP2/JPX file (ISO/IEC 15444-1
// Annex I, ISO/IEC 15444-2 Annex M) is one record with a common header and a table
// of operations. Three kinds of box: payload boxes (contents held as a reference
// into a stream), super boxes (contents are child boxes) and field boxes (contents
// decoded into fields addressed by 32-bit field identifiers).
//
// The root is a super box of type -1 and id 0xFFFFFFFF that stands for the file and
// has no header of its own. Children form a doubly linked sibling list in file
// order. Ids are given in reading and adding order.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "j2k/jpx/JpxStream.h"

namespace qxj2k {

constexpr uint32_t JPX_ROOT_ID = 0xFFFFFFFFu;
constexpr int32_t JPX_ROOT_TYPE = -1;
constexpr uint32_t JPX_FIELD_PAYLOAD = 0xc5fc8727u;

enum : uint32_t { JPX_KIND_PAYLOAD = 1, JPX_KIND_SUPER = 2, JPX_KIND_FIELD = 3 };

// Four-character box type, first character in the most significant byte.
constexpr uint32_t jpx_fourcc(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

struct jpx_box;

struct jpx_box_ops {
    uint64_t (*type_length)(jpx_box* box);
    uint64_t (*box_length)(jpx_box* box);
    void (*type_render)(jpx_box* box, jpx_env* env, jpx_bs* writer);
    void (*box_render)(jpx_box* box, jpx_env* env, jpx_bs* writer);
    void (*print)(jpx_box* box);
    void (*remove)(jpx_box* box, jpx_env* env);  // delete: destroy, unlink, free
    void (*type_destroy)(jpx_box* box, jpx_env* env);
    jpx_box* (*find_by_id)(jpx_box* box, uint32_t id);
    jpx_box* (*find_by_type)(jpx_box* box, uint32_t type, uint32_t after_id);
    int (*set_int_field)(jpx_box* box, jpx_env* env, uint32_t field, uint64_t index, uint64_t value);
    int (*get_int_field)(jpx_box* box, uint32_t field, uint64_t index, uint64_t* value);
    int (*get_field_count)(jpx_box* box, uint32_t field, uint64_t* count, uint64_t* width);
    int (*set_buffer_field)(jpx_box* box, jpx_env* env, uint32_t field, uint64_t count, uint64_t width,
                            const uint8_t* source);
    int (*get_buffer_field)(jpx_box* box, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width,
                            uint8_t** buffer);
};

// The eleven operations a family supplies (jpx_make_box adds box length, box render
// and delete). Null entries take the generic defaults.
struct jpx_type_ops {
    uint64_t (*type_length)(jpx_box*);
    void (*type_render)(jpx_box*, jpx_env*, jpx_bs*);
    void (*print)(jpx_box*);
    void (*type_destroy)(jpx_box*, jpx_env*);
    jpx_box* (*find_by_id)(jpx_box*, uint32_t);
    jpx_box* (*find_by_type)(jpx_box*, uint32_t, uint32_t);
    int (*set_int_field)(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t);
    int (*get_int_field)(jpx_box*, uint32_t, uint64_t, uint64_t*);
    int (*get_field_count)(jpx_box*, uint32_t, uint64_t*, uint64_t*);
    int (*set_buffer_field)(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t, const uint8_t*);
    int (*get_buffer_field)(jpx_box*, jpx_env*, uint32_t, uint64_t*, uint64_t*, uint8_t**);
};

struct jpx_box {
    uint32_t kind;
    int32_t type;
    uint32_t id;
    jpx_box* parent;
    jpx_box* next;
    jpx_box* prev;
    jpx_box_ops ops;
};

// Payload storage: payload boxes and the location of 'url '.
struct jpx_payload {
    uint64_t length;
    uint64_t position;  // absolute position in the stream
    jpx_bs* stream;
    uint8_t owns_stream;
};

struct jpx_basic_box {
    jpx_box header;
    jpx_payload payload;
    uint8_t uuid[16];  // 'uuid' only
};

struct jpx_super_box {
    jpx_box header;
    jpx_box* first_child;
};

inline uint32_t jpx_box_type(const jpx_box* box) { return static_cast<uint32_t>(box->type); }

// Makes a cleared record of size bytes with the header and operations filled in;
// links nothing.
jpx_box* jpx_make_box(jpx_env* env, uint64_t size, uint32_t kind, uint32_t type, jpx_box* parent, uint32_t id,
                      const jpx_type_ops& ops);
jpx_box* jpx_make_basic_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id);
jpx_box* jpx_make_super_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id);
jpx_box* jpx_make_unknown_box(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id);

// Generic operations shared by every box.
uint64_t jpx_generic_length(jpx_box* box);
void jpx_generic_render(jpx_box* box, jpx_env* env, jpx_bs* writer);
void jpx_generic_delete(jpx_box* box, jpx_env* env);
void jpx_generic_destroy(jpx_box* box, jpx_env* env);
jpx_box* jpx_generic_find_by_id(jpx_box* box, uint32_t id);
jpx_box* jpx_generic_find_by_type(jpx_box* box, uint32_t type, uint32_t after_id);
int jpx_generic_set_int_field(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t);
int jpx_generic_get_int_field(jpx_box*, uint32_t, uint64_t, uint64_t*);
int jpx_generic_get_field_count(jpx_box*, uint32_t, uint64_t*, uint64_t*);
int jpx_generic_set_buffer_field(jpx_box*, jpx_env*, uint32_t, uint64_t, uint64_t, const uint8_t*);
int jpx_generic_get_buffer_field(jpx_box*, jpx_env*, uint32_t, uint64_t*, uint64_t*, uint8_t**);

// Super boxes.
uint64_t jpx_super_length(jpx_box* box);
void jpx_super_render(jpx_box* box, jpx_env* env, jpx_bs* writer);
void jpx_super_destroy(jpx_box* box, jpx_env* env);
jpx_box* jpx_super_find_by_id(jpx_box* box, uint32_t id);
jpx_box* jpx_super_find_by_type(jpx_box* box, uint32_t type, uint32_t after_id);
void jpx_super_print(jpx_box* box);
extern const jpx_type_ops jpx_super_ops;
inline jpx_box*& jpx_first_child(jpx_box* box) { return reinterpret_cast<jpx_super_box*>(box)->first_child; }

// Payload boxes.
uint64_t jpx_basic_length(jpx_box* box);
void jpx_basic_render(jpx_box* box, jpx_env* env, jpx_bs* writer);
void jpx_basic_destroy(jpx_box* box, jpx_env* env);
void jpx_basic_print(jpx_box* box);
int jpx_basic_get_field_count(jpx_box* box, uint32_t field, uint64_t* count, uint64_t* width);
int jpx_basic_set_buffer_field(jpx_box* box, jpx_env* env, uint32_t field, uint64_t count, uint64_t width,
                               const uint8_t* source);
int jpx_basic_get_buffer_field(jpx_box* box, jpx_env* env, uint32_t field, uint64_t* count, uint64_t* width,
                               uint8_t** buffer);
extern const jpx_type_ops jpx_basic_ops;
jpx_payload* jpx_payload_of(jpx_box* box);  // null for boxes without payload storage
// The payload's operations on any payload storage ('url ' shares them).
void jpx_payload_render(jpx_payload* p, jpx_env* env, jpx_bs* writer);
void jpx_payload_destroy(jpx_payload* p, jpx_env* env);
void jpx_payload_set(jpx_payload* p, jpx_env* env, const uint8_t* source, uint64_t length);
int jpx_payload_get(jpx_payload* p, jpx_env* env, uint64_t* count, uint64_t* width, uint8_t** buffer,
                    int missing_status);
// Copies the payload bytes into dst (payload length bytes).
void jpx_payload_read(jpx_payload* p, jpx_env* env, uint8_t* dst);

// Reading. A read function makes its box under parent with the counter's current
// value as id and decodes the content up to the reader's current read limit.
typedef jpx_box* (*jpx_read_function)(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id);
jpx_box* jpx_read_basic_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id);
void jpx_read_basic_box_data(jpx_env* env, jpx_bs* reader, jpx_payload* payload);
jpx_box* jpx_read_unknown_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id);
jpx_box* jpx_read_super_box(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id);
// Reads the children of an already made super box up to the current read limit.
// A child deeper than JPX_MAX_BOX_DEPTH is refused with status 5.
void jpx_read_children(jpx_env* env, jpx_box* super, jpx_bs* reader, int32_t* last_id);

// Boxes nest at most this deep (a box at the top level of the file has depth 1),
// whether read or added: every walk over the tree recurses once per level, and a
// file of nested super boxes costs 8 bytes a level.
constexpr int JPX_MAX_BOX_DEPTH = 32;
// Depth of a box: 0 for the root, 1 for a box at the top level of the file.
int jpx_box_depth(const jpx_box* box);

// Sibling links.
void jpx_remove_box(jpx_box* box);
void jpx_insert_box(jpx_box* box, jpx_box* sibling);
uint64_t jpx_count_boxes_of_type(jpx_box* box, uint32_t type);

void jpx_print_atom(uint32_t code);
void jpx_render_uuid(jpx_env* env, jpx_bs* writer, const uint8_t uuid[16]);
void jpx_read_uuid(jpx_env* env, jpx_bs* reader, uint8_t uuid[16]);
void jpx_print_uuid(const uint8_t uuid[16]);

// The family of a box type: its make and read function (types without a family of
// their own are payload boxes).
struct jpx_family {
    jpx_box* (*make)(jpx_env* env, uint32_t type, jpx_box* parent, uint32_t id);
    jpx_read_function read;
};
jpx_family jpx_family_of(uint32_t type);

// Field helpers shared by the families.
// The buffer getter rule: *buffer null -> a tracked buffer with the whole field;
// otherwise count and width must be given (else missing_status), a buffer of fewer
// than the field's bytes learns the needed count and width and answers 5.
int jpx_buffer_get(jpx_env* env, const uint8_t* field, uint64_t field_count, uint64_t field_width, uint64_t* count,
                   uint64_t* width, uint8_t** buffer, int missing_status = JPX_E_SIZE);
bool jpx_parent_is(const jpx_box* parent, std::initializer_list<int64_t> types);

}  // namespace qxj2k
