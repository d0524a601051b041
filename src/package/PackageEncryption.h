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

// The RSA public keys the package is sealed for; any other key is refused by
// IsValidEncryption and by the sealing:
// - a modulus of kMinimumRsaKeyBits to kMaximumRsaKeyBits bits, and odd: a
//   shorter one can be factored, and then the sealed session key protects
//   nothing; OpenSSL performs no RSA operation on a longer one;
// - a public exponent that is odd, at least 3 and below 2^kMaximumRsaExponentBits:
//   an exponent of 1 "seals" the session key in clear, one of 0 makes it the
//   number 1 (lost to everyone), an even one cannot be undone;
// - and OpenSSL's own public-key check (EVP_PKEY_public_check), which also
//   refuses a modulus with a factor below 752, a prime or a power of a prime
//   (either is opened by anyone). That check costs 20 to 40 ms at 4096 bits
//   and about a second at 16384.
const int kMinimumRsaKeyBits = 2048;
const int kMaximumRsaKeyBits = 16384;
const int kMaximumRsaExponentBits = 256;

// True when the key text can be used for the encryption kind; never throws.
// For RSA_AES_256_CBC only one PEM public key (IsPublicRSAKey) that parses and
// is an RSA key of the kind above is valid: a text holding a private key
// anywhere is refused (it must not travel in a host), and so are a key of
// another algorithm (it cannot seal the envelope) and any other RSA key.
bool IsValidEncryption(EncryptionType type, const std::string& key);

// Why IsValidEncryption refuses the key text, in one sentence that names the
// rule it breaks ("the RSA public exponent is 1; it must be odd, at least 3 and
// below 2^256"); empty when the key is valid. Throws only std::bad_alloc.
std::string EncryptionKeyProblem(EncryptionType type, const std::string& key);

// Seals `text` for the holder of the private key matching `publicKeyPem`.
// Returns the ciphertext; replaces `sealedKey` and `iv` with new vectors. A key
// that is not RSA, or an RSA key outside the rules above, fails with the report
// and OpenSSL's text for the rule ("expecting an rsa key", "key size too small",
// "modulus too large", "invalid modulus", "pub exponent out of range").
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

// True when the text is one PEM block of a public key (SubjectPublicKeyInfo) or
// of a PKCS#1 RSA private key: it opens with the begin line and closes with the
// end line (trailing white space aside), and no other boundary ("-----")
// stands between them, so a second block, of any kind, is refused.
bool IsPublicRSAKey(const std::string& key);
bool IsPrivateRSAKey(const std::string& key);

}  // namespace Quelix
