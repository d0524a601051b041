// Key validation and the sealed envelope of the server package, over OpenSSL 3
// (EVP, PEM, BIO, RAND, ERR).
//
// The envelope of a text is three raw byte strings: the AES-256-CBC ciphertext
// of the text (PKCS#7 padding), the 32-byte session key sealed with the
// recipient's RSA public key (PKCS#1 v1.5), and the 16-byte IV. Key and IV are
// new random values for every sealing; the session key never leaves in clear.
// Every failing crypto step throws std::runtime_error whose message begins
// "OpenSSL Error: " (see HandleErrors).
#pragma once

#include "core/ByteBuffer.h"

#include <string>

struct evp_pkey_st;

namespace Quelix {

enum EncryptionType {
    AES_256_CBC = 1,      // key text of exactly 32 bytes
    RSA_AES_256_CBC = 2,  // PEM RSA public key ("-----BEGIN PUBLIC KEY-----" ... "-----END PUBLIC KEY-----")
};

// True when the key text can be used for the encryption kind; never throws.
// For RSA_AES_256_CBC only a PEM public key that parses and is an RSA key is
// valid: a private key is refused (it must not travel in a host) and so is a
// key of another algorithm (it cannot seal the envelope).
bool IsValidEncryption(EncryptionType type, const std::string& key);

// Seals `text` for the holder of the private key matching `publicKeyPem`.
// Returns the ciphertext; replaces `sealedKey` and `iv` with new vectors.
ByteVectorPtr EncryptText_RSA_AES_256_CBC(const std::string& text, ByteVectorPtr& sealedKey, ByteVectorPtr& iv,
                                          const std::string& publicKeyPem);
// Opens an envelope with the matching PEM private key.
std::string DecryptText_RSA_AES_256_CBC(const ByteVector& ciphertext, const ByteVector& sealedKey, const ByteVector& iv,
                                        const std::string& privateKeyPem);

// AES-256-CBC with a caller's key (at least 32 bytes, the first 32 are used) and
// IV (at least 16 bytes, the first 16 are used); shorter ones throw
// std::invalid_argument.
ByteVectorPtr EncryptText_AES_256_CBC(const std::string& text, const ByteVector& key, const ByteVector& iv);
std::string DecryptText_AES_256_CBC(const ByteVector& ciphertext, const ByteVector& key, const ByteVector& iv);

// `count` bytes from the strong random generator; throws std::runtime_error
// "RAND_bytes for value failed" when it fails.
ByteVectorPtr GenerateRandomizedValue(unsigned count);

// Throws the report of the earliest error in the thread's crypto error queue:
// "OpenSSL Error: " + the library's text + "\n" + advice.
[[noreturn]] void HandleErrors();

// Parse a PEM key; on success the caller owns *key (EVP_PKEY_free).
bool ReadPublicRSAKey(const std::string& pem, evp_pkey_st** key);
bool ReadPrivateRSAKey(const std::string& pem, evp_pkey_st** key);

// True when the text is framed exactly by the PEM boundary lines of a public key
// (SubjectPublicKeyInfo) or of a PKCS#1 RSA private key: nothing before the
// begin line or after the end line.
bool IsPublicRSAKey(const std::string& key);
bool IsPrivateRSAKey(const std::string& key);

}  // namespace Quelix
