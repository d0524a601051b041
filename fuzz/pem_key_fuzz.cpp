// libFuzzer target over the key texts a host hands to the package envelope:
// the framing tests, the validation of both encryption kinds and the PEM
// readers. A key that validates for the RSA kind seals a short text, or fails
// with the crypto error report; nothing else escapes.
//
// Input: the key text. Seeds: fuzz/make_corpus (keys made with the openssl
// command); dictionary: fuzz/pem_key.dict.
#include "package/PackageEncryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string key(reinterpret_cast<const char*>(data), size);
    Quelix::IsPublicRSAKey(key);
    Quelix::IsPrivateRSAKey(key);
    Quelix::IsValidEncryption(Quelix::AES_256_CBC, key);
    const bool sealable = Quelix::IsValidEncryption(Quelix::RSA_AES_256_CBC, key);
    for (int kind = 0; kind < 2; ++kind) {
        EVP_PKEY* parsed = nullptr;
        const bool read = kind == 0 ? Quelix::ReadPublicRSAKey(key, &parsed) : Quelix::ReadPrivateRSAKey(key, &parsed);
        if (!read && parsed) std::abort();  // a refusal hands out no key
        EVP_PKEY_free(parsed);
    }
    if (sealable) {
        // Validation only parses the key; a key that parses but cannot seal (an RSA
        // key with a damaged modulus) fails the sealing with the crypto error report.
        Quelix::ByteVectorPtr sealed_key, iv;
        try {
            Quelix::ByteVectorPtr text = Quelix::EncryptText_RSA_AES_256_CBC("package", sealed_key, iv, key);
            if (!text || text->size() != 16 || !iv || iv->size() != 16 || !sealed_key || sealed_key->empty())
                std::abort();
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).rfind("OpenSSL Error: ", 0) != 0) std::abort();
        }
    }
    ERR_clear_error();
    return 0;
}
