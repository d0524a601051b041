/*
 * Finds faces with MLH cascades. findObjects runs the face cascade over a grey image that may
 * first be rescaled, preprocessed and padded at its borders, then searches for each eye and the
 * mouth in sub-rectangles placed inside each face box, and keeps faces where at least one eye is
 * found. The eye-guided searches skip the face cascade and build face boxes from eye and mouth
 * hits using fixed geometric rules. All state lives in CLASS_details: the owned cascades, reusable
 * hit sequences, integral images and the result list read through getObject. The face, left-eye
 * and right-eye cascades must be set before findObjects. parseFF_FastMLH builds a finder from XML
 * attributes and then from cascade child elements.
 */
#include "vuzadozuru/FF_FastMLH.h"
#include "vuzadozuru/FinderCommon.h"

#include "features/ImageTransformers.h"
#include "features/Require.h"
#include "image/FlipRotateScale.h"
#include "image/Image.h"
#include "image/ImageCanvas.h"
#include "image/ImageCopy.h"
#include "image/ImageFilters.h"
#include "image/ImageGetData.h"
#include "image/ImageRegion.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/FaceFinderElements.h"
#include "core/XMLIterator.h"
#include "features/ModuleHandles.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "vuzadozuru/Obfuscation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <climits>
#include <cfloat>

namespace {
// Rounds half up towards positive infinity: 2.5 gives 3 and -2.5 gives -2.
inline int roundi(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// Owns one CD object sequence. clear uses the same release call as the destructor, and the holder
// is then filled again by the next detection into it.
struct Sequence {
    CD_ObjectSequence s;
    Sequence() { CD_CreateObjectSequence(&s); }
    ~Sequence() { CD_ReleaseObjectSequence(&s); }
    void clear() { CD_ReleaseObjectSequence(&s); }
};

// Integral images of one 8-bit image, released with the holder.
struct Integrals {
    // image is a header built over the source's own pixels, so only sum and sqsum are freed by
    // release. The source image must stay alive for as long as the integrals are attached to a
    // cascade.
    CD_Image image{}, sum{}, sqsum{};
    bool ready = false;
    void compute(const Image& img)
    {
        release();
        // The header borrows the source buffer, and step is set to the real stride so padded rows
        // are walked correctly.
        CD_CreateImagePtr(&image, img.getWidth(), img.getHeight(), 1,
                          const_cast<void*>(ImageGetData::getData<void>(img.getFormat(), img.getIplImage())));
        image.step = img.getStride();
        // release runs first, so computing again frees the previous sums rather than overwriting
        // them.
        CD_ComputeIntegralImages(&image, &sum, &sqsum);
        ready = true;
    }
    // A cascade attached here refers to these images, so it must be attached again after they are
    // released or recomputed.
    void attach(CD_MLH_Cascade* c) const { CD_SetImagesForMLH_Cascade(c, &image, &sum, &sqsum); }
    void release()
    {
        // The ready flag lets both release and the destructor call this more than once without
        // freeing twice.
        if (!ready) return;
        CD_ReleaseImage(&sum);
        CD_ReleaseImage(&sqsum);
        ready = false;
    }
    ~Integrals() { release(); }
};

// Accepts only valid 8-bit images with 1 or 3 channels. Anything else throws through
// FEATURE_REQUIRE before any search state changes.
void requireSearchable(const Image& image)
{
    FEATURE_REQUIRE(image.isValid() && image.getFormat() == Image::FORMAT_8U,
                    "FF_FastMLH - findFaces: invalid image format");
    FEATURE_REQUIRE(image.getChannelCount() == 1 || image.getChannelCount() == 3,
                    "FF_FastMLH - findFaces: invalid number of channels");
}
}  // namespace

// The private state shared by every search method, the part-search helpers and the free geometric
// rule functions below.
struct FF_FastMLH::CLASS_details {
    // Reusable buffers: grey holds colour conversions, rescaled holds the useScaling copy and
    // canvas holds the enlarged copy. A reference returned by source() stays valid only until the
    // next conversion.
    AutoIObjectPtr<Image> grey{Image::create()}, rescaled{Image::create()}, canvas{Image::create()};
    AutoIObjectPtr<IImageTransformer> preprocessing;
    Integrals working;
    // Cascades owned by this object. The matching has flags tell the destructor and setCascade
    // which slots hold a cascade that must be released.
    CD_MLH_Cascade face{}, leftEye{}, rightEye{}, mouth{};
    bool hasFace = false, hasLeft = false, hasRight = false, hasMouth = false;
    // faceHits holds raw face hits. The part sequences are emptied by clearParts. pairHits and
    // pairTopHits hold the two-eye search of DetectBothEyesScaled.
    Sequence faceHits, leftHits, rightHits, mouthHits, pairHits, pairTopHits;
    // Modes 4 and 5 make findObjectsUseEyeDetector take the two-eye path instead of the part
    // searches.
    FACE_DETECTION_MODE mode = 0;
    ObjectArray<FacePoints> faces;
    // When true, detectScaled derives each part region from the face rectangle through partRect.
    // When false, it searches the given rectangle as is.
    bool faceRectFlag = true;
    // Set to the reduction ratio of the last two-eye search.
    double pairRatio = 1.0;

    bool useScaling = false, useEnlarging = false;
    // Border padding as fractions of the working image: with 0.1 on a 320-pixel-wide image, 32
    // pixels are added in total, 16 on each side.
    double enlargeW = 0.1, enlargeH = 0.1;
    // A maxFaceSize of 0 caps nothing, because the scaled search then computes a maximum of 0,
    // which findObjects treats as no limit.
    uint32_t minFaceSize = 48, maxFaceSize = 0, minNeighbours = 2;
    float faceScale = 1.2f, subSample = 1.0f, eyeScale = 1.2f, mouthScale = 1.2f;
    // Part regions as {x offset, y offset, width factor, height factor}, all relative to the face
    // box. For a 100×100 face at (0,0), the left-eye region is (50,9) and 47×40 in size.
    double le[4] = {0.5, 0.09, 0.47, 0.4};
    double re[4] = {0.03, 0.09, 0.47, 0.4};
    double mo[4] = {0.1, 0.5, 0.8, 0.5};
    // The smallest part searched, as a fraction of the face width. For a 200-pixel face, 0.08
    // gives 16 pixels, raised to the cascade width if that is larger.
    double faceToEye = 0.08, faceToMouth = 0.25;

    // Frees the working integrals, then each loaded cascade.
    ~CLASS_details()
    {
        working.release();
        if (hasFace) CD_ReleaseMLH_Cascade(&face);
        if (hasLeft) CD_ReleaseMLH_Cascade(&leftEye);
        if (hasRight) CD_ReleaseMLH_Cascade(&rightEye);
        if (hasMouth) CD_ReleaseMLH_Cascade(&mouth);
    }

    // The grey image to search: the input or its grey conversion.
    const Image& source(const Image& image)
    {
        // Validation happens here, so every search rejects a bad image before it clears or changes
        // any results.
        requireSearchable(image);
        // A one-channel input is searched directly. A three-channel input is converted into the
        // shared grey buffer.
        if (image.getChannelCount() == 1) return image;
        Colour2Grey(*grey, image);
        return *grey;
    }

    // One axis of a part region: start = origin + offset x size; a start left of
    // (or above) 0 is cut off.
    static void partAxis(int origin, int size, double offset, double factor, int32_t& start, int32_t& length)
    {
        // Example: origin 10, size 100, offset -0.2 and factor 0.4 give s0 = -10, so start is 0
        // and the length is roundi(-10+40) = 30. With offset 0.5, start is 60 and the length is
        // 40.
        const double s0 = origin + offset * size;
        start = s0 > 0 ? roundi(s0) : 0;
        length = s0 > 0 ? roundi(factor * size) : roundi(s0 + factor * size);
    }

    // p[0] and p[1] are offsets and p[2] and p[3] are size factors, applied to the x and y axes of
    // f. Starts are clamped at 0, but the far edges are not clipped here.
    static void partRect(CD_RectangleInt& out, const CD_RectangleInt& f, const double p[4])
    {
        partAxis(f.x, f.width, p[0], p[2], out.x, out.width);
        partAxis(f.y, f.height, p[1], p[3], out.y, out.height);
    }

    // Runs `cascade` over the crop of `image` at `region` (first clipped to the
    // image, keeping `margin` pixels clear of its right and bottom edges). The
    // crop is reduced when minSize is at least twice the cascade's smaller window
    // side, so the cascade runs near its native size. Hits go to `list` in crop
    // coordinates; the result is the reduction ratio, 0 for an empty region.
    static double searchCrop(const Image& image, CD_RectangleInt& region, CD_MLH_Cascade& cascade, double minSize,
                             double scale, Sequence& list, int margin)
    {
        // region is clipped in place so that the caller maps crop coordinates back with the
        // rectangle that was really searched.
        const int W = static_cast<int>(image.getWidth()), H = static_cast<int>(image.getHeight());
        if (region.x < 0) {
            region.width += region.x;
            region.x = 0;
        }
        if (region.y < 0) {
            region.height += region.y;
            region.y = 0;
        }
        // margin keeps the region that many pixels short of the right and bottom edges. With W
        // 640, x 600, width 60 and margin 1, the width becomes 39.
        region.width = std::min(region.width, W - region.x - margin);
        region.height = std::min(region.height, H - region.y - margin);
        if (region.width < 1 || region.height < 1) return 0.0;
        AutoIObjectPtr<Image> crop(Image::create());
        CopyImageRegion(*crop, image, region.x, region.y, region.width, region.height);
        // Example: minSize 48 with a 24×24 cascade gives ratio 2. A 200×150 crop is then searched
        // at 100×75, with maxSize 150 reduced to 75 and minSize set to 24. A ratio of 1.5 leaves
        // the crop as it is and is reported as 1.
        const double c = std::min(cascade.width, cascade.height);
        double maxSize = std::min(region.width, region.height);
        double ratio = minSize / c;
        const Image* searched = crop.get();
        AutoIObjectPtr<Image> reduced(Image::create());
        if (ratio >= 2) {
            const int w = roundi(crop->getWidth() / ratio), h = roundi(crop->getHeight() / ratio);
            // A crop that would shrink below one pixel counts as an empty search.
            if (w < 1 || h < 1) return 0.0;
            reduced->recreate(w, h, Image::FORMAT_8U, 1);
            ScaleImage(*reduced, *crop);
            searched = reduced.get();
            maxSize = roundi(maxSize / ratio);
            minSize = c;
        } else {
            ratio = 1.0;
        }
        // These integrals are local, so the cascade is left attached to images that die on return.
        // That is why the other search paths attach again before they detect.
        Integrals integrals;
        integrals.compute(*searched);
        integrals.attach(&cascade);
        CD_RectangleInt all{0, 0, static_cast<int>(searched->getWidth()), static_cast<int>(searched->getHeight())};
        // Raw hits, with subsampling 1 and no neighbour grouping. The callers reduce them to a
        // middle, bottom or median point.
        CD_DetectMLH_Object(&cascade, &all, static_cast<uint32_t>(minSize), static_cast<uint32_t>(maxSize), scale, 1.0,
                            0, &list.s);
        // Callers multiply crop coordinates by this ratio and add the region origin.
        return ratio;
    }

    // Part search in a crop of `image`, reduced when the smallest part is at
    // least twice the cascade's window. Points come back in image coordinates.
    bool detectScaled(const Image& image, const CD_RectangleInt& rect, float scale, CD_MLH_Cascade& cascade,
                      const double params[4], double factor, float ownScale, Sequence& list, Point2D& point,
                      CD_RectangleInt* outRect, SequenceType type)
    {
        CD_RectangleInt region;
        if (faceRectFlag) {
            partRect(region, rect, params);
        } else {
            region = rect;
        }
        // The larger of the caller's step and the part's own step is used, so a caller's 0 falls
        // back to ownScale.
        const double s = std::max<double>(scale, ownScale);
        // Example: a face 300 wide with factor 0.08 gives 24. With a 20-pixel-wide cascade the
        // minimum is 24, and with a 30-pixel-wide one it is 30.
        const double minSize = std::floor(std::max(factor * rect.width, double(cascade.width)));
        const double ratio = searchCrop(image, region, cascade, minSize, s, list, 1);
        // Returns false when the clipped region is empty or nothing was hit. point and outRect are
        // then left untouched.
        if (ratio == 0.0) return false;
        if (list.s.count == 0) return false;
        double x, y;
        if (type == SEQUENCE_BOTTOM)
            CD_BottomPoint(&list.s, &x, &y);
        else
            CD_MiddlePoint(&list.s, &x, &y);
        // Maps back to image coordinates. A hit at x 30 in a crop reduced by 2 with region.x 100
        // lands at 160.
        point.x = x * ratio + region.x;
        point.y = y * ratio + region.y;
        // The median hit rectangle is mapped the same way as the point, with each term truncated
        // to int.
        if (outRect) {
            CD_RectangleInt m{0, 0, 0, 0};
            CD_MedianObject(&list.s, &m);
            outRect->width = static_cast<int>(m.width * ratio);
            outRect->height = static_cast<int>(m.height * ratio);
            outRect->x = region.x + static_cast<int>(m.x * ratio);
            outRect->y = region.y + static_cast<int>(m.y * ratio);
        }
        return true;
    }

    // Part search on the working image (its integral images attached).
    bool detectUnscaled(const CD_RectangleInt& face, float scale, CD_MLH_Cascade& cascade, const double params[4],
                        double factor, float ownScale, Sequence& list, Point2D& point)
    {
        // face is in working-image coordinates, including any rescaling and padding. partRect
        // already clamps starts at 0, so only the right and bottom edges need clipping.
        CD_RectangleInt region;
        partRect(region, face, params);
        const int W = static_cast<int>(working.image.width), H = static_cast<int>(working.image.height);
        region.width = std::min(region.width, W - region.x);
        region.height = std::min(region.height, H - region.y);
        if (region.width < 1 || region.height < 1) return false;
        const double s = std::max<double>(scale, ownScale);
        // The smallest part size follows the same rule as in detectScaled, without the floor. The
        // largest is the smaller side of the region.
        const uint32_t minSize = static_cast<uint32_t>(std::max(factor * face.width, double(cascade.width)));
        const uint32_t maxSize = static_cast<uint32_t>(std::min(region.width, region.height));
        // Attaching again points this part cascade at the working integrals, which other searches
        // may have replaced.
        working.attach(&cascade);
        CD_DetectMLH_Object(&cascade, &region, minSize, maxSize, s, 1.0, 0, &list.s);
        if (list.s.count == 0) return false;
        // The point is in working coordinates, and the caller removes the padding offsets.
        CD_MiddlePoint(&list.s, &point.x, &point.y);
        return true;
    }

    // Appends a new face holding only its two box corners and returns it so the caller can fill in
    // eye and mouth points.
    FacePoints* addFace(const Point2D& tl, const Point2D& br)
    {
        FacePoints* f = FacePoints::create();
        faces.add(f);
        (*f)[FacePoints::POINT_FACE_TOP_LEFT] = tl;
        (*f)[FacePoints::POINT_FACE_BOTTOM_RIGHT] = br;
        return f;
    }

    // Empties every part and pair sequence, but not faceHits, so hits from a previous candidate
    // never take part in the next one.
    void clearParts()
    {
        leftHits.clear();
        rightHits.clear();
        mouthHits.clear();
        pairHits.clear();
        pairTopHits.clear();
    }
};

// d is a raw owned pointer, deleted in the destructor. Copying the object would free it twice.
FF_FastMLH::FF_FastMLH() : d(new CLASS_details) {}
FF_FastMLH::~FF_FastMLH() { delete d; }

// Replaces all results with one face given by the caller. No search is run.
void FF_FastMLH::setFace(const Point2D& topLeft, const Point2D& bottomRight, const Point2D& leftEye,
                         const Point2D& rightEye)
{
    d->faces.clear();
    FacePoints* f = d->addFace(topLeft, bottomRight);
    (*f)[FacePoints::POINT_LEFT_EYE] = leftEye;
    (*f)[FacePoints::POINT_RIGHT_EYE] = rightEye;
}

void FF_FastMLH::setFaceDetectionMode(FACE_DETECTION_MODE mode) { d->mode = mode; }

// The threshold argument is ignored. Results replace the previous list, and faces with no eye
// found are dropped.
void FF_FastMLH::findObjects(const Image& image, uint32_t minSize, uint32_t maxSize, float scale, double)
{
    // The mouth cascade is optional, but the face and both eye cascades must have been set.
    FEATURE_REQUIRE(d->hasFace && d->hasLeft && d->hasRight, "FF_FastMLH - cascades not loaded");
    const Image& src = d->source(image);
    d->faces.clear();
    // Reset because the eye-mouth searches leave the flag false.
    d->faceRectFlag = true;
    const unsigned W = src.getWidth(), H = src.getHeight();

    // k is the factor applied to the source image, and face boxes are divided by k to map back.
    double k = 1.0;
    const Image* work = &src;
    if (d->useScaling) {
        // Example: a 24×24 cascade with minSize 0 and minFaceSize 48 gives k 0.5. A 640×480 image
        // is searched at 320×240 with minSize 24, so 48-pixel faces appear at the cascade's own
        // size.
        const double c = std::min(d->face.width, d->face.height);
        if (minSize == 0) minSize = d->minFaceSize;
        if (minSize == 0) minSize = static_cast<uint32_t>(c);
        k = c / minSize;
        // A given maxSize is scaled by k. Otherwise the minimum over the scaled width, height and
        // maxFaceSize is taken, and a maxFaceSize of 0 makes it 0.
        if (maxSize != 0)
            maxSize = static_cast<uint32_t>(k * maxSize);
        else
            maxSize = std::min({static_cast<uint32_t>(k * W), static_cast<uint32_t>(k * H),
                                static_cast<uint32_t>(k * d->maxFaceSize)});
        const unsigned w = static_cast<unsigned>(k * W), h = static_cast<unsigned>(k * H);
        // An image that would shrink below one pixel returns with the result list already emptied.
        if (w < 1 || h < 1) return;
        d->rescaled->recreate(w, h, Image::FORMAT_8U, 1);
        ScaleImage(*d->rescaled, src);
        work = d->rescaled.get();
        minSize = static_cast<uint32_t>(c);
    }
    // The preprocessing transformer may return nothing, in which case the rescaled or source image
    // is searched.
    AutoIObjectPtr<Image> preprocessed = applyPreprocessing(d->preprocessing.get(), *work);
    if (preprocessed) work = preprocessed.get();
    int xo = 0, yo = 0;
    // Pads with grey 127. With ew 32 the image sits 16 pixels in, and the face boxes are shifted
    // back by xo and yo below.
    if (d->useEnlarging) {
        const int ew = roundi(d->enlargeW * work->getWidth()), eh = roundi(d->enlargeH * work->getHeight());
        xo = ew / 2;
        yo = eh / 2;
        EnlargeImageCanvas(*d->canvas, *work, ew, eh, xo, yo, true, 127);
        work = d->canvas.get();
    }
    // The working integrals stay alive until the end of the method, because the unscaled part
    // searches reuse them.
    d->faceHits.clear();
    d->working.compute(*work);
    d->working.attach(&d->face);

    // Face detection.
    const uint32_t ww = work->getWidth(), wh = work->getHeight();
    CD_RectangleInt region{0, 0, static_cast<int>(ww), static_cast<int>(wh)};
    // A maxSize of 0 leaves the search capped only by the smaller image side.
    uint32_t maxS = std::min(ww, wh);
    if (maxSize != 0) maxS = std::min(maxS, maxSize);
    // A scale of 0 uses faceScale, and any step below 1.05 is raised to 1.05.
    const double s = std::max<double>(scale == 0 ? d->faceScale : scale, 1.05);
    // In the scaled path minSize is already the cascade size. Otherwise a 0 falls back to
    // minFaceSize.
    CD_DetectMLH_Object(&d->face, &region, minSize == 0 ? d->minFaceSize : minSize, maxS, s, d->subSample,
                        d->minNeighbours, &d->faceHits.s);

    // Candidates: with neighbours, only the innermost rectangle of a nested chain.
    std::vector<CD_ObjectInfo> hits(d->faceHits.s.count);
    // Example with grouping on: after A(0,0,100,100), hit B(10,10,50,50) lies inside A and
    // replaces it. A later C(0,0,120,120) contains B and is dropped. Only the first related
    // candidate is checked.
    CD_SequenceToArray(&d->faceHits.s, hits.data());
    std::vector<CD_RectangleInt> candidates;
    for (const CD_ObjectInfo& h : hits) {
        const CD_RectangleInt& r = h.rect;
        if (d->minNeighbours == 0) {
            candidates.push_back(r);
            continue;
        }
        bool related = false;
        for (CD_RectangleInt& k2 : candidates) {
            const bool kInsideHit =
                k2.x >= r.x && k2.y >= r.y && k2.x + k2.width <= r.x + r.width && k2.y + k2.height <= r.y + r.height;
            const bool hitInsideK =
                r.x >= k2.x && r.y >= k2.y && r.x + r.width <= k2.x + k2.width && r.y + r.height <= k2.y + k2.height;
            if (kInsideHit) {
                related = true;
                break;
            }
            if (hitInsideK) {
                k2 = r;
                related = true;
                break;
            }
        }
        if (!related) candidates.push_back(r);
    }

    for (const CD_RectangleInt& cand : candidates) {
        d->clearParts();
        // Maps back to source coordinates. cand.x 40 with xo 16 and k 0.5 gives 48.
        CD_RectangleInt f{static_cast<int>((cand.x - xo) / k), static_cast<int>((cand.y - yo) / k),
                          static_cast<int>(cand.width / k), static_cast<int>(cand.height / k)};
        Point2D le, re, mo;
        bool hasLe, hasRe, hasMo = false;
        // The parts are searched at their own scales: the face search's step
        // decides how finely faces are looked for, not whether an eye is found
        // (at the caller's 1.15 an eye that 1.1 finds could be missed, and with it
        // the face).
        const float partScale = 0.0f;
        // With scaling, parts are searched in the unpadded source grey image inside f. Without
        // scaling, they are searched in the working image inside cand, and the offsets are removed
        // afterwards.
        if (d->useScaling) {
            hasLe = d->detectScaled(src, f, partScale, d->leftEye, d->le, d->faceToEye, d->eyeScale, d->leftHits, le,
                                    nullptr, SEQUENCE_MIDDLE);
            hasRe = d->detectScaled(src, f, partScale, d->rightEye, d->re, d->faceToEye, d->eyeScale, d->rightHits, re,
                                    nullptr, SEQUENCE_MIDDLE);
            if (d->hasMouth) {
                CD_RectangleInt mr;
                hasMo = d->detectScaled(src, f, partScale, d->mouth, d->mo, d->faceToMouth, d->mouthScale, d->mouthHits,
                                        mo, &mr, SEQUENCE_MIDDLE);
            }
        } else {
            hasLe = d->detectUnscaled(cand, partScale, d->leftEye, d->le, d->faceToEye, d->eyeScale, d->leftHits, le);
            hasRe = d->detectUnscaled(cand, partScale, d->rightEye, d->re, d->faceToEye, d->eyeScale, d->rightHits, re);
            if (d->hasMouth)
                hasMo = d->detectUnscaled(cand, partScale, d->mouth, d->mo, d->faceToMouth, d->mouthScale, d->mouthHits,
                                          mo);
            // Subtracting the padding offsets turns working coordinates into source coordinates,
            // since k is 1 on this path.
            le.x = std::min(le.x - xo, double(W) - 1);
            le.y = std::max(le.y - yo, 0.0);
            re.x = std::max(re.x - xo, 0.0);
            re.y = std::max(re.y - yo, 0.0);
            mo.x = std::max(mo.x - xo, 0.0);
            mo.y = std::max(mo.y - yo, 0.0);
        }
        // A candidate needs at least one eye. The mouth only adds a point.
        if (!hasLe && !hasRe) continue;
        // The box comes from the mapped rectangle f, in source coordinates.
        FacePoints* fp =
            d->addFace(Point2D{double(f.x), double(f.y)}, Point2D{double(f.x + f.width), double(f.y + f.height)});
        if (hasLe) (*fp)[FacePoints::POINT_LEFT_EYE] = le;
        if (hasRe) (*fp)[FacePoints::POINT_RIGHT_EYE] = re;
        // setMouthFound marks that the mouth point was really detected.
        if (hasMo) {
            (*fp)[FacePoints::POINT_MOUTH] = mo;
            fp->setMouthFound(true);
        }
    }
    // The cascades still refer to these integrals. Each later search computes its own and attaches
    // them again before detecting.
    d->working.release();
}

namespace {
// The default search rectangle of the eye-guided searches.
CD_RectangleInt searchRect(const Rect<int>& r, unsigned W, unsigned H)
{
    // An all-zero rectangle means a default inset. For 640×480, m is 480, giving (48,72) with size
    // 544×336.
    if (r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0) {
        const double m = std::min(W, H);
        return CD_RectangleInt{static_cast<int>(0.1 * m), static_cast<int>(0.15 * m), static_cast<int>(W - 0.2 * m),
                               static_cast<int>(H - 0.3 * m)};
    }
    return CD_RectangleInt{r.x, r.y, r.width, r.height};
}

double dist(const Point2D& a, const Point2D& b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

// Finds both eyes with the left-eye cascade alone, over the whole region. The scale and
// sequence-type arguments are ignored, and the step is eyeScale, at least 1.01.
bool FF_FastMLH::DetectBothEyesScaled(const Image& source, const CD_RectangleInt& regionIn, float, Point2D& leftEye,
                                      Point2D& rightEye, CD_RectangleInt& leftRect, CD_RectangleInt& rightRect,
                                      SequenceType)
{
    CD_RectangleInt region = regionIn;
    CD_MLH_Cascade& cascade = d->leftEye;
    // A negative width counts as 0. A 544-wide region gives floor(43.52) = 43, unless the cascade
    // is wider.
    const double minSize = std::floor(std::max(d->faceToEye * std::max(region.width, 0), double(cascade.width)));
    const double ratio =
        CLASS_details::searchCrop(source, region, cascade, minSize, std::max(d->eyeScale, 1.01f), d->pairHits, 0);
    if (ratio == 0.0) return false;
    d->pairRatio = ratio;
    // The split tolerance below is 1% of this searched width.
    const int w = std::max(1, roundi(region.width / ratio));  // width of the searched image
    if (d->pairHits.s.count == 0) return false;
    Point2D a;
    // a is the middle point of all hits. The hits are split on either side of a.x, giving the
    // first estimates l1 and r1.
    CD_MiddlePoint(&d->pairHits.s, &a.x, &a.y);
    CD_RectangleInt median{0, 0, 0, 0};
    CD_MedianObject(&d->pairHits.s, &median);
    Point2D l1, r1;
    {
        Sequence right, left;
        CD_RightSequence(&right.s, &d->pairHits.s, a.x, 0.01 * w);
        CD_LeftSequence(&left.s, &d->pairHits.s, a.x, 0.01 * w);
        CD_MiddlePoint(&right.s, &l1.x, &l1.y);
        CD_MiddlePoint(&left.s, &r1.x, &r1.y);
    }
    // mouthLine lies one median hit height below the mean height of the two estimates. Only the
    // hits CD_TopSequence keeps against it go on.
    const double mouthLine = (l1.y + r1.y) / 2 + median.height;
    d->pairTopHits.clear();
    CD_TopSequence(&d->pairTopHits.s, &d->pairHits.s, mouthLine, 0.01 * region.height);
    CD_MedianObject(&d->pairTopHits.s, &median);
    // The final split uses the midpoint of the first estimates, not a. The sequence picked by
    // CD_RightSequence gives leftEye and the one picked by CD_LeftSequence gives rightEye.
    const double xMid = (l1.x + r1.x) / 2;
    d->rightHits.clear();
    d->leftHits.clear();
    CD_RightSequence(&d->rightHits.s, &d->pairTopHits.s, xMid, 0.01 * region.width);
    CD_LeftSequence(&d->leftHits.s, &d->pairTopHits.s, xMid, 0.01 * region.width);
    CD_MiddlePoint(&d->rightHits.s, &leftEye.x, &leftEye.y);
    CD_MiddlePoint(&d->leftHits.s, &rightEye.x, &rightEye.y);
    // Both eye rectangles are centred on their eye and take the median size of the kept hits.
    auto centred = [&](const Point2D& e) {
        return CD_RectangleInt{static_cast<int>(e.x - 0.5 * median.width), static_cast<int>(e.y - 0.5 * median.height),
                               median.width, median.height};
    };
    leftRect = centred(leftEye);
    rightRect = centred(rightEye);
    // Crop coordinates are multiplied by the ratio and offset by the clipped region origin, the
    // same way as in detectScaled.
    auto mapPoint = [&](Point2D& p) {
        p.x = ratio * p.x + region.x;
        p.y = ratio * p.y + region.y;
    };
    auto mapRect = [&](CD_RectangleInt& r) {
        r.width = static_cast<int>(r.width * ratio);
        r.height = static_cast<int>(r.height * ratio);
        r.x = region.x + static_cast<int>(r.x * ratio);
        r.y = region.y + static_cast<int>(r.y * ratio);
    };
    mapPoint(leftEye);
    mapPoint(rightEye);
    mapRect(leftRect);
    mapRect(rightRect);
    return true;
}

namespace {
// Clamps coordinates at the last pixel column or row. Lower bounds are clamped by the callers with
// std::max.
struct Geometry {
    double W, H;
    double clampX(double v) const { return std::min(v, W - 1); }
    double clampY(double v) const { return std::min(v, H - 1); }
};

const double kFifty = 0.8726646259971648;
}  // namespace

// The geometric face rules of the eye-guided searches.
namespace {
// Guesses eyes one mouth height above the mouth, 0.3 mouth widths to each side. For M (200,300)
// with a 60×30 mouth, e1 is (182,270) and e2 is (218,270), and the box runs from (164,252) to
// (236,309).
void mouthOnlyFace(FF_FastMLH::CLASS_details* d, const Geometry& g, const Point2D& M, const CD_RectangleInt& mr)
{
    const Point2D e1{M.x - 0.3 * mr.width, M.y - mr.height}, e2{M.x + 0.3 * mr.width, M.y - mr.height};
    FacePoints* f = d->addFace(Point2D{std::max(e1.x - 0.3 * mr.width, 0.0), std::max(e1.y - 0.3 * mr.width, 0.0)},
                               Point2D{g.clampX(e2.x + 0.3 * mr.width), g.clampY(M.y + 0.3 * mr.height)});
    (*f)[FacePoints::POINT_LEFT_EYE] = e2;
    (*f)[FacePoints::POINT_RIGHT_EYE] = e1;
}

// Used when the eyes found are too close to be two eyes. C is taken as one eye, and the other is
// placed at distance L from M by turning the direction from M to C by ±kFifty. This adds two
// faces, one for each side.
void rotatedFaces(FF_FastMLH::CLASS_details* d, const Geometry& g, const Point2D& le, const Point2D& re,
                  const Point2D& M)
{
    const Point2D C{(le.x + re.x) / 2, (le.y + re.y) / 2};
    const double L = (dist(le, M) + dist(re, M)) / 2;
    // The angle of the direction from M to C with y pointing up, so that M.y - L·sin(...) below
    // maps back to image rows.
    const double theta = std::atan2(M.y - C.y, C.x - M.x);
    const Point2D q1{std::max(M.x + L * std::cos(theta + kFifty), 0.0),
                     std::max(M.y - L * std::sin(theta + kFifty), 0.0)};
    // q1 lies on the image-left side and becomes the right eye, while C is the left eye. f2
    // mirrors this.
    FacePoints* f1 = d->addFace(Point2D{std::max(q1.x - 0.3 * L, 0.0), std::max(std::min(q1.y, C.y) - 0.3 * L, 0.0)},
                                Point2D{g.clampX(C.x + 0.3 * L), g.clampY(M.y + 0.3 * L)});
    (*f1)[FacePoints::POINT_LEFT_EYE] = C;
    (*f1)[FacePoints::POINT_RIGHT_EYE] = q1;
    const Point2D q2{g.clampX(M.x + L * std::cos(theta - kFifty)), std::max(M.y - L * std::sin(theta - kFifty), 0.0)};
    FacePoints* f2 = d->addFace(Point2D{std::max(C.x - 0.3 * L, 0.0), std::max(std::min(C.y, q2.y) - 0.3 * L, 0.0)},
                                Point2D{g.clampX(q2.x + 0.3 * L), g.clampY(M.y + 0.3 * L)});
    (*f2)[FacePoints::POINT_LEFT_EYE] = q2;
    (*f2)[FacePoints::POINT_RIGHT_EYE] = C;
}

// Used with no mouth. This adds two faces: C as the left eye with a partner E to its left, and C
// as the right eye with a partner E to its right. For C (100,80) and E 20, the first box runs from
// (70,70) to (110,120).
void shiftedFaces(FF_FastMLH::CLASS_details* d, const Geometry& g, const Point2D& le, const Point2D& re, double E)
{
    const Point2D C{(le.x + re.x) / 2, (le.y + re.y) / 2};
    const Point2D q{std::max(C.x - E, 0.0), C.y};
    FacePoints* f1 = d->addFace(Point2D{std::max(q.x - E / 2, 0.0), std::max(C.y - E / 2, 0.0)},
                                Point2D{g.clampX(C.x + E / 2), g.clampY(C.y + 2 * E)});
    (*f1)[FacePoints::POINT_LEFT_EYE] = C;
    (*f1)[FacePoints::POINT_RIGHT_EYE] = q;
    const Point2D p{g.clampX(C.x + E), C.y};
    FacePoints* f2 = d->addFace(Point2D{std::max(C.x - E / 2, 0.0), std::max(C.y - E / 2, 0.0)},
                                Point2D{g.clampX(p.x + E / 2), g.clampY(C.y + 2 * E)});
    (*f2)[FacePoints::POINT_LEFT_EYE] = p;
    (*f2)[FacePoints::POINT_RIGHT_EYE] = C;
}
}  // namespace

// Size limits and threshold are ignored. Modes 4 and 5 add at most one face from an eye pair and
// need useScaling. Other modes empty the list and add one face spanning the search rectangle.
void FF_FastMLH::findObjectsUseEyeDetector(const Image& image, const Rect<int>& rect, uint32_t, uint32_t, float scale,
                                           double)
{
    const Image& src = d->source(image);
    d->clearParts();
    const unsigned W = src.getWidth(), H = src.getHeight();
    const CD_RectangleInt R = searchRect(rect, W, H);
    const float partScale = std::max(scale, d->eyeScale);
    const Geometry g{double(W), double(H)};
    if (d->mode == 4 || d->mode == 5) {
        if (!d->useScaling) return;
        Point2D le, re;
        CD_RectangleInt lr, rr;
        if (!DetectBothEyesScaled(src, R, partScale, le, re, lr, rr, SEQUENCE_MIDDLE)) return;
        const double dd = dist(le, re);
        // The eyes must be further apart than the smaller of 1% of the shorter image side,
        // truncated, and 24. For 640×480 that means more than 4 pixels.
        if (!(dd > std::min<double>(static_cast<int>(0.01 * std::min(W, H)), 24))) return;
        const Point2D C{(le.x + re.x) / 2, (le.y + re.y) / 2};
        // The box spans one eye distance on each side of the eye centre, half a distance above it
        // and 1.5 below.
        FacePoints* f = d->addFace(Point2D{std::max(C.x - dd, 0.0), std::max(C.y - 0.5 * dd, 0.0)},
                                   Point2D{g.clampX(C.x + dd), g.clampY(C.y + 1.5 * dd)});
        (*f)[FacePoints::POINT_LEFT_EYE] = le;
        (*f)[FacePoints::POINT_RIGHT_EYE] = re;
        return;
    }
    d->faces.clear();
    // This face is added even when none of its parts is found, and then holds only its box
    // corners.
    FacePoints* f =
        d->addFace(Point2D{double(R.x), double(R.y)}, Point2D{double(R.x + R.width), double(R.y + R.height)});
    // The part searches work on crops of the source (their own integral images),
    // with or without scaling.
    const bool flag = d->faceRectFlag;
    d->faceRectFlag = true;
    Point2D p;
    if (d->detectScaled(src, R, partScale, d->leftEye, d->le, d->faceToEye, d->eyeScale, d->leftHits, p, nullptr,
                        SEQUENCE_MIDDLE))
        (*f)[FacePoints::POINT_LEFT_EYE] = p;
    if (d->detectScaled(src, R, partScale, d->rightEye, d->re, d->faceToEye, d->eyeScale, d->rightHits, p, nullptr,
                        SEQUENCE_MIDDLE))
        (*f)[FacePoints::POINT_RIGHT_EYE] = p;
    CD_RectangleInt mr;
    if (d->hasMouth && d->detectScaled(src, R, partScale, d->mouth, d->mo, d->faceToMouth, d->mouthScale, d->mouthHits,
                                       p, &mr, SEQUENCE_MIDDLE))
        (*f)[FacePoints::POINT_MOUTH] = p;
    d->faceRectFlag = flag;
}

// Adds faces without emptying the list. The mouth is searched first over all of R, using the
// bottom point of its hits. The eye-pair search is then limited to the part of R above the mouth.
void FF_FastMLH::findObjectsUseEyeMouthDetector(const Image& image, const Rect<int>& rect, uint32_t, uint32_t,
                                                float scale, double)
{
    const Image& src = d->source(image);
    d->clearParts();
    const unsigned W = src.getWidth(), H = src.getHeight();
    CD_RectangleInt R = searchRect(rect, W, H);
    const float partScale = std::max(scale, d->eyeScale);
    const Geometry g{double(W), double(H)};
    Point2D M{double(W), double(H)};
    CD_RectangleInt mr{0, 0, 0, 0};
    d->faceRectFlag = false;
    // faceRectFlag is false, so R is searched as given. With no mouth found, M stays at (W,H).
    const bool hasMouth = d->hasMouth && d->detectScaled(src, R, partScale, d->mouth, d->mo, d->faceToMouth,
                                                         d->mouthScale, d->mouthHits, M, &mr, SEQUENCE_BOTTOM);
    // Example: R.y 72 with the mouth at y 300 leaves a height of 228. Without a mouth the height
    // runs to H and is clipped later in searchCrop.
    R.height = std::max(0, static_cast<int>(M.y - R.y));
    Point2D le, re;
    CD_RectangleInt lr, rr;
    const bool eyes = DetectBothEyesScaled(src, R, partScale, le, re, lr, rr, SEQUENCE_MIDDLE);
    if (eyes) {
        // E is the mean eye rectangle width. Eyes at least 0.4·E apart count as a real pair, and
        // anything closer is treated as one merged eye.
        const double E = (lr.width + rr.width) / 2.0, dd = dist(le, re);
        if (dd >= 0.4 * E) {
            // The box reaches E/2 beyond the eyes at the sides and top, and 2E below the left eye.
            FacePoints* f = d->addFace(Point2D{std::max(re.x - E / 2, 0.0), std::max(re.y - E / 2, 0.0)},
                                       Point2D{g.clampX(le.x + E / 2), g.clampY(le.y + 2 * E)});
            (*f)[FacePoints::POINT_LEFT_EYE] = le;
            (*f)[FacePoints::POINT_RIGHT_EYE] = re;
        } else if (hasMouth) {
            rotatedFaces(d, g, le, re, M);
        } else {
            shiftedFaces(d, g, le, re, E);
        }
    } else if (hasMouth) {
        mouthOnlyFace(d, g, M, mr);
    }
}

void FF_FastMLH::findObjectsUseEyeMouthDetectorFine(const Image& image, const Rect<int>& rect, uint32_t, uint32_t,
                                                    float scale, double)
{
    const Image& src = d->source(image);
    d->clearParts();
    const unsigned W = src.getWidth(), H = src.getHeight();
    const CD_RectangleInt R = searchRect(rect, W, H);
    const float partScale = std::max(scale, d->eyeScale);
    const Geometry g{double(W), double(H)};
    Point2D M{double(W), double(H)};
    CD_RectangleInt mr{0, 0, 0, 0};
    d->faceRectFlag = false;
    Point2D le, re;
    CD_RectangleInt lr, rr;
    if (DetectBothEyesScaled(src, R, partScale, le, re, lr, rr, SEQUENCE_MIDDLE)) {
        const double ey = (le.y + re.y) / 2;
        // The mouth is searched from the eye line to the bottom of R. With R (48,72,544,336) and
        // eyes at y 150, this gives (48,150,544,258).
        const CD_RectangleInt mouthRegion{R.x, static_cast<int>(ey), R.width, static_cast<int>(R.y + R.height - ey)};
        // Unlike the coarse search, this uses the middle point of the mouth hits.
        const bool hasMouth =
            d->hasMouth && d->detectScaled(src, mouthRegion, partScale, d->mouth, d->mo, d->faceToMouth, d->mouthScale,
                                           d->mouthHits, M, &mr, SEQUENCE_MIDDLE);
        const double E = (lr.width + rr.width) / 2.0, dd = dist(le, re);
        if (dd >= 0.4 * E) {
            // The margins follow the eye distance here: 0.7·dd around the eyes and 2·dd below.
            FacePoints* f = d->addFace(Point2D{std::max(re.x - 0.7 * dd, 0.0), std::max(re.y - 0.7 * dd, 0.0)},
                                       Point2D{g.clampX(le.x + 0.7 * dd), g.clampY(le.y + 2 * dd)});
            (*f)[FacePoints::POINT_LEFT_EYE] = le;
            (*f)[FacePoints::POINT_RIGHT_EYE] = re;
            // A found mouth adds a second, mouth-only face next to the eye-based one.
            if (hasMouth) mouthOnlyFace(d, g, M, mr);
        } else if (hasMouth) {
            rotatedFaces(d, g, le, re, M);
        } else {
            shiftedFaces(d, g, le, re, E);
        }
        return;
    }
    // Reached only when no eye pair is found. The mouth is then searched over all of R using its
    // bottom point.
    if (d->hasMouth && d->detectScaled(src, R, partScale, d->mouth, d->mo, d->faceToMouth, d->mouthScale, d->mouthHits,
                                       M, &mr, SEQUENCE_BOTTOM))
        mouthOnlyFace(d, g, M, mr);
}

// Counts whatever the last search or setFace left in the list.
uint32_t FF_FastMLH::getObjectCount() const { return d->faces.getCount(); }

const FacePoints* FF_FastMLH::getObject(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF_FastMLH::getObject - Object index out of bound");
    return d->faces[index];
}

// Always throws, whatever is given.
AutoIObjectPtr<FacePoints> FF_FastMLH::searchWithGivenPoints(AutoIObjectPtr<Array<FaceKnownPoint>>)
{
    throw std::invalid_argument("FF_FastMLH::searchWithGivenPoints - Not Implemented method");
}

// Checks the index, then reports zero for all three angles.
void FF_FastMLH::get3DPose(uint32_t index, double* roll, double* pitch, double* yaw) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF_FastMLH::get3DPose - Object index out of bound");
    *roll = *pitch = *yaw = 0.0;
}

// Every valid index reports the same quality of 1.0.
double FF_FastMLH::getObjectQuality(uint32_t index) const
{
    FEATURE_REQUIRE(index < d->faces.getCount(), "FF_FastMLH::getObjectQuality - Object index out of bound");
    return 1.0;
}

// Copies the preprocessed image when the transformer returns one. With no transformer, out is
// emptied, keeping the input's format or falling back to 8-bit one-channel. A transformer that
// returns nothing throws.
void FF_FastMLH::normalizeImage(const Image& in, Image& out)
{
    AutoIObjectPtr<Image> result = applyPreprocessing(d->preprocessing.get(), in);
    if (result) {
        CopyImage(out, *result);
        return;
    }
    FEATURE_REQUIRE(!d->preprocessing, "Invalid null pointer dereferentiation");
    out.recreate(0, 0, in.isValid() ? in.getFormat() : Image::FORMAT_8U, in.isValid() ? in.getChannelCount() : 1);
}

namespace {
// Takes over the caller's cascade by copying the struct and then zeroing the caller's copy, so
// only this slot refers to its resources. Any cascade already in the slot is released first. A
// null pointer throws.
void setCascade(CD_MLH_Cascade& slot, bool& has, CD_MLH_Cascade* cascade, const char* message)
{
    FEATURE_REQUIRE(cascade != nullptr, message);
    if (has) CD_ReleaseMLH_Cascade(&slot);
    slot = *cascade;
    std::memset(cascade, 0, sizeof *cascade);
    has = true;
}
}  // namespace

void FF_FastMLH::setFaceDetector(CD_MLH_Cascade* c)
{
    setCascade(d->face, d->hasFace, c, "FF_FastMLH - invalid face cascade given");
}
void FF_FastMLH::setLeftEyeDetector(CD_MLH_Cascade* c)
{
    setCascade(d->leftEye, d->hasLeft, c, "FF_FastMLH - invalid left eye cascade given");
}
void FF_FastMLH::setRightEyeDetector(CD_MLH_Cascade* c)
{
    setCascade(d->rightEye, d->hasRight, c, "FF_FastMLH - invalid right eye cascade given");
}
void FF_FastMLH::setMouthDetector(CD_MLH_Cascade* c)
{
    setCascade(d->mouth, d->hasMouth, c, "FF_FastMLH - invalid mouth cascade given");
}
void FF_FastMLH::setITPreprocessing(AutoIObjectPtr<IImageTransformer> t) { d->preprocessing = t; }
IImageTransformer* FF_FastMLH::getITPreprocessing() const { return d->preprocessing.get(); }

void FF_FastMLH::setUseScaling(bool v) { d->useScaling = v; }
void FF_FastMLH::setUseEnlarging(bool v) { d->useEnlarging = v; }
double FF_FastMLH::getEnlargePercWidth() const { return d->enlargeW; }
void FF_FastMLH::setEnlargePercWidth(double v) { d->enlargeW = v; }
double FF_FastMLH::getEnlargePercHeight() const { return d->enlargeH; }
void FF_FastMLH::setEnlargePercHeight(double v) { d->enlargeH = v; }
uint32_t FF_FastMLH::getMinFaceSize() const { return d->minFaceSize; }
void FF_FastMLH::setMinFaceSize(uint32_t v) { d->minFaceSize = v; }
uint32_t FF_FastMLH::getMaxFaceSize() const { return d->maxFaceSize; }
void FF_FastMLH::setMaxFaceSize(uint32_t v) { d->maxFaceSize = v; }
uint32_t FF_FastMLH::getMinFaceNeighbors() const { return d->minNeighbours; }
void FF_FastMLH::setMinFaceNeighbors(uint32_t v) { d->minNeighbours = v; }
float FF_FastMLH::getFaceSearchScale() const { return d->faceScale; }
// Steps of 1.0 or less are rejected, since the scanned size must grow between passes.
void FF_FastMLH::setFaceSearchScale(float v)
{
    FEATURE_REQUIRE(v > 1.0f, "FF_FastMLH::setFaceSearchScale - scale must be > 1.0");
    d->faceScale = v;
}
float FF_FastMLH::getFaceSubSampleFactor() const { return d->subSample; }
void FF_FastMLH::setFaceSubSampleFactor(float v) { d->subSample = v; }
float FF_FastMLH::getEyeSearchScale() const { return d->eyeScale; }
void FF_FastMLH::setEyeSearchScale(float v)
{
    FEATURE_REQUIRE(v > 1.0f, "FF_FastMLH::setEyeSearchScale - scale must be > 1.0");
    d->eyeScale = v;
}
void FF_FastMLH::getLeftEyeRectParameters(double p[4]) const { std::copy(d->le, d->le + 4, p); }
void FF_FastMLH::setLeftEyeRectParameters(const double p[4]) { std::copy(p, p + 4, d->le); }
void FF_FastMLH::getRightEyeRectParameters(double p[4]) const { std::copy(d->re, d->re + 4, p); }
void FF_FastMLH::setRightEyeRectParameters(const double p[4]) { std::copy(p, p + 4, d->re); }
void FF_FastMLH::getMouthRectParameters(double p[4]) const { std::copy(d->mo, d->mo + 4, p); }
void FF_FastMLH::setMouthRectParameters(const double p[4]) { std::copy(p, p + 4, d->mo); }
double FF_FastMLH::getFaceToEyeFactor() const { return d->faceToEye; }
void FF_FastMLH::setFaceToEyeFactor(double v) { d->faceToEye = v; }
double FF_FastMLH::getFaceToMouthFactor() const { return d->faceToMouth; }
void FF_FastMLH::setFaceToMouthFactor(double v) { d->faceToMouth = v; }

// These apply the configured fractions to a face rectangle. Starts are clamped at 0, but nothing
// is clipped to an image.
void FF_FastMLH::GetLeftEyeRect(CD_RectangleInt& out, const CD_RectangleInt& f) const
{
    CLASS_details::partRect(out, f, d->le);
}
void FF_FastMLH::GetRightEyeRect(CD_RectangleInt& out, const CD_RectangleInt& f) const
{
    CLASS_details::partRect(out, f, d->re);
}
void FF_FastMLH::GetMouthRect(CD_RectangleInt& out, const CD_RectangleInt& f) const
{
    CLASS_details::partRect(out, f, d->mo);
}

// Returns false when the element has a different name, which lets the parser detect an optional
// cascade child. Handles outside the four configuration handles throw.
bool parseMLH_Cascade(CD_MLH_Cascade* cascade, IXMLIterator& it, void* handle)
{
    if (std::strcmp(it.getName(), "MLH_Cascade_Encrypted_XML_Resource") != 0) return false;
    FEATURE_REQUIRE(handle == P_USING_FF_CONFIG || handle == P_USING_FP_CONFIG || handle == P_USING_FD_CONFIG ||
                        handle == P_USING_FS_CONFIG,
                    "parseMLH_Cascade_Encrypted_XML_Resource - handle not associated with VuzaDozuru default, "
                    "VidoDora configs, DereZudi configs or DeviZirore configs.");
    // Throws when res_type is missing.
    it.getRequiredStringAttribute("res_type");
    const int id = it.getRequiredIntAttribute("res_id", INT_MIN, INT_MAX);
    using namespace Quelix::FFCommon;
    const unsigned char* item;
    uint64_t size;
    // res_id picks one of three embedded resources. Any other id prints an error and returns
    // false.
    switch (id) {
    case 102:
        item = mlh_face_detect_xml_obf;
        size = mlh_face_detect_xml_obf_size;
        break;
    case 103:
        item = mlh_eyes_detect_xml_obf;
        size = mlh_eyes_detect_xml_obf_size;
        break;
    case 104:
        item = mlh_mouth_detect_xml_obf;
        size = mlh_mouth_detect_xml_obf_size;
        break;
    default:
        std::printf("  ERROR: unexpected resource id %d in parseMLH_Cascade_Encrypted_XML_Resource\n", id);
        return false;
    }
    // The resource text plus a trailing newline goes to the cascade builder. Only a result of 1
    // counts as success.
    return CD_CreateMLH_Cascade(cascade, Quelix::obf_parse(item, size) + "\n") == 1;
}

namespace {
// Reads one cascade element into the finder through `set`; false when absent.
template <class Setter> bool readCascade(IXMLIterator& it, void* handle, FF_FastMLH& finder, Setter set)
{
    // c is zeroed so a failed parse leaves nothing to free. On success the setter moves it into
    // the finder and zeroes this copy.
    CD_MLH_Cascade c;
    std::memset(&c, 0, sizeof c);
    if (!parseMLH_Cascade(&c, it, handle)) return false;
    // If the setter throws, the parsed cascade is released here before the exception goes on.
    try {
        (finder.*set)(&c);
    } catch (...) {
        CD_ReleaseMLH_Cascade(&c);
        throw;
    }
    return true;
}

// Each of the four attributes is optional, and a missing one keeps the value already in p.
void readRect(IXMLIterator& it, const char* const names[4], double p[4])
{
    for (int k = 0; k < 4; ++k) p[k] = it.getOptionalDoubleAttribute(names[k], p[k], -DBL_MAX, DBL_MAX);
}
}  // namespace

// Attributes are read first, each defaulting to the finder's current value. Child elements follow
// in a fixed order: face, left eye, right eye, an optional mouth, then an optional preprocessing
// transformer.
AutoIObjectPtr<IVuzaDozuru> parseFF_FastMLH(IXMLIterator& it, void* handle)
{
    AutoIObjectPtr<FF_FastMLH> f(FF_FastMLH::create());
    f->setUseScaling(it.getOptionalBooleanAttribute("use_scaling", false));
    f->setUseEnlarging(it.getOptionalBooleanAttribute("use_enlarging", false));
    f->setEnlargePercWidth(it.getOptionalDoubleAttribute("enlarge_perc_width", f->getEnlargePercWidth(), 0, 10));
    f->setEnlargePercHeight(it.getOptionalDoubleAttribute("enlarge_perc_height", f->getEnlargePercHeight(), 0, 10));
    // Sizes are read as non-negative 32-bit signed integers.
    f->setMinFaceSize(it.getOptionalIntAttribute("min_face_size", int(f->getMinFaceSize()), 0, INT_MAX));
    f->setMaxFaceSize(it.getOptionalIntAttribute("max_face_size", int(f->getMaxFaceSize()), 0, INT_MAX));
    f->setMinFaceNeighbors(it.getOptionalIntAttribute("min_face_neighbors", int(f->getMinFaceNeighbors()), 0, INT_MAX));
    // Any float is read, but setFaceSearchScale throws for values of 1.0 or less.
    f->setFaceSearchScale(
        it.getOptionalFloatAttribute("face_search_scale", f->getFaceSearchScale(), -FLT_MAX, FLT_MAX));
    f->setEyeSearchScale(it.getOptionalFloatAttribute("eye_search_scale", f->getEyeSearchScale(), -FLT_MAX, FLT_MAX));
    double p[4];
    static const char* const le[4] = {"le_offsetx", "le_offsety", "le_width_factor", "le_height_factor"};
    static const char* const re[4] = {"re_offsetx", "re_offsety", "re_width_factor", "re_height_factor"};
    static const char* const mo[4] = {"mouth_offsetx", "mouth_offsety", "mouth_width_factor", "mouth_height_factor"};
    f->getLeftEyeRectParameters(p);
    readRect(it, le, p);
    f->setLeftEyeRectParameters(p);
    f->getRightEyeRectParameters(p);
    readRect(it, re, p);
    f->setRightEyeRectParameters(p);
    f->getMouthRectParameters(p);
    readRect(it, mo, p);
    f->setMouthRectParameters(p);
    f->setFaceToEyeFactor(
        it.getOptionalDoubleAttribute("face_to_eye_factor", f->getFaceToEyeFactor(), -DBL_MAX, DBL_MAX));

    // The three required cascades must be the first children, in this order. Each missing or
    // unreadable one throws with its own message.
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseFF_FastMLH - Child Tag expected");
    FEATURE_REQUIRE(readCascade(it, handle, *f, &FF_FastMLH::setFaceDetector),
                    "parseFF_FastMLH - Invalid face cascade Tag");
    FEATURE_REQUIRE(it.next() && readCascade(it, handle, *f, &FF_FastMLH::setLeftEyeDetector),
                    "parseFF_FastHaar - Invalid left eye cascade Tag");
    FEATURE_REQUIRE(it.next() && readCascade(it, handle, *f, &FF_FastMLH::setRightEyeDetector),
                    "parseFF_FastHaar - Invalid right eye cascade Tag");
    // Example: after the right eye, a non-cascade element goes straight to parseIT. A mouth
    // cascade is read first, and a transformer is parsed only when a further element follows. A
    // mouth element that fails to build skips the transformer.
    if (it.next()) {
        const bool isCascade = std::strcmp(it.getName(), "MLH_Cascade_Encrypted_XML_Resource") == 0;
        if (!isCascade || (readCascade(it, handle, *f, &FF_FastMLH::setMouthDetector) && it.next())) {
            AutoIObjectPtr<IImageTransformer> t = parseIT(it, handle);
            if (t) f->setITPreprocessing(t);
        }
    }
    // The finder is returned through its interface pointer, with all cascades and settings
    // applied.
    return AutoIObjectPtr<IVuzaDozuru>(f);
}
