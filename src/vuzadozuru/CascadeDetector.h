// Multi-label Haar cascade detector: plain records and flat CD_ functions.
// Images and their integral images, object lists (insertion at the head),
// grouping of raw hits, list reductions, and cascades read from CL_Cascade text.
// The detector trusts its inputs (see each function); the face finder checks
// what it hands over.
#pragma once

#include <cstdint>
#include <string>

struct CD_Image {
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerElement;
    uint32_t step;  // bytes per row, a multiple of 4
    void* data;
};

struct CD_RectangleInt {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct CD_ObjectInfo {
    CD_RectangleInt rect;
    double score;
};

struct CD_ObjectNode;
struct CD_ObjectSequence {
    CD_ObjectNode* head;
    uint32_t count;
};

struct Node {
    int32_t index;
    int32_t rank;
    Node* parent;
};

struct CD_MLH_Classifier {
    float rect1[4];
    int32_t weight1;  // read, not used: the detector derives it from rectangle 2
    float rect2[4];
    int32_t weight2;
    float thresholds[8];
    float alphas[8];
};

struct CD_MLH_Stage {
    uint32_t numClassifiers;
    CD_MLH_Classifier* classifiers;
    float threshold;
};

struct CD_MLH_FastClassifier {
    const int32_t* p1[4];
    double weight1;
    const int32_t* p2[4];
    double weight2;
    float thresholds[8];
    float alphas[8];
};

struct CD_MLH_FastStage {
    uint32_t numClassifiers;
    CD_MLH_FastClassifier* classifiers;
    double threshold;
};

struct CD_MLH_FastCascade {
    uint32_t numStages;
    CD_MLH_FastStage* stages;
    double aspectRatio;  // window width / window height
    double invArea;
    const int32_t* sumCorners[4];
    const int64_t* sqsumCorners[4];
    size_t lastCorner;  // the largest element offset of a feature corner at this scale
    bool stumpsOnly;    // every classifier has one threshold
};

struct CD_MLH_Cascade {
    uint32_t numStages;
    CD_MLH_Stage* stages;
    int32_t width;
    int32_t height;
    CD_MLH_FastCascade* fast;
    const CD_Image* image;
    const CD_Image* sum;
    const CD_Image* sqsum;
};

typedef int (*CD_EquivalenceFunction)(const CD_RectangleInt* a, const CD_RectangleInt* b);

// Images.
void* CD_CreateImage(CD_Image* image, uint32_t width, uint32_t height, uint32_t bytesPerElement);
void CD_CreateImagePtr(CD_Image* image, uint32_t width, uint32_t height, uint32_t bytesPerElement, void* data);
void CD_ReleaseImage(CD_Image* image);
void CD_ComputeIntegralImage(const CD_Image* src, CD_Image* sum);
void CD_ComputeIntegralImages(const CD_Image* src, CD_Image* sum, CD_Image* sqsum);

// Sequences.
void CD_CreateObjectSequence(CD_ObjectSequence* seq);
void CD_ReleaseObjectSequence(CD_ObjectSequence* seq);
void CD_PushObject(CD_ObjectSequence* seq, const CD_ObjectInfo* object);
CD_ObjectInfo CD_PopObject(CD_ObjectSequence* seq);
void CD_CopySequence(CD_ObjectSequence* dst, const CD_ObjectSequence* src);
// The entries in list order (head first); `out` holds seq->count entries.
void CD_SequenceToArray(const CD_ObjectSequence* seq, CD_ObjectInfo* out);

// Grouping.
int DefaultRectEquivalenceFunction(const CD_RectangleInt* a, const CD_RectangleInt* b);
int FindPartition(const CD_ObjectInfo** items, CD_EquivalenceFunction equivalence, int* labels, int count);
void CD_MergeSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, CD_EquivalenceFunction equivalence,
                      uint32_t minNeighbours);
void CD_FilterSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, CD_EquivalenceFunction equivalence,
                       uint32_t minCount);

// Reductions.
void CD_MiddlePoint(const CD_ObjectSequence* seq, double* x, double* y);
void CD_BottomPoint(const CD_ObjectSequence* seq, double* x, double* y);
void CD_RightPoint(const CD_ObjectSequence* seq, double* x, double* y);
void CD_LeftPoint(const CD_ObjectSequence* seq, double* x, double* y);
void CD_MedianObject(const CD_ObjectSequence* seq, CD_RectangleInt* out);
void CD_LeftSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b);
void CD_RightSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b);
void CD_TopSequence(CD_ObjectSequence* out, const CD_ObjectSequence* in, double a, double b);

// Cascades. Loading refuses data outside the detector's limits (no window size,
// classifiers without two rectangles, a selectable bin without its alpha) by
// returning 0 with the record left empty.
int CD_CreateMLH_Cascade(CD_MLH_Cascade* cascade, const std::string& text);
int CD_CreateMLH_CascadeFile(CD_MLH_Cascade* cascade, const char* path);
void CD_InitializeFastMLH_Cascade(CD_MLH_Cascade* cascade);
void CD_SetImagesForMLH_Cascade(CD_MLH_Cascade* cascade, const CD_Image* image, const CD_Image* sum,
                                const CD_Image* sqsum);
// scaleFactor must be greater than 1 and the region must lie inside the attached
// image (the finder guarantees both).
void CD_DetectMLH_Object(CD_MLH_Cascade* cascade, const CD_RectangleInt* region, uint32_t minSize, uint32_t maxSize,
                         double scaleFactor, double stepFactor, uint32_t minNeighbours, CD_ObjectSequence* out);
void CD_ReleaseMLH_Cascade(CD_MLH_Cascade* cascade);
// Lets the detector test four windows at a time with AVX2 where the processor
// has it (the default; the same windows pass either way) or not, so that tests
// reach both; returns the previous setting. Not thread-safe.
bool CD_AllowAvx2(bool allowed);
