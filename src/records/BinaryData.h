// Big-endian byte and bit reader and writer of the face-record codec, and the
// contexts that travel with every codec operation.
#pragma once

#include "core/ByteBuffer.h"
#include "records/Error.h"

#include <string>
#include <vector>

namespace biometric_objects {

typedef Quelix::ByteVectorPtr SharedBytes;

// Reads a shared byte vector without copying it. Byte and bit reads are bounded by
// the end of the vector; `end` bounds Eof, SizeRemaining, Size and sub-readers.
class BinaryDataReader {
public:
    BinaryDataReader();
    explicit BinaryDataReader(SharedBytes data);
    BinaryDataReader(SharedBytes data, unsigned long start);
    BinaryDataReader(SharedBytes data, unsigned long start, unsigned long end);
    explicit BinaryDataReader(const std::vector<unsigned char>& bytes);

    unsigned long long position() const { return position_; }
    bool Eof() const;
    unsigned long long SizeRemaining() const;
    unsigned long long Size() const;
    ErrorManager* error_manager() const { return error_manager_; }
    void set_error_manager(ErrorManager* manager) { error_manager_ = manager; }

    // Error reporting: ThrowError adds an entry (when a manager is set) and throws
    // QuelixException(code); ReportWarning only adds it.
    [[noreturn]] void ThrowError(int code, const std::string& message);
    void ReportWarning(int code, const std::string& message);
    [[noreturn]] void ThrowEof();
    void CheckAlignment();

    unsigned char ReadByte();
    unsigned char PeekByte();
    unsigned long long ReadUInt(unsigned long n);
    unsigned long long ReadUInt64(unsigned long n);
    long long ReadInt(unsigned long n);  // n of 1, 2 or 4, sign-extended
    unsigned int ReadUInt16();
    unsigned int ReadUInt32();
    unsigned int ReadUInt32(unsigned int min, unsigned int max);
    unsigned long long ReadBcdInteger(unsigned long n);

    std::vector<unsigned char> PeekBytes(unsigned long n);
    std::string PeekString(unsigned long n);
    std::string ReadString(unsigned long n);
    std::vector<unsigned char> ReadBytes(unsigned long n);
    std::string ReadString(const std::string& expected);
    SharedBytes ReadBytesShared(unsigned long n);

    bool ReadBit();
    unsigned long long ReadBits(unsigned long n);

    unsigned int ReadAsn1Tag();
    unsigned int ReadAsn1Tag(unsigned long expected);
    unsigned long ReadAsn1Length();
    unsigned long ReadAsn1Length(unsigned long expected);
    unsigned long ReadAsn1Length(unsigned long min, unsigned long max);
    BinaryDataReader ReadAsn1LV();
    BinaryDataReader ReadAsn1TLV(unsigned long tag);
    std::vector<unsigned char> ReadAsn1TLBytes(unsigned long tag);
    std::vector<unsigned char> ReadAsn1LBytes();
    std::vector<unsigned char> ReadAsn1LBytes(unsigned long expected);
    std::vector<unsigned char> ReadAsn1LBytes(unsigned long min, unsigned long max);
    SharedBytes ReadAsn1TLBytesShared(unsigned long tag);
    std::string ReadAsn1TLString(unsigned long tag);
    std::string ReadAsn1LString();
    long long ReadAsn1TLInt(unsigned long tag);
    long long ReadAsn1TLInt(unsigned long tag, unsigned long expected_length);
    long long ReadAsn1LInt();
    long long ReadAsn1LInt(unsigned long expected_length);
    long long ReadAsn1LInt(unsigned long min, unsigned long max);

private:
    unsigned long long Absolute() const { return start_ + position_; }
    bool AtVectorEnd() const { return Absolute() >= data_->size(); }
    unsigned long long ReadBigEndian(unsigned long n);

    unsigned long long start_ = 0;
    unsigned long long end_ = 0;
    unsigned long long position_ = 0;
    unsigned long long bit_position_ = 0;
    SharedBytes data_;
    ErrorManager* error_manager_ = nullptr;
};

// Appends big-endian values to a stack of buffers; StartTlv/EndTlv nest items.
class BinaryDataWriter {
public:
    BinaryDataWriter();
    explicit BinaryDataWriter(SharedBytes buffer);

    // The top buffer: the whole record when no item is open. Pending bits are not
    // part of it.
    SharedBytes output() const { return buffers_.back(); }
    size_t size() const { return buffers_.back()->size(); }

    void Write(unsigned char byte);
    void WriteByte(long long v);
    void WriteUInt(unsigned long long v, unsigned long n);
    void WriteInt(long long v, unsigned long n);  // n of 1, 2 or 4
    void WriteString(const std::string& s, unsigned long n, char pad);
    void WriteBytes(const std::vector<unsigned char>& bytes);
    void WriteBit(bool bit);
    void WriteBits(unsigned long long v, unsigned long n);
    void WriteBcdInt(long long v, unsigned long n);
    void CheckAlignment() const;

    void WriteTag(int tag);
    void WriteLength(unsigned long length);
    static unsigned long BytesNeededToEncode(long long v);
    void WriteTLInt(int tag, unsigned long min_length, long long v);
    void WriteTLString(int tag, const std::string& s);
    void WriteTLBuffer(int tag, const std::vector<unsigned char>& bytes);
    void StartTlv(int tag);
    void EndTlv();

private:
    std::vector<unsigned char>& top() { return *buffers_.back(); }

    unsigned long long bit_count_ = 0;
    unsigned char bit_byte_ = 0;
    std::vector<SharedBytes> buffers_;
    std::vector<int> tags_;
};

struct DecodeContext {
    BinaryDataReader* reader = nullptr;
};

struct EncodeContext {
    ErrorManager* error_manager = nullptr;
};

struct EncodeJsonContext {
    bool embed_images = true;          // option "embedImages"
    bool encode_descriptions = false;  // option "encodeDescriptions"
};

struct DecodeJsonContext {};

// Adds an entry to the encoding's list, when there is one.
void ReportEncodeError(EncodeContext* context, int code, const std::string& message,
                       const std::string& context_text = std::string(), const std::string& detail = std::string());
// Adds an entry to the reader's list, when there is one.
void ReportDecodeError(DecodeContext* context, int code, const std::string& message, const std::string& context_text,
                       const std::string& detail);

}  // namespace biometric_objects
