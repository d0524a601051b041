// Private state of XMLElement, shared by the element and the document sources.
#pragma once

#include "core/XMLElement.h"

#include <tinyxml.h>

struct XMLElement::CLASS_details : public IObject {
    static CLASS_details* create() { return new CLASS_details(); }
    void destroy() override { delete this; }
    TiXmlElement element{"dummy"};
};

// Appends a comment node holding `text` to an element or a document.
inline void AppendComment(TiXmlNode& parent, const char* text)
{
    TiXmlComment comment;
    comment.SetValue(text);
    parent.InsertEndChild(comment);
}
