/* The coder functions of JpegShim.h over one build of the IJG library; included by
 * JpegShim8.c, JpegShim12.c and JpegShim16.c with QXJ2K_JPEG_BITS set. Each build
 * renames its symbols, so the three live side by side. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "j2k/JpegShim.h"

#if QXJ2K_JPEG_BITS == 8
#include <gdcmjpeg/8/jpeglib.h>
#include <gdcmjpeg/8/jerror.h>
/* Gives each function a build-specific name, e.g. encode becomes qxj2k_jpeg12_encode when
   QXJ2K_JPEG_BITS is 12, matching the declarations in JpegShim.h. */
#define QX_CODER(name) qxj2k_jpeg8_##name
#elif QXJ2K_JPEG_BITS == 12
#include <gdcmjpeg/12/jpeglib.h>
#include <gdcmjpeg/12/jerror.h>
#define QX_CODER(name) qxj2k_jpeg12_##name
#elif QXJ2K_JPEG_BITS == 16
#include <gdcmjpeg/16/jpeglib.h>
#include <gdcmjpeg/16/jerror.h>
#define QX_CODER(name) qxj2k_jpeg16_##name
#else
#error QXJ2K_JPEG_BITS must be 8, 12 or 16
#endif

/* Size of the staging buffer in both the destination and the source; output is flushed and input
   refilled in chunks of this many bytes. */
#define QX_WORK_BUFFER 4096

/* Error manager: a fatal error jumps back to the function that made the object; the
 * message is kept for the caller; warnings are only counted (by the library). */
struct qx_error {
    /* Must stay the first member: cinfo->err points at pub and is cast back to struct qx_error. */
    struct jpeg_error_mgr pub;
    /* Target of setjmp in encode and decode; every fatal library error and the scan limit longjmp
       here. */
    jmp_buf jump;
    /* Caller's buffer of QXJ2K_JPEG_MESSAGE_LENGTH bytes, or null when no text is wanted. */
    char* message;
    /* Set only by qx_scan_limit, so qx_error_note can write its own text instead of the library's
       last message. */
    int too_many_scans;
};

/* Replaces the standard error_exit, which would end the process; control returns to the setjmp
   branch, which notes the message and destroys the object. */
static void qx_error_exit(j_common_ptr cinfo)
{
    struct qx_error* err = (struct qx_error*)cinfo->err;
    longjmp(err->jump, 1);
}

/* The library routes warning text here, so the buffer keeps the most recent warning; num_warnings
   is still counted by the standard emit_message. */
static void qx_output_message(j_common_ptr cinfo)
{
    struct qx_error* err = (struct qx_error*)cinfo->err;
    if (err->message) (*cinfo->err->format_message)(cinfo, err->message);
}

static void qx_error_install(struct qx_error* err, char* message)
{
    /* Defaults go in first so that only error_exit and output_message differ from the standard
       manager. */
    jpeg_std_error(&err->pub);
    err->pub.error_exit = qx_error_exit;
    err->pub.output_message = qx_output_message;
    err->message = message;
    err->too_many_scans = 0;
    /* Clears text from an earlier call so that a call that reports nothing leaves nothing stale
       behind. */
    if (message) message[0] = 0;
}

/* Progress hook of a decoder: called before each step of reading the input (every
 * marker and row of MCUs), it stops a JPEG whose scan count has passed the bound. */
static void qx_scan_limit(j_common_ptr cinfo)
{
    struct qx_error* err = (struct qx_error*)cinfo->err;
    /* input_scan_number counts scans begun; the check runs on every progress call, so the stop
       comes at the first input step after the count passes the bound. */
    if (((j_decompress_ptr)cinfo)->input_scan_number <= QXJ2K_JPEG_MAX_SCANS) return;
    err->too_many_scans = 1;
    longjmp(err->jump, 1);
}

/* Error-exit message into the caller's buffer (the library formats at most
 * JMSG_LENGTH_MAX bytes, which is the buffer's size). */
static void qx_error_note(j_common_ptr cinfo)
{
    struct qx_error* err = (struct qx_error*)cinfo->err;
    /* Without a buffer there is nowhere to write, and the error is reported only by status. */
    if (!err->message) return;
    if (err->too_many_scans)
        snprintf(err->message, QXJ2K_JPEG_MESSAGE_LENGTH, "More than %d scans", QXJ2K_JPEG_MAX_SCANS);
    else
        (*cinfo->err->format_message)(cinfo, err->message);
}

/* Memory destination: bytes pass through a 4096-byte working buffer into the
 * caller's block, never past its capacity; the total counts every byte. */
struct qx_destination {
    /* First member for the same cast as in qx_error: cinfo->dest is cast back to qx_destination. */
    struct jpeg_destination_mgr pub;
    JOCTET buffer[QX_WORK_BUFFER];
    uint8_t* out;
    size_t capacity;
    /* Counts every byte produced, including those beyond capacity, so encode can report the
       stream's full length. */
    size_t total;
};

static void qx_destination_put(struct qx_destination* d, size_t count)
{
    /* Copies only what still fits. Example: capacity 5000; the first flush of 4096 copies 4096,
       the second copies 904, and total reaches 8192. */
    if (d->out && d->total < d->capacity) {
        size_t room = d->capacity - d->total;
        memcpy(d->out + d->total, d->buffer, count < room ? count : room);
    }
    d->total += count;
}

static void qx_destination_init(j_compress_ptr cinfo)
{
    struct qx_destination* d = (struct qx_destination*)cinfo->dest;
    /* Hands the whole working buffer to the library at the start. */
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = QX_WORK_BUFFER;
}

static boolean qx_destination_empty(j_compress_ptr cinfo)
{
    struct qx_destination* d = (struct qx_destination*)cinfo->dest;
    /* The library calls this only when the buffer is full, so all 4096 bytes are flushed;
       returning TRUE means the output is never suspended. */
    qx_destination_put(d, QX_WORK_BUFFER);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = QX_WORK_BUFFER;
    return TRUE;
}

static void qx_destination_term(j_compress_ptr cinfo)
{
    struct qx_destination* d = (struct qx_destination*)cinfo->dest;
    /* At the end the used part is 4096 minus the free bytes, e.g. 4096 - 1000 = 3096 bytes
       flushed. */
    qx_destination_put(d, QX_WORK_BUFFER - d->pub.free_in_buffer);
}

/* Memory source: up to 4096 bytes at a time; past the end an empty source is an
 * error, a source that ends early a warning followed by an end-of-image marker. */
struct qx_source {
    struct jpeg_source_mgr pub;
    JOCTET buffer[QX_WORK_BUFFER];
    /* Tells an input with no bytes at all apart from one that ends partway. */
    boolean start_of_file;
    const uint8_t* position;
    const uint8_t* end;
};

static void qx_source_init(j_decompress_ptr cinfo)
{
    struct qx_source* s = (struct qx_source*)cinfo->src;
    s->start_of_file = TRUE;
}

static boolean qx_source_fill(j_decompress_ptr cinfo)
{
    struct qx_source* s = (struct qx_source*)cinfo->src;
    /* Bytes left in the caller's data, capped at one buffer. */
    size_t count = (size_t)(s->end - s->position);
    if (count > QX_WORK_BUFFER) count = QX_WORK_BUFFER;
    if (count == 0) {
        /* Empty input is fatal; a truncated one raises a warning, which makes decode return
           QXJ2K_JPEG_WARNED, and then receives a fake FF D9 so the library can finish. */
        if (s->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->buffer[0] = (JOCTET)0xFF;
        s->buffer[1] = (JOCTET)JPEG_EOI;
        count = 2;
    } else {
        memcpy(s->buffer, s->position, count);
        s->position += count;
    }
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = count;
    s->start_of_file = FALSE;
    return TRUE;
}

static void qx_source_skip(j_decompress_ptr cinfo, long count)
{
    struct qx_source* s = (struct qx_source*)cinfo->src;
    if (count <= 0) return;
    /* Refills until the skip fits in the buffer; past the end each fill supplies the 2-byte EOI,
       so the loop still ends, with one warning per fill. */
    while ((size_t)count > s->pub.bytes_in_buffer) {
        count -= (long)s->pub.bytes_in_buffer;
        (void)qx_source_fill(cinfo);
    }
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= (size_t)count;
}

/* The source data belong to the caller, so nothing is released. */
static void qx_source_term(j_decompress_ptr cinfo) { (void)cinfo; }

/* Index example: interleaved, 3 components, 4 columns, row 1, x 2, c 1 gives (1*4+2)*3+1 = 19;
   with 2-byte samples it reads bytes 38 and 39 in native order through memcpy, so alignment does
   not matter. */
static unsigned qx_sample_at(const qxj2k_jpeg_planes* in, int c, size_t row, size_t x)
{
    const uint8_t* base;
    size_t at;
    if (in->interleaved) {
        base = in->planes[0];
        at = (row * in->columns + x) * (size_t)in->components + (size_t)c;
    } else {
        base = in->planes[c];
        at = row * in->columns + x;
    }
    if (in->bytes_per_sample == 2) {
        uint16_t v;
        memcpy(&v, base + 2 * at, 2);
        return v;
    }
    return base[at];
}

int QX_CODER(encode)(const qxj2k_jpeg_planes* in, int precision, int quality, uint8_t* out, size_t capacity,
                     size_t* length, char* message)
{
    struct jpeg_compress_struct cinfo;
    struct qx_error err;
    struct qx_destination* dest;
    JSAMPARRAY row;
    unsigned mask;
    int c;
    *length = 0;
    qx_error_install(&err, message);
    cinfo.err = &err.pub;
    /* setjmp returns nonzero after a longjmp; destroying cinfo frees both pools, including the
       destination and the row buffer. */
    if (setjmp(err.jump)) {
        qx_error_note((j_common_ptr)&cinfo);
        jpeg_destroy_compress(&cinfo);
        return QXJ2K_JPEG_LIBRARY_ERROR;
    }
    jpeg_create_compress(&cinfo);
    /* The destination lives in the permanent pool and is released by jpeg_destroy_compress, never
       separately. */
    dest = (struct qx_destination*)(*cinfo.mem->alloc_small)((j_common_ptr)&cinfo, JPOOL_PERMANENT,
                                                             sizeof(struct qx_destination));
    dest->pub.init_destination = qx_destination_init;
    dest->pub.empty_output_buffer = qx_destination_empty;
    dest->pub.term_destination = qx_destination_term;
    dest->out = out;
    dest->capacity = capacity;
    dest->total = 0;
    cinfo.dest = &dest->pub;

    cinfo.image_width = in->columns;
    cinfo.image_height = in->rows;
    cinfo.input_components = in->components;
    /* Other component counts get grayscale here but are rejected at the check below, after
       defaults are set. */
    cinfo.in_color_space = in->components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    /* jpeg_set_defaults reads in_color_space and resets data_precision, so the colour space goes
       first and the precision after. */
    jpeg_set_defaults(&cinfo);
    cinfo.data_precision = precision;
    if (quality < 0) {
        /* Predictor 1 with point transform 0 keeps every sample bit. */
        jpeg_simple_lossless(&cinfo, 1, 0);
        /* A colour transform would lose the lossless property: RGB stays RGB. */
        if (in->components == 3) jpeg_set_colorspace(&cinfo, JCS_RGB);
        /* Sampling factor 1 everywhere means no component is subsampled, so every sample is coded. */
        for (c = 0; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    } else {
        /* The DCT processes code 8- and 12-bit samples only. */
        if (precision > 12) ERREXIT1(&cinfo, JERR_BAD_PRECISION, precision);
        /* force_baseline TRUE limits quantization values to 1..255. */
        jpeg_set_quality(&cinfo, quality, TRUE);
    }
    if (in->components != 1 && in->components != 3) ERREXIT1(&cinfo, JERR_BAD_IN_COLORSPACE, in->components);
    if (in->bytes_per_sample != 1 && in->bytes_per_sample != 2) ERREXIT1(&cinfo, JERR_BAD_PRECISION, precision);
    /* Keeps only the precision's bits, e.g. 0x3FF for precision 10; precision 16 or more keeps all
       16 bits. */
    mask = precision >= 16 ? 0xFFFFu : (1u << precision) - 1;
    /* TRUE writes a complete stream with all tables. */
    jpeg_start_compress(&cinfo, TRUE);
    /* One row of columns x components samples in the image pool, reused for every scanline. */
    row = (*cinfo.mem->alloc_sarray)((j_common_ptr)&cinfo, JPOOL_IMAGE,
                                     (JDIMENSION)(in->columns * (size_t)in->components), 1);
    while (cinfo.next_scanline < cinfo.image_height) {
        size_t y = cinfo.next_scanline, x;
        JSAMPROW r = row[0];
        for (x = 0; x < in->columns; ++x)
            for (c = 0; c < in->components; ++c)
                r[x * (size_t)in->components + (size_t)c] = (JSAMPLE)(qx_sample_at(in, c, y, x) & mask);
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    *length = dest->total;
    /* The stream is complete even when this is 2; *length has already been set. */
    c = cinfo.err->num_warnings > 0 ? QXJ2K_JPEG_WARNED : QXJ2K_JPEG_OK;
    jpeg_destroy_compress(&cinfo);
    return c;
}

/* YCbCr to RGB as the library's own colour converter computes it, with every sample clamped
   to the precision first: samples of a damaged stream can lie outside it, and the library's
   tables, indexed by them, do not. */
static void QX_CODER(ycc_to_rgb)(JSAMPROW r, JDIMENSION width)
{
    /* Fixed point with 16 fractional bits, e.g. 91881 / 65536 ≈ 1.402; one_half makes the shifts
       round. */
    const long one_half = 1L << 15, maxv = MAXJSAMPLE;
    JDIMENSION x;
    for (x = 0; x < width; ++x, r += 3) {
        long y = GETJSAMPLE(r[0]), cb = GETJSAMPLE(r[1]), cr = GETJSAMPLE(r[2]);
        long v[3];
        int k;
        y = y < 0 ? 0 : (y > maxv ? maxv : y);
        /* Chroma is clamped first, then centred. Example at 8 bits: y 100, cb 128, cr 228 gives cb
           0 and cr 100, so R = 100 + ((9188100 + 32768) >> 16) = 240 and B = 100. */
        cb = (cb < 0 ? 0 : (cb > maxv ? maxv : cb)) - CENTERJSAMPLE;
        cr = (cr < 0 ? 0 : (cr > maxv ? maxv : cr)) - CENTERJSAMPLE;
        v[0] = y + ((91881L * cr + one_half) >> 16);
        v[1] = y + ((-22554L * cb + (-46802L * cr + one_half)) >> 16);
        v[2] = y + ((116130L * cb + one_half) >> 16);
        /* Results are clamped to 0..MAXJSAMPLE, e.g. y 200 with cr +100 gives 340, which is stored
           as 255 at 8 bits. */
        for (k = 0; k < 3; ++k) r[k] = (JSAMPLE)(v[k] < 0 ? 0 : (v[k] > maxv ? maxv : v[k]));
    }
}

int QX_CODER(decode)(const uint8_t* data, size_t length, int keep_colour, qxj2k_jpeg_planes* out, char* message)
{
    struct jpeg_decompress_struct cinfo;
    struct qx_error err;
    struct jpeg_progress_mgr progress;
    struct qx_source* src;
    JSAMPARRAY row;
    int c, components, status;
    /* Set after setjmp, so volatile keeps its value defined across a longjmp. */
    volatile int convert = 0;
    qx_error_install(&err, message);
    cinfo.err = &err.pub;
    if (setjmp(err.jump)) {
        qx_error_note((j_common_ptr)&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return QXJ2K_JPEG_LIBRARY_ERROR;
    }
    jpeg_create_decompress(&cinfo);
    /* Zeroed apart from the hook; the library calls progress_monitor while reading input, which is
       where the scan bound is checked. */
    memset(&progress, 0, sizeof progress);
    progress.progress_monitor = qx_scan_limit;
    cinfo.progress = &progress;
    src = (struct qx_source*)(*cinfo.mem->alloc_small)((j_common_ptr)&cinfo, JPOOL_PERMANENT, sizeof(struct qx_source));
    src->pub.init_source = qx_source_init;
    src->pub.fill_input_buffer = qx_source_fill;
    src->pub.skip_input_data = qx_source_skip;
    /* The library's default resynchronisation after a damaged restart marker. */
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = qx_source_term;
    /* No bytes buffered, so the first read calls qx_source_fill. */
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = NULL;
    src->position = data;
    src->end = data + length;
    cinfo.src = &src->pub;

    /* TRUE requires an image; errors, including empty input, go to the setjmp branch. */
    jpeg_read_header(&cinfo, TRUE);
    /* Declaring the stored data and the output both RGB stops the library's conversion, so Y, Cb
       and Cr come out as stored. */
    if (keep_colour && cinfo.jpeg_color_space == JCS_YCbCr) {
        cinfo.jpeg_color_space = JCS_RGB;
        cinfo.out_color_space = JCS_RGB;
    }
    /* Checked before any sample is written, because the caller's planes hold out->rows x
       out->columns samples. */
    if (cinfo.image_width != out->columns || cinfo.image_height != out->rows) {
        jpeg_destroy_decompress(&cinfo);
        return QXJ2K_JPEG_SIZE_MISMATCH;
    }
    /* The library is asked to output YCbCr, and each row is then converted by ycc_to_rgb with
       clamped inputs. */
    convert = cinfo.jpeg_color_space == JCS_YCbCr && cinfo.out_color_space == JCS_RGB;
    if (convert) cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    /* Can exceed 3, e.g. 4 for CMYK; the loop below writes only the first three. */
    components = cinfo.output_components;
    out->components = components;
    row = (*cinfo.mem->alloc_sarray)((j_common_ptr)&cinfo, JPOOL_IMAGE,
                                     (JDIMENSION)(cinfo.output_width * (size_t)components), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        size_t y = cinfo.output_scanline, x;
        /* A scanline that is not delivered is treated as truncated input and raised as a fatal
           error. */
        if (jpeg_read_scanlines(&cinfo, row, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
        if (convert) QX_CODER(ycc_to_rgb)(row[0], cinfo.output_width);
        for (c = 0; c < components && c < 3; ++c) {
            uint8_t* plane = out->planes[c];
            /* Null planes are skipped, so a caller can take only some components. */
            if (!plane) continue;
            for (x = 0; x < cinfo.output_width; ++x) {
                unsigned v = (unsigned)GETJSAMPLE(row[0][x * (size_t)components + (size_t)c]);
                size_t at = y * out->columns + x;
                /* Two-byte samples are stored as native-order uint16 through memcpy, which needs
                   no alignment. */
                if (out->bytes_per_sample == 2) {
                    uint16_t s = (uint16_t)v;
                    memcpy(plane + 2 * at, &s, 2);
                } else {
                    plane[at] = (uint8_t)v;
                }
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    /* Warnings, such as the fake EOI of truncated data, give 2 although every row was delivered. */
    status = cinfo.err->num_warnings > 0 ? QXJ2K_JPEG_WARNED : QXJ2K_JPEG_OK;
    jpeg_destroy_decompress(&cinfo);
    return status;
}
