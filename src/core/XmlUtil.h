// Profile XML parsed with RapidXml: a parse whose element nesting is bounded,
// and attribute helpers. Every failure of the helpers throws Quelix::Exception
// with code 8 and the caller's message.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rapidxml {
template <class Ch> class xml_node;
template <class Ch> class xml_document;
}  // namespace rapidxml

namespace Quelix {

class XmlUtil {
public:
    typedef std::map<std::string, std::string> AttributeMap;

    // Parses the zero-terminated `text` into `document` with RapidXml's default
    // rules (parse<0>), counting element levels inside the parser's own
    // recursion: the element that would open level maxDepth + 1 (the root is
    // level 1) ends the parse with rapidxml::parse_error "elements nested too
    // deeply", so no text, however it is quoted or marked up, makes the parser
    // recurse further. Other faults throw rapidxml::parse_error as parse<0> does.
    // Requires maxDepth >= 1.
    static void ParseWithDepthLimit(rapidxml::xml_document<char>& document, char* text, int maxDepth);

    // All attributes; a later attribute of the same name wins.
    static AttributeMap GetAttributes(const rapidxml::xml_node<char>* node);
    // For every entry in name order: removes the node's first attribute of that
    // name, then appends name=value (texts copied into the document's pool).
    static void SetAttributes(rapidxml::xml_document<char>* document, rapidxml::xml_node<char>* node,
                              const AttributeMap& attributes);
    // Removes the first attribute named `name` (exact, case-sensitive), if any.
    static void RemoveAttribute(rapidxml::xml_node<char>* node, const std::string& name);

    // The first attribute named `name`: missing throws missingMessage; bool is
    // true exactly for "true"; double goes through fast_convert_to_decimal and a
    // refused text throws invalidMessage; string is returned as it stands.
    template <class T>
    static T RetrieveAttributeValue(const rapidxml::xml_node<char>* node, const std::string& name,
                                    const std::string& missingMessage, const std::string& invalidMessage);

    // The value text when it equals an entry of allowedValues; otherwise throws
    // notAllowedMessage (missing: missingMessage).
    static std::string RetrieveAttributeValueWithAllowedValues(const rapidxml::xml_node<char>* node,
                                                               const std::string& name,
                                                               const std::string& missingMessage,
                                                               const std::string& notAllowedMessage,
                                                               const std::vector<std::string>& allowedValues);
};

template <>
bool XmlUtil::RetrieveAttributeValue<bool>(const rapidxml::xml_node<char>*, const std::string&, const std::string&,
                                           const std::string&);
template <>
double XmlUtil::RetrieveAttributeValue<double>(const rapidxml::xml_node<char>*, const std::string&, const std::string&,
                                               const std::string&);
template <>
std::string XmlUtil::RetrieveAttributeValue<std::string>(const rapidxml::xml_node<char>*, const std::string&,
                                                         const std::string&, const std::string&);

}  // namespace Quelix
