#include "package/PackageEncryption.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsaerr.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace Quelix {

namespace {

const char kPublicBegin[] = "-----BEGIN PUBLIC KEY-----";
const char kPublicEnd[] = "-----END PUBLIC KEY-----";
const char kPrivateBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kPrivateEnd[] = "-----END RSA PRIVATE KEY-----";

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> KeyPtr;
typedef std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ContextPtr;

// The begin line must open the text; the end line must close it, apart from
// trailing white space: a PEM file as written by openssl ends in a line feed
// (or CR LF). Between them only one block's body may stand: Base64 and header
// lines never hold "-----", so any further boundary there (a private key, a
// second key) refuses the text.
bool framed(const std::string& text, const char* begin, size_t beginLength, const char* end, size_t endLength)
{
    size_t size = text.size();
    while (size > 0 &&
           (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == ' ' || text[size - 1] == '\t'))
        --size;
    if (size < beginLength + endLength || text.compare(0, beginLength, begin) != 0 ||
        text.compare(size - endLength, endLength, end) != 0)
        return false;
    const size_t bodyEnd = size - endLength;
    const size_t boundary = text.find("-----", beginLength);
    return boundary == bodyEnd;
}

// A rule of the sealing keys that a parsed key breaks: OpenSSL's error code for
// it (raised by the sealing) and the sentence that names it.
struct KeyProblem {
    int library = 0;
    int reason = 0;
    std::string text;
};

struct NumberFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
typedef std::unique_ptr<BIGNUM, NumberFree> NumberPtr;

// A public exponent as the refusal names it: its value when it is small, else
// its length.
std::string describeExponent(const BIGNUM* e)
{
    if (BN_num_bits(e) <= 64) {
        char* text = BN_bn2dec(e);
        if (text) {
            std::string value(text);
            OPENSSL_free(text);
            return value;
        }
    }
    return "a number of " + std::to_string(BN_num_bits(e)) + " bits";
}

// Why a parsed key cannot seal the envelope (kMinimumRsaKeyBits and the rules
// beside it); an empty text when it can. The cheap rules come first, so that a
// huge modulus or exponent is refused before any arithmetic on it.
KeyProblem sealingKeyProblem(EVP_PKEY* key)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        const char* kind = EVP_PKEY_get0_type_name(key);
        return {ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY,
                std::string("the key is not an RSA key but ") + (kind ? kind : "of another kind")};
    }
    const int bits = EVP_PKEY_get_bits(key);
    const std::string allowed =
        "; it must have " + std::to_string(kMinimumRsaKeyBits) + " to " + std::to_string(kMaximumRsaKeyBits) + " bits";
    if (bits < kMinimumRsaKeyBits)
        return {ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL,
                "the RSA modulus has " + std::to_string(bits) + " bits" + allowed};
    if (bits > kMaximumRsaKeyBits)
        return {ERR_LIB_RSA, RSA_R_MODULUS_TOO_LARGE,
                "the RSA modulus has " + std::to_string(bits) + " bits" + allowed};
    BIGNUM *n = nullptr, *e = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    NumberPtr modulus(n), exponent(e);
    if (!read || !n || !e) return {ERR_LIB_RSA, RSA_R_INVALID_MODULUS, "the RSA key's numbers cannot be read"};
    if (!BN_is_odd(n)) return {ERR_LIB_RSA, RSA_R_INVALID_MODULUS, "the RSA modulus is even; it must be odd"};
    if (!BN_is_odd(e) || BN_cmp(e, BN_value_one()) <= 0 || BN_num_bits(e) > kMaximumRsaExponentBits)
        return {ERR_LIB_RSA, RSA_R_PUB_EXPONENT_OUT_OF_RANGE,
                "the RSA public exponent is " + describeExponent(e) + "; it must be odd, at least 3 and below 2^" +
                    std::to_string(kMaximumRsaExponentBits)};
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    ERR_clear_error();
    if (!context || EVP_PKEY_public_check(context.get()) != 1) {
        const unsigned long code = ERR_peek_error();
        KeyProblem problem{ERR_LIB_RSA, RSA_R_INVALID_MODULUS,
                           "OpenSSL's public-key check refuses the RSA modulus (a prime, a power of a prime or a "
                           "number with a factor below 752)"};
        if (code != 0) {
            problem.library = ERR_GET_LIB(code);
            problem.reason = ERR_GET_REASON(code);
            if (const char* why = ERR_reason_error_string(code)) problem.text += ": " + std::string(why);
        }
        ERR_clear_error();
        return problem;
    }
    return {};
}

bool readKey(const std::string& pem, EVP_PKEY** key, bool isPublic)
{
    if (!key) return false;
    *key = nullptr;
    if (pem.size() > static_cast<size_t>(INT_MAX)) return false;
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return false;
    if (BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size())) != static_cast<int>(pem.size())) return false;
    *key = isPublic ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                    : PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    return *key != nullptr;
}

int checkedLength(size_t n)
{
    if (n > static_cast<size_t>(INT_MAX - 32)) throw std::invalid_argument("The data is too long to encrypt.");
    return static_cast<int>(n);
}

void checkAesKey(const ByteVector& key, const ByteVector& iv)
{
    if (key.size() < 32 || iv.size() < 16)
        throw std::invalid_argument("AES-256-CBC needs a key of at least 32 bytes and an IV of at least 16 bytes.");
}

ContextPtr newContext()
{
    ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) HandleErrors();
    return ctx;
}

}  // namespace

void HandleErrors()
{
    const unsigned long code = ERR_peek_error();
    char text[256] = {};
    ERR_error_string_n(code, text, 255);
    throw std::runtime_error(std::string("OpenSSL Error: ") + text +
                             "\nPlease double check that you are using the correct encryption parameters, and "
                             "using matching keys.");
}

bool IsPublicRSAKey(const std::string& key)
{
    return framed(key, kPublicBegin, sizeof(kPublicBegin) - 1, kPublicEnd, sizeof(kPublicEnd) - 1);
}

bool IsPrivateRSAKey(const std::string& key)
{
    return framed(key, kPrivateBegin, sizeof(kPrivateBegin) - 1, kPrivateEnd, sizeof(kPrivateEnd) - 1);
}

bool ReadPublicRSAKey(const std::string& pem, evp_pkey_st** key) { return readKey(pem, key, true); }

bool ReadPrivateRSAKey(const std::string& pem, evp_pkey_st** key) { return readKey(pem, key, false); }

std::string EncryptionKeyProblem(EncryptionType type, const std::string& key)
{
    switch (type) {
    case AES_256_CBC:
        if (key.size() == 32) return {};
        return "an AES-256-CBC key text must be 32 bytes long, not " + std::to_string(key.size());
    case RSA_AES_256_CBC: {
        if (!IsPublicRSAKey(key))
            return "the text is not one PEM public key block: it must begin with the line " +
                   std::string(kPublicBegin) + " and end with " + kPublicEnd +
                   " (white space after it aside), with nothing else in it, no "
                   "private key and no second key";
        ERR_clear_error();
        EVP_PKEY* raw = nullptr;
        const bool parsed = ReadPublicRSAKey(key, &raw);
        KeyPtr parsedKey(raw);
        ERR_clear_error();
        if (!parsed) return "the PEM block holds no public key that OpenSSL reads";
        return sealingKeyProblem(raw).text;
    }
    default: return "the encryption type " + std::to_string(static_cast<int>(type)) + " is unknown";
    }
}

bool IsValidEncryption(EncryptionType type, const std::string& key)
{
    try {
        return EncryptionKeyProblem(type, key).empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

ByteVectorPtr EncryptText_RSA_AES_256_CBC(const std::string& text, ByteVectorPtr& sealedKey, ByteVectorPtr& iv,
                                          const std::string& publicKeyPem)
{
    ERR_clear_error();
    const int n = checkedLength(text.size());
    ByteVector out(static_cast<size_t>(n) + 16, 0);
    EVP_PKEY* raw = nullptr;
    if (!ReadPublicRSAKey(publicKeyPem, &raw)) HandleErrors();
    KeyPtr key(raw);
    // The same rules as the check before: a key that passed it but broke them
    // would seal a session key that anyone, or no one, can open.
    const KeyProblem problem = sealingKeyProblem(raw);
    if (!problem.text.empty()) {
        ERR_raise(problem.library, problem.reason);
        HandleErrors();
    }
    const int keySize = EVP_PKEY_get_size(raw);
    if (keySize <= 0) HandleErrors();
    ByteVector sealed(static_cast<size_t>(keySize), 0);
    ByteVector ivBytes(16, 0);
    ContextPtr ctx = newContext();
    unsigned char* sealedOut = sealed.data();
    int sealedLength = 0;
    if (EVP_SealInit(ctx.get(), EVP_aes_256_cbc(), &sealedOut, &sealedLength, ivBytes.data(), &raw, 1) <= 0)
        HandleErrors();
    int written = 0, finalWritten = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(text.data()), n) != 1)
        HandleErrors();
    if (EVP_SealFinal(ctx.get(), out.data() + written, &finalWritten) != 1) HandleErrors();
    sealedKey = boost::make_shared<ByteVector>(sealed.begin(), sealed.begin() + sealedLength);
    iv = boost::make_shared<ByteVector>(ivBytes);
    out.resize(static_cast<size_t>(written + finalWritten));
    return boost::make_shared<ByteVector>(std::move(out));
}

std::string DecryptText_RSA_AES_256_CBC(const ByteVector& ciphertext, const ByteVector& sealedKey, const ByteVector& iv,
                                        const std::string& privateKeyPem)
{
    ERR_clear_error();
    if (iv.size() < 16) throw std::invalid_argument("The envelope's IV must hold 16 bytes.");
    const int n = checkedLength(ciphertext.size());
    const int sealedLength = checkedLength(sealedKey.size());
    EVP_PKEY* raw = nullptr;
    if (!ReadPrivateRSAKey(privateKeyPem, &raw)) HandleErrors();
    KeyPtr key(raw);
    ContextPtr ctx = newContext();
    if (EVP_OpenInit(ctx.get(), EVP_aes_256_cbc(), sealedKey.data(), sealedLength, iv.data(), raw) <= 0) HandleErrors();
    std::string out(static_cast<size_t>(n) + 16, '\0');
    int written = 0, finalWritten = 0;
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    if (EVP_DecryptUpdate(ctx.get(), o, &written, ciphertext.data(), n) != 1) HandleErrors();
    if (EVP_OpenFinal(ctx.get(), o + written, &finalWritten) != 1) HandleErrors();
    out.resize(static_cast<size_t>(written + finalWritten));
    return out;
}

ByteVectorPtr EncryptText_AES_256_CBC(const std::string& text, const ByteVector& key, const ByteVector& iv)
{
    ERR_clear_error();
    checkAesKey(key, iv);
    const int n = checkedLength(text.size());
    ByteVector out(static_cast<size_t>(n) + 16, 0);
    ContextPtr ctx = newContext();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) HandleErrors();
    int written = 0, finalWritten = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(text.data()), n) != 1)
        HandleErrors();
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) HandleErrors();
    out.resize(static_cast<size_t>(written + finalWritten));
    return boost::make_shared<ByteVector>(std::move(out));
}

std::string DecryptText_AES_256_CBC(const ByteVector& ciphertext, const ByteVector& key, const ByteVector& iv)
{
    ERR_clear_error();
    checkAesKey(key, iv);
    const int n = checkedLength(ciphertext.size());
    ContextPtr ctx = newContext();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) HandleErrors();
    std::string out(static_cast<size_t>(n) + 16, '\0');
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    int written = 0, finalWritten = 0;
    if (EVP_DecryptUpdate(ctx.get(), o, &written, ciphertext.data(), n) != 1) HandleErrors();
    if (EVP_DecryptFinal_ex(ctx.get(), o + written, &finalWritten) != 1) HandleErrors();
    out.resize(static_cast<size_t>(written + finalWritten));
    return out;
}

ByteVectorPtr GenerateRandomizedValue(unsigned count)
{
    ByteVectorPtr value = boost::make_shared<ByteVector>(count, 0);
    if (count == 0) return value;
    if (count > static_cast<unsigned>(INT_MAX) || RAND_bytes(value->data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("RAND_bytes for value failed");
    return value;
}

}  // namespace Quelix
