/*
 * Checks the Data vector: a new one has no storage or format, recreate keeps its buffer only when
 * count and format stay the same, typed accessors answer null unless their type matches the
 * format, clones and assignments own separate storage, and format names agree with the XML
 * enumeration table, an unknown format ending the process.
 */
#include "features_test_util.h"

TEST(DataTest, NewVectorHasNoStorage)
{
    AutoIObjectPtr<Data> d(Data::create());
    EXPECT_EQ(d->getSize(), 0u);
    EXPECT_EQ(d->getPhysicalSize(), 0u);
    EXPECT_EQ(d->getFormat(), Data::FORMAT_INVALID);
    EXPECT_FALSE(d->isValid());
    EXPECT_EQ(DataTemplates::getData<double>(*d), nullptr);
}

TEST(DataTest, RecreateKeepsStorageOnlyForSameShape)
{
    AutoIObjectPtr<Data> d(Data::create());
    d->recreate(5, Data::FORMAT_64F);
    // Physical size is count times element size: 5 doubles x 8 bytes = 40.
    EXPECT_EQ(d->getPhysicalSize(), 40u);
    double* p = DataTemplates::getData<double>(*d);
    p[3] = 7.5;
    // Same count and format: the buffer pointer and the 7.5 stored in it survive.
    d->recreate(5, Data::FORMAT_64F);
    EXPECT_EQ(DataTemplates::getData<double>(*d), p);
    EXPECT_EQ(p[3], 7.5);
    // Five floats take 5 x 4 = 20 bytes, and a double accessor on 32F answers null.
    d->recreate(5, Data::FORMAT_32F);
    EXPECT_EQ(d->getPhysicalSize(), 20u);
    EXPECT_EQ(DataTemplates::getData<double>(*d), nullptr);

    d->recreate(0, Data::FORMAT_8U);
    EXPECT_TRUE(d->isValid());
    EXPECT_EQ(d->getSize(), 0u);

    // An invalid format keeps the count 3 but allocates nothing, and the vector is not valid; a
    // zero count with a real format, just above, is valid.
    d->recreate(3, Data::FORMAT_INVALID);
    EXPECT_FALSE(d->isValid());
    EXPECT_EQ(d->getSize(), 3u);
    EXPECT_EQ(d->getPhysicalSize(), 0u);
}

TEST(DataTest, TypedAccessorsMatchOnlyTheirFormat)
{
    AutoIObjectPtr<Data> d(Data::create());
    d->recreate(2, Data::FORMAT_64F);
    EXPECT_EQ(DataTemplates::getData<float>(*d), nullptr);
    EXPECT_EQ(DataTemplates::getData<void>(d->getBuffer(), d->getFormat()), d->getBuffer());
    d->recreate(2, Data::FORMAT_32U);
    EXPECT_NE(DataTemplates::getData<unsigned int>(*d), nullptr);
    EXPECT_EQ(DataTemplates::getData<int>(*d), nullptr);
    // The raw value 32 is FORMAT_32U, the same number the XML name parses to below.
    EXPECT_EQ(DataTemplates::getData32U(d->getBuffer(), Data::Format(32)), d->getBuffer());
    EXPECT_EQ(DataTemplates::getData32U(d->getBuffer(), Data::FORMAT_32F), nullptr);
}

TEST(DataTest, CloneIsIndependent)
{
    AutoIObjectPtr<Data> d = makeData<short>({1, -2, 3, 4, 5, 6, -7});
    AutoIObjectPtr<Data> copy(d->clone());
    DataTemplates::getData<short>(*copy)[1] = 99;
    EXPECT_EQ(values<short>(*d), (std::vector<short>{1, -2, 3, 4, 5, 6, -7}));
    EXPECT_EQ(values<short>(*copy)[1], 99);

    AutoIObjectPtr<Data> empty(Data::create());
    AutoIObjectPtr<Data> emptyCopy(empty->clone());
    EXPECT_FALSE(emptyCopy->isValid());
    EXPECT_EQ(emptyCopy->getFormat(), Data::FORMAT_INVALID);

    AutoIObjectPtr<Data> assigned(Data::create());
    *assigned = *d;
    EXPECT_EQ(values<short>(*assigned), values<short>(*d));
}

TEST(DataTest, FormatNamesAndVocabulary)
{
    EXPECT_STREQ(DataFormat2String(Data::Format(0x40000040u)), "FORMAT_64F");
    EXPECT_EQ(Data::sizeOfFormat(Data::FORMAT_16S), 2u);
    EXPECT_FALSE(Data::isFormatValid(Data::FORMAT_INVALID));
    // Format(64) names no format; DataFormat2String ends the process on it in the death test
    // below.
    EXPECT_FALSE(Data::isFormatValid(Data::Format(64)));
    ParsedXml xml("<E f=\"FORMAT_32U\"/>");
    EXPECT_EQ(xml.it->internal_getRequiredEnumerationAttribute("f", DataFormatAttributeValues, 9), 32);
    for (const EnumeratedAttribute& row : DataFormatAttributeValues)
        EXPECT_STREQ(DataFormat2String(Data::Format(uint32_t(row.value))), row.name);
}

TEST(DataDeathTest, UnknownFormatNameIsAContractBreak)
{
    EXPECT_EXIT(DataFormat2String(Data::Format(64)), testing::ExitedWithCode(1), "DataFormat2String - invalid format");
}
