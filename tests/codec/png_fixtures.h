// PNG files made in the tests: chunks with their CRC, and an image whose IDAT stream
// runs on past its last row (deflate data that inflate to many more bytes than the
// image holds, in few bytes).
#ifndef TESTS_CODEC_PNG_FIXTURES_H
#define TESTS_CODEC_PNG_FIXTURES_H

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace png_test {

using Bytes = std::vector<unsigned char>;

inline void putBig32(Bytes& b, uint32_t v)
{
    for (int k = 3; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
}

// Length, type, data and CRC.
inline void chunk(Bytes& b, const char* type, const Bytes& data)
{
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    putBig32(b, uint32_t(data.size()));
    b.insert(b.end(), body.begin(), body.end());
    putBig32(b, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// Deflates `in` (raw deflate when raw, else with the zlib header) up to a full flush:
// byte-aligned blocks that refer to nothing before them, the stream left open.
inline Bytes deflateFlushed(const Bytes& in, bool raw)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, raw ? -15 : 15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(in.size())) + 64);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// The zlib stream of `rows` followed by `extra_mib` MiB of zero bytes, with its
// Adler-32 check: a whole stream that holds far more than the rows, in about 1 KB a MiB.
inline Bytes rowsThenZeros(const Bytes& rows, uint32_t extra_mib)
{
    Bytes z = deflateFlushed(rows, false);
    const Bytes mib(1u << 20, 0);
    const Bytes block = deflateFlushed(mib, true);
    uLong check = adler32(adler32(0, nullptr, 0), rows.data(), uInt(rows.size()));
    const uLong mib_check = adler32(adler32(0, nullptr, 0), mib.data(), uInt(mib.size()));
    for (uint32_t i = 0; i < extra_mib; ++i) {
        z.insert(z.end(), block.begin(), block.end());
        check = adler32_combine(check, mib_check, z_off_t(mib.size()));
    }
    z.insert(z.end(), {0x03, 0x00});  // the last block: fixed codes, end of block only
    putBig32(z, uint32_t(check));
    return z;
}

// An 8-bit RGB PNG (colour type 2, not interlaced) whose IDAT chunks hold `zlib`,
// split into chunks of at most 64 KiB.
inline Bytes rgbPng(uint32_t width, uint32_t height, const Bytes& zlib)
{
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBig32(header, width);
    putBig32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk(b, "IHDR", header);
    for (size_t at = 0; at < zlib.size(); at += 65536)
        chunk(b, "IDAT", Bytes(zlib.begin() + long(at), zlib.begin() + long(std::min(zlib.size(), at + 65536))));
    chunk(b, "IEND", Bytes());
    return b;
}

// Filtered rows (filter type 0) of an 8-bit RGB image of a varied pattern, and the
// pixels they hold.
inline Bytes filteredRows(uint32_t width, uint32_t height, Bytes* pixels)
{
    Bytes rows;
    pixels->clear();
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        for (uint32_t x = 0; x < width * 3; ++x) {
            const uint8_t v = uint8_t(x * 29 + y * 71 + 5);
            rows.push_back(v);
            pixels->push_back(v);
        }
    }
    return rows;
}

}  // namespace png_test

#endif
