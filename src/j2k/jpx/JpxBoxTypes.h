// Field identifiers of the box types and the family registry of the box library.
#pragma once

#include <cstdint>

#include "j2k/jpx/JpxBox.h"

namespace qxj2k {

enum : uint32_t {
    // 'ftyp'
    JPX_FTYP_BR = 0x195c828a,
    JPX_FTYP_MINV = 0xe4d6f75e,
    JPX_FTYP_CL = 0x59703d72,
    // 'ihdr'
    JPX_IHDR_HEIGHT = 0x38f827cf,
    JPX_IHDR_WIDTH = 0x19659d91,
    JPX_IHDR_NC = 0x4a9e5ab1,
    JPX_IHDR_BPC = 0x25907340,
    JPX_IHDR_C = 0x8671f681,
    JPX_IHDR_UNKC = 0x33551a08,
    JPX_IHDR_IPR = 0x52c27202,
    // 'bpcc'
    JPX_BPCC_BPC = 0xe74c3082,
    // 'colr'
    JPX_COLR_METH = 0x937f581a,
    JPX_COLR_PREC = 0xf60dad6e,
    JPX_COLR_APPROX = 0x3a367a02,
    JPX_COLR_ENUMCS = 0xef45d07f,
    JPX_COLR_LAB_RL = 0x5bb3e4fc,
    JPX_COLR_LAB_OL = 0x5d6e666b,
    JPX_COLR_LAB_RA = 0x5bb3e4f1,
    JPX_COLR_LAB_OA = 0x5d6e6666,
    JPX_COLR_LAB_RB = 0x5bb3e4f2,
    JPX_COLR_LAB_OB = 0x5d6e6665,
    JPX_COLR_LAB_IL = 0x5d4fe1ed,
    JPX_COLR_JAB_RJ = 0x48144550,
    JPX_COLR_JAB_OJ = 0x48609003,
    JPX_COLR_JAB_RA = 0x4814455b,
    JPX_COLR_JAB_OA = 0x48609008,
    JPX_COLR_JAB_RB = 0x48144558,
    JPX_COLR_JAB_OB = 0x4860900b,
    JPX_COLR_PROFILE = 0x3dfee9e0,
    JPX_COLR_VENDOR_UUID = 0x20bbc27b,
    JPX_COLR_VENDOR_DATA = 0x66914d74,
    // 'pclr'
    JPX_PCLR_NE = 0x7ae0d246,
    JPX_PCLR_NPC = 0x713656c3,
    JPX_PCLR_B = 0x7a29b68e,
    JPX_PCLR_C = 0x9fc386b4,
    // 'cmap'
    JPX_CMAP_CMP = 0xc9a5d068,
    JPX_CMAP_MTYP = 0xd4b93f61,
    JPX_CMAP_PCOL = 0x159e219b,
    // 'cdef'
    JPX_CDEF_N = 0x37a268ef,
    JPX_CDEF_CN = 0x94ae9969,
    JPX_CDEF_TYP = 0xbfbca9c4,
    JPX_CDEF_ASOC = 0x203f6f46,
    // 'resc' and 'resd'
    JPX_RES_VN = 0xc933a5b0,
    JPX_RES_VD = 0xc933a5ba,
    JPX_RES_HN = 0x2475c5ea,
    JPX_RES_HD = 0x2475c5e0,
    JPX_RES_VE = 0xc933a5bb,
    JPX_RES_HE = 0x2475c5e1,
    // 'ulst'
    JPX_ULST_NU = 0x648dc597,
    JPX_ULST_ID = 0x892f88db,
    // 'url '
    JPX_URL_VERS = 0x5b6f1674,
    JPX_URL_FLAG = 0xda9790fc,
    JPX_URL_LOC = 0x8745efa3,
    // 'uuid'
    JPX_UUID_ID = 0x1cd76192,
    JPX_UUID_DATA = 0x0ca96d93,
    // 'copt'
    JPX_COPT_HEIGHT = 0x50f1f369,
    JPX_COPT_WIDTH = 0xfdb9626b,
    JPX_COPT_LOOP = 0xba8399d4,
    // 'inst'
    JPX_INST_ITYP = 0xbbb4752c,
    JPX_INST_REPT = 0xb38f8847,
    JPX_INST_TICK = 0x87749093,
    JPX_INST_XO = 0xbed13a0d,
    JPX_INST_YO = 0xbee07cc2,
    JPX_INST_WIDTH = 0x72171e15,
    JPX_INST_HEIGHT = 0x4cf3937b,
    JPX_INST_PERSIST = 0x800f716f,
    JPX_INST_LIFE = 0x1c756676,
    JPX_INST_NEXT_USE = 0x66c41c23,
    JPX_INST_XC = 0xbed13a01,
    JPX_INST_YC = 0xbee07cce,
    JPX_INST_WC = 0xbf791360,
    JPX_INST_HC = 0xbddd1671,
    // 'flst'
    JPX_FLST_OFF = 0x22e992c9,
    JPX_FLST_LEN = 0xada384d7,
    JPX_FLST_DR = 0xd961173b,
    // 'cref'
    JPX_CREF_RTYP = 0xc6e626a7,
    // 'creg'
    JPX_CREG_XS = 0x21e54414,
    JPX_CREG_YS = 0x21d60257,
    JPX_CREG_CDN = 0x48cab65f,
    JPX_CREG_XR = 0xf6980e3f,
    JPX_CREG_YR = 0x29759b3a,
    JPX_CREG_XO = 0xf8340b28,
    JPX_CREG_YO = 0x2b301ca1,
    // 'opct'
    JPX_OPCT_OTYP = 0x18f10ee6,
    JPX_OPCT_NCH = 0xf0113fc8,
    JPX_OPCT_CV = 0xc9ef5ce3,
    // 'nlst'
    JPX_NLST_AN = 0x1890c10e,
    // 'roid'
    JPX_ROID_RI = 0xf9ad3683,
    JPX_ROID_RTYP = 0x08030eb1,
    JPX_ROID_RCP = 0x7df5378a,
    JPX_ROID_RLCX = 0x337caceb,
    JPX_ROID_RLCY = 0x336d6a2c,
    JPX_ROID_RWDT = 0xdbba51a5,
    JPX_ROID_RHTH = 0xf980b220,
    // 'rreq'
    JPX_RREQ_ML = 0xef905da7,
    JPX_RREQ_FUAM = 0xb713aa5f,
    JPX_RREQ_DCM = 0x3c56dcdd,
    JPX_RREQ_NSF = 0x3f0a4620,
    JPX_RREQ_NVF = 0x3f380d6f,
    JPX_RREQ_SF = 0x177a2d49,
    JPX_RREQ_SM = 0x17c678f8,
    JPX_RREQ_VF = 0x9de01e38,
    JPX_RREQ_VM = 0x9d93d289,
};

// Bytes between the reader's position and its current read limit.
uint64_t jpx_remaining(jpx_env* env, jpx_bs* reader);
// Status 5 unless at least n bytes of the box remain.
void jpx_require_content(jpx_env* env, jpx_bs* reader, uint64_t n);
// Makes a super or payload box through make and reads its content; a refused make
// reads the box as a payload box of its type.
jpx_box* jpx_read_with_make(jpx_env* env, uint32_t type, jpx_bs* reader, jpx_box* parent, int32_t* last_id,
                            jpx_box* (*make)(jpx_env*, uint32_t, jpx_box*, uint32_t), uint32_t kind);

bool jpx_jp2_family(uint32_t type, jpx_family* family);
bool jpx_jpx_family(uint32_t type, jpx_family* family);

}  // namespace qxj2k
