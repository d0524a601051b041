// A cursor over the element tree of a configuration document, with typed,
// range-checked attribute readers. Configuration errors (absent, malformed or
// out-of-range values) throw Quelix::ConfigurationError carrying the message
// ("Parse error in line N - ..."); the code that reads a configuration catches it.
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

// Only declared here: this header holds TiXmlElement pointers and never reaches a member through
// them, so only the file that defines the cursor needs TinyXML's own header.
class TiXmlElement;

namespace Quelix {
// A configuration text that is absent, malformed or out of range.
class ConfigurationError : public std::runtime_error {
public:
    // Being explicit stops a bare std::string from turning into this error by accident; the
    // message goes straight to std::runtime_error, so what() returns the "Parse error in line N -
    // ..." text.
    explicit ConfigurationError(const std::string& message) : std::runtime_error(message) {}
};
}  // namespace Quelix

// One row of a table that maps attribute words to numbers.
struct EnumeratedAttribute {
    // Both fields are plain data, so a table can be a static array such as {{"off", 0}, {"on",
    // 1}}, passed with its row count to the enumeration readers.
    const char* name;
    int value;
};

// Expands to four pure virtual readers for element type T, one per pairing of required or optional
// with variable or fixed. All four take a buffer `data` of n elements plus T bounds min and max.
// The required fixed form returns nothing, the optional fixed form returns bool, and both variable
// forms return a uint32_t. The macro is #undef'd right after the interface, so its name does not
// reach includers.
#define QX_XML_ARRAY_READERS(T)                                                                                        \
    virtual uint32_t getRequiredVariableArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const = 0; \
    virtual void getRequiredFixedArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const = 0;        \
    virtual uint32_t getOptionalVariableArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const = 0; \
    virtual bool getOptionalFixedArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const = 0;

// Every member is pure virtual. Because XMLIterator marks destroy() as override, IObject declares
// destroy() as virtual, and lifetime is ended through it.
class IXMLIterator : public IObject {
public:
    // The enumeration readers take a table pointer and its row count rather than a container, so a
    // static array works directly; this optional form also takes def.
    virtual int internal_getOptionalEnumerationAttribute(const char* name, const EnumeratedAttribute* table,
                                                         uint32_t count, int def) const = 0;
    // Same table and count as the optional form but no def, so an absent attribute has no value to
    // fall back on.
    virtual int internal_getRequiredEnumerationAttribute(const char* name, const EnumeratedAttribute* table,
                                                         uint32_t count) const = 0;

    // The file name the document was loaded from ("" for text); null when the
    // element belongs to no document.
    virtual const char* getBaseFileName() const = 0;
    virtual const char* getBaseFileDir() const = 0;
    virtual const char* getCurrentFileName() const = 0;
    virtual const char* getCurrentFileDir() const = 0;
    virtual int getCurrentLine() const = 0;

    // The has* queries are const, and the cursor position lives in a non-mutable member, so none
    // of them can move the cursor.
    virtual bool hasParent() const = 0;
    virtual bool hasChild() const = 0;
    // Overload that takes an element name; the unnamed hasChild() takes no filter.
    virtual bool hasChild(const char* name) const = 0;
    virtual bool hasNext() const = 0;
    virtual bool hasNext(const char* name) const = 0;
    // Moves; false (and no move) when there is nowhere to go.
    virtual bool next() = 0;
    // Named form of next(); it keeps the same false-and-no-move contract.
    virtual bool next(const char* name) = 0;
    // leave and enter move the cursor up or down and share next()'s bool result convention.
    virtual bool leave() = 0;
    virtual bool enter() = 0;
    // Named form of enter().
    virtual bool enter(const char* name) = 0;

    virtual const char* getName() const = 0;
    virtual bool hasText() const = 0;
    // Pair with hasText() before reading, since the two are separate calls.
    virtual const char* getText() const = 0;
    virtual bool hasAttribute(const char* name) const = 0;

    // The required readers take no default: an absent value cannot be given one and ends in
    // ConfigurationError.
    virtual const char* getRequiredStringAttribute(const char* name) const = 0;
    virtual signed char getRequiredSByteAttribute(const char* name, signed char min, signed char max) const = 0;
    virtual unsigned char getRequiredUByteAttribute(const char* name, unsigned char min, unsigned char max) const = 0;
    virtual short getRequiredShortAttribute(const char* name, short min, short max) const = 0;
    virtual unsigned short getRequiredUShortAttribute(const char* name, unsigned short min,
                                                      unsigned short max) const = 0;
    // Numeric required readers take inclusive-looking bounds min and max of the result type; a
    // value outside them is a configuration error.
    virtual int getRequiredIntAttribute(const char* name, int min, int max) const = 0;
    virtual unsigned int getRequiredUIntAttribute(const char* name, unsigned int min, unsigned int max) const = 0;
    virtual float getRequiredFloatAttribute(const char* name, float min, float max) const = 0;
    virtual double getRequiredDoubleAttribute(const char* name, double min, double max) const = 0;
    // The boolean readers take no bounds.
    virtual bool getRequiredBooleanAttribute(const char* name) const = 0;

    // Every optional reader takes def before any bounds, so the argument order is name, def, min,
    // max.
    virtual const char* getOptionalStringAttribute(const char* name, const char* def) const = 0;
    virtual signed char getOptionalSByteAttribute(const char* name, signed char def, signed char min,
                                                  signed char max) const = 0;
    virtual unsigned char getOptionalUByteAttribute(const char* name, unsigned char def, unsigned char min,
                                                    unsigned char max) const = 0;
    virtual short getOptionalShortAttribute(const char* name, short def, short min, short max) const = 0;
    virtual unsigned short getOptionalUShortAttribute(const char* name, unsigned short def, unsigned short min,
                                                      unsigned short max) const = 0;
    virtual int getOptionalIntAttribute(const char* name, int def, int min, int max) const = 0;
    virtual unsigned int getOptionalUIntAttribute(const char* name, unsigned int def, unsigned int min,
                                                  unsigned int max) const = 0;
    virtual float getOptionalFloatAttribute(const char* name, float def, float min, float max) const = 0;
    virtual double getOptionalDoubleAttribute(const char* name, double def, double min, double max) const = 0;
    virtual bool getOptionalBooleanAttribute(const char* name, bool def) const = 0;

    // Instantiates the four array readers for each of eight element types, 32 pure virtuals in
    // all.
    QX_XML_ARRAY_READERS(signed char)
    QX_XML_ARRAY_READERS(unsigned char)
    QX_XML_ARRAY_READERS(short)
    QX_XML_ARRAY_READERS(unsigned short)
    QX_XML_ARRAY_READERS(int)
    QX_XML_ARRAY_READERS(unsigned int)
    QX_XML_ARRAY_READERS(float)
    QX_XML_ARRAY_READERS(double)
};

#undef QX_XML_ARRAY_READERS

// Each generated override forwards its arguments unchanged to gRVAA, gRFAA, gOVAA or gOFAA, with T
// deduced from the arguments. One template body per reader kind therefore serves all eight element
// types, and a change to a kind goes in its template, not in the macro.
#define QX_XML_ARRAY_READERS_IMPL(T)                                                                               \
    uint32_t getRequiredVariableArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const override \
    {                                                                                                              \
        return gRVAA(name, data, n, min, max);                                                                     \
    }                                                                                                              \
    void getRequiredFixedArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const override        \
    {                                                                                                              \
        gRFAA(name, data, n, min, max);                                                                            \
    }                                                                                                              \
    uint32_t getOptionalVariableArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const override \
    {                                                                                                              \
        return gOVAA(name, data, n, min, max);                                                                     \
    }                                                                                                              \
    bool getOptionalFixedArrayAttribute(const char* name, T* data, uint32_t n, T min, T max) const override        \
    {                                                                                                              \
        return gOFAA(name, data, n, min, max);                                                                     \
    }

// The one cursor implementation, over TinyXML elements. It owns none of the
// elements it walks: the document or element must outlive it.
class XMLIterator : public IXMLIterator {
public:
    // The constructor is private, so create is the only way to obtain a cursor.
    static XMLIterator* create(TiXmlElement* root);
    // The destructor is private, so code outside the class cannot use delete; ending the object
    // goes through destroy().
    void destroy() override;

    int internal_getOptionalEnumerationAttribute(const char* name, const EnumeratedAttribute* table, uint32_t count,
                                                 int def) const override;
    int internal_getRequiredEnumerationAttribute(const char* name, const EnumeratedAttribute* table,
                                                 uint32_t count) const override;
    const char* getBaseFileName() const override;
    const char* getBaseFileDir() const override;
    const char* getCurrentFileName() const override;
    const char* getCurrentFileDir() const override;
    int getCurrentLine() const override;
    bool hasParent() const override;
    bool hasChild() const override;
    bool hasChild(const char* name) const override;
    bool hasNext() const override;
    bool hasNext(const char* name) const override;
    bool next() override;
    bool next(const char* name) override;
    bool leave() override;
    bool enter() override;
    bool enter(const char* name) override;
    const char* getName() const override;
    bool hasText() const override;
    const char* getText() const override;
    bool hasAttribute(const char* name) const override;

    const char* getRequiredStringAttribute(const char* name) const override;
    signed char getRequiredSByteAttribute(const char* name, signed char min, signed char max) const override;
    unsigned char getRequiredUByteAttribute(const char* name, unsigned char min, unsigned char max) const override;
    short getRequiredShortAttribute(const char* name, short min, short max) const override;
    unsigned short getRequiredUShortAttribute(const char* name, unsigned short min, unsigned short max) const override;
    int getRequiredIntAttribute(const char* name, int min, int max) const override;
    unsigned int getRequiredUIntAttribute(const char* name, unsigned int min, unsigned int max) const override;
    float getRequiredFloatAttribute(const char* name, float min, float max) const override;
    double getRequiredDoubleAttribute(const char* name, double min, double max) const override;
    bool getRequiredBooleanAttribute(const char* name) const override;

    const char* getOptionalStringAttribute(const char* name, const char* def) const override;
    signed char getOptionalSByteAttribute(const char* name, signed char def, signed char min,
                                          signed char max) const override;
    unsigned char getOptionalUByteAttribute(const char* name, unsigned char def, unsigned char min,
                                            unsigned char max) const override;
    short getOptionalShortAttribute(const char* name, short def, short min, short max) const override;
    unsigned short getOptionalUShortAttribute(const char* name, unsigned short def, unsigned short min,
                                              unsigned short max) const override;
    int getOptionalIntAttribute(const char* name, int def, int min, int max) const override;
    unsigned int getOptionalUIntAttribute(const char* name, unsigned int def, unsigned int min,
                                          unsigned int max) const override;
    float getOptionalFloatAttribute(const char* name, float def, float min, float max) const override;
    double getOptionalDoubleAttribute(const char* name, double def, double min, double max) const override;
    bool getOptionalBooleanAttribute(const char* name, bool def) const override;

    QX_XML_ARRAY_READERS_IMPL(signed char)
    QX_XML_ARRAY_READERS_IMPL(unsigned char)
    QX_XML_ARRAY_READERS_IMPL(short)
    QX_XML_ARRAY_READERS_IMPL(unsigned short)
    QX_XML_ARRAY_READERS_IMPL(int)
    QX_XML_ARRAY_READERS_IMPL(unsigned int)
    QX_XML_ARRAY_READERS_IMPL(float)
    QX_XML_ARRAY_READERS_IMPL(double)

    // Reports a configuration error at the current element:
    // "Parse error in line <line> - <message>".
    [[noreturn]] void error(const std::string& message) const;

    // The element the cursor stands on.
    TiXmlElement* getCurrentElement() const { return stack.back(); }

    // gOVAA, gRVAA, gRFAA and gOFAA are public so the macro-generated overrides can call them, and
    // T is deduced from data, min and max, which therefore must share one type.
    template <class T> uint32_t gOVAA(const char* name, T* data, uint32_t n, T min, T max) const;
    template <class T> uint32_t gRVAA(const char* name, T* data, uint32_t n, T min, T max) const;
    template <class T> void gRFAA(const char* name, T* data, uint32_t n, T min, T max) const;
    template <class T> bool gOFAA(const char* name, T* data, uint32_t n, T min, T max) const;

private:
    // Private along with the destructor, which ties construction to create() and destruction to
    // destroy().
    explicit XMLIterator(TiXmlElement* root);
    ~XMLIterator() override;

    // Both current() and getCurrentElement() read stack.back(), so they require a non-empty stack;
    // back() on an empty std::deque is undefined behaviour.
    const TiXmlElement& current() const { return *stack.back(); }
    // readInt, readUInt and readDouble each take a required flag as well as def, min and max, so
    // one helper signature covers the parameters of both the required and the optional public
    // readers.
    int readInt(const char* name, bool required, int def, int min, int max) const;
    unsigned int readUInt(const char* name, bool required, unsigned int def, unsigned int min, unsigned int max) const;
    double readDouble(const char* name, bool required, double def, double min, double max) const;

    // Marked [[maybe_unused]] so the compiler raises no unused-member warning when nothing reads
    // it.
    [[maybe_unused]] TiXmlElement* root;  // the element the cursor was made on
    // The element at the back is the cursor's position, as both current() and getCurrentElement()
    // read it. A deque allows pushing and popping at that end without moving the other entries.
    std::deque<TiXmlElement*> stack;
};

#undef QX_XML_ARRAY_READERS_IMPL
