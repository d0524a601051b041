/*
 * Checks CRijndael on single blocks against known answers, then against libmcrypt for every block
 * size (16, 24, 32), key length (16, 24, 32) and the ECB, CBC and CFB modes. It also checks that
 * the CBC chain carries over from one Encrypt call to the next until ResetChain, and the
 * MiscException messages for bad arguments. The Cipher helper makes a fresh object and calls
 * MakeKey before each single Encrypt or Decrypt, so every call starts from the chain it is given.
 */
#include "Rijndael.h"

#include <gtest/gtest.h>
#include <mcrypt.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// Takes two hex digits per byte; a trailing odd digit is dropped because the loop needs i + 1 <
// size, so "abc" gives one byte, 0xab.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    std::string out;
    char buffer[3];
    for (unsigned char b : bytes) {
        // Lower-case digits, so the output compares equal with the lower-case vector strings; the
        // three-byte buffer holds two digits and the terminator.
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

// Bytes 0, 1, ..., n-1, wrapping after 255.
Bytes Sequence(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
    return out;
}

Bytes Random(size_t n, std::mt19937& rng)
{
    Bytes out(n);
    // Each rng() draw gives 32 bits; the cast keeps only the low byte.
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

Bytes Cipher(bool encrypt, const Bytes& key, const Bytes& chain, const Bytes& data, int mode)
{
    CRijndael cipher;
    // The key and chain lengths passed here set the key size and the block size, so a 24-byte
    // chain means a 24-byte block.
    cipher.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(chain.data()),
                   int(key.size()), int(chain.size()));
    // The output is as long as the input.
    Bytes out(data.size());
    if (encrypt)
        cipher.Encrypt(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()), data.size(),
                       mode);
    else
        cipher.Decrypt(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()), data.size(),
                       mode);
    return out;
}

// FIPS-197 Appendix C: AES-128, AES-192, AES-256 on one block.
TEST(RijndaelTest, Fips197Vectors)
{
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    const struct {
        size_t keyLength;
        const char* cipher;
    } vectors[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& v : vectors) {
        const Bytes key = Sequence(v.keyLength);
        // The 16-byte chain sets the block length to 16, the only block size these vectors use.
        const Bytes chain(16, 0);
        EXPECT_EQ(v.cipher, ToHex(Cipher(true, key, chain, plain, CRijndael::ECB))) << v.keyLength;
        // Decrypting each expected ciphertext must give back the plaintext, so both directions are
        // checked for every key length.
        EXPECT_EQ(plain, Cipher(false, key, chain, FromHex(v.cipher), CRijndael::ECB)) << v.keyLength;
    }
}

// Our cipher against libmcrypt's rijndael-128/192/256 (block of 16, 24, 32 bytes)
// for every key length and the three modes.
TEST(RijndaelTest, AgreesWithLibmcryptForEveryBlockAndKeySize)
{
    // A fixed seed draws the same keys, IVs and data on every run, so a failure repeats.
    std::mt19937 rng(2026);
    const struct {
        int block;
        const char* algorithm;
    } blocks[] = {{16, "rijndael-128"}, {24, "rijndael-192"}, {32, "rijndael-256"}};
    const struct {
        int mode;
        const char* name;
    } modes[] = {{CRijndael::ECB, "ecb"}, {CRijndael::CBC, "cbc"}, {CRijndael::CFB, "ncfb"}};
    for (const auto& b : blocks) {
        for (int keyLength : {16, 24, 32}) {
            for (const auto& m : modes) {
                const Bytes key = Random(keyLength, rng);
                const Bytes iv = Random(b.block, rng);
                // Five blocks, so the chained modes carry state across several blocks and not just
                // one.
                const Bytes plain = Random(b.block * 5, rng);

                // libmcrypt takes non-const char pointers, hence the const_casts; our CFB is
                // compared with its "ncfb" mode.
                MCRYPT td =
                    mcrypt_module_open(const_cast<char*>(b.algorithm), nullptr, const_cast<char*>(m.name), nullptr);
                ASSERT_TRUE(td != MCRYPT_FAILED) << b.algorithm << " " << m.name;
                ASSERT_EQ(b.block, mcrypt_enc_get_block_size(td));
                Bytes expected = plain;
                // mcrypt_generic_init takes non-const pointers, so copies are passed and key and
                // iv reach our cipher unchanged.
                Bytes keyCopy = key, ivCopy = iv;
                ASSERT_EQ(0, mcrypt_generic_init(td, keyCopy.data(), keyLength, ivCopy.data()));
                // mcrypt_generic encrypts in place, so expected now holds libmcrypt's ciphertext.
                ASSERT_EQ(0, mcrypt_generic(td, expected.data(), int(expected.size())));
                mcrypt_generic_deinit(td);
                mcrypt_module_close(td);

                const std::string where = std::string(b.algorithm) + " key " + std::to_string(keyLength) + " " + m.name;
                EXPECT_EQ(ToHex(expected), ToHex(Cipher(true, key, iv, plain, m.mode))) << where;
                EXPECT_EQ(plain, Cipher(false, key, iv, expected, m.mode)) << where;
            }
        }
    }
}

TEST(RijndaelTest, ChainCarriesOverCallsUntilReset)
{
    std::mt19937 rng(7);
    const Bytes key = Random(32, rng), chain(32, 0), plain = Random(64, rng);
    // With 32-byte blocks, 64 bytes is two blocks in one call; two 32-byte calls on one object
    // must give the same bytes, because the chain left by the first call feeds the second.
    const Bytes whole = Cipher(true, key, chain, plain, CRijndael::CBC);

    CRijndael cipher;
    cipher.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(chain.data()), 32, 32);
    Bytes parts(64);
    cipher.Encrypt(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(parts.data()), 32,
                   CRijndael::CBC);
    cipher.Encrypt(reinterpret_cast<const char*>(plain.data()) + 32, reinterpret_cast<char*>(parts.data()) + 32, 32,
                   CRijndael::CBC);
    EXPECT_EQ(whole, parts);

    // ResetChain returns the chain to the value given to MakeKey, so a whole-buffer call repeats
    // the one-call result; this call also passes the same buffer as input and output.
    cipher.ResetChain();
    Bytes inPlace = plain;
    cipher.Encrypt(reinterpret_cast<const char*>(inPlace.data()), reinterpret_cast<char*>(inPlace.data()), 64,
                   CRijndael::CBC);
    EXPECT_EQ(whole, inPlace);
}

TEST(RijndaelTest, ArgumentErrors)
{
    const Bytes key(32, 1), chain(32, 0);
    // Returns the what() of a MiscException, or "no exception"; any other exception type escapes
    // the lambda and fails the test.
    auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const MiscException& e) {
            return e.what();
        }
        return "no exception";
    };
    CRijndael cipher;
    char out[64];
    // Encrypt before any MakeKey, using the default mode.
    EXPECT_EQ("Object not Initialized", message([&] { cipher.Encrypt("x", out, 16); }));
    EXPECT_EQ("Empty key", message([&] { cipher.MakeKey(nullptr, nullptr, 16, 16); }));
    // 20 is not one of the key lengths 16, 24 or 32.
    EXPECT_EQ("Incorrect key length",
              message([&] { cipher.MakeKey(reinterpret_cast<const char*>(key.data()), nullptr, 20, 16); }));
    EXPECT_EQ("Incorrect block length",
              message([&] { cipher.MakeKey(reinterpret_cast<const char*>(key.data()), nullptr, 16, 8); }));
    cipher.MakeKey(reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(chain.data()), 32, 32);
    // A length of zero is refused like 48, which is not a multiple of the 32-byte block.
    EXPECT_EQ("Data not multiple of Block Size", message([&] { cipher.Decrypt(out, out, 0, CRijndael::CBC); }));
    EXPECT_EQ("Data not multiple of Block Size", message([&] { cipher.Decrypt(out, out, 48, CRijndael::CBC); }));
    // A 32-byte key with a 32-byte block gives 14 rounds.
    EXPECT_EQ(14, cipher.GetRounds());
}

}  // namespace
