#include "j2k/Jp2.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "j2k/EncodeJ2k.h"
#include "j2k/core/CodestreamWriter.h"
#include "j2k/core/RateControl.h"
#include "j2k/jpx/JpxBox.h"

namespace qxj2k {

namespace {

// The reader's status for a damaged box structure (a box that does not fit, a box
// of type 0, header boxes nested too deep, no codestream box); the library's status
// table shares it with unusable ICC profiles.
constexpr int kDamagedBoxes = QX_J2K_E_BAD_ICC_PROFILE;

void put8(bytestream* s, uint32_t v) { bytestream_write_byte(s, static_cast<uint8_t>(v)); }
void put16(bytestream* s, uint32_t v)
{
    put8(s, v >> 8);
    put8(s, v);
}
void put32(bytestream* s, uint32_t v)
{
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}
void put_box(bytestream* s, uint32_t type, const uint8_t* contents, uint32_t length)
{
    put32(s, length + 8);
    put32(s, type);
    if (length) bytestream_write_buffer(s, contents, length);
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Whether a box of the input's JP2 header goes into the output's header. The
// boxes that describe the codestream's components (the depths of 'bpcc', the
// palette of 'pclr' applied through 'cmap') go along only with a codestream that
// passes through with all of the input's components; a codestream coded again
// holds the decoded channels (a palette applied), whose depths are written anew.
// The channel definitions ('cdef') go along while the output has the channels
// they define.
bool in_header_kept(const jp2_box_entry& e, const j2k_image* out, const j2k_image* in)
{
    if (!e.in_header) return false;
    const bool all_components = out->pass_through && out->channel_count == in->component_count;
    if (e.type == jp2_type("cmap") || e.type == jp2_type("pclr") || e.type == jp2_type("bpcc")) return all_components;
    if (e.type == jp2_type("cdef")) return out->pass_through ? all_components : out->channel_count == in->channel_count;
    return true;
}

bool has_resolution(const j2k_image* r) { return r->resolution[2] != 0; }

// Capture resolution of one direction: numerator, denominator and exponent in 16
// bits (ISO/IEC 15444-1 I.5.3.7).
void resolution_fraction(uint64_t unit, uint64_t num, uint64_t den, uint16_t* n16, uint16_t* d16, int8_t* e)
{
    int exponent = 0;
    if (unit == 3) {
        exponent = 2;
    } else if (unit == 2) {
        den *= 254;
        exponent = 4;
    }
    if (num >= 65536 || den >= 65536) {
        uint64_t g = std::gcd(num, den);
        if (g > 1) num /= g, den /= g;
    }
    while (num >= 65536) num /= 10, ++exponent;
    while (den >= 65536) den /= 10, --exponent;
    *n16 = static_cast<uint16_t>(num);
    *d16 = static_cast<uint16_t>(std::max<uint64_t>(den, 1));
    *e = static_cast<int8_t>(exponent);
}

// 'bpcc' values when the channels' depth bytes differ (and the ihdr BPC is 255).
bool channels_differ(const j2k_image* out)
{
    for (uint64_t c = 1; c < out->channel_count; ++c)
        if (out->channels[c].depth != out->channels[0].depth) return true;
    return false;
}

uint8_t bpc_of(uint8_t depth) { return static_cast<uint8_t>(((depth & 0x7F) - 1) | (depth & 0x80)); }

}  // namespace

uint32_t api_metadata_type_to_FOURCC(int kind)
{
    switch (kind) {
    case 1: return jp2_type("jp2i");
    case 2: return jp2_type("uuid");
    case 3: return jp2_type("uinf");
    case 4: return jp2_type("url ");
    case 5: return jp2_type("xml ");
    default: return 0;
    }
}

void internal_add_jp2_metadata(j2k_env* env, j2k_colour* colour, uint32_t type, const uint8_t* contents,
                               uint32_t length, const uint8_t* uuid, uint32_t uuid_length, int in_header)
{
    const bool is_uuid = type == jp2_type("uuid");
    if (is_uuid && (uuid_length != 16 || !uuid)) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    if (length && !contents) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    const uint64_t total = static_cast<uint64_t>(length) + (is_uuid ? 16 : 0);
    if (total > 0xFFFFFFF0u) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(std::max<uint64_t>(total, 1))));
    if (is_uuid) std::memcpy(copy, uuid, 16);
    if (length) std::memcpy(copy + (is_uuid ? 16 : 0), contents, length);
    const size_t n = static_cast<size_t>(colour->box_count) + 1;
    auto* boxes = static_cast<jp2_box_entry*>(SafeGrowInternal(env, colour->boxes, n * sizeof(jp2_box_entry)));
    boxes[n - 1] = jp2_box_entry{type, static_cast<uint32_t>(total), copy, in_header};
    colour->boxes = boxes;
    colour->box_count = static_cast<int32_t>(n);
    if (type == jp2_type("jp2i")) colour->ipr_flag = 1;
}

void internal_add_jp2_metadata_uuidinfo(j2k_env* env, j2k_colour* colour, const uint8_t* uuids, uint32_t count,
                                        const char* text)
{
    if ((count && !uuids) || !text || count > 65535) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    const uint32_t t = static_cast<uint32_t>(std::strlen(text));
    std::vector<uint8_t> b;
    auto w32 = [&b](uint32_t v) {
        for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    w32(10 + 16 * count);
    w32(jp2_type("ulst"));
    b.push_back(static_cast<uint8_t>(count >> 8));
    b.push_back(static_cast<uint8_t>(count));
    b.insert(b.end(), uuids, uuids + 16 * static_cast<size_t>(count));
    w32(13 + t);
    w32(jp2_type("url "));
    w32(0);  // version and flags
    b.insert(b.end(), text, text + t + 1);
    internal_add_jp2_metadata(env, colour, jp2_type("uinf"), b.data(), static_cast<uint32_t>(b.size()), nullptr, 0, 0);
}

void JP2_write_codestream(j2k_env* env, bytestream* s, j2k_image* out, j2k_image* in)
{
    if (!in) ErrorExit(env, QX_J2K_E_INTERNAL);
    const j2k_colour& oc = out->colour;
    const j2k_colour& ic = in->colour;
    const bool have_icc = oc.icc_profile && oc.icc_length;
    const bool in_list = ic.box_count > 0;
    // Depths per component: the input's 'bpcc' when it goes along, else one of our
    // own when the channels' depths differ.
    bool listed_bpcc = false;
    for (int32_t i = 0; i < ic.box_count; ++i)
        if (in_header_kept(ic.boxes[i], out, in) && ic.boxes[i].type == jp2_type("bpcc")) listed_bpcc = true;
    const bool own_bpcc = !listed_bpcc && channels_differ(out);
    const bool bpcc = listed_bpcc || own_bpcc;
    const bool with_res = !in_list && (has_resolution(out) || has_resolution(in));
    // No palette box comes of a colour map of the input (a TIFF palette): the
    // readers map the indices through it as they read, so the codestream holds the
    // mapped samples, which a palette would map a second time.
    // Space for the whole file.
    uint64_t reserve = 77 + (have_icc ? oc.icc_length : 0) + 8 + out->data_length + 26 + 8 + out->channel_count;
    for (int32_t i = 0; i < oc.box_count; ++i) reserve += 8 + oc.boxes[i].length;
    for (int32_t i = 0; i < ic.box_count; ++i) reserve += 8 + ic.boxes[i].length;
    bytestream_increase_size(env, s, reserve);

    // Signature and file type.
    put32(s, 12);
    put32(s, jp2_type("jP  "));
    put32(s, 0x0D0A870A);
    put32(s, 20);
    put32(s, jp2_type("ftyp"));
    put32(s, jp2_type("jp2 "));
    put32(s, 0);
    put32(s, jp2_type("jp2 "));
    // JP2 header.
    uint64_t header = 8 + 22 + (own_bpcc ? 8 + out->channel_count : 0);
    if (!in_list) {
        header += have_icc ? 11 + oc.icc_length : 15;
        if (with_res) header += 26;
    } else {
        for (int32_t i = 0; i < ic.box_count; ++i)
            if (in_header_kept(ic.boxes[i], out, in)) header += 8 + ic.boxes[i].length;
    }
    if (header > 0xFFFFFFFFu) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    put32(s, static_cast<uint32_t>(header));
    put32(s, jp2_type("jp2h"));
    put32(s, 22);
    put32(s, jp2_type("ihdr"));
    put32(s, static_cast<uint32_t>(out->height));
    put32(s, static_cast<uint32_t>(out->width));
    put16(s, static_cast<uint32_t>(out->channel_count));
    put8(s, bpcc ? 255 : (out->channel_count ? bpc_of(out->channels[0].depth) : 7));
    put8(s, 7);
    put8(s, have_icc ? 0 : 1);
    put8(s, oc.ipr_flag ? 1 : 0);
    if (own_bpcc) {
        put32(s, static_cast<uint32_t>(8 + out->channel_count));
        put32(s, jp2_type("bpcc"));
        for (uint64_t c = 0; c < out->channel_count; ++c) put8(s, bpc_of(out->channels[c].depth));
    }
    if (!in_list) {
        if (have_icc) {
            put32(s, static_cast<uint32_t>(11 + oc.icc_length));
            put32(s, jp2_type("colr"));
            put8(s, 2);
            put8(s, 0);
            put8(s, 0);
            bytestream_write_buffer(s, oc.icc_profile, static_cast<uint32_t>(oc.icc_length));
        } else {
            put32(s, 15);
            put32(s, jp2_type("colr"));
            put8(s, 1);
            put8(s, 0);
            put8(s, 0);
            put32(s, static_cast<uint32_t>(oc.enum_colour_space));
        }
        if (with_res) {
            const j2k_image* r = has_resolution(out) ? out : in;
            uint16_t vn, vd, hn, hd;
            int8_t ve, he;
            resolution_fraction(r->resolution[0], r->resolution[3], r->resolution[4], &vn, &vd, &ve);
            resolution_fraction(r->resolution[0], r->resolution[1], r->resolution[2], &hn, &hd, &he);
            put32(s, 26);
            put32(s, jp2_type("res "));
            put32(s, 18);
            put32(s, jp2_type("resc"));
            put16(s, vn);
            put16(s, vd);
            put16(s, hn);
            put16(s, hd);
            put8(s, static_cast<uint8_t>(ve));
            put8(s, static_cast<uint8_t>(he));
        }
    } else {
        for (int32_t i = 0; i < ic.box_count; ++i)
            if (in_header_kept(ic.boxes[i], out, in))
                put_box(s, ic.boxes[i].type, ic.boxes[i].contents, ic.boxes[i].length);
    }
    // Boxes at the top level. A palette or component mapping box read outside the
    // header is not carried: it belongs inside 'jp2h' (ISO/IEC 15444-1 I.5.3).
    auto top_level = [s](const jp2_box_entry& e) {
        if (e.in_header || e.type == jp2_type("pclr") || e.type == jp2_type("cmap")) return;
        if (e.type == jp2_type("url ")) {
            // Stored without its version and flags field.
            put32(s, e.length + 12);
            put32(s, e.type);
            put32(s, 0);
            if (e.length) bytestream_write_buffer(s, e.contents, e.length);
        } else {
            put_box(s, e.type, e.contents, e.length);
        }
    };
    for (int32_t i = 0; i < oc.box_count; ++i) top_level(oc.boxes[i]);
    for (int32_t i = 0; i < ic.box_count; ++i) top_level(ic.boxes[i]);
    // Contiguous codestream box, to the end of the file.
    put32(s, 0);
    put32(s, jp2_type("jp2c"));
    if (out->data_length) bytestream_write_buffer(s, out->data, static_cast<uint32_t>(out->data_length));
}

namespace {

// Bytes of the boxes around a codestream of the decoded image's geometry.
uint64_t jp2_overhead(j2k_env* env, j2k_image* output, j2k_image* input, const j2k_image* decoded)
{
    j2k_image probe = *output;
    probe.data = nullptr;
    probe.data_length = 0;
    probe.height = decoded->height;
    probe.width = decoded->width;
    probe.channel_count = decoded->channel_count;
    probe.channels = j2k_new_channels(env, decoded->channel_count);
    for (uint64_t c = 0; c < decoded->channel_count; ++c) probe.channels[c].depth = decoded->channels[c].depth;
    bytestream t;
    bytestream_init(env, &t);
    struct Release {
        j2k_env* env;
        bytestream* t;
        j2k_channel* channels;
        ~Release()
        {
            j2k_capture_status([&] {
                bytestream_end(t);
                bytestream_free_output_buffer(env, t);
                SafeFreeInternal(env, channels);
            });
        }
    } release{env, &t, probe.channels};
    JP2_write_codestream(env, &t, &probe, input);
    return bytestream_length(&t);
}

}  // namespace

void internal_encode_jp2(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                         j2k_image* output, j2k_image* roi)
{
    uint8_t* caller = output->data;
    const uint64_t capacity = output->data_length;
    output->data = nullptr;
    output->data_length = 0;
    // The codestream is built in tracked memory and whole: the output allocator and
    // the output callback serve the JP2 file.
    void* user = env->output_user_data;
    j2k_alloc_callback alloc = env->output_allocate;
    j2k_free_callback release = env->output_release;
    j2k_output_callback callback = output->output_callback;
    void* callback_data = output->callback_data;
    struct Restore {
        j2k_env* env;
        j2k_image* output;
        void* user;
        j2k_alloc_callback alloc;
        j2k_free_callback release;
        j2k_output_callback callback;
        void* callback_data;
        ~Restore()
        {
            env->output_user_data = user;
            env->output_allocate = alloc;
            env->output_release = release;
            output->output_callback = callback;
            output->callback_data = callback_data;
        }
    } restore{env, output, user, alloc, release, callback, callback_data};
    env->output_allocate = nullptr;
    env->output_release = nullptr;
    output->output_callback = nullptr;
    output->callback_data = nullptr;
    const bool wrap = !(output->coding.header_option & 1);
    if (wrap) {
        if (output->colour.enum_colour_space == -1)
            output->colour.enum_colour_space = decoded && decoded->channel_count == 1 ? 17 : 16;
        if (input->colour.icc_profile && !output->colour.icc_profile) {
            output->colour.icc_profile =
                static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(input->colour.icc_length)));
            std::memcpy(output->colour.icc_profile, input->colour.icc_profile,
                        static_cast<size_t>(input->colour.icc_length));
            output->colour.icc_length = input->colour.icc_length;
        }
        if (has_resolution(input)) std::copy(input->resolution, input->resolution + 5, output->resolution);
    }
    // Size targets are file sizes: the codestream gets what the boxes leave of them.
    struct SizeTargets {
        std::vector<std::pair<rate_target*, uint64_t>> saved;
        ~SizeTargets()
        {
            for (auto& t : saved) t.first->bytes = t.second;
        }
    } sizes;
    if (wrap && decoded && decoded->channels) {
        for (rate_target* t = output->coding.options.rate_targets; t; t = t->next)
            if (t->kind == RATE_SIZE) sizes.saved.emplace_back(t, t->bytes);
        if (!sizes.saved.empty()) {
            const uint64_t overhead = jp2_overhead(env, output, input, decoded);
            for (auto& t : sizes.saved)
                if (t.second > overhead) t.first->bytes = t.second - overhead;
        }
    }
    internal_encode_j2k(env, args, input, decoded, output, roi);
    env->output_user_data = user;
    env->output_allocate = alloc;
    env->output_release = release;
    bytestream s;
    bytestream_init(env, &s);
    if (!wrap) {
        // A bare piece of codestream: no wrapping.
        bytestream_write_buffer(&s, output->data, static_cast<uint32_t>(output->data_length));
    } else {
        JP2_write_codestream(env, &s, output, input);
    }
    bytestream_end(&s);
    // The bare codestream goes; the file takes its place.
    if (output->data) SafeFreeInternal(env, output->data);
    output->data = nullptr;
    const uint64_t length = bytestream_length(&s);
    if (callback) {
        output->output_callback = callback;
        output->callback_data = callback_data;
        call_output_callback(env, &s, length, callback, callback_data);
        output->data_length = length;
    } else if (caller) {
        if (length <= capacity) {
            std::memcpy(caller, s.buffer, static_cast<size_t>(length));
            output->data = caller;
        }
        output->data_length = length;
        bytestream_free_output_buffer(env, &s);
    } else {
        output->data = s.buffer;
        output->data_length = length;
    }
}

namespace {

// The image header and the channel boxes of a JP2 header must agree with each
// other (ISO/IEC 15444-1 I.5.3): an ihdr is present; every cmap entry names a
// codestream component (CMP below the ihdr's NC) and either uses it directly
// (MTYP 0) or through an existing palette column (MTYP 1); a palette has a
// mapping entry for each of its columns; a cdef names only channels that exist
// and defines every one of them. A file that breaks this is refused, as OpenJPEG
// refuses it, rather than decoded with channels that mean nothing: with 220 (the
// channel definitions' status) for a cdef, with 204 (a malformed JP2 box
// structure) for the rest.
void check_channel_boxes(j2k_env* env, const j2k_image* record, bool header_read, bool palette_read,
                         const uint8_t* mapping, uint64_t mapping_bytes)
{
    if (!header_read || !record->channels || record->channel_count == 0) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
    const j2k_colour& c = record->colour;
    uint64_t channels = record->channel_count;
    if (mapping) {
        const uint64_t entries = mapping_bytes / 4;
        if (mapping_bytes % 4 != 0 || entries == 0) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
        if (palette_read && entries < static_cast<uint64_t>(c.palette_columns))
            ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
        for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* e = mapping + 4 * i;
            const uint32_t component = be16(e);
            const uint8_t type = e[2], column = e[3];
            if (component >= record->channel_count || type > 1) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
            if (type == 1 && (!palette_read || column >= c.palette_columns)) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
        }
        // With a palette the channels are the mapped ones.
        if (palette_read) channels = entries;
    }
    if (c.channel_definition_count > 0 && c.channel_definitions) {
        const uint16_t* d = c.channel_definitions;
        for (int32_t i = 0; i < c.channel_definition_count; ++i)
            if (d[3 * i] >= channels) ErrorExit(env, QX_J2K_E_BAD_CHANNEL_DEFINITION);
        for (uint64_t ch = 0; ch < channels; ++ch) {
            bool defined = false;
            for (int32_t i = 0; i < c.channel_definition_count && !defined; ++i) defined = d[3 * i] == ch;
            if (!defined) ErrorExit(env, QX_J2K_E_BAD_CHANNEL_DEFINITION);
        }
    }
}

}  // namespace

void image_info_from_jp2(j2k_env* env, j2k_image* record, int flags)
{
    const uint8_t* data = (flags & 1) ? record->mapping.address : record->data;
    const uint64_t length = record->data_length;
    if (!data || length < 8) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    struct Box {
        uint64_t start, header, end;  // box start, header bytes, end (exclusive)
        uint32_t type;
    };
    // A box that fits: its header and its length inside [at, limit).
    auto read_box = [&](uint64_t at, uint64_t limit, Box* b) -> bool {
        if (at + 8 > limit) return false;
        uint64_t lbox = be32(data + at);
        b->type = be32(data + at + 4);
        b->start = at;
        b->header = 8;
        if (lbox == 1) {
            if (at + 16 > limit) return false;
            uint64_t high = be32(data + at + 8), low = be32(data + at + 12);
            if (high) return false;  // 2^32 bytes or more are not supported
            lbox = low;
            b->header = 16;
        } else if (lbox == 0) {
            lbox = limit - at;
        }
        if (lbox < b->header || at + lbox > limit) return false;
        b->end = at + lbox;
        return true;
    };
    Box b;
    if (!read_box(0, length, &b) || b.type != jp2_type("jP  ")) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    uint64_t at = b.end;
    if (!read_box(at, length, &b) || b.type != jp2_type("ftyp") || b.end - b.start < b.header + 4)
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    const uint32_t brand = be32(data + b.start + b.header);
    if (brand != jp2_type("jp2 ") && brand != jp2_type("jpx ")) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
    at = b.end;
    j2k_colour& c = record->colour;
    c.component_mapping_length = 0;
    if (c.boxes) {
        for (int32_t i = 0; i < c.box_count; ++i)
            if (c.boxes[i].contents) SafeFreeInternal(env, c.boxes[i].contents);
        SafeFreeInternal(env, c.boxes);
    }
    c.boxes = nullptr;
    c.box_count = 0;
    bool palette_read = false, found = false, header_read = false;
    const uint8_t* mapping = nullptr;  // contents of the cmap box
    uint64_t mapping_bytes = 0;
    auto keep = [&](const Box& x, int in_header, uint64_t skip = 0) {
        const uint8_t* contents = data + x.start + x.header + skip;
        uint64_t n = x.end - x.start - x.header - skip;
        if (n > 0xFFFFFFF0u) ErrorExit(env, kDamagedBoxes);
        internal_add_jp2_metadata(env, &c, x.type, contents, static_cast<uint32_t>(n), nullptr, 0, in_header);
    };
    // The boxes inside [from, limit), at depth `depth` (a box at the top level of the
    // file has depth 1), of the header (in_header 1) or the top level. Header boxes
    // nest in header boxes as deep as the box library reads nested boxes: a 'jp2h'
    // deeper than that is a damaged box structure.
    std::function<bool(uint64_t, uint64_t, int, int)> walk = [&](uint64_t from, uint64_t limit, int in_header,
                                                                 int depth) -> bool {
        uint64_t pos = from;
        while (pos < limit) {
            Box x;
            if (!read_box(pos, limit, &x) || x.type == 0) ErrorExit(env, kDamagedBoxes);
            const uint8_t* p = data + x.start + x.header;
            const uint64_t n = x.end - x.start - x.header;
            if (x.type == jp2_type("jp2c")) {
                record->codestream_offset = x.start + x.header;
                c.codestream_box_count = 1;
                // Boxes after the codestream.
                uint64_t after = x.end;
                while (after < length) {
                    Box y;
                    if (!read_box(after, length, &y) || y.type == 0) break;
                    if (y.type == jp2_type("jp2c"))
                        ++c.codestream_box_count;
                    else
                        keep(y, 0);
                    after = y.end;
                }
                return true;
            }
            if (x.type == jp2_type("jp2h")) {
                // A header box inside a header box is read like the outer one.
                if (depth > JPX_MAX_BOX_DEPTH) ErrorExit(env, kDamagedBoxes);
                if (walk(x.start + x.header, x.end, 1, depth + 1)) return true;
            } else if (x.type == jp2_type("ihdr")) {
                if (n < 14) ErrorExit(env, kDamagedBoxes);
                header_read = true;
                record->height = be32(p);
                record->width = be32(p + 4);
                const uint16_t nc = be16(p + 8);
                if (nc == 0) ErrorExit(env, kDamagedBoxes);
                if (record->channels) SafeFreeInternal(env, record->channels);
                record->channels = j2k_new_channels(env, nc);
                record->channel_count = nc;
                for (uint16_t k = 0; k < nc; ++k)
                    record->channels[k].depth = static_cast<uint8_t>((((p[10] & 0x7F) + 1) & 0x7F) | (p[10] & 0x80));
            } else if (x.type == jp2_type("bpcc")) {
                for (uint64_t k = 0; k < n && k < record->channel_count; ++k)
                    record->channels[k].depth = static_cast<uint8_t>((((p[k] & 0x7F) + 1) & 0x7F) | (p[k] & 0x80));
                keep(x, in_header);
            } else if (x.type == jp2_type("colr")) {
                if (n >= 3 && p[0] == 2)
                    read_ICC_Profile(env, record, p + 3, n - 3, record->channels ? record->channels[0].depth : 8);
                else if (n >= 7 && p[0] == 1)
                    c.enum_colour_space = static_cast<int32_t>(be32(p + 3));
                keep(x, in_header);
            } else if (x.type == jp2_type("pclr")) {
                // ISO/IEC 15444-1 I.5.3.4: NE entries of NPC columns; column i holds
                // values of (B_i & 0x7F) + 1 bits (bit 7: signed), each in whole
                // bytes, big-endian.
                if (n < 3) ErrorExit(env, kDamagedBoxes);
                const uint16_t ne = be16(p);
                const uint8_t npc = p[2];
                // A palette needs at least one entry and one column (I.5.3.4).
                if (ne == 0 || npc == 0 || 3 + static_cast<uint64_t>(npc) > n) ErrorExit(env, kDamagedBoxes);
                uint64_t entry_bytes = 0;
                bool wide = false;
                for (uint8_t i = 0; i < npc; ++i) {
                    const int bits = (p[3 + i] & 0x7F) + 1;
                    if (bits > 16) ErrorExit(env, QX_J2K_E_UNSUPPORTED_IMAGE);
                    wide = wide || bits > 8;
                    entry_bytes += static_cast<uint64_t>((bits + 7) / 8);
                }
                if (3 + static_cast<uint64_t>(npc) + static_cast<uint64_t>(ne) * entry_bytes > n)
                    ErrorExit(env, kDamagedBoxes);
                if (c.palette) SafeFreeInternal(env, c.palette);
                c.palette = nullptr;
                if (c.palette_depths) SafeFreeInternal(env, c.palette_depths);
                c.palette_depths = nullptr;
                c.palette_wide = wide ? 1 : 0;
                if (ne && npc) {
                    c.palette_depths = static_cast<uint8_t*>(SafeMallocInternal(env, npc));
                    for (uint8_t i = 0; i < npc; ++i)
                        c.palette_depths[i] = static_cast<uint8_t>(((p[3 + i] & 0x7F) + 1) | (p[3 + i] & 0x80));
                    const size_t values = static_cast<size_t>(ne) * npc;
                    c.palette = SafeMallocInternal(env, values * (wide ? 2 : 1));
                    const uint8_t* e = p + 3 + npc;
                    for (size_t v = 0; v < values; ++v) {
                        const uint8_t d = c.palette_depths[v % npc];
                        const int bits = d & 0x7F;
                        uint32_t x = 0;
                        for (int b = 0; b < (bits + 7) / 8; ++b) x = (x << 8) | *e++;
                        x &= (uint32_t(1) << bits) - 1;
                        if ((d & 0x80) && bits < 16 && (x >> (bits - 1)) & 1) x |= ~((uint32_t(1) << bits) - 1);
                        if (wide)
                            static_cast<uint16_t*>(c.palette)[v] = static_cast<uint16_t>(x);
                        else
                            static_cast<uint8_t*>(c.palette)[v] = static_cast<uint8_t>(x);
                    }
                }
                c.palette_entries = ne;
                c.palette_columns = npc;
                palette_read = true;
                keep(x, in_header);
            } else if (x.type == jp2_type("cmap")) {
                c.component_mapping_length = static_cast<uint32_t>(x.end - x.start);
                mapping = p;
                mapping_bytes = n;
                keep(x, in_header);
            } else if (x.type == jp2_type("cdef")) {
                if (n < 2) ErrorExit(env, kDamagedBoxes);
                const uint16_t count = be16(p);
                if (2 + 6 * static_cast<uint64_t>(count) > n) ErrorExit(env, kDamagedBoxes);
                if (c.channel_definitions) SafeFreeInternal(env, c.channel_definitions);
                c.channel_definitions =
                    count ? static_cast<uint16_t*>(SafeMallocInternal(env, 6 * static_cast<size_t>(count))) : nullptr;
                for (uint32_t k = 0; k < 3u * count; ++k) c.channel_definitions[k] = be16(p + 2 + 2 * k);
                c.channel_definition_count = count;
                keep(x, in_header);
            } else if (x.type == jp2_type("res ")) {
                keep(x, in_header);
                uint64_t q = x.start + x.header;
                Box r;
                while (q < x.end && read_box(q, x.end, &r) &&
                       (r.type == jp2_type("resc") || r.type == jp2_type("resd"))) {
                    if (r.type == jp2_type("resc") && r.end - r.start - r.header >= 10) {
                        const uint8_t* v = data + r.start + r.header;
                        const uint64_t vn = be16(v), vd = be16(v + 2), hn = be16(v + 4), hd = be16(v + 6);
                        const int ve = static_cast<int8_t>(v[8]), he = static_cast<int8_t>(v[9]);
                        auto fraction = [](uint64_t num, uint64_t den, int e, uint64_t* fn, uint64_t* fd) {
                            uint64_t p10 = 1;
                            if (e >= 4) {
                                for (int k = 0; k < std::min(e - 4, 9); ++k) p10 *= 10;
                                *fn = num * 254 * p10;
                                *fd = den;
                            } else {
                                for (int k = 0; k < std::min(4 - e, 9); ++k) p10 *= 10;
                                *fn = num * 254;
                                *fd = den * p10;
                            }
                        };
                        record->resolution[0] = 2;
                        fraction(hn, hd, he, &record->resolution[1], &record->resolution[2]);
                        fraction(vn, vd, ve, &record->resolution[3], &record->resolution[4]);
                    }
                    q = r.end;
                }
            } else if (x.type == jp2_type("jp2i")) {
                keep(x, in_header);
                c.ipr_flag = 1;
            } else if (x.type == jp2_type("url ")) {
                keep(x, in_header, n >= 4 ? 4 : n);
            } else if (x.type == jp2_type("uuid")) {
                if (n < 16) ErrorExit(env, kDamagedBoxes);
                internal_add_jp2_metadata(env, &c, x.type, p + 16, static_cast<uint32_t>(n - 16), p, 16, in_header);
            } else {
                keep(x, in_header);
            }
            pos = x.end;
        }
        return false;
    };
    found = walk(at, length, 0, 1);
    if (!found) ErrorExit(env, kDamagedBoxes);
    check_channel_boxes(env, record, header_read, palette_read, mapping, mapping_bytes);
    if (palette_read && !mapping) {
        // A palette without a component mapping box is not used (a JP2 header holds
        // both or neither, ISO/IEC 15444-1 I.5.3.4), as OpenJPEG leaves it: the
        // components are the channels. Such a file (a palette after samples that
        // were mapped already) reads as the samples it holds.
        if (c.palette) SafeFreeInternal(env, c.palette);
        if (c.palette_depths) SafeFreeInternal(env, c.palette_depths);
        c.palette = nullptr;
        c.palette_depths = nullptr;
        c.palette_wide = 0;
        c.palette_entries = 0;
        c.palette_columns = 0;
    }
    if (!palette_read && c.palette_columns == 1 && record->channel_count > 1) c.palette_columns = 0;
    if (c.channel_definition_count >= 3) {
        const uint16_t* d = c.channel_definitions;
        if (d[2] == d[5] || d[2] == d[8] || d[5] == d[8]) ErrorExit(env, QX_J2K_E_BAD_CHANNEL_DEFINITION);
    }
}

}  // namespace qxj2k
