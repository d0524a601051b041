// In-memory DICOM data set (PS3.5 element encoding, PS3.10 files): groups of
// elements with decoded values, and the memory manager that every block of a
// data set comes from.
//
// Ownership: a data set owns its groups, a group its elements, an element its
// kept text, its value array and whatever that array points to (string texts,
// item data sets, fragments). Everything is obtained and released through one
// memory manager, so a data set is handled with the same manager throughout.
//
// Thread safety: none; a data set is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx_dcm.h"

// Value kinds of an element (its `kind`).
enum dcm_value_kind : uint32_t {
    DCM_KIND_DOUBLE = 0,        // count doubles (FD, FL widened, DS parsed)
    DCM_KIND_STRING = 1,        // count dcm_string_t (text VRs, unknown VR codes)
    DCM_KIND_INT32 = 2,         // count int32 (IS parsed, SL, SS)
    DCM_KIND_UINT32 = 3,        // count uint32 (AT, UL, US)
    DCM_KIND_UINT16 = 4,        // count 16-bit words in host order (OW)
    DCM_KIND_BYTES = 5,         // count bytes (OB, UN)
    DCM_KIND_SEQUENCE = 6,      // count dcm_dataset_t* items (SQ)
    DCM_KIND_ENCAPSULATED = 7,  // count bytes written as they stand inside encapsulated pixel data
    DCM_KIND_FRAGMENTS = 8      // count dcm_fragment_t: encapsulated pixel data, one entry per fragment
};

// One string value: `length` bytes at `text`, NUL-terminated.
struct dcm_string_t {
    uint32_t length;
    char* text;
};

// One fragment of encapsulated pixel data.
struct dcm_fragment_t {
    uint64_t length;
    unsigned char* bytes;
};

struct dcm_element_s {
    uint32_t group;
    uint32_t element;
    uint16_t vr;  // two letters, the first in the high byte ("UL" = 0x554C)
    uint32_t kind;
    uint32_t count;
    int64_t offset;        // value position in the parsed buffer (top-level elements)
    uint64_t byte_length;  // value bytes present (OB, OW, UN read from a buffer); fill level of grown pixel data
    char* text;            // DS and IS: the value text as read, reproduced on output
    void* values;
    dcm_element_s* next;
};
typedef dcm_element_s dcm_element_t;

struct dcm_group_s {
    uint32_t group;
    uint32_t element_count;
    dcm_element_t* elements;
    dcm_group_s* next;
};
typedef dcm_group_s dcm_group_t;

struct dcm_dataset_s {
    uint32_t group_count;
    dcm_group_t* groups;
    dcm_element_t* pending;  // flat element list while parsing; empty once handed out
};

struct dcm_memory_manager_s {
    void* user_data;
    qx_dcm_alloc_fn alloc;
    qx_dcm_free_fn free;
};

namespace qxdcm {

constexpr uint16_t vrCode(char a, char b) { return uint16_t((uint8_t(a) << 8) | uint8_t(b)); }

constexpr uint16_t VR_AE = vrCode('A', 'E'), VR_AS = vrCode('A', 'S'), VR_AT = vrCode('A', 'T'),
                   VR_CS = vrCode('C', 'S'), VR_DA = vrCode('D', 'A'), VR_DS = vrCode('D', 'S'),
                   VR_DT = vrCode('D', 'T'), VR_FD = vrCode('F', 'D'), VR_FL = vrCode('F', 'L'),
                   VR_IS = vrCode('I', 'S'), VR_LO = vrCode('L', 'O'), VR_LT = vrCode('L', 'T'),
                   VR_OB = vrCode('O', 'B'), VR_OW = vrCode('O', 'W'), VR_PN = vrCode('P', 'N'),
                   VR_SH = vrCode('S', 'H'), VR_SL = vrCode('S', 'L'), VR_SQ = vrCode('S', 'Q'),
                   VR_SS = vrCode('S', 'S'), VR_ST = vrCode('S', 'T'), VR_TM = vrCode('T', 'M'),
                   VR_UI = vrCode('U', 'I'), VR_UL = vrCode('U', 'L'), VR_UN = vrCode('U', 'N'),
                   VR_US = vrCode('U', 'S'), VR_UT = vrCode('U', 'T'), VR_OX = vrCode('O', 'X'),
                   VR_ZZ = vrCode('Z', 'Z'), VR_QQ = vrCode('?', '?');

// One of the 26 VR codes the library decodes.
bool isKnownVr(uint16_t vr);
// VRs whose explicit-VR header has the short form (16-bit length).
bool isShortFormVr(uint16_t vr);
// Text VRs (AE AS CS DA DT LO LT PN SH ST TM UI UT).
bool isTextVr(uint16_t vr);
// The value kind an element of this VR is created with.
uint32_t kindOfVr(uint16_t vr);
// Width in bytes of one entry of a value array of this kind (0 for none).
size_t kindWidth(uint32_t kind);

// Transfer syntaxes.
extern const char* const kImplicitLittle;  // "1.2.840.10008.1.2"
extern const char* const kExplicitLittle;  // "1.2.840.10008.1.2.1"
extern const char* const kExplicitBig;     // "1.2.840.10008.1.2.2"
// Our private JPEG 2000 transfer syntax: a UID made once under the 2.25 root from a
// random UUID, the default of the build setting LUMIVEX_DCM_PRIVATE_J2K_SYNTAX. Like
// every non-native syntax it is kept as read and its pixel data written as fragments.
extern const char* const kPrivateJpeg2000Syntax;
bool isNativeSyntax(const char* uid);
// Data set encodings this library cannot read (deflated data sets).
bool isUnreadableSyntax(const char* uid);

// Memory manager: the manager's callbacks when both are set, else the system heap.
// dcmAlloc throws std::bad_alloc when no block is had; dcmFree ignores null.
void* dcm_malloc(const dcm_memory_manager_t* manager, size_t size);
void dcm_free(const dcm_memory_manager_t* manager, void* block);
void* dcmAlloc(const dcm_memory_manager_t* manager, size_t size);
void* dcmAllocZero(const dcm_memory_manager_t* manager, size_t size);
char* dcmCopyText(const dcm_memory_manager_t* manager, const char* text, size_t length);

}  // namespace qxdcm
