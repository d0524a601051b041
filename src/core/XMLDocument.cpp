#include "core/XMLDocument.h"
#include "core/XMLElementDetails.h"

#include "Rijndael.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct XMLDocument::CLASS_details : public IObject {
    static CLASS_details* create() { return new CLASS_details(); }
    void destroy() override { delete this; }
    TiXmlDocument document;
};

namespace {

// TinyXML steps over a whole UTF-8 sequence as its lead byte announces it (up
// to 4 bytes), also when the text ends inside the sequence, and then reads on
// from there. Every text is therefore parsed from a copy followed by enough
// zero bytes that any such step lands on a terminator.
const size_t kTerminatorBytes = 8;

// TinyXML reads an element by recursion (TiXmlElement::Parse, ReadValue, then
// Parse of each child element), with no bound of its own. ElementDepth walks a
// text as TinyXML 2.6 reads it, without recursion, and says how deep its elements
// nest before TinyXML is let at it. Everything but elements is read by TinyXML's
// own readers (declarations, comments, CDATA and other text, unknown tags,
// attributes), and its choice of node (Identify) and of encoding (a byte-order
// mark, then the first declaration at the top level) are mirrored, so the walk
// stops where TinyXML stops and its depth is the depth TinyXML's recursion would
// reach. TiXmlBase's protected helpers are reached as a derived class.
class ElementDepth : private TiXmlBase {
public:
    // The deepest element level of `p` (NUL-terminated, followed by
    // kTerminatorBytes zero bytes), the top level being 1; limit + 1 as soon as the
    // walk passes `limit`.
    static size_t Of(const char* p, size_t limit)
    {
        TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING;
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        if (u[0] == 0xefU && u[1] == 0xbbU && u[2] == 0xbfU) encoding = TIXML_ENCODING_UTF8;
        size_t deepest = 0;
        p = SkipWhiteSpace(p, encoding);
        while (p && *p) {
            const Node node = Identify(p, encoding);
            if (node == Node::none) break;
            if (node == Node::element) {
                p = Element(p, encoding, limit, deepest);
                if (deepest > limit) return deepest;
            } else if (node == Node::declaration) {
                TiXmlDeclaration declaration;
                p = declaration.Parse(p, nullptr, encoding);
                if (encoding == TIXML_ENCODING_UNKNOWN) {
                    const char* name = declaration.Encoding();
                    encoding = *name == 0 || StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                                       StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN)
                                   ? TIXML_ENCODING_UTF8
                                   : TIXML_ENCODING_LEGACY;
                }
            } else {
                p = Other(node, p, encoding);
            }
            p = SkipWhiteSpace(p, encoding);
        }
        return deepest;
    }

private:
    enum class Node { none, declaration, comment, cdata, unknown, element };

    // TiXmlNode::Identify: the kind of node at `p`.
    static Node Identify(const char* p, TiXmlEncoding encoding)
    {
        p = SkipWhiteSpace(p, encoding);
        if (!p || *p != '<') return Node::none;
        if (StringEqual(p, "<?xml", true, encoding)) return Node::declaration;
        if (StringEqual(p, "<!--", false, encoding)) return Node::comment;
        if (StringEqual(p, "<![CDATA[", false, encoding)) return Node::cdata;
        if (StringEqual(p, "<!", false, encoding)) return Node::unknown;
        if (IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') return Node::element;
        return Node::unknown;
    }

    // A node that holds no elements, read by TinyXML itself: where it ends.
    static const char* Other(Node node, const char* p, TiXmlEncoding encoding)
    {
        switch (node) {
        case Node::declaration: {
            TiXmlDeclaration declaration;
            return declaration.Parse(p, nullptr, encoding);
        }
        case Node::comment: {
            TiXmlComment comment;
            return comment.Parse(p, nullptr, encoding);
        }
        case Node::cdata: {
            TiXmlText text("");
            text.SetCDATA(true);
            return text.Parse(p, nullptr, encoding);
        }
        default: {
            TiXmlUnknown unknown;
            return unknown.Parse(p, nullptr, encoding);
        }
        }
    }

    // TiXmlElement::Parse and ReadValue of the element at `p` and everything in
    // it, with a stack of open elements in place of the recursion: where the
    // element ends, or null where TinyXML would stop with an error. `deepest`
    // rises to the deepest level met (stopping past `limit`).
    static const char* Element(const char* p, TiXmlEncoding encoding, size_t limit, size_t& deepest)
    {
        std::vector<std::string> open;  // the end tags awaited, innermost last
        for (;;) {
            // An element's start tag: a level (TinyXML makes the element before it
            // reads the tag).
            deepest = std::max(deepest, open.size() + 1);
            if (deepest > limit) return nullptr;
            p = SkipWhiteSpace(p, encoding);
            if (!p || *p != '<') return nullptr;
            std::string name;
            p = ReadName(SkipWhiteSpace(p + 1, encoding), &name, encoding);
            if (!p || !*p) return nullptr;
            bool empty = false;
            for (;;) {
                p = SkipWhiteSpace(p, encoding);
                if (!p || !*p) return nullptr;
                if (*p == '/') {
                    if (p[1] != '>') return nullptr;
                    p += 2;
                    empty = true;
                    break;
                }
                if (*p == '>') {
                    ++p;
                    break;
                }
                TiXmlAttribute attribute;
                p = attribute.Parse(p, nullptr, encoding);
                if (!p || !*p) return nullptr;
            }
            if (!empty) open.push_back("</" + name);
            // The content of the innermost open element, up to its next child
            // element (read by the outer loop) or its end tag.
            bool child = false;
            while (!child) {
                if (open.empty()) return p;
                p = SkipWhiteSpace(p, encoding);
                while (!child && p && *p) {
                    if (*p != '<') {
                        TiXmlText text("");
                        p = text.Parse(p, nullptr, encoding);
                    } else if (StringEqual(p, "</", false, encoding)) {
                        break;
                    } else {
                        const Node node = Identify(p, encoding);
                        if (node == Node::none) return nullptr;
                        if (node == Node::element) {
                            child = true;
                            break;
                        }
                        p = Other(node, p, encoding);
                    }
                    p = SkipWhiteSpace(p, encoding);
                }
                if (child) break;
                // The end tag: "</" and the name, white space, '>'.
                if (!p || !*p || !StringEqual(p, open.back().c_str(), false, encoding)) return nullptr;
                p = SkipWhiteSpace(p + open.back().size(), encoding);
                if (!p || *p != '>') return nullptr;
                ++p;
                open.pop_back();
            }
        }
    }
};

void ParseText(TiXmlDocument& document, const char* text, size_t length)
{
    std::vector<char> copy(length + kTerminatorBytes, 0);
    std::copy(text, text + length, copy.begin());
    if (ElementDepth::Of(copy.data(), XMLDocument::kMaxElementDepth) > XMLDocument::kMaxElementDepth) {
        document.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return;
    }
    document.Parse(copy.data(), nullptr, TIXML_DEFAULT_ENCODING);
}

}  // namespace

XMLDocument* XMLDocument::create() { return new XMLDocument(); }
void XMLDocument::destroy() { delete this; }
XMLDocument::XMLDocument() : details(CLASS_details::create()) {}
XMLDocument::~XMLDocument() {}

bool XMLDocument::setFileName(const char* path)
{
    if (!path) return false;
    TiXmlDocument& document = details->document;
    // As TinyXML's LoadFile: the name is recorded, a file that opens replaces
    // the content, and line ends become line feeds; the text itself goes
    // through the padded parse.
    document.SetValue(path);
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    std::vector<char> bytes;
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    document.Clear();
    document.ClearError();
    if (readError || bytes.empty()) return false;
    std::vector<char> text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size() && bytes[i] != 0; ++i) {
        if (bytes[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            text.push_back(bytes[i]);
        }
    }
    ParseText(document, text.data(), text.size());
    return !document.Error();
}

bool XMLDocument::setText(const char* text)
{
    if (!text) return false;
    TiXmlDocument& document = details->document;
    document.ClearError();
    ParseText(document, text, std::strlen(text));
    return !document.Error();
}

AutoIObjectPtr<IXMLIterator> XMLDocument::parse()
{
    TiXmlElement* root = details->document.RootElement();
    if (!root) return AutoIObjectPtr<IXMLIterator>();
    return AutoIObjectPtr<IXMLIterator>(XMLIterator::create(root));
}

void XMLDocument::setEncryptedText(const unsigned char* data, int length, const unsigned char* key, int keyLength,
                                   int blockSize)
{
    std::vector<char> chain(blockSize > 0 ? static_cast<size_t>(blockSize) : 0, 0);
    CRijndael cipher;
    cipher.MakeKey(reinterpret_cast<const char*>(key), chain.data(), keyLength, blockSize);
    if (length <= 0 || length % blockSize != 0) throw MiscException("Data not multiple of Block Size");
    RUNTIME_ASSERT_DESC(data != nullptr, "XMLDocument::setEncryptedText - no data");

    std::vector<char> plain(static_cast<size_t>(length) + 1, 0);
    cipher.Decrypt(reinterpret_cast<const char*>(data), plain.data(), static_cast<size_t>(length), CRijndael::CBC);
    plain[static_cast<size_t>(length)] = 0;
    setText(plain.data());
    // The plaintext may be secret configuration: do not leave it in freed memory.
    volatile char* p = plain.data();
    for (size_t i = 0; i < plain.size(); ++i) p[i] = 0;
}

bool XMLDocument::setEncryptedFileName(const char* path, const unsigned char* key, int keyLength, int blockSize)
{
    if (!path) return false;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    if (length < 0 || length > INT_MAX || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return false;
    }
    long extended = length;
    if (blockSize > 0 && extended % blockSize != 0) extended += blockSize - extended % blockSize;
    if (extended > INT_MAX) {
        std::fclose(file);
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(extended), 0);
    size_t got = length > 0 ? std::fread(buffer.data(), 1, static_cast<size_t>(length), file) : 0;
    std::fclose(file);
    if (got != static_cast<size_t>(length)) return false;
    setEncryptedText(buffer.data(), static_cast<int>(extended), key, keyLength, blockSize);
    return true;
}

void XMLDocument::insertChild(AutoIObjectPtr<XMLElement> element)
{
    details->document.InsertEndChild(element->details->element);
}

void XMLDocument::insertComment(const char* text) { AppendComment(details->document, text); }

bool XMLDocument::saveFile(const char* path)
{
    if (!path) return false;
    std::FILE* file = std::fopen(path, "w");
    if (!file) return false;
    bool ok = details->document.SaveFile(file);
    ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}
