// Writes the seeds of the fuzz targets whose formats only this library makes:
// encrypted detection-data buffers, a watermarked JPEG and binary face records.
// Run by fuzz/make_corpus; not a fuzz target.
//
//   fuzz_seed_maker detection <plain buffer> <encrypted buffer out>
//   fuzz_seed_maker watermark <jpeg> <watermarked jpeg out>
//   fuzz_seed_maker record <2005|incits|2011> <record json> <binary record out>
#include "core/ByteBuffer.h"
#include "package/Watermark.h"
#include "records/FacialImageRecord2005.h"
#include "records/FacialImageRecord2011.h"
#include "vuzadozuru/DetectionData.h"

#include <json/reader.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Loads the whole file as bytes: the istreambuf_iterator pair copies every byte, whitespace
// included, and an empty file gives an empty vector; a file that cannot be opened throws, which
// main reports with exit code 1.
std::vector<unsigned char> Read(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream state is checked only after the write, so a file that failed to open (where the write
// does nothing) and a short write both throw.
void Write(const char* path, const unsigned char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

// Encodes a record JSON into its binary form. Problems are gathered in the ErrorManager rather
// than thrown, so any entry there makes this throw, and no seed is written from a record with
// errors; the result is a copy of the writer's output.
template <class Record> std::vector<unsigned char> EncodeRecord(const Json::Value& data)
{
    Record record;
    biometric_objects::ErrorManager errors;
    biometric_objects::BinaryDataWriter writer;
    biometric_objects::EncodeContext context;
    context.error_manager = &errors;
    record.Encode(data, Json::Value(Json::objectValue), &writer, &context);
    if (!errors.empty()) throw std::runtime_error("the record JSON has errors");
    return *writer.output();
}

// Picks the mode from argv[1] and needs its exact argument count: detection and watermark take 4
// arguments, record takes 5. Any other mode or count prints the usage and returns 2.
int Run(int argc, char** argv)
{
    // The argc check keeps argv[1] from being read when it is absent; the empty string matches no
    // mode.
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "detection" && argc == 4) {
        const std::vector<unsigned char> plain = Read(argv[2]);
        AutoIObjectPtr<DetectionData> faces(DetectionData::create());
        // The plain buffer must load before the flag is set. The buffer is then sized with
        // getOpaqueBufferSize in the same state that toOpaqueBuffer writes from.
        if (!faces->fromOpaqueBuffer(plain.data(), plain.size())) throw std::runtime_error("plain buffer refused");
        faces->encrypt = true;
        std::vector<unsigned char> out(faces->getOpaqueBufferSize());
        if (!faces->toOpaqueBuffer(out.data())) throw std::runtime_error("buffer not written");
        Write(argv[3], out.data(), out.size());
        return 0;
    }
    if (what == "watermark" && argc == 4) {
        // The whole JPEG is handed to EncodeJpg with the fixed eight-byte payload below, and the
        // stamped result is written unchanged.
        const Quelix::ByteVectorPtr jpeg = boost::make_shared<Quelix::ByteVector>(Read(argv[2]));
        const Quelix::ByteVectorPtr stamped = Quelix::Watermark::EncodeJpg(
            jpeg, 0, boost::make_shared<Quelix::ByteVector>(Quelix::ByteVector{0, 0, 0, 0, 0x65, 0x4A, 0x2F, 0x10}));
        Write(argv[3], stamped->data(), stamped->size());
        return 0;
    }
    if (what == "record" && argc == 5) {
        const std::vector<unsigned char> text = Read(argv[3]);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value data;
        std::string errors;
        const char* begin = reinterpret_cast<const char*>(text.data());
        // A parse failure throws with the reader's own error text, before the kind is checked.
        if (!reader->parse(begin, begin + text.size(), &data, &errors)) throw std::runtime_error(errors);
        const std::string kind = argv[2];
        std::vector<unsigned char> out;
        if (kind == "2005")
            out = EncodeRecord<biometric_objects::FacialImageRecord2005>(data);
        else if (kind == "incits")
            out = EncodeRecord<biometric_objects::incits::FacialImageRecord_385_2004>(data);
        else if (kind == "2011")
            out = EncodeRecord<biometric_objects::FacialImageRecord2011>(data);
        else
            throw std::runtime_error("unknown record kind " + kind);
        Write(argv[4], out.data(), out.size());
        return 0;
    }
    std::cerr << "usage: fuzz_seed_maker detection|watermark|record ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Any std::exception from Run becomes a message on stderr and exit code 1, kept apart from the
    // usage code 2.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fuzz_seed_maker: " << e.what() << "\n";
        return 1;
    }
}
