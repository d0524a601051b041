// Identity of the objects this library makes itself. A data set that names no
// SOP class gets the modules of a Secondary Capture Image (PS3.3 A.8.1):
// Patient, General Study, General Series, SC Equipment, General Image and SOP
// Common, with generated UIDs for the type 1 identifiers and empty type 2
// elements. Elements already present keep their values. The Part 10 writer
// completes the file meta group of a data set that names its SOP class.
#pragma once

#include <string>

#include "codec/dcm/DcmTypes.h"
#include "qx_dcm.h"

namespace qxdcm {

extern const char* const kSecondaryCaptureClass;  // "1.2.840.10008.5.1.4.1.1.7"
// Implementation Class UID of the file meta group: made once under the 2.25 root.
extern const char* const kImplementationClassUid;

// A new UID under the 2.25 root: the decimal form of 128 random bits.
std::string dcm_new_uid();

// An image: Rows, Columns, and Pixel Data or a Pixel Data Provider URL.
bool dcm_holds_image(const dcm_dataset_t* data_set);

// Completes a data set without SOP Class UID (0008,0016) as a Secondary Capture
// Image. A class or instance named only in the file meta group ((0002,0002),
// (0002,0003)) is copied into the data set and counts as given. Throws
// std::bad_alloc like every edit.
void dcm_complete_secondary_capture(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set);

// For a data set that names its SOP class: adds the missing file meta elements
// (0002,0001) version, (0002,0002) and (0002,0003) from (0008,0016) and
// (0008,0018), and (0002,0012) our implementation class. Nothing for a data set
// without (0008,0016).
void dcm_complete_file_meta(const dcm_memory_manager_t* manager, dcm_dataset_t* data_set);

// dcm_complete_secondary_capture on a handle's data set (made when the handle
// holds none): 0, QX_DCM_E_NULL_HANDLE, QX_DCM_E_NO_MEMORY.
int32_t dcm_handle_complete_secondary_capture(qx_dcm_t* handle);

}  // namespace qxdcm
