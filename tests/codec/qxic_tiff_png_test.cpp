// TIFF codec against libtiff's tools, PNG codec against pngcheck and Pillow.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include <tiffio.h>

#include "codec/qxic_codec.h"
#include "codec_test_util.h"

using namespace codec_test;

// Each source goes through tiffcp three times, as none, LZW and PackBits, for 12 files in all.
// Every copy must decode to 12 x 9 pixels at the source's depth and match the raw bytes Pillow or
// ImageMagick wrote for that source, whatever compression tiffcp applied.
TEST(QxicTiff, TiffcpVariantsDecodeToLibtiffsPixels)
{
    TempDir dir;
    // The trailing slash lets the Python scripts and the shell commands build paths by plain
    // concatenation, as d+'rgb.tif'.
    const std::string d = dir.path() + "/";
    // Sources from Pillow: colour and grey 8-bit, 1-bit; libtiff's tiffcp recompresses them.
    ASSERT_EQ(python("import numpy as np; from PIL import Image; d='" + d +
                     "'\n"
                     "y,x=np.mgrid[0:9,0:12]\n"
                     "rgb=np.dstack([x*20,y*28,(x*y*3)%256]).astype(np.uint8)\n"
                     "im=Image.fromarray(rgb,'RGB'); im.save(d+'rgb.tif'); open(d+'rgb.raw','wb').write(im.tobytes())\n"
                     "g=im.convert('L'); g.save(d+'grey.tif'); open(d+'grey.raw','wb').write(g.tobytes())\n"),
              0);
    // ImageMagick thresholds the same grey image at 40% three times: into a 1-bit min-is-white
    // file, a 1-bit min-is-black file and an 8-bit raw dump. The dump is the expected picture for
    // both bilevel files. The commands are chained with &&, so any failing step makes the whole
    // run non-zero.
    ASSERT_EQ(run("cd " + d +
                  " && convert grey.tif -threshold 40% -depth 1 -type bilevel -define quantum:polarity=min-is-white "
                  "-compress none bw_white.tif && convert grey.tif -threshold 40% -depth 1 -type bilevel "
                  "-define quantum:polarity=min-is-black -compress none bw_black.tif && "
                  "convert grey.tif -threshold 40% -depth 8 gray:bw.raw"),
              0);
    Bytes rgb = readFile(d + "rgb.raw"), grey = readFile(d + "grey.raw"), bw8 = readFile(d + "bw.raw");
    // Both bilevel files share one expected buffer. The codec must therefore give the same 1-bit
    // pixels whichever photometric interpretation the file stores.
    Bytes bw = packDark(bw8);
    std::string info;
    // tiffinfo must report both interpretations. Without this check, a converter that ignored the
    // polarity define would leave one of the two cases untested.
    ASSERT_EQ(run("tiffinfo " + d + "bw_black.tif " + d + "bw_white.tif 2>&1", &info), 0);
    ASSERT_NE(info.find("min-is-black"), std::string::npos) << info;
    ASSERT_NE(info.find("min-is-white"), std::string::npos) << info;
    struct Source {
        const char* file;
        int bpp;
        // The expected pixels are held by pointer, so the two bilevel sources share the one packed
        // buffer without copying it.
        const Bytes* expected;
    } sources[] = {{"rgb.tif", 24, &rgb}, {"grey.tif", 8, &grey}, {"bw_white.tif", 1, &bw}, {"bw_black.tif", 1, &bw}};
    for (const Source& s : sources)
        for (const char* compression : {"none", "lzw", "packbits"}) {
            const std::string out = d + compression + "_" + s.file;
            ASSERT_EQ(run(std::string("tiffcp -c ") + compression + " " + d + s.file + " " + out), 0);
            Decoded l = decodeFile(out);
            ASSERT_EQ(l.code, 0) << out;
            EXPECT_EQ(l.width, 12) << out;
            EXPECT_EQ(l.height, 9) << out;
            EXPECT_EQ(l.bpp, s.bpp) << out;
            EXPECT_EQ(l.pixels, *s.expected) << out;
        }
}

// The palette file must match Pillow's RGB conversion exactly. The JPEG-compressed YCbCr file may
// differ by up to 2 levels per sample, because two JPEG decoding paths need not round the same
// way.
TEST(QxicTiff, PaletteAndYCbCrFilesDecodeToColour)
{
    TempDir dir;
    const std::string d = dir.path() + "/";
    // Pillow writes the palette file and reads both files back as RGB.
    ASSERT_EQ(
        python("import numpy as np; from PIL import Image; d='" + d +
               "'\n"
               "y,x=np.mgrid[0:16,0:24]\n"
               "im=Image.fromarray(np.dstack([x*10,y*15,(x*y)%256]).astype(np.uint8),'RGB')\n"
               "p=im.quantize(16); p.save(d+'pal.tif'); open(d+'pal.raw','wb').write(p.convert('RGB').tobytes())\n"
               "im.save(d+'rgb.tif')\n"),
        0);
    // tiffcp's JPEG compression stores YCbCr.
    ASSERT_EQ(run("tiffcp -c jpeg " + d + "rgb.tif " + d + "ycc.tif"), 0);
    // Pillow's RGB reading of ycc.tif is the reference, written as raw bytes next to the file.
    ASSERT_EQ(python("from PIL import Image; d='" + d +
                     "'\n"
                     "open(d+'ycc.raw','wb').write(Image.open(d+'ycc.tif').convert('RGB').tobytes())\n"),
              0);
    std::string info;
    // The check confirms tiffcp really produced a palette file and a YCbCr file. Otherwise the
    // loop below could pass on plain RGB input.
    ASSERT_EQ(run("tiffinfo " + d + "pal.tif " + d + "ycc.tif 2>&1", &info), 0);
    ASSERT_NE(info.find("palette color"), std::string::npos) << info;
    ASSERT_NE(info.find("YCbCr"), std::string::npos) << info;
    for (const char* name : {"pal", "ycc"}) {
        Decoded l = decodeFile(d + name + ".tif");
        ASSERT_EQ(l.code, 0) << name;
        EXPECT_EQ(l.bpp, 24) << name;
        Bytes expected = readFile(d + name + ".raw");
        ASSERT_EQ(l.pixels.size(), expected.size()) << name;
        int worst = 0;
        for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(int(l.pixels[i]) - expected[i]));
        // worst holds the largest absolute per-sample difference over the whole image. Palette
        // entries are exact colours, so they allow 0.
        EXPECT_LE(worst, std::string(name) == "pal" ? 0 : 2) << name;
    }
}

// Eight colour pairs, each written in three layouts (single strip, 16 x 16 tiles, 3-row LZW
// strips), give 24 decoded files.
TEST(QxicTiff, OneBitPalettesGivePillowsPixels)
{
    // 1-bit palette pages of 13 x 7 pixels (libtiff writes them; tiffcp copies them
    // into 16 x 16 tiles and LZW strips) whose two colours are any colours: a pixel is
    // black (a set bit) where Pillow shows it darker than 128, whichever index holds
    // the dark colour; two dark or two light colours give a plain picture.
    struct Case {
        const char* what;
        // These are 8-bit RGB values. They are widened to TIFF's 16-bit colour map below.
        uint8_t first[3], second[3];
    } const cases[] = {
        {"black, white", {0, 0, 0}, {255, 255, 255}}, {"white, black", {255, 255, 255}, {0, 0, 0}},
        {"black, grey", {0, 0, 0}, {128, 128, 128}},  {"either side", {128, 128, 128}, {127, 127, 127}},
        {"two dark", {0, 0, 0}, {100, 100, 100}},     {"two light", {255, 255, 255}, {200, 200, 200}},
        {"red, green", {255, 0, 0}, {0, 255, 0}},     {"yellow, navy", {255, 255, 0}, {0, 0, 128}},
    };
    // A width of 13 makes each row two bytes, with three padding bits in the second byte, so the
    // tiled and striped copies must both handle a partial byte.
    const uint32_t w = 13, h = 7;
    TempDir dir;
    std::string script = "cd " + dir.path(), names;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string name = "p" + std::to_string(i);
        // libtiff writes the source page directly, because the 1-bit palette page is built field
        // by field here.
        TIFF* t = TIFFOpen(dir.file(name + ".tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        uint16_t map[3][2];
        for (int c = 0; c < 3; ++c) {
            // The 8-bit level is scaled by 257 to fill the 16-bit map entry. For example, 255
            // gives 65535 and 128 gives 32896, so the top byte equals the original level.
            map[c][0] = uint16_t(cases[i].first[c] * 257);
            map[c][1] = uint16_t(cases[i].second[c] * 257);
        }
        // TIFFTAG_COLORMAP takes three arrays, red, green and blue, of 2^bitspersample entries
        // each. At 1 bit that is the two entries per channel filled above.
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
        // A single strip holds all 7 rows, so this source file has no internal strip boundary.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t row[2] = {0, 0};
            for (uint32_t x = 0; x < w; ++x)
                if ((x * 3 + y * 5) % 7 < 3) row[x / 8] |= uint8_t(0x80 >> (x % 8));
            ASSERT_EQ(TIFFWriteScanline(t, row, y, 0), 1);
        }
        TIFFClose(t);
        // Each page is copied into uncompressed 16 x 16 tiles and into LZW strips of 3 rows. All
        // commands join one shell line, run once after the loop.
        script += " && tiffcp -c none -t -w 16 -l 16 " + name + ".tif " + name + "_tiles.tif && tiffcp -c lzw -r 3 " +
                  name + ".tif " + name + "_lzw.tif";
        // This builds a Python list literal of quoted names. The trailing comma is valid Python.
        for (const char* v : {"", "_tiles", "_lzw"}) names += "'" + name + v + "',";
    }
    ASSERT_EQ(run(script), 0);
    // Pillow must open every variant as mode P, proving the palette survived tiffcp. Its L
    // conversion of each is written as the grey reference.
    ASSERT_EQ(python("from PIL import Image\n"
                     "for n in [" +
                     names + "]:\n  im=Image.open('" + dir.path() + "/'+n+'.tif'); assert im.mode=='P', im.mode\n" +
                     "  open('" + dir.path() + "/'+n+'.raw','wb').write(im.convert('L').tobytes())\n"),
              0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        for (const char* v : {"", "_tiles", "_lzw"}) {
            const std::string name = "p" + std::to_string(i) + v;
            SCOPED_TRACE(std::string(cases[i].what) + " " + name);
            const Decoded ours = decodeFile(dir.file(name + ".tif"));
            ASSERT_EQ(ours.code, 0);
            EXPECT_EQ(ours.bpp, 1);
            const Bytes theirs = readFile(dir.file(name + ".raw"));
            // Pillow's L output is one byte per pixel, 13 x 7 = 91 bytes, before packing.
            ASSERT_EQ(theirs.size(), size_t(w) * h);
            // packDark of Pillow's grey bytes is compared with the codec's 1-bit output. That
            // comparison is what pins the set bit to the darker colour, whichever palette index
            // holds it.
            EXPECT_EQ(ours.pixels, packDark(theirs));
        }
}

// Both files carry colour plus an alpha sample. The expected raw bytes are the stored colour
// channels only: RGB for rgba and the L channel for la.
TEST(QxicTiff, UnassociatedAlphaKeepsTheColour)
{
    // Pillow writes RGBA and LA as unassociated alpha; the decoded colour (alpha
    // dropped) is the stored one, not the one multiplied by alpha.
    TempDir dir;
    const std::string d = dir.path() + "/";
    ASSERT_EQ(
        python(
            "import numpy as np; from PIL import Image; d='" + d +
            "'\n"
            "y,x=np.mgrid[0:6,0:11]\n"
            "a=np.dstack([x*23,y*40,(x*y*7)%256,(x*y*11+3)%256]).astype(np.uint8)\n"
            "im=Image.fromarray(a,'RGBA'); im.save(d+'rgba.tif'); open(d+'rgba.raw','wb').write(a[...,:3].tobytes())\n"
            "la=Image.fromarray(a[...,[0,3]].copy(),'LA'); la.save(d+'la.tif'); "
            "open(d+'la.raw','wb').write(a[...,0].tobytes())\n"),
        0);
    std::string info;
    ASSERT_EQ(run("tiffinfo " + d + "rgba.tif " + d + "la.tif 2>&1", &info), 0);
    // tiffinfo must show the extra sample flagged as unassociated alpha. Otherwise the files would
    // not test the case named here.
    ASSERT_NE(info.find("unassoc-alpha"), std::string::npos) << info;
    for (const char* name : {"rgba", "la"}) {
        Decoded ours = decodeFile(d + name + ".tif");
        ASSERT_EQ(ours.code, 0) << name;
        // RGBA drops to 24 bits and LA to 8 bits. The alpha channel adds no depth to the reported
        // bpp.
        EXPECT_EQ(ours.bpp, std::string(name) == "rgba" ? 24 : 8) << name;
        EXPECT_TRUE(ours.pixels == readFile(d + name + ".raw")) << name;
    }
}

// Eleven files are each compared byte for byte with libtiff's RGBA reading. The nine that Pillow
// can read as CMYK are also compared with Pillow, within one level.
TEST(QxicTiff, InkAndLabFilesDecodeToLibtiffsColours)
{
    // CMYK files from Pillow, netpbm and ImageMagick (plain, LZW, LZW with the
    // horizontal predictor, planar, with alpha, holding only black ink) and an 8-bit
    // CIE L*a*b* file decode to the 24-bit colours of libtiff's RGBA reading
    // (tiff2rgba, read by Pillow). Colour kinds are 24 bits even when every pixel
    // is grey. Pillow's own CMYK conversion agrees within a level.
    TempDir dir;
    const std::string d = dir.path() + "/";
    ASSERT_EQ(python("import numpy as np; from PIL import Image; d='" + d +
                     "'\n"
                     "y,x=np.mgrid[0:23,0:37]\n"
                     "im=Image.fromarray(np.dstack([x*7,255-y*11,(x*y*5)%256]).astype(np.uint8),'RGB')\n"
                     "im.save(d+'src.ppm'); c=im.convert('CMYK')\n"
                     "c.save(d+'pil.tif'); c.save(d+'pil_lzw.tif',compression='tiff_lzw')\n"
                     "k=np.zeros((23,37,4),np.uint8); k[...,3]=(x*6+y*3)%256\n"
                     "Image.fromarray(k,'CMYK').save(d+'pil_k.tif')\n"),
              0);
    // The shell step makes the netpbm, ImageMagick and planar variants from the Pillow output and
    // the shared src.ppm. The alpha variant uses the pixel's column fraction as opacity, giving a
    // fifth sample.
    ASSERT_EQ(run("cd " + d +
                  " && tiffcp -p separate pil.tif pil_planar.tif && pnmtotiffcmyk -none src.ppm > nb.tif && "
                  "pnmtotiffcmyk -lzw -predictor 2 src.ppm > nb_lzw.tif && pnmtotiffcmyk -konly src.ppm > nb_k.tif && "
                  "convert src.ppm -colorspace CMYK -compress none im.tif && "
                  "convert src.ppm -colorspace CMYK -compress LZW im_lzw.tif && "
                  "convert src.ppm \\( +clone -fx i/w \\) -compose CopyOpacity -composite -colorspace CMYK "
                  "-compress none im_alpha.tif && "
                  "convert src.ppm -colorspace Lab -compress none lab.tif"),
              0);
    // The names double as file prefixes for the .tif, .rgb.tif, .libtiff and .pillow files of each
    // variant.
    const char* const names[] = {"pil",  "pil_lzw", "pil_k",  "pil_planar", "nb", "nb_lzw",
                                 "nb_k", "im",      "im_lzw", "im_alpha",   "lab"};
    for (const char* name : names) {
        const std::string f = d + name;
        std::string info;
        ASSERT_EQ(run("tiffinfo " + f + ".tif 2>&1", &info), 0);
        // tiffinfo names the CMYK interpretation "separated". lab must instead report CIE L*a*b*.
        ASSERT_NE(info.find(std::string(name) == "lab" ? "CIE L*a*b*" : "separated"), std::string::npos) << info;
        // Only im_alpha needs five samples per pixel, four inks plus alpha. Every other file is
        // checked only for its interpretation.
        if (std::string(name) == "im_alpha") { ASSERT_NE(info.find("Samples/Pixel: 5"), std::string::npos) << info; }
        // tiff2rgba writes libtiff's own RGBA rendering of each file as name.rgb.tif. It is the
        // reference for exact comparison.
        ASSERT_EQ(run("tiff2rgba -n -c none " + f + ".tif " + f + ".rgb.tif"), 0) << name;
    }
    // f[:-8] removes the 8 characters of ".rgb.tif", recovering the variant's path prefix. The lab
    // and alpha files get no .pillow reference, matching the skip below.
    ASSERT_EQ(python("import glob; from PIL import Image\n"
                     "for f in glob.glob('" +
                     d +
                     "*.rgb.tif'):\n"
                     "  open(f[:-8]+'.libtiff','wb').write(Image.open(f).convert('RGB').tobytes())\n"
                     "  if not f.endswith(('lab.rgb.tif','alpha.rgb.tif')):\n"
                     "    open(f[:-8]+'.pillow','wb').write(Image.open(f[:-8]+'.tif').convert('RGB').tobytes())\n"),
              0);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Decoded ours = decodeFile(d + name + ".tif");
        ASSERT_EQ(ours.code, 0);
        EXPECT_EQ(ours.width, 37);
        EXPECT_EQ(ours.height, 23);
        // Every one of these files reports 24 bits, including pil_k and nb_k, which hold only
        // black ink and so are grey throughout.
        EXPECT_EQ(ours.bpp, 24);
        EXPECT_TRUE(ours.pixels == readFile(d + name + ".libtiff"));
        // Pillow reads no CMYK with alpha, and converts L*a*b* to RGB only through colour profiles.
        if (std::string(name) == "lab" || std::string(name) == "im_alpha") continue;
        const Bytes pillow = readFile(d + name + ".pillow");
        ASSERT_EQ(pillow.size(), ours.pixels.size());
        int worst = 0;
        for (size_t i = 0; i < pillow.size(); ++i) worst = std::max(worst, std::abs(int(ours.pixels[i]) - pillow[i]));
        // Pillow's own CMYK-to-RGB formula may round differently from libtiff's, so one level of
        // difference is allowed here while the libtiff comparison above stays exact.
        EXPECT_LE(worst, 1);
    }
}

namespace {

// Points the last tile of a little-endian classic TIFF at `offset`: the entry's
// own value field when the file has one tile, else the last stored value.
bool moveLastTile(Bytes& t, uint32_t offset)
{
    // get reads n bytes at offset at as a little-endian number, high byte first in the loop. For
    // example, bytes 0x10 0x27 read as 0x2710 = 10000.
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = v << 8 | t[at + size_t(k)];
        return v;
    };
    // Only little-endian ("II") classic TIFF is handled. A big-endian file returns false, and so
    // does an input shorter than the 8-byte header.
    if (t.size() < 8 || t[0] != 'I') return false;
    // Bytes 4 to 7 of the header hold the offset of the first directory. That directory starts
    // with a 2-byte entry count.
    const uint32_t ifd = get(4, 4);
    if (uint64_t(ifd) + 2 > t.size()) return false;
    // Each directory entry is 12 bytes: tag, type, count and a 4-byte value or offset. The loop
    // stops early when an entry would run past the data.
    for (uint32_t i = 0, n = get(ifd, 2); i < n && ifd + 2 + 12 * (i + 1) <= t.size(); ++i) {
        const size_t at = ifd + 2 + 12 * i;
        // Only a TileOffsets entry of type LONG is used. A SHORT-typed or absent entry leaves the
        // loop, and the function returns false.
        if (get(at, 2) != TIFFTAG_TILEOFFSETS || get(at + 2, 2) != TIFF_LONG) continue;
        const uint32_t count = get(at + 4, 4);
        // A single offset sits in the entry's own value field. Otherwise that field points to the
        // offset array, whose last element is 4*(count-1) further on. For example, 20 tiles stored
        // at 1000 put the last offset at 1076.
        const size_t value = count == 1 ? at + 8 : get(at + 8, 4) + 4 * size_t(count - 1);
        if (value + 4 > t.size()) return false;
        // The new offset is written back little-endian, byte by byte, at the spot found above.
        for (int k = 0; k < 4; ++k) t[value + size_t(k)] = uint8_t(offset >> (8 * k));
        return true;
    }
    return false;
}

}  // namespace

// Each variant must keep its layout and photometric tag through tiffcp. Each must also decode to
// Pillow's reading of that same file, packed to 1 bit for the bilevel kinds.
TEST(QxicTiff, TilesAndStripsOfEverySizeDecodeLikePillow)
{
    // Bilevel (black and white is zero), grey, RGB, palette and RGBA images of
    // 64 x 48 and 72 x 50 (tiles overhang the right and bottom edges) copied by tiffcp into tiles of every kind of
    // size TIFF allows (sides that are multiples of 16), uncompressed and
    // compressed, and into strips of odd row counts: each decodes to the pixels
    // Pillow reads from that file.
    TempDir dir;
    const std::string d = dir.path() + "/";
    // Two image sizes are made: 64 x 48 divides into 16-pixel tiles, while 72 x 50 leaves partial
    // tiles at the right and bottom. The bww file comes from ImageMagick so that one source stores
    // min-is-white.
    ASSERT_EQ(python("import numpy as np; from PIL import Image; d='" + d +
                     "'\n"
                     "for w,h in ((64,48),(72,50)):\n"
                     "  y,x=np.mgrid[0:h,0:w]\n"
                     "  a=np.dstack([x*3,y*5,(x*y)%256,(x*7+y*13)%256]).astype(np.uint8)\n"
                     "  rgb=Image.fromarray(a[...,:3].copy(),'RGB'); n='_%dx%d.tif'%(w,h)\n"
                     "  rgb.save(d+'rgb'+n); rgb.convert('L').save(d+'grey'+n); rgb.quantize(16).save(d+'pal'+n)\n"
                     "  Image.fromarray(a,'RGBA').save(d+'rgba'+n); bw=rgb.convert('1'); bw.save(d+'bw'+n)\n"
                     "  bw.save(d+'src.png')\n"
                     "  import subprocess; subprocess.check_call(['convert',d+'src.png','-depth','1','-define',"
                     "'quantum:polarity=min-is-white','-compress','none',d+'bww'+n])\n"),
              0);
    struct Kind {
        const char* name;
        int bpp;
        // The expected photometric tag is checked per variant, so a tiffcp copy that changed the
        // interpretation fails instead of passing as another kind.
        uint16_t photometric;
    } const kinds[] = {{"bw", 1, PHOTOMETRIC_MINISBLACK},   {"bww", 1, PHOTOMETRIC_MINISWHITE},
                       {"grey", 8, PHOTOMETRIC_MINISBLACK}, {"rgb", 24, PHOTOMETRIC_RGB},
                       {"pal", 24, PHOTOMETRIC_PALETTE},    {"rgba", 24, PHOTOMETRIC_RGB}};
    // These eight tile shapes include 80 x 16, wider than the 64-pixel image, and 64 x 64, which
    // is taller than both heights.
    const int tiles[][2] = {{16, 16}, {16, 32}, {32, 16}, {32, 32}, {48, 48}, {16, 48}, {80, 16}, {64, 64}};
    std::vector<std::string> variants;
    std::string script = "cd " + d;
    for (const Kind& k : kinds)
        for (const char* size : {"64x48", "72x50"}) {
            const std::string source = std::string(k.name) + "_" + size + ".tif";
            for (const char* c : {"none", "lzw", "packbits", "zip"}) {
                for (const int* t : tiles) {
                    const std::string w = std::to_string(t[0]), l = std::to_string(t[1]);
                    variants.push_back(std::string(k.name) + "_" + size + "_t" + w + "x" + l + "_" + c);
                    script += " && tiffcp -c " + std::string(c) + " -t -w " + w + " -l " + l + " " + source + " v_" +
                              variants.back() + ".tif";
                }
                // Strips of 1, 3, 7 and 13 rows leave a short final strip for both heights. For
                // example, 50 rows at 7 per strip gives 7 full strips and one of 1 row.
                for (const char* rows : {"1", "3", "7", "13"}) {
                    variants.push_back(std::string(k.name) + "_" + size + "_r" + rows + "_" + c);
                    script += " && tiffcp -c " + std::string(c) + " -r " + rows + " " + source + " v_" +
                              variants.back() + ".tif";
                }
            }
        }
    // All 6 x 2 x 4 x (8 + 4) = 576 tiffcp copies run as one shell line. A single failure fails
    // the assertion.
    ASSERT_EQ(run(script), 0);
    // Pillow's reference is L for 1-bit and grey files and RGB for the rest. This matches the
    // codec's 1-, 8- and 24-bit outputs, after packDark for the bilevel kinds.
    ASSERT_EQ(
        python("import glob; from PIL import Image\n"
               "for f in glob.glob('" +
               d +
               "v_*.tif'):\n"
               "  im=Image.open(f)\n"
               "  open(f[:-4]+'.raw','wb').write(im.convert('L' if im.mode in ('1','L') else 'RGB').tobytes())\n"),
        0);
    int tiled = 0;
    for (const std::string& v : variants) {
        SCOPED_TRACE(v);
        const std::string path = d + "v_" + v + ".tif";
        // The kind is found by the prefix name plus underscore. So "bww_72x50..." does not match
        // "bw_", because its third character is 'w', and it falls through to bww. find_if is
        // dereferenced without a check, since every variant name starts with a listed kind.
        const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds),
                                         [&](const Kind& k) { return v.rfind(std::string(k.name) + "_", 0) == 0; });
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint32_t tile_width = 0;
        uint16_t photometric = 0;
        // Tile widths are multiples of 16 by TIFF's rule. The extra modulo check keeps a zero or
        // odd width from counting as tiled.
        const bool is_tiled = TIFFIsTiled(t) && TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_width) && tile_width % 16 == 0;
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFClose(t);
        // The "_t" part of the name marks the tiled variants. No kind or size name contains "_t",
        // so strip variants must report untiled.
        EXPECT_EQ(is_tiled, v.find("_t") != std::string::npos);
        EXPECT_EQ(photometric, kind.photometric);
        tiled += is_tiled;
        const Decoded ours = decodeFile(path);
        ASSERT_EQ(ours.code, 0);
        EXPECT_EQ(ours.bpp, kind.bpp);
        // The width is taken from the size in the variant's name. Height is not checked here, but
        // the pixel comparison covers it.
        EXPECT_EQ(ours.width, v.find("_72x50") != std::string::npos ? 72 : 64);
        const Bytes theirs = readFile(d + "v_" + v + ".raw");
        EXPECT_TRUE(ours.pixels == (kind.bpp == 1 ? packDark(theirs) : theirs));
    }
    // 6 kinds x 2 sizes x 4 compressions x 8 tile shapes = 384 tiled files, confirming that tiffcp
    // tiled every one it was asked to.
    EXPECT_EQ(tiled, 6 * 2 * 4 * 8);
    // A tile whose data run past the end of the file is an error, not a blank part.
    for (const char* v :
         {"bw_72x50_t16x16_none", "bw_72x50_t48x48_lzw", "rgb_72x50_t16x16_none", "grey_64x48_t80x16_zip"}) {
        Bytes t = readFile(d + "v_" + v + ".tif");
        // The last tile now starts 4 bytes before the end of the file. Its stored byte count is
        // unchanged, so the tile's data would extend past the file's end.
        ASSERT_TRUE(moveLastTile(t, uint32_t(t.size() - 4))) << v;
        EXPECT_EQ(decodeBytes(t).code, QXIC_E_CODEC_ERROR) << v;
    }
}

// tiffcp given the same file twice writes one file of two directories, so the count is 2.
TEST(QxicTiff, PagesAreCounted)
{
    TempDir dir;
    Context ctx = makeContext();
    Bytes grey = pattern(6, 4, 8);
    ASSERT_EQ(qxic_read_raw_image(ctx.get(), 6, 4, 8, "raw", grey.data(), grey.size()), 0);
    ASSERT_EQ(qxic_write_image_file(ctx.get(), "tiff", dir.file("a.tif").c_str()), 0);
    ASSERT_EQ(run("tiffcp " + dir.file("a.tif") + " " + dir.file("a.tif") + " " + dir.file("two.tif")), 0);
    Bytes two = readFile(dir.file("two.tif"));
    qxic_codec_io_t io{two.data(), two.size(), nullptr};
    EXPECT_EQ(qxic_tiff_get_image_count(&io), 2);
    // Six bytes are fewer than the 8-byte TIFF header, so the first directory offset cannot be
    // read and the count drops to 0.
    io.size = 6;
    EXPECT_EQ(qxic_tiff_get_image_count(&io), 0);
}

// For each of the three depths, the written file must show 300 dpi to tiffinfo and to this codec's
// reader, and its pixels must round-trip both through the codec and through ImageMagick.
TEST(QxicTiff, WrittenFilesCarryTheirResolution)
{
    TempDir dir;
    for (int bpp : {1, 8, 24}) {
        Context ctx = makeContext();
        Bytes src = pattern(12, 5, bpp);
        ASSERT_EQ(qxic_read_raw_image(ctx.get(), 12, 5, bpp, "raw", src.data(), src.size()), 0);
        ASSERT_EQ(qxic_set_resolution(ctx.get(), 300), 0);
        const std::string path = dir.file("w.tif");
        ASSERT_EQ(qxic_write_image_file(ctx.get(), "tif", path.c_str()), 0);
        std::string info;
        ASSERT_EQ(run("tiffinfo " + path + " 2>&1", &info), 0);
        EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;
        Context back = makeContext();
        ASSERT_EQ(qxic_read_image_file(back.get(), path.c_str()), 0);
        EXPECT_EQ(qxic_get_resolution(back.get()), 300);
        // Scale unit 1 goes with the inch-based "pixels/inch" that tiffinfo printed above, and
        // both pixel scales equal the 300 set.
        EXPECT_EQ(qxic_get_scale_units(back.get()), 1);
        EXPECT_EQ(qxic_get_horizontal_pixel_scale(back.get()), 300);
        EXPECT_EQ(qxic_get_vertical_pixel_scale(back.get()), 300);
        EXPECT_EQ(qxic_get_bpp(back.get()), bpp);
        EXPECT_EQ(pixels(back.get()), src) << bpp;
        // ImageMagick reads the same pixels (a 1-bit image's black is 0 there).
        std::string out;
        // ImageMagick writes 8-bit samples to stdout: RGB for the colour case and grey for the
        // others. The 1-bit case is then packed so it can be compared with the codec's source
        // bits.
        ASSERT_EQ(run("convert " + path + (bpp == 24 ? " -depth 8 rgb:-" : " -depth 8 gray:-"), &out), 0);
        Bytes theirs(out.begin(), out.end());
        if (bpp == 1) theirs = packDark(theirs);
        EXPECT_EQ(theirs, src) << bpp;
    }
}

// The 16-bit grey file's depth is reported, but decoding it and converting its depth are both
// refused with the same error.
TEST(QxicTiff, UnsupportedDepthIsAnError)
{
    TempDir dir;
    ASSERT_EQ(python("import numpy as np; from PIL import Image\n"
                     "Image.fromarray((np.arange(20,dtype=np.uint16)*3000).reshape(4,5)).save('" +
                     dir.file("g16.tif") + "')"),
              0);
    Context ctx = makeContext();
    ASSERT_EQ(qxic_read_image_file(ctx.get(), dir.file("g16.tif").c_str()), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 16);
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE);
    EXPECT_EQ(qxic_change_bpp(ctx.get(), 8), QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE);
    // A header without a directory.
    const unsigned char broken[] = {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0};
    // The read itself succeeds, so the header is only parsed later. Width is queried so that parse
    // runs and records the error read on the next line.
    ASSERT_EQ(qxic_read_image(ctx.get(), broken, sizeof broken), 0);
    qxic_get_width(ctx.get());
    EXPECT_EQ(qxic_get_last_error(ctx.get()), -1);
    EXPECT_EQ(qxic_decode(ctx.get()), -1);
}

namespace {

// An uncompressed YCbCr TIFF of w x h pixels (multiples of 16) with 2 x 2 chroma
// subsampling, written through libtiff: each 2 x 2 block stores its four Y samples,
// then one Cb and one Cr (half the bytes of full samples). The samples repeat every
// 16 x 16 pixels.
bool writeYCbCr22(const std::string& path, uint32_t w, uint32_t h)
{
    // Every strip written is the same buffer, because the sample pattern repeats every 16 pixels
    // in both directions. So w and h must be multiples of 16, and any rows past the last full
    // strip are never written.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    const uint32_t rows_per_strip = 16;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Sixteen rows per strip hold eight rows of 2 x 2 blocks, one full repeat of the pattern
    // vertically.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    Bytes strip;
    // The strip has 6 bytes per block and w/2 blocks per block row, over 8 block rows. A width of
    // 16 gives 8 x 8 x 6 = 384 bytes, half of the 768 bytes full samples would take.
    for (uint32_t top = 0; top < rows_per_strip; top += 2)
        for (uint32_t left = 0; left < w; left += 2) {
            // bx and by wrap every 8 blocks, which is 16 pixels, so the strip for any width
            // repeats the 16 x 16 pattern.
            const uint32_t bx = (left / 2) % 8, by = (top / 2) % 8;
            // The four luma samples rise by 5 across the block. The largest is 40 + 140 + 21 + 15
            // = 216, which stays inside a byte.
            for (uint32_t k = 0; k < 4; ++k) strip.push_back(uint8_t(40 + 20 * bx + 3 * by + 5 * k));
            // Cb ranges from 98 to 161 and Cr from 99 to 148, so neither wraps around in uint8_t.
            strip.push_back(uint8_t(128 + 9 * bx - 30));
            strip.push_back(uint8_t(128 - 7 * by + 20));
        }
    bool ok = true;
    for (uint32_t s = 0; s < h / rows_per_strip; ++s)
        ok = ok && TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size());
    TIFFClose(t);
    return ok;
}

}  // namespace

// The small file fixes the reference. The large one must decode to that reference repeated, pixel
// for pixel, proving its size was bounded by the stored samples and not refused.
TEST(QxicTiff, SubsampledYCbCrIsBoundedByItsStoredBytes)
{
    // 16 x 16 reads as libtiff's RGBA reading gives it (tiff2rgba, read by Pillow).
    // 4736 x 4736 holds 33.6 MB of samples, 67.3 MB as full samples (above the
    // 64 MiB that any image may take untested): its stored bytes are what its
    // uncompressed strips must hold, and they do. It reads as the small one tiled.
    TempDir dir;
    ASSERT_TRUE(writeYCbCr22(dir.file("small.tif"), 16, 16));
    ASSERT_EQ(run("tiff2rgba -c none " + dir.file("small.tif") + " " + dir.file("rgba.tif")), 0);
    ASSERT_EQ(python("from PIL import Image; Image.open('" + dir.file("rgba.tif") + "').convert('RGB').save('" +
                     dir.file("ref.ppm") + "')"),
              0);
    const Bytes ppm = readFile(dir.file("ref.ppm"));
    ASSERT_GE(ppm.size(), 16u * 16 * 3);
    // The last 768 bytes of the PPM are its 16 x 16 RGB body. Taking them from the end skips the
    // header without parsing it.
    const Bytes reference(ppm.end() - 16 * 16 * 3, ppm.end());
    const Decoded small = decodeFile(dir.file("small.tif"));
    ASSERT_EQ(small.code, 0);
    EXPECT_EQ(small.bpp, 24);
    EXPECT_EQ(small.pixels, reference);

    // 4736 = 296 x 16. 4736 x 4736 x 1.5 = 33,646,464 stored bytes, while x 3 = 67,292,928, just
    // above 64 MiB = 67,108,864.
    const uint32_t side = 4736;
    ASSERT_TRUE(writeYCbCr22(dir.file("large.tif"), side, side));
    const Decoded large = decodeFile(dir.file("large.tif"));
    ASSERT_EQ(large.code, 0);
    ASSERT_EQ(large.pixels.size(), size_t(side) * side * 3);
    size_t wrong = 0;
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                wrong += large.pixels[(size_t(y) * side + x) * 3 + c] != reference[((y % 16) * 16 + x % 16) * 3 + c];
    EXPECT_EQ(wrong, 0u);
}

// 300 dpi is stored in pHYs as 11811 pixels per metre, which is 300 / 0.0254 truncated. Reading it
// back gives 11811 x 0.0254 = 299.9994, reported as 299, in unit 2. The pixel scale is 11811 / 100
// = 118 per centimetre.
TEST(QxicPng, ResolutionAndPngcheck)
{
    TempDir dir;
    for (int bpp : {1, 8, 24}) {
        Context ctx = makeContext();
        Bytes src = pattern(11, 6, bpp);
        ASSERT_EQ(qxic_read_raw_image(ctx.get(), 11, 6, bpp, "raw", src.data(), src.size()), 0);
        ASSERT_EQ(qxic_set_resolution(ctx.get(), 300), 0);
        const std::string path = dir.file("w.png");
        ASSERT_EQ(qxic_write_image_file(ctx.get(), "png", path.c_str()), 0);
        std::string check;
        EXPECT_EQ(run("pngcheck -v " + path + " 2>&1", &check), 0) << check;
        EXPECT_NE(check.find("11811x11811 pixels/meter"), std::string::npos) << check;
        Context back = makeContext();
        ASSERT_EQ(qxic_read_image_file(back.get(), path.c_str()), 0);
        EXPECT_EQ(qxic_get_resolution(back.get()), 299);
        EXPECT_EQ(qxic_get_scale_units(back.get()), 2);
        EXPECT_EQ(qxic_get_horizontal_pixel_scale(back.get()), 118);
        EXPECT_EQ(qxic_get_bpp(back.get()), bpp);
        EXPECT_EQ(pixels(back.get()), src) << bpp;
        // Pillow shows black pixels of a 1-bit image as 0.
        std::string out;
        // Pillow converts RGB files to RGB and all others to L. Its 1-bit result is then packed
        // like the codec's bits.
        ASSERT_EQ(python("from PIL import Image; import sys; im=Image.open('" + path +
                             "'); "
                             "sys.stdout.buffer.write(im.convert('RGB' if im.mode=='RGB' else 'L').tobytes())",
                         &out),
                  0);
        Bytes theirs(out.begin(), out.end());
        if (bpp == 1) theirs = packDark(theirs);
        EXPECT_EQ(theirs, src) << bpp;
    }
}

// Three files cover the main colour types: a two-entry black and white palette, a grey palette,
// and RGBA.
TEST(QxicPng, PalettesAndColourTypes)
{
    TempDir dir;
    const std::string d = dir.path() + "/";
    ASSERT_EQ(python("import numpy as np; from PIL import Image; d='" + d +
                     "'\n"
                     "a=(np.arange(40).reshape(5,8)%2).astype(np.uint8)\n"
                     "p=Image.fromarray(a,'P'); p.putpalette([0,0,0,255,255,255]); p.save(d+'p1.png',bits=1)\n"
                     "p8=Image.fromarray((np.arange(40).reshape(5,8)*6).astype(np.uint8),'L').convert('P'); "
                     "p8.save(d+'p8.png')\n"
                     "open(d+'p8.raw','wb').write(p8.convert('RGB').tobytes())\n"
                     "q=Image.fromarray((np.arange(120).reshape(5,8,3)*2).astype(np.uint8),'RGB').convert('RGBA'); "
                     "q.save(d+'rgba.png')\n"
                     "open(d+'rgba.raw','wb').write(q.convert('RGB').tobytes())\n"),
              0);
    Decoded p1 = decodeFile(d + "p1.png");
    ASSERT_EQ(p1.code, 0);
    EXPECT_EQ(p1.bpp, 1);
    // Index 0 is black: every other pixel, starting with the first, is set.
    EXPECT_EQ(p1.pixels, Bytes(5, 0xAA));
    Decoded p8 = decodeFile(d + "p8.png");
    ASSERT_EQ(p8.code, 0);
    EXPECT_EQ(p8.bpp, 8);
    Bytes p8rgb = readFile(d + "p8.raw");
    ASSERT_EQ(p8.pixels.size() * 3, p8rgb.size());
    // p8's palette is grey, so the codec keeps 8 bits. Each output byte must equal the red channel
    // of Pillow's RGB conversion.
    for (size_t i = 0; i < p8.pixels.size(); ++i) EXPECT_EQ(p8.pixels[i], p8rgb[3 * i]);
    Decoded rgba = decodeFile(d + "rgba.png");
    ASSERT_EQ(rgba.code, 0);
    EXPECT_EQ(rgba.bpp, 24);
    // The RGBA file decodes to 24 bits. Its expected bytes are Pillow's RGB conversion, with alpha
    // simply dropped.
    EXPECT_EQ(rgba.pixels, readFile(d + "rgba.raw"));
}

TEST(QxicPng, ColourPalettesDecodeToTheirColours)
{
    // Palettes of colour entries at every bit depth (one with transparency) give
    // 24-bit colour equal to Pillow's; grey palettes stay 8-bit grey (1 bit for
    // a two-level one of bit depth 1), and the reported depth matches.
    TempDir dir;
    const std::string d = dir.path() + "/";
    // At each depth n = 2^bits, the palette entries are distinct, non-grey colours made from the
    // entry index. ct is the 8-bit file with entries 0 and 1 given transparency 0 and 128.
    ASSERT_EQ(python("import numpy as np; from PIL import Image; d='" + d +
                     "'\n"
                     "y,x=np.mgrid[0:7,0:13]\n"
                     "for bits in (1,2,4,8):\n"
                     "  n=1<<bits; idx=((x*3+y*5)%n).astype(np.uint8)\n"
                     "  pal=[(i*37)%256 if c==0 else (i*91+40)%256 if c==1 else 255-(i*13)%256 for i in range(n) for c "
                     "in range(3)]\n"
                     "  p=Image.fromarray(idx,'P'); p.putpalette(pal); p.save(d+'c%d.png'%bits,bits=bits)\n"
                     "  open(d+'c%d.raw'%bits,'wb').write(Image.open(d+'c%d.png'%bits).convert('RGB').tobytes())\n"
                     "t=Image.open(d+'c8.png'); t.info['transparency']=bytes([0,128]+[255]*254); t.save(d+'ct.png')\n"
                     "open(d+'ct.raw','wb').write(Image.open(d+'ct.png').convert('RGBA').convert('RGB').tobytes())\n"
                     "g=Image.fromarray(((x*19+y*7)%256).astype(np.uint8),'L').convert('P'); g.save(d+'g8.png')\n"
                     "open(d+'g8.raw','wb').write(g.convert('L').tobytes())\n"),
              0);
    std::string check;
    // pngcheck must find the tRNS chunk in ct.png, confirming the transparency really was written.
    ASSERT_EQ(run("pngcheck -v " + d + "ct.png", &check), 0);
    ASSERT_NE(check.find("tRNS"), std::string::npos) << check;
    for (const char* name : {"c1", "c2", "c4", "c8", "ct", "g8"}) {
        Decoded ours = decodeFile(d + name + ".png");
        ASSERT_EQ(ours.code, 0) << name;
        EXPECT_EQ(ours.width, 13);
        EXPECT_EQ(ours.height, 7);
        // Only g8, whose palette is grey, stays 8-bit. Every colour palette, including ct, becomes
        // 24-bit.
        EXPECT_EQ(ours.bpp, name[0] == 'g' ? 8 : 24) << name;
        EXPECT_TRUE(ours.pixels == readFile(d + name + ".raw")) << name;
    }
}

TEST(QxicPng, TransparencyIsDroppedAtEveryDepth)
{
    // Files written chunk by chunk (Pillow writes no 1-bit grey PNG with a tRNS key):
    // grey of 1, 2, 4 and 8 bits, colour and palettes, each with a tRNS chunk, the
    // 1-bit grey one with a bKGD chunk too (as PngSuite's ftbbn0g01). pngcheck
    // passes them; each decodes to Pillow's pixels without their transparency, at
    // the depth the codec reports for the same file without tRNS.
    TempDir dir;
    const std::string d = dir.path() + "/";
    // The script packs samples MSB first at the given depth, pads each row to a byte, and prefixes
    // filter type 0. It writes IHDR, the extra chunks, one IDAT and IEND, each with its CRC, then
    // saves Pillow's conversion as the .raw reference.
    const std::string script = R"(
import struct, warnings, zlib
warnings.simplefilter('ignore')
from PIL import Image
def chunk(t, data): return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data))
def png(name, w, h, bits, ctype, sample, extra):
  spp = {0: 1, 2: 3, 3: 1}[ctype]
  rows = b''
  for y in range(h):
    acc = 0; n = 0; row = bytearray()
    for x in range(w):
      for c in range(spp):
        acc = acc << bits | sample(x, y, c); n += bits
        while n >= 8: n -= 8; row.append(acc >> n & 255)
    if n: row.append(acc << (8 - n) & 255)
    rows += b'\0' + bytes(row)
  f = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, bits, ctype, 0, 0, 0))
  for t, data in extra: f += chunk(t, data)
  f += chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
  open(d + name + '.png', 'wb').write(f)
  im = Image.open(d + name + '.png')
  open(d + name + '.raw', 'wb').write(im.convert('RGB' if ctype == 2 or name == 'p2' else 'L').tobytes())
def grey(bits): return lambda x, y, c: (x * 3 + y * 5) % (1 << bits)
png('g1', 32, 32, 1, 0, grey(1), [(b'bKGD', b'\0\0'), (b'tRNS', b'\0\0')])
png('g1w', 13, 7, 1, 0, grey(1), [(b'tRNS', b'\0\1')])
png('g2', 13, 7, 2, 0, grey(2), [(b'tRNS', b'\0\3')])
png('g4', 13, 7, 4, 0, grey(4), [(b'tRNS', b'\0\7')])
png('g8', 13, 7, 8, 0, lambda x, y, c: x * 19 + y * 7, [(b'tRNS', b'\0\x13')])
png('rgb', 13, 7, 8, 2, lambda x, y, c: (x * 19, y * 36, x * y * 5 % 256)[c], [(b'tRNS', b'\0\x13\0\0\0\0')])
png('p1', 13, 7, 1, 3, grey(1), [(b'PLTE', b'\0\0\0\xff\xff\xff'), (b'tRNS', b'\0')])
png('p2', 13, 7, 2, 3, grey(2), [(b'PLTE', bytes(range(12))), (b'tRNS', b'\0\x80')])
)";
    // The script uses d as a global, so d is prepended as its own assignment line.
    ASSERT_EQ(python("d='" + d + "'" + script), 0);
    struct Case {
        const char* name;
        int bpp;
    } cases[] = {{"g1", 1}, {"g1w", 1}, {"g2", 8}, {"g4", 8}, {"g8", 8}, {"rgb", 24}, {"p1", 1}, {"p2", 24}};
    for (const Case& c : cases) {
        const std::string file = d + c.name + ".png";
        std::string check;
        EXPECT_EQ(run("pngcheck -v " + file + " 2>&1", &check), 0) << check;
        EXPECT_NE(check.find("tRNS"), std::string::npos) << check;
        Decoded ours = decodeFile(file);
        ASSERT_EQ(ours.code, 0) << c.name;
        EXPECT_EQ(ours.bpp, c.bpp) << c.name;
        Bytes theirs = readFile(d + c.name + ".raw");
        // Pillow's L output for the 1-bit cases is packed so it lines up with the codec's bit
        // output.
        if (c.bpp == 1) theirs = packDark(theirs);
        EXPECT_TRUE(ours.pixels == theirs) << c.name;
    }
}

// 3 sizes x 5 kinds x 2 interlace settings give 30 comparisons. The 1 x 1 and 3 x 2 images leave
// some Adam7 passes without pixels.
TEST(QxicPng, InterlacedAndSixteenBitFilesDecodeLikePngtopnm)
{
    // netpbm's pnmtopng writes grey, colour and palette files (few colours), of 8
    // and 16 bits, plain and Adam7-interlaced, at sizes that leave passes empty;
    // pngtopnm (libpng) reads them back as the reference (16-bit samples: their high
    // byte, as the codec's 8-bit output keeps).
    TempDir dir;
    const std::string d = dir.path() + "/";
    // The 16-bit sources are the 8-bit values times 257, so their high byte equals the 8-bit
    // value. The palette kind keeps only 64-level steps, so pnmtopng sees few colours.
    ASSERT_EQ(python("import numpy as np; d='" + d +
                     "'\n"
                     "for w,h in ((13,9),(3,2),(1,1)):\n"
                     "  y,x=np.mgrid[0:h,0:w]\n"
                     "  g=(x*19+y*7)%256; c=np.dstack([x*20,y*28,(x*y*3)%256])%256\n"
                     "  for name,a,magic in (('g',g,b'P5'),('c',c,b'P6'),('p',(c//64)*64,b'P6')):\n"
                     "    for bits in (8,16):\n"
                     "      v=a*257 if bits==16 else a\n"
                     "      t='>u2' if bits==16 else 'u1'; m=b'65535' if bits==16 else b'255'\n"
                     "      open(d+'%s%d_%dx%d.pnm'%(name,bits,w,h),'wb').write(magic+b'\\n%d %d\\n'%(w,h)+m+b'\\n'+"
                     "np.asarray(v,dtype=t).tobytes())\n"),
              0);
    // compared counts the finished comparisons, so a loop cut short by a failure shows as fewer
    // than 30.
    int compared = 0;
    for (const char* size : {"13x9", "3x2", "1x1"})
        for (const char* kind : {"g8", "g16", "c8", "c16", "p8"})
            for (const char* interlace : {"", "-interlace "}) {
                // Every combination reuses t.png and t.pnm, overwriting the previous ones.
                const std::string source = d + kind + "_" + size + ".pnm", png = d + "t.png", back = d + "t.pnm";
                SCOPED_TRACE(std::string(kind) + " " + size + " " + interlace);
                ASSERT_EQ(run("pnmtopng " + std::string(interlace) + source + " > " + png + " 2>/dev/null"), 0);
                std::string check;
                ASSERT_EQ(run("pngcheck -v " + png, &check), 0) << check;
                // pngcheck prints "interlaced" for Adam7 and "non-interlaced" otherwise. The test
                // for "interlaced" alone must exclude the latter, since it contains the former.
                EXPECT_EQ(
                    check.find("interlaced") != std::string::npos && check.find("non-interlaced") == std::string::npos,
                    *interlace != 0)
                    << check;
                ASSERT_EQ(run("pngtopnm " + png + " > " + back + " 2>/dev/null"), 0);
                // Both sides as RGB: the reference's bitmap, grey or colour body (after
                // its header); ours of 1, 8 or 24 bits.
                const Bytes pnm = readFile(back);
                std::vector<std::string> fields;
                size_t at = 0;
                // P4 has only magic, width and height. The other formats add a maxval, so 3 or 4
                // header tokens are read. The first iteration always runs because fields is empty.
                while (at < pnm.size() && fields.size() < (fields.empty() || fields[0] != "P4" ? 4u : 3u)) {
                    while (at < pnm.size() && std::isspace(pnm[at])) ++at;
                    const size_t begin = at;
                    while (at < pnm.size() && !std::isspace(pnm[at])) ++at;
                    fields.emplace_back(pnm.begin() + long(begin), pnm.begin() + long(at));
                }
                ASSERT_GE(fields.size(), 3u);
                const int width = std::stoi(fields[1]), height = std::stoi(fields[2]);
                Bytes reference;
                // After the header, at points to the single whitespace byte, so the body starts at
                // at + 1. Each P4 row is padded to whole bytes: a width of 13 gives 2 bytes per
                // row, and x = 9 reads byte 1 at shift 6.
                if (fields[0] == "P4") {  // bitmap rows padded to bytes, 1 black
                    const int row = (width + 7) / 8;
                    for (int y = 0; y < height; ++y)
                        for (int x = 0; x < width; ++x)
                            reference.insert(reference.end(), 3,
                                             (pnm[at + 1 + size_t(y * row + x / 8)] >> (7 - x % 8)) & 1 ? 0 : 255);
                } else {
                    const bool grey = fields[0] == "P5";
                    // Netpbm stores 16-bit samples big-endian, so stepping by 2 from the body
                    // start reads only the high byte. This is the 8 bits the codec keeps.
                    const size_t step = std::stoi(fields[3]) > 255 ? 2 : 1;  // 16-bit samples: the high byte
                    // Grey samples are tripled so that grey and colour references share one RGB
                    // layout.
                    for (size_t i = at + 1; i < pnm.size(); i += step)
                        for (int k = 0; k < (grey ? 3 : 1); ++k) reference.push_back(pnm[i]);
                }
                const Decoded ours = decodeFile(png);
                ASSERT_EQ(ours.code, 0);
                Bytes rgb;
                // The codec's pixels are expanded to RGB the same way. The 1-bit case indexes bits
                // continuously across the whole image, MSB first, with a set bit as black.
                for (int i = 0; i < ours.width * ours.height; ++i)
                    for (int k = 0; k < 3; ++k) {
                        if (ours.bpp == 24) rgb.push_back(ours.pixels[size_t(i) * 3 + size_t(k)]);
                        if (ours.bpp == 8) rgb.push_back(ours.pixels[size_t(i)]);
                        if (ours.bpp == 1) rgb.push_back((ours.pixels[size_t(i) / 8] >> (7 - i % 8)) & 1 ? 0 : 255);
                    }
                EXPECT_TRUE(rgb == reference);
                ++compared;
            }
    EXPECT_EQ(compared, 30);
}

TEST(QxicPng, PhysicalDensityIsRead)
{
    TempDir dir;
    // A density of 299.9994 dpi is what 11811 pixels per metre converts to, so Pillow stores
    // exactly 11811. The codec reads 299 dpi and 118 per centimetre, as in the write test.
    ASSERT_EQ(python("from PIL import Image; Image.new('L',(3,2)).save('" + dir.file("d.png") +
                     "', dpi=(299.9994,299.9994))"),
              0);
    std::string check;
    ASSERT_EQ(run("pngcheck -v " + dir.file("d.png"), &check), 0);
    ASSERT_NE(check.find("11811x11811"), std::string::npos) << check;
    Context ctx = makeContext();
    ASSERT_EQ(qxic_read_image_file(ctx.get(), dir.file("d.png").c_str()), 0);
    EXPECT_EQ(qxic_get_resolution(ctx.get()), 299);
    EXPECT_EQ(qxic_get_vertical_pixel_scale(ctx.get()), 118);
    // This is the PNG signature followed by an IHDR length and type but no IHDR data or CRC. No
    // codec accepts it, and the read fails at once.
    Bytes junk = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    EXPECT_EQ(qxic_read_image(ctx.get(), junk.data(), junk.size()), QXIC_E_NO_CODEC_FOUND_FOR_DECODING);
}

// For each photo, Pillow's mode decides the expected depth. '1' is 1-bit; L, LA or an all-grey
// palette is 8-bit; anything else is 24-bit RGB.
TEST(QxicRealImages, PhotosDecodeLikePillow)
{
    // Photos shipped by Debian packages: dlib's example faces (JPEG) and skimage's
    // samples (PNG, JPEG, 16-bit TIFF). Pillow decodes them through the same libraries.
    const std::string faces = "/usr/share/doc/libdlib19.1/examples/faces/";
    const std::string samples = "/usr/lib/python3/dist-packages/skimage/data/";
    TempDir dir;
    for (const std::string& path :
         {faces + "2008_001009.jpg", faces + "Tom_Cruise_avp_2014_4.jpg", samples + "astronaut.png",
          samples + "camera.png", samples + "coffee.png", samples + "horse.png", samples + "hubble_deep_field.jpg"}) {
        Decoded ours = decodeFile(path);
        ASSERT_EQ(ours.code, 0) << path;
        std::string mode;
        // The script prints the mode it chose, then the width and height, on stdout. It writes the
        // pixels converted to that mode, with 1-bit as L, into ref.raw.
        ASSERT_EQ(
            python("from PIL import Image; im=Image.open('" + path +
                       "')\n"
                       "m='1' if im.mode=='1' else ('L' if im.mode in ('L','LA') or (im.mode=='P' and "
                       "all(c[0]==c[1]==c[2] for c in [im.getpalette()[i:i+3] for i in "
                       "range(0,len(im.getpalette()),3)])) else 'RGB')\n"
                       "open('" +
                       dir.file("ref.raw") +
                       "','wb').write(im.convert('L' if m=='1' else m).tobytes()); print(m, im.size[0], im.size[1])",
                   &mode),
            0)
            << path;
        Bytes reference = readFile(dir.file("ref.raw"));
        // rfind at position 0 tests whether the printed line starts with "1", meaning a bilevel
        // image. Its L bytes are then packed like the codec's bits.
        if (mode.rfind("1", 0) == 0) reference = packDark(reference);
        std::istringstream fields(mode);
        std::string m;
        int w = 0, h = 0;
        fields >> m >> w >> h;
        EXPECT_EQ(ours.width, w) << path;
        EXPECT_EQ(ours.height, h) << path;
        EXPECT_EQ(ours.bpp, m == "RGB" ? 24 : m == "L" ? 8 : 1) << path;
        EXPECT_TRUE(ours.pixels == reference) << path;
    }
    // 16-bit samples are reported, then refused.
    Context ctx = makeContext();
    // The 16-bit TIFF is still read far enough to report its depth. Only the decode is refused.
    ASSERT_EQ(qxic_read_image_file(ctx.get(), (samples + "chessboard_GRAY_U16.tif").c_str()), 0);
    EXPECT_EQ(qxic_get_bpp(ctx.get()), 16);
    EXPECT_EQ(qxic_decode(ctx.get()), QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE);
}
