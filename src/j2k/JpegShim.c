#include "j2k/JpegShim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

struct shim_error {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

static void shim_error_exit(j_common_ptr cinfo)
{
    struct shim_error* err = (struct shim_error*)cinfo->err;
    longjmp(err->jump, 1);
}

static void shim_output_message(j_common_ptr cinfo) { (void)cinfo; }

/* Where libjpeg's memory destination keeps its buffer: on the heap, so that it is
 * still known after the error jump. */
struct shim_destination {
    unsigned char* buffer;
    unsigned long size;
};

int qxj2k_jpeg_encode8(const uint8_t* samples, uint32_t rows, uint32_t columns, int components, int quality,
                       uint8_t** out, size_t* out_length)
{
    struct jpeg_compress_struct cinfo;
    struct shim_error err;
    struct shim_destination* dest;
    *out = NULL;
    *out_length = 0;
    if (!samples || rows == 0 || columns == 0 || rows > 65500 || columns > 65500 ||
        (components != 1 && components != 3))
        return 2;
    dest = (struct shim_destination*)calloc(1, sizeof *dest);
    if (!dest) return 2;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = shim_error_exit;
    err.pub.output_message = shim_output_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(dest->buffer);
        free(dest);
        return 2;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &dest->buffer, &dest->size);
    cinfo.image_width = columns;
    cinfo.image_height = rows;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = (JSAMPROW)(samples + (size_t)cinfo.next_scanline * columns * (size_t)components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    *out = dest->buffer;
    *out_length = dest->size;
    free(dest);
    return 0;
}
