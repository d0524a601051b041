// Secondary Capture identity of data sets that name no SOP class, and the file
// meta elements of data sets that do.
#include "codec/dcm/DcmIdentity.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "codec/dcm/DcmDataSet.h"

namespace qxdcm {

const char* const kSecondaryCaptureClass = "1.2.840.10008.5.1.4.1.1.7";
// python3 -c "import uuid; print('2.25.' + str(uuid.uuid4().int))"
const char* const kImplementationClassUid = "2.25.131671879784429837946124524055099399641";

namespace {

// First text of an element, or null when it holds no text.
const dcm_string_t* firstText(const dcm_element_t* el)
{
    if (!el || el->kind != DCM_KIND_STRING || !el->count || !el->values) return nullptr;
    return static_cast<const dcm_string_t*>(el->values);
}

// A text value that is not empty once its padding (spaces, NULs) is left out.
bool hasText(const dcm_element_t* el)
{
    const dcm_string_t* s = firstText(el);
    if (!s || !s->text) return false;
    for (uint32_t i = 0; i < s->length; ++i)
        if (s->text[i] != ' ' && s->text[i] != '\0') return true;
    return false;
}

void setText(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element, const char* text,
             size_t length)
{
    dcm_delete_tag(m, ds, group, element);
    dcm_add_str_to_tag(m, ds, group, element, 0, text, length);
}

void setText(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element,
             const std::string& text)
{
    setText(m, ds, group, element, text.data(), text.size());
}

// Type 1: a value, made by `make` when the element is absent or empty.
template <typename Make>
void requireValue(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element, Make make)
{
    if (!hasText(dcm_find_tag(ds, group, element))) setText(m, ds, group, element, make());
}

// Type 2: present, empty when absent.
void requirePresent(const dcm_memory_manager_t* m, dcm_dataset_t* ds, uint32_t group, uint32_t element)
{
    if (dcm_find_tag(ds, group, element)) return;
    const uint16_t vr = dcm_find_vr(group, element);
    dcm_add_tag(m, ds, group, element, vr, 0, kindOfVr(vr), nullptr);
}

// Trimmed copy of the first text of an element.
std::string textOf(const dcm_element_t* el)
{
    const dcm_string_t* s = firstText(el);
    if (!s || !s->text) return {};
    std::string t(s->text, s->length);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return t;
}

}  // namespace

std::string dcm_new_uid()
{
    std::random_device device;
    uint32_t limbs[4];
    for (uint32_t& l : limbs) l = static_cast<uint32_t>(device());
    // Decimal digits of the 128-bit number by repeated division by 10.
    std::string digits;
    for (;;) {
        uint64_t remainder = 0;
        bool zero = true;
        for (uint32_t& l : limbs) {
            const uint64_t current = (remainder << 32) | l;
            l = static_cast<uint32_t>(current / 10);
            remainder = current % 10;
            if (l) zero = false;
        }
        digits.push_back(static_cast<char>('0' + remainder));
        if (zero) break;
    }
    std::reverse(digits.begin(), digits.end());
    return "2.25." + digits;
}

bool dcm_holds_image(const dcm_dataset_t* ds)
{
    return dcm_find_tag(ds, 0x0028, 0x0010) && dcm_find_tag(ds, 0x0028, 0x0011) &&
           (dcm_find_tag(ds, 0x7FE0, 0x0010) || dcm_find_tag(ds, 0x0028, 0x7FE0));
}

void dcm_complete_secondary_capture(const dcm_memory_manager_t* m, dcm_dataset_t* ds)
{
    if (!ds) return;
    if (hasText(dcm_find_tag(ds, 0x0008, 0x0016))) return;
    // A class named in the file meta group alone is the caller's too.
    const std::string meta_class = textOf(dcm_find_tag(ds, 0x0002, 0x0002));
    const std::string meta_instance = textOf(dcm_find_tag(ds, 0x0002, 0x0003));
    if (!meta_class.empty()) {
        setText(m, ds, 0x0008, 0x0016, meta_class);
        if (!meta_instance.empty() && !hasText(dcm_find_tag(ds, 0x0008, 0x0018)))
            setText(m, ds, 0x0008, 0x0018, meta_instance);
        return;
    }
    // An instance named in the meta group stays the instance of this object.
    if (!meta_instance.empty() && !hasText(dcm_find_tag(ds, 0x0008, 0x0018)))
        setText(m, ds, 0x0008, 0x0018, meta_instance);

    // SOP Common.
    setText(m, ds, 0x0008, 0x0016, kSecondaryCaptureClass, std::strlen(kSecondaryCaptureClass));
    requireValue(m, ds, 0x0008, 0x0018, dcm_new_uid);
    dcm_delete_tag(m, ds, 0x0002, 0x0002);
    // Patient.
    requirePresent(m, ds, 0x0010, 0x0010);  // Patient's Name
    requirePresent(m, ds, 0x0010, 0x0020);  // Patient ID
    requirePresent(m, ds, 0x0010, 0x0030);  // Patient's Birth Date
    requirePresent(m, ds, 0x0010, 0x0040);  // Patient's Sex
    // General Study.
    requireValue(m, ds, 0x0020, 0x000D, dcm_new_uid);  // Study Instance UID
    requirePresent(m, ds, 0x0008, 0x0020);             // Study Date
    requirePresent(m, ds, 0x0008, 0x0030);             // Study Time
    requirePresent(m, ds, 0x0008, 0x0090);             // Referring Physician's Name
    requirePresent(m, ds, 0x0020, 0x0010);             // Study ID
    requirePresent(m, ds, 0x0008, 0x0050);             // Accession Number
    // General Series: "OT" (other) is the modality of a captured picture.
    requireValue(m, ds, 0x0008, 0x0060, [] { return std::string("OT"); });
    requireValue(m, ds, 0x0020, 0x000E, dcm_new_uid);  // Series Instance UID
    requirePresent(m, ds, 0x0020, 0x0011);             // Series Number
    // Laterality is required of paired body parts; nothing is known of the body
    // part here, so it is present and empty (checkers cannot tell either).
    requirePresent(m, ds, 0x0020, 0x0060);
    // SC Equipment: made on a workstation.
    requireValue(m, ds, 0x0008, 0x0064, [] { return std::string("WSD"); });
    // General Image: no patient-relative position, so Patient Orientation is
    // required, empty.
    requirePresent(m, ds, 0x0020, 0x0013);  // Instance Number
    requirePresent(m, ds, 0x0020, 0x0020);  // Patient Orientation
}

void dcm_complete_file_meta(const dcm_memory_manager_t* m, dcm_dataset_t* ds)
{
    if (!ds) return;
    const std::string sop_class = textOf(dcm_find_tag(ds, 0x0008, 0x0016));
    if (sop_class.empty()) return;
    if (!dcm_find_tag(ds, 0x0002, 0x0001)) {
        auto* version = static_cast<unsigned char*>(dcmAlloc(m, 2));
        version[0] = 0x00, version[1] = 0x01;
        void* values = version;
        try {
            dcm_add_tag(m, ds, 0x0002, 0x0001, VR_OB, 2, DCM_KIND_BYTES, &values);
        } catch (...) {
            dcm_free(m, version);
            throw;
        }
    }
    if (!hasText(dcm_find_tag(ds, 0x0002, 0x0002))) setText(m, ds, 0x0002, 0x0002, sop_class);
    const std::string instance = textOf(dcm_find_tag(ds, 0x0008, 0x0018));
    if (!instance.empty() && !hasText(dcm_find_tag(ds, 0x0002, 0x0003))) setText(m, ds, 0x0002, 0x0003, instance);
    if (!hasText(dcm_find_tag(ds, 0x0002, 0x0012)))
        setText(m, ds, 0x0002, 0x0012, kImplementationClassUid, std::strlen(kImplementationClassUid));
}

}  // namespace qxdcm
