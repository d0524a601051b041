// Quelix::QxicApi::Qxic: one qxic context (include/qxic.h) whose methods throw
// QxicException instead of returning codes. The object owns its context and
// destroys it in its destructor; it is neither copied nor assigned.
//
// Input bytes are used in place, not copied: what ReadImage and ReadRawImage
// receive must stay alive until the next load or the object's end.
#pragma once

#include <cstdint>
#include <string>

#include "codec/QxicException.h"
#include "core/ByteBuffer.h"

typedef struct qxic_s qxic_t;

namespace Quelix {
namespace QxicApi {

class Qxic {
public:
    Qxic();
    ~Qxic();
    Qxic(const Qxic&) = delete;
    Qxic& operator=(const Qxic&) = delete;

    void ReadImage(const unsigned char* data, uint64_t size);
    void ReadImage(const Quelix::ByteVectorPtr& bytes);
    void ReadRawImage(int32_t width, int32_t height, int32_t bits_per_pixel, const std::string& format,
                      const unsigned char* data, uint64_t size);
    void ReadRawImage(int32_t width, int32_t height, int32_t bits_per_pixel, const std::string& format,
                      const Quelix::ByteVectorPtr& bytes);

    int32_t GetHeight();
    int32_t GetWidth();
    int32_t GetBpp();
    // "jpg", "jp2", "tif", "bmp", "pnm" or "png"; empty when no codec was chosen.
    std::string GetDecodeFormat();

    // Encodes the image in the named format ("raw" gives the decoded pixels).
    Quelix::ByteVectorPtr WriteImage(const std::string& format);
    void SetEncodeCompression(double value);
    void ChangeBpp(int32_t bits_per_pixel);

private:
    qxic_t* handle_;
};

}  // namespace QxicApi
}  // namespace Quelix
