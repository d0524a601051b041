/*
 * Provides a cursor over a TinyXML element tree that reads configuration values and reports each
 * problem as a ConfigurationError. The cursor keeps a stack, and next, enter and leave move it by
 * overwriting the stack's last entry rather than pushing or popping. The scalar getters funnel
 * into readInt, readUInt and readDouble, which share the rules for missing values, defaults and
 * ranges. Booleans and enumerations are read by matching the attribute text against name/value
 * tables. One template splits array attributes into tokens and checks each one, three wrappers add
 * rules for required and fixed counts, and the explicit instantiation at the end makes all four
 * available for eight element types.
 */
#include "core/XMLIterator.h"

#include "core/NumberConversion.h"

#include <tinyxml.h>

#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// Matching uses strcmp, so it is exact and case-sensitive: "True" or "YES" match no row.
const EnumeratedAttribute kBooleanTable[] = {{"false", 0}, {"true", 1}, {"0", 0}, {"1", 1}, {"no", 0}, {"yes", 1}};

// Numbers in messages are written as a default output stream writes them.
template <class T> std::string Text(T value)
{
    // The classic locale and the default precision of 6 significant digits make messages
    // independent of locale: 0.1234567 is shown as "0.123457".
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

template <class T> std::string RangeMessage(const char* name, T min, T max, T value, const char* node)
{
    return std::string("Attribute '") + name + "' out of range - expected [" + Text(min) + ", " + Text(max) +
           "], found " + Text(value) + " in node " + node + ".";
}

const TiXmlElement* NextSibling(const TiXmlElement* e, const char* name)
{
    // A null name accepts any element. TinyXML's element lookups skip comments and text nodes, so
    // these helpers only ever return elements.
    return name ? e->NextSiblingElement(name) : e->NextSiblingElement();
}

const TiXmlElement* FirstChild(const TiXmlElement* e, const char* name)
{
    return name ? e->FirstChildElement(name) : e->FirstChildElement();
}

// Extraction types of the array element types.
template <class T> struct Extraction {
    // Every type without a specialization, the char types included, is read as int. This makes
    // "65" parse as the number 65, and lets the range check run before the value is narrowed.
    // unsigned int is read as itself, and float as double.
    typedef int type;
};
template <> struct Extraction<unsigned int> {
    typedef unsigned int type;
};
template <> struct Extraction<float> {
    typedef double type;
};
template <> struct Extraction<double> {
    typedef double type;
};

}  // namespace

XMLIterator* XMLIterator::create(TiXmlElement* root) { return new XMLIterator(root); }
void XMLIterator::destroy() { delete this; }

XMLIterator::XMLIterator(TiXmlElement* r) : root(r)
{
    // The check runs before the push, so the stack never holds a null root.
    RUNTIME_ASSERT_DESC(r != nullptr, "Invalid null pointer dereferentiation");
    stack.push_back(r);
}

XMLIterator::~XMLIterator() {}

void XMLIterator::error(const std::string& message) const
{
    throw Quelix::ConfigurationError("Parse error in line " + std::to_string(getCurrentLine()) + " - " + message);
}

int XMLIterator::internal_getOptionalEnumerationAttribute(const char* name, const EnumeratedAttribute* table,
                                                          uint32_t count, int def) const
{
    const char* text = current().Attribute(name);
    // An absent attribute gives def. Present text that matches no row throws directly rather than
    // through error, so that message carries no line number.
    if (!text) return def;
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(table[i].name, text) == 0) return table[i].value;
    throw Quelix::ConfigurationError("parseEnumeration - Unexpected attribute value");
}

int XMLIterator::internal_getRequiredEnumerationAttribute(const char* name, const EnumeratedAttribute* table,
                                                          uint32_t count) const
{
    // This call only serves to throw when the attribute is missing. After it returns the attribute
    // exists, so the default of 0 passed next is never returned.
    getRequiredStringAttribute(name);
    return internal_getOptionalEnumerationAttribute(name, table, count, 0);
}

const char* XMLIterator::getBaseFileName() const
{
    const TiXmlDocument* document = current().GetDocument();
    return document ? document->Value() : nullptr;
}
const char* XMLIterator::getBaseFileDir() const { return getBaseFileName(); }
const char* XMLIterator::getCurrentFileName() const { return getBaseFileName(); }
const char* XMLIterator::getCurrentFileDir() const { return getBaseFileName(); }

int XMLIterator::getCurrentLine() const { return current().Row(); }

bool XMLIterator::hasParent() const
{
    const TiXmlNode* parent = current().Parent();
    // The parent counts only when it is an element, so a top-level element under the document has
    // no parent and leave stops there.
    return parent && parent->ToElement();
}
bool XMLIterator::hasChild() const { return FirstChild(&current(), nullptr) != nullptr; }
bool XMLIterator::hasChild(const char* name) const { return FirstChild(&current(), name) != nullptr; }
bool XMLIterator::hasNext() const { return NextSibling(&current(), nullptr) != nullptr; }
bool XMLIterator::hasNext(const char* name) const { return NextSibling(&current(), name) != nullptr; }

bool XMLIterator::next() { return next(nullptr); }
bool XMLIterator::next(const char* name)
{
    const TiXmlElement* e = NextSibling(&current(), name);
    if (!e) return false;
    // The last entry is overwritten in place, so the depth of the stack does not change. The
    // const_cast is needed because the lookup returns a const pointer.
    stack.back() = const_cast<TiXmlElement*>(e);
    return true;
}

bool XMLIterator::leave()
{
    if (!hasParent()) return false;
    // hasParent has just confirmed that the parent is an element, so ToElement is not null here.
    stack.back() = stack.back()->Parent()->ToElement();
    return true;
}

bool XMLIterator::enter() { return enter(nullptr); }
bool XMLIterator::enter(const char* name)
{
    // With a name, the cursor moves to the first child of that name and skips earlier children
    // with other names.
    const TiXmlElement* e = FirstChild(&current(), name);
    if (!e) return false;
    stack.back() = const_cast<TiXmlElement*>(e);
    return true;
}

const char* XMLIterator::getName() const { return current().Value(); }
bool XMLIterator::hasText() const { return getText() != nullptr; }
const char* XMLIterator::getText() const { return current().GetText(); }
bool XMLIterator::hasAttribute(const char* name) const { return current().Attribute(name) != nullptr; }

const char* XMLIterator::getRequiredStringAttribute(const char* name) const
{
    const char* text = current().Attribute(name);
    // error throws, so a caller never receives the null text.
    if (!text) error(std::string("Missing required attribute '") + name + "' in node " + getName() + ".");
    return text;
}

const char* XMLIterator::getOptionalStringAttribute(const char* name, const char* def) const
{
    const char* text = current().Attribute(name);
    return text ? text : def;
}

int XMLIterator::readInt(const char* name, bool required, int def, int min, int max) const
{
    int value = 0;
    // Any nonzero result, whether the attribute is absent or its text is unreadable, counts as
    // missing. An optional read then returns def; a required read throws.
    if (Quelix::QueryIntegerAttribute(current(), name, value) != 0) {
        if (!required) return def;
        error(std::string("Missing required integer attribute '") + name + "' in node " + getName() + ".");
    }
    // Only a value that was actually read faces the bounds; a returned def is never checked
    // against min and max.
    if (value < min || value > max) error(RangeMessage(name, min, max, value, getName()));
    return value;
}

unsigned int XMLIterator::readUInt(const char* name, bool required, unsigned int def, unsigned int min,
                                   unsigned int max) const
{
    int read = 0;
    if (Quelix::QueryIntegerAttribute(current(), name, read) != 0) {
        if (!required) return def;
        error(std::string("Missing required integer attribute '") + name + "' in node " + getName() + ".");
    }
    // The text is read as int and then converted, so "-1" becomes 4294967295 and is then checked
    // against max.
    unsigned int value = static_cast<unsigned int>(read);
    if (value < min || value > max) error(RangeMessage(name, min, max, value, getName()));
    return value;
}

double XMLIterator::readDouble(const char* name, bool required, double def, double min, double max) const
{
    double value = 0.0;
    if (Quelix::QueryFloatingAttribute(current(), name, value) != 0) {
        if (!required) return def;
        error(std::string("Missing required double attribute '") + name + "' in node " + getName() +
              ".  Error Code : 1");
    }
    if (value < min || value > max) error(RangeMessage(name, min, max, value, getName()));
    return value;
}

signed char XMLIterator::getRequiredSByteAttribute(const char* name, signed char min, signed char max) const
{
    // The caller's min and max lie within the narrower type, so the value is checked as an int
    // before the cast can lose anything. For example, "300" with bounds [0, 255] throws instead of
    // wrapping.
    return static_cast<signed char>(readInt(name, true, 0, min, max));
}
unsigned char XMLIterator::getRequiredUByteAttribute(const char* name, unsigned char min, unsigned char max) const
{
    return static_cast<unsigned char>(readInt(name, true, 0, min, max));
}
short XMLIterator::getRequiredShortAttribute(const char* name, short min, short max) const
{
    return static_cast<short>(readInt(name, true, 0, min, max));
}
unsigned short XMLIterator::getRequiredUShortAttribute(const char* name, unsigned short min, unsigned short max) const
{
    return static_cast<unsigned short>(readInt(name, true, 0, min, max));
}
int XMLIterator::getRequiredIntAttribute(const char* name, int min, int max) const
{
    return readInt(name, true, 0, min, max);
}
unsigned int XMLIterator::getRequiredUIntAttribute(const char* name, unsigned int min, unsigned int max) const
{
    return readUInt(name, true, 0, min, max);
}
float XMLIterator::getRequiredFloatAttribute(const char* name, float min, float max) const
{
    // The float bounds widen to double, and the value is range-checked as a double before it is
    // narrowed.
    return static_cast<float>(readDouble(name, true, 0.0, min, max));
}
double XMLIterator::getRequiredDoubleAttribute(const char* name, double min, double max) const
{
    return readDouble(name, true, 0.0, min, max);
}
bool XMLIterator::getRequiredBooleanAttribute(const char* name) const
{
    // 6 is the number of rows in kBooleanTable.
    return internal_getRequiredEnumerationAttribute(name, kBooleanTable, 6) != 0;
}

signed char XMLIterator::getOptionalSByteAttribute(const char* name, signed char def, signed char min,
                                                   signed char max) const
{
    return static_cast<signed char>(readInt(name, false, def, min, max));
}
unsigned char XMLIterator::getOptionalUByteAttribute(const char* name, unsigned char def, unsigned char min,
                                                     unsigned char max) const
{
    return static_cast<unsigned char>(readInt(name, false, def, min, max));
}
short XMLIterator::getOptionalShortAttribute(const char* name, short def, short min, short max) const
{
    return static_cast<short>(readInt(name, false, def, min, max));
}
unsigned short XMLIterator::getOptionalUShortAttribute(const char* name, unsigned short def, unsigned short min,
                                                       unsigned short max) const
{
    return static_cast<unsigned short>(readInt(name, false, def, min, max));
}
int XMLIterator::getOptionalIntAttribute(const char* name, int def, int min, int max) const
{
    return readInt(name, false, def, min, max);
}
unsigned int XMLIterator::getOptionalUIntAttribute(const char* name, unsigned int def, unsigned int min,
                                                   unsigned int max) const
{
    return readUInt(name, false, def, min, max);
}
float XMLIterator::getOptionalFloatAttribute(const char* name, float def, float min, float max) const
{
    return static_cast<float>(readDouble(name, false, def, min, max));
}
double XMLIterator::getOptionalDoubleAttribute(const char* name, double def, double min, double max) const
{
    return readDouble(name, false, def, min, max);
}
bool XMLIterator::getOptionalBooleanAttribute(const char* name, bool def) const
{
    // def is turned into 0 or 1 so that an absent attribute comes back through the same comparison
    // with 0.
    return internal_getOptionalEnumerationAttribute(name, kBooleanTable, 6, def ? 1 : 0) != 0;
}

// ---- array attributes -------------------------------------------------------

template <class T> uint32_t XMLIterator::gOVAA(const char* name, T* data, uint32_t n, T min, T max) const
{
    typedef typename Extraction<T>::type X;
    const char* text = current().Attribute(name);
    // Both an absent attribute and text with only blanks produce 0 entries, and the wrappers treat
    // 0 as "absent".
    if (!text) return 0;
    const std::string tooLong = std::string("Array too long in attribute '") + name + "' node " + getName() +
                                ". Expected " + std::to_string(n) + ".";
    // An attribute that is present throws when there is no room for any element, even if its text
    // is empty.
    if (n == 0) error(tooLong);

    std::istringstream tokens{std::string(text)};
    tokens.imbue(std::locale::classic());
    uint32_t count = 0;
    std::string token;
    // Tokens are separated by whitespace: "1 2  3" gives three tokens.
    while (tokens >> token) {
        // This throws on token n+1, after the first n values have already been written to data.
        if (count == n) error(tooLong);
        std::istringstream in(token);
        in.imbue(std::locale::classic());
        X value = X();
        in >> value;
        // The whole token must be consumed. "12abc" leaves text behind and fails, and "1.5" read
        // as an int stops at ".5", so it fails too.
        if (in.fail() || in.peek() != std::char_traits<char>::eof())
            error("Array element " + std::to_string(count) + " is not a number in attribute '" + name + "' node " +
                  getName() + ".");
        // For narrow types the bounds are compared as int: "300" with a max of 255 is rejected
        // before the cast to unsigned char.
        if (value < static_cast<X>(min) || value > static_cast<X>(max))
            error("Array element " + std::to_string(count) + " out of range in attribute '" + name + "' node " +
                  getName() + ".");
        // When a later token throws, data already holds the values written before it.
        data[count++] = static_cast<T>(value);
    }
    return count;
}

template <class T> uint32_t XMLIterator::gRVAA(const char* name, T* data, uint32_t n, T min, T max) const
{
    uint32_t count = gOVAA(name, data, n, min, max);
    // A count of 0 means the attribute was absent or blank, which is an error for a required
    // array.
    if (count == 0)
        error(std::string("gRVAA: Missing required array attribute '") + name + "' in node " + getName() + ".");
    return count;
}

template <class T> void XMLIterator::gRFAA(const char* name, T* data, uint32_t n, T min, T max) const
{
    // A count above n has already thrown inside gOVAA, so this check refuses only a shorter array.
    // Exactly n values are accepted.
    if (gRVAA(name, data, n, min, max) != n)
        error(std::string("gRFAA: Missing required array attribute '") + name + "' in node " + getName() + ".");
}

template <class T> bool XMLIterator::gOFAA(const char* name, T* data, uint32_t n, T min, T max) const
{
    uint32_t count = gOVAA(name, data, n, min, max);
    // An absent attribute is allowed and returns false; otherwise there must be exactly n values.
    // For example, with n=3 the text "1 2" throws.
    if (count != 0 && count != n)
        error(std::string("Invalid array size in attribute '") + name + "' node " + getName() + ". Expected " +
              std::to_string(n) + " found " + std::to_string(count) + ".");
    return count != 0;
}

// The templates are defined only in this file, so these lines produce the code for the eight
// listed types that other files link against.
#define QX_INSTANTIATE(T)                                                           \
    template uint32_t XMLIterator::gOVAA<T>(const char*, T*, uint32_t, T, T) const; \
    template uint32_t XMLIterator::gRVAA<T>(const char*, T*, uint32_t, T, T) const; \
    template void XMLIterator::gRFAA<T>(const char*, T*, uint32_t, T, T) const;     \
    template bool XMLIterator::gOFAA<T>(const char*, T*, uint32_t, T, T) const;
QX_INSTANTIATE(signed char)
QX_INSTANTIATE(unsigned char)
QX_INSTANTIATE(short)
QX_INSTANTIATE(unsigned short)
QX_INSTANTIATE(int)
QX_INSTANTIATE(unsigned int)
QX_INSTANTIATE(float)
QX_INSTANTIATE(double)
#undef QX_INSTANTIATE
