/*
 * Each XMLElement wraps one TiXmlElement held in its details, and every setter writes text into
 * that element. Numbers are formatted with the classic locale, so the output is the same under any
 * process locale. Integers narrower than int are widened to int, unsigned ints pass a range check
 * before taking the int path, and floats are written as doubles. The array setters all forward to
 * one template that joins values with blanks. The CreateXMLElement functions build an element from
 * a name, or copy one from an XMLIterator's current element by reaching into its details as a
 * friend.
 */
#include "core/XMLElement.h"
#include "core/XMLElementDetails.h"

#include <tinyxml.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <typeinfo>

XMLElement* XMLElement::create() { return new XMLElement(); }
void XMLElement::destroy() { delete this; }
// The wrapped TiXmlElement starts with the placeholder name given in CLASS_details and keeps it
// until setName is called.
XMLElement::XMLElement() : details(CLASS_details::create()) {}
XMLElement::~XMLElement() {}

// The copy is made through operator= below, so it gets the same deep copy of name, attributes and
// children.
XMLElement* XMLElement::clone() const
{
    AutoIObjectPtr<XMLElement> copy(create());
    *copy = *this;
    return copy.release();
}

XMLElement& XMLElement::operator=(const XMLElement& other)
{
    // The guard is needed because TinyXML's assignment clears the target before copying, which
    // would empty an element assigned to itself.
    if (this != &other) details->element = other.details->element;  // TinyXML's deep copy
    return *this;
}

void XMLElement::internal_setEnumerationAttribute(const char* name, const EnumeratedAttribute* table, uint32_t index)
{
    // index must be a row of table; it is not checked here.
    setAttribute(name, table[index].name);
}

void XMLElement::setName(const char* name) { details->element.SetValue(name); }

void XMLElement::insertChild(AutoIObjectPtr<XMLElement> element)
{
    // InsertEndChild stores a copy, so the child stays in this tree after the element handed in is
    // released.
    details->element.InsertEndChild(element->details->element);
}

void XMLElement::insertComment(const char* text) { AppendComment(details->element, text); }

void XMLElement::insertText(const char* text) { details->element.InsertEndChild(TiXmlText(text)); }

void XMLElement::setAttribute(const char* name, const char* text) { details->element.SetAttribute(name, text); }

// Widening to int makes char types print as digits: a value of 65 is written as "65", not "A".
void XMLElement::setAttribute(const char* name, signed char value) { setAttribute(name, static_cast<int>(value)); }
void XMLElement::setAttribute(const char* name, unsigned char value) { setAttribute(name, static_cast<int>(value)); }
void XMLElement::setAttribute(const char* name, short value) { setAttribute(name, static_cast<int>(value)); }
void XMLElement::setAttribute(const char* name, unsigned short value) { setAttribute(name, static_cast<int>(value)); }

void XMLElement::setAttribute(const char* name, int value)
{
    details->element.SetAttribute(name, std::to_string(value).c_str());
}

void XMLElement::setAttribute(const char* name, unsigned int value)
{
    // Values up to 2147483647 fit in int, so the int path writes them unchanged. A value such as
    // 3000000000 is refused here, with a message naming the attribute and the node.
    RUNTIME_ASSERT_DESC(value <= 2147483647u, "%s",
                        (std::string("Attribute '") + name + "' out of range - expected [0, 2147483647], found " +
                         std::to_string(value) + " in node " + details->element.Value() + ".")
                            .c_str());
    setAttribute(name, static_cast<int>(value));
}

void XMLElement::setAttribute(const char* name, float value) { setAttribute(name, static_cast<double>(value)); }

void XMLElement::setAttribute(const char* name, double value)
{
    std::ostringstream out;
    // The classic locale keeps '.' as the decimal point. With fixed notation and precision 6 there
    // are six digits after the point: 1.25 is written as "1.250000", and 1e-7 as "0.000000".
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    out << value;
    details->element.SetAttribute(name, out.str().c_str());
}

void XMLElement::setAttribute(const char* name, bool value)
{
    details->element.SetAttribute(name, value ? "true" : "false");
}

namespace {

// Written maps each array element type to the type that is actually streamed. Char types map to
// int so they print as numbers, bool maps to int so it prints 1 or 0, and float maps to double.
template <class T> struct Written {
    typedef T type;
};
template <> struct Written<char> {
    typedef int type;
};
template <> struct Written<unsigned char> {
    typedef int type;
};
template <> struct Written<bool> {
    typedef int type;
};
template <> struct Written<float> {
    typedef double type;
};

template <class T>
void SetArrayAttribute(TiXmlElement& element, const char* name, const T* values, uint32_t count, int precision)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // There is no fixed flag here, so the precision counts significant digits: 3.14159 with
    // precision 3 is written as "3.14". Integers ignore the precision.
    out.precision(precision);
    for (uint32_t i = 0; i < count; ++i) {
        // A blank goes before every value but the first, so a count of 0 leaves an empty string.
        if (i) out << ' ';
        out << static_cast<typename Written<T>::type>(values[i]);
    }
    element.SetAttribute(name, out.str().c_str());
}

}  // namespace

// The macro defines one overload per element type, and each overload forwards to the
// SetArrayAttribute template.
#define QX_ARRAY_WRITER(T)                                                                                    \
    void XMLElement::setFixedArrayAttribute(const char* name, const T* values, uint32_t count, int precision) \
    {                                                                                                         \
        SetArrayAttribute(details->element, name, values, count, precision);                                  \
    }
QX_ARRAY_WRITER(char)
QX_ARRAY_WRITER(unsigned char)
QX_ARRAY_WRITER(short)
QX_ARRAY_WRITER(unsigned short)
QX_ARRAY_WRITER(int)
QX_ARRAY_WRITER(unsigned int)
QX_ARRAY_WRITER(float)
QX_ARRAY_WRITER(double)
QX_ARRAY_WRITER(bool)
#undef QX_ARRAY_WRITER

AutoIObjectPtr<IXMLIterator> XMLElement::getXMLIterator()
{
    // The wrapped element has no parent node, so leave() returns false while the cursor stands on
    // this element.
    return AutoIObjectPtr<IXMLIterator>(XMLIterator::create(&details->element));
}

AutoIObjectPtr<XMLElement> CreateXMLElement(const char* name)
{
    AutoIObjectPtr<XMLElement> element(XMLElement::create());
    element->setName(name);
    return element;
}

AutoIObjectPtr<XMLElement> CreateXMLElement(IXMLIterator& cursor, bool deep)
{
    // A dynamic_cast of a reference throws std::bad_cast when the cursor is another kind of
    // IXMLIterator.
    const TiXmlElement& source = *dynamic_cast<XMLIterator&>(cursor).getCurrentElement();
    AutoIObjectPtr<XMLElement> element(XMLElement::create());
    TiXmlElement& target = element->details->element;
    if (deep) {
        // A deep copy brings the whole subtree. The other branch copies only the name and the
        // attributes, in source order, and leaves out child elements and text.
        target = source;
    } else {
        target.SetValue(source.Value());
        for (const TiXmlAttribute* a = source.FirstAttribute(); a; a = a->Next())
            target.SetAttribute(a->Name(), a->Value());
    }
    return element;
}
