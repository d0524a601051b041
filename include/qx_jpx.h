/*
 * qx_jpx: the JP2/JPX box library.
 *
 * A handle reads a JP2 or JPX file (ISO/IEC 15444-1 Annex I, ISO/IEC 15444-2
 * Annex M) into a tree of boxes, lets the caller walk the tree by box id, read and
 * change box fields addressed by 32-bit field identifiers, add and delete boxes,
 * and renders the tree back into a file (output type 74). Other output types
 * compose a picture from the file's codestreams through the JPEG 2000 library.
 *
 * Box types are four-character codes read big-endian: QX_JPX_BOX('r','e','s',' ')
 * is 0x72657320. The root (the file itself) has id 0xFFFFFFFF; the boxes of a file
 * get ids 0, 1, 2 ... in file order, added boxes the following ones.
 *
 * Every function returns 0 or a status (QX_JPX_E_...). Buffers handed out (field
 * buffers, box payloads, rendered files) belong to the handle: release them with
 * qx_jpx_free; qx_jpx_destroy releases any that are left. A status raised while a
 * call works releases what that call allocated; the tree and earlier buffers stay.
 *
 * Thread safety: a handle is used by one thread at a time; different handles are
 * independent.
 */
#ifndef QX_JPX_H
#define QX_JPX_H

#include <stddef.h>
#include <stdint.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_jpx_s qx_jpx_t;

typedef void* (*qx_jpx_alloc_fn)(void* user_data, size_t size);
typedef void (*qx_jpx_free_fn)(void* user_data, void* block);

enum {
    QX_JPX_E_MEMORY = 1,           /* allocation failed, or a buffer the handle did not hand out */
    QX_JPX_E_INVALID_HANDLE = 2,   /* null handle or one that is not alive */
    QX_JPX_E_INVALID_ARGUMENT = 3, /* box id not in the tree, value out of range, bad position or type */
    QX_JPX_E_NO_FIELD = 4,         /* the box has no such field (in its present state) */
    QX_JPX_E_SIZE = 5,             /* buffer too small (the need is stored back), data past the end */
    QX_JPX_E_PARENT = 6,           /* the box cannot stand under that parent */
    QX_JPX_E_SIGNATURE = 7,        /* the signature box does not hold 0D 0A 87 0A */
    QX_JPX_E_NO_TREE = 8,          /* no input has been read */
    QX_JPX_E_REFILL = 18,          /* a memory stream cannot be refilled */
    QX_JPX_E_FILE_OPEN = 100,      /* a file cannot be opened or examined */
    QX_JPX_E_FILE_READ = 102,      /* a file cannot be read, written or mapped */
    QX_JPX_E_INTERNAL = 999
};

#define QX_JPX_BOX(a, b, c, d) \
    (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) | (uint8_t)(d))
#define QX_JPX_ROOT_ID 0xFFFFFFFFu

/* Positions of qx_jpx_add_box. */
enum { QX_JPX_BEFORE = 0, QX_JPX_AFTER = 1, QX_JPX_FIRST_CHILD = 2 };

/* Field identifiers. Entry fields exist once per entry of the box's table (index =
 * entry); single fields take index 0. */
#define QX_JPX_FIELD_PAYLOAD 0xc5fc8727u /* payload boxes: the contents */
#define QX_JPX_FTYP_BR 0x195c828au
#define QX_JPX_FTYP_MINV 0xe4d6f75eu
#define QX_JPX_FTYP_CL 0x59703d72u
#define QX_JPX_IHDR_HEIGHT 0x38f827cfu
#define QX_JPX_IHDR_WIDTH 0x19659d91u
#define QX_JPX_IHDR_NC 0x4a9e5ab1u
#define QX_JPX_IHDR_BPC 0x25907340u
#define QX_JPX_IHDR_C 0x8671f681u
#define QX_JPX_IHDR_UNKC 0x33551a08u
#define QX_JPX_IHDR_IPR 0x52c27202u
#define QX_JPX_BPCC_BPC 0xe74c3082u
#define QX_JPX_COLR_METH 0x937f581au
#define QX_JPX_COLR_PREC 0xf60dad6eu
#define QX_JPX_COLR_APPROX 0x3a367a02u
#define QX_JPX_COLR_ENUMCS 0xef45d07fu
#define QX_JPX_COLR_LAB_RL 0x5bb3e4fcu
#define QX_JPX_COLR_LAB_OL 0x5d6e666bu
#define QX_JPX_COLR_LAB_RA 0x5bb3e4f1u
#define QX_JPX_COLR_LAB_OA 0x5d6e6666u
#define QX_JPX_COLR_LAB_RB 0x5bb3e4f2u
#define QX_JPX_COLR_LAB_OB 0x5d6e6665u
#define QX_JPX_COLR_LAB_IL 0x5d4fe1edu
#define QX_JPX_COLR_JAB_RJ 0x48144550u
#define QX_JPX_COLR_JAB_OJ 0x48609003u
#define QX_JPX_COLR_JAB_RA 0x4814455bu
#define QX_JPX_COLR_JAB_OA 0x48609008u
#define QX_JPX_COLR_JAB_RB 0x48144558u
#define QX_JPX_COLR_JAB_OB 0x4860900bu
#define QX_JPX_COLR_PROFILE 0x3dfee9e0u
#define QX_JPX_COLR_VENDOR_UUID 0x20bbc27bu
#define QX_JPX_COLR_VENDOR_DATA 0x66914d74u
#define QX_JPX_PCLR_NE 0x7ae0d246u
#define QX_JPX_PCLR_NPC 0x713656c3u
#define QX_JPX_PCLR_B 0x7a29b68eu
#define QX_JPX_PCLR_C 0x9fc386b4u
#define QX_JPX_CMAP_CMP 0xc9a5d068u
#define QX_JPX_CMAP_MTYP 0xd4b93f61u
#define QX_JPX_CMAP_PCOL 0x159e219bu
#define QX_JPX_CDEF_N 0x37a268efu
#define QX_JPX_CDEF_CN 0x94ae9969u
#define QX_JPX_CDEF_TYP 0xbfbca9c4u
#define QX_JPX_CDEF_ASOC 0x203f6f46u
#define QX_JPX_RES_VN 0xc933a5b0u /* 'resc' VRcN, 'resd' VRdN */
#define QX_JPX_RES_VD 0xc933a5bau
#define QX_JPX_RES_HN 0x2475c5eau
#define QX_JPX_RES_HD 0x2475c5e0u
#define QX_JPX_RES_VE 0xc933a5bbu /* signed exponents: set -3, read back 253 */
#define QX_JPX_RES_HE 0x2475c5e1u
#define QX_JPX_ULST_NU 0x648dc597u
#define QX_JPX_ULST_ID 0x892f88dbu
#define QX_JPX_URL_VERS 0x5b6f1674u
#define QX_JPX_URL_FLAG 0xda9790fcu
#define QX_JPX_URL_LOC 0x8745efa3u
#define QX_JPX_UUID_ID 0x1cd76192u
#define QX_JPX_UUID_DATA 0x0ca96d93u
#define QX_JPX_COPT_HEIGHT 0x50f1f369u
#define QX_JPX_COPT_WIDTH 0xfdb9626bu
#define QX_JPX_COPT_LOOP 0xba8399d4u
#define QX_JPX_INST_ITYP 0xbbb4752cu
#define QX_JPX_INST_REPT 0xb38f8847u
#define QX_JPX_INST_TICK 0x87749093u
#define QX_JPX_INST_XO 0xbed13a0du
#define QX_JPX_INST_YO 0xbee07cc2u
#define QX_JPX_INST_WIDTH 0x72171e15u
#define QX_JPX_INST_HEIGHT 0x4cf3937bu
#define QX_JPX_INST_PERSIST 0x800f716fu
#define QX_JPX_INST_LIFE 0x1c756676u
#define QX_JPX_INST_NEXT_USE 0x66c41c23u
#define QX_JPX_INST_XC 0xbed13a01u
#define QX_JPX_INST_YC 0xbee07cceu
#define QX_JPX_INST_WC 0xbf791360u
#define QX_JPX_INST_HC 0xbddd1671u
#define QX_JPX_FLST_OFF 0x22e992c9u
#define QX_JPX_FLST_LEN 0xada384d7u
#define QX_JPX_FLST_DR 0xd961173bu
#define QX_JPX_CREF_RTYP 0xc6e626a7u
#define QX_JPX_CREG_XS 0x21e54414u
#define QX_JPX_CREG_YS 0x21d60257u
#define QX_JPX_CREG_CDN 0x48cab65fu
#define QX_JPX_CREG_XR 0xf6980e3fu
#define QX_JPX_CREG_YR 0x29759b3au
#define QX_JPX_CREG_XO 0xf8340b28u
#define QX_JPX_CREG_YO 0x2b301ca1u
#define QX_JPX_OPCT_OTYP 0x18f10ee6u
#define QX_JPX_OPCT_NCH 0xf0113fc8u
#define QX_JPX_OPCT_CV 0xc9ef5ce3u
#define QX_JPX_NLST_AN 0x1890c10eu
#define QX_JPX_ROID_RI 0xf9ad3683u
#define QX_JPX_ROID_RTYP 0x08030eb1u
#define QX_JPX_ROID_RCP 0x7df5378au
#define QX_JPX_ROID_RLCX 0x337cacebu
#define QX_JPX_ROID_RLCY 0x336d6a2cu
#define QX_JPX_ROID_RWDT 0xdbba51a5u
#define QX_JPX_ROID_RHTH 0xf980b220u
#define QX_JPX_RREQ_ML 0xef905da7u
#define QX_JPX_RREQ_FUAM 0xb713aa5fu
#define QX_JPX_RREQ_DCM 0x3c56dcddu
#define QX_JPX_RREQ_NSF 0x3f0a4620u
#define QX_JPX_RREQ_NVF 0x3f380d6fu
#define QX_JPX_RREQ_SF 0x177a2d49u
#define QX_JPX_RREQ_SM 0x17c678f8u
#define QX_JPX_RREQ_VF 0x9de01e38u
#define QX_JPX_RREQ_VM 0x9d93d289u

/* Version: *number = 1000200 when given; with text and length the banner and its
 * terminating zero are copied (a length below that: the need is stored, status 5). */
LUMIVEX_API int qx_jpx_get_library_version(uint32_t* number, char* text, uint32_t* length);

/* Creation (1 when handle is null or no memory) and destruction. With both
 * callbacks every allocation of the handle goes through them. */
LUMIVEX_API int qx_jpx_create(qx_jpx_t** handle);
LUMIVEX_API int qx_jpx_create_with_memory_manager(qx_jpx_t** handle, void* user_data, qx_jpx_alloc_fn allocate,
                                                  qx_jpx_free_fn release);
LUMIVEX_API int qx_jpx_destroy(qx_jpx_t* handle);
/* Five values stored for the caller; the library does not use them. */
LUMIVEX_API int qx_jpx_register_callbacks(qx_jpx_t* handle, void* value1, void* value2, void* value3, void* value4,
                                          void* value5);
/* Releases a buffer the handle returned (1 for any other pointer). */
LUMIVEX_API int qx_jpx_free(qx_jpx_t* handle, void* buffer);

/* Reads a box file (a copy of the bytes, or the file at path read as needed) into a
 * new tree; the previous tree is deleted first. Boxes nest at most 32 deep (a box at
 * the top level of the file has depth 1): a deeper box is refused with status 5. */
LUMIVEX_API int qx_jpx_set_input_image(qx_jpx_t* handle, const uint8_t* data, uint64_t length);
LUMIVEX_API int qx_jpx_set_input_image_file(qx_jpx_t* handle, const char* path);

/* Picture output settings: region [x0, x1) x [y0, y1) (x1 or y1 of 0 = to the
 * edge), resolution level (> 0; mode 1 keeps the canvas at full size), layers. */
LUMIVEX_API int qx_jpx_set_input_jpx_region_level(qx_jpx_t* handle, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1);
LUMIVEX_API int qx_jpx_set_input_jpx_resolution_level(qx_jpx_t* handle, int32_t level, uint32_t mode);
LUMIVEX_API int qx_jpx_set_input_jpx_quality_level(qx_jpx_t* handle, int32_t layers);
/* 74 (JP2, the default) renders the tree; 64, 66, 67, 68, 69, 70, 71, 72, 75, 77,
 * 79, 89 and 128 compose a picture; anything else is status 3. */
LUMIVEX_API int qx_jpx_set_output_type(qx_jpx_t* handle, uint32_t type);

/* Navigation. Status 3 for an id that is not in the tree, 8 without a tree. */
LUMIVEX_API int qx_jpx_get_next_box_id_by_type(qx_jpx_t* handle, uint32_t type, uint32_t after_id, uint32_t* id);
LUMIVEX_API int qx_jpx_get_box_count_by_type(qx_jpx_t* handle, uint32_t type, uint64_t* count);
LUMIVEX_API int qx_jpx_get_box_type_by_id(qx_jpx_t* handle, uint32_t id, uint32_t* type);
/* The next sibling's id, or QX_JPX_ROOT_ID when there is none. */
LUMIVEX_API int qx_jpx_get_next_box_id(qx_jpx_t* handle, uint32_t id, uint32_t* next_id);
LUMIVEX_API int qx_jpx_get_first_child_box_id(qx_jpx_t* handle, uint32_t id, uint32_t* child_id);
LUMIVEX_API int qx_jpx_is_box_super(qx_jpx_t* handle, uint32_t id, uint8_t* is_super);

/* Adds an empty box of the type before (0) or after (1) the reference box, or as
 * the first child (2) of the reference super box. Status 6 when the type cannot
 * stand under that parent, or when the box would lie deeper than 32 levels. */
LUMIVEX_API int qx_jpx_add_box(qx_jpx_t* handle, uint32_t type, uint32_t reference_id, uint32_t position,
                               uint32_t* new_id);
/* Deletes a box and everything below it (the root cannot be deleted: status 3). */
LUMIVEX_API int qx_jpx_delete_box(qx_jpx_t* handle, uint32_t id);

/* Fields. Integer values are 64-bit; a value out of range is status 3, a field the
 * box does not have status 4. Buffer getters: with *buffer null the handle hands
 * out a buffer with the whole field; with a caller buffer of *count x *width bytes
 * that is too small the needed count and width are stored back (status 5). */
LUMIVEX_API int qx_jpx_get_box_field_int(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t index,
                                         uint64_t* value);
LUMIVEX_API int qx_jpx_set_box_field_int(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t index, uint64_t value);
LUMIVEX_API int qx_jpx_get_box_field_count(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t* count,
                                           uint64_t* width);
LUMIVEX_API int qx_jpx_get_box_field_buffer(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t* count,
                                            uint64_t* width, uint8_t** buffer);
LUMIVEX_API int qx_jpx_set_box_field_buffer(qx_jpx_t* handle, uint32_t id, uint32_t field, uint64_t count,
                                            uint64_t width, const uint8_t* source);
/* The payload of a payload box (for 'uuid' the bytes after the UUID) in a buffer of
 * the handle; status 4 for boxes of another kind. */
LUMIVEX_API int qx_jpx_get_box_buffer(qx_jpx_t* handle, uint32_t id, uint64_t* length, uint8_t** buffer);

/* The rendered file (or picture). With *buffer null the handle hands out a buffer;
 * a caller buffer shorter than the output gets the needed length (status 5). */
LUMIVEX_API int qx_jpx_get_output_image(qx_jpx_t* handle, uint8_t** buffer, uint64_t* length);
LUMIVEX_API int qx_jpx_get_output_image_file(qx_jpx_t* handle, const char* path);

#ifdef __cplusplus
}
#endif

#endif
