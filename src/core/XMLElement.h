// Builder of one XML element (name, attributes in the order first set, children)
// over TinyXML. Numbers are written the same whatever the process's locale.
#pragma once

#include "core/IObject.h"
#include "core/XMLIterator.h"

#include <cstdint>

class XMLDocument;

class XMLElement : public ICloneable {
public:
    static XMLElement* create();
    void destroy() override;
    ~XMLElement() override;
    XMLElement* clone() const override;

    // Sets `name` to the text of row `index` of `table`.
    virtual void internal_setEnumerationAttribute(const char* name, const EnumeratedAttribute* table, uint32_t index);
    // Unless it is the same object: drops children and attributes, then deep-copies
    // name, attributes and children.
    virtual XMLElement& operator=(const XMLElement& other);
    virtual void setName(const char* name);
    // Appends a deep copy; the element handed in is released when the call ends.
    virtual void insertChild(AutoIObjectPtr<XMLElement> element);
    virtual void insertComment(const char* text);
    virtual void insertText(const char* text);

    virtual void setAttribute(const char* name, const char* text);
    virtual void setAttribute(const char* name, signed char value);
    virtual void setAttribute(const char* name, unsigned char value);
    virtual void setAttribute(const char* name, short value);
    virtual void setAttribute(const char* name, unsigned short value);
    virtual void setAttribute(const char* name, int value);
    // value must not exceed 2147483647 (a precondition).
    virtual void setAttribute(const char* name, unsigned int value);
    // Written like printf "%f" in the C locale: 0.5 gives 0.500000.
    virtual void setAttribute(const char* name, float value);
    virtual void setAttribute(const char* name, double value);
    virtual void setAttribute(const char* name, bool value);

    // The values separated by single blanks, each as a classic-locale stream writes
    // it with `precision` (significant digits for float and double); bool as 1/0,
    // char types as decimal numbers. A count of 0 gives an empty value.
    virtual void setFixedArrayAttribute(const char* name, const char* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const unsigned char* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const short* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const unsigned short* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const int* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const unsigned int* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const float* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const double* values, uint32_t count, int precision);
    virtual void setFixedArrayAttribute(const char* name, const bool* values, uint32_t count, int precision);

    // A cursor standing on this element; valid while the element lives unchanged.
    AutoIObjectPtr<IXMLIterator> getXMLIterator();

    struct CLASS_details;

private:
    XMLElement();
    XMLElement(const XMLElement&) = delete;

    ScopedIObjectPtr<CLASS_details> details;

    friend class XMLDocument;
    friend AutoIObjectPtr<XMLElement> CreateXMLElement(IXMLIterator& cursor, bool deep);
};

// A new element named `name`.
AutoIObjectPtr<XMLElement> CreateXMLElement(const char* name);
// A copy of the cursor's current element: the whole subtree when `deep`, else the
// name and attributes only. The cursor must be an XMLIterator (std::bad_cast
// otherwise).
AutoIObjectPtr<XMLElement> CreateXMLElement(IXMLIterator& cursor, bool deep);
