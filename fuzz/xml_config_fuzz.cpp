// libFuzzer target over configuration XML: the text is parsed, every element is
// visited with the cursor and every attribute is read with each reader (numbers,
// booleans, arrays). Configuration errors are the expected outcome of bad text.
#include "core/NumberConversion.h"
#include "core/XMLDocument.h"

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Reads each attribute of the current element with every typed getter. Each getter catches its own
// ConfigurationError, so a failed read does not skip the ones after it. The static_cast relies on
// the cursor from parse being an XMLIterator.
void ReadAll(IXMLIterator& c)
{
    TiXmlElement* element = static_cast<XMLIterator&>(c).getCurrentElement();
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        const char* name = a->Name();
        double d = 0;
        // The value also goes through the fast decimal parser, and its result is not used.
        Quelix::fast_convert_to_decimal(a->Value(), d);
        auto attempt = [&](auto read) {
            try {
                read();
            } catch (const Quelix::ConfigurationError&) {}
        };
        attempt([&] { c.getRequiredIntAttribute(name, -100, 100); });
        attempt([&] { c.getOptionalUIntAttribute(name, 1, 0, 4000000000u); });
        attempt([&] { c.getRequiredUByteAttribute(name, 0, 255); });
        attempt([&] { c.getRequiredDoubleAttribute(name, -1e9, 1e9); });
        attempt([&] { c.getOptionalFloatAttribute(name, 0.5f, -1.0f, 1.0f); });
        attempt([&] { c.getRequiredBooleanAttribute(name); });
        // Each array is as long as the count passed with it (8, 4 and 3), so no read goes past its
        // end.
        int ints[8];
        attempt([&] { c.getRequiredVariableArrayAttribute(name, ints, 8, -1000, 1000); });
        double doubles[4];
        attempt([&] { c.getOptionalFixedArrayAttribute(name, doubles, 4, -1e6, 1e6); });
        unsigned char bytes[3];
        attempt([&] {
            c.getRequiredFixedArrayAttribute(name, bytes, 3, static_cast<unsigned char>(0),
                                             static_cast<unsigned char>(255));
        });
    }
}

// Visits the current element, then each of its siblings through next. Each enter is paired with a
// leave, and nesting stops at 64 levels, so deeply nested text cannot exhaust the stack.
void Walk(IXMLIterator& c, int depth)
{
    do {
        ReadAll(c);
        c.hasText();
        if (depth < 64 && c.enter()) {
            Walk(c, depth + 1);
            c.leave();
        }
    } while (c.next());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy supplies the terminating NUL that c_str hands to setText, which the raw input
    // lacks; a NUL inside the input cuts the text short there.
    std::string text(reinterpret_cast<const char*>(data), size);
    XMLDocument* document = XMLDocument::create();
    document->setText(text.c_str());
    AutoIObjectPtr<IXMLIterator> cursor = document->parse();
    if (cursor) Walk(*cursor, 0);
    // The cursor is released first, while its document still exists.
    cursor.reset();
    document->destroy();
    return 0;
}
