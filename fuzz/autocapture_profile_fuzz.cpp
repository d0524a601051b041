// libFuzzer target over the autocapture profile a host hands to an external
// camera: the bytes go to qx_video_camera_read_autocapture_profile and to the
// feedback list of qx_video_get_autocapture_feedback_from_profile, which must
// agree on whether the bytes are a profile. Encrypted input (Rijndael, CBC,
// zero chain, the key below) is decrypted first, as the encrypted XML reader
// does it, and the plaintext goes the same way; the reader also parses it.
//
// Input: selector byte (bit 0: encrypted), then the profile. Seeds:
// fuzz/make_corpus (the packaged profiles, plain and encrypted with the openssl
// command); dictionary: fuzz/autocapture_profile.dict (the profile one).
#include "core/XMLDocument.h"
#include "qx_drevant.h"
#include "qx_video.h"

#include <Rijndael.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The fuzzing key: bytes 0x00 to 0x1f.
const unsigned char kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

qx_video_t* video = nullptr;
qx_video_camera_t* camera = nullptr;

void readProfile(const unsigned char* bytes, size_t size)
{
    const int code = qx_video_camera_read_autocapture_profile(video, camera, bytes, size);
    if (code != 0 && code != 114) std::abort();
    uint64_t count = 0;
    qx_video_autocapture_feedback_t* feedback =
        qx_video_get_autocapture_feedback_from_profile(video, bytes, size, &count);
    // The same bytes are a profile for both calls, or for neither.
    if ((code == 0) != (qx_video_get_last_error(video) == 0)) std::abort();
    if (!feedback && count != 0) std::abort();
}

void encrypted(const unsigned char* data, size_t size)
{
    if (size == 0 || size % 16 != 0) return;
    std::vector<char> plain(size + 1, 0);
    CRijndael cipher;
    const std::vector<char> chain(16, 0);
    cipher.MakeKey(reinterpret_cast<const char*>(kKey), chain.data(), 32, 16);
    cipher.Decrypt(reinterpret_cast<const char*>(data), plain.data(), size, CRijndael::CBC);
    // The plaintext ends at its first zero byte (the padding of the last block).
    const std::string text(plain.data());
    readProfile(reinterpret_cast<const unsigned char*>(text.data()), text.size());

    XMLDocument* document = XMLDocument::create();
    try {
        document->setEncryptedText(data, int(size), kKey, 32, 16);
        AutoIObjectPtr<IXMLIterator> cursor = document->parse();
    } catch (const MiscException&) {
        std::abort();  // the length is a whole number of blocks
    }
    document->destroy();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx_drevant_set_classifier_data_file("mobile");
    video = qx_video_create();
    qx_video_external_camera_config_t* config = qx_video_create_external_camera_config(video);
    qx_video_external_camera_config_add_resolution(video, config, 64, 48);
    camera = qx_video_create_external_camera_from_config(video, config);
    qx_video_external_camera_config_destroy(video, config);
    if (!video || !camera) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    if (data[0] & 1)
        encrypted(data + 1, size - 1);
    else
        readProfile(data + 1, size - 1);
    return 0;
}
