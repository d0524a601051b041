// Operations on a DICOM data set (DcmTypes.h): parsing a buffer, the data
// dictionary, element edits, the Part 10 writer and the text dump. This is the
// C++ face of the DICOM library inside Lumivex; hosts use include/qx_dcm.h.
//
// Every operation that allocates takes the memory manager first (null: the
// system heap) and throws std::bad_alloc when a block cannot be had, leaving
// the data set consistent. DcmWriteError reports values that do not fit their
// length fields.
#pragma once

#include <cstdio>
#include <string>
#include <stdexcept>

#include "codec/dcm/DcmTypes.h"

namespace qxdcm {

// Outcome of a parse besides the data set.
enum class ParseStatus {
    ok,
    too_short,          // fewer than 6 bytes: no element header
    too_deep,           // sequences nested beyond kMaxNesting
    unreadable_syntax,  // data set encoded in a syntax we cannot read (deflate)
};

constexpr int kMaxNesting = 64;

// Parses a Part 10 file ("DICM" at 128 or at 0) or a bare data set. Returns the
// data set (null when status is not ok). keep_private keeps odd groups.
dcm_dataset_t* dcm_parse_buffer(const dcm_memory_manager_t* manager, const unsigned char* data, uint64_t length,
                                ParseStatus* status = nullptr);
dcm_dataset_t* dcm_parse_buffer_ex(const dcm_memory_manager_t* manager, const unsigned char* data, uint64_t length,
                                   int keep_private, ParseStatus* status = nullptr);

// Lookup; null for a null data set or a missing element.
dcm_element_t* dcm_find_tag(const dcm_dataset_t* data_set, uint32_t group, uint32_t element);
dcm_group_t* dcm_find_group(const dcm_dataset_t* data_set, uint32_t group);

// Adds the element, or replaces the value of the existing one; the element
// adopts *values_in (null leaves no values). Returns the element.
dcm_element_t* dcm_add_tag(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set, uint32_t group,
                           uint32_t element, uint16_t vr, uint32_t count, uint32_t kind, void** values_in);
void dcm_delete_tag(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set, uint32_t group, uint32_t element);
// Sets value index (-1 appends) from text, creating the element when absent.
// For fragments (pixel data under a compressed syntax) the text_length bytes
// at text are copied into a new fragment (index below the count replaces one).
// Throws DcmWriteError, changing nothing, when the values up to index would not
// fit the element's 32-bit length.
void dcm_add_str_to_tag(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set, uint32_t group, uint32_t element,
                        int32_t index, const char* text, uint64_t text_length);

// VR of a tag in the built-in dictionary ("UN" when unknown, "UL" for an
// unknown group length).
uint16_t dcm_find_vr(uint32_t group, uint32_t element);

void dcm_free_structs(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set);
void free_element(const dcm_memory_manager_t* manager, dcm_element_t* element);
dcm_dataset_t* dcm_new_dataset(const dcm_memory_manager_t* manager);

// Transfer syntax text of (0002,0010), or null.
const char* dcm_transfer_syntax(const dcm_dataset_t* data_set);
// (0002,0010) present as text and none of the three native syntaxes.
bool dcm_is_compressed(const dcm_dataset_t* data_set);

// Number conversions of DS and IS text (leading number, C locale, 0 when none).
double dcm_leading_double(const char* text);
int64_t dcm_leading_integer(const char* text);
// Reading of a value where a whole number is meant (Rows, Columns, Samples per
// Pixel, Bits Allocated and Stored, Pixel Representation, Planar Configuration,
// Number of Frames, palette descriptors). Every reader of such a value, the frame
// extraction and the JPEG 2000 library's DICOM input alike, reads it through this
// one function, so that both see the same number. Integer values count as they
// are; floating values (DS, FD, FL) only when finite and whole; text only when it
// is a decimal integer (an optional sign and digits, blanks around it): "1e1",
// "1.5", "nan" and "inf" are no whole numbers. Values beyond 64 bits are none either;
// blank text is an empty value (absent).
enum class DcmInteger { absent, not_whole, ok };
// type and value as qx_dcm_get_tag_value gives them (a null value is absent; a
// sequence or fragment holds no number and counts as absent).
DcmInteger dcm_integer_value(int32_t type, const void* value, int64_t* out);
// Value pointer and type code of value index of an element, as
// qx_dcm_get_tag_value gives them (null and QX_DCM_VALUE_SEQUENCE when not found).
void dcm_value_of(const dcm_element_t* element, int32_t index, void** value, int32_t* type);
// dcm_integer_value of value index of an element of the data set.
DcmInteger dcm_integer_of(const dcm_dataset_t* data_set, uint32_t group, uint32_t element, int32_t index, int64_t* out);
// A DS value as the shortest %G text (C locale) that reads back exactly, or
// the most precise one that fits 16 characters.
std::string dcm_format_ds(double value);

// Writer. Thrown when a value does not fit its length field.
struct DcmWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Total length of the Part 10 output; settles (0002,0010) and the group lengths.
uint64_t dcm_tags_length(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set, uint32_t vr_option,
                         uint32_t endian_option);
// The Part 10 output in a new block from out_manager (the data set's own edits
// use manager); *length_out receives its length.
unsigned char* dcm_tags_to_buffer(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set, uint64_t* length_out,
                                  uint32_t vr_option, uint32_t endian_option,
                                  const dcm_memory_manager_t* out_manager = nullptr);

// Dump: indented text or HTML boxes.
void dcm_print_all_tags(FILE* file, const dcm_dataset_t* data_set, const char* prefix, int html);

}  // namespace qxdcm
