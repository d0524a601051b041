// Region-of-interest JPEG 2000 output of constructed images: the head ellipse
// coded first (ROI shift), two quality layers in layer-resolution-component-
// position order, and a search over the quantiser bin-width scale and the
// size target until the compression of the head (the first layer) and of the
// rest, and the file size, meet the profile. Each search step runs the whole
// JPEG 2000 encoder; a second coder handle reads each result back to count the
// bytes of the first layer.
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"

#include "qx_j2k.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace DrevantApi {

namespace {

constexpr int kJp2 = 74;

// The two coder handles of one search, destroyed with it.
struct Coder {
    qx_j2k_t* encoder = nullptr;
    qx_j2k_t* probe = nullptr;
    uint8_t* output = nullptr;
    ~Coder()
    {
        if (encoder && output) qx_j2k_free(encoder, output);
        if (encoder) qx_j2k_destroy(encoder);
        if (probe) qx_j2k_destroy(probe);
    }
};

// A coder call that failed: the search ends without bytes.
struct CoderFailed {};

void Check(int status)
{
    if (status != 0) throw CoderFailed();
}

}  // namespace

Quelix::ByteVectorPtr Drevant::CompressJ2KROI(const SharedIplImage& image, CvRect head, const MetricRange& fileSize,
                                              const MetricRange& foreground, const MetricRange& background, int& size,
                                              double& foregroundRatio, double& backgroundRatio)
{
    auto result = boost::make_shared<Quelix::ByteVector>();
    Coder coder;
    if (qx_j2k_create(&coder.encoder) != 0 || qx_j2k_create(&coder.probe) != 0)
        throw DrevantException(QX_DREVANT_E_CONSTRUCT_FAILED, "No JPEG 2000 coder could be created.");
    const int W = image->width, H = image->height, C = image->nChannels;

    const double min57 = fileSize.GetMinimum(), max57 = fileSize.GetMaximum(), pref57 = fileSize.pref;
    const double min59 = foreground.GetMinimum(), max59 = foreground.GetMaximum(), pref59 = foreground.pref;
    const double max60 = background.GetMaximum();

    const float ew = std::trunc(float(head.width) * 0.78f), eh = std::trunc(float(head.height) * 0.78f);
    const float Nf = std::trunc(float(M_PI) * ew * eh * float(C) * 0.25f);
    const float Nb = float(double(W) * H * C) - Nf;
    const double S0 = std::trunc(Nf / max59 + Nb / max60);
    double T = std::min(S0, std::trunc(pref57));
    if (T < std::trunc(min57)) T = std::trunc(min57);

    double windowMax = max59, windowMin = min59;
    if (windowMax - windowMin > 1) {
        windowMax = std::min(windowMax, pref59);
        windowMin = std::max(windowMin, windowMax - 1);
    }
    const auto inWindow = [&](double v) { return v >= windowMin && v <= windowMax; };
    const auto in59 = [&](double v) { return v >= min59 && v <= max59; };
    const auto in57 = [&](double v) { return v >= min57 && v <= max57; };

    uint64_t L = 0, L0 = 0;
    float fg = 0, bg = 0;
    bool encoded = false;
    const auto finish = [&](bool ok) {
        if (encoded) {
            size = int(L);
            foregroundRatio = fg;
            backgroundRatio = bg;
        }
        if (ok && coder.output != nullptr) result->assign(coder.output, coder.output + L);
        return ok ? result : Quelix::ByteVectorPtr();
    };

    try {
        Check(qx_j2k_set_input_image_raw(coder.encoder, reinterpret_cast<const uint8_t*>(image->imageData), uint64_t(H),
                                         uint64_t(W), uint64_t(C), 8 * C, 1));
        Check(qx_j2k_set_output_type(coder.encoder, kJp2));
        Check(qx_j2k_set_output_j2k_coding_predictor_offset(coder.encoder, -1));
        Check(qx_j2k_set_output_j2k_layers(coder.encoder, 2));
        Check(qx_j2k_set_output_j2k_layer_size(coder.encoder, 0, 1));
        Check(qx_j2k_set_output_j2k_progression_order(coder.encoder, 0));
        const int ex = int(std::trunc(head.width * 0.5)) + head.x - int(std::trunc(ew * 0.5f));
        const int ey = int(std::trunc(head.height * 0.5)) + head.y - int(std::trunc(eh * 0.5f));
        Check(qx_j2k_set_output_j2k_roi_add_shape(coder.encoder, 1, ex, ey, int(ew), int(eh)));

        const auto encode = [&](double t, double s) {
            Check(qx_j2k_set_output_j2k_layer_rd_slope(coder.encoder, 0, -1));
            Check(qx_j2k_set_output_j2k_layer_rd_slope(coder.encoder, 1, -1));
            Check(qx_j2k_set_output_j2k_filesize(coder.encoder, uint32_t(std::max(0.0, t))));
            Check(qx_j2k_set_output_j2k_quantization_binwidth_scale(coder.encoder, float(s)));
            if (coder.output != nullptr) qx_j2k_free(coder.encoder, coder.output);
            coder.output = nullptr;
            uint64_t length = 0;
            Check(qx_j2k_get_output_image(coder.encoder, &coder.output, &length));
            L = length;
            encoded = true;
            Check(qx_j2k_set_input_image_type(coder.probe, kJp2, coder.output, length));
            uint64_t first = 0;
            Check(qx_j2k_get_input_j2k_progression_byte_count(coder.probe, 2, &first));
            L0 = first;
            fg = Nf / float(L0);
            bg = Nb / float(L - L0);
        };

        // Phase 1: the head's compression into its window.
        float s = 1.7f, d = 0;
        for (int k = 0;;) {
            // A foreground ratio more than twice the preferred one would make
            // the step's factor zero or negative (a scale the coder refuses):
            // the scale then shrinks in proportion to the ratios instead.
            const float factor = (d + 100) / 100;
            s = factor > 0 ? s * factor : s * float(pref59 / fg);
            encode(T, s);
            if (!inWindow(fg) && k <= 14) {
                d = float((pref59 - fg) / pref59 * 100);
                ++k;
                if (min57 * 0.5 <= double(L0)) continue;
            }
            break;
        }
        if (!in59(fg)) return finish(false);

        // Phase 2: the file size under its limit. A limit below one byte is
        // taken as one byte.
        const double U = std::max(1.0, std::min(pref57, std::trunc(max57 - Nb / max60)));
        double t = T;
        double scale = s;
        if (double(L) > U) {
            double s2 = s, fa = fg;
            bool left = false;
            double st = s2;
            for (int pass = 0; pass < 16; ++pass) {
                const double dd = (U - double(L)) / U * 100;
                const double factor = dd < -2.5 ? (100 - dd) / 100 : 1.025;
                st = s2 * factor;
                encode(T, st);
                if (!in59(fg)) {
                    left = true;
                    break;
                }
                s2 = st;
                fa = fg;
            }
            if (left) {
                if (fg > max59) {
                    const double m = max59 - fa - 0.5;
                    if (m > 0.5) s2 = s2 + m * (st - s2) / (fg - fa);
                } else if (fg < min59 && double(L) < U && double(L) >= min57) {
                    s2 = st;
                }
                encode(T, s2);
                scale = s2;
            }
            if (!in57(double(L))) return finish(false);
        } else {
            bool stopped = false;
            for (int pass = 0; pass < 16; ++pass) {
                const double next = std::trunc(float(((U - double(L)) / U * 100 + 100) / 100 * t));
                encode(next, s);
                if (double(L) >= U || !in59(fg)) {
                    encode(t, s);
                    stopped = true;
                    break;
                }
                t = next;
            }
            if (!stopped) t = T;
        }

        // Phase 3: more bytes for the background while its compression is too high.
        if (bg > max60) {
            const double gap = std::trunc(max57) - t;
            if (gap >= 501) {
                double step = std::trunc((max57 - t) / 11);
                int passes = 0;
                bool run = true;
                if (step > 499)
                    passes = 10;
                else if (gap < 1000) {
                    encode(t, scale);
                    run = false;
                } else {
                    step = 500;
                    passes = int(gap) / 500 - 1;
                }
                if (run) {
                    bool broke = false;
                    while (passes-- > 0) {
                        encode(t + step, scale);
                        if (!in57(double(L)) || !in59(fg)) {
                            encode(t, scale);
                            broke = true;
                            break;
                        }
                        t += step;
                        if (!(bg >= max60)) break;
                    }
                    if (!broke) encode(t, scale);
                }
            }
        }
        const bool ok = !(bg > max60) && in57(double(L));
        return finish(ok);
    } catch (const CoderFailed&) {
        return finish(false);
    }
}

}  // namespace DrevantApi
}  // namespace Quelix
