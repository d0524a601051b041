// ICC input profiles of JP2 colour boxes and TIFF files (restricted input
// profiles of ISO/IEC 15444-1 Annex I: matrix/TRC and grey TRC).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "j2k/Jp2.h"
#include "j2k/core/Arrays.h"

namespace qxj2k {

namespace {

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// sRGB encoding of a linear value in 0..1.
double srgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.4166666666666667) - 0.055; }

// Curve value (0..65535) at table index i of N for a 'curv' of n entries.
double curve_at(const uint8_t* entries, uint32_t n, uint64_t i, uint64_t N)
{
    if (n == 0) return N > 1 ? 65535.0 * static_cast<double>(i) / static_cast<double>(N - 1) : 0;
    if (n == 1) {
        double gamma = be16(entries) / 256.0;
        return N > 1 ? 65535.0 * std::pow(static_cast<double>(i) / static_cast<double>(N - 1), gamma) : 0;
    }
    if (n > N) return be16(entries + 2 * static_cast<uint64_t>(std::floor(static_cast<double>(n) * i / N)));
    // Points t placed at floor(t N / (n - 1)), linear between them, plus 0.5.
    uint32_t t = 0;
    while (t + 1 < n && static_cast<uint64_t>(std::floor(static_cast<double>(t + 1) * N / (n - 1))) <= i) ++t;
    if (t + 1 >= n) return be16(entries + 2 * (n - 1)) + 0.5;
    const double x0 = std::floor(static_cast<double>(t) * N / (n - 1));
    const double x1 = std::floor(static_cast<double>(t + 1) * N / (n - 1));
    const double y0 = be16(entries + 2 * t), y1 = be16(entries + 2 * (t + 1));
    return y0 + (y1 - y0) * (static_cast<double>(i) - x0) / std::max(1.0, x1 - x0) + 0.5;
}

// Colorants (PCS XYZ under D50, one row a colorant) that a matrix/TRC profile can
// mean: finite; no luminance below that of the imaginary primaries in use (ACES
// AP0's blue, about -0.07); no component beyond 2 in magnitude (twice the white's);
// and summing to within 0.3 of the D50 white in X, Y and Z (colorants left
// unadapted, summing to D65, still pass: Little CMS converts them as given, and so
// do we). Anything else (a scanner profile with colorants of zero and -32768, say)
// describes no colour space, and applying it would paint the picture one colour.
bool colorants_possible(const double xyz[3][3])
{
    static const double kWhite[3] = {0.9642, 1.0, 0.8249};
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) {
            const double v = xyz[k][c];
            if (!std::isfinite(v) || std::fabs(v) > 2.0) return false;
            sum += v;
        }
        if (std::fabs(sum - kWhite[c]) > 0.3) return false;
    }
    for (int k = 0; k < 3; ++k)
        if (xyz[k][1] < -0.1) return false;
    return true;
}

void free_tables(j2k_env* env, j2k_colour* c)
{
    if (c->icc_curves) SafeFreeInternal(env, c->icc_curves);
    c->icc_curves = nullptr;
    c->icc_curve_entries = 0;
}

void free_grey_table(j2k_env* env, j2k_colour* c)
{
    if (c->palette) SafeFreeInternal(env, c->palette);
    c->palette = nullptr;
    if (c->palette_depths) SafeFreeInternal(env, c->palette_depths);
    c->palette_depths = nullptr;
    c->palette_wide = 0;
}

}  // namespace

void read_ICC_Profile(j2k_env* env, j2k_image* record, const uint8_t* profile, uint64_t length, uint8_t depth)
{
    if (!profile || length < 4) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
    const int32_t size = static_cast<int32_t>(be32(profile));
    if (size < 0 || static_cast<uint64_t>(size) > length) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
    j2k_colour& c = record->colour;
    c.icc_unusable = 1;
    if (length < 132) {
        // Too short for a tag table: kept, and the image decoded without it.
        auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(length)));
        std::memcpy(copy, profile, static_cast<size_t>(length));
        if (c.icc_profile) SafeFreeInternal(env, c.icc_profile);
        c.icc_profile = copy;
        c.icc_length = length;
        return;
    }
    const uint32_t count = be32(profile + 128);
    auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(length)));
    std::memcpy(copy, profile, static_cast<size_t>(length));
    if (c.icc_profile) SafeFreeInternal(env, c.icc_profile);
    c.icc_profile = copy;
    c.icc_length = length;
    if ((length - 128) / 12 < count) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
    const int bits = depth & 31;
    // Tables of 2^bits entries; depth values of 21 bits or more (31 among them)
    // build no table content.
    const bool tables = bits > 0 && bits <= 20;
    const uint64_t N = uint64_t(1) << bits;
    bool curve_table = false;
    unsigned curves = 0, colorants = 0, grey = 0;  // bit k: the curve or colorant of column k was read
    double xyz[3][3] = {};                         // the colorants read, one row a colorant
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* tag = profile + 132 + 12 * static_cast<uint64_t>(k);
        const uint32_t sig = be32(tag), offset = be32(tag + 4), tag_size = be32(tag + 8);
        if (offset > length) ErrorExit(env, QX_J2K_E_BAD_ICC_PROFILE);
        const uint64_t end = static_cast<uint64_t>(offset) + tag_size;
        if (end > length) continue;  // data past the profile are never read
        const uint8_t* data = profile + offset;
        const char first = static_cast<char>(sig >> 24);
        const int column = first == 'r' ? 0 : first == 'g' ? 1 : 2;
        if (sig == jp2_type("rTRC") || sig == jp2_type("gTRC") || sig == jp2_type("bTRC")) {
            if (tag_size < 12 || be32(data) != jp2_type("curv")) continue;
            const uint32_t n = be32(data + 8);
            if (12 + 2 * static_cast<uint64_t>(n) > tag_size) continue;
            if (!curve_table) {
                free_tables(env, &c);
                if (tables) {
                    c.icc_curves =
                        static_cast<float*>(SafeCallocInternal(env, static_cast<size_t>(N) * 3 * sizeof(float)));
                    c.icc_curve_entries = static_cast<uint32_t>(N);
                }
                curve_table = true;
            }
            curves |= 1u << column;
            if (!tables) continue;
            auto* t = c.icc_curves;
            for (uint64_t i = 0; i < N; ++i) t[3 * i + column] = static_cast<float>(curve_at(data + 12, n, i, N));
        } else if (sig == jp2_type("rXYZ") || sig == jp2_type("gXYZ") || sig == jp2_type("bXYZ")) {
            // Colorants of another tag type are not read (nor by Little CMS).
            if (tag_size < 20 || be32(data) != jp2_type("XYZ ")) continue;
            colorants |= 1u << column;
            const double X = static_cast<int32_t>(be32(data + 8)) / 65536.0;
            const double Y = static_cast<int32_t>(be32(data + 12)) / 65536.0;
            const double Z = static_cast<int32_t>(be32(data + 16)) / 65536.0;
            xyz[column][0] = X, xyz[column][1] = Y, xyz[column][2] = Z;
            if (!c.colorant_matrix)
                c.colorant_matrix = reinterpret_cast<float**>(Alloc2DInternal(env, 3, 3, sizeof(float), 1));
            c.colorant_matrix[column][0] = static_cast<float>(3.1337 * X - 1.6173 * Y - 0.4907 * Z);
            c.colorant_matrix[column][1] = static_cast<float>(-0.9785 * X + 1.9162 * Y + 0.0334 * Z);
            c.colorant_matrix[column][2] = static_cast<float>(0.0720 * X - 0.2290 * Y + 1.4056 * Z);
        } else if (sig == jp2_type("kTRC")) {
            if (tag_size < 12 || be32(data) != jp2_type("curv")) continue;
            const uint32_t n = be32(data + 8);
            if (12 + 2 * static_cast<uint64_t>(n) > tag_size) continue;
            free_tables(env, &c);
            free_grey_table(env, &c);
            curve_table = false;
            curves = 0;
            grey = 1;
            c.palette_entries = static_cast<uint32_t>(N);
            c.palette_columns = 1;
            if (!tables) continue;
            const bool wide = depth > 8;  // a signed depth byte always is
            c.palette_wide = wide ? 1 : 0;
            c.palette = SafeCallocInternal(env, static_cast<size_t>(N) * (wide ? 2 : 1));
            for (uint64_t i = 0; i < N; ++i) {
                // Linear value of the curve, then the sRGB encoding scaled to the depth.
                const double linear = curve_at(data + 12, n, i, N) / 65535.0;
                const double v =
                    std::floor(srgb(std::min(1.0, std::max(0.0, linear))) * static_cast<double>(N - 1) + 0.5);
                if (wide)
                    static_cast<uint16_t*>(c.palette)[i] = static_cast<uint16_t>(v);
                else
                    static_cast<uint8_t*>(c.palette)[i] = static_cast<uint8_t>(v);
            }
        }
    }
    // A colour conversion needs all three curves and colorants that can be; a
    // partial one is not applied (a column without its curve would read zeros), nor
    // one of impossible colorants: the samples then come as coded.
    if (curves == 7 && colorants == 7 && c.icc_curves && c.colorant_matrix && colorants_possible(xyz)) {
        c.icc_unusable = 0;
    } else if (grey && c.palette) {
        c.icc_unusable = 0;
    } else if (curves) {
        free_tables(env, &c);
    }
}

}  // namespace qxj2k
