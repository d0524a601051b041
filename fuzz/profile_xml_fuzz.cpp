// libFuzzer target over the face-quality profile XML: the text is read as an
// engine profile and as a persisting one, its problems are listed, every
// constraint of every metric is read, the region of interest is asked for, and
// the profile is written; the written text reads back and writes the same.
//
// Input: the profile text. Seeds: fuzz/make_corpus (the packaged client and
// server profiles and variants); dictionary: fuzz/profile_xml.dict.
#include "qx_drevant.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

qx_drevant_t* engine = nullptr;

std::string written(qx_drevant_profile_t* profile)
{
    size_t size = 0;
    const char* text = qx_drevant_profile_write(engine, profile, &size);
    return text ? std::string(text, size) : std::string();
}

void readAll(qx_drevant_profile_t* profile)
{
    size_t count = 0;
    const qx_drevant_metric_t* metrics = qx_drevant_profile_get_metrics_list(engine, profile, &count);
    for (size_t i = 0; metrics && i < count; ++i)
        for (int c = QX_DREVANT_METRIC_CONSTRAINT_PREFERRED; c <= QX_DREVANT_METRIC_CONSTRAINT_CMAX; ++c)
            qx_drevant_profile_get_value(engine, profile, metrics[i], qx_drevant_metric_constraint_t(c));
    qx_drevant_profile_get_image_format(engine, profile);
    int x = 0, y = 0, w = 0, h = 0;
    qx_drevant_profile_get_roi(engine, profile, 640, 480, &x, &y, &w, &h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx_drevant_set_classifier_data_file("mobile");
    engine = qx_drevant_create();
    if (!engine) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t count = 0;
    qx_drevant_get_profile_errors(engine, text, size, &count);
    if (qx_drevant_profile_t* persisting = qx_drevant_read_persisting_profile(engine, text, size))
        qx_drevant_profile_destroy(engine, persisting);
    qx_drevant_profile_t* profile = qx_drevant_read_profile(engine, text, size, 0);
    if (!profile) return 0;
    readAll(profile);
    const std::string first = written(profile);
    qx_drevant_profile_destroy(engine, profile);
    if (first.empty()) std::abort();  // a profile that reads is written
    qx_drevant_profile_t* again = qx_drevant_read_profile(engine, first.data(), first.size(), 0);
    if (!again) std::abort();
    if (written(again) != first) std::abort();
    qx_drevant_profile_destroy(engine, again);
    return 0;
}
