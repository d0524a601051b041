// The Rijndael block cipher (J. Daemen, V. Rijmen; AES is its 128-bit-block case,
// FIPS-197) with 128-, 192- and 256-bit keys and blocks, in ECB, CBC and
// full-block CFB modes. The chaining block carries over from one Encrypt or
// Decrypt call to the next until ResetChain() or MakeKey().
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// The cipher's exception: a standard exception carrying its message.
class MiscException : public std::exception {
public:
    explicit MiscException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class CRijndael {
public:
    enum { ECB = 0, CBC = 1, CFB = 2 };
    enum { DEFAULT_BLOCK_SIZE = 16, MAX_BLOCK_SIZE = 32, MAX_ROUNDS = 14 };

    CRijndael();
    ~CRijndael();
    CRijndael(const CRijndael&) = delete;
    CRijndael& operator=(const CRijndael&) = delete;

    // Expands `key` (keyLength bytes: 16, 24 or 32) for blocks of blockSize bytes
    // (16, 24 or 32); `chain` (blockSize bytes) is the initial chaining block.
    // Throws MiscException "Empty key", "Incorrect key length",
    // "Incorrect block length".
    void MakeKey(const char* key, const char* chain, int keyLength = DEFAULT_BLOCK_SIZE,
                 int blockSize = DEFAULT_BLOCK_SIZE);
    void ResetChain();

    // One block each; "Object not Initialized" before MakeKey.
    void EncryptBlock(const char* in, char* result);
    void DecryptBlock(const char* in, char* result);

    // n bytes, a non-zero multiple of the block size ("Data not multiple of Block
    // Size" otherwise); mode ECB, CBC or CFB. `in` and `result` may be the same.
    void Encrypt(const char* in, char* result, size_t n, int mode = ECB);
    void Decrypt(const char* in, char* result, size_t n, int mode = ECB);

    int GetKeyLength() const;
    int GetBlockSize() const;
    int GetRounds() const;

private:
    void CheckData(size_t n) const;
    void EncryptWords(const unsigned char* in, unsigned char* out) const;
    void DecryptWords(const unsigned char* in, unsigned char* out) const;

    bool initialized_;
    int keyLength_;
    int blockSize_;
    int rounds_;
    // Round keys as little-endian column words; the decryption keys of the
    // equivalent inverse cipher have InvMixColumns applied to the inner rounds.
    uint32_t encryptKeys_[MAX_ROUNDS + 1][MAX_BLOCK_SIZE / 4];
    uint32_t decryptKeys_[MAX_ROUNDS + 1][MAX_BLOCK_SIZE / 4];
    unsigned char chain0_[MAX_BLOCK_SIZE];
    unsigned char chain_[MAX_BLOCK_SIZE];
};
