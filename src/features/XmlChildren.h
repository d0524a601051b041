// Walking the child elements of a configuration element: the cursor enters the
// first child on construction and is back on the element when the scope ends,
// however the parse ends.
#pragma once

#include "core/XMLIterator.h"

class XmlChildren {
public:
    explicit XmlChildren(IXMLIterator& it) : it_(it), entered_(it.enter()) {}
    ~XmlChildren()
    {
        if (entered_) it_.leave();
    }
    XmlChildren(const XmlChildren&) = delete;
    XmlChildren& operator=(const XmlChildren&) = delete;

    // Whether the element has a child (the cursor stands on the first one).
    bool any() const { return entered_; }

private:
    IXMLIterator& it_;
    bool entered_;
};
