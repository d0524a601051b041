/*
 * Converts a face image record between its binary form and JSON. Decode pulls a fixed header and
 * then each representation off the context's reader, EncodeJson turns the decoded members into
 * JSON, and Encode writes binary from JSON. Each representation nests its capture fields, a
 * counted list of quality blocks, a FacialInfo and an Image, and each of these codes its own bytes
 * in turn. Encode builds every variable part in a scratch writer first, because each length or
 * count is written ahead of the bytes it covers. The member vectors are cleared and refilled by
 * each Decode or Encode, so a reused object keeps only the last pass.
 */
#include "records/FacialImageRecord2011.h"

#include "records/RecordUtil.h"

namespace biometric_objects {

namespace {

// The largest counts that the one-byte quality block count and the two-byte representation count
// can hold; Encode reports longer JSON arrays instead of writing them.
const unsigned long kMaxQualityBlocks = 0xFF;
const unsigned long kMaxRepresentations = 0xFFFF;
// Bytes a quality block takes, and the fewest a representation does.
const unsigned long long kQualityBlockBytes = 5;
const unsigned long long kSmallestRepresentationBytes = 51;

}  // namespace

// ---------------------------------------------------------------- quality block

void QualityBlock::Decode(const Json::Value& /*options*/, DecodeContext* context)
{
    // Five bytes in this order: a one-byte score, then two two-byte ids, which is the
    // kQualityBlockBytes size.
    for (UIntFixed* field : {&quality_score, &algorithm_vendor_id, &algorithm_id}) field->Decode(context);
}

void QualityBlock::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    for (UIntFixed* field : {&quality_score, &algorithm_vendor_id, &algorithm_id}) field->EncodeJson(out, context);
}

void QualityBlock::Encode(const Json::Value& data, const Json::Value& /*options*/, BinaryDataWriter* writer,
                          EncodeContext* context)
{
    for (UIntFixed* field : {&quality_score, &algorithm_vendor_id, &algorithm_id})
        field->EncodeFrom(data, writer, context);
}

void QualityBlock::DecodeJson(const Json::Value& in, DecodeJsonContext* /*context*/)
{
    for (UIntFixed* field : {&quality_score, &algorithm_vendor_id, &algorithm_id}) TakeInt32Member(in, field);
}

// ---------------------------------------------------------------- representation

std::vector<UIntFixed*> Representation::fields()
{
    // The capture date and time take 9 bytes (2+1+1+1+1+1+2), then the device technology, vendor
    // and type ids take 5 more; Decode and Encode both go through this list, so the two stay in
    // the same byte order.
    return {&year,
            &month,
            &day,
            &hour,
            &minute,
            &second,
            &millisecond,
            &capture_device_tech_id,
            &capture_device_vendor_id,
            &capture_device_type_id};
}

void Representation::Decode(const Json::Value& options, DecodeContext* context)
{
    // The 4-byte representation length is read and not kept; Decode finds the end through each
    // part's own sizes, while Encode writes this field as the body size plus these 4 bytes.
    context->reader->ReadUInt32(47, 4294967294u);
    for (UIntFixed* field : fields()) field->Decode(context);
    // The one-byte quality block count comes from the input, so the reservation is made through
    // ReserveFor, given the 5-byte block size and the reader, instead of reserving the raw count.
    unsigned long long count = context->reader->ReadUInt(1);
    quality_blocks.clear();
    ReserveFor(&quality_blocks, count, kQualityBlockBytes, *context->reader);
    for (unsigned long long i = 0; i < count; ++i) {
        QualityBlock block;
        block.Decode(options, context);
        quality_blocks.push_back(std::move(block));
    }
    // Facial information and then the image follow the quality blocks; this order is the byte
    // order.
    facial_information.Decode(options, context);
    image.Decode(options, context);
}

void Representation::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    for (UIntFixed* field : fields()) field->EncodeJson(out, context);
    for (QualityBlock& block : quality_blocks) {
        Json::Value quality(Json::objectValue);
        block.EncodeJson(&quality, context);
        (*out)["qualityBlocks"].append(std::move(quality));
    }
    facial_information.EncodeJson(out, context);
    image.EncodeJson(out, context);
}

void Representation::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                            EncodeContext* context)
{
    // Cleared first so that the count byte written below equals the blocks actually encoded in
    // this call.
    quality_blocks.clear();
    // The body is buffered because the 4-byte length written in front of it depends on its full
    // size.
    BinaryDataWriter body;
    for (UIntFixed* field : fields()) field->EncodeFrom(data, &body, context);

    // Quality blocks get their own buffer: their count byte must come before them in the body, and
    // that count is only final after the loop.
    BinaryDataWriter quality;
    if (const Json::Value* blocks = FindMember(data, "qualityBlocks")) {
        // A non-array member, or one over 255 elements, is reported and leaves zero blocks, so a
        // count byte of 0 is written and the rest of the representation is still encoded.
        if (!blocks->isArray()) {
            ReportEncodeError(context, kErrorJsonType, "JSON member 'qualityBlocks' should be an array");
        } else if (VerifyCountFits("qualityBlocks", blocks->size(), kMaxQualityBlocks, context)) {
            for (const Json::Value& element : *blocks) {
                QualityBlock block;
                block.Encode(element, options, &quality, context);
                quality_blocks.push_back(std::move(block));
            }
        }
    }
    body.WriteUInt(quality_blocks.size(), 1);
    body.WriteBytes(*quality.output());

    facial_information.Encode(data, options, &body, context);
    image.Encode(data, options, &body, context);

    // The length counts its own 4 bytes: a 60-byte body is written as 64, and the body follows it.
    writer->WriteUInt(body.size() + 4, 4);
    writer->WriteBytes(*body.output());
}

// ---------------------------------------------------------------- record

FacialImageRecord2011::FacialImageRecord2011()
{
    // The explicit length keeps the trailing NUL; built from the bare literal, the string would
    // stop at the NUL and hold 3 characters.
    format_identifier.expected_value = std::string("FAC\0", 4);
    version_number.expected_value = std::string("030\0", 4);
}

void FacialImageRecord2011::Decode(const Json::Value& options, DecodeContext* context)
{
    BinaryDataReader* reader = context->reader;
    format_identifier.Decode(context);
    CheckFormatIdentifier(*format_identifier.expected_value, format_identifier.value);
    version_number.Decode(context);
    // Header layout: identifier 4, version 4, record length 4 (read and dropped here),
    // representation count 2, certification flag 1, temporal semantics 2, which makes the 17 bytes
    // Encode adds to the body size.
    reader->ReadUInt32(68, 4294967295u);
    unsigned long long count = reader->ReadUInt(2);
    reader->ReadUInt(1);  // certification flag
    temporal_semantics.Decode(context);
    representations.clear();
    // The reservation is made before any representation is read, using the smallest representation
    // size; the loop still reads exactly count of them.
    ReserveFor(&representations, count, kSmallestRepresentationBytes, *reader);
    for (unsigned long long i = 0; i < count; ++i) {
        Representation representation;
        representation.Decode(options, context);
        representations.push_back(std::move(representation));
    }
}

const char* const FacialImageRecord2011::kJsonList = "representations";

void FacialImageRecord2011::EncodeJsonHead(Json::Value* out, EncodeJsonContext* context)
{
    temporal_semantics.EncodeJson(out, context);
}

// Resets out to an empty object, so the representation writes into a fresh element even when out
// already held something.
void FacialImageRecord2011::EncodeJsonElement(size_t index, Json::Value* out, EncodeJsonContext* context)
{
    *out = Json::Value(Json::objectValue);
    representations[index].EncodeJson(out, context);
}

// Built from the same two parts a streaming writer uses, so both routes give identical JSON.
void FacialImageRecord2011::EncodeJson(Json::Value* out, EncodeJsonContext* context)
{
    EncodeJsonHead(out, context);
    for (size_t i = 0; i < representations.size(); ++i) {
        Json::Value element;
        EncodeJsonElement(i, &element, context);
        (*out)[kJsonList].append(std::move(element));
    }
}

void FacialImageRecord2011::Encode(const Json::Value& data, const Json::Value& options, BinaryDataWriter* writer,
                                   EncodeContext* context)
{
    // When either check fails, Encode returns before writing any byte and before clearing
    // representations.
    if (!VerifyArrayPresent("representations", data, context)) return;
    const Json::Value& elements = *FindMember(data, "representations");
    if (!VerifyCountFits("representations", elements.size(), kMaxRepresentations, context)) return;
    representations.clear();
    // Representations are encoded first so the header can carry the record length: with two
    // representations of 80 and 90 bytes, the length written is 170 + 17 = 187.
    BinaryDataWriter body;
    for (const Json::Value& element : elements) {
        Representation representation;
        representation.Encode(element, options, &body, context);
        representations.push_back(std::move(representation));
    }
    format_identifier.Encode(writer, context);
    version_number.Encode(writer, context);
    writer->WriteUInt(body.size() + 17, 4);
    writer->WriteUInt(representations.size(), 2);
    // The certification flag is always written as 0; Decode reads it and does not keep it.
    writer->Write(0);  // certification flag
    // Temporal semantics is taken from the top-level object, not from a representation.
    temporal_semantics.EncodeFrom(data, writer, context);
    writer->WriteBytes(*body.output());
}

}  // namespace biometric_objects
