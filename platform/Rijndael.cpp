/*
 * Implements the Rijndael cipher over 16-, 24- or 32-byte blocks and keys. Tables built once on
 * first use hold the S-box, its inverse and combined round lookups. MakeKey expands the key into
 * encryption and decryption round keys and sets the chaining block. The block and buffer calls
 * pick a round function fixed at compile time by block size, and each of them throws until MakeKey
 * has succeeded. In CBC and CFB, Encrypt and Decrypt update chain_ block by block, so successive
 * calls continue one stream until ResetChain.
 */
#include "Rijndael.h"

#include <cstring>

namespace {

// Multiplies by x in GF(2^8), reducing by 0x1B when the top bit carries out: 0x80 gives 0x100 ^
// 0x1B, which truncates to 0x1B.
inline unsigned char xtime(unsigned char x) { return static_cast<unsigned char>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add product: for each set bit of y it adds the current multiple of x, so the loop runs
// at most 8 times; for example, Mul(0x80, 3) = 0x80 ^ 0x1B = 0x9B.
unsigned char Mul(unsigned char x, unsigned char y)
{
    unsigned char r = 0;
    while (y) {
        if (y & 1) r ^= x;
        x = xtime(x);
        y >>= 1;
    }
    return r;
}

// Moves each byte up one row, which turns the lookup table for input row k - 1 into the table for
// row k.
inline uint32_t Rotl8(uint32_t w) { return (w << 8) | (w >> 24); }

inline uint32_t Word(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3)
{
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

// A column is a little-endian word: byte r is row r. The state of a block is its
// columns in order (byte r + 4c of the block is row r of column c).
struct Tables {
    unsigned char sbox[256];
    unsigned char inverse[256];
    uint32_t te[4][256];      // SubBytes and MixColumns of one input row
    uint32_t td[4][256];      // InvSubBytes and InvMixColumns of one input row
    uint32_t invMix[4][256];  // InvMixColumns alone, for the decryption keys

    // p steps through the powers of 3, which reach all 255 non-zero bytes, while q steps through
    // their inverses. The loop therefore fills every S-box entry except 0.
    Tables()
    {
        // S-box: multiplicative inverse in GF(2^8) followed by the affine map.
        unsigned char p = 1, q = 1;
        auto rotl = [](unsigned char x, int s) { return static_cast<unsigned char>((x << s) | (x >> (8 - s))); };
        do {
            p = static_cast<unsigned char>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));  // p *= 3
            q ^= static_cast<unsigned char>(q << 1);                                 // q /= 3
            q ^= static_cast<unsigned char>(q << 2);
            q ^= static_cast<unsigned char>(q << 4);
            if (q & 0x80) q ^= 0x09;
            sbox[p] = static_cast<unsigned char>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
        } while (p != 1);
        // Zero has no inverse and is never visited by p; the affine map of 0 is just the constant
        // 0x63.
        sbox[0] = 0x63;
        // Inverts the permutation, so it needs the S-box complete first.
        for (int i = 0; i < 256; ++i) inverse[sbox[i]] = static_cast<unsigned char>(i);

        for (int i = 0; i < 256; ++i) {
            const unsigned char s = sbox[i], v = inverse[i], b = static_cast<unsigned char>(i);
            // Row 0 of MixColumns uses the coefficients 2, 1, 1, 3 on the S-box output; the
            // decryption table uses 14, 9, 13, 11 on the inverse S-box output.
            te[0][i] = Word(Mul(s, 2), s, s, Mul(s, 3));
            td[0][i] = Word(Mul(v, 14), Mul(v, 9), Mul(v, 13), Mul(v, 11));
            invMix[0][i] = Word(Mul(b, 14), Mul(b, 9), Mul(b, 13), Mul(b, 11));
            for (int k = 1; k < 4; ++k) {
                te[k][i] = Rotl8(te[k - 1][i]);
                td[k][i] = Rotl8(td[k - 1][i]);
                invMix[k][i] = Rotl8(invMix[k - 1][i]);
            }
        }
    }
};

// A function-local static, built on the first call, with thread-safe initialisation in C++11.
const Tables& T()
{
    static const Tables tables;
    return tables;
}

inline unsigned char Byte(uint32_t w, int row) { return static_cast<unsigned char>(w >> (8 * row)); }

// Byte 4c + r becomes row r of column c; nb columns are read.
void Load(const unsigned char* in, uint32_t* w, int nb)
{
    for (int c = 0; c < nb; ++c) w[c] = Word(in[4 * c], in[4 * c + 1], in[4 * c + 2], in[4 * c + 3]);
}

void Store(const uint32_t* w, unsigned char* out, int nb)
{
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r) out[4 * c + r] = Byte(w[c], r);
}

// Volatile writes keep the zeroing from being dropped as dead stores.
void Wipe(void* p, size_t n)
{
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

}  // namespace

CRijndael::CRijndael() : initialized_(false), keyLength_(0), blockSize_(DEFAULT_BLOCK_SIZE), rounds_(0)
{
    std::memset(encryptKeys_, 0, sizeof encryptKeys_);
    std::memset(decryptKeys_, 0, sizeof decryptKeys_);
    std::memset(chain0_, 0, sizeof chain0_);
    std::memset(chain_, 0, sizeof chain_);
}

CRijndael::~CRijndael()
{
    // Key material does not outlive the object.
    Wipe(encryptKeys_, sizeof encryptKeys_);
    Wipe(decryptKeys_, sizeof decryptKeys_);
}

// Number of rounds = max(nk, nb) + 6: 10 for a 16-byte key and block, 14 for a 32-byte key, and
// also 14 for a 24-byte key with 32-byte blocks. A null chain gives a zero chaining block.
void CRijndael::MakeKey(const char* key, const char* chain, int keyLength, int blockSize)
{
    if (!key) throw MiscException("Empty key");
    // Every check comes before any member changes, so a throw leaves the earlier key in force.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) throw MiscException("Incorrect key length");
    if (blockSize != 16 && blockSize != 24 && blockSize != 32) throw MiscException("Incorrect block length");

    keyLength_ = keyLength;
    blockSize_ = blockSize;
    const int nk = keyLength / 4, nb = blockSize / 4;
    rounds_ = (nk > nb ? nk : nb) + 6;
    if (chain)
        std::memcpy(chain0_, chain, blockSize);
    else
        std::memset(chain0_, 0, sizeof chain0_);
    std::memcpy(chain_, chain0_, sizeof chain_);

    // Key expansion into Nb * (rounds + 1) column words, laid out round by round.
    const Tables& t = T();
    // Example: 16-byte key and block give 4 x 11 = 44 words; the largest case is 8 x 15 = 120, the
    // size of w.
    const int total = nb * (rounds_ + 1);
    uint32_t w[(MAX_ROUNDS + 1) * (MAX_BLOCK_SIZE / 4)];
    Load(reinterpret_cast<const unsigned char*>(key), w, nk);
    unsigned char rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        // At the start of each key group the previous word is rotated (rows 1, 2, 3, 0), passed
        // through the S-box, and rcon is added to row 0. rcon doubles with each group: 1, 2, 4 ...
        // 0x80, then 0x1B.
        if (i % nk == 0) {
            temp = Word(static_cast<unsigned char>(t.sbox[Byte(temp, 1)] ^ rcon), t.sbox[Byte(temp, 2)],
                        t.sbox[Byte(temp, 3)], t.sbox[Byte(temp, 0)]);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = Word(t.sbox[Byte(temp, 0)], t.sbox[Byte(temp, 1)], t.sbox[Byte(temp, 2)], t.sbox[Byte(temp, 3)]);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Round r takes words r x nb to r x nb + nb - 1, so when nb differs from nk a round key can
    // span two key groups.
    for (int round = 0; round <= rounds_; ++round) {
        for (int c = 0; c < nb; ++c) {
            const uint32_t k = w[round * nb + c];
            encryptKeys_[round][c] = k;
            // Inner decryption keys get InvMixColumns so that DecryptNb can add them after the td
            // lookups, which already include InvMixColumns. The first and last rounds have no
            // MixColumns, so their keys are kept as they are.
            decryptKeys_[round][c] = (round == 0 || round == rounds_)
                                         ? k
                                         : t.invMix[0][Byte(k, 0)] ^ t.invMix[1][Byte(k, 1)] ^ t.invMix[2][Byte(k, 2)] ^
                                               t.invMix[3][Byte(k, 3)];
        }
    }
    // The expanded words live on the stack and are cleared before returning.
    Wipe(w, sizeof w);
    initialized_ = true;
}

// Restores the chaining block set by MakeKey; call it between independent messages.
void CRijndael::ResetChain() { std::memcpy(chain_, chain0_, sizeof chain_); }

namespace {

// One block with Nb columns; Nb is fixed at compile time so that the column
// indexes of the row shifts are constants.
template <int NB>
void EncryptNb(const uint32_t (*keys)[CRijndael::MAX_BLOCK_SIZE / 4], int rounds, const unsigned char* in,
               unsigned char* out)
{
    const Tables& t = T();
    // Row r is taken from column c + shift: for NB 4, c = 3 reads row 1 from column 0. For 32-byte
    // blocks the shifts are 1, 3 and 4.
    constexpr int s1 = 1, s2 = NB == 8 ? 3 : 2, s3 = NB == 8 ? 4 : 3;
    uint32_t a[NB], b[NB];
    Load(in, a, NB);
    for (int c = 0; c < NB; ++c) a[c] ^= keys[0][c];
    // Inner rounds do SubBytes, ShiftRows, MixColumns and the key add in four lookups per column.
    // The results go into b because each output column reads several input columns.
    for (int round = 1; round < rounds; ++round) {
        const uint32_t* k = keys[round];
        for (int c = 0; c < NB; ++c)
            b[c] = t.te[0][Byte(a[c], 0)] ^ t.te[1][Byte(a[(c + s1) % NB], 1)] ^ t.te[2][Byte(a[(c + s2) % NB], 2)] ^
                   t.te[3][Byte(a[(c + s3) % NB], 3)] ^ k[c];
        std::memcpy(a, b, sizeof a);
    }
    // The last round has no MixColumns, so it uses plain S-box bytes.
    const uint32_t* k = keys[rounds];
    for (int c = 0; c < NB; ++c)
        b[c] = Word(t.sbox[Byte(a[c], 0)], t.sbox[Byte(a[(c + s1) % NB], 1)], t.sbox[Byte(a[(c + s2) % NB], 2)],
                    t.sbox[Byte(a[(c + s3) % NB], 3)]) ^
               k[c];
    Store(b, out, NB);
}

template <int NB>
void DecryptNb(const uint32_t (*keys)[CRijndael::MAX_BLOCK_SIZE / 4], int rounds, const unsigned char* in,
               unsigned char* out)
{
    const Tables& t = T();
    // Inverse ShiftRows: row r of column c comes from column c - shift.
    constexpr int s1 = NB - 1, s2 = NB - (NB == 8 ? 3 : 2), s3 = NB - (NB == 8 ? 4 : 3);
    uint32_t a[NB], b[NB];
    Load(in, a, NB);
    // Decryption starts with the last round key and walks the rounds downwards.
    for (int c = 0; c < NB; ++c) a[c] ^= keys[rounds][c];
    for (int round = rounds - 1; round >= 1; --round) {
        const uint32_t* k = keys[round];
        for (int c = 0; c < NB; ++c)
            b[c] = t.td[0][Byte(a[c], 0)] ^ t.td[1][Byte(a[(c + s1) % NB], 1)] ^ t.td[2][Byte(a[(c + s2) % NB], 2)] ^
                   t.td[3][Byte(a[(c + s3) % NB], 3)] ^ k[c];
        std::memcpy(a, b, sizeof a);
    }
    // The final step is the inverse S-box and round key 0, with no InvMixColumns.
    const uint32_t* k = keys[0];
    for (int c = 0; c < NB; ++c)
        b[c] = Word(t.inverse[Byte(a[c], 0)], t.inverse[Byte(a[(c + s1) % NB], 1)],
                    t.inverse[Byte(a[(c + s2) % NB], 2)], t.inverse[Byte(a[(c + s3) % NB], 3)]) ^
               k[c];
    Store(b, out, NB);
}

}  // namespace

// MakeKey admits only 16, 24 and 32, so the default case is 32.
void CRijndael::EncryptWords(const unsigned char* in, unsigned char* out) const
{
    switch (blockSize_) {
    case 16: EncryptNb<4>(encryptKeys_, rounds_, in, out); break;
    case 24: EncryptNb<6>(encryptKeys_, rounds_, in, out); break;
    default: EncryptNb<8>(encryptKeys_, rounds_, in, out); break;
    }
}

void CRijndael::DecryptWords(const unsigned char* in, unsigned char* out) const
{
    switch (blockSize_) {
    case 16: DecryptNb<4>(decryptKeys_, rounds_, in, out); break;
    case 24: DecryptNb<6>(decryptKeys_, rounds_, in, out); break;
    default: DecryptNb<8>(decryptKeys_, rounds_, in, out); break;
    }
}

// A single block ignores the mode and leaves chain_ untouched.
void CRijndael::EncryptBlock(const char* in, char* result)
{
    if (!initialized_) throw MiscException("Object not Initialized");
    EncryptWords(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(result));
}

void CRijndael::DecryptBlock(const char* in, char* result)
{
    if (!initialized_) throw MiscException("Object not Initialized");
    DecryptWords(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<unsigned char*>(result));
}

// With 16-byte blocks, n = 48 is three blocks, while n = 40 or 0 throws.
void CRijndael::CheckData(size_t n) const
{
    if (!initialized_) throw MiscException("Object not Initialized");
    if (n == 0 || n % static_cast<size_t>(blockSize_) != 0) throw MiscException("Data not multiple of Block Size");
}

// CBC encrypts plaintext ^ chain into chain_, and CFB sets chain_ to encrypt(chain_) ^ plaintext;
// in both, the ciphertext becomes the next chain. Any other mode value runs ECB. Each block's
// input is fully read before dst is written, so in-place use works.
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
            EncryptWords(block, chain_);
            std::memcpy(dst, chain_, b);
        } else if (mode == CFB) {
            EncryptWords(chain_, block);
            for (size_t i = 0; i < b; ++i) chain_[i] = block[i] ^ src[i];
            std::memcpy(dst, chain_, b);
        } else {
            EncryptWords(src, dst);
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
        // The ciphertext is still needed as the next chain after dst, which may be the same
        // memory, has been overwritten.
        std::memcpy(cipher, src, b);  // in and result may be the same
        if (mode == CBC) {
            DecryptWords(cipher, block);
            for (size_t i = 0; i < b; ++i) dst[i] = block[i] ^ chain_[i];
        } else if (mode == CFB) {
            // CFB decryption runs the forward cipher on the chain and XORs the result with the
            // ciphertext.
            EncryptWords(chain_, block);
            for (size_t i = 0; i < b; ++i) dst[i] = block[i] ^ cipher[i];
        } else {
            DecryptWords(cipher, dst);
        }
        if (mode == CBC || mode == CFB) std::memcpy(chain_, cipher, b);
    }
}

// Before MakeKey these give 0 for key length and rounds, and 16 for block size.
int CRijndael::GetKeyLength() const { return keyLength_; }
int CRijndael::GetBlockSize() const { return blockSize_; }
int CRijndael::GetRounds() const { return rounds_; }
