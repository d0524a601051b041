/*
 * Detects objects in single-byte grey images by sliding a boosted cascade of two-rectangle
 * features over integral images at growing window sizes, then groups the overlapping hits. A
 * cascade is parsed from XML into per-stage classifier arrays plus one flat fast table. The caller
 * computes the sum and square-sum integral images and attaches them with
 * CD_SetImagesForMLH_Cascade before calling CD_DetectMLH_Object. For each size, detection rewrites
 * the fast table's corner pointers through setScale and then tests windows one at a time, or four
 * or eight at once on AVX2 CPUs when every classifier has one threshold. Hits and grouped results
 * travel in singly linked sequences that the reduction helpers filter, average or pick from.
 */
#include "vuzadozuru/CascadeDetector.h"

#include "core/CpuFeatures.h"

#include <boost/lexical_cast.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#define QX_CASCADE_AVX2 1
#include <immintrin.h>
#endif

// One element of a sequence. Nodes are allocated with new by CD_PushObject and deleted by
// CD_PopObject or CD_ReleaseObjectSequence, so a sequence owns its nodes.
struct CD_ObjectNode {
    CD_ObjectInfo info;
    CD_ObjectNode* next;
};

namespace {
// Rounds halves upward, not away from zero: 2.5 gives 3, but -2.5 gives -2.
inline int roundi(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// Centres halve the size with integer division before widening to double: x 3 with width 5 gives
// 5.0, not 5.5.
inline double centreX(const CD_RectangleInt& r) { return r.x + r.width / 2; }
inline double centreY(const CD_RectangleInt& r) { return r.y + r.height / 2; }

// Pointers to each element in list order (newest first), valid only while the sequence's nodes
// live.
std::vector<const CD_ObjectInfo*> items(const CD_ObjectSequence* seq)
{
    std::vector<const CD_ObjectInfo*> v;
    v.reserve(seq->count);
    for (const CD_ObjectNode* n = seq->head; n; n = n->next) v.push_back(&n->info);
    return v;
}
}  // namespace

// ---------------------------------------------------------------- images

void* CD_CreateImage(CD_Image* image, uint32_t width, uint32_t height, uint32_t bytesPerElement)
{
    // The row step is set first, so the allocation is step times height bytes. At least one byte
    // is requested, so an empty image still gets a block, and failure throws rather than leaving
    // data null.
    CD_CreateImagePtr(image, width, height, bytesPerElement, nullptr);
    image->data = std::malloc(std::max<size_t>(size_t(image->step) * height, 1));
    if (!image->data) throw std::bad_alloc();
    return image->data;
}

// Fills the header around memory the caller supplies. CD_ReleaseImage frees data with std::free,
// so a header built here over other memory must not be released through it.
void CD_CreateImagePtr(CD_Image* image, uint32_t width, uint32_t height, uint32_t bytesPerElement, void* data)
{
    image->width = width;
    image->height = height;
    image->bytesPerElement = bytesPerElement;
    // Rows are padded to a multiple of four bytes: width 5 at one byte per element gives step 8.
    image->step = (width * bytesPerElement + 3) & ~3u;
    image->data = data;
}

// The header is zeroed after freeing, so a second release frees null and has no effect.
void CD_ReleaseImage(CD_Image* image)
{
    image->width = image->height = image->bytesPerElement = image->step = 0;
    std::free(image->data);
    image->data = nullptr;
}

// Builds a (w+1) by (h+1) int32 table whose row 0 and column 0 are zero. Element (y, x) holds the
// sum of all source pixels above and to the left of it, so any rectangle's sum takes four lookups.
// The source is read as one byte per pixel, using its own step.
void CD_ComputeIntegralImage(const CD_Image* src, CD_Image* sum)
{
    const uint32_t w = src->width, h = src->height;
    CD_CreateImage(sum, w + 1, h + 1, 4);
    // Rows of width + 1 elements back to back, so one index addresses both integrals.
    sum->step = (w + 1) * 4;
    int32_t* s = static_cast<int32_t*>(sum->data);
    // Row 0 is all zero, so row 1 can add the row above like every other row does.
    std::memset(s, 0, size_t(w + 1) * 4);
    for (uint32_t y = 1; y <= h; ++y) {
        const uint8_t* p = static_cast<const uint8_t*>(src->data) + size_t(y - 1) * src->step;
        int32_t* row = s + size_t(y) * (w + 1);
        const int32_t* above = row - (w + 1);
        // Modulo 2^32: differences of four corners stay exact for any rectangle
        // whose sum fits 31 bits, even when the running total wraps.
        uint32_t run = 0;
        row[0] = 0;
        for (uint32_t x = 1; x <= w; ++x) {
            run += p[x - 1];
            // Each element is the one above plus this row's running sum: source rows [1,2] and
            // [3,4] give row 1 as 0,1,3 and row 2 as 0,4,10.
            row[x] = static_cast<int32_t>(static_cast<uint32_t>(above[x]) + run);
        }
    }
}

// Computes the plain integral as above, plus a 64-bit integral of squared pixels with the same
// (w+1) by (h+1) layout. The detector uses the two together for each window's mean and variance.
void CD_ComputeIntegralImages(const CD_Image* src, CD_Image* sum, CD_Image* sqsum)
{
    CD_ComputeIntegralImage(src, sum);
    const uint32_t w = src->width, h = src->height;
    CD_CreateImage(sqsum, w + 1, h + 1, 8);
    sqsum->step = (w + 1) * 8;
    int64_t* q = static_cast<int64_t*>(sqsum->data);
    std::memset(q, 0, size_t(w + 1) * 8);
    for (uint32_t y = 1; y <= h; ++y) {
        const uint8_t* p = static_cast<const uint8_t*>(src->data) + size_t(y - 1) * src->step;
        int64_t* row = q + size_t(y) * (w + 1);
        const int64_t* above = row - (w + 1);
        int64_t run = 0;
        row[0] = 0;
        for (uint32_t x = 1; x <= w; ++x) {
            run += int64_t(p[x - 1]) * p[x - 1];
            row[x] = above[x] + run;
        }
    }
}

// ---------------------------------------------------------------- sequences

void CD_CreateObjectSequence(CD_ObjectSequence* seq)
{
    // An empty sequence is just a null head with no allocation.
    seq->head = nullptr;
    seq->count = 0;
}

// Deletes every node and leaves the sequence empty and reusable; a null pointer is ignored.
void CD_ReleaseObjectSequence(CD_ObjectSequence* seq)
{
    if (!seq) return;
    CD_ObjectNode* n = seq->head;
    while (n) {
        CD_ObjectNode* next = n->next;
        delete n;
        n = next;
    }
    seq->head = nullptr;
    seq->count = 0;
}

void CD_PushObject(CD_ObjectSequence* seq, const CD_ObjectInfo* object)
{
    // Pushes at the front, so iteration returns objects newest first; the object is copied into
    // the node.
    seq->head = new CD_ObjectNode{*object, seq->head};
    ++seq->count;
}

// Removes and returns the newest object; the sequence must be non-empty.
CD_ObjectInfo CD_PopObject(CD_ObjectSequence* seq)
{
    CD_ObjectNode* n = seq->head;
    CD_ObjectInfo info = n->info;
    seq->head = n->next;
    --seq->count;
    delete n;
    return info;
}

// Adds src's objects to dst's front one by one, so they end up in reverse of src's order, ahead of
// whatever dst already held.
void CD_CopySequence(CD_ObjectSequence* dst, const CD_ObjectSequence* src)
{
    for (const CD_ObjectNode* n = src->head; n; n = n->next) CD_PushObject(dst, &n->info);
}

// Writes count objects in list order (newest first); out must have room for seq->count elements.
void CD_SequenceToArray(const CD_ObjectSequence* seq, CD_ObjectInfo* out)
{
    for (const CD_ObjectNode* n = seq->head; n; n = n->next) *out++ = n->info;
}

// ---------------------------------------------------------------- grouping

int DefaultRectEquivalenceFunction(const CD_RectangleInt* a, const CD_RectangleInt* b)
{
    // Two rectangles match when b's top-left lies within d = round(0.2 * a.width) of a's and each
    // width is at most round(1.2 times) the other; heights are not compared. Width 50 gives d = 10
    // and accepts b widths from 42 to 60. Because d comes from a alone, the test is not symmetric.
    const int d = static_cast<int>(0.2f * float(a->width) + 0.5f);
    return a->x - d <= b->x && b->x <= a->x + d && a->y - d <= b->y && b->y <= a->y + d &&
           b->width <= static_cast<int>(1.2f * float(a->width) + 0.5f) &&
           a->width <= static_cast<int>(1.2f * float(b->width) + 0.5f);
}

namespace {
// Returns the set root of n and points every node on the walked path straight at it, so later
// lookups take one step.
Node* findRoot(Node* n)
{
    Node* root = n;
    while (root->parent != root) root = root->parent;
    while (n->parent != root) {  // path compression
        Node* next = n->parent;
        n->parent = root;
        n = next;
    }
    return root;
}
}  // namespace

// Gives count objects class numbers 0..classes-1 so that objects linked by chains of equivalent
// pairs share a label, and returns the class count. A count of 0 or less returns 0 and writes
// nothing. A null equivalence falls back to the default rectangle test.
int FindPartition(const CD_ObjectInfo** objects, CD_EquivalenceFunction equivalence, int* labels, int count)
{
    if (count <= 0) return 0;
    if (!equivalence) equivalence = DefaultRectEquivalenceFunction;
    std::vector<Node> nodes(count);
    // Each node starts as its own root with rank 0.
    for (int i = 0; i < count; ++i) nodes[i] = Node{i, 0, &nodes[i]};
    for (int i = 0; i < count; ++i) {
        // Every ordered pair is tested, (i, j) and (j, i), because the equivalence need not be
        // symmetric; this costs count squared calls.
        for (int j = 0; j < count; ++j) {
            if (j == i || !equivalence(&objects[j]->rect, &objects[i]->rect)) continue;
            Node* rj = findRoot(&nodes[j]);
            Node* ri = findRoot(&nodes[i]);
            if (rj == ri) continue;
            // Union by rank: the shallower tree hangs under the deeper one, and equal ranks make
            // ri the root and deepen it.
            if (rj->rank < ri->rank) {
                rj->parent = ri;
            } else if (ri->rank < rj->rank) {
                ri->parent = rj;
            } else {
                rj->parent = ri;
                ++ri->rank;
            }
        }
    }
    int classes = 0;
    for (int k = 0; k < count; ++k) {
        Node* root = findRoot(&nodes[k]);
        // Once the unions are done, ranks are reused as labels. A root still holding a
        // non-negative rank gets ~classes, a negative number that marks it as labelled, and every
        // member reads back ~rank. The first root met gets ~0 = -1, so its members get label 0,
        // and labels follow the order of each class's first object.
        if (root->rank >= 0) root->rank = ~classes++;
        labels[k] = ~root->rank;
    }
    return classes;
}

// Averages each class of equivalent detections into one rectangle and keeps classes with at least
// minNeighbours members. It then drops averaged rectangles that lie inside another one and pushes
// the survivors to out's front. Positions are weighted by score, so each class's score sum is the
// divisor.
void CD_MergeSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, CD_EquivalenceFunction equivalence,
                      uint32_t minNeighbours)
{
    std::vector<const CD_ObjectInfo*> v = items(in);
    const int n = static_cast<int>(v.size());
    if (n == 0) return;
    std::vector<int> labels(n);
    const int classes = FindPartition(v.data(), equivalence, labels.data(), n);
    struct Acc {
        int count = 0;
        double score = 0, x = 0, y = 0, w = 0, h = 0;
    };
    std::vector<Acc> acc(classes);
    for (int k = 0; k < n; ++k) {
        Acc& a = acc[labels[k]];
        const CD_ObjectInfo& o = *v[k];
        ++a.count;
        // Sums are score-weighted: scores 1 and 3 at x 10 and 14 give x = (10 + 42) / 4 = 13.
        a.score += o.score;
        a.x += o.rect.x * o.score;
        a.y += o.rect.y * o.score;
        a.w += o.rect.width * o.score;
        a.h += o.rect.height * o.score;
    }
    struct Avg {
        CD_ObjectInfo info;
        int neighbours;
    };
    std::vector<Avg> avg;
    for (int c = 0; c < classes; ++c) {
        const Acc& a = acc[c];
        if (a.count < static_cast<int>(minNeighbours)) continue;
        Avg r;
        r.info.rect = {roundi(a.x / a.score), roundi(a.y / a.score), roundi(a.w / a.score), roundi(a.h / a.score)};
        // The reported score is the plain mean of member scores, while the rectangle is the
        // score-weighted mean.
        r.info.score = a.score / a.count;
        r.neighbours = a.count;
        avg.push_back(r);
    }
    for (size_t i = 0; i < avg.size(); ++i) {
        const CD_RectangleInt& r = avg[i].info.rect;
        bool dropped = false;
        // Rectangle i is dropped when it fits inside rectangle j widened by a fifth of j's width
        // on each side, and either i has fewer than three members or j has more. Every other
        // averaged rectangle is compared, including ones that are themselves dropped, so two
        // nearly equal small groups can both disappear.
        for (size_t j = 0; j < avg.size() && !dropped; ++j) {
            if (j == i) continue;
            const CD_RectangleInt& q = avg[j].info.rect;
            const int d = static_cast<int>(0.2f * float(q.width) + 0.5f);
            if (r.x >= q.x - d && r.y >= q.y - d && r.x + r.width <= q.x + q.width + d &&
                r.y + r.height <= q.y + q.height + d &&
                (avg[i].neighbours < 3 || avg[j].neighbours > avg[i].neighbours))
                dropped = true;
        }
        if (!dropped) CD_PushObject(out, &avg[i].info);
    }
}

// Keeps each original object, unaveraged, whose class has at least minCount members; minCount 0 or
// 1 keeps everything. Kept objects are pushed to out's front, which reverses their order.
void CD_FilterSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, CD_EquivalenceFunction equivalence,
                       uint32_t minCount)
{
    std::vector<const CD_ObjectInfo*> v = items(in);
    const int n = static_cast<int>(v.size());
    if (n == 0) return;
    std::vector<int> labels(n);
    const int classes = FindPartition(v.data(), equivalence, labels.data(), n);
    std::vector<uint32_t> counts(classes, 0);
    for (int k = 0; k < n; ++k) ++counts[labels[k]];
    for (int k = 0; k < n; ++k)
        if (counts[labels[k]] >= minCount) CD_PushObject(out, v[k]);
}

// ---------------------------------------------------------------- reductions

void CD_MiddlePoint(const CD_ObjectSequence* seq, double* x, double* y)
{
    // The result is the mean of all centres, or (0, 0) for an empty sequence.
    double sx = 0, sy = 0;
    for (const CD_ObjectNode* n = seq->head; n; n = n->next) {
        sx += centreX(n->info.rect);
        sy += centreY(n->info.rect);
    }
    *x = seq->count ? sx / seq->count : 0.0;
    *y = seq->count ? sy / seq->count : 0.0;
}

void CD_BottomPoint(const CD_ObjectSequence* seq, double* x, double* y)
{
    double bx = 0, by = 0;
    // Picks the centre with the largest y, the first in list order on ties. The search starts at 0
    // with a strict test, so only centres below y 0 are never chosen and an empty or
    // all-nonpositive list gives (0, 0).
    for (const CD_ObjectNode* n = seq->head; n; n = n->next)
        if (centreY(n->info.rect) > by) {
            bx = centreX(n->info.rect);
            by = centreY(n->info.rect);
        }
    *x = bx;
    *y = by;
}

void CD_RightPoint(const CD_ObjectSequence* seq, double* x, double* y)
{
    double bx = 0, by = 0;
    // Same search on x: the largest centre x greater than 0, first on ties, otherwise (0, 0).
    for (const CD_ObjectNode* n = seq->head; n; n = n->next)
        if (centreX(n->info.rect) > bx) {
            bx = centreX(n->info.rect);
            by = centreY(n->info.rect);
        }
    *x = bx;
    *y = by;
}

void CD_LeftPoint(const CD_ObjectSequence* seq, double* x, double* y)
{
    *x = 0;
    *y = 0;
    // Empty gives (0, 0); otherwise the first centre seeds the minimum, so negative x values are
    // found too.
    if (!seq->head) return;
    *x = centreX(seq->head->info.rect);
    *y = centreY(seq->head->info.rect);
    for (const CD_ObjectNode* n = seq->head->next; n; n = n->next)
        if (centreX(n->info.rect) < *x) {
            *x = centreX(n->info.rect);
            *y = centreY(n->info.rect);
        }
}

// Copies into out the rectangle at the rounded middle of the list ordered by area; an empty
// sequence leaves out unchanged.
void CD_MedianObject(const CD_ObjectSequence* seq, CD_RectangleInt* out)
{
    if (seq->count == 0) return;
    std::vector<const CD_ObjectInfo*> v = items(seq);
    // Stable: rectangles of equal area keep their list order.
    std::stable_sort(v.begin(), v.end(), [](const CD_ObjectInfo* a, const CD_ObjectInfo* b) {
        // Areas are 64-bit products, so large sides cannot overflow the comparison.
        return int64_t(a->rect.width) * a->rect.height < int64_t(b->rect.width) * b->rect.height;
    });
    // The position is floor(n/2 + 0.5): 2 objects pick index 1, 3 pick 2, 4 pick 2 and 5 pick 3.
    const size_t pos = v.size() == 1 ? 0 : static_cast<size_t>(std::floor(v.size() * 0.5 + 0.5));
    *out = v[std::min(pos, v.size() - 1)]->rect;
}

// Keeps objects whose centre x is at most a + b, pushing them to out's front.
void CD_LeftSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b)
{
    for (const CD_ObjectNode* n = in->head; n; n = n->next)
        if (centreX(n->info.rect) <= a + b) CD_PushObject(out, &n->info);
}

// Keeps objects whose centre x is at least a - b.
void CD_RightSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b)
{
    for (const CD_ObjectNode* n = in->head; n; n = n->next)
        if (centreX(n->info.rect) >= a - b) CD_PushObject(out, &n->info);
}

// Keeps objects whose centre y is strictly below a - b.
void CD_TopSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b)
{
    for (const CD_ObjectNode* n = in->head; n; n = n->next)
        if (centreY(n->info.rect) < a - b) CD_PushObject(out, &n->info);
}

// ---------------------------------------------------------------- cascades

namespace {
// Space-separated numbers of the first child node of `parent`'s element `name`.
std::vector<float> numberList(const pugi::xml_node& parent, const char* name)
{
    std::vector<float> values;
    const pugi::xml_node element = parent.child(name);
    if (!element) return values;
    const char* text = element.first_child().value();
    std::string all = text ? text : "";
    size_t start = 0;
    // Splits on single spaces only. Empty tokens from doubled spaces and any token
    // boost::lexical_cast rejects are dropped, and the word MULTI_LABEL_HAAR is skipped, so "1 2
    // x 3" yields 1, 2, 3.
    while (start <= all.size()) {
        size_t end = all.find(' ', start);
        if (end == std::string::npos) end = all.size();
        const std::string token = all.substr(start, end - start);
        start = end + 1;
        // This skips the end check below, but if this token was last, start now exceeds the
        // length, which ends the loop.
        if (token == "MULTI_LABEL_HAAR") continue;
        try {
            values.push_back(boost::lexical_cast<float>(token));
        } catch (const boost::bad_lexical_cast&) {}
        if (end == all.size()) break;
    }
    return values;
}

// Fills one classifier from its Thresholds, Alphas and Feature children and returns false when a
// count or value is out of range. Feature holds rect1 as four fractions, then weight1, then rect2
// and weight2. Any 10 to 14 numbers pass the count test, and only the first ten are read.
bool readClassifier(const pugi::xml_node& node, CD_MLH_Classifier& c)
{
    std::memset(&c, 0, sizeof c);
    const std::vector<float> thr = numberList(node, "Thresholds");
    const std::vector<float> alphas = numberList(node, "Alphas");
    const std::vector<float> feature = numberList(node, "Feature");
    // At most eight thresholds and eight alphas are allowed. One threshold needs two alphas, while
    // eight thresholds need only eight, because evaluation never selects a bin past 7.
    if (thr.size() > 8 || alphas.size() > 8 || feature.size() / 5 != 2) return false;
    // Every bin that a value can select needs its alpha.
    if (alphas.size() < std::min<size_t>(thr.size() + 1, 8)) return false;
    // Unused thresholds become FLT_MAX. Evaluation treats thresholds[1] == FLT_MAX as a
    // one-threshold stump and otherwise stops its bin search at the first FLT_MAX, which any
    // finite value satisfies.
    for (size_t k = 0; k < 8; ++k) c.thresholds[k] = k < thr.size() ? thr[k] : FLT_MAX;
    for (size_t k = 0; k < alphas.size(); ++k) c.alphas[k] = alphas[k];
    for (int k = 0; k < 4; ++k) {
        c.rect1[k] = feature[k];
        c.rect2[k] = feature[5 + k];
    }
    // Weights must be finite. They are clamped to ±1e9 before truncation to int32 so the cast
    // cannot overflow; 2.7 becomes 2.
    if (!std::isfinite(feature[4]) || !std::isfinite(feature[9])) return false;
    c.weight1 = static_cast<int32_t>(std::max(-1e9f, std::min(1e9f, feature[4])));
    c.weight2 = static_cast<int32_t>(std::max(-1e9f, std::min(1e9f, feature[9])));
    // Each rectangle coordinate must be a fraction in [0, 1], later scaled by the window's larger
    // side; the negated test also rejects NaN.
    for (int k = 0; k < 4; ++k)
        if (!(c.rect1[k] >= 0.0f && c.rect1[k] <= 1.0f && c.rect2[k] >= 0.0f && c.rect2[k] <= 1.0f)) return false;
    return true;
}
}  // namespace

// Parses an XML cascade and builds its fast table, returning 1 on success and 0 on malformed
// input. The cascade is zeroed first and written only on success. Allocation failures throw
// std::bad_alloc after freeing what was built.
int CD_CreateMLH_Cascade(CD_MLH_Cascade* cascade, const std::string& text)
{
    std::memset(cascade, 0, sizeof *cascade);
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str())) return 0;
    const pugi::xml_node root = doc.child("CL_Cascade");
    // pugixml gives 0 for attributes of a missing root, so the root check can come after these
    // reads.
    const int width = root.attribute("width").as_int();
    const int height = root.attribute("height").as_int();
    const int numStages = root.attribute("num_stages").as_int();
    if (!root || width <= 0 || height <= 0 || numStages < 0 || width > 4096 || height > 4096) return 0;
    std::vector<pugi::xml_node> stageNodes;
    // Only the first num_stages CL_Stage elements are taken; extra ones are ignored, and too few
    // fail the load.
    for (pugi::xml_node s = root.child("CL_Stage"); s && int(stageNodes.size()) < numStages;
         s = s.next_sibling("CL_Stage"))
        stageNodes.push_back(s);
    if (int(stageNodes.size()) < numStages) return 0;

    CD_MLH_Cascade c;
    std::memset(&c, 0, sizeof c);
    c.width = width;
    c.height = height;
    c.numStages = static_cast<uint32_t>(numStages);
    // calloc zeroes every stage, so releasing after a partial load frees null classifier pointers
    // for stages never reached. At least one element is requested, so zero stages still get a
    // block.
    c.stages = static_cast<CD_MLH_Stage*>(std::calloc(std::max(numStages, 1), sizeof(CD_MLH_Stage)));
    if (!c.stages) throw std::bad_alloc();
    bool ok = true;
    for (int s = 0; s < numStages && ok; ++s) {
        CD_MLH_Stage& stage = c.stages[s];
        stage.threshold = static_cast<float>(stageNodes[s].attribute("thresh").as_double());
        const int n = stageNodes[s].attribute("num_classifiers").as_int();
        if (n < 0) {
            ok = false;
            break;
        }
        std::vector<pugi::xml_node> nodes;
        for (pugi::xml_node k = stageNodes[s].child("CL_MultiLabelHaar"); k && int(nodes.size()) < n;
             k = k.next_sibling("CL_MultiLabelHaar"))
            nodes.push_back(k);
        if (int(nodes.size()) < n) {
            ok = false;
            break;
        }
        stage.classifiers = static_cast<CD_MLH_Classifier*>(std::calloc(std::max(n, 1), sizeof(CD_MLH_Classifier)));
        if (!stage.classifiers) {
            // Stages from s onward still have null classifiers, so the release loop over numStages
            // frees only what exists.
            CD_ReleaseMLH_Cascade(&c);
            throw std::bad_alloc();
        }
        stage.numClassifiers = static_cast<uint32_t>(n);
        for (int k = 0; k < n && ok; ++k) ok = readClassifier(nodes[k], stage.classifiers[k]);
    }
    if (!ok) {
        CD_ReleaseMLH_Cascade(&c);
        return 0;
    }
    // The fast table copies thresholds and alphas now; its corner pointers and weights stay zero
    // until setScale runs during detection.
    try {
        CD_InitializeFastMLH_Cascade(&c);
    } catch (...) {
        CD_ReleaseMLH_Cascade(&c);
        throw;
    }
    *cascade = c;
    return 1;
}

// Reads the whole file and parses it. Text after the first NUL byte is discarded, because the
// parser receives a C string.
int CD_CreateMLH_CascadeFile(CD_MLH_Cascade* cascade, const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return CD_CreateMLH_Cascade(cascade, text) ? 1 : 0;
}

// Allocates one zeroed block holding the fast header, then all stage records, then every
// classifier record back to back in stage order, so one free releases everything. Each fast stage
// points at its own run of classifiers. Any previous fast block is freed only after the new one is
// built.
void CD_InitializeFastMLH_Cascade(CD_MLH_Cascade* cascade)
{
    size_t total = 0;
    for (uint32_t s = 0; s < cascade->numStages; ++s) total += cascade->stages[s].numClassifiers;
    const size_t bytes = sizeof(CD_MLH_FastCascade) + cascade->numStages * sizeof(CD_MLH_FastStage) +
                         total * sizeof(CD_MLH_FastClassifier);
    void* block = std::calloc(1, bytes);
    if (!block) throw std::bad_alloc();
    CD_MLH_FastCascade* fast = static_cast<CD_MLH_FastCascade*>(block);
    fast->numStages = cascade->numStages;
    fast->stages = reinterpret_cast<CD_MLH_FastStage*>(fast + 1);
    // Width over height; setScale uses it to decide which window side equals F.
    fast->aspectRatio = double(cascade->width) / double(cascade->height);
    CD_MLH_FastClassifier* fc = reinterpret_cast<CD_MLH_FastClassifier*>(fast->stages + cascade->numStages);
    for (uint32_t s = 0; s < cascade->numStages; ++s) {
        const CD_MLH_Stage& stage = cascade->stages[s];
        fast->stages[s].numClassifiers = stage.numClassifiers;
        fast->stages[s].classifiers = fc;
        fast->stages[s].threshold = stage.threshold;
        for (uint32_t k = 0; k < stage.numClassifiers; ++k, ++fc) {
            std::memcpy(fc->thresholds, stage.classifiers[k].thresholds, sizeof fc->thresholds);
            std::memcpy(fc->alphas, stage.classifiers[k].alphas, sizeof fc->alphas);
        }
    }
    std::free(cascade->fast);
    cascade->fast = fast;
}

// Stores the three images by pointer only, so they must stay alive and unchanged through
// detection. sum must come from CD_ComputeIntegralImage, so that its rows are exactly width
// elements apart.
void CD_SetImagesForMLH_Cascade(CD_MLH_Cascade* cascade, const CD_Image* image, const CD_Image* sum,
                                const CD_Image* sqsum)
{
    cascade->image = image;
    cascade->sum = sum;
    cascade->sqsum = sqsum;
}

namespace {
// Prepares the flat table for a window whose larger side is F pixels.
void setScale(CD_MLH_Cascade* cascade, double F)
{
    // Sets the corner pointers of the variance window and of each feature as offsets from element
    // 0 of the integral images; adding a window's top-left element index i then reaches its
    // corners. Weights, invArea, lastCorner and stumpsOnly are rewritten here, so the table is
    // valid for one scale at a time.
    CD_MLH_FastCascade* fast = cascade->fast;
    const int cw = cascade->width, ch = cascade->height;
    const double maxSide = std::max(cw, ch);
    const double s = F / maxSide;
    const size_t rowLen = cascade->sum->width;
    const int32_t* sum = static_cast<const int32_t*>(cascade->sum->data);
    const int64_t* sq = static_cast<const int64_t*>(cascade->sqsum->data);

    // The variance window is inset by b pixels. A 24 by 24 cascade at F = 48 has s = 2, b = 2 and
    // ew = eh = 44, which covers pixels 2 to 45 of the 48-pixel window, so invArea = 1/1936.
    const int b = roundi(s);
    const int ew = roundi(s * (cw - 2));
    const int eh = roundi(s * (ch - 2));
    fast->invArea = 1.0 / double(ew * eh);
    const size_t c0 = b + b * rowLen, c1 = (b + ew) + b * rowLen, c2 = b + (b + eh) * rowLen,
                 c3 = (b + ew) + (b + eh) * rowLen;
    fast->sumCorners[0] = sum + c0;
    fast->sumCorners[1] = sum + c1;
    fast->sumCorners[2] = sum + c2;
    fast->sumCorners[3] = sum + c3;
    fast->sqsumCorners[0] = sq + c0;
    fast->sqsumCorners[1] = sq + c1;
    fast->sqsumCorners[2] = sq + c2;
    fast->sqsumCorners[3] = sq + c3;

    int Wc, Hc;
    if (fast->aspectRatio > 1) {
        Wc = roundi(F);
        Hc = roundi(F / fast->aspectRatio);
    } else {
        Wc = roundi(F * fast->aspectRatio);
        Hc = roundi(F);
    }
    size_t last = 0;
    bool stumps = true;
    for (uint32_t st = 0; st < cascade->numStages; ++st) {
        const CD_MLH_Stage& stage = cascade->stages[st];
        CD_MLH_FastClassifier* fc = fast->stages[st].classifiers;
        for (uint32_t k = 0; k < stage.numClassifiers; ++k, ++fc) {
            const CD_MLH_Classifier& c = stage.classifiers[k];
            int area[2];
            for (int r = 0; r < 2; ++r) {
                const float* rect = r == 0 ? c.rect1 : c.rect2;
                // All feature fractions are scaled by F, the larger side, and clipped to the
                // window's Wc by Hc pixels. rect1's area is taken unclipped, while rect2's uses
                // the clipped size.
                const int x = roundi(F * rect[0]), y = roundi(F * rect[1]);
                const int w = roundi(F * rect[2]), h = roundi(F * rect[3]);
                const int right = std::min(x + w, Wc), bottom = std::min(y + h, Hc);
                const int32_t** p = r == 0 ? fc->p1 : fc->p2;
                p[0] = sum + x + y * rowLen;
                p[1] = sum + right + y * rowLen;
                p[2] = sum + x + bottom * rowLen;
                p[3] = sum + right + bottom * rowLen;
                area[r] = r == 0 ? w * h : (right - x) * (bottom - y);
            }
            // weight1 is derived here, not read, so that weight1 * area[0] + weight2 * area[1] =
            // 0. Areas 100 and 25 with weight2 = 2 * invArea give weight1 = -0.5 * invArea, and an
            // empty rect1 gets weight 0.
            fc->weight2 = fast->invArea * c.weight2;
            fc->weight1 = area[0] ? -fc->weight2 * area[1] / area[0] : 0.0;
            // Tracks the farthest corner offset read at this scale; callers add it to a window
            // index to keep every load inside the integral image.
            for (const int32_t* const* p : {fc->p1, fc->p2})
                for (int k = 0; k < 4; ++k) last = std::max(last, size_t(p[k] - sum));
            // stumpsOnly holds when every classifier has a single threshold, the only case the
            // AVX2 paths handle.
            stumps = stumps && fc->thresholds[1] == FLT_MAX;
        }
    }
    fast->lastCorner = std::max(last, c3);
    fast->stumpsOnly = stumps;
}

// Four-corner rectangle sum in unsigned arithmetic, matching the wrapped running totals of the
// integral image.
inline int32_t cornerSum(const int32_t* const* p, size_t i)
{
    return static_cast<int32_t>(uint32_t(p[0][i]) - uint32_t(p[1][i]) - uint32_t(p[2][i]) + uint32_t(p[3][i]));
}

inline double rectSum(const int32_t* const* p, size_t i) { return double(cornerSum(p, i)); }

// 1 when the window at element index i passes every stage.
// The reciprocal standard deviation of the window at element index i, or 0 for
// a window too flat to search (variance 10 or less).
inline double windowInvSd(const CD_MLH_FastCascade* fast, size_t i)
{
    // Variance is the mean of squares minus the squared mean over the inset window. NaN also fails
    // the test below, since it is not greater than 10.
    const double inv = fast->invArea;
    const double mean = inv * double(cornerSum(fast->sumCorners, i));
    const double variance = inv * double(fast->sqsumCorners[0][i] - fast->sqsumCorners[1][i] -
                                         fast->sqsumCorners[2][i] + fast->sqsumCorners[3][i]) -
                            mean * mean;
    if (!(variance > 10.0)) return 0.0;
    return 1.0 / std::sqrt(variance);
}

// Runs the window at element index i through the stages and stops at the first stage whose alpha
// sum falls below its threshold; a flat window fails before any stage.
inline bool evaluate(const CD_MLH_FastCascade* fast, size_t i)
{
    const double invSd = windowInvSd(fast, i);
    if (invSd == 0.0) return false;
    for (uint32_t s = 0; s < fast->numStages; ++s) {
        const CD_MLH_FastStage& stage = fast->stages[s];
        double sum = 0.0;
        const CD_MLH_FastClassifier* fc = stage.classifiers;
        for (uint32_t k = 0; k < stage.numClassifiers; ++k, ++fc) {
            // The feature value is normalised by the window's standard deviation and rounded to
            // float, the precision the thresholds are stored in.
            const float v =
                static_cast<float>((fc->weight1 * rectSum(fc->p1, i) + fc->weight2 * rectSum(fc->p2, i)) * invSd);
            int bin;
            if (fc->thresholds[1] == FLT_MAX) {
                // One threshold (a stump): select without a branch on the value.
                bin = static_cast<int>(!(fc->thresholds[0] >= v));
            } else {
                bin = 0;
                while (bin < 7 && !(fc->thresholds[bin] >= v)) ++bin;
            }
            sum += fc->alphas[bin];
        }
        if (sum < stage.threshold) return false;
    }
    return true;
}

// Process-wide switch, read at the start of each detection and changed by CD_AllowAvx2.
bool& avx2Allowed()
{
    static bool allowed = true;
    return allowed;
}

#if defined(QX_CASCADE_AVX2)
// Checked at run time, so AVX2 code is entered only on CPUs that report support.
bool hasAvx2() { return Quelix::CpuHasAvx2(); }

// The corners of four windows `step` elements apart: two apart, one load of
// eight (which reads one element past the last window's: the caller keeps that
// inside the integral image); further apart, a gather.
struct Corners4 {
    // Element index of window 0; the corner pointers are offsets added to it.
    size_t i;
    int step;
    // Steps of 3 to 5 with sixteen elements readable from i on: the corner sums
    // of sixteen neighbouring elements are formed (two loads of eight a corner)
    // and the four windows' picked out, where a gather costs more.
    bool sixteen = false;
    // Lanes of the first eight-element sum that hold windows 0 to 3. Step 3 keeps offsets 0, 3 and
    // 6 and leaves window 3 (offset 9) to the second load; lanes not used here read 0.
    __attribute__((target("avx2"))) __m256i pickFirst() const
    {
        return _mm256_setr_epi32(0, step, 2 * step, 3 * step < 8 ? 3 * step : 0, 0, 0, 0, 0);
    }
    __attribute__((target("avx2"))) __m256i pickSecond() const
    {
        // Positions in the second load, which covers elements 8 to 15: step 3 puts window 3 at 1,
        // step 4 puts windows 2 and 3 at 0 and 4, and step 5 puts them at 2 and 7.
        return _mm256_setr_epi32(0, 0, 2 * step >= 8 ? 2 * step - 8 : 0, 3 * step >= 8 ? 3 * step - 8 : 0, 0, 0, 0, 0);
    }
    __attribute__((target("avx2"))) __m256i fromSecond() const
    {
        // All-ones lanes take their value from the second load in the blend.
        return _mm256_setr_epi32(0, 0, 2 * step >= 8 ? -1 : 0, 3 * step >= 8 ? -1 : 0, 0, 0, 0, 0);
    }
    __attribute__((target("avx2"))) __m128i gather(const int32_t* p) const
    {
        // Gathers the four windows' corner values, with indices scaled by four bytes per element.
        return _mm_i32gather_epi32(reinterpret_cast<const int*>(p + i), _mm_setr_epi32(0, step, 2 * step, 3 * step), 4);
    }
    __attribute__((target("avx2"))) __m256i eight(const int32_t* p) const
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    }
    // The four corner sums wrap as 32-bit integers, as cornerSum() does. Two
    // apart, the sums are taken at eight neighbouring elements and every other
    // one is kept (one shuffle instead of four).
    __attribute__((target("avx2"))) __m256d rect(const int32_t* const* p) const
    {
        if (step == 2) {
            const __m256i s8 = _mm256_add_epi32(
                _mm256_sub_epi32(_mm256_sub_epi32(eight(p[0]), eight(p[1])), eight(p[2])), eight(p[3]));
            // Evens 0, 2, 4 and 6 move into the low four lanes, the only ones converted.
            return _mm256_cvtepi32_pd(
                _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(s8, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7))));
        }
        if (sixteen) {
            auto sums = [&](size_t at) __attribute__((target("avx2")))
            {
                auto load = [&](const int32_t* q) __attribute__((target("avx2")))
                {
                    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + at));
                };
                return _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(load(p[0]), load(p[1])), load(p[2])),
                                        load(p[3]));
            };
            const __m256i first = _mm256_permutevar8x32_epi32(sums(i), pickFirst());
            const __m256i second = _mm256_permutevar8x32_epi32(sums(i + 8), pickSecond());
            return _mm256_cvtepi32_pd(_mm256_castsi256_si128(_mm256_blendv_epi8(first, second, fromSecond())));
        }
        const __m128i s =
            _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(gather(p[0]), gather(p[1])), gather(p[2])), gather(p[3]));
        return _mm256_cvtepi32_pd(s);
    }
};

// Four windows at element indices i, i + step, i + 2 step and i + 3 step through
// a cascade of stumps, one window per double lane: every lane does the
// arithmetic of evaluate() in its order, so each passes exactly when evaluate()
// passes it. Bit k of the result is window k.
// `sixteen`: sixteen elements from each corner at i on lie inside the integral image.
__attribute__((target("avx2"))) unsigned evaluate4(const CD_MLH_FastCascade* fast, size_t i, int step, bool sixteen)
{
    alignas(32) double invSd[4];
    unsigned alive = 0;
    for (int k = 0; k < 4; ++k) {
        // Flatness is tested per window with the scalar code. Windows that fail stay masked out,
        // and their zero scale only makes their lane's value 0.
        invSd[k] = windowInvSd(fast, i + size_t(k) * size_t(step));
        if (invSd[k] != 0.0) alive |= 1u << k;
    }
    if (!alive) return 0;
    const __m256d scale = _mm256_load_pd(invSd);
    // Sixteen-element loads are used only for steps 3 to 5; step 2 uses one load of eight and
    // larger steps use the gather.
    const Corners4 at{i, step, sixteen && step >= 3 && step <= 5};
    for (uint32_t st = 0; st < fast->numStages; ++st) {
        const CD_MLH_FastStage& stage = fast->stages[st];
        __m256d sum = _mm256_setzero_pd();
        const CD_MLH_FastClassifier* fc = stage.classifiers;
        for (uint32_t k = 0; k < stage.numClassifiers; ++k, ++fc) {
            const __m256d both = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(fc->weight1), at.rect(fc->p1)),
                                               _mm256_mul_pd(_mm256_set1_pd(fc->weight2), at.rect(fc->p2)));
            const __m128 v = _mm256_cvtpd_ps(_mm256_mul_pd(both, scale));
            // thresholds[0] >= v picks alphas[0], anything else alphas[1].
            const __m128 low = _mm_cmp_ps(_mm_set1_ps(fc->thresholds[0]), v, _CMP_GE_OQ);
            // Sign-extending the 32-bit compare masks fills each 64-bit lane with all ones or all
            // zeros, as blendv_pd needs.
            const __m256d pick = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(low)));
            sum = _mm256_add_pd(sum, _mm256_blendv_pd(_mm256_set1_pd(double(fc->alphas[1])),
                                                      _mm256_set1_pd(double(fc->alphas[0])), pick));
        }
        // A window stays while !(sum < threshold).
        const __m256d fails = _mm256_cmp_pd(sum, _mm256_set1_pd(stage.threshold), _CMP_LT_OQ);
        // Lanes already dead are still computed, but their bits stay cleared.
        alive &= ~unsigned(_mm256_movemask_pd(fails));
        if (!alive) return 0;
    }
    return alive;
}

// The reciprocal standard deviations of four windows two elements apart
// (windowInvSd() in each lane: the square sums are exact integers below 2^52,
// turned into doubles by their bits); bit k of the result is set when window k
// is not too flat.
__attribute__((target("avx2"))) unsigned invSd4(const CD_MLH_FastCascade* fast, size_t i, __m256d& out)
{
    const Corners4 at{i, 2};
    const __m256d inv = _mm256_set1_pd(fast->invArea);
    const __m256d mean = _mm256_mul_pd(inv, at.rect(fast->sumCorners));
    auto squares = [&](int k) __attribute__((target("avx2")))
    {
        // Loads eight square sums from i and keeps elements 0, 2, 4 and 6: unpacklo gives a0, b0,
        // a2, b2, and the 0xD8 permute reorders them to a0, a2, b0, b2.
        const int64_t* q = fast->sqsumCorners[k] + i;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 4));
        return _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
    };
    const __m256i d =
        _mm256_add_epi64(_mm256_sub_epi64(_mm256_sub_epi64(squares(0), squares(1)), squares(2)), squares(3));
    const __m256d magic = _mm256_set1_pd(4503599627370496.0);  // 2^52
    const __m256d total = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(d, _mm256_castpd_si256(magic))), magic);
    const __m256d variance = _mm256_sub_pd(_mm256_mul_pd(inv, total), _mm256_mul_pd(mean, mean));
    const __m256d enough = _mm256_cmp_pd(variance, _mm256_set1_pd(10.0), _CMP_GT_OQ);
    // Flat or negative variances give inf or NaN from the division, which the mask then zeroes,
    // matching windowInvSd's 0.
    out = _mm256_and_pd(_mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(variance)), enough);
    return unsigned(_mm256_movemask_pd(enough));
}

// Eight windows two elements apart as two groups of four that share each
// classifier's constants; bit k of the result is window k.
__attribute__((target("avx2"))) unsigned evaluate8(const CD_MLH_FastCascade* fast, size_t i)
{
    __m256d scaleLo, scaleHi;
    // Windows i, i+2, i+4 and i+6 form the low group and i+8 to i+14 the high group, so bit k is
    // the window 2k elements on. The loads reach element i + 15.
    unsigned alive = invSd4(fast, i, scaleLo) | invSd4(fast, i + 8, scaleHi) << 4;
    if (!alive) return 0;
    const Corners4 lo{i, 2}, hi{i + 8, 2};
    for (uint32_t st = 0; st < fast->numStages; ++st) {
        const CD_MLH_FastStage& stage = fast->stages[st];
        __m256d sumLo = _mm256_setzero_pd(), sumHi = _mm256_setzero_pd();
        const CD_MLH_FastClassifier* fc = stage.classifiers;
        for (uint32_t k = 0; k < stage.numClassifiers; ++k, ++fc) {
            const __m256d w1 = _mm256_set1_pd(fc->weight1), w2 = _mm256_set1_pd(fc->weight2);
            const __m128 t = _mm_set1_ps(fc->thresholds[0]);
            const __m256d a0 = _mm256_set1_pd(double(fc->alphas[0])), a1 = _mm256_set1_pd(double(fc->alphas[1]));
            const __m256d bothLo =
                _mm256_add_pd(_mm256_mul_pd(w1, lo.rect(fc->p1)), _mm256_mul_pd(w2, lo.rect(fc->p2)));
            const __m256d bothHi =
                _mm256_add_pd(_mm256_mul_pd(w1, hi.rect(fc->p1)), _mm256_mul_pd(w2, hi.rect(fc->p2)));
            const __m128 vLo = _mm256_cvtpd_ps(_mm256_mul_pd(bothLo, scaleLo));
            const __m128 vHi = _mm256_cvtpd_ps(_mm256_mul_pd(bothHi, scaleHi));
            const __m256d pickLo =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(_mm_cmp_ps(t, vLo, _CMP_GE_OQ))));
            const __m256d pickHi =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(_mm_cmp_ps(t, vHi, _CMP_GE_OQ))));
            sumLo = _mm256_add_pd(sumLo, _mm256_blendv_pd(a1, a0, pickLo));
            sumHi = _mm256_add_pd(sumHi, _mm256_blendv_pd(a1, a0, pickHi));
        }
        const __m256d threshold = _mm256_set1_pd(stage.threshold);
        const unsigned fails = unsigned(_mm256_movemask_pd(_mm256_cmp_pd(sumLo, threshold, _CMP_LT_OQ))) |
                               unsigned(_mm256_movemask_pd(_mm256_cmp_pd(sumHi, threshold, _CMP_LT_OQ))) << 4;
        alive &= ~fails;
        if (!alive) return 0;
    }
    return alive;
}
#endif
}  // namespace

// Scans region with window sizes from the larger of minSize and the cascade's larger side,
// multiplying by scaleFactor up to the limit set by the region and maxSize, and reports the
// windows that pass. With minNeighbours 0, raw hits go to out's front with score 1; otherwise hits
// are grouped by CD_MergeSequence. Region coordinates are used directly as integral-image columns
// and rows, so the region must lie inside the image.
void CD_DetectMLH_Object(CD_MLH_Cascade* cascade, const CD_RectangleInt* region, uint32_t minSize, uint32_t maxSize,
                         double scaleFactor, double stepFactor, uint32_t minNeighbours, CD_ObjectSequence* out)
{
    // A minimum of two members is treated as one, so every class passes merging.
    if (minNeighbours == 2) minNeighbours = 1;
    CD_ObjectSequence temp;
    CD_CreateObjectSequence(&temp);
    const int cw = cascade->width, ch = cascade->height;
    const double maxSide = std::max(cw, ch);
    const double start = std::max<double>(minSize, maxSide);
    double end;
    // The region side that is smaller relative to the cascade caps the window size.
    if (double(region->width) / cw > double(region->height) / ch)
        end = std::min<double>(maxSize, region->height);
    else
        end = std::min<double>(maxSize, region->width);
    const size_t rowLen = cascade->sum->width;
    const size_t elements = rowLen * cascade->sum->height;
#if defined(QX_CASCADE_AVX2)
    const bool useAvx2 = hasAvx2() && avx2Allowed();
#endif
    (void)elements;
    try {
        if (end >= start && scaleFactor > 1.0) {
            // FLT_EPSILON lets a size that reaches end only up to rounding error still run.
            for (double size = start; size < end + FLT_EPSILON; size *= scaleFactor) {
                // f is the window's scale over the cascade and F its larger side in pixels. A 24
                // by 24 cascade with scaleFactor 1.25 and stepFactor 1.5 tries sizes 24, 30, 37.5
                // and so on. At 30, f = 1.25, the window is 30 by 30 and step = max(2,
                // round(1.875)) = 2.
                const double f = std::max(1.0, size / maxSide);
                const double F = f * maxSide;
                // Rewrites the fast table for this size before any window at it is tested.
                setScale(cascade, F);
                const int Ww = static_cast<int>(f * cw + 0.5), Wh = static_cast<int>(f * ch + 0.5);
                const int step = std::max(2, roundi(f * stepFactor));
#if defined(QX_CASCADE_AVX2)
                const bool wide = useAvx2 && cascade->fast->stumpsOnly;
#endif
                const int xEnd = region->x + region->width - Ww;
                for (int y = region->y; y <= region->y + region->height - Wh; y += step) {
                    int x = region->x;
#if defined(QX_CASCADE_AVX2)
                    // Four windows at a time while the loads stay inside the integral image.
                    if (wide && step == 2) {
                        // Each block tests windows x, x+2, ..., x+14; the check keeps every load
                        // up to i + 15 plus the farthest corner inside the table.
                        for (; x + 14 <= xEnd; x += 16) {
                            const size_t i = size_t(x) + size_t(y) * rowLen;
                            if (i + 15 + cascade->fast->lastCorner >= elements) break;
                            const unsigned pass = evaluate8(cascade->fast, i);
                            for (int k = 0; k < 8; ++k) {
                                if (!(pass & (1u << k))) continue;
                                CD_ObjectInfo info{{x + 2 * k, y, Ww, Wh}, 1.0};
                                CD_PushObject(minNeighbours == 0 ? out : &temp, &info);
                            }
                        }
                    }
                    if (wide) {
                        // Leftover positions, and steps other than 2, go four windows at a time.
                        // The bound covers the step-2 load of eight, which reads one element past
                        // window 3.
                        for (; x + 3 * step <= xEnd; x += 4 * step) {
                            const size_t i = size_t(x) + size_t(y) * rowLen;
                            if (i + size_t(3 * step) + 1 + cascade->fast->lastCorner >= elements) break;
                            // Room for loads of sixteen from i, used by steps 3 to 5.
                            const bool sixteen = i + 16 + cascade->fast->lastCorner < elements;
                            const unsigned pass = evaluate4(cascade->fast, i, step, sixteen);
                            for (int k = 0; k < 4; ++k) {
                                if (!(pass & (1u << k))) continue;
                                CD_ObjectInfo info{{x + k * step, y, Ww, Wh}, 1.0};
                                CD_PushObject(minNeighbours == 0 ? out : &temp, &info);
                            }
                        }
                    }
#endif
                    // Scalar tail: the remaining positions, or every position when AVX2 is off or
                    // the cascade has classifiers with more than one threshold.
                    for (; x <= xEnd; x += step) {
                        if (!evaluate(cascade->fast, size_t(x) + size_t(y) * rowLen)) continue;
                        CD_ObjectInfo info{{x, y, Ww, Wh}, 1.0};
                        CD_PushObject(minNeighbours == 0 ? out : &temp, &info);
                    }
                }
            }
        }
        // Merging pushes the grouped results onto out. temp is released on both the normal and the
        // exception path.
        if (minNeighbours != 0) CD_MergeSequence(out, &temp, DefaultRectEquivalenceFunction, minNeighbours);
    } catch (...) {
        CD_ReleaseObjectSequence(&temp);
        throw;
    }
    CD_ReleaseObjectSequence(&temp);
}

// Returns the previous setting. Detections already running keep the value they read at their
// start.
bool CD_AllowAvx2(bool allowed)
{
    const bool before = avx2Allowed();
    avx2Allowed() = allowed;
    return before;
}

// Frees the classifiers, stages and fast block and clears the counts; width, height and the image
// pointers stay. A zeroed cascade passes through freeing only null pointers.
void CD_ReleaseMLH_Cascade(CD_MLH_Cascade* cascade)
{
    if (cascade->stages) {
        for (uint32_t s = 0; s < cascade->numStages; ++s) std::free(cascade->stages[s].classifiers);
        std::free(cascade->stages);
    }
    cascade->stages = nullptr;
    std::free(cascade->fast);
    cascade->fast = nullptr;
    cascade->numStages = 0;
}
