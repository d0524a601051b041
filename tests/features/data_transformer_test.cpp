/*
 * Unit tests for the class-confidence transformers, the transformer chain DT_Sequence and the XML
 * factory parseDT. Each test sets up a transformer through its setters or through parsed XML, then
 * checks either applyTransform's values or the exact text of the exception thrown. The two helpers
 * in the anonymous namespace build a configured transformer, so each test states only sizes,
 * formats and inputs. Error checks compare whole messages, so any change to a message text must be
 * matched here.
 */
#include "features/DataTransformers.h"
#include "features/ModuleHandles.h"
#include "features_test_util.h"

#include <cmath>

namespace {
// Returns a DT_ACosClassConfidence set up for n values with the given input and output formats;
// callers apply the same object to several inputs.
AutoIObjectPtr<DT_ACosClassConfidence> acos(uint32_t n, Data::Format in, Data::Format out)
{
    AutoIObjectPtr<DT_ACosClassConfidence> t(DT_ACosClassConfidence::create());
    t->setInputSize(n);
    t->setInputFormat(in);
    t->setOutputFormat(out);
    return t;
}

// Runs one DT_NonNegtiveClassConfidence pass over x, always 64F in and out, with the input size
// taken from the list's length, and returns the output as a vector.
std::vector<double> nonNegative(std::initializer_list<double> x)
{
    AutoIObjectPtr<DT_NonNegtiveClassConfidence> t(DT_NonNegtiveClassConfidence::create());
    t->setInputSize(uint32_t(x.size()));
    t->setInputFormat(Data::FORMAT_64F);
    t->setOutputFormat(Data::FORMAT_64F);
    return values<double>(*t->applyTransform(*makeData<double>(x)));
}
}  // namespace

TEST(DataTransformerTest, ACosConfidence)
{
    const double halfPi = 1.5707963267948966;
    auto t = acos(2, Data::FORMAT_64F, Data::FORMAT_64F);
    // The expected values are asin of each entry over the vector's length, divided by pi/2: {3, 4}
    // has length 5, so the entries become 0.6 and 0.8, and asin(0.6) / (pi/2) is about 0.4097.
    std::vector<double> r = values<double>(*t->applyTransform(*makeData<double>({3, 4})));
    EXPECT_DOUBLE_EQ(r[0], std::asin(0.6) / halfPi);
    EXPECT_DOUBLE_EQ(r[1], std::asin(0.8) / halfPi);
    EXPECT_NEAR(r[0], 0.4097, 1e-4);
    // {0, 5} gives 0 / 5 and 5 / 5, so asin yields 0 and pi/2, which is exactly {0, 1}.
    EXPECT_EQ(values<double>(*t->applyTransform(*makeData<double>({0, 5}))), (std::vector<double>{0, 1}));
    // For {-1, 2} the negative entry comes out as 0, while 2 / sqrt(5) ≈ 0.894 gives asin ≈ 1.107,
    // which is about 0.7048 after dividing by pi/2.
    r = values<double>(*t->applyTransform(*makeData<double>({-1, 2})));
    EXPECT_EQ(r[0], 0.0);
    EXPECT_NEAR(r[1], 0.7048, 1e-4);
    // An all-zero vector has length 0; the test expects NaN in every output rather than an
    // exception.
    r = values<double>(*t->applyTransform(*makeData<double>({0, 0})));
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]));

    // Integer input, float output.
    auto ti = acos(2, Data::FORMAT_16S, Data::FORMAT_32F);
    // short input with float output goes through the same formula; the result is compared with the
    // double value narrowed to float.
    std::vector<float> rf = values<float>(*ti->applyTransform(*makeData<short>({3, 4})));
    EXPECT_FLOAT_EQ(rf[1], float(std::asin(0.8) / halfPi));
}

TEST(DataTransformerTest, ConfidenceRejectsWrongInputBeforeOutput)
{
    // Each bad input differs from the setup in one respect only, so each message is tied to a
    // single check: three values for size 2, then 32F data for a 64F input.
    auto t = acos(2, Data::FORMAT_64F, Data::FORMAT_64F);
    EXPECT_EQ(errorOf([&] {
                  t->applyTransform(*makeData<double>({1, 2, 3}));
              }),
              "DT_ACosClassConfidence::applyTransform - invalid input size");
    EXPECT_EQ(errorOf([&] {
                  t->applyTransform(*makeData<float>({1, 2}));
              }),
              "DT_ACosClassConfidence::applyTransform - invalid input format");
    AutoIObjectPtr<DT_ACosClassConfidence> bad(DT_ACosClassConfidence::create());
    // A fresh transformer already refuses a zero size and any output format other than 64F or 32F
    // in the setters, before any data is applied.
    EXPECT_EQ(errorOf([&] { bad->setInputSize(0); }), "DT_ACosClassConfidence::setInputSize - null size provided");
    EXPECT_EQ(errorOf([&] { bad->setOutputFormat(Data::FORMAT_32S); }),
              "DT_ACosClassConfidence - outut format must be 64F or 32F");
}

TEST(DataTransformerTest, NonNegativeConfidenceCases)
{
    // Each call sets the input size from its list's length, including the single-entry case below,
    // and the expected outputs are fixed per case.
    std::vector<double> shortfall = nonNegative({0.7, 0.1});
    EXPECT_EQ(shortfall[0], 0.7);
    EXPECT_NEAR(shortfall[1], 0.3, 1e-15);
    std::vector<double> r = nonNegative({0.5, 0.3, -0.2});
    EXPECT_NEAR(r[0], 0.4, 1e-6);
    EXPECT_NEAR(r[1], 0.2, 1e-6);
    EXPECT_NEAR(r[2], 0.4, 1e-6);
    EXPECT_EQ(nonNegative({2, -1}), (std::vector<double>{1, 0}));
    EXPECT_EQ(nonNegative({0.6, 0.6}), (std::vector<double>{0.6, 0.6}));
    EXPECT_EQ(nonNegative({0.3}), (std::vector<double>{0.3}));
    // No positive entry left after the shift: no class is supported.
    EXPECT_EQ(nonNegative({1, -5}), (std::vector<double>{0, 0}));
    // All-negative input also yields zeros of the same length.
    EXPECT_EQ(nonNegative({-1, -2}), (std::vector<double>{0, 0}));
}

TEST(DataTransformerTest, SequenceChecksFormatsAndChains)
{
    AutoIObjectPtr<DT_Sequence> seq(DT_Sequence::create());
    // An empty chain reports size 0 and an invalid input format, and applying it throws instead of
    // passing the data through.
    EXPECT_EQ(seq->getResultSize(), 0u);
    EXPECT_EQ(seq->getInputFormat(), Data::FORMAT_INVALID);
    EXPECT_EQ(errorOf([&] { seq->applyTransform(*makeData<double>({1})); }), "DT_Sequence - Invalid input data");
    seq->addTransformer(AutoIObjectPtr<ITransformer>(acos(2, Data::FORMAT_64F, Data::FORMAT_64F)));
    // After a stage with 64F output, a stage whose input format is 32F is refused: each added
    // stage's input format must equal the previous stage's output format.
    EXPECT_EQ(errorOf([&] {
                  seq->addTransformer(AutoIObjectPtr<ITransformer>(acos(2, Data::FORMAT_32F, Data::FORMAT_32F)));
              }),
              "DT_Sequence::addTransformer - invalid input transformer format");
    // A single stage may convert: this one takes 64F and emits 32F, and that becomes the chain's
    // output format.
    seq->addTransformer(AutoIObjectPtr<ITransformer>(acos(2, Data::FORMAT_64F, Data::FORMAT_32F)));
    EXPECT_EQ(seq->getInputSize(), 0u);
    EXPECT_EQ(seq->getOutputFormat(), Data::FORMAT_32F);
    // {0, 5} leaves the first stage as {0, 1}; the second stage sees length 1, so asin(0) and
    // asin(1) give {0, 1} again, now as float.
    AutoIObjectPtr<Data> r = seq->applyTransform(*makeData<double>({0, 5}));
    EXPECT_EQ(values<float>(*r), (std::vector<float>{0, 1}));
    AutoIObjectPtr<DT_Sequence> copy(seq->clone());
    EXPECT_EQ(copy->getStageCount(), 2u);
}

TEST(DataTransformerTest, ParseDT)
{
    ParsedXml unknown("<dt_sequence/>");
    // Element names are matched case-sensitively, and an unknown name yields a null transformer
    // rather than an exception.
    EXPECT_EQ(parseDT(*unknown.it, P_USING_FS_CONFIG).get(), nullptr);

    ParsedXml chain(
        "<DT_Sequence>"
        "  <DT_SubSpaceProjector><SubSpace_XML eigenvector_size='2' eigenpairs_count='1'>"
        "    <Eigenvalues>3.5</Eigenvalues><Eigenvectors><Eigenvector>1 0</Eigenvector></Eigenvectors>"
        "  </SubSpace_XML></DT_SubSpaceProjector>"
        "  <DT_ACosClassConfidence input_size='1'/>"
        "</DT_Sequence>");
    // The projector's one eigenvector is (1, 0), so {2, 9} becomes a single value. The confidence
    // stage has size 1, and it maps any positive single value to asin(1) / (pi/2) = 1.
    AutoIObjectPtr<ITransformer> t = parseDT(*chain.it, P_USING_FS_CONFIG);
    ASSERT_TRUE(t);
    // parseDT leaves the iterator on the element it parsed.
    EXPECT_STREQ(chain.it->getName(), "DT_Sequence");
    EXPECT_EQ(t->getResultSize(), 1u);
    EXPECT_EQ(values<double>(*t->applyTransform(*makeData<double>({2, 9}))), (std::vector<double>{1}));

    // Default input format is 64F, so after a float projector it must be named.
    ParsedXml mismatch("<DT_Sequence><DT_SubSpaceProjectorFast subspacefile='/nonexistent'/></DT_Sequence>");
    // The test expects the descriptor error, which comes from the nonexistent subspace file.
    EXPECT_EQ(errorOf([&] { parseDT(*mismatch.it, P_USING_FS_CONFIG); }),
              "parseDT_SubSpaceProjectorFast - missing or invalid subspace descriptor");
    ParsedXml empty("<DT_Sequence/>");
    // A sequence needs at least one child, and every child must name a transformer.
    EXPECT_EQ(errorOf([&] { parseDT(*empty.it, nullptr); }), "parseDT_Sequence - Expected childs in DT_Sequence");
    ParsedXml stranger("<DT_Sequence><Other/></DT_Sequence>");
    EXPECT_EQ(errorOf([&] { parseDT(*stranger.it, nullptr); }), "parseDT_Sequence - Expected DataTransformer in XML");
    ParsedXml zero("<DT_NonNegtiveClassConfidence input_size='0'/>");
    // Attribute values go through the same setters, so a setter's own message reaches the caller
    // of parseDT.
    EXPECT_EQ(errorOf([&] { parseDT(*zero.it, nullptr); }),
              "DT_NonNegtiveClassConfidence::setInputSize - null size provided");
    ParsedXml badFormat("<DT_ACosClassConfidence input_size='2' output_format='FORMAT_8U'/>");
    EXPECT_EQ(errorOf([&] { parseDT(*badFormat.it, nullptr); }),
              "DT_ACosClassConfidence - outut format must be 64F or 32F");
    ParsedXml badWord("<DT_ACosClassConfidence input_size='2' input_format='format_32f'/>");
    // Enumeration values are matched exactly, so the lower-case spelling of a format is refused.
    EXPECT_EQ(errorOf([&] { parseDT(*badWord.it, nullptr); }), "parseEnumeration - Unexpected attribute value");
}
