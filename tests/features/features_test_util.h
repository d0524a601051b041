// Helpers shared by the feature-pipeline tests.
#pragma once

#include "core/XMLDocument.h"
#include "core/XMLIterator.h"
#include "features/Data.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

// A parsed document and a cursor on its root element.
struct ParsedXml {
    ScopedIObjectPtr<XMLDocument> document{XMLDocument::create()};
    AutoIObjectPtr<IXMLIterator> it;
    explicit ParsedXml(const std::string& text)
    {
        EXPECT_TRUE(document->setText(text.c_str())) << text;
        it = document->parse();
    }
};

template <class T> AutoIObjectPtr<Data> makeData(std::initializer_list<T> values)
{
    AutoIObjectPtr<Data> d(Data::create());
    DataTemplates::recreate<T>(*d, uint32_t(values.size()));
    T* p = DataTemplates::getData<T>(*d);
    for (T v : values) *p++ = v;
    return d;
}

template <class T> std::vector<T> values(const Data& d)
{
    const T* p = DataTemplates::getData<T>(d);
    EXPECT_NE(p, nullptr);
    return p ? std::vector<T>(p, p + d.getSize()) : std::vector<T>();
}

// Runs `fn` and returns the message of the std::exception it throws ("" when none).
template <class Fn> std::string errorOf(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}
