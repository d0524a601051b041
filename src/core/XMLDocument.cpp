#include "core/XMLDocument.h"
#include "core/XMLElementDetails.h"

#include "Rijndael.h"

#include <tinyxml.h>

#include <climits>
#include <cstdio>
#include <vector>

struct XMLDocument::CLASS_details : public IObject {
    static CLASS_details* create() { return new CLASS_details(); }
    void destroy() override { delete this; }
    TiXmlDocument document;
};

XMLDocument* XMLDocument::create() { return new XMLDocument(); }
void XMLDocument::destroy() { delete this; }
XMLDocument::XMLDocument() : details(CLASS_details::create()) {}
XMLDocument::~XMLDocument() {}

bool XMLDocument::setFileName(const char* path)
{
    if (!path) return false;
    return details->document.LoadFile(path, TIXML_DEFAULT_ENCODING);
}

bool XMLDocument::setText(const char* text)
{
    if (!text) return false;
    TiXmlDocument& document = details->document;
    document.ClearError();
    document.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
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
