/*
 * Tests the subspace models: the double-valued SubSpaceDescriptor and the float
 * SubSpaceDescriptorFast. It covers their binary readers and writers, projection, reconstruction
 * and cloning, and the XML elements that inline, load, include or look up a model.
 * randomModelBytes builds models in the binary layout the readers take: an 8-byte header with
 * vector length n and pair count k, then k eigenvalues and k eigenvectors of n values, optionally
 * followed by a mean. Files go into the build folder under a "features_" prefix, which the include
 * test depends on when it names files relative to that folder.
 */
#include "core/XMLElement.h"
#include "features/BuiltinModels.h"
#include "features/ModuleHandles.h"
#include "features/SubSpaceDescriptor.h"
#include "features_test_util.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace {
std::string tempPath(const std::string& name) { return std::string(LUMIVEX_BINARY_DIR) + "/features_" + name; }

std::vector<unsigned char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A float64 model file of n values and k pairs with random content.
std::vector<unsigned char> randomModelBytes(uint32_t n, uint32_t k, unsigned width, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> value;
    std::vector<unsigned char> bytes(8);
    // Writes n and then k as 32-bit values, least significant byte first.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = (unsigned char)(n >> (8 * i));
        bytes[4 + i] = (unsigned char)(k >> (8 * i));
    }
    // Writes k eigenvalues, then k * n eigenvector entries, each width bytes wide: 8 for double, 4
    // for float.
    for (uint32_t i = 0; i < k + k * n; ++i) {
        unsigned char raw[8];
        if (width == 8) {
            double v = value(rng);
            std::memcpy(raw, &v, 8);
        } else {
            float v = float(value(rng));
            std::memcpy(raw, &v, 4);
        }
        bytes.insert(bytes.end(), raw, raw + width);
    }
    return bytes;
}
}  // namespace

TEST(SubSpaceTest, Float64FileRoundTripsByteForByte)
{
    std::vector<unsigned char> bytes = randomModelBytes(4, 2, 8, 1);
    // 8 header bytes plus (2 + 2 x 4) values of 8 bytes each is 88.
    ASSERT_EQ(bytes.size(), 88u);
    writeBytes(tempPath("m64.bin"), bytes);
    AutoIObjectPtr<SubSpaceDescriptor> model(loadSubSpace(tempPath("m64.bin").c_str()));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->getEigenVectorSize(), 4u);
    EXPECT_EQ(model->getEigenPairsCount(), 2u);
    // Saving what was loaded must give back the exact bytes, header included.
    ASSERT_TRUE(saveSubSpace(tempPath("m64b.bin").c_str(), *model));
    EXPECT_EQ(readBytes(tempPath("m64b.bin")), bytes);

    // The memory reader takes the same layout as the file reader and yields the same values.
    AutoIObjectPtr<SubSpaceDescriptor> fromMemory(subSpaceFromMemoryBuffer(bytes.data(), bytes.size()));
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(fromMemory->getEigenValue(1), model->getEigenValue(1));

    // The float form rounds each value; read back as a float32 model it agrees.
    ASSERT_TRUE(saveSubSpaceFloat(tempPath("m32.bin").c_str(), *model));
    // false means the float file has no mean block after the vectors.
    SharedIObjectPtr<SubSpaceDescriptorFast> fast = loadSubSpaceFast(tempPath("m32.bin").c_str(), false);
    ASSERT_TRUE(fast.get());
    // The float writer narrows each double to float, so the fast model's entry equals the narrowed
    // value exactly.
    EXPECT_EQ(fast->getEigenVector(1)[3], float(model->getEigenVector(1)[3]));
    // An unopenable path is reported as false from the writer and null from the reader, not as an
    // exception.
    EXPECT_EQ(saveSubSpace("/nonexistent/dir/x.bin", *model), false);
    EXPECT_EQ(loadSubSpace("/nonexistent/x.bin"), nullptr);
}

TEST(SubSpaceTest, ReadersRefuseDataThatDoesNotMatchItsHeader)
{
    std::vector<unsigned char> bytes = randomModelBytes(4, 2, 8, 2);
    bytes.push_back(0);  // room for the oversized case
    // The sizes cover no data, a cut header, a header alone, one byte short of the 88 the header
    // announces and one byte over; each must be refused.
    for (size_t size : {size_t(0), size_t(7), size_t(8), size_t(87), size_t(89)}) {
        // The file copy takes the first size bytes and pads with zeros up to size.
        std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + std::min(size, bytes.size()));
        cut.resize(size, 0);
        EXPECT_EQ(subSpaceFromMemoryBuffer(bytes.data(), size == 89 ? 89 : size), nullptr) << size;
        writeBytes(tempPath("cut.bin"), cut);
        EXPECT_EQ(loadSubSpace(tempPath("cut.bin").c_str()), nullptr) << size;
    }
    // A header announcing an absurd model is refused before any allocation.
    std::vector<unsigned char> huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(subSpaceFromMemoryBuffer(huge.data(), huge.size()), nullptr);
    EXPECT_FALSE(subSpaceFastFromMemoryBuffer(huge.data(), huge.size(), true).get());

    // A float32 model with mean: the mean block is read only when asked for.
    std::vector<unsigned char> withMean = randomModelBytes(2, 1, 4, 3);
    // n = 2 and k = 1 in float give 8 + 3 x 4 = 20 bytes, and the mean adds n floats, 8 bytes.
    // With false the reader expects 20 bytes and refuses 28; with true it expects 28.
    for (int i = 0; i < 8; ++i) withMean.push_back(0);
    EXPECT_FALSE(subSpaceFastFromMemoryBuffer(withMean.data(), withMean.size(), false).get());
    EXPECT_TRUE(subSpaceFastFromMemoryBuffer(withMean.data(), withMean.size(), true).get());
}

TEST(SubSpaceTest, FastProjectionMatchesIndependentComputation)
{
    const uint32_t n = 6, k = 3;
    std::vector<unsigned char> bytes = randomModelBytes(n, k, 4, 4);
    // Eigenvalues must be positive for whitening.
    for (uint32_t i = 0; i < k; ++i) {
        // Writes eigenvalues 0.5, 1.5 and 2.5 over the random ones, just after the 8-byte header.
        float v = 0.5f + float(i);
        std::memcpy(&bytes[8 + 4 * i], &v, 4);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2, 2);
    std::vector<float> mean(n), x(n);
    // The mean is appended after the vectors, matching the layout read with the mean flag set to
    // true.
    for (uint32_t j = 0; j < n; ++j) {
        mean[j] = u(rng);
        x[j] = u(rng);
        unsigned char raw[4];
        std::memcpy(raw, &mean[j], 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    SharedIObjectPtr<SubSpaceDescriptorFast> model = subSpaceFastFromMemoryBuffer(bytes.data(), bytes.size(), true);
    ASSERT_TRUE(model.get());
    model->setWhite(true);

    // Wraps the model's k x n eigenvector storage row by row without a copy, so that V (x - mean)
    // can be computed independently.
    cv::Mat V(int(k), int(n), CV_32F, const_cast<float*>(model->getEigenVectors()));
    cv::Mat centred = cv::Mat(1, int(n), CV_32F, x.data()) - cv::Mat(1, int(n), CV_32F, mean.data());
    cv::Mat expected = V * centred.t();
    std::vector<float> out(k);
    model->project(x.data(), out.data());
    for (uint32_t i = 0; i < k; ++i) {
        // The expected whitened value divides each component by sqrt(eigenvalue + 2^-23).
        const double scale = 1.0 / std::sqrt(double(model->getEigenValue(i)) + std::pow(2.0, -23));
        EXPECT_NEAR(out[i], expected.at<float>(int(i)) * scale, 1e-5);
    }
    // A vector equal to the mean projects to 0.
    model->project(mean.data(), out.data());
    // The result is exactly 0 because x - mean is all zeros.
    for (float v : out) EXPECT_EQ(v, 0.0f);

    // The float32 reconstruction adds to its output; the float64 one overwrites.
    std::vector<float> acc(n, 1.0f), coef = {1, 0, 0};
    // coef selects eigenvector 0 alone, so each acc[j] should become 1 plus that vector's j-th
    // entry.
    model->projectOnTransposedSubSpace(coef.data(), acc.data());
    EXPECT_FLOAT_EQ(acc[0], 1.0f + model->getEigenVector(0)[0]);
}

TEST(SubSpaceTest, DoubleProjectionMatchesIndependentComputation)
{
    std::vector<unsigned char> bytes = randomModelBytes(8, 3, 8, 6);
    AutoIObjectPtr<SubSpaceDescriptor> model(subSpaceFromMemoryBuffer(bytes.data(), bytes.size()));
    // rec starts at 42, so a reconstruction that added to its output instead of overwriting it
    // would miss by 42.
    std::vector<double> x = {1, -2, 3, 0.5, 4, -1, 2, 7}, out(3), rec(8, 42.0);
    // This model has no mean and no whitening, so each output is a plain dot product with one
    // eigenvector.
    model->project(x.data(), out.data());
    for (int i = 0; i < 3; ++i) {
        double dot = 0;
        for (int j = 0; j < 8; ++j) dot += model->getEigenVector(i)[j] * x[j];
        EXPECT_NEAR(out[i], dot, 1e-12);
    }
    model->projectAndReconstruct(x.data(), rec.data());
    for (int j = 0; j < 8; ++j) {
        double r = 0;
        for (int i = 0; i < 3; ++i) r += out[i] * model->getEigenVector(i)[j];
        EXPECT_NEAR(rec[j], r, 1e-12);
    }
    // Keeps only the first pair, with its eigenvalue unchanged.
    AutoIObjectPtr<SubSpaceDescriptor> reduced(model->cloneReducedSubSpace(1));
    EXPECT_EQ(reduced->getEigenPairsCount(), 1u);
    EXPECT_EQ(reduced->getEigenValue(0), model->getEigenValue(0));
}

TEST(SubSpaceTest, FastClonesShareValues)
{
    SharedIObjectPtr<SubSpaceDescriptorFast> model(SubSpaceDescriptorFast::create());
    model->setSubSpaceDimensions(2, 4);
    model->setEigenValue(0, 1.0f);
    // The clone shares its values with the original, so a change made through the copy shows in
    // the model.
    AutoIObjectPtr<SubSpaceDescriptorFast> copy(model->clone());
    copy->setEigenValue(0, 9.0f);
    EXPECT_EQ(model->getEigenValue(0), 9.0f);
}

TEST(SubSpaceTest, InlineXmlModel)
{
    auto parse = [](const std::string& text) {
        ParsedXml xml(text);
        return parseSubSpaceDescriptor(*xml.it, P_USING_FA_CONFIG);
    };
    AutoIObjectPtr<SubSpaceDescriptor> m = parse(
        "<SubSpace_XML eigenvector_size='2' eigenpairs_count='1'><Eigenvalues>3.5</Eigenvalues>"
        "<Eigenvectors><Eigenvector>1 0</Eigenvector></Eigenvectors></SubSpace_XML>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getEigenValue(0), 3.5);
    EXPECT_EQ(m->getEigenVector(0)[0], 1.0);
    EXPECT_EQ(m->getEigenVector(0)[1], 0.0);

    // Each case puts one eigenvector text into a one-pair model of the given size. A token that is
    // not a number is expected to give the too-many message, and the odd size 3 passes the count
    // but is refused by the descriptor.
    struct Case {
        const char* vector;
        const char* size;
        const char* message;
    } cases[] = {
        {"1 0 2", "2", "parseSubSpace_XML - Too many elements specified"},
        {"1", "2", "parseSubSpace_XML - Not enough elements specified"},
        {"1 x", "2", "parseSubSpace_XML - Too many elements specified"},
        {"1 0 2", "3", "SubSpaceDescriptor - Sample size must be even"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("<SubSpace_XML eigenvector_size='") + c.size +
                           "' eigenpairs_count='1'><Eigenvalues>3.5</Eigenvalues><Eigenvectors><Eigenvector>" +
                           c.vector + "</Eigenvector></Eigenvectors></SubSpace_XML>";
        EXPECT_EQ(errorOf([&] { parse(text); }), c.message) << c.vector;
    }
    // A missing Eigenvalues element is reported by name.
    EXPECT_EQ(
        errorOf([&] { parse("<SubSpace_XML eigenvector_size='2' eigenpairs_count='1'><Values/></SubSpace_XML>"); }),
        "parseSubSpace_XML - Eigenvalues tag expected!");

    // Writing the inline form and reading it back gives the same model.
    AutoIObjectPtr<XMLElement> element = SubSpaceDescriptorToXmlElement(*m);
    AutoIObjectPtr<IXMLIterator> it = element->getXMLIterator();
    AutoIObjectPtr<SubSpaceDescriptor> again = parseSubSpaceDescriptor(*it, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getEigenValue(0), 3.5);
}

TEST(SubSpaceTest, FileAndIncludeElements)
{
    std::vector<unsigned char> bytes = randomModelBytes(4, 2, 8, 7);
    writeBytes(tempPath("inc.bin"), bytes);
    auto parse = [](const std::string& text) {
        ParsedXml xml(text);
        return parseSubSpaceDescriptor(*xml.it, P_USING_FA_CONFIG);
    };
    // file names a model to load, while subspacefile naming a missing file yields null rather than
    // an error; giving both attributes, or neither, throws.
    EXPECT_TRUE(parse("<SubSpace_File file='" + tempPath("inc.bin") + "'/>"));
    EXPECT_FALSE(parse("<SubSpace_File subspacefile='/nonexistent.bin'/>"));
    EXPECT_EQ(errorOf([&] { parse("<SubSpace_File file='a' subspacefile='b'/>"); }),
              "parseSubSpace_File - only one attribute can be present of \"file\" && \"subspacefile\"");
    EXPECT_EQ(errorOf([&] { parse("<SubSpace_File/>"); }),
              "parseSubSpace_File - \"file\" or \"subspacefile\" attributes must be present");

    // An included document names its model relative to its own folder.
    {
        std::ofstream inner(tempPath("inner.xml"));
        // inner.xml and inc.bin are named relative to the build folder holding outer.xml.
        inner << "<SubSpace_File file='features_inc.bin'/>";
    }
    {
        std::ofstream outer(tempPath("outer.xml"));
        outer << "<SubSpace_Include file='features_inner.xml'/>";
    }
    ScopedIObjectPtr<XMLDocument> doc(XMLDocument::create());
    ASSERT_TRUE(doc->setFileName(tempPath("outer.xml").c_str()));
    AutoIObjectPtr<IXMLIterator> it = doc->parse();
    // The chain outer.xml → inner.xml → inc.bin resolves to the 4-value model written above.
    AutoIObjectPtr<SubSpaceDescriptor> included = parseSubSpaceDescriptor(*it, nullptr);
    ASSERT_TRUE(included);
    EXPECT_EQ(included->getEigenVectorSize(), 4u);

    // A document that includes itself ends with an error, not a stack overflow.
    {
        std::ofstream loop(tempPath("loop.xml"));
        // loop.xml includes itself, so resolution would never end without the depth limit.
        loop << "<SubSpace_Include file='features_loop.xml'/>";
    }
    ASSERT_TRUE(doc->setFileName(tempPath("loop.xml").c_str()));
    ScopedIObjectPtr<XMLDocument> loopDoc(XMLDocument::create());
    ASSERT_TRUE(loopDoc->setFileName(tempPath("loop.xml").c_str()));
    AutoIObjectPtr<IXMLIterator> loopIt = loopDoc->parse();
    EXPECT_EQ(errorOf([&] { parseSubSpaceDescriptor(*loopIt, nullptr); }),
              "parseSubSpace_Include - includes nested too deeply");
}

TEST(SubSpaceTest, ResourceElementsCheckHandleAndId)
{
    auto error64 = [](const char* text, void* handle) {
        ParsedXml xml(text);
        return errorOf([&] { parseSubSpaceDescriptor(*xml.it, handle); });
    };
    auto errorFast = [](const char* text, void* handle) {
        ParsedXml xml(text);
        return errorOf([&] { parseSubSpaceDescriptorFast(*xml.it, handle); });
    };
    // The family registered under a handle decides which ids its configurations name.
    Quelix::BuiltinModelTable table;
    // Entry 104 is registered with no data and size 0.
    table.models[104] = {nullptr, 0};
    table.unexpected = "  Unexpected ZiveZezodoroz parseSubSpace_Resource; res_id: ";
    table.unexpectedFast = "  Unexpected ZiveZezodoroz parseSubSpaceFast_Resource; res_id: ";
    Quelix::RegisterBuiltinModels(P_USING_FA_CONFIG, table);
    // An id missing from the table gives the registered unexpected text followed by the id.
    EXPECT_EQ(error64("<SubSpace_Resource res_type='BIN' res_id='109'/>", P_USING_FA_CONFIG),
              "  Unexpected ZiveZezodoroz parseSubSpace_Resource; res_id: 109");
    // A registered id without data gives its own message.
    EXPECT_EQ(error64("<SubSpace_Resource res_type='BIN' res_id='104'/>", P_USING_FA_CONFIG),
              "Built-in subspace model 104 is not part of this build");
    // The fast element reports with its own registered text; id 1 is not in the table.
    EXPECT_EQ(errorFast("<SubSpaceFast_Resource res_type='BIN' res_id='1'/>", P_USING_FA_CONFIG),
              "  Unexpected ZiveZezodoroz parseSubSpaceFast_Resource; res_id: 1");
    // P_USING_FS_CONFIG has no registered family, and the element throws with a message listing
    // the accepted families.
    EXPECT_EQ(error64("<SubSpace_Resource res_type='BIN' res_id='109'/>", P_USING_FS_CONFIG),
              "module_handle should be associated with one of [VuzaDozuru, VuzaDozuruPlus, Virtual Extension, "
              "ZiveZezodoroz]\n");
    // A handle without a registered family names no fast model.
    ParsedXml other("<SubSpaceFast_Resource res_type='BIN' res_id='133'/>");
    // For the fast element, a handle without a family yields null instead of an exception.
    EXPECT_FALSE(parseSubSpaceDescriptorFast(*other.it, P_USING_IA_CONFIG).get());
}
