/*
 * Tests the package encryption helpers: checking a key text against an encryption type, sealing
 * text under a fresh AES-256-CBC session key that is itself encrypted to an RSA public key,
 * opening such envelopes with the private key, and the error reports thrown when either step
 * fails. A fixture makes RSA and EC key files once per suite with the openssl command and keeps
 * their PEM texts in static members that every test reads. Several tests hand envelopes to the
 * openssl command and back to show both sides agree. RSA keys with chosen moduli and exponents are
 * built from numbers through OpenSSL's parameter builder, so each rejection rule can be hit on its
 * own.
 */
#include "package/PackageEncryption.h"

#include "core/Base64.h"

#include "JpegTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <string>

using namespace PackageTest;
using namespace Quelix;

namespace {

// Closing line that every OpenSSL failure report must carry after a newline; ExpectReport compares
// the message's tail with it, and KeyValidation pins its length so that any change to the text
// shows up there.
const std::string kAdvice =
    "Please double check that you are using the correct encryption parameters, and using matching keys.";

// Turns file bytes into text and drops only trailing CR and LF characters, so a PEM key ends at
// its end line; "abc\r\n\n" becomes "abc", while trailing blanks or tabs are kept.
std::string Chomp(const Bytes& b)
{
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Lower-case hex, high nibble first and two digits per byte, the form openssl enc takes for -K and
// -iv; the bytes 0x0f, 0xa0 give "0fa0".
std::string Hex(const ByteVector& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

class PackageEncryption : public ::testing::Test {
protected:
    // Runs once before the suite's first test. Everything is made by one shell command chained
    // with &&, so any failing step makes the whole command non-zero and the ASSERT stops the
    // setup; inside the loop "|| exit 1" is needed because a for loop's status is otherwise that
    // of its last pass only. rsa.pem is written in the traditional RSA form and rsa_pkcs8.pem
    // holds the same key in PKCS#8 form. other.pem is a second key for opening with the wrong key,
    // and the EC pair gives a public key of the wrong kind.
    static void SetUpTestSuite()
    {
        const std::string d = TempDir();
        ASSERT_EQ(
            Shell("cd '" + d +
                  "' && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null && "
                  "openssl rsa -in rsa.pem -pubout -out rsa_pub.pem 2>/dev/null && "
                  "openssl genrsa -traditional -out other.pem 2048 2>/dev/null && "
                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null && "
                  "openssl pkey -in ec.pem -pubout -out ec_pub.pem 2>/dev/null && "
                  "openssl pkey -in rsa.pem -out rsa_pkcs8.pem 2>/dev/null && "
                  "for bits in 512 1024 3072 4096; do "
                  "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa$bits.pem 2>/dev/null && "
                  "openssl pkey -in rsa$bits.pem -pubout -out rsa${bits}_pub.pem 2>/dev/null || exit 1; done"),
            0);
        privateKey = Chomp(ReadFile(d + "/rsa.pem"));
        publicKey = Chomp(ReadFile(d + "/rsa_pub.pem"));
        // Read again without Chomp, so publicKeyFile keeps the line ending openssl writes after
        // the end line, which KeyValidation checks is still accepted.
        const Bytes written = ReadFile(d + "/rsa_pub.pem");
        publicKeyFile = std::string(written.begin(), written.end());
        otherPrivateKey = Chomp(ReadFile(d + "/other.pem"));
        ecPublicKey = Chomp(ReadFile(d + "/ec_pub.pem"));
        pkcs8PrivateKey = Chomp(ReadFile(d + "/rsa_pkcs8.pem"));
        for (const int bits : {512, 1024, 3072, 4096}) {
            sizedPublicKeys[bits] = Chomp(ReadFile(d + "/rsa" + std::to_string(bits) + "_pub.pem"));
            sizedPrivateKeys[bits] = Chomp(ReadFile(d + "/rsa" + std::to_string(bits) + ".pem"));
        }
        // The 2048-bit entries reuse the main pair rather than being made in the loop, so the maps
        // hold 512, 1024, 2048, 3072 and 4096; tests that need the 2048-bit private key file use
        // rsa.pem for it.
        sizedPublicKeys[2048] = publicKey;
        sizedPrivateKeys[2048] = privateKey;
    }
    // Static, so the keys are made once and shared by every test of the suite; as non-inline
    // static members they need the definitions that follow the class.
    static std::string privateKey, publicKey, otherPrivateKey, ecPublicKey, publicKeyFile, pkcs8PrivateKey;
    // RSA keys made by the openssl command, by modulus length in bits.
    static std::map<int, std::string> sizedPublicKeys, sizedPrivateKeys;
};
std::string PackageEncryption::privateKey, PackageEncryption::publicKey, PackageEncryption::otherPrivateKey,
    PackageEncryption::ecPublicKey, PackageEncryption::publicKeyFile, PackageEncryption::pkcs8PrivateKey;
std::map<int, std::string> PackageEncryption::sizedPublicKeys, PackageEncryption::sizedPrivateKeys;

// Requires f to throw std::runtime_error whose text starts with "OpenSSL Error: " and ends with a
// newline followed by kAdvice. Returning normally is recorded as a failure; any other exception
// type leaves this function and fails the test. The ASSERT_GE keeps the substr start from wrapping
// around when the message is shorter than the advice plus its newline.
void ExpectReport(const std::function<void()>& f)
{
    try {
        f();
        ADD_FAILURE() << "no error report";
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("OpenSSL Error: ", 0), 0u) << m;
        ASSERT_GE(m.size(), kAdvice.size() + 1);
        EXPECT_EQ(m.substr(m.size() - kAdvice.size() - 1), "\n" + kAdvice) << m;
    }
}

TEST_F(PackageEncryption, KeyValidation)
{
    EXPECT_EQ(kAdvice.size(), 98u);
    struct Case {
        const char* name;
        EncryptionType type;
        std::string key;
        bool valid;
    };
    // AES keys must be exactly 32 bytes, so 31 and 33 fail. An RSA key text must be one PEM public
    // block: white space after the end line is allowed, but anything else after it is refused, as
    // are any blank before the begin line, a private key, or an unreadable body. The casts to 3
    // and 0 give types for which these keys are refused.
    const Case cases[] = {
        {"32 bytes", AES_256_CBC, std::string(32, 'k'), true},
        {"31 bytes", AES_256_CBC, std::string(31, 'k'), false},
        {"33 bytes", AES_256_CBC, std::string(33, 'k'), false},
        {"empty AES", AES_256_CBC, "", false},
        {"RSA public key", RSA_AES_256_CBC, publicKey, true},
        {"the file as openssl writes it", RSA_AES_256_CBC, publicKeyFile, true},
        {"CR LF and blanks after the end line", RSA_AES_256_CBC, publicKey + " \t\r\n\r\n", true},
        {"text after the end line", RSA_AES_256_CBC, publicKey + "\nx\n", false},
        {"only white space", RSA_AES_256_CBC, " \n", false},
        {"space before the begin line", RSA_AES_256_CBC, " " + publicKey, false},
        {"private key file", RSA_AES_256_CBC, privateKey + "\n", false},
        {"framed garbage with a line feed", RSA_AES_256_CBC,
         "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
        {"RSA private key", RSA_AES_256_CBC, privateKey, false},
        {"EC public key", RSA_AES_256_CBC, ecPublicKey, false},
        {"framed garbage", RSA_AES_256_CBC, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", false},
        {"empty RSA", RSA_AES_256_CBC, "", false},
        {"other type", static_cast<EncryptionType>(3), publicKey, false},
        {"type 0", static_cast<EncryptionType>(0), std::string(32, 'k'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidEncryption(c.type, c.key), c.valid) << c.name;
    // What the check accepts, the sealing uses.
    ByteVectorPtr sealedKey, iv;
    // Seals with the file form, trailing newline and all, and opens with the traditional private
    // key, tying the forms the check accepts to the sealing.
    const ByteVectorPtr sealed = EncryptText_RSA_AES_256_CBC("file form", sealedKey, iv, publicKeyFile);
    EXPECT_EQ(DecryptText_RSA_AES_256_CBC(*sealed, *sealedKey, *iv, privateKey), "file form");

    EXPECT_TRUE(IsPublicRSAKey(publicKey));
    EXPECT_FALSE(IsPublicRSAKey(privateKey));
    EXPECT_TRUE(IsPrivateRSAKey(privateKey));
    EXPECT_TRUE(IsPublicRSAKey(publicKeyFile));
    // A trailing newline after a private key is accepted while a leading one is not, as for public
    // keys.
    EXPECT_TRUE(IsPrivateRSAKey(privateKey + "\n"));
    EXPECT_FALSE(IsPrivateRSAKey("\n" + privateKey));
    // ReadPrivateRSAKey hands back a key the caller frees. Afterwards key still holds the freed
    // address, so the null check below shows that the failing public read overwrites the out
    // pointer with null.
    evp_pkey_st* key = nullptr;
    ASSERT_TRUE(ReadPrivateRSAKey(privateKey, &key));
    EVP_PKEY_free(key);
    EXPECT_FALSE(ReadPublicRSAKey("not a key", &key));
    EXPECT_EQ(key, nullptr);
}

// Keys shorter than 2048 bits are refused by the check and by the sealing; a
// longer one (openssl genpkey's 2048, 3072 and 4096 bits) seals a key as long as
// its modulus, which the openssl command opens.
TEST_F(PackageEncryption, KeysBelow2048BitsAreRefused)
{
    // For every size, both the exact text and the text with a newline must pass the check only
    // from 2048 bits up. Shorter keys must make the sealing throw with OpenSSL's "key size too
    // small" and leave sealedKey null. Longer keys seal a session key as long as the modulus in
    // bytes (2048/8 = 256, 3072/8 = 384, 4096/8 = 512), which openssl pkeyutl opens to the 32
    // bytes of an AES-256 key.
    EXPECT_EQ(kMinimumRsaKeyBits, 2048);
    for (const auto& sized : sizedPublicKeys) {
        const int bits = sized.first;
        SCOPED_TRACE(bits);
        const std::string& pem = sized.second;
        ASSERT_FALSE(pem.empty());
        EXPECT_EQ(IsValidEncryption(RSA_AES_256_CBC, pem), bits >= 2048);
        EXPECT_EQ(IsValidEncryption(RSA_AES_256_CBC, pem + "\n"), bits >= 2048);
        ByteVectorPtr sealedKey, iv;
        if (bits < 2048) {
            try {
                EncryptText_RSA_AES_256_CBC("t", sealedKey, iv, pem);
                ADD_FAILURE() << "sealed for a short key";
            } catch (const std::runtime_error& e) {
                const std::string m = e.what();
                EXPECT_EQ(m.rfind("OpenSSL Error: ", 0), 0u) << m;
                EXPECT_NE(m.find("key size too small"), std::string::npos) << m;
            }
            EXPECT_FALSE(sealedKey) << "a refused sealing leaves the out-parameters";
            continue;
        }
        const ByteVectorPtr p = EncryptText_RSA_AES_256_CBC("sized", sealedKey, iv, pem);
        EXPECT_EQ(sealedKey->size(), static_cast<size_t>(bits / 8));
        const std::string d = TempDir();
        const std::string name = "/sized" + std::to_string(bits);
        WriteFile(d + name + "_key.bin", Bytes(sealedKey->begin(), sealedKey->end()));
        // Setup made no rsa2048.pem, so the 2048-bit private key is rsa.pem.
        const std::string privateFile = bits == 2048 ? "rsa.pem" : "rsa" + std::to_string(bits) + ".pem";
        // name begins with a slash, so "." + name gives a relative path such as
        // ./sized3072_key.bin inside the directory the shell changed to.
        ASSERT_EQ(Shell("cd '" + d + "' && openssl pkeyutl -decrypt -inkey " + privateFile + " -in ." + name +
                        "_key.bin -out ." + name + "_session.bin"),
                  0);
        const Bytes session = ReadFile(d + name + "_session.bin");
        EXPECT_EQ(session.size(), 32u);
        // Our own opening must also work with the matching sized private key.
        EXPECT_EQ(DecryptText_RSA_AES_256_CBC(*p, *sealedKey, *iv, sizedPrivateKeys[bits]), "sized");
    }
}

// A key text is one public key: a private key anywhere in it, in any PEM form,
// refuses it, and so does a second block or text after the end line. The
// framing tests say the same.
TEST_F(PackageEncryption, KeyTextHoldingMoreThanOnePublicKeyIsRefused)
{
    const std::string& p = publicKey;
    const struct {
        const char* what;
        std::string key;
    } refused[] = {
        {"public, RSA private, public", p + "\n" + privateKey + "\n" + p},
        {"public, PKCS#8 private, public", p + "\n" + pkcs8PrivateKey + "\n" + p},
        {"public, private, public with CR LF", p + "\r\n" + privateKey + "\r\n" + p + "\r\n"},
        {"two public keys", p + "\n" + p},
        {"a short key, then this one", sizedPublicKeys[512] + "\n" + p},
        {"text after the end line", p + "\n# comment\n"},
        {"a private key after the end line", p + "\n" + privateKey + "\n"},
        {"PKCS#8 private key", pkcs8PrivateKey},
    };
    // Each text must be refused both by the encryption check and by the public-key form check, so
    // the refusal comes from the framing and not only from the numbers.
    for (const auto& c : refused) {
        EXPECT_FALSE(IsValidEncryption(RSA_AES_256_CBC, c.key)) << c.what;
        EXPECT_FALSE(IsPublicRSAKey(c.key)) << c.what;
    }
    // A private key's body in a public key's frame is framed as one, but is no public key.
    const std::string privateBody =
        privateKey.substr(privateKey.find('\n') + 1, privateKey.rfind("-----END") - privateKey.find('\n') - 1);
    // Puts that body between the public key's begin line (kept with its newline) and its end line,
    // so the frame is a public key's while the content is a private key's.
    const std::string disguised = p.substr(0, p.find('\n') + 1) + privateBody + p.substr(p.rfind("-----END"));
    EXPECT_TRUE(IsPublicRSAKey(disguised));
    EXPECT_FALSE(IsValidEncryption(RSA_AES_256_CBC, disguised));
    // A private-key text is likewise one block only: a second private key or a public key after it
    // refuses it, while a trailing CR LF is allowed.
    EXPECT_FALSE(IsPrivateRSAKey(privateKey + "\n" + privateKey));
    EXPECT_FALSE(IsPrivateRSAKey(privateKey + "\n" + p));
    EXPECT_TRUE(IsPrivateRSAKey(privateKey + "\r\n"));
}

// Deleter so that a unique_ptr releases the big numbers with BN_free; each Number below owns its
// BIGNUM.
struct NumberFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
typedef std::unique_ptr<BIGNUM, NumberFree> Number;

// Builds a Number from one machine word; the results of BN_new and BN_set_word are not checked.
Number NumberOf(unsigned long value)
{
    Number n(BN_new());
    BN_set_word(n.get(), value);
    return n;
}

// 2^bits + add (add may be negative).
Number PowerOfTwo(int bits, long add)
{
    // BN_set_bit on a fresh zero number leaves only that bit set, giving exactly 2^bits before the
    // word is added or taken off; PowerOfTwo(256, 1) has 257 bits and PowerOfTwo(256, -1) has 256.
    Number n(BN_new());
    BN_set_bit(n.get(), bits);
    if (add >= 0)
        BN_add_word(n.get(), static_cast<BN_ULONG>(add));
    else
        BN_sub_word(n.get(), static_cast<BN_ULONG>(-add));
    return n;
}

// A PEM public key of any modulus and exponent, as OpenSSL imports and writes it
// without judging the numbers.
std::string RsaPublicPem(const BIGNUM* n, const BIGNUM* e)
{
    // Builds a parameter list holding n and e, imports it as a public RSA key through
    // EVP_PKEY_fromdata, and writes it as a PEM public key into a memory BIO. The text is copied
    // out before BIO_free because BIO_get_mem_data only points into the BIO's buffer. An empty
    // string comes back when the import or the writing fails, and every object made here is freed
    // on both paths.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    std::string pem;
    if (EVP_PKEY_fromdata_init(context) == 1 && EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        BIO* out = BIO_new(BIO_s_mem());
        char* data = nullptr;
        if (PEM_write_bio_PUBKEY(out, key) == 1) {
            const long length = BIO_get_mem_data(out, &data);
            if (length > 0) pem.assign(data, static_cast<size_t>(length));
        }
        BIO_free(out);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return pem;
}

// The modulus of a PEM public key.
Number ModulusOf(const std::string& pem)
{
    // Reads the PEM through the code under test and takes its modulus out as a new BIGNUM owned by
    // the returned Number; the key itself is freed here.
    evp_pkey_st* key = nullptr;
    EXPECT_TRUE(ReadPublicRSAKey(pem, &key));
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_free(key);
    return Number(n);
}

// The first odd number from 2^(bits-1) + 1 upward that has no factor below 752:
// a modulus of exactly `bits` bits that OpenSSL's public-key check takes.
Number ModulusWithoutSmallFactors(int bits)
{
    // Multiplies together every odd prime from 3 to 751, found by trial division by odd numbers up
    // to the square root. For q = 9 the divisor 3 marks it composite; for q = 11 the only divisor
    // tried is 3, which does not divide it.
    Number primes = NumberOf(1);
    for (unsigned long q = 3; q < 752; q += 2) {
        bool prime = true;
        for (unsigned long d = 3; d * d <= q; d += 2) prime = prime && q % d != 0;
        if (prime) BN_mul_word(primes.get(), q);
    }
    // Starts at 2^(bits-1) + 1, the smallest odd number of exactly bits bits, and steps by 2 so
    // that it stays odd. The loop ends once the gcd with the prime product is 1, meaning no odd
    // prime below 752 divides the number, or if BN_gcd itself fails.
    Number n = PowerOfTwo(bits - 1, 1), gcd(BN_new());
    BN_CTX* context = BN_CTX_new();
    while (BN_gcd(gcd.get(), n.get(), primes.get(), context) == 1 && !BN_is_one(gcd.get())) BN_add_word(n.get(), 2);
    BN_CTX_free(context);
    return n;
}

// The sealing keys' rules, each broken by a key made here from the numbers: the
// check refuses the key naming the rule, and the sealing refuses it again with
// OpenSSL's text for it (before this, an exponent of 1 sealed the session key in
// clear and one of 0 lost it, both reported as success). Keys at the edges of the
// rules are taken and seal.
TEST_F(PackageEncryption, RsaKeysOutsideTheRulesAreRefusedWithTheirReason)
{
    EXPECT_EQ(kMaximumRsaKeyBits, 16384);
    EXPECT_EQ(kMaximumRsaExponentBits, 256);
    const Number n = ModulusOf(publicKey);  // openssl's own 2048-bit modulus
    ASSERT_TRUE(n);
    ASSERT_EQ(BN_num_bits(n.get()), 2048);
    const Number zero = NumberOf(0), one = NumberOf(1), two = NumberOf(2), even = NumberOf(65536), three = NumberOf(3),
                 f4 = NumberOf(65537), above256 = PowerOfTwo(256, 1), below256 = PowerOfTwo(256, -1);
    // BN_RAND_TOP_ONE forces the top bit so the number has exactly 16383 bits, and
    // BN_RAND_BOTTOM_ODD makes it odd, so only the exponent's size can refuse it.
    Number exponent16383(BN_new());
    BN_rand(exponent16383.get(), 16383, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    // n is odd, so n - 1 is even with the same 2048 bits, and only the parity rule breaks.
    Number evenModulus(BN_dup(n.get()));
    BN_sub_word(evenModulus.get(), 1);
    // Halving n gives a 2047-bit number; setting bit 0 keeps it odd, so only the length rule
    // breaks.
    Number shortModulus(BN_new());
    BN_rshift1(shortModulus.get(), n.get());
    BN_set_bit(shortModulus.get(), 0);  // odd, 2047 bits
    // n times 3 stays odd and within the length limits, so only OpenSSL's public-key check can
    // refuse it.
    Number withFactorThree(BN_dup(n.get()));
    BN_mul_word(withFactorThree.get(), 3);
    const Number mersennePrime = PowerOfTwo(2203, -1);  // 2^2203 - 1 is a prime
    // Both are odd and free of small factors, so only the length decides: 16384 bits is the
    // longest taken and 16385 is one bit too many.
    const Number longest = ModulusWithoutSmallFactors(16384), tooLong = ModulusWithoutSmallFactors(16385);
    // 2^65535 + 1 has 65536 bits and 2^4194303 + 1 has 4 * 1024 * 1024 = 4194304 bits, the counts
    // the reasons name.
    const Number huge = PowerOfTwo(65535, 1), fourMegabit = PowerOfTwo(4 * 1024 * 1024 - 1, 1);

    struct Refused {
        const char* what;
        const BIGNUM* n;
        const BIGNUM* e;
        const char* reason;  // in EncryptionKeyProblem
        const char* report;  // OpenSSL's text in the sealing's report
    };
    // Each row breaks one rule with otherwise acceptable numbers: the exponents 0, 1, 2 and the
    // even 65536; odd exponents that are too long; and moduli that are even, too short, too long,
    // or that pass the size and parity rules but not the public-key check.
    const Refused refused[] = {
        {"exponent 0", n.get(), zero.get(), "public exponent is 0;", "pub exponent out of range"},
        {"exponent 1", n.get(), one.get(), "public exponent is 1;", "pub exponent out of range"},
        {"exponent 2", n.get(), two.get(), "public exponent is 2;", "pub exponent out of range"},
        {"exponent 65536", n.get(), even.get(), "public exponent is 65536;", "pub exponent out of range"},
        {"exponent of 16383 bits", n.get(), exponent16383.get(), "a number of 16383 bits", "pub exponent out of range"},
        {"exponent 2^256 + 1", n.get(), above256.get(), "a number of 257 bits", "pub exponent out of range"},
        {"even modulus", evenModulus.get(), f4.get(), "modulus is even", "invalid modulus"},
        {"modulus of 2047 bits", shortModulus.get(), f4.get(), "modulus has 2047 bits", "key size too small"},
        {"modulus of 16385 bits", tooLong.get(), f4.get(), "modulus has 16385 bits", "modulus too large"},
        {"modulus of 65536 bits", huge.get(), f4.get(), "modulus has 65536 bits", "modulus too large"},
        {"modulus of 4 Mbit", fourMegabit.get(), f4.get(), "modulus has 4194304 bits", "modulus too large"},
        {"modulus with the factor 3", withFactorThree.get(), f4.get(), "public-key check", "invalid modulus"},
        {"prime modulus", mersennePrime.get(), f4.get(), "public-key check", "invalid modulus"},
    };
    // For every row the PEM must still pass the form check, so the refusal comes from the numbers.
    // The check must then refuse it and name the reason, and the sealing must throw the OpenSSL
    // report with its own text and leave sealedKey null.
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string pem = RsaPublicPem(c.n, c.e);
        ASSERT_TRUE(IsPublicRSAKey(pem));
        EXPECT_FALSE(IsValidEncryption(RSA_AES_256_CBC, pem));
        const std::string reason = EncryptionKeyProblem(RSA_AES_256_CBC, pem);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        ByteVectorPtr sealedKey, iv;
        try {
            EncryptText_RSA_AES_256_CBC("package", sealedKey, iv, pem);
            ADD_FAILURE() << "sealed";
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("OpenSSL Error: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.report), std::string::npos) << m;
        }
        EXPECT_FALSE(sealedKey);
    }

    // Values just inside the rules: 3 as the smallest odd exponent above 1, 2^256 - 1 with exactly
    // 256 bits, and the 16384-bit modulus.
    const struct {
        const char* what;
        const BIGNUM* n;
        const BIGNUM* e;
    } taken[] = {
        {"exponent 3", n.get(), three.get()},
        {"exponent 65537", n.get(), f4.get()},
        {"exponent 2^256 - 1", n.get(), below256.get()},
        {"modulus of 16384 bits", longest.get(), f4.get()},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.what);
        const std::string pem = RsaPublicPem(c.n, c.e);
        EXPECT_EQ(EncryptionKeyProblem(RSA_AES_256_CBC, pem), "");
        ByteVectorPtr sealedKey, iv;
        const ByteVectorPtr p = EncryptText_RSA_AES_256_CBC("package", sealedKey, iv, pem);
        // The sealed key is as long as the modulus in bytes, 2048 for the 16384-bit one, and the
        // 7-byte "package" pads to a single 16-byte block.
        EXPECT_EQ(sealedKey->size(), static_cast<size_t>(BN_num_bytes(c.n)));
        EXPECT_EQ(p->size(), 16u);
    }
    // The reasons of the framing and the kind.
    EXPECT_NE(EncryptionKeyProblem(RSA_AES_256_CBC, publicKey + "\nx").find("not one PEM public key block"),
              std::string::npos);
    EXPECT_NE(EncryptionKeyProblem(RSA_AES_256_CBC, ecPublicKey).find("not an RSA key"), std::string::npos);
    EXPECT_NE(EncryptionKeyProblem(RSA_AES_256_CBC, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----")
                  .find("no public key that OpenSSL reads"),
              std::string::npos);
    EXPECT_NE(EncryptionKeyProblem(AES_256_CBC, "short").find("32 bytes"), std::string::npos);
}

TEST_F(PackageEncryption, EnvelopeSizesAndFreshness)
{
    // Padding always adds 1 to 16 bytes: 0 bytes give 16, 16 give 32, 17 give 32, and 100 give 7
    // blocks, or 112. The sealed key is 256 bytes for the 2048-bit key, and the IV is one 16-byte
    // block.
    for (const auto& size :
         {std::make_pair(0, 16), std::make_pair(16, 32), std::make_pair(17, 32), std::make_pair(100, 112)}) {
        ByteVectorPtr sealedKey, iv;
        const ByteVectorPtr p =
            EncryptText_RSA_AES_256_CBC(std::string(static_cast<size_t>(size.first), 'x'), sealedKey, iv, publicKey);
        EXPECT_EQ(p->size(), static_cast<size_t>(size.second)) << size.first;
        EXPECT_EQ(sealedKey->size(), 256u);
        EXPECT_EQ(iv->size(), 16u);
    }
    // Sealing the same text twice must give different session keys, IVs and ciphertexts, so each
    // call draws fresh random values.
    ByteVectorPtr k1, iv1, k2, iv2;
    const ByteVectorPtr p1 = EncryptText_RSA_AES_256_CBC("same text", k1, iv1, publicKey);
    const ByteVectorPtr p2 = EncryptText_RSA_AES_256_CBC("same text", k2, iv2, publicKey);
    EXPECT_NE(*k1, *k2);
    EXPECT_NE(*iv1, *iv2);
    EXPECT_NE(*p1, *p2);
}

TEST_F(PackageEncryption, OpensslOpensOurEnvelope)
{
    std::string text = "{\"video\": {\"meta_data\": {}}} with binary ";
    // The constructor that takes a length keeps the NUL byte, at which a C-string literal would
    // end, so binary bytes are carried through as well.
    text += std::string("\0\xff\x80", 3);
    ByteVectorPtr sealedKey, iv;
    const ByteVectorPtr p = EncryptText_RSA_AES_256_CBC(text, sealedKey, iv, publicKey);
    // The package carries the three parts as Base64 texts "p", "key" and "iv".
    const std::string d = TempDir();
    // Writes each Base64 text to a file. The shell decodes them, openssl pkeyutl opens the sealed
    // key with rsa.pem, and openssl enc then decrypts with that key and the IV passed as hex.
    const std::string fields[3][2] = {
        {"p", Base64Encode(p)}, {"key", Base64Encode(sealedKey)}, {"iv", Base64Encode(iv)}};
    for (const auto& f : fields) WriteFile(d + "/" + f[0] + ".b64", Bytes(f[1].begin(), f[1].end()));
    ASSERT_EQ(Shell("cd '" + d +
                    "' && base64 -d key.b64 > key.bin && base64 -d p.b64 > p.bin && base64 -d iv.b64 > iv.bin && "
                    "openssl pkeyutl -decrypt -inkey rsa.pem -in key.bin -out session.bin"),
              0);
    const Bytes session = ReadFile(d + "/session.bin");
    ASSERT_EQ(session.size(), 32u);
    const Bytes ivBytes = ReadFile(d + "/iv.bin");
    ASSERT_EQ(
        Shell("cd '" + d + "' && openssl enc -d -aes-256-cbc -K " + Hex(ByteVector(session.begin(), session.end())) +
              " -iv " + Hex(ByteVector(ivBytes.begin(), ivBytes.end())) + " -in p.bin -out plain.bin"),
        0);
    const Bytes plain = ReadFile(d + "/plain.bin");
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    // And our own opening gives it back too.
    EXPECT_EQ(DecryptText_RSA_AES_256_CBC(*p, *sealedKey, *iv, privateKey), text);
}

TEST_F(PackageEncryption, WeOpenAnOpensslEnvelope)
{
    // Here the command line builds the envelope: 32 random session bytes and a 16-byte IV, the
    // session key sealed to rsa_pub.pem, and the text encrypted with openssl enc. Our opening must
    // read all of it.
    const std::string d = TempDir();
    const std::string text = "package text made by the openssl command line";
    WriteFile(d + "/cli_plain.txt", Bytes(text.begin(), text.end()));
    ASSERT_EQ(Shell("cd '" + d +
                    "' && openssl rand 32 > cli_session.bin && openssl rand 16 > cli_iv.bin && "
                    "openssl pkeyutl -encrypt -pubin -inkey rsa_pub.pem -in cli_session.bin -out cli_key.bin"),
              0);
    const Bytes session = ReadFile(d + "/cli_session.bin"), iv = ReadFile(d + "/cli_iv.bin");
    ASSERT_EQ(Shell("cd '" + d + "' && openssl enc -aes-256-cbc -K " + Hex(ByteVector(session.begin(), session.end())) +
                    " -iv " + Hex(ByteVector(iv.begin(), iv.end())) + " -in cli_plain.txt -out cli_p.bin"),
              0);
    const Bytes p = ReadFile(d + "/cli_p.bin"), key = ReadFile(d + "/cli_key.bin");
    EXPECT_EQ(DecryptText_RSA_AES_256_CBC(ByteVector(p.begin(), p.end()), ByteVector(key.begin(), key.end()),
                                          ByteVector(iv.begin(), iv.end()), privateKey),
              text);
    // The AES helper gives the same ciphertext as the command line.
    EXPECT_EQ(
        *EncryptText_AES_256_CBC(text, ByteVector(session.begin(), session.end()), ByteVector(iv.begin(), iv.end())),
        ByteVector(p.begin(), p.end()));
}

TEST_F(PackageEncryption, FailuresRaiseTheReport)
{
    // sealedKey starts as one byte of 7, so the check below can see whether a failed sealing wrote
    // to it; iv starts null.
    ByteVectorPtr sealedKey = boost::make_shared<ByteVector>(1, 7), iv;
    // A private key, an EC public key and text that is no key each make the sealing fail with the
    // report.
    ExpectReport([&] { EncryptText_RSA_AES_256_CBC("t", sealedKey, iv, privateKey); });
    ExpectReport([&] { EncryptText_RSA_AES_256_CBC("t", sealedKey, iv, ecPublicKey); });
    ExpectReport([&] { EncryptText_RSA_AES_256_CBC("t", sealedKey, iv, "garbage"); });
    EXPECT_EQ(*sealedKey, ByteVector(1, 7)) << "a failed sealing keeps the out-parameters";

    // A good sealing then replaces sealedKey and iv for the opening failures below.
    const ByteVectorPtr p = EncryptText_RSA_AES_256_CBC("secret", sealedKey, iv, publicKey);
    // The suite's other key cannot open the session key.
    ExpectReport([&] { DecryptText_RSA_AES_256_CBC(*p, *sealedKey, *iv, otherPrivateKey); });
    // "secret" fills one block whose padding byte is 10; the vector's last bit
    // turns it into 11, which the rest of the block cannot match. (A damaged
    // last cipher byte would leave valid padding about once in 256 runs.)
    ByteVector damagedIv = *iv;
    damagedIv.back() ^= 1;
    ExpectReport([&] { DecryptText_RSA_AES_256_CBC(*p, *sealedKey, damagedIv, privateKey); });
    // A ciphertext one byte short is not a whole number of 16-byte blocks.
    ExpectReport(
        [&] { DecryptText_RSA_AES_256_CBC(ByteVector(p->begin(), p->end() - 1), *sealedKey, *iv, privateKey); });
    // An IV of the wrong length is refused with std::invalid_argument, not with the OpenSSL
    // report.
    EXPECT_THROW(DecryptText_RSA_AES_256_CBC(*p, *sealedKey, ByteVector(8, 0), privateKey), std::invalid_argument);
}

TEST_F(PackageEncryption, AesHelpers)
{
    // Lengths 0, 3 and 48 give 16, 16 and 64 bytes of ciphertext, because a padding block is added
    // even when the text fills whole blocks.
    const ByteVector key(32, 0x11), iv(16, 0x22);
    for (const std::string& text : {std::string(), std::string("abc"), std::string(48, 'z')}) {
        const ByteVectorPtr c = EncryptText_AES_256_CBC(text, key, iv);
        EXPECT_EQ(c->size(), 16 * (text.size() / 16 + 1));
        EXPECT_EQ(DecryptText_AES_256_CBC(*c, key, iv), text);
    }
    // Key and IV lengths are checked with std::invalid_argument, both when encrypting and when
    // decrypting.
    EXPECT_THROW(EncryptText_AES_256_CBC("t", ByteVector(31, 1), iv), std::invalid_argument);
    EXPECT_THROW(EncryptText_AES_256_CBC("t", key, ByteVector(15, 1)), std::invalid_argument);
    EXPECT_THROW(DecryptText_AES_256_CBC(ByteVector(16, 0), ByteVector(10, 1), iv), std::invalid_argument);
    // A 16-byte block of zeros under a correctly sized key must make the opening fail with the
    // report.
    ExpectReport([&] { DecryptText_AES_256_CBC(ByteVector(16, 0), key, iv); });
}

TEST(PackageRandom, GeneratedValues)
{
    // A request for zero bytes gives an empty vector, and two 32-byte values must differ.
    EXPECT_TRUE(GenerateRandomizedValue(0)->empty());
    const ByteVectorPtr a = GenerateRandomizedValue(32), b = GenerateRandomizedValue(32);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

}  // namespace
