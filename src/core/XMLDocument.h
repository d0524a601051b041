// A whole XML document over TinyXML: loaded from a file, from text or from
// Rijndael-encrypted text, read through an IXMLIterator, filled with elements and
// saved.
#pragma once

#include "core/IObject.h"
#include "core/XMLElement.h"
#include "core/XMLIterator.h"

class XMLDocument : public IObject {
public:
    // How deep the elements of a text may nest (the root being level 1): TinyXML
    // reads each level by recursion, so a deeper text is refused (the parse
    // fails) before it is read; the configurations nest a handful of levels.
    static constexpr size_t kMaxElementDepth = 64;

    static XMLDocument* create();
    void destroy() override;
    ~XMLDocument() override;

    // Records `path` as the document's file name, then loads and parses the file
    // (encoding detected from a byte-order mark or the declaration). True when the
    // file was read and parsed without error.
    bool setFileName(const char* path);
    // Parses XML text and appends its nodes after the existing top-level nodes.
    // True when the text parsed without error.
    bool setText(const char* text);
    // A cursor on the first top-level element; null when there is none.
    AutoIObjectPtr<IXMLIterator> parse();

    // Decrypts `length` bytes with Rijndael in CBC mode (key of keyLength bytes,
    // block of blockSize bytes, all-zero initial chain) and parses the plaintext
    // up to its first zero byte, appending as setText does. Bad arguments throw the
    // cipher's MiscException with the document unchanged. The key is never logged.
    void setEncryptedText(const unsigned char* data, int length, const unsigned char* key, int keyLength,
                          int blockSize);
    // Reads a whole encrypted file (the last block zero-filled) and decrypts it as
    // above. False when the file cannot be opened or is too large; then the
    // document is unchanged.
    bool setEncryptedFileName(const char* path, const unsigned char* key, int keyLength, int blockSize);

    // Appends a deep copy of the element as a top-level node.
    void insertChild(AutoIObjectPtr<XMLElement> element);
    void insertComment(const char* text);
    // Writes the document with TinyXML's printer. False when the file cannot be
    // opened or fully written.
    bool saveFile(const char* path);

    struct CLASS_details;

private:
    XMLDocument();
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;

    ScopedIObjectPtr<CLASS_details> details;
};
