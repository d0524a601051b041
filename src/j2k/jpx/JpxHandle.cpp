/*
 * Handles the box tree: it reads input into a tree, keeps an index from box ids to boxes, adds and
 * deletes boxes, hands out payloads and produces output. The index by_id is a raw array from the
 * untracked allocator. jpx_read_input fills it after parsing, jpx_add_box reserves room before
 * making a box, and jpx_delete_box clears a subtree's entries before removing it. Output either
 * renders the tree back to bytes or composes a picture through the globally registered JPEG 2000
 * API: codestream headers are read into a nested handle, the canvas is bounded by coverage and a
 * memory limit, and decoded samples are copied at 'inst' offsets onto an 8-bit canvas, which is
 * then encoded.
 */
#include "j2k/jpx/JpxHandle.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qxj2k {

const char kJpxBanner[] = "Quelix JPX Library, version 1.0.200";

namespace {

// Atomic, so a lookup on another thread sees either null or a complete registration; with null,
// composing a picture returns an internal status.
std::atomic<const jpx_j2k_api*> g_j2k_api{nullptr};

// The numbers equal JPX_IHDR_HEIGHT, JPX_IHDR_WIDTH, JPX_IHDR_NC, JPX_INST_XO and JPX_INST_YO.
constexpr uint32_t kIhdr = jpx_fourcc("ihdr"), kJp2c = jpx_fourcc("jp2c"), kInst = jpx_fourcc("inst");
constexpr uint32_t kIhdrHeight = 0x38f827cf, kIhdrWidth = 0x19659d91, kIhdrNc = 0x4a9e5ab1;
constexpr uint32_t kInstXo = 0xbed13a0d, kInstYo = 0xbee07cc2;

}  // namespace

void jpx_set_j2k_api(const jpx_j2k_api* api) { g_j2k_api.store(api); }
const jpx_j2k_api* jpx_get_j2k_api() { return g_j2k_api.load(); }

bool jpx_output_type_accepted(uint32_t t)
{
    switch (t) {
    case 64:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 74:
    case 75:
    case 77:
    case 79:
    case 89:
    case 128: return true;
    default: return false;
    }
}

namespace {

// Room in the id index for the id (it grows to twice its entries at least).
void reserve_id(jpx_handle* h, uint64_t id)
{
    if (id >= h->by_id_capacity) {
        // Takes the largest of id + 1, double the capacity and 64: capacity 64 with id 64 gives
        // 128, and id 500 gives 501.
        uint64_t capacity = std::max<uint64_t>({id + 1, 2 * h->by_id_capacity, 64});
        if (capacity > SIZE_MAX / sizeof(jpx_box*)) JPX_ErrorExit(&h->env, JPX_E_MEMORY);
        auto* grown =
            static_cast<jpx_box**>(JPX_QuelixMalloc(&h->env, static_cast<size_t>(capacity) * sizeof(jpx_box*)));
        // The old index is replaced only after the new one exists, so a failed growth leaves it
        // intact; untracked memory means a failing call's release never frees the index.
        if (!grown) JPX_ErrorExit(&h->env, JPX_E_MEMORY);
        // Only the first by_id_count entries are copied; index_box nulls any gap it later reaches.
        if (h->by_id_count) std::memcpy(grown, h->by_id, static_cast<size_t>(h->by_id_count) * sizeof(jpx_box*));
        JPX_QuelixFree(&h->env, h->by_id);
        h->by_id = grown;
        h->by_id_capacity = capacity;
    }
}

// Gives the box its place in the id index.
void index_box(jpx_handle* h, jpx_box* box)
{
    const uint64_t id = box->id;
    reserve_id(h, id);
    // Ids skipped between the old count and this id become null, so lookups find no box there.
    for (uint64_t i = h->by_id_count; i < id; ++i) h->by_id[i] = nullptr;
    h->by_id[id] = box;
    if (id >= h->by_id_count) h->by_id_count = id + 1;
}

// Enters (or clears) the box and every box below it; depth first without recursion.
void index_subtree(jpx_handle* h, jpx_box* top, bool enter)
{
    // An explicit stack instead of recursion; visiting order does not matter for the index.
    std::vector<jpx_box*> pending{top};
    while (!pending.empty()) {
        jpx_box* b = pending.back();
        pending.pop_back();
        // The root is never stored; jpx_find answers its id directly.
        if (b->id != JPX_ROOT_ID) {
            if (enter)
                index_box(h, b);
            else if (b->id < h->by_id_count)
                h->by_id[b->id] = nullptr;
        }
        if (b->kind == JPX_KIND_SUPER)
            for (jpx_box* c = jpx_first_child(b); c; c = c->next) pending.push_back(c);
    }
}

}  // namespace

void jpx_drop_index(jpx_handle* h)
{
    JPX_QuelixFree(&h->env, h->by_id);
    h->by_id = nullptr;
    h->by_id_count = h->by_id_capacity = 0;
}

void jpx_delete_tree(jpx_handle* h)
{
    // The tree and stream are detached and the count zeroed before teardown, so the handle never
    // points into them while they are destroyed; the index capacity stays for reuse.
    jpx_box* root = h->root;
    jpx_bs* input = h->input;
    h->root = nullptr;
    h->input = nullptr;
    h->by_id_count = 0;
    // Removing the root removes the whole tree, as jpx_delete_box does for a subtree.
    if (root) root->ops.remove(root, &h->env);
    if (input) {
        bs_destroy(&h->env, input);
        JPX_SafeFreeInternal(&h->env, input);
    }
}

int jpx_read_input(jpx_handle* h, const uint8_t* data, uint64_t length, const char* path)
{
    // The new stream and root are stored only after the parse returns; if it raises, the handle
    // holds no tree and last_id stays -1.
    jpx_delete_tree(h);
    h->last_id = -1;
    jpx_bs* input = path ? bs_reader_from_file(&h->env, path) : bs_reader_from_buffer(&h->env, data, length);
    int32_t counter = -1;
    jpx_box* root = jpx_read_super_box(&h->env, static_cast<uint32_t>(JPX_ROOT_TYPE), input, nullptr, &counter);
    h->input = input;
    h->root = root;
    // last_id becomes the highest id handed out, and jpx_add_box continues from last_id + 1.
    h->last_id = counter;
    index_subtree(h, root, true);
    return 0;
}

jpx_box* jpx_find(jpx_handle* h, uint32_t id)
{
    if (!h->root) return nullptr;
    if (id == JPX_ROOT_ID) return h->root;
    return id < h->by_id_count ? h->by_id[id] : nullptr;
}

jpx_box* jpx_find_next_of_type(jpx_handle* h, uint32_t type, uint32_t after_id)
{
    if (!h->root) return nullptr;
    // A 64-bit counter, so an after_id of UINT32_MAX does not wrap to 0; feeding back the returned
    // id visits each box of the type once, in id order.
    for (uint64_t id = uint64_t(after_id) + 1; id < h->by_id_count; ++id)
        if (jpx_box* b = h->by_id[id])
            if (jpx_box_type(b) == type) return b;
    return nullptr;
}

int jpx_add_box(jpx_handle* h, uint32_t type, uint32_t reference, uint32_t position, uint32_t* new_id)
{
    if (!h->root) return JPX_E_NO_TREE;
    jpx_box* ref = jpx_find(h, reference);
    if (!ref) return JPX_E_INVALID_ARGUMENT;
    jpx_box* parent;
    // Position 2 makes the box the first child of a super box, 0 puts it before the reference
    // (which needs a previous sibling), and any other value puts it after the reference.
    if (position == 2) {
        if (ref->kind != JPX_KIND_SUPER) return JPX_E_INVALID_ARGUMENT;
        parent = ref;
    } else {
        if (position == 0 && !ref->prev) return JPX_E_INVALID_ARGUMENT;
        parent = ref->parent;
    }
    if (parent && jpx_box_depth(parent) + 1 > JPX_MAX_BOX_DEPTH) return JPX_E_PARENT;
    // Keeps last_id + 1 within int32 range.
    if (h->last_id == INT32_MAX - 1) return JPX_E_INVALID_ARGUMENT;
    uint32_t id = static_cast<uint32_t>(h->last_id + 1);
    reserve_id(h, id);  // before the box joins the tree: indexing it cannot fail then
    // A null parent (a sibling of the root) or a refused make gives a parent status; last_id is
    // unchanged, so the next add reuses the id.
    jpx_box* box = parent ? jpx_family_of(type).make(&h->env, type, parent, id) : nullptr;
    if (!box) return JPX_E_PARENT;
    h->last_id += 1;
    if (position == 2) {
        // Links the new box in front of the parent's old first child.
        box->next = jpx_first_child(parent);
        if (box->next) box->next->prev = box;
        jpx_first_child(parent) = box;
    } else if (position == 0) {
        // Inserting after the reference's predecessor places the box directly before the
        // reference.
        jpx_insert_box(box, ref->prev);
    } else {
        jpx_insert_box(box, ref);
    }
    index_box(h, box);
    if (new_id) *new_id = id;
    return 0;
}

int jpx_delete_box(jpx_handle* h, uint32_t id)
{
    if (!h->root) return JPX_E_NO_TREE;
    jpx_box* box = jpx_find(h, id);
    if (!box || box == h->root) return JPX_E_INVALID_ARGUMENT;
    // The index is cleared while the subtree is still intact to walk.
    index_subtree(h, box, false);
    box->ops.remove(box, &h->env);
    return 0;
}

int jpx_get_box_buffer(jpx_handle* h, uint32_t id, uint64_t* length, uint8_t** buffer)
{
    if (!h->root) return JPX_E_NO_TREE;
    jpx_box* box = jpx_find(h, id);
    if (!box) return JPX_E_INVALID_ARGUMENT;
    // Only payload boxes with a stream have bytes to hand out.
    jpx_payload* p = jpx_payload_of(box);
    if (!p || !p->stream) return JPX_E_NO_FIELD;
    if (!buffer) return JPX_E_INVALID_ARGUMENT;
    std::printf("%d %d %d %d\n", static_cast<int>(p->length), static_cast<int>(p->position),
                static_cast<int>(reinterpret_cast<uintptr_t>(p->stream) & 0xFFFFFFFFu), p->owns_stream);
    if (p->length > SIZE_MAX - 1) JPX_ErrorExit(&h->env, JPX_E_MEMORY);
    // A zero-length payload still gets a 1-byte tracked block, so the caller always receives a
    // non-null buffer.
    auto* out = static_cast<uint8_t*>(JPX_SafeMallocInternal(&h->env, static_cast<size_t>(p->length ? p->length : 1)));
    jpx_payload_read(p, &h->env, out);
    *buffer = out;
    if (length) *length = p->length;
    return 0;
}

namespace {

// The rendered tree.
int render_tree(jpx_handle* h, uint8_t** buffer, uint64_t* length, const char* path)
{
    jpx_env* env = &h->env;
    // The total is needed first: the file writer gets it, and a caller's buffer must hold it. With
    // a total of 1000 and *length 800, the result is a size status with *length set to 1000.
    const uint64_t total = h->root->ops.box_length(h->root);
    if (path) {
        jpx_bs* w = bs_writer_to_file(env, path, total);
        h->root->ops.box_render(h->root, env, w);
        bs_set_eof(env, w);
        bs_destroy(env, w);
        JPX_SafeFreeInternal(env, w);
        return 0;
    }
    if (!buffer || !length) return JPX_E_INVALID_ARGUMENT;
    uint8_t* target = *buffer;
    if (target && *length < total) {
        *length = total;
        return JPX_E_SIZE;
    }
    // With no caller buffer, a tracked block of the total size is allocated and handed out.
    if (!target) {
        if (total > SIZE_MAX - 1) JPX_ErrorExit(env, JPX_E_MEMORY);
        target = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(total ? total : 1)));
    }
    jpx_bs* w = bs_writer_to_buffer(env, target, total);
    h->root->ops.box_render(h->root, env, w);
    uint64_t written = 0;
    // The reported length is what the writer says it wrote.
    bs_writer_get_buffer(env, w, &written);
    bs_destroy(env, w);
    JPX_SafeFreeInternal(env, w);
    *buffer = target;
    *length = written;
    return 0;
}

uint64_t field_of(jpx_box* box, uint32_t field, uint64_t index)
{
    uint64_t v = 0;
    // An absent box or a failing read gives 0, so a missing 'ihdr' means width and height 0, and a
    // missing 'inst' means offsets 0.
    if (box && box->ops.get_int_field(box, field, index, &v) != 0) v = 0;
    return v;
}

// Releases a nested handle and its buffers on every path.
struct NestedJ2k {
    const jpx_j2k_api* api;
    void* handle = nullptr;
    explicit NestedJ2k(const jpx_j2k_api* a) : api(a) {}
    ~NestedJ2k()
    {
        // The destructor runs on every exit, including a status thrown through JPX_ErrorExit, so
        // the nested handle is destroyed.
        if (handle) api->destroy(handle);
    }
};

// The boxes of the type among box, its following siblings and everything below them
// (the tree is at most JPX_MAX_BOX_DEPTH deep).
void collect_boxes_of_type(jpx_box* box, uint32_t type, std::vector<jpx_box*>* out)
{
    // Siblings are walked in a loop and only super boxes are recursed into, so recursion depth
    // follows tree depth.
    for (jpx_box* b = box; b; b = b->next) {
        if (jpx_box_type(b) == type && b->id != JPX_ROOT_ID) out->push_back(b);
        if (b->kind == JPX_KIND_SUPER) collect_boxes_of_type(jpx_first_child(b), type, out);
    }
}

// A picture composed from the codestreams, encoded by the JPEG 2000 library.
int compose_picture(jpx_handle* h, uint8_t** buffer, uint64_t* length, const char* path)
{
    jpx_env* env = &h->env;
    const jpx_j2k_api* api = jpx_get_j2k_api();
    if (!api) return JPX_E_INTERNAL;
    if (!path && (!buffer || !length)) return JPX_E_INVALID_ARGUMENT;
    NestedJ2k nested(api);
    if (api->create(&nested.handle) != 0 || !nested.handle) JPX_ErrorExit(env, JPX_E_MEMORY);

    // Resolution levels from 2 upward, in any mode but 1, shrink by 2^(level-1): level 3 gives
    // shift 2 and R 4, so 1000 columns become (1000+3)>>2 = 250. Only the low 8 bits of the level
    // count.
    const int shift = (h->resolution_mode == 1 || h->resolution_level < 2) ? 0 : ((h->resolution_level & 0xFF) - 1);
    const uint64_t R = uint64_t(1) << std::min(shift, 62);

    // The codestreams in id order (reading and adding order), gathered in one walk.
    std::vector<jpx_box*> codestreams;
    collect_boxes_of_type(jpx_first_child(h->root), kJp2c, &codestreams);
    std::sort(codestreams.begin(), codestreams.end(), [](const jpx_box* a, const jpx_box* b) { return a->id < b->id; });
    // n is taken before a box with id 0 is dropped, so the 'inst' choice below still counts that
    // box.
    const uint64_t n = codestreams.size();
    // Codestreams follow id 0 (the first box of a file is its signature).
    if (n && codestreams.front()->id == 0) codestreams.erase(codestreams.begin());
    // 'inst' offsets apply only with several codestreams; the i-th codestream uses index i of its
    // XO and YO fields.
    jpx_box* inst = n > 1 ? jpx_find_next_of_type(h, kInst, 0) : nullptr;
    // Each codestream's header into the nested handle; false when it cannot be read.
    struct Header {
        uint64_t CW = 0, CH = 0, bpp = 0, C = 0, OX = 0, OY = 0;
    };
    // The payload is copied into a temporary tracked block, given to the nested handle and freed
    // at once. The origin checks keep CW - OX and CH - OY from wrapping later.
    auto read_header = [&](jpx_box* code, Header* d) {
        jpx_payload* p = jpx_payload_of(code);
        if (!p || !p->length) return false;
        auto* bytes = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(p->length)));
        jpx_payload_read(p, env, bytes);
        int st = api->set_input_image(nested.handle, bytes, p->length);
        JPX_SafeFreeInternal(env, bytes);
        uint64_t tw, th, tx, ty;
        return st == 0 && api->get_input_image_info(nested.handle, &d->CW, &d->CH, &d->bpp, &d->C) == 0 &&
               api->get_input_j2k_tile_info(nested.handle, &tw, &th, &tx, &ty, &d->OX, &d->OY) == 0 && d->CW >= d->OX &&
               d->CH >= d->OY;
    };

    // The picture the first 'ihdr' declares, held against the codestreams, as the
    // JPEG 2000 input takes a JP2's size and channels from its codestream: nothing
    // is drawn beyond the area the codestreams cover (at their offsets) or in more
    // planes than they have, so the canvas is at most that (the declared picture when
    // no codestream can be read). The canvas, the copies and the coefficients its
    // encoding makes (about eight bytes a sample) stay within the memory the decoder
    // allows a codestream of the file's length, the larger of 256 MiB and 1,024 bytes
    // per byte of the file; a larger canvas is status 1.
    jpx_box* ihdr = jpx_find_next_of_type(h, kIhdr, 0);
    uint64_t H = field_of(ihdr, kIhdrHeight, 0), W = field_of(ihdr, kIhdrWidth, 0);
    uint64_t NC = std::max<uint64_t>(1, field_of(ihdr, kIhdrNc, 0));
    {
        uint64_t cover_w = 0, cover_h = 0, most = 0;
        bool any = false;
        for (uint64_t i = 0; i < codestreams.size(); ++i) {
            Header d;
            if (!read_header(codestreams[i], &d)) continue;
            const uint64_t XO = n > 1 ? field_of(inst, kInstXo, i) : 0, YO = n > 1 ? field_of(inst, kInstYo, i) : 0;
            any = true;
            // A codestream covers its offset plus its size less its origin: XO 100, CW 612 and OX
            // 12 reach column 700.
            cover_w = std::max(cover_w, XO + (d.CW - d.OX));
            cover_h = std::max(cover_h, YO + (d.CH - d.OY));
            most = std::max(most, d.C);
        }
        // Without one readable codestream, the declared picture stays as it is.
        if (any) {
            W = std::min(W, cover_w);
            H = std::min(H, cover_h);
            NC = std::min(NC, std::max<uint64_t>(1, most));
        }
    }
    const uint64_t x0 = std::min(h->region_x0, W), y0 = std::min(h->region_y0, H);
    uint64_t w = h->region_x1 ? (h->region_x1 > x0 ? h->region_x1 - x0 : 0) : W - x0;
    uint64_t hh = h->region_y1 ? (h->region_y1 > y0 ? h->region_y1 - y0 : 0) : H - y0;
    if (x0 + w > W) w = W - x0;
    if (y0 + hh > H) hh = H - y0;
    const uint64_t columns = (w + R - 1) >> shift, rows = (hh + R - 1) >> shift;
    if (columns == 0 || rows == 0 || columns > (uint64_t(1) << 20) || rows > (uint64_t(1) << 20) || NC > 16384)
        return JPX_E_INVALID_ARGUMENT;
    const uint64_t plane = columns * rows;
    const uint64_t file_bytes = h->input ? bs_get_file_size(env, h->input) : 0;
    // The larger of 256 MiB and 1024 bytes per file byte, saturating: a 1 MiB file allows 1 GiB,
    // which with 3 planes admits 2^30/8/3 = 44,739,242 samples a plane.
    const uint64_t limit =
        std::max<uint64_t>(uint64_t(256) << 20, file_bytes > (UINT64_MAX >> 11) ? UINT64_MAX : file_bytes << 10);
    if (plane > limit / 8 / NC) return JPX_E_MEMORY;
    // Zeroed, so any area no codestream covers stays 0.
    auto* canvas = static_cast<uint8_t*>(JPX_SafeCallocInternal(env, static_cast<size_t>(plane * NC)));

    for (uint64_t i = 0; i < codestreams.size(); ++i) {
        jpx_box* code = codestreams[i];
        const uint64_t XO = n > 1 ? field_of(inst, kInstXo, i) : 0, YO = n > 1 ? field_of(inst, kInstYo, i) : 0;
        // The loop ends at the first codestream whose offset lies beyond the region's far edge.
        if (XO > x0 + w || YO > y0 + hh) break;
        jpx_payload* p = jpx_payload_of(code);
        if (!p || !p->length) continue;
        Header d;
        const bool read = read_header(code, &d);
        const uint64_t CW = d.CW, CH = d.CH, bpp = d.bpp, C = d.C, OX = d.OX, OY = d.OY;
        // An unreadable codestream is skipped, but it ends the loop when its origin exceeds its
        // size.
        if (!read) {
            if (d.CW < d.OX || d.CH < d.OY) break;
            continue;
        }
        if (x0 >= XO + CW - OX || y0 >= YO + CH - OY) break;
        // The region's start in codestream coordinates; 0 when the codestream begins inside the
        // region.
        const uint64_t cx0 = x0 > XO ? x0 - XO : 0, cy0 = y0 > YO ? y0 - YO : 0;
        if (cx0 > CW - OX || cy0 > CH - OY) continue;
        // The end is clipped to both the region and the codestream: x0 0, w 600, XO 100, CW 612
        // and OX 12 give cx0 0 and cx1 min(500, 600) = 500.
        const uint64_t cx1 = cx0 + std::min(x0 + w - XO - cx0, CW - OX - cx0);
        const uint64_t cy1 = cy0 + std::min(y0 + hh - YO - cy0, CH - OY - cy0);
        api->set_input_j2k_region_level(nested.handle, cx0, cy0, cx1, cy1);
        if (h->resolution_level > 1)
            api->set_input_j2k_resolution_level(nested.handle, h->resolution_level, h->resolution_mode);
        if (h->quality_level > 1) api->set_input_j2k_quality_level(nested.handle, h->quality_level);
        // Each codestream is decoded with the fixed type 64; the caller's output type applies only
        // to the final encoding.
        api->set_output_type(nested.handle, 64);
        uint8_t* decoded = nullptr;
        uint64_t decoded_length = 0;
        if (api->get_output_image(nested.handle, &decoded, &decoded_length) || !decoded) continue;
        // Start and end round up by R into reduced coordinates, so they match the region's reduced
        // size.
        const uint64_t col_end = (std::min(cx1, CW) + R - 1) >> shift, col_start = (std::max(OX, cx0) + R - 1) >> shift;
        const uint64_t row_end = (std::min(cy1, CH) + R - 1) >> shift, row_start = (std::max(OY, cy0) + R - 1) >> shift;
        const uint64_t dcols = col_end > col_start ? col_end - col_start : 0;
        const uint64_t drows = row_end > row_start ? row_end - row_start : 0;
        // The destination offset is in reduced units, truncated by the division.
        const uint64_t at_row = (YO > y0 ? YO - y0 : 0) / R, at_col = (XO > x0 ? XO - x0 : 0) / R;
        const uint64_t per_plane = drows * dcols;
        // Decoded samples are 8-bit or wider; the canvas keeps their top 8 bits.
        const uint64_t sample_size = (per_plane && C) ? std::max<uint64_t>(1, decoded_length / (per_plane * C)) : 1;
        // Bits per channel; a 12-bit sample in a 2-byte word is shifted right by 4 to keep its top
        // 8 bits.
        const int depth = C ? static_cast<int>(bpp / C) : 8;
        for (uint64_t c = 0; c < C && c < NC && drows; ++c)
            for (uint64_t r = 0; r < drows && at_row + r < rows; ++r)
                for (uint64_t k = 0; k < dcols && at_col + k < columns; ++k) {
                    uint64_t s = (c * per_plane + r * dcols + k) * sample_size;
                    // Running out of decoded data ends only the current row.
                    if (s + sample_size > decoded_length) break;
                    uint32_t v = decoded[s];
                    if (sample_size == 2) {
                        uint16_t word;
                        std::memcpy(&word, decoded + s, 2);
                        v = depth > 8 ? word >> (depth - 8) : word;
                    }
                    // The canvas is plane-major: plane c, then row, then column.
                    canvas[c * plane + (at_row + r) * columns + at_col + k] = static_cast<uint8_t>(v);
                }
        api->free(nested.handle, decoded);
    }

    // The canvas goes in as NC planes of 8-bit samples and is encoded to the caller's output type.
    if (api->set_input_image_raw(nested.handle, canvas, rows, columns, NC, 8 * NC, 0) ||
        api->set_output_type(nested.handle, static_cast<int32_t>(h->output_type)))
        JPX_ErrorExit(env, JPX_E_INTERNAL);
    if (path) {
        if (api->get_output_image_file(nested.handle, path)) JPX_ErrorExit(env, JPX_E_FILE_OPEN);
    } else {
        uint8_t* out = nullptr;
        uint64_t out_length = 0;
        if (api->get_output_image(nested.handle, &out, &out_length) || !out) JPX_ErrorExit(env, JPX_E_INTERNAL);
        int result = 0;
        // A caller buffer that is too small gets a size status and the needed length; nothing is
        // copied.
        if (*buffer && *length < out_length) {
            *length = out_length;
            result = JPX_E_SIZE;
        } else {
            uint8_t* target = *buffer;
            if (!target) {
                // The nested library's out buffer is not tracked, so it is freed before a memory
                // status from the allocation propagates.
                try {
                    target = static_cast<uint8_t*>(
                        JPX_SafeMallocInternal(env, static_cast<size_t>(out_length ? out_length : 1)));
                } catch (...) {
                    api->free(nested.handle, out);
                    throw;
                }
            }
            std::memcpy(target, out, static_cast<size_t>(out_length));
            *buffer = target;
            *length = out_length;
        }
        api->free(nested.handle, out);
        // The canvas is freed once the encoded picture has been copied out.
        JPX_SafeFreeInternal(env, canvas);
        return result;
    }
    JPX_SafeFreeInternal(env, canvas);
    return 0;
}

}  // namespace

int jpx_output_image(jpx_handle* h, uint8_t** buffer, uint64_t* length, const char* path)
{
    if (!h->root) return JPX_E_NO_TREE;
    // Output type 74 renders the box tree as it stands; every other type composes a picture.
    if (h->output_type == 74) return render_tree(h, buffer, length, path);
    return compose_picture(h, buffer, length, path);
}

}  // namespace qxj2k
