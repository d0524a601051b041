/*
 * Builds the stages of a classifier chain from configuration XML. parseIT, parseIA, parseAIT and
 * parseAIA look up the current element's name in a table and call the matching per-element parser.
 * Each parser reads attributes through IXMLIterator with ranges and defaults, and turns
 * enumeration strings into values through the EnumeratedAttribute tables. Further rules are
 * enforced with FEATURE_REQUIRE, and the parser then configures a newly created stage. Composite
 * elements call the entry points again for each child, so nesting in the XML becomes nesting of
 * stages. Every parser expects the iterator to stand on its own element, and composites step
 * across children with it.next().
 */
#include "features/XML_IA_Parser.h"

#include "core/XMLIterator.h"
#include "features/Require.h"
#include "features/XmlChildren.h"
#include "image/ImageGetData.h"

#include <string>
#include <utility>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

// Maps the normalization_flag strings of IA_GradientHistogram to HistogramNormalizationType
// values; it is declared in the header so other parsers can share it.
const EnumeratedAttribute HistogramNormalizationTypeAttributeValues[3] = {
    {"NO_NORMALIZATION", NO_NORMALIZATION},
    {"NORMALIZATION_HISTOGRAM", NORMALIZATION_HISTOGRAM},
    {"NORMALIZATION_AREA", NORMALIZATION_AREA},
};

// Maps the "kind" strings of IT_LocalBinaryPattern to operator values. Several names give the same
// value: "81" and "81_SQUARE" both give 0, and "821" and "82_SQUARE" both give 1.
const EnumeratedAttribute LBPOperatorAttributeValues[111] = {
    {"81", 0},
    {"821", 1},
    {"822", 2},
    {"823", 3},
    {"841", 7},
    {"842", 8},
    {"81_SQUARE", 0},
    {"82_SQUARE", 1},
    {"82_DIAMOND", 2},
    {"82_OCTAGON", 3},
    {"83_SQUARE", 4},
    {"83_CIRCULAR", 5},
    {"83_OCTAGON", 6},
    {"84_SQUARE", 7},
    {"84_OCTAGON", 8},
    {"84_DIAMOND", 9},
    {"84_CIRCULAR", 10},
    {"84_LINEAR_000", 11},
    {"84_LINEAR_045", 12},
    {"84_LINEAR_090", 13},
    {"84_LINEAR_135", 14},
    {"85_SQUARE", 15},
    {"85_OCTAGON", 16},
    {"85_CIRCULAR", 17},
    {"86_SQUARE", 18},
    {"86_OCTAGON", 19},
    {"86_DIAMOND", 20},
    {"86_CIRCULAR", 21},
    {"87_SQUARE", 22},
    {"87_OCTAGON", 23},
    {"87_CIRCULAR", 24},
    {"88_SQUARE", 25},
    {"88_OCTAGON", 26},
    {"88_DIAMOND", 27},
    {"88_CIRCULAR", 28},
    {"88_LINEAR_000", 29},
    {"88_LINEAR_045", 30},
    {"88_LINEAR_090", 31},
    {"88_LINEAR_135", 32},
    {"89_SQUARE", 33},
    {"89_OCTAGON", 34},
    {"89_CIRCULAR", 35},
    {"810_SQUARE", 36},
    {"810_OCTAGON", 37},
    {"810_DIAMOND", 38},
    {"810_CIRCULAR", 39},
    {"811_SQUARE", 40},
    {"811_OCTAGON", 41},
    {"811_CIRCULAR", 42},
    {"812_SQUARE", 43},
    {"812_OCTAGON", 44},
    {"812_DIAMOND", 45},
    {"812_CIRCULAR", 46},
    {"812_LINEAR_000", 47},
    {"812_LINEAR_045", 48},
    {"812_LINEAR_090", 49},
    {"812_LINEAR_135", 50},
    {"813_SQUARE", 51},
    {"813_OCTAGON", 52},
    {"813_CIRCULAR", 53},
    {"814_SQUARE", 54},
    {"814_OCTAGON", 55},
    {"814_DIAMOND", 56},
    {"814_CIRCULAR", 57},
    {"815_SQUARE", 58},
    {"815_OCTAGON", 59},
    {"815_CIRCULAR", 60},
    {"816_SQUARE", 61},
    {"816_OCTAGON", 62},
    {"816_DIAMOND", 63},
    {"816_CIRCULAR", 64},
    {"816_LINEAR_000", 65},
    {"816_LINEAR_045", 66},
    {"816_LINEAR_090", 67},
    {"816_LINEAR_135", 68},
    {"817_SQUARE", 69},
    {"817_OCTAGON", 70},
    {"817_CIRCULAR", 71},
    {"818_SQUARE", 72},
    {"818_OCTAGON", 73},
    {"818_DIAMOND", 74},
    {"818_CIRCULAR", 75},
    {"819_SQUARE", 76},
    {"819_OCTAGON", 77},
    {"819_CIRCULAR", 78},
    {"820_SQUARE", 79},
    {"820_OCTAGON", 80},
    {"820_DIAMOND", 81},
    {"820_CIRCULAR", 82},
    {"820_LINEAR_000", 83},
    {"820_LINEAR_045", 84},
    {"820_LINEAR_090", 85},
    {"820_LINEAR_135", 86},
    {"821_SQUARE", 87},
    {"821_OCTAGON", 88},
    {"821_CIRCULAR", 89},
    {"822_SQUARE", 90},
    {"822_OCTAGON", 91},
    {"822_DIAMOND", 92},
    {"822_CIRCULAR", 93},
    {"823_SQUARE", 94},
    {"823_OCTAGON", 95},
    {"823_CIRCULAR", 96},
    {"824_SQUARE", 97},
    {"824_OCTAGON", 98},
    {"824_DIAMOND", 99},
    {"824_CIRCULAR", 100},
    {"824_LINEAR_000", 101},
    {"824_LINEAR_045", 102},
    {"824_LINEAR_090", 103},
    {"824_LINEAR_135", 104},
};

namespace {
// Upper bound for unsigned attribute reads, so any value an unsigned can hold is accepted.
const unsigned kUIntMax = UINT_MAX;

// Orientation strings for IT_Flip, each stored as the matching IT_Flip::Orientation value.
const EnumeratedAttribute kFlipOrientations[] = {{"horizontal", IT_Flip::horizontal}, {"vertical", IT_Flip::vertical}};
const EnumeratedAttribute kGradientModes[] = {{"horizontal", GRADIENT_HORIZONTAL},
                                              {"vertical", GRADIENT_VERTICAL},
                                              {"magnitude", GRADIENT_MAGNITUDE},
                                              {"phase", GRADIENT_PHASE}};
const EnumeratedAttribute kGradientTypes[] = {{"simple", simple},
                                              {"sobel", sobel},
                                              {"simple_045", simple_045},
                                              {"simple_045_second", simple_045_second},
                                              {"simple_027", simple_027},
                                              {"simple_027_second", simple_027_second},
                                              {"simple_333_second", simple_333_second},
                                              {"simple_333", simple_333}};
// Output formats for IT_Gradient; the Image::Format enumerators are cast to int to fit the table's
// value type.
const EnumeratedAttribute kImageFormats[] = {
    {"FORMAT_8U", int(Image::FORMAT_8U)},   {"FORMAT_16U", int(Image::FORMAT_16U)},
    {"FORMAT_16S", int(Image::FORMAT_16S)}, {"FORMAT_32S", int(Image::FORMAT_32S)},
    {"FORMAT_32F", int(Image::FORMAT_32F)}, {"FORMAT_64F", int(Image::FORMAT_64F)}};
const EnumeratedAttribute kComparisons[] = {{"less", LBP_COMPARISON_LESS}, {"wrap", LBP_COMPARISON_WRAP}};
const EnumeratedAttribute kAntiAlias[] = {
    {"none", ANTI_ALIASING_NONE}, {"gaussian", ANTI_ALIASING_GAUSSIAN}, {"lanczos2", ANTI_ALIASING_LANCZOS2}};

// Takes the table size from the array type, so the count passed to the iterator always matches the
// table. Reading a missing or unknown string is left to the iterator.
template <size_t N> int requiredEnum(IXMLIterator& it, const char* name, const EnumeratedAttribute (&table)[N])
{
    return it.internal_getRequiredEnumerationAttribute(name, table, uint32_t(N));
}
// Same as requiredEnum, but the iterator returns def when the attribute is absent.
template <size_t N> int optionalEnum(IXMLIterator& it, const char* name, const EnumeratedAttribute (&table)[N], int def)
{
    return it.internal_getOptionalEnumerationAttribute(name, table, uint32_t(N), def);
}

// ---------------------------------------------------------------- image transformers

AutoIObjectPtr<IImageTransformer> parseIT_Extractor(IXMLIterator& it, void*)
{
    // Four required unsigned values, handed to setROI in the order they appear in the attribute.
    unsigned roi[4];
    it.getRequiredFixedArrayAttribute("roi", roi, 4, 0u, kUIntMax);
    AutoIObjectPtr<IT_Extractor> t(IT_Extractor::create());
    t->setROI(roi[0], roi[1], roi[2], roi[3]);
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_Flip(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IT_Flip> t(IT_Flip::create());
    t->setOrientation(IT_Flip::Orientation(requiredEnum(it, "orientation", kFlipOrientations)));
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_Gradient(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IT_Gradient> t(IT_Gradient::create());
    // output_format is set only when present, so the transformer otherwise keeps whatever format
    // it starts with.
    if (it.hasAttribute("output_format"))
        t->setOutputFormat(Image::Format(unsigned(requiredEnum(it, "output_format", kImageFormats))));
    t->setMode(GradientResultType(optionalEnum(it, "mode", kGradientModes, GRADIENT_MAGNITUDE)));
    t->setType(GradientType(optionalEnum(it, "type", kGradientTypes, simple)));
    // The flag is raised if either scale is given, and the missing one then defaults to 1.0. For
    // example, scale_0="2" alone gives setHasScales(true) and setScale(2.0, 1.0).
    t->setHasScales(it.hasAttribute("scale_0") || it.hasAttribute("scale_1"));
    t->setScale(it.getOptionalDoubleAttribute("scale_0", 1.0, -DBL_MAX, DBL_MAX),
                it.getOptionalDoubleAttribute("scale_1", 1.0, -DBL_MAX, DBL_MAX));
    // Offsets follow the same rule as scales, with 0.0 as the default for the missing one.
    t->setHasOffsets(it.hasAttribute("offset_0") || it.hasAttribute("offset_1"));
    t->setOffset(it.getOptionalDoubleAttribute("offset_0", 0.0, -DBL_MAX, DBL_MAX),
                 it.getOptionalDoubleAttribute("offset_1", 0.0, -DBL_MAX, DBL_MAX));
    // Quantization levels are passed on only when the attribute exists; otherwise the setter is
    // never called.
    if (it.hasAttribute("num_quantization_levels"))
        t->setNumQuantizationLevels(it.getRequiredUIntAttribute("num_quantization_levels", 0u, kUIntMax));
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_Padding(IXMLIterator& it, void*)
{
    // Read as signed ints so that negative input can be detected and refused below, instead of
    // being read as unsigned.
    int left, right, top, bottom;
    // "all" takes precedence: when it is present, left, right, top and bottom are not read at all.
    // For example, all="3" pads each side by 3.
    if (it.hasAttribute("all")) {
        left = right = top = bottom = it.getRequiredIntAttribute("all", INT_MIN, INT_MAX);
    } else {
        left = it.getOptionalIntAttribute("left", 0, INT_MIN, INT_MAX);
        right = it.getOptionalIntAttribute("right", 0, INT_MIN, INT_MAX);
        top = it.getOptionalIntAttribute("top", 0, INT_MIN, INT_MAX);
        bottom = it.getOptionalIntAttribute("bottom", 0, INT_MIN, INT_MAX);
    }
    // A negative padding would turn into a huge canvas.
    FEATURE_REQUIRE(left >= 0 && right >= 0 && top >= 0 && bottom >= 0,
                    "parseIT_Padding - paddings must not be negative");
    AutoIObjectPtr<IT_Padding> t(IT_Padding::create());
    // These casts are safe in range because the requirement above has ruled out negatives.
    t->setLeftPadding(unsigned(left));
    t->setRightPadding(unsigned(right));
    t->setTopPadding(unsigned(top));
    t->setBottomPadding(unsigned(bottom));
    t->setPaddingValue(it.getOptionalDoubleAttribute("value", 0.0, -DBL_MAX, DBL_MAX));
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_ImageMasker(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IT_ImageMasker> t(IT_ImageMasker::create());
    // A mask file takes precedence over inline data; width, height, nChannels and mask are then
    // ignored.
    if (it.hasAttribute("file")) {
        t->loadMask(it.getRequiredStringAttribute("file"));
        return AutoIObjectPtr<IImageTransformer>(t);
    }
    const unsigned width = it.getRequiredUIntAttribute("width", 0u, kUIntMax);
    const unsigned height = it.getRequiredUIntAttribute("height", 0u, kUIntMax);
    const unsigned channels = it.getOptionalUIntAttribute("nChannels", 1u, 0u, kUIntMax);
    // Computed in 64 bits so that width*height*channels cannot wrap around 32 bits before the size
    // checks.
    const uint64_t count = uint64_t(width) * height * channels;
    // Every value must stand in the attribute, so its length bounds the mask.
    const char* text = it.hasAttribute("mask") ? it.getRequiredStringAttribute("mask") : "";
    // Each value needs at least one digit, and each one after the first needs a separator, so n
    // values need at least 2n-1 characters. For example, "0 0 0" has length 5, and 5/2+1 = 3
    // allows exactly three values. With no mask attribute, text is empty and only count 1 passes
    // this check.
    FEATURE_REQUIRE(count > 0 && channels <= 4 && count <= std::strlen(text) / 2 + 1,
                    "parseIT_ImageMasker - invalid mask size");
    // Bounded by the check above, so the buffer is never larger than about half the attribute
    // text.
    std::vector<unsigned char> values(static_cast<size_t>(count));
    // Reads exactly count bytes in 0..255, packed row by row with the channels of each pixel
    // interleaved.
    it.getRequiredFixedArrayAttribute("mask", values.data(), uint32_t(count), (unsigned char)0, (unsigned char)255);
    AutoIObjectPtr<Image> mask(Image::create());
    mask->recreate(width, height, Image::FORMAT_8U, channels);
    unsigned char* pixels = ImageGetData::getData8U(mask->getFormat(), mask->getIplImage());
    // The values are packed tightly, but image rows are getStride() bytes apart, so rows are
    // copied one at a time. For example, width 3 with 2 channels gives rowBytes 6, and row y is
    // read from offset 6*y.
    const size_t rowBytes = size_t(width) * channels;
    for (unsigned y = 0; y < height; ++y)
        std::memcpy(pixels + size_t(y) * mask->getStride(), values.data() + y * rowBytes, rowBytes);
    t->setMask(*mask);
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_LocalBinaryPattern(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IT_LocalBinaryPattern> t(IT_LocalBinaryPattern::create());
    // kind is required; see LBPOperatorAttributeValues for the accepted names.
    t->setKind(LBPOperator(requiredEnum(it, "kind", LBPOperatorAttributeValues)));
    // Defaults to LBP_COMPARISON_LESS; the wrap value is read whichever comparison is chosen.
    t->setComparison(LBPComparison(optionalEnum(it, "comparison", kComparisons, LBP_COMPARISON_LESS)));
    t->setWrap(it.getOptionalDoubleAttribute("wrap", 0.0, -DBL_MAX, DBL_MAX));
    return AutoIObjectPtr<IImageTransformer>(t);
}

AutoIObjectPtr<IImageTransformer> parseIT_Sequence(IXMLIterator& it, void* context)
{
    XmlChildren children(it);
    // children.any() is checked first, so the do-while can parse the element the iterator stands
    // on before it tries it.next().
    FEATURE_REQUIRE(children.any(), "parseIT_Sequence - IT_Sequence must have childs");
    AutoIObjectPtr<IT_Sequence> sequence(IT_Sequence::create());
    do {
        // Every child must be an image transformer. Any other element name makes parseIT return
        // null, and the sequence is refused. Children are added in document order.
        AutoIObjectPtr<IImageTransformer> member = parseIT(it, context);
        FEATURE_REQUIRE(member.get() != nullptr, "parseIT_Sequence - Expected ImageTransformer in XML");
        sequence->addImageTransformer(member);
    } while (it.next());
    return AutoIObjectPtr<IImageTransformer>(sequence);
}

AutoIObjectPtr<IImageTransformer> parseIT_Scrambler(IXMLIterator& it, void*)
{
    // Filled in order from the element text. The read < 256 check below stops any write past the
    // end.
    unsigned char table[256];
    // An element without text is treated as empty, which fails the count check at the end.
    const char* p = it.hasText() ? it.getText() : "";
    int read = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (*p == '\0') break;
        FEATURE_REQUIRE(read < 256, "parseIT_Scrambler - Too many elements specified");
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(p, &end, 10);
        // strtoull accepts a leading sign and would turn "-1" into a huge value, so tokens
        // starting with '-' or '+' are refused.
        FEATURE_REQUIRE(end != p && *p != '-' && *p != '+',
                        "parseIT_Scrambler - Not enough elements specified (expected: 256)");
        // Only the low 8 bits are kept: 300 is stored as 44 (300 & 0xFF).
        table[read++] = (unsigned char)(value & 0xFFu);
        p = end;
    }
    // Exactly 256 numbers are needed: fewer fail here, and a 257th fails inside the loop.
    FEATURE_REQUIRE(read == 256, "parseIT_Scrambler - Not enough elements specified (expected: 256)");
    AutoIObjectPtr<IT_Scrambler> t(IT_Scrambler::create());
    t->setTable(table);
    return AutoIObjectPtr<IImageTransformer>(t);
}

// ---------------------------------------------------------------- image analyzers

AutoIObjectPtr<IImageAnalyzer> parseIA_GradientHistogram(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IA_GradientHistogram> a(IA_GradientHistogram::create());
    // Read as a signed int; zero or negative bins give a result size of 0 instead of a wrapped
    // unsigned.
    const int bins = it.getRequiredIntAttribute("bins", INT_MIN, INT_MAX);
    a->setResultSize(bins > 0 ? unsigned(bins) : 0u);
    // Only the exact string "sobel" selects sobel; any other value, such as "Sobel", selects
    // simple.
    a->setGradientType(std::strcmp(it.getOptionalStringAttribute("gradient_type", "sobel"), "sobel") == 0 ? sobel
                                                                                                          : simple);
    // Only the exact string "true" turns summing on; "TRUE" or "1" turn it off.
    a->setSumMagnitude(std::strcmp(it.getOptionalStringAttribute("sum_magnitudes", "true"), "true") == 0);
    a->setNormalizationFlag(HistogramNormalizationType(
        optionalEnum(it, "normalization_flag", HistogramNormalizationTypeAttributeValues, NORMALIZATION_HISTOGRAM)));
    a->setBinOffset(it.getOptionalDoubleAttribute("bin_offset", 0.0, -DBL_MAX, DBL_MAX));
    unsigned roi[4];
    it.getRequiredFixedArrayAttribute("roi", roi, 4, 0u, kUIntMax);
    a->setROI(roi[0], roi[1], roi[2], roi[3]);
    return AutoIObjectPtr<IImageAnalyzer>(a);
}

AutoIObjectPtr<IImageAnalyzer> parseIA_Histogram(IXMLIterator& it, void*)
{
    AutoIObjectPtr<IA_Histogram> a(IA_Histogram::create());
    // DataFormatAttributeValues comes from an included header; the default is FORMAT_64F.
    a->setOutputFormat(
        Data::Format(uint32_t(optionalEnum(it, "output_format", DataFormatAttributeValues, int(Data::FORMAT_64F)))));
    unsigned bins[2];
    it.getRequiredFixedArrayAttribute("bin_interval", bins, 2, 0u, kUIntMax);
    // Bins are 8-bit values; a larger one would silently lose its high bits.
    FEATURE_REQUIRE(bins[0] <= 255 && bins[1] <= 255, "parseIA_Histogram - bin_interval values must be 0 to 255");
    a->setBinInterval((unsigned char)bins[0], (unsigned char)bins[1]);
    // A real boolean read, unlike the string compare in IA_GradientHistogram; the default is true.
    a->setNormalizationFlag(it.getOptionalBooleanAttribute("normalization_flag", true));
    unsigned roi[4];
    it.getRequiredFixedArrayAttribute("roi", roi, 4, 0u, kUIntMax);
    a->setROI(roi[0], roi[1], roi[2], roi[3]);
    return AutoIObjectPtr<IImageAnalyzer>(a);
}

AutoIObjectPtr<IImageAnalyzer> parseIA_Parallel(IXMLIterator& it, void* context)
{
    unsigned size[2];
    // Two required unsigned values, passed on as ints to setInputSize.
    it.getRequiredFixedArrayAttribute("input_size", size, 2, 0u, kUIntMax);
    AutoIObjectPtr<IA_Parallel> a(IA_Parallel::create());
    a->setInputSize(int(size[0]), int(size[1]));
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseIA_Parallel - Expected childs in IA_Parallel");
    do {
        // Each child must be an image analyzer. An unknown element makes parseIA return null and
        // is refused. Analyzers are added in document order.
        AutoIObjectPtr<IImageAnalyzer> member = parseIA(it, context);
        FEATURE_REQUIRE(member.get() != nullptr, "parseIA_Parallel - Expected ImageAnalyzer in XML");
        a->addImageAnalyzer(member);
    } while (it.next());
    return AutoIObjectPtr<IImageAnalyzer>(a);
}

// IA_Sequence and IA_MROISequence differ only in the names their messages use.
AutoIObjectPtr<IImageAnalyzer> parseSequenceOf(IXMLIterator& it, void* context, const std::string& element)
{
    // Builds the message prefix, for example "parseIA_Sequence", from the element name.
    const std::string parser = "parse" + element;
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), (parser + " - Expected childs in " + element).c_str());
    AutoIObjectPtr<IA_Sequence> sequence(IA_Sequence::create());
    // The accepted layout is an optional IT_* element, then an IA_* element, then an optional DT_*
    // element, and nothing after it. parseIT returns null when the first child is not a
    // transformer, and that same child is then parsed as the analyzer.
    AutoIObjectPtr<IImageTransformer> transformer = parseIT(it, context);
    if (transformer) {
        sequence->setImageTransformer(transformer);
        // A transformer must be followed by another element, because an IT_* alone leaves no
        // analyzer to parse.
        FEATURE_REQUIRE(it.next(), (parser + " - Expected at least one IA_* in in " + element).c_str());
    }
    // The analyzer result is handed on directly, without its own null check.
    sequence->setImageAnalyzer(parseIA(it, context));
    // Any element after the analyzer must be a data transformer, and it must be the last child.
    if (it.next()) {
        AutoIObjectPtr<ITransformer> data = parseDT(it, context);
        FEATURE_REQUIRE(data.get() != nullptr, (parser + " - Expecting a DT_* after IA_*.").c_str());
        sequence->setTransformer(data);
        FEATURE_REQUIRE(!it.next(), (parser + " - Unexpected element at the end of " + element).c_str());
    }
    return AutoIObjectPtr<IImageAnalyzer>(sequence);
}
AutoIObjectPtr<IImageAnalyzer> parseIA_Sequence(IXMLIterator& it, void* context)
{
    // The element name is used only in error messages; both wrappers build the same IA_Sequence.
    return parseSequenceOf(it, context, "IA_Sequence");
}
AutoIObjectPtr<IImageAnalyzer> parseIA_MROISequence(IXMLIterator& it, void* context)
{
    return parseSequenceOf(it, context, "IA_MROISequence");
}

// ---------------------------------------------------------------- annotated-image stages

AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT_Extractor(IXMLIterator& it, void*)
{
    unsigned size[2];
    // result_size is required. offset is zero-initialised before its optional read.
    it.getRequiredFixedArrayAttribute("result_size", size, 2, 0u, kUIntMax);
    int offset[2] = {0, 0};
    it.getOptionalFixedArrayAttribute("offset", offset, 2, INT_MIN, INT_MAX);
    AutoIObjectPtr<AIT_Extractor> t(AIT_Extractor::create());
    t->setResultSize(size[0], size[1]);
    t->setOffset(offset[0], offset[1]);
    // anchor is required and is passed to setAnchorPointIndex.
    t->setAnchorPointIndex(it.getRequiredUIntAttribute("anchor", 0u, kUIntMax));
    return AutoIObjectPtr<IAnnotatedImageTransformer>(t);
}

AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT_Sequence(IXMLIterator& it, void* context)
{
    XmlChildren children(it);
    // Same pattern as parseIT_Sequence, but each child must be an annotated-image transformer.
    FEATURE_REQUIRE(children.any(), "parseAIT_Sequence - AIT_Sequence must have childs");
    AutoIObjectPtr<AIT_Sequence> sequence(AIT_Sequence::create());
    do {
        AutoIObjectPtr<IAnnotatedImageTransformer> member = parseAIT(it, context);
        FEATURE_REQUIRE(member.get() != nullptr, "parseAIT_Sequence - Expected ImageTransformer in XML");
        sequence->addAnnotatedImageTransformer(member);
    } while (it.next());
    return AutoIObjectPtr<IAnnotatedImageTransformer>(sequence);
}

AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT_SimilarityNormalizerRow(IXMLIterator& it, void* context)
{
    // Lets the public parser, which returns the concrete AIT_SimilarityNormalizer type, fit the
    // common signature used by the parseAIT table.
    return AutoIObjectPtr<IAnnotatedImageTransformer>(parseAIT_SimilarityNormalizer(it, context));
}

// Takes no attributes. Both the AIT_ChannelReplicator and IT_ChannelReplicator names are routed
// here by the parseAIT table.
AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT_ChannelReplicator(IXMLIterator&, void*)
{
    return AutoIObjectPtr<IAnnotatedImageTransformer>(AIT_ChannelReplicatorDummy::create());
}

AutoIObjectPtr<IAnnotatedImageAnalyzer> parseAIA_AnnotationRemover(IXMLIterator& it, void* context)
{
    // The same message is used both when the element has no children and when the first child is
    // not an image analyzer.
    const char* message = "parseAIA_AnnotationRemover - Expected IA_* child in AIA_Sequence";
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), message);
    // A first child that is no image analyzer would leave a remover that cannot
    // analyze anything: refused here rather than at the first face.
    AutoIObjectPtr<IImageAnalyzer> analyzer = parseIA(it, context);
    FEATURE_REQUIRE(analyzer.get() != nullptr, message);
    AutoIObjectPtr<AIA_AnnotationRemover> remover(AIA_AnnotationRemover::create());
    remover->setImageAnalyzer(analyzer);
    return AutoIObjectPtr<IAnnotatedImageAnalyzer>(remover);
}

AutoIObjectPtr<IAnnotatedImageAnalyzer> parseAIA_Sequence(IXMLIterator& it, void* context)
{
    XmlChildren children(it);
    FEATURE_REQUIRE(children.any(), "parseIA_Sequence - Expected childs in AIA_Sequence");
    AutoIObjectPtr<AIA_Sequence> sequence(AIA_Sequence::create());
    // Same layout as parseSequenceOf, one level up: an optional AIT_* element, then an AIA_*
    // element, then an optional DT_* element that must come last.
    AutoIObjectPtr<IAnnotatedImageTransformer> transformer = parseAIT(it, context);
    if (transformer) {
        sequence->setAnnotatedImageTransformer(transformer);
        FEATURE_REQUIRE(it.next(), "parseAIA_Sequence - Expected at least one AIA_* in in AIA_Sequence");
    }
    // As in parseSequenceOf, this result is set without a null check.
    sequence->setAnnotatedImageAnalyzer(parseAIA(it, context));
    if (it.next()) {
        AutoIObjectPtr<ITransformer> data = parseDT(it, context);
        FEATURE_REQUIRE(data.get() != nullptr, "parseAIA_Sequence - Expecting a DT_* after AIA_*.");
        sequence->setTransformer(data);
        FEATURE_REQUIRE(!it.next(), "parseAIA_Sequence - Unexpected element at the end of AIA_Sequence");
    }
    return AutoIObjectPtr<IAnnotatedImageAnalyzer>(sequence);
}

// Linear search with an exact, case-sensitive strcmp, so the first matching row wins.
template <class Result, size_t N>
Result dispatch(IXMLIterator& it, void* context,
                const std::pair<const char*, Result (*)(IXMLIterator&, void*)> (&table)[N])
{
    const char* name = it.getName();
    for (const auto& row : table)
        if (std::strcmp(name, row.first) == 0) return row.second(it, context);
    // No row matched: a default-constructed result is returned, and callers test it as null. This
    // lets a caller try one family after another.
    return Result();
}
}  // namespace

AutoIObjectPtr<AIT_SimilarityNormalizer> parseAIT_SimilarityNormalizer(IXMLIterator& it, void*)
{
    // Read as unsigned, then required to fit in int, because setResultSize takes ints.
    unsigned size[2];
    it.getRequiredFixedArrayAttribute("result_size", size, 2, 0u, kUIntMax);
    FEATURE_REQUIRE(size[0] <= unsigned(INT_MAX) && size[1] <= unsigned(INT_MAX),
                    "parseAIT_SimilarityNormalizer - result_size too large");
    double p1[2], p2[2];
    // The read's lower bound of 0.0 refuses negative coordinates for both fixed points.
    it.getRequiredFixedArrayAttribute("fixed_point1", p1, 2, 0.0, DBL_MAX);
    it.getRequiredFixedArrayAttribute("fixed_point2", p2, 2, 0.0, DBL_MAX);
    AutoIObjectPtr<AIT_SimilarityNormalizer> n(AIT_SimilarityNormalizer::create());
    n->setResultSize(int(size[0]), int(size[1]));
    n->setFixedPoint1(Point2D{p1[0], p1[1]});
    n->setFixedPoint2(Point2D{p2[0], p2[1]});
    // index1 and index2 are required; they are passed on as setPointIndex1 and setPointIndex2.
    n->setPointIndex1(it.getRequiredUIntAttribute("index1", 0u, kUIntMax));
    n->setPointIndex2(it.getRequiredUIntAttribute("index2", 0u, kUIntMax));
    n->setAntiAliasType(
        AntiAliasingFilterType(optionalEnum(it, "anti_alias_type", kAntiAlias, ANTI_ALIASING_LANCZOS2)));
    // Defaults to 1.05; the range allows any double, including negatives.
    n->setExtraCutRatio(it.getOptionalDoubleAttribute("extra_cut_ratio", 1.05, -DBL_MAX, DBL_MAX));
    return n;
}

AutoIObjectPtr<IImageTransformer> parseIT(IXMLIterator& it, void* context)
{
    typedef AutoIObjectPtr<IImageTransformer> R;
    // A function-local static, so the table is built once on first call; the names are distinct,
    // so row order does not change the result.
    static const std::pair<const char*, R (*)(IXMLIterator&, void*)> parseIT_Table[] = {
        {"IT_Extractor", parseIT_Extractor},     {"IT_Flip", parseIT_Flip},
        {"IT_Gradient", parseIT_Gradient},       {"IT_Padding", parseIT_Padding},
        {"IT_ImageMasker", parseIT_ImageMasker}, {"IT_LocalBinaryPattern", parseIT_LocalBinaryPattern},
        {"IT_Sequence", parseIT_Sequence},       {"IT_Scrambler", parseIT_Scrambler},
    };
    return dispatch(it, context, parseIT_Table);
}

AutoIObjectPtr<IImageAnalyzer> parseIA(IXMLIterator& it, void* context)
{
    typedef AutoIObjectPtr<IImageAnalyzer> R;
    // Both IA_Sequence and IA_MROISequence end in parseSequenceOf and yield the same stage type.
    static const std::pair<const char*, R (*)(IXMLIterator&, void*)> parseIA_Table[] = {
        {"IA_GradientHistogram", parseIA_GradientHistogram},
        {"IA_MROISequence", parseIA_MROISequence},
        {"IA_Histogram", parseIA_Histogram},
        {"IA_Parallel", parseIA_Parallel},
        {"IA_Sequence", parseIA_Sequence},
    };
    return dispatch(it, context, parseIA_Table);
}

AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT(IXMLIterator& it, void* context)
{
    typedef AutoIObjectPtr<IAnnotatedImageTransformer> R;
    // Two element names, with and without the A prefix, share the channel-replicator parser.
    static const std::pair<const char*, R (*)(IXMLIterator&, void*)> parseAIT_Table[] = {
        {"AIT_Extractor", parseAIT_Extractor},
        {"AIT_Sequence", parseAIT_Sequence},
        {"AIT_SimilarityNormalizer", parseAIT_SimilarityNormalizerRow},
        {"AIT_ChannelReplicator", parseAIT_ChannelReplicator},
        {"IT_ChannelReplicator", parseAIT_ChannelReplicator},
    };
    return dispatch(it, context, parseAIT_Table);
}

AutoIObjectPtr<IAnnotatedImageAnalyzer> parseAIA(IXMLIterator& it, void* context)
{
    typedef AutoIObjectPtr<IAnnotatedImageAnalyzer> R;
    // Only these two element names are known here; any other name returns null to the caller.
    static const std::pair<const char*, R (*)(IXMLIterator&, void*)> parseAIA_Table[] = {
        {"AIA_AnnotationRemover", parseAIA_AnnotationRemover},
        {"AIA_Sequence", parseAIA_Sequence},
    };
    return dispatch(it, context, parseAIA_Table);
}
