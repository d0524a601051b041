/*
 * qx_dcm: DICOM data sets and Part 10 files (PS3.5 element encodings, PS3.10
 * file format, data dictionary after PS3.6).
 *
 * A handle holds one parsed data set. Elements are read and edited by tag
 * (group, element), inside sequences by tag paths; pixel data are put whole or
 * piecewise; the data set is written back as a Part 10 buffer in explicit or
 * implicit VR, little or big endian (compressed transfer syntaxes keep their
 * UID and are written explicit VR little endian); native frames are extracted
 * as byte or word matrices.
 *
 * Status: every function returns 0 or a status of the QX_DCM_E_* list. Lookups
 * that find nothing also return 0, with a null value and type 0. Out-parameters
 * may be null.
 *
 * Ownership: the handle, its data set, tag paths and every buffer the handle
 * functions return come from the handle's memory manager (the system heap for
 * qx_dcm_create); release buffers of qx_dcm_output_buffer with that manager.
 * Value pointers returned by the getters point into the data set and stay
 * valid until the element is changed or the handle destroyed. Matrices and the
 * buffers of the file functions (DCMHeaderToBuffer, RawToBuffer, ...) come
 * from the system heap: release buffers with free() and matrices with
 * DeleteByteMatrix / DeleteWordMatrix.
 *
 * Thread safety: no global state; a handle is used by one thread at a time,
 * separate handles are independent.
 *
 * Input is untrusted: lengths are clipped to the bytes present, sequences may
 * nest 64 deep, and a damaged buffer gives a status, never a read past its end.
 * Frames are taken from the pixel data present: a last frame that lacks less
 * than half of its samples is completed with zeros, one that lacks more gives
 * QX_DCM_E_SHORT_READ. Image attributes where a whole number is meant (Rows,
 * Columns, Samples per Pixel, Bits Allocated and Stored, Pixel Representation,
 * Planar Configuration, Number of Frames) count only when whole: text such as
 * "1e1" or "nan" and a DS of 1.5 give QX_DCM_E_DAMAGED_DATA.
 */
#ifndef QX_DCM_H
#define QX_DCM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_dcm_s qx_dcm_t;
/* A data set or an item of a sequence (opaque). */
typedef struct dcm_dataset_s dcm_dataset_t;
/* Memory manager of a handle (opaque record made by the create call). */
typedef struct dcm_memory_manager_s dcm_memory_manager_t;

/* Allocation callbacks: alloc(user data, size) returns a block or null;
 * free(user data, block) releases one. */
typedef void* (*qx_dcm_alloc_fn)(void* user_data, size_t size);
typedef void (*qx_dcm_free_fn)(void* user_data, void* block);

/* One node of a tag path: node k names an element of the data set reached by
 * the nodes before it; index selects a value or, for a sequence, the item in
 * which node k + 1 is looked up. Made by qx_dcm_set_tag_id. */
typedef struct qx_dcm_tag_path_s {
    uint32_t group;
    uint32_t element;
    uint32_t index;
    struct qx_dcm_tag_path_s* next;
} qx_dcm_tag_path_t;

/* Value type codes of the getters and of qx_dcm_set_tag_value. */
typedef enum qx_dcm_value_type {
    QX_DCM_VALUE_SEQUENCE = 0, /* item's first value bytes, a fragment's bytes, or nothing */
    QX_DCM_VALUE_DOUBLE = 1,   /* double* */
    QX_DCM_VALUE_STRING = 2,   /* char** (pointer to the NUL-terminated text) */
    QX_DCM_VALUE_INT32 = 3,    /* int32_t* */
    QX_DCM_VALUE_UINT32 = 4,   /* uint32_t* */
    QX_DCM_VALUE_UINT16 = 5,   /* uint16_t* */
    QX_DCM_VALUE_BYTE = 6      /* unsigned char* */
} qx_dcm_value_type;

/* Pixel kinds of the frame extraction. */
enum {
    QX_DCM_PIXEL_GREY8 = 0,
    QX_DCM_PIXEL_UNSIGNED16 = 1,
    QX_DCM_PIXEL_RGB8 = 2,
    QX_DCM_PIXEL_YBR_FULL8 = 5,
    QX_DCM_PIXEL_SIGNED16 = 7,
    QX_DCM_PIXEL_RGB_SIGNED16 = 12,
    QX_DCM_PIXEL_YBR_FULL_422_AS_RGB8 = 14
};

/* Statuses. */
enum {
    QX_DCM_OK = 0,
    QX_DCM_E_NULL_HANDLE_1 = 1,          /* qx_dcm_delete_tag, DCMHeaderGetBufferArrays: null handle */
    QX_DCM_E_FRAME_BEYOND_DATA = 17,     /* the frame starts beyond the pixel data held */
    QX_DCM_E_SAMPLE_SIZE_MISMATCH = 19,  /* qx_dcm_add_buffer_value: other sample size than held */
    QX_DCM_E_OPEN_INPUT = 201,           /* input file cannot be opened (or is empty) */
    QX_DCM_E_OPEN_OUTPUT = 202,          /* output file cannot be opened */
    QX_DCM_E_SHORT_READ = 203,           /* short read; Rows, Columns or Pixel Data missing or short */
    QX_DCM_E_SHORT_WRITE = 204,          /* short write; no output buffer made */
    QX_DCM_E_FILE_TOO_SHORT = 205,       /* file shorter than offset plus matrix size */
    QX_DCM_E_NO_MEMORY = 206,            /* an allocation failed */
    QX_DCM_E_SAMPLES_PER_PIXEL = 213,    /* Samples per Pixel neither 1 nor 3 */
    QX_DCM_E_PHOTOMETRIC = 214,          /* Photometric Interpretation not supported */
    QX_DCM_E_PLANAR_CONFIGURATION = 217, /* Planar Configuration missing where needed */
    QX_DCM_E_BIT_DEPTH = 218,            /* not 1 <= Bits Stored <= Bits Allocated <= 16 */
    QX_DCM_E_NOT_NATIVE = 219,           /* frame extraction from encapsulated (compressed) pixel data */
    QX_DCM_E_NULL_HANDLE = 10254,        /* null handle */
    QX_DCM_E_INVALID_OPTION = 10256,     /* option other than 0 or 1 */
    QX_DCM_E_UNSUPPORTED_SYNTAX = 10257, /* data set encoded in a transfer syntax this library cannot read */
    QX_DCM_E_DAMAGED_DATA = 10258,       /* no element header, sequences beyond 64 levels, no whole number */
    QX_DCM_E_WRONG_VALUE_TYPE = 10260,   /* qx_dcm_set_tag_value: type differs from the element's values */
    QX_DCM_E_VALUE_TOO_LONG = 10261      /* a value does not fit its length field (on output, or an index too far) */
};

/* Handle life. */
LUMIVEX_API int32_t qx_dcm_create(qx_dcm_t** handle_out);
LUMIVEX_API int32_t qx_dcm_create_with_memory_manager(qx_dcm_t** handle_out, void* user_data, qx_dcm_alloc_fn alloc,
                                                      qx_dcm_free_fn free_fn);
LUMIVEX_API int32_t qx_dcm_destroy(qx_dcm_t* handle);
/* 0 explicit VR (default), 1 implicit VR. */
LUMIVEX_API int32_t qx_dcm_set_vr_option(qx_dcm_t* handle, uint32_t option);
/* 0 little endian (default), 1 big endian. */
LUMIVEX_API int32_t qx_dcm_set_endian_option(qx_dcm_t* handle, uint32_t option);

/* Input: parses a Part 10 file or a bare data set; the caller keeps the bytes.
 * keep_private non-zero keeps the elements of odd (private) groups. A status
 * other than 0 leaves the handle without a data set. */
LUMIVEX_API int32_t qx_dcm_input_buffer(qx_dcm_t* handle, const unsigned char* data, uint64_t length);
LUMIVEX_API int32_t qx_dcm_input_buffer_ex(qx_dcm_t* handle, const unsigned char* data, uint64_t length,
                                           int32_t keep_private);

/* Reading. An element is found when it exists and index < its multiplicity. */
LUMIVEX_API int32_t qx_dcm_get_tag_multiplicity(qx_dcm_t* handle, uint32_t group, uint32_t element,
                                                uint32_t* count_out);
LUMIVEX_API int32_t qx_dcm_get_tag_value(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index,
                                         void** value_out, int32_t* type_out);
LUMIVEX_API int32_t qx_dcm_get_tag_value_size(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index,
                                              uint64_t* size_out);
LUMIVEX_API int32_t qx_dcm_get_tag_offset(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index,
                                          int32_t* offset_out);
/* Pixel data (7FE0,0010): values, count and sample size (2 for 16-bit words). */
LUMIVEX_API int32_t qx_dcm_get_buffer_value(qx_dcm_t* handle, void** data_out, uint32_t* count_out,
                                            uint32_t* sample_size_out);
/* data_set null: the handle's data set. */
LUMIVEX_API int32_t qx_dcm_get_seq_tag_ptr(qx_dcm_t* handle, dcm_dataset_t* data_set, uint32_t group, uint32_t element,
                                           int32_t index, dcm_dataset_t** item_out);
LUMIVEX_API int32_t qx_dcm_get_sequence_tag_value_from_ptr(qx_dcm_t* handle, dcm_dataset_t* data_set, uint32_t group,
                                                           uint32_t element, int32_t index, void** value_out,
                                                           int32_t* type_out);
LUMIVEX_API int32_t qx_dcm_get_sequence_tag_value(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index,
                                                  uint32_t item_group, uint32_t item_element, int32_t item_index,
                                                  void** value_out, int32_t* type_out);
LUMIVEX_API int32_t qx_dcm_get_tag_multiplicity_by_id(qx_dcm_t* handle, const qx_dcm_tag_path_t* path,
                                                      uint32_t* count_out);
LUMIVEX_API int32_t qx_dcm_get_tag_value_by_id(qx_dcm_t* handle, const qx_dcm_tag_path_t* path, void** value_out,
                                               int32_t* type_out);
/* Appends a node (from the handle's manager) to path (a new path when null). */
LUMIVEX_API int32_t qx_dcm_set_tag_id(qx_dcm_t* handle, qx_dcm_tag_path_t* path, uint32_t group, uint32_t element,
                                      uint32_t index, qx_dcm_tag_path_t** path_out);
LUMIVEX_API int32_t qx_dcm_delete_tag_id(qx_dcm_t* handle, qx_dcm_tag_path_t* path);
/* Text dump of the data set. */
LUMIVEX_API int32_t qx_dcm_print_all_tags(qx_dcm_t* handle, FILE* file);

/* Editing. qx_dcm_add_tag stores a value given as double (type 1), text (2),
 * int64 (3, 4) or int32 (5) at index (-1 appends), creating the element; an
 * index whose values would not fit the element's 32-bit length is refused with
 * QX_DCM_E_VALUE_TOO_LONG and nothing changes. */
LUMIVEX_API int32_t qx_dcm_add_tag(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index, const void* value,
                                   int32_t type);
/* Replaces value index of an existing element; the type must be that of the
 * element's values (QX_DCM_E_WRONG_VALUE_TYPE otherwise). */
LUMIVEX_API int32_t qx_dcm_set_tag_value(qx_dcm_t* handle, uint32_t group, uint32_t element, int32_t index,
                                         const void* value, int32_t type);
LUMIVEX_API int32_t qx_dcm_delete_tag(qx_dcm_t* handle, uint32_t group, uint32_t element);
/* Pixel data input: appends (a fragment under a compressed transfer syntax),
 * replaces, or copies into the held array at its fill level. */
LUMIVEX_API int32_t qx_dcm_add_buffer_value(qx_dcm_t* handle, const unsigned char* data, uint64_t length,
                                            uint32_t sample_size);
LUMIVEX_API int32_t qx_dcm_set_buffer_value(qx_dcm_t* handle, const unsigned char* data, uint64_t length,
                                            uint32_t sample_size);
LUMIVEX_API int32_t qx_dcm_add_to_buffer_value(qx_dcm_t* handle, const unsigned char* data, uint64_t length);

/* Output: the Part 10 buffer (settles (0002,0010) and the group lengths). */
LUMIVEX_API int32_t qx_dcm_output_buffer(qx_dcm_t* handle, unsigned char** buffer_out, uint64_t* length_out);
LUMIVEX_API int32_t qx_dcm_output_buffer_with_alternate_alloc(qx_dcm_t* handle, unsigned char** buffer_out,
                                                              uint64_t* length_out, void* user_data,
                                                              qx_dcm_alloc_fn alloc, qx_dcm_free_fn free_fn);

/* Frames. Byte matrices are unsigned char**, word matrices uint16_t** (samples
 * in host order); the first row pointer owns the whole block. One-bit samples
 * (Bits Allocated 1, packed across rows and frames, least significant bit
 * first) come out unpacked, a byte 0 or 1 a pixel. */
LUMIVEX_API int32_t DCMHeaderGetBufferArrays(qx_dcm_t* handle, int32_t frame, unsigned char** plane0_out,
                                             unsigned char** plane1_out, unsigned char** plane2_out,
                                             int32_t* pixel_kind_out);
LUMIVEX_API int32_t DCMHeaderToMatrices(const dcm_dataset_t* data_set, int32_t frame, void*** matrix0_out,
                                        void*** matrix1_out, void*** matrix2_out, int32_t* pixel_kind_out,
                                        int32_t* bits_out, int32_t* rows_out, int32_t* columns_out);
LUMIVEX_API int32_t LoadTriChannelMuxByteData(int32_t rows, int32_t columns, unsigned char*** matrix0_out,
                                              unsigned char*** matrix1_out, unsigned char*** matrix2_out,
                                              const unsigned char* data, uint64_t length);
/* free_data non-zero releases data (system heap) after parsing. */
LUMIVEX_API int32_t DCMBufferToMatrices(unsigned char* data, uint64_t length, int32_t free_data, void*** matrix0_out,
                                        void*** matrix1_out, void*** matrix2_out, int32_t* pixel_kind_out,
                                        int32_t* bits_out, int32_t* rows_out, int32_t* columns_out);
LUMIVEX_API int32_t DCMToMatrices(const char* path, void*** matrix0_out, void*** matrix1_out, void*** matrix2_out,
                                  int32_t* pixel_kind_out, int32_t* bits_out, int32_t* rows_out, int32_t* columns_out);
/* Part 10 buffer of the header without pixel data (system heap). */
LUMIVEX_API int32_t DCMHeaderToBufferFromBuffer(const unsigned char* data, uint64_t length, unsigned char** buffer_out,
                                                uint64_t* length_out);
LUMIVEX_API int32_t DCMHeaderToBuffer(const char* path, unsigned char** buffer_out, uint64_t* length_out);
/* Derived image files. The pixels and the header are copied; free_header
 * non-zero releases header (system heap). */
LUMIVEX_API int32_t MatricesToDCM(const char* path, void** matrix0, void** matrix1, void** matrix2, int32_t is_word,
                                  int32_t rows, int32_t columns, unsigned char* header, uint64_t header_length,
                                  int32_t free_header);
LUMIVEX_API int32_t BufferToDCM(const char* path, const unsigned char* data, uint64_t length, unsigned char* header,
                                uint64_t header_length, int32_t free_header);

/* Matrices and raw files (an empty path is standard input or output). */
LUMIVEX_API int32_t MallocByteMatrix(int32_t rows, int32_t columns, unsigned char*** matrix_out);
LUMIVEX_API int32_t MallocWordMatrix(int32_t rows, int32_t columns, uint16_t*** matrix_out);
LUMIVEX_API void DeleteByteMatrix(unsigned char** matrix);
LUMIVEX_API void DeleteWordMatrix(uint16_t** matrix);
LUMIVEX_API int32_t RawToBuffer(const char* path, unsigned char** buffer_out, uint64_t* length_out);
LUMIVEX_API int32_t BufferToRaw(const char* path, const unsigned char* data, uint64_t length);
LUMIVEX_API int32_t RawToByteMatrix(const char* path, uint64_t offset, int32_t rows, int32_t columns,
                                    unsigned char*** matrix_out);
LUMIVEX_API int32_t ByteMatrixToRaw(const char* path, unsigned char** matrix, int32_t rows, int32_t columns,
                                    int32_t free_matrix);
LUMIVEX_API int32_t RawToWordMatrix(const char* path, uint64_t offset, int32_t rows, int32_t columns,
                                    uint16_t*** matrix_out);
LUMIVEX_API int32_t WordMatrixToRaw(const char* path, uint16_t** matrix, int32_t rows, int32_t columns,
                                    int32_t free_matrix);

#ifdef __cplusplus
}
#endif

#endif /* QX_DCM_H */
