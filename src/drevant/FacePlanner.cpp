// The construction geometry planner: from the face's head rectangle and eyes
// (in the scaled canvas frame) and six constraint windows, the size of the
// constructed image and the height of its eye line. It never changes the face.
#include "drevant/Face.h"
#include "drevant/MetricRange.h"
#include "shapes/FacePoints.h"

#include <algorithm>
#include <cmath>

namespace Quelix {
namespace DrevantApi {

namespace {

// A failed plan carries its code and -1 for width, height and ratio, whereas a successful plan
// carries code 0.
GeometryPlan Fail(int code) { return GeometryPlan{code, -1, -1, -1.0}; }

bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }

}  // namespace

GeometryPlan Face::CalculateOptimalGeometricValues(CvSize canvas, MetricRange acc, MetricRange ab, MetricRange wr,
                                                   MetricRange hr, MetricRange r9, MetricRange r5) const
{
    const double Wsz = canvas.width, Hsz = canvas.height;
    const Rect<int> head = MakeHeadRect();
    const double CC = head.width, DD = head.height, top = head.y, chinY = head.y + head.height;
    const Point2D eye = EyeMidpoint();
    // Eye coordinates are truncated to whole pixels. e is the eye's depth below the head top, and
    // c is the rest of the head height below the eye.
    const double eyeX = std::trunc(eye.x), eyeY = std::trunc(eye.y);
    const double e = eyeY - top, c = DD - e;
    if (CC <= 0 || DD <= 0 || Wsz <= 0 || Hsz <= 0) return Fail(QX_DREVANT_E_CONSTRUCT_FAILED);

    const double accMin = acc.GetMinimum(), accMax = acc.GetMaximum(), accPref = acc.pref;
    const double abMin = ab.GetMinimum(), abMax = ab.GetMaximum(), abPref = ab.pref;
    const double r9Min = r9.GetMinimum(), r9Max = r9.GetMaximum();
    const double r5Min = r5.GetMinimum(), r5Max = r5.GetMaximum(), r5Pref = r5.pref;
    const double wrMin = wr.GetMinimum(), wrMax = wr.GetMaximum();
    const double hrMin = hr.GetMinimum(), hrMax = hr.GetMaximum();
    (void)accPref;

    // lower(h) = (h - eyeY)/h and upper(h) = (Hsz - eyeY)/h are the least and greatest share below
    // the eye line of a cut of height h placed at the canvas top or bottom, with h first raised to
    // chinY or Hsz - top. For example, Hsz 600, eyeY 250, top 150, chinY 400 and h 400 give 0.375
    // and 350/450, about 0.778.
    const auto lower = [&](double h) { return 1 - eyeY / std::max(h, chinY); };
    const auto upper = [&](double h) { return (Hsz - eyeY) / std::max(h, Hsz - top); };

    // Step A: limits.
    if (DD / Hsz > r9Max) return Fail(QX_DREVANT_E_HEADHEIGHT_TO_IMAGEHEIGHT_UNCORRECTABLE_WITHOUT_PADDING);
    if (Wsz / CC < accMin) return Fail(QX_DREVANT_E_IMAGEWIDTH_TO_HEADWIDTH_UNCORRECTABLE_WITHOUT_PADDING);
    // The head width times the smallest width ratio is padded by 2% unless the window is a single
    // point, then raised to wr's minimum. For example, CC 200 and accMin 1.3 give 260, then 265.
    double minW = std::ceil(accMin * CC);
    if (!acc.IsHardConstrained()) minW = std::trunc(minW * 1.02);
    if (IsSet(wr.min)) minW = std::trunc(std::max(minW, wrMin));
    if (minW <= 0 || minW / CC > accMax) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO);
    // Height is derived the same way from the largest head-height ratio; for example, DD 300 and
    // r9Max 0.75 give 400, then 408.
    double minH = std::ceil(DD / r9Max);
    if (!r9.IsHardConstrained()) minH = std::trunc(minH * 1.02);
    if (IsSet(hr.min)) minH = std::trunc(std::max(minH, hrMin));
    if (minH <= 0) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEHEIGHT_RATIO);
    if (DD / minH < r9Min) return Fail(QX_DREVANT_E_FACE_CENTER_UNCORRECTABLE_WITHOUT_PADDING);
    // m is the room on the narrower side of the eye, so a width of 2m can be centred on the eye
    // midpoint; for example, Wsz 800 and eyeX 300 allow at most 600.
    const double m = std::min(eyeX, std::trunc(Wsz - eyeX));
    double maxW = std::trunc(std::min(2 * m, accMax * CC));
    if (minW > maxW) return Fail(QX_DREVANT_E_FACE_CENTER_UNCORRECTABLE_WITHOUT_PADDING);
    if (IsSet(wr.max)) {
        maxW = std::trunc(std::min(maxW, wrMax));
        if (minW > maxW) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO);
    }
    const double r = r5Max;
    // t is a height lower bound from r5's maximum. For example, r 0.6, DD 300, e 120 and r9Max at
    // most 1 give t = 0 / 0.6 + 300 = 300.
    const double t = ((1 - r) * DD - e) / r + DD - (std::max(1.0, r9Max) - 1) * hrMin;
    const double minH2 = std::trunc(std::max(t, minH));
    // The 0.05 floor keeps DD / r9Min finite when r9's minimum is zero or unset (-999); for
    // example, DD 300 and r9Min 0.5 cap the height at 600.
    double maxH = std::trunc(std::min(DD / std::max(0.05, r9Min), Hsz));
    if (IsSet(hr.max)) maxH = std::trunc(std::min(maxH, hrMax));
    if (maxH < minH2) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO);

    double W, H, lo, up;
    if (ab.IsFullyUnconstrained()) {
        // Step B1: free aspect.
        if (wrMax < minW && wrMin > maxW) return Fail(QX_DREVANT_E_INCONSISTENT_CONSTRAINTS);
        if (hrMax < minH2 && hrMin > maxH) return Fail(QX_DREVANT_E_INCONSISTENT_CONSTRAINTS);
        if (Within(r5Pref, lower(minH2), upper(minH2))) {
            lo = lower(minH2);
            up = upper(minH2);
        } else if (Within(lower(maxH), r5Min, r5Max) && lower(maxH) <= upper(maxH)) {
            lo = lower(maxH);
            up = upper(maxH);
        } else {
            return Fail(QX_DREVANT_E_INVALID_EYE_AXIS_LOCATION);
        }
        W = maxW;
        H = minH2;
    } else {
        // Step B2: constrained aspect.
        const double a0 = Hsz / Wsz;
        // The width walks down and the height up when the canvas is flatter than abMin or the r5
        // window is empty or a single point. Otherwise the width walks up and the height down.
        const bool upwards = a0 < abMin || r5Max <= r5Min;
        // Without a positive minimum aspect the cap has no meaning and is skipped.
        if (r5Max >= r5Min && Within(a0, abMin, abMax) && IsSet(ab.min) && abMin > 0)
            maxW = std::trunc(std::min(maxW, Hsz / abMin));
        if (maxW < minW || maxW < 1) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO);
        if (upwards) {
            if (minH2 / maxW > abMax) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEHEIGHT_RATIO);
            W = maxW;
            double h = minH2;
            lo = lower(minH2);
            up = upper(minH2);
            bool grow = true, first = true, changed = true;
            // Each round stops at abPref. Otherwise it takes a pixel off W (not below minW) and
            // adds one to h (not above maxH) while lower and upper still meet the r5 window,
            // ending when neither changes. For example, W 500, h 600 and abPref 1.25 give 1.2,
            // then W 499 and h 601.
            for (;;) {
                if (!first && !changed) break;
                first = false;
                if (h / W >= abPref) break;
                const double W1 = W > minW ? W - 1 : W;
                if (h / W1 >= abPref) {
                    W = W1;
                    break;
                }
                changed = W1 != W;
                W = W1;
                if (grow) {
                    const double h2 = h < maxH ? h + 1 : h;
                    lo = lower(h2);
                    up = upper(h2);
                    if (lo > r5Max || up < r5Min)
                        grow = false;
                    else {
                        changed = changed || h2 != h;
                        h = h2;
                    }
                }
            }
            H = h;
        } else {
            if (maxH / minW < abMin) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEHEIGHT_RATIO);
            double w = minW, h = maxH;
            lo = lower(maxH);
            up = upper(maxH);
            int err = 0;
            bool shrink = true;
            double fbW = 0, fbH = 0;
            // When the head touches the canvas top or bottom, a failure is reported on the eye
            // axis; otherwise it is reported on the head-height ratio.
            const int code = (chinY != Hsz && top != 0) ? QX_DREVANT_E_INVALID_HEADHEIGHT_TO_IMAGEHEIGHT_RATIO
                                                        : QX_DREVANT_E_INVALID_EYE_AXIS_LOCATION;
            bool finished = false, fallback = false;
            // Mirror of the upward walk: w grows toward maxW and h shrinks toward minH until h/w
            // reaches abPref. fbW and fbH remember values seen within abMax and stand in when
            // abPref is never reached, and the guard caps the rounds at ten million.
            for (int guard = 0; guard < 10000000; ++guard) {
                if (h / w <= abPref) {
                    finished = true;
                    break;
                }
                if (h / w <= abMax) fbW = w;
                const double w2 = w < maxW ? w + 1 : w;
                if (h / w2 <= abPref) {
                    w = w2;
                    finished = true;
                    break;
                }
                if (h / w2 <= abMax) fbH = h;
                bool hChanged = false;
                if (shrink) {
                    const double h2 = h > minH ? h - 1 : h;
                    lo = lower(h2);
                    up = upper(h2);
                    if (lo > r5Max || up < r5Min) {
                        shrink = false;
                        err = code;
                    } else {
                        hChanged = h2 != h;
                        h = h2;
                    }
                }
                const bool go = w < maxW || hChanged;
                w = w2;
                if (!go) break;
            }
            if (!finished && fbW >= 1 && fbH > 0) {
                w = fbW;
                h = fbH;
                fallback = true;
            }
            if (!fallback && err != 0) return Fail(err);
            W = w;
            H = h;
        }
    }

    // Step C: plan completion.
    if (!Within(DD / H, r9Min, r9Max)) {
        // If the head-height ratio left its window, the tallest height r9Min allows is tried. For
        // example, DD 300, r9Min 0.5, eyeY 250 and abMax 1.5 give H2 600, q about 0.583 and W2
        // 401, kept only if q, W2/CC and the canvas size all allow it.
        const double H2 = std::trunc(DD / r9Min + 0.5);
        const double q = (H2 - eyeY) / H2;
        if (H2 > 0 && Within(q, r5Min, r5Max)) {
            const double W2 = std::trunc(H2 / abMax + 1.0);
            // A cut larger than the canvas could not be made.
            if (Within(W2 / CC, accMin, accMax) && W2 <= Wsz && H2 <= Hsz) {
                W = W2;
                H = H2;
                lo = chinY < H2 ? 1 - eyeY / H2 : c / H2;
                up = top + H2 > Hsz ? (Hsz - eyeY) / H2 : 1 - e / H2;
            }
        }
    }
    // The ratio is r5Pref when reachable, otherwise the nearer end of the reachable window; for
    // example, lo 0.4, up 0.55 and r5Pref 0.6 give 0.55.
    lo = std::max(lo, r5Min);
    up = std::min(up, r5Max);
    double ratio;
    if (Within(r5Pref, lo, up))
        ratio = r5Pref;
    else if (r5Pref < lo)
        ratio = lo;
    else
        ratio = up;
    if (W < 1 || H < 1) return Fail(QX_DREVANT_E_INCONSISTENT_IMAGEWIDTH_RATIO);
    return GeometryPlan{0, int(W), int(H), ratio};
}

}  // namespace DrevantApi
}  // namespace Quelix
