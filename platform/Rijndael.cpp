#include "Rijndael.h"

#include <cstring>

namespace {

struct Tables {
    unsigned char sbox[256];
    unsigned char inverse[256];
    Tables()
    {
        // S-box: multiplicative inverse in GF(2^8) followed by the affine map.
        unsigned char p = 1, q = 1;
        do {
            p = static_cast<unsigned char>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));  // p *= 3
            q ^= static_cast<unsigned char>(q << 1);                                 // q /= 3
            q ^= static_cast<unsigned char>(q << 2);
            q ^= static_cast<unsigned char>(q << 4);
            if (q & 0x80) q ^= 0x09;
            auto rotl = [](unsigned char x, int s) { return static_cast<unsigned char>((x << s) | (x >> (8 - s))); };
            unsigned char s = static_cast<unsigned char>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
            sbox[p] = s;
        } while (p != 1);
        sbox[0] = 0x63;
        for (int i = 0; i < 256; ++i) inverse[sbox[i]] = static_cast<unsigned char>(i);
    }
};

const Tables& T()
{
    static const Tables tables;
    return tables;
}

inline unsigned char xtime(unsigned char x)
{
    return static_cast<unsigned char>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

inline unsigned char mul(unsigned char x, unsigned char y)
{
    unsigned char r = 0;
    while (y) {
        if (y & 1) r ^= x;
        x = xtime(x);
        y >>= 1;
    }
    return r;
}

// Row shift offsets by block size in 32-bit columns (Nb = 4, 6, 8).
void Shifts(int nb, int shift[4])
{
    shift[0] = 0;
    shift[1] = 1;
    shift[2] = nb == 8 ? 3 : 2;
    shift[3] = nb == 8 ? 4 : 3;
}

// The state is kept as the bytes of the block: byte r + 4c is row r, column c.
void EncryptState(unsigned char* s, int nb, int rounds, const unsigned char (*rk)[CRijndael::MAX_BLOCK_SIZE])
{
    const Tables& t = T();
    const int bytes = 4 * nb;
    int shift[4];
    Shifts(nb, shift);
    unsigned char tmp[CRijndael::MAX_BLOCK_SIZE];
    for (int i = 0; i < bytes; ++i) s[i] ^= rk[0][i];
    for (int round = 1; round <= rounds; ++round) {
        for (int c = 0; c < nb; ++c)
            for (int r = 0; r < 4; ++r) tmp[r + 4 * c] = t.sbox[s[r + 4 * ((c + shift[r]) % nb)]];
        if (round != rounds) {
            for (int c = 0; c < nb; ++c) {
                unsigned char* col = tmp + 4 * c;
                unsigned char a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                unsigned char all = a0 ^ a1 ^ a2 ^ a3;
                col[0] = static_cast<unsigned char>(a0 ^ all ^ xtime(a0 ^ a1));
                col[1] = static_cast<unsigned char>(a1 ^ all ^ xtime(a1 ^ a2));
                col[2] = static_cast<unsigned char>(a2 ^ all ^ xtime(a2 ^ a3));
                col[3] = static_cast<unsigned char>(a3 ^ all ^ xtime(a3 ^ a0));
            }
        }
        for (int i = 0; i < bytes; ++i) s[i] = tmp[i] ^ rk[round][i];
    }
}

void DecryptState(unsigned char* s, int nb, int rounds, const unsigned char (*rk)[CRijndael::MAX_BLOCK_SIZE])
{
    const Tables& t = T();
    const int bytes = 4 * nb;
    int shift[4];
    Shifts(nb, shift);
    unsigned char tmp[CRijndael::MAX_BLOCK_SIZE];
    for (int round = rounds; round >= 1; --round) {
        for (int i = 0; i < bytes; ++i) s[i] ^= rk[round][i];
        if (round != rounds) {
            for (int c = 0; c < nb; ++c) {
                unsigned char* col = s + 4 * c;
                unsigned char a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                col[0] = mul(a0, 14) ^ mul(a1, 11) ^ mul(a2, 13) ^ mul(a3, 9);
                col[1] = mul(a0, 9) ^ mul(a1, 14) ^ mul(a2, 11) ^ mul(a3, 13);
                col[2] = mul(a0, 13) ^ mul(a1, 9) ^ mul(a2, 14) ^ mul(a3, 11);
                col[3] = mul(a0, 11) ^ mul(a1, 13) ^ mul(a2, 9) ^ mul(a3, 14);
            }
        }
        for (int c = 0; c < nb; ++c)
            for (int r = 0; r < 4; ++r) tmp[r + 4 * ((c + shift[r]) % nb)] = t.inverse[s[r + 4 * c]];
        std::memcpy(s, tmp, bytes);
    }
    for (int i = 0; i < bytes; ++i) s[i] ^= rk[0][i];
}

}  // namespace

CRijndael::CRijndael() : initialized_(false), keyLength_(0), blockSize_(DEFAULT_BLOCK_SIZE), rounds_(0)
{
    std::memset(roundKeys_, 0, sizeof roundKeys_);
    std::memset(chain0_, 0, sizeof chain0_);
    std::memset(chain_, 0, sizeof chain_);
}

CRijndael::~CRijndael()
{
    // Key material does not outlive the object.
    volatile unsigned char* p = &roundKeys_[0][0];
    for (size_t i = 0; i < sizeof roundKeys_; ++i) p[i] = 0;
}

void CRijndael::MakeKey(const char* key, const char* chain, int keyLength, int blockSize)
{
    if (!key) throw MiscException("Empty key");
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) throw MiscException("Incorrect key length");
    if (blockSize != 16 && blockSize != 24 && blockSize != 32) throw MiscException("Incorrect block length");

    keyLength_ = keyLength;
    blockSize_ = blockSize;
    const int nk = keyLength / 4, nb = blockSize / 4;
    rounds_ = (nk > nb ? nk : nb) + 6;
    if (chain) std::memcpy(chain0_, chain, blockSize);
    else std::memset(chain0_, 0, sizeof chain0_);
    std::memcpy(chain_, chain0_, sizeof chain_);

    // Key expansion into Nb * (rounds + 1) words, laid out round by round.
    const int total = nb * (rounds_ + 1);
    unsigned char w[(MAX_ROUNDS + 1) * MAX_BLOCK_SIZE];
    std::memcpy(w, key, keyLength);
    unsigned char rcon = 1;
    const Tables& t = T();
    for (int i = nk; i < total; ++i) {
        unsigned char temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            unsigned char first = temp[0];
            temp[0] = static_cast<unsigned char>(t.sbox[temp[1]] ^ rcon);
            temp[1] = t.sbox[temp[2]];
            temp[2] = t.sbox[temp[3]];
            temp[3] = t.sbox[first];
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (int k = 0; k < 4; ++k) temp[k] = t.sbox[temp[k]];
        }
        for (int k = 0; k < 4; ++k) w[4 * i + k] = static_cast<unsigned char>(w[4 * (i - nk) + k] ^ temp[k]);
    }
    for (int round = 0; round <= rounds_; ++round) std::memcpy(roundKeys_[round], w + round * blockSize, blockSize);
    volatile unsigned char* p = w;
    for (size_t i = 0; i < sizeof w; ++i) p[i] = 0;
    initialized_ = true;
}

void CRijndael::ResetChain()
{
    std::memcpy(chain_, chain0_, sizeof chain_);
}

void CRijndael::EncryptBlock(const char* in, char* result)
{
    if (!initialized_) throw MiscException("Object not Initialized");
    unsigned char s[MAX_BLOCK_SIZE];
    std::memcpy(s, in, blockSize_);
    EncryptState(s, blockSize_ / 4, rounds_, roundKeys_);
    std::memcpy(result, s, blockSize_);
}

void CRijndael::DecryptBlock(const char* in, char* result)
{
    if (!initialized_) throw MiscException("Object not Initialized");
    unsigned char s[MAX_BLOCK_SIZE];
    std::memcpy(s, in, blockSize_);
    DecryptState(s, blockSize_ / 4, rounds_, roundKeys_);
    std::memcpy(result, s, blockSize_);
}

void CRijndael::CheckData(size_t n) const
{
    if (!initialized_) throw MiscException("Object not Initialized");
    if (n == 0 || n % static_cast<size_t>(blockSize_) != 0) throw MiscException("Data not multiple of Block Size");
}

void CRijndael::Encrypt(const char* in, char* result, size_t n, int mode)
{
    CheckData(n);
    const size_t b = static_cast<size_t>(blockSize_);
    unsigned char block[MAX_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += b) {
        const unsigned char* src = reinterpret_cast<const unsigned char*>(in) + off;
        unsigned char* dst = reinterpret_cast<unsigned char*>(result) + off;
        if (mode == CBC) {
            for (size_t i = 0; i < b; ++i) block[i] = src[i] ^ chain_[i];
            EncryptState(block, blockSize_ / 4, rounds_, roundKeys_);
            std::memcpy(chain_, block, b);
            std::memcpy(dst, block, b);
        } else if (mode == CFB) {
            std::memcpy(block, chain_, b);
            EncryptState(block, blockSize_ / 4, rounds_, roundKeys_);
            for (size_t i = 0; i < b; ++i) block[i] ^= src[i];
            std::memcpy(chain_, block, b);
            std::memcpy(dst, block, b);
        } else {
            std::memcpy(block, src, b);
            EncryptState(block, blockSize_ / 4, rounds_, roundKeys_);
            std::memcpy(dst, block, b);
        }
    }
}

void CRijndael::Decrypt(const char* in, char* result, size_t n, int mode)
{
    CheckData(n);
    const size_t b = static_cast<size_t>(blockSize_);
    unsigned char block[MAX_BLOCK_SIZE], cipher[MAX_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += b) {
        const unsigned char* src = reinterpret_cast<const unsigned char*>(in) + off;
        unsigned char* dst = reinterpret_cast<unsigned char*>(result) + off;
        std::memcpy(cipher, src, b);
        if (mode == CBC) {
            std::memcpy(block, cipher, b);
            DecryptState(block, blockSize_ / 4, rounds_, roundKeys_);
            for (size_t i = 0; i < b; ++i) dst[i] = block[i] ^ chain_[i];
            std::memcpy(chain_, cipher, b);
        } else if (mode == CFB) {
            std::memcpy(block, chain_, b);
            EncryptState(block, blockSize_ / 4, rounds_, roundKeys_);
            for (size_t i = 0; i < b; ++i) dst[i] = block[i] ^ cipher[i];
            std::memcpy(chain_, cipher, b);
        } else {
            DecryptState(cipher, blockSize_ / 4, rounds_, roundKeys_);
            std::memcpy(dst, cipher, b);
        }
    }
}

int CRijndael::GetKeyLength() const { return keyLength_; }
int CRijndael::GetBlockSize() const { return blockSize_; }
int CRijndael::GetRounds() const { return rounds_; }
