// Helpers shared by the face-record tests.
#pragma once

#include "records/BinaryData.h"
#include "records/BiometricObjectCodec.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace records_test {

// Byte buffers compared with EXPECT_EQ and printed through ToHex in the record tests.
typedef std::vector<unsigned char> Bytes;

// "46 41 43 00" -> bytes
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    // Tokens are split on whitespace and each is read as base 16, so Hex("46 41") gives {0x46,
    // 0x41}. A token that is not hex makes std::stoul throw, and a value above FF is cut to its
    // low byte by the cast.
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

inline std::string ToHex(const Bytes& bytes)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        if (i) text += ' ';
        text += digits;
    }
    return text;
}

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // A parse failure is a non-fatal EXPECT, so the test goes on with the returned value; the
    // failure message carries the reader's errors and the input text.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
    return value;
}

// The reader takes shared bytes, so the vector is copied into a new shared buffer.
inline biometric_objects::SharedBytes Share(const Bytes& bytes) { return boost::make_shared<Bytes>(bytes); }

// Codes of the entries of a list, in order.
inline std::vector<int> Codes(const biometric_objects::ErrorManager& errors)
{
    std::vector<int> codes;
    for (const auto& e : errors.errors()) codes.push_back(e.code);
    return codes;
}

// Encodes `data` with a record or block; the bytes written.
inline Bytes EncodeWith(biometric_objects::IBiometricObjectCodec& codec, const Json::Value& data,
                        biometric_objects::ErrorManager* errors)
{
    // Only the errors pointer is set on the context, and an empty JSON object is passed as the
    // codec's second argument. The returned vector is a copy of what the writer produced.
    biometric_objects::BinaryDataWriter writer;
    biometric_objects::EncodeContext context;
    context.error_manager = errors;
    codec.Encode(data, Json::Value(Json::objectValue), &writer, &context);
    return *writer.output();
}

// Encodes `data` with a fresh record or block of type R.
template <class R> Bytes EncodeRecord(const Json::Value& data, biometric_objects::ErrorManager* errors)
{
    R record;
    return EncodeWith(record, data, errors);
}

// Decodes `bytes` with a record of type R and returns its JSON form.
template <class R>
Json::Value DecodeRecord(const Bytes& bytes, biometric_objects::ErrorManager* errors, bool encode_descriptions = false,
                         bool* at_end = nullptr)
{
    R record;
    // The error manager is attached to the reader before Decode, so read errors land in the same
    // list the caller inspects.
    biometric_objects::BinaryDataReader reader(Share(bytes));
    reader.set_error_manager(errors);
    biometric_objects::DecodeContext context;
    context.reader = &reader;
    record.Decode(Json::Value(Json::objectValue), &context);
    // Eof is sampled right after Decode, before EncodeJson, so it tells whether the record
    // consumed every input byte.
    if (at_end) *at_end = reader.Eof();
    biometric_objects::EncodeJsonContext json_context;
    json_context.encode_descriptions = encode_descriptions;
    Json::Value out(Json::objectValue);
    record.EncodeJson(&out, &json_context);
    return out;
}

// Runs a shell command; its standard output.
inline std::string Run(const std::string& command, int* status = nullptr)
{
    std::string output;
    // If popen fails, the output is empty and *status is left unchanged.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The status is the raw pclose result, so OracleDecode's comparison with 0 accepts only a
    // normal exit with code 0.
    int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

}  // namespace records_test

namespace records_test {

// A real JPEG made by cjpeg from the scikit-image astronaut photo, 128 x 128.
inline const Bytes& CjpegPhoto()
{
    // The static lambda runs the pipeline once per process, and later calls return the cached
    // bytes. stderr is discarded, so a failing pipeline yields only whatever it wrote to stdout,
    // possibly nothing.
    static const Bytes bytes = [] {
        std::string command =
            "/usr/bin/pngtopnm /usr/lib/python3/dist-packages/skimage/data/astronaut.png"
            " | /usr/bin/pamscale -width 128 -height 128 | /usr/bin/cjpeg -quality 85";
        std::string out = Run(command + " 2>/dev/null");
        return Bytes(out.begin(), out.end());
    }();
    return bytes;
}

inline std::string WriteTemp(const std::string& name, const Bytes& bytes)
{
    // Files go under gtest's temporary directory, and a file of the same name is overwritten. If
    // fopen fails, nothing is written but the path is still returned.
    std::string path = testing::TempDir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    return path;
}

// Field values read by the separately written decoder tests/records/face_record_oracle.py.
inline Json::Value OracleDecode(const Bytes& record, const std::string& name)
{
    // Distinct names keep the records of different tests in separate files. A nonzero exit or
    // output that is not JSON gives non-fatal failures with the output attached.
    std::string path = WriteTemp(name, record);
    int status = 0;
    std::string out = Run(
        std::string("/usr/bin/python3 " LUMIVEX_SOURCE_DIR "/tests/records/face_record_oracle.py ") + path, &status);
    EXPECT_EQ(0, status) << out;
    return ParseJson(out);
}

}  // namespace records_test
