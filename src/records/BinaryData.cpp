/*
 * Reads and writes big-endian integers, bits, BCD numbers and ASN.1-style tag-length-value items
 * over shared byte vectors. A BinaryDataReader keeps a window [start_, end_) on a shared vector, a
 * byte cursor position_ and a bit cursor bit_position_. Absolute() gives the vector index that
 * every read uses, and ReadAsn1LV returns a sub-reader over the same vector with a narrower
 * window. A mismatched tag, length or range is reported to the optional error manager and reading
 * goes on, while a short buffer throws EndOfBufferException. BinaryDataWriter appends to the top
 * of a stack of buffers: StartTlv pushes a buffer, and EndTlv pops it and writes it as one item
 * into the buffer below, so calls must pair.
 */
#include "records/BinaryData.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <stdexcept>

namespace biometric_objects {

namespace {

const char kAlignmentMessage[] = "Bit field reading error. All bits have not been read";
const char kSizeMessage[] = "Only size 1, 2, 4 are currently supported";

// Lower-case hex with no prefix; callers add "0x".
std::string Hex(unsigned long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lx", v);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- reader state

BinaryDataReader::BinaryDataReader() : data_(boost::make_shared<std::vector<unsigned char>>()) {}

// A null vector is replaced by an empty one, so data_ is never null; end_ defaults to the whole
// vector.
BinaryDataReader::BinaryDataReader(SharedBytes data)
    : data_(data ? data : boost::make_shared<std::vector<unsigned char>>())
{
    end_ = data_->size();
}

// start_ is set after delegating, so end_ stays at the vector size.
BinaryDataReader::BinaryDataReader(SharedBytes data, unsigned long start) : BinaryDataReader(data) { start_ = start; }

BinaryDataReader::BinaryDataReader(SharedBytes data, unsigned long start, unsigned long end) : BinaryDataReader(data)
{
    start_ = start;
    end_ = end;
}

// Copies the bytes into a new shared vector owned by this reader.
BinaryDataReader::BinaryDataReader(const std::vector<unsigned char>& bytes)
    : BinaryDataReader(boost::make_shared<std::vector<unsigned char>>(bytes))
{}

bool BinaryDataReader::Eof() const { return Absolute() >= end_; }

// Returns 0 instead of wrapping once the cursor has passed end_.
unsigned long long BinaryDataReader::SizeRemaining() const { return Absolute() > end_ ? 0 : end_ - Absolute(); }

unsigned long long BinaryDataReader::Size() const { return end_ >= start_ ? end_ - start_ : 0; }

// The error is recorded as a warning first, so the error manager logs it before the throw.
void BinaryDataReader::ThrowError(int code, const std::string& message)
{
    ReportWarning(code, message);
    throw Quelix::QuelixException(code, message);
}

void BinaryDataReader::ReportWarning(int code, const std::string& message)
{
    // Without an error manager, warnings are dropped; the context is built from position_.
    if (error_manager_) error_manager_->AddError(code, message, OffsetContext(position_), "");
}

void BinaryDataReader::ThrowEof() { throw EndOfBufferException(kErrorEndOfBuffer, "", "Premature end of buffer", ""); }

void BinaryDataReader::CheckAlignment()
{
    // Byte reads require the bit cursor to be on a byte boundary; a partly read byte raises
    // kErrorBitAlignment.
    if (bit_position_ != 0) ThrowError(kErrorBitAlignment, kAlignmentMessage);
}

// ---------------------------------------------------------------- bytes and integers

unsigned char BinaryDataReader::ReadByte()
{
    CheckAlignment();
    if (AtVectorEnd()) ThrowEof();
    unsigned char byte = (*data_)[Absolute()];
    ++position_;
    return byte;
}

unsigned char BinaryDataReader::PeekByte()
{
    CheckAlignment();
    // Unlike ReadByte, a peek past the end throws with an empty message.
    if (AtVectorEnd()) throw EndOfBufferException(kErrorEndOfBuffer, "", "", "");
    return (*data_)[Absolute()];
}

unsigned long long BinaryDataReader::ReadBigEndian(unsigned long n)
{
    unsigned long long value = 0;
    // Example: n = 2 over bytes 01 02 gives 0x0102 = 258; with n above 8, the earliest bytes are
    // shifted out.
    for (unsigned long i = 0; i < n; ++i) value = (value << 8) | ReadByte();
    return value;
}

unsigned long long BinaryDataReader::ReadUInt(unsigned long n) { return ReadBigEndian(n); }

unsigned long long BinaryDataReader::ReadUInt64(unsigned long n) { return ReadBigEndian(n); }

long long BinaryDataReader::ReadInt(unsigned long n)
{
    switch (n) {
    // The sign comes from the top bit of the chosen width: FF gives -1, and 80 00 gives -32768.
    case 1: return static_cast<signed char>(ReadBigEndian(1));
    case 2: return static_cast<short>(ReadBigEndian(2));
    case 4: return static_cast<int>(ReadBigEndian(4));
    default: throw std::invalid_argument(kSizeMessage);
    }
}

unsigned int BinaryDataReader::ReadUInt16() { return static_cast<unsigned int>(ReadBigEndian(2)); }

unsigned int BinaryDataReader::ReadUInt32() { return static_cast<unsigned int>(ReadBigEndian(4)); }

unsigned int BinaryDataReader::ReadUInt32(unsigned int min, unsigned int max)
{
    // Out-of-range values only warn; the value is still returned.
    unsigned int value = ReadUInt32();
    if (value < min || value > max) {
        ReportWarning(kErrorValue, FillMessage("Value must between %1%-%2% (inclusive). Actual value is %3%",
                                               {std::to_string(min), std::to_string(max), std::to_string(value)}));
    }
    return value;
}

unsigned long long BinaryDataReader::ReadBcdInteger(unsigned long n)
{
    unsigned long long value = 0;
    for (unsigned long i = 0; i < n; ++i) {
        unsigned char byte = ReadByte();
        // Each byte holds two decimal digits, high nibble first: 12 34 gives 1234; nibbles above 9
        // are not checked.
        value = value * 100 + 10 * (byte >> 4) + (byte & 0x0F);
    }
    return value;
}

std::vector<unsigned char> BinaryDataReader::PeekBytes(unsigned long n)
{
    CheckAlignment();
    if (n == 0) return {};
    // Throws only when the whole vector is shorter than n or the cursor is at its end; otherwise
    // the copy stops at the vector end and can hold fewer than n bytes.
    if (data_->size() < n || AtVectorEnd()) throw EndOfBufferException(kErrorEndOfBuffer, "", "", "");
    size_t first = static_cast<size_t>(Absolute());
    size_t last = first + n < data_->size() ? first + n : data_->size();
    return std::vector<unsigned char>(data_->begin() + first, data_->begin() + last);
}

std::string BinaryDataReader::PeekString(unsigned long n)
{
    std::vector<unsigned char> bytes = PeekBytes(n);
    return std::string(bytes.begin(), bytes.end());
}

std::string BinaryDataReader::ReadString(unsigned long n)
{
    std::string text = PeekString(n);
    // Advances by the bytes actually returned, which can be fewer than n.
    position_ += text.size();
    return text;
}

std::vector<unsigned char> BinaryDataReader::ReadBytes(unsigned long n)
{
    std::vector<unsigned char> bytes = PeekBytes(n);
    position_ += bytes.size();
    return bytes;
}

std::string BinaryDataReader::ReadString(const std::string& expected)
{
    std::string text = ReadString(expected.size());
    // A mismatch is only a warning; the text read is returned and the cursor has moved.
    if (text != expected) ReportWarning(kErrorTag, FillMessage("Expected '%1%', got '%2%'", {expected, text}));
    return text;
}

SharedBytes BinaryDataReader::ReadBytesShared(unsigned long n)
{
    CheckAlignment();
    // Never a partial run: fewer bytes than asked is the end of the data.
    if (n > 0 && (AtVectorEnd() || data_->size() - Absolute() < n)) ThrowEof();
    size_t first = static_cast<size_t>(Absolute());
    SharedBytes bytes =
        boost::make_shared<std::vector<unsigned char>>(data_->begin() + first, data_->begin() + first + n);
    // The copy is separate from data_, so later changes to either vector do not affect the other.
    position_ += n;
    return bytes;
}

// ---------------------------------------------------------------- bits

bool BinaryDataReader::ReadBit()
{
    if (AtVectorEnd()) ThrowEof();
    // Bits are taken least significant first: bit_position_ 0 is the byte's bit 0, and the byte
    // cursor moves after the eighth bit.
    bool bit = ((*data_)[Absolute()] >> bit_position_) & 1;
    if (++bit_position_ == 8) {
        bit_position_ = 0;
        ++position_;
    }
    return bit;
}

unsigned long long BinaryDataReader::ReadBits(unsigned long n)
{
    unsigned long long value = 0;
    for (unsigned long i = 0; i < n && i < 64; ++i)
        if (ReadBit()) value |= 1ULL << i;
    return value;
}

// ---------------------------------------------------------------- ASN.1 items

unsigned int BinaryDataReader::ReadAsn1Tag()
{
    unsigned int tag = ReadByte();
    // Low five bits all set mean a two-byte tag: 5F 1F gives 0x5F1F; only one more byte is read.
    if ((tag & 0x1F) == 0x1F) tag = tag * 256 + ReadByte();
    return tag;
}

unsigned int BinaryDataReader::ReadAsn1Tag(unsigned long expected)
{
    unsigned int tag = ReadAsn1Tag();
    if (tag != expected) ReportWarning(kErrorTag, "Expected tag 0x" + Hex(expected) + " received 0x" + Hex(tag));
    return tag;
}

unsigned long BinaryDataReader::ReadAsn1Length()
{
    unsigned long length = ReadByte();
    // 0x81 and 0x82 take one or two following bytes, so 82 01 00 gives 256; any other first byte
    // is returned as the length itself.
    if (length == 0x81) return ReadByte();
    if (length == 0x82) return static_cast<unsigned long>(ReadBigEndian(2));
    return length;
}

unsigned long BinaryDataReader::ReadAsn1Length(unsigned long expected)
{
    unsigned long length = ReadAsn1Length();
    if (length != expected)
        ReportWarning(kErrorLength, FillMessage("Expected length does do not match %1% %2%",
                                                {std::to_string(length), std::to_string(expected)}));
    return length;
}

unsigned long BinaryDataReader::ReadAsn1Length(unsigned long min, unsigned long max)
{
    unsigned long length = ReadAsn1Length();
    if (length < min || length > max)
        ReportWarning(kErrorLength, FillMessage("Expected length is between %1% %2%. Actual length is %3%",
                                                {std::to_string(min), std::to_string(max), std::to_string(length)}));
    return length;
}

BinaryDataReader BinaryDataReader::ReadAsn1LV()
{
    unsigned long length = ReadAsn1Length();
    unsigned long long from = Absolute();
    unsigned long long to = from + length;
    // Clamps the window to the vector end first, then to this reader's end_, warning in either
    // case.
    if (to > data_->size()) {
        unsigned long long left = from < data_->size() ? data_->size() - from : 0;
        ReportWarning(kErrorLength, "Length value is " + std::to_string(length) + " but only " + std::to_string(left) +
                                        " bytes remain");
        to = data_->size();
    } else if (to > end_) {
        ReportWarning(kErrorLength, "Length of value exceeds size of container");
        to = end_;
    }
    // The copy shares the vector and the error manager but gets its own window, starting at the
    // value with both cursors at 0.
    BinaryDataReader sub(*this);
    sub.start_ = from;
    sub.end_ = to < from ? from : to;
    sub.position_ = 0;
    sub.bit_position_ = 0;
    // The parent skips the full declared length even when the sub-reader's window was clamped.
    position_ += length;
    return sub;
}

BinaryDataReader BinaryDataReader::ReadAsn1TLV(unsigned long tag)
{
    ReadAsn1Tag(tag);
    return ReadAsn1LV();
}

std::vector<unsigned char> BinaryDataReader::ReadAsn1TLBytes(unsigned long tag)
{
    ReadAsn1Tag(tag);
    return ReadBytes(ReadAsn1Length());
}

std::vector<unsigned char> BinaryDataReader::ReadAsn1LBytes() { return ReadBytes(ReadAsn1Length()); }

std::vector<unsigned char> BinaryDataReader::ReadAsn1LBytes(unsigned long expected)
{
    return ReadBytes(ReadAsn1Length(expected));
}

std::vector<unsigned char> BinaryDataReader::ReadAsn1LBytes(unsigned long min, unsigned long max)
{
    return ReadBytes(ReadAsn1Length(min, max));
}

SharedBytes BinaryDataReader::ReadAsn1TLBytesShared(unsigned long tag)
{
    ReadAsn1Tag(tag);
    return ReadBytesShared(ReadAsn1Length());
}

std::string BinaryDataReader::ReadAsn1TLString(unsigned long tag)
{
    ReadAsn1Tag(tag);
    return ReadString(ReadAsn1Length());
}

std::string BinaryDataReader::ReadAsn1LString() { return ReadString(ReadAsn1Length()); }

long long BinaryDataReader::ReadAsn1TLInt(unsigned long tag)
{
    ReadAsn1Tag(tag);
    // Narrowed through int: a 4-byte value FF FF FF FF gives -1.
    return static_cast<int>(ReadBigEndian(ReadAsn1Length()));
}

long long BinaryDataReader::ReadAsn1TLInt(unsigned long tag, unsigned long expected_length)
{
    ReadAsn1Tag(tag);
    return static_cast<int>(ReadBigEndian(ReadAsn1Length(expected_length)));
}

// No int narrowing here: FF FF FF FF gives 4294967295.
long long BinaryDataReader::ReadAsn1LInt() { return static_cast<long long>(ReadBigEndian(ReadAsn1Length())); }

long long BinaryDataReader::ReadAsn1LInt(unsigned long expected_length)
{
    return static_cast<long long>(ReadBigEndian(ReadAsn1Length(expected_length)));
}

long long BinaryDataReader::ReadAsn1LInt(unsigned long min, unsigned long max)
{
    return static_cast<long long>(ReadBigEndian(ReadAsn1Length(min, max)));
}

// ---------------------------------------------------------------- writer

BinaryDataWriter::BinaryDataWriter() { buffers_.push_back(boost::make_shared<std::vector<unsigned char>>()); }

BinaryDataWriter::BinaryDataWriter(SharedBytes buffer)
{
    buffers_.push_back(buffer ? buffer : boost::make_shared<std::vector<unsigned char>>());
}

// Every byte goes to the innermost open buffer, so output written between StartTlv and EndTlv
// lands inside that item.
void BinaryDataWriter::Write(unsigned char byte) { top().push_back(byte); }

void BinaryDataWriter::WriteByte(long long v) { Write(static_cast<unsigned char>(v & 0xFF)); }

void BinaryDataWriter::WriteUInt(unsigned long long v, unsigned long n)
{
    // Big-endian; widths above 8 are padded with leading zeros: v = 258, n = 3 writes 00 01 02.
    for (unsigned long i = n; i-- > 0;) Write(i < 8 ? static_cast<unsigned char>(v >> (8 * i)) : 0);
}

void BinaryDataWriter::WriteInt(long long v, unsigned long n)
{
    if (n != 1 && n != 2 && n != 4) throw std::invalid_argument(kSizeMessage);
    WriteUInt(static_cast<unsigned long long>(v), n);
}

void BinaryDataWriter::WriteString(const std::string& s, unsigned long n, char pad)
{
    // Writes exactly n bytes, cutting s short or filling with pad.
    for (unsigned long i = 0; i < n; ++i) Write(static_cast<unsigned char>(i < s.size() ? s[i] : pad));
}

void BinaryDataWriter::WriteBytes(const std::vector<unsigned char>& bytes)
{
    top().insert(top().end(), bytes.begin(), bytes.end());
}

void BinaryDataWriter::WriteBit(bool bit)
{
    // Bits fill each byte from the most significant end; a byte is written only when all 8 bits
    // are set.
    if (bit) bit_byte_ |= static_cast<unsigned char>(1u << (7 - bit_count_));
    if (++bit_count_ == 8) {
        Write(bit_byte_);
        bit_byte_ = 0;
        bit_count_ = 0;
    }
}

void BinaryDataWriter::WriteBits(unsigned long long v, unsigned long n)
{
    // Sends v's low n bits from high to low: v = 5, n = 3 writes 1, 0, 1.
    for (unsigned long i = n; i-- > 0;) WriteBit(i < 64 && ((v >> i) & 1));
}

void BinaryDataWriter::WriteBcdInt(long long v, unsigned long n)
{
    for (unsigned long k = 0; k < n; ++k) {
        long long scale = 1;
        // Example: v = 1234, n = 2 gives scale 100 and pair 12 (byte 0x12), then scale 1 and pair
        // 34 (byte 0x34); a pair above 99 keeps only its last two digits.
        for (unsigned long j = k + 1; j < n; ++j) scale *= 100;
        long long pair = v / scale;
        v %= scale;
        Write(static_cast<unsigned char>(((pair / 10) % 10) << 4 | (pair % 10)));
    }
}

void BinaryDataWriter::CheckAlignment() const
{
    if (bit_count_ != 0) throw std::logic_error("All bits have not been read");
}

void BinaryDataWriter::WriteTag(int tag)
{
    if (tag < 0 || tag > 0xFFFF) throw std::invalid_argument("Tag is too long");
    // Tags above 0xFF are written as two bytes, high first, matching what ReadAsn1Tag reads back.
    if (tag > 0xFF) Write(static_cast<unsigned char>(tag >> 8));
    Write(static_cast<unsigned char>(tag));
}

void BinaryDataWriter::WriteLength(unsigned long length)
{
    // Example: 200 is written as 81 C8, and 300 as 82 01 2C.
    if (length <= 127) {
        Write(static_cast<unsigned char>(length));
    } else if (length <= 255) {
        Write(0x81);
        Write(static_cast<unsigned char>(length));
    } else if (length <= 0xFFFF) {
        Write(0x82);
        WriteUInt(length, 2);
    } else {
        // The length form ends at two bytes; a longer item cannot be written.
        throw std::invalid_argument("Length too long to encode");
    }
}

unsigned long BinaryDataWriter::BytesNeededToEncode(long long v)
{
    unsigned long long u = static_cast<unsigned long long>(v);
    unsigned long k = 1;
    while (k < 8 && (u >> (8 * k)) != 0) ++k;
    return k < 8 ? k : 8;
}

void BinaryDataWriter::WriteTLInt(int tag, unsigned long min_length, long long v)
{
    if (v < 0) throw std::invalid_argument("Negative values not supported");
    CheckAlignment();
    if (min_length > 8) throw std::invalid_argument("Size to big to encode");
    unsigned long needed = BytesNeededToEncode(v);
    // Values that need all 8 bytes are refused, so an integer here takes at most 7 bytes.
    if (needed >= 8) throw std::invalid_argument("Size to big to encode");
    WriteTag(tag);
    // Padded to min_length: v = 5 with min_length 2 writes length 02 and then 00 05.
    unsigned long n = needed > min_length ? needed : min_length;
    WriteLength(n);
    WriteUInt(static_cast<unsigned long long>(v), n);
}

void BinaryDataWriter::WriteTLString(int tag, const std::string& s)
{
    CheckAlignment();
    WriteTLBuffer(tag, std::vector<unsigned char>(s.begin(), s.end()));
}

void BinaryDataWriter::WriteTLBuffer(int tag, const std::vector<unsigned char>& bytes)
{
    WriteTag(tag);
    WriteLength(bytes.size());
    WriteBytes(bytes);
}

void BinaryDataWriter::StartTlv(int tag)
{
    buffers_.push_back(boost::make_shared<std::vector<unsigned char>>());
    tags_.push_back(tag);
}

void BinaryDataWriter::EndTlv()
{
    if (tags_.empty()) throw std::logic_error("No TLV item is open");
    // The item is held by its shared pointer before the pop and is then written into the new top
    // buffer; a length above 0xFFFF throws from WriteLength.
    SharedBytes item = buffers_.back();
    int tag = tags_.back();
    buffers_.pop_back();
    tags_.pop_back();
    WriteTLBuffer(tag, *item);
}

// ---------------------------------------------------------------- reports

void ReportEncodeError(EncodeContext* context, int code, const std::string& message, const std::string& context_text,
                       const std::string& detail)
{
    // With no context or no error manager, the error is dropped without notice.
    if (context && context->error_manager) context->error_manager->AddError(code, message, context_text, detail);
}

void ReportDecodeError(DecodeContext* context, int code, const std::string& message, const std::string& context_text,
                       const std::string& detail)
{
    if (context && context->reader && context->reader->error_manager())
        context->reader->error_manager()->AddError(code, message, context_text, detail);
}

}  // namespace biometric_objects
