#include "core/XMLDocument.h"
#include "core/XMLElementDetails.h"

#include "Rijndael.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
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

void ParseText(TiXmlDocument& document, const char* text, size_t length)
{
    std::vector<char> copy(length + kTerminatorBytes, 0);
    std::copy(text, text + length, copy.begin());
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
