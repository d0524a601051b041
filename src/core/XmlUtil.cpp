#include "core/XmlUtil.h"

#include "core/Exceptions.h"
#include "core/NumberConversion.h"
#include "core/RuntimeAssert.h"

#include <rapidxml/rapidxml.hpp>

namespace {

// The bounded parse runs RapidXml with two flag values of its own: bits that
// RapidXml does not read, so both parse exactly as parse<0>. The element
// parser of the first is replaced by one that counts a level and then runs the
// ordinary element parser of the second; the node parser of the second (called
// for every child of an element) hands back to the node parser of the first.
// Every element therefore passes the counter on the parser's own way down.
const int kCountedElement = 0x10000000;
const int kElementBody = 0x20000000;

// The levels of the running parse on this thread and its limit.
thread_local int parseDepth = 0;
thread_local int parseDepthLimit = 0;

class ElementLevel {
public:
    explicit ElementLevel(char* where)
    {
        if (parseDepth >= parseDepthLimit) throw rapidxml::parse_error("elements nested too deeply", where);
        ++parseDepth;
    }
    ~ElementLevel() { --parseDepth; }
    ElementLevel(const ElementLevel&) = delete;
    ElementLevel& operator=(const ElementLevel&) = delete;
};

}  // namespace

namespace rapidxml {

template <> template <> xml_node<char>* xml_document<char>::parse_element<kCountedElement>(char*& text)
{
    ElementLevel level(text);
    return parse_element<kElementBody>(text);
}

template <> template <> xml_node<char>* xml_document<char>::parse_node<kElementBody>(char*& text)
{
    return parse_node<kCountedElement>(text);
}

}  // namespace rapidxml

namespace Quelix {
namespace {

std::string Text(const char* text, size_t size) { return text ? std::string(text, size) : std::string(); }

// The first attribute named exactly `name`.
rapidxml::xml_attribute<char>* FindAttribute(const rapidxml::xml_node<char>* node, const std::string& name)
{
    for (rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
        if (Text(a->name(), a->name_size()) == name) return a;
    return nullptr;
}

std::string ValueOf(const rapidxml::xml_node<char>* node, const std::string& name, const std::string& missingMessage)
{
    const rapidxml::xml_attribute<char>* a = FindAttribute(node, name);
    if (!a) throw Exception(8, missingMessage);
    return Text(a->value(), a->value_size());
}

}  // namespace

void XmlUtil::ParseWithDepthLimit(rapidxml::xml_document<char>& document, char* text, int maxDepth)
{
    RUNTIME_ASSERT_DESC(maxDepth >= 1, "XmlUtil::ParseWithDepthLimit - the depth limit must be at least 1");
    // A parse on this thread is never nested in another; the state is put back
    // all the same, also when the parse throws.
    struct Saved {
        int depth = parseDepth, limit = parseDepthLimit;
        ~Saved()
        {
            parseDepth = depth;
            parseDepthLimit = limit;
        }
    } saved;
    parseDepth = 0;
    parseDepthLimit = maxDepth;
    document.parse<kCountedElement>(text);
}

XmlUtil::AttributeMap XmlUtil::GetAttributes(const rapidxml::xml_node<char>* node)
{
    AttributeMap attributes;
    for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
        attributes[Text(a->name(), a->name_size())] = Text(a->value(), a->value_size());
    return attributes;
}

void XmlUtil::SetAttributes(rapidxml::xml_document<char>* document, rapidxml::xml_node<char>* node,
                            const AttributeMap& attributes)
{
    for (const auto& entry : attributes) {
        RemoveAttribute(node, entry.first);
        char* name = document->allocate_string(entry.first.c_str(), entry.first.size() + 1);
        char* value = document->allocate_string(entry.second.c_str(), entry.second.size() + 1);
        node->append_attribute(document->allocate_attribute(name, value, entry.first.size(), entry.second.size()));
    }
}

void XmlUtil::RemoveAttribute(rapidxml::xml_node<char>* node, const std::string& name)
{
    if (rapidxml::xml_attribute<char>* a = FindAttribute(node, name)) node->remove_attribute(a);
}

template <>
bool XmlUtil::RetrieveAttributeValue<bool>(const rapidxml::xml_node<char>* node, const std::string& name,
                                           const std::string& missingMessage, const std::string&)
{
    return ValueOf(node, name, missingMessage) == "true";
}

template <>
double XmlUtil::RetrieveAttributeValue<double>(const rapidxml::xml_node<char>* node, const std::string& name,
                                               const std::string& missingMessage, const std::string& invalidMessage)
{
    const std::string text = ValueOf(node, name, missingMessage);
    double value = 0.0;
    // A zero byte inside the value would cut the text short: refuse it.
    if (text.find('\0') != std::string::npos || fast_convert_to_decimal(text.c_str(), value) != 0)
        throw Exception(8, invalidMessage);
    return value;
}

template <>
std::string XmlUtil::RetrieveAttributeValue<std::string>(const rapidxml::xml_node<char>* node, const std::string& name,
                                                         const std::string& missingMessage, const std::string&)
{
    return ValueOf(node, name, missingMessage);
}

std::string XmlUtil::RetrieveAttributeValueWithAllowedValues(const rapidxml::xml_node<char>* node,
                                                             const std::string& name, const std::string& missingMessage,
                                                             const std::string& notAllowedMessage,
                                                             const std::vector<std::string>& allowedValues)
{
    const std::string value = RetrieveAttributeValue<std::string>(node, name, missingMessage, notAllowedMessage);
    for (const std::string& allowed : allowedValues)
        if (allowed == value) return value;
    throw Exception(8, notAllowedMessage);
}

}  // namespace Quelix
