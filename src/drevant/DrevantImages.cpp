// Image input and output of Quelix::DrevantApi::Drevant: raw pixel buffers in
// six colour formats and encoded images in, encoded images out, with
// quarter-turn rotation on the way in and mirroring on the way out.
#include "codec/Qxic.h"
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"
#include "image/frames/ImageManipulation.h"
#include "qxic.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <optional>
#include <vector>

namespace Quelix {
namespace DrevantApi {

namespace {

// Bytes in one pixel of a packed raw buffer, used only by the stride check. Any value outside the
// six colour formats throws 106, so a raw buffer's format is checked before any pixel is read. For
// example, BGRA at width 640 must have a stride of 2560.
int BytesPerPixel(int format)
{
    switch (format) {
    case QX_DREVANT_COLOR_FORMAT_GREY8: return 1;
    case QX_DREVANT_COLOR_FORMAT_RGB24:
    case QX_DREVANT_COLOR_FORMAT_BGR24: return 3;
    case QX_DREVANT_COLOR_FORMAT_ARGB:
    case QX_DREVANT_COLOR_FORMAT_BGRA: return 4;
    case QX_DREVANT_COLOR_FORMAT_NV_21: return 2;
    default: throw DrevantException(QX_DREVANT_E_INVALID_COLOR_FORMAT);
    }
}

// Clamps a 64-bit byte count to the int that the interface returns. For example, 3,000,000,000
// becomes INT_MAX (2,147,483,647), and anything up to INT_MAX passes through unchanged.
int Capped(uint64_t size) { return size > uint64_t(INT_MAX) ? INT_MAX : int(size); }

// The clockwise quarter-turn of a rotation in degrees: 0, 90, 180 or 270. The
// integer part must be a multiple of 90 (118 otherwise, and for a value that
// is not a finite number); negative turns count as their positive equivalents.
int QuarterTurn(double rotation)
{
    // Infinity and NaN are refused first, because trunc and fmod on them cannot give a whole
    // multiple of 90.
    if (!std::isfinite(rotation)) throw DrevantException(QX_DREVANT_E_INVALID_ROTATION_ANGLE);
    // Truncation toward zero drops any fraction. So 90.7 counts as 90 and is accepted, while 89.9
    // counts as 89 and is refused by the next test.
    const double r = std::trunc(rotation);
    // The magnitude bound keeps the later int conversion in range. The fmod by 90 refuses anything
    // that is not a whole number of quarter turns, such as 45 or 100.
    if (std::fabs(r) > double(INT_MAX) || std::fmod(r, 90.0) != 0.0)
        throw DrevantException(QX_DREVANT_E_INVALID_ROTATION_ANGLE);
    // fmod keeps the sign of its argument. So -90 stays -90 here and the next line lifts it to
    // 270, while 450 gives 90 and 720 gives 0.
    double turn = std::fmod(r, 360.0);
    if (turn < 0) turn += 360.0;
    // The result is always one of 0, 90, 180 or 270. SetImageRaw uses it to pick the rotation and
    // to decide whether width and height swap.
    return int(turn);
}

// 107 or 108 for a side above the engine's bound, naming the bound.
void CheckSides(int64_t width, int64_t height)
{
    // Builds the exception rather than throwing it, so both side checks share one message: the
    // table description followed by the value of kMaxImageSide.
    const auto refuse = [](int code) {
        return DrevantException(code, std::string(GetErrorDescription(code)) + " (At most " +
                                          std::to_string(kMaxImageSide) + " pixels a side.)");
    };
    // Width is checked before height, so an image too large on both sides reports 107. Only the
    // upper bound is checked here. SetImageFormatted calls this alone on the decoded header,
    // before asking for the pixels.
    if (width > int64_t(kMaxImageSide)) throw refuse(QX_DREVANT_E_INVALID_WIDTH);
    if (height > int64_t(kMaxImageSide)) throw refuse(QX_DREVANT_E_INVALID_HEIGHT);
}

void CheckImageProperties(int format, uint32_t width, uint32_t height, uint32_t stride)
{
    // The 32-pixel minimum is checked before the upper bound. So a 16-pixel-wide buffer reports
    // 116, whatever its height.
    if (width < 32 || height < 32) throw DrevantException(QX_DREVANT_E_IMAGE_TOO_SMALL);
    CheckSides(width, height);
    // Rows must be tightly packed, and the product is computed in 64 bits so it cannot wrap. For
    // example, RGB24 at width 100 needs a stride of exactly 300, and a padded stride of 304 is
    // refused with 109. An unknown format throws 106 from BytesPerPixel here.
    if (uint64_t(stride) != uint64_t(width) * uint64_t(BytesPerPixel(format)))
        throw DrevantException(QX_DREVANT_E_INVALID_STRIDE);
}

}  // namespace

// Every name returned here is also accepted by GetImageFormatEnum, so the two convert back and
// forth. Any other value throws 104.
std::string Drevant::GetImageFormatAsString(int format)
{
    switch (format) {
    case QX_DREVANT_IMAGE_FORMAT_TIF: return "tif";
    case QX_DREVANT_IMAGE_FORMAT_BMP: return "bmp";
    case QX_DREVANT_IMAGE_FORMAT_PNM: return "pnm";
    case QX_DREVANT_IMAGE_FORMAT_JPEG: return "jpeg";
    case QX_DREVANT_IMAGE_FORMAT_J2K: return "j2k";
    case QX_DREVANT_IMAGE_FORMAT_J2K_ROI: return "j2kroi";
    case QX_DREVANT_IMAGE_FORMAT_RAW: return "raw";
    case QX_DREVANT_IMAGE_FORMAT_PPM: return "ppm";
    case QX_DREVANT_IMAGE_FORMAT_PGM: return "pgm";
    case QX_DREVANT_IMAGE_FORMAT_PNG: return "png";
    default: throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED);
    }
}

// The comparison is exact and case-sensitive, so "PNG" is refused with 104. "jpg" and "jp2" are
// extra aliases, so both "jpg" and "jpeg" give QX_DREVANT_IMAGE_FORMAT_JPEG.
int Drevant::GetImageFormatEnum(const std::string& name)
{
    static const struct {
        const char* name;
        int format;
    } kNames[] = {{"tif", QX_DREVANT_IMAGE_FORMAT_TIF},   {"bmp", QX_DREVANT_IMAGE_FORMAT_BMP},
                  {"pnm", QX_DREVANT_IMAGE_FORMAT_PNM},   {"jpg", QX_DREVANT_IMAGE_FORMAT_JPEG},
                  {"jpeg", QX_DREVANT_IMAGE_FORMAT_JPEG}, {"jp2", QX_DREVANT_IMAGE_FORMAT_J2K},
                  {"j2k", QX_DREVANT_IMAGE_FORMAT_J2K},   {"j2kroi", QX_DREVANT_IMAGE_FORMAT_J2K_ROI},
                  {"raw", QX_DREVANT_IMAGE_FORMAT_RAW},   {"ppm", QX_DREVANT_IMAGE_FORMAT_PPM},
                  {"pgm", QX_DREVANT_IMAGE_FORMAT_PGM},   {"png", QX_DREVANT_IMAGE_FORMAT_PNG}};
    for (const auto& n : kNames)
        if (name == n.name) return n.format;
    throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED);
}

// Installs a new image and resets all per-image detection state in one place, so no detections,
// face count or finder image from the previous image survive. image_format_ and image_size_ may be
// overwritten afterwards, as SetImageFormatted does.
void Drevant::LoadPacked(SharedIplImage image, int format, uint64_t size)
{
    image_ = std::move(image);
    detections_.clear();
    face_count_ = 0;
    finder_image_.reset();
    image_loaded_ = 1;
    faces_detected_ = 0;
    image_format_ = format;
    image_size_ = Capped(size);
}

// Checks, converts and installs a raw buffer, and returns the packed size of the stored image. The
// checks run in this order: classifiers, null data, sides and stride, buffer size, rotation.
// LoadPacked runs last, so any failure leaves the previously loaded image in place.
int Drevant::SetImageRaw(const unsigned char* data, uint64_t size, int format, uint32_t width, uint32_t height,
                         uint32_t stride, double rotation)
{
    DREVANT_TRACE("SetImageRaw");
    CheckClassifiers();
    if (data == nullptr) throw DrevantException(QX_DREVANT_E_NULL_POINTER);
    CheckImageProperties(format, width, height, stride);
    // The buffer must hold exactly height rows of stride bytes. For RGB24 at 100 x 50 with stride
    // 300, the size must be 15000.
    if (size != uint64_t(height) * uint64_t(stride)) throw DrevantException(QX_DREVANT_E_INVALID_IMAGE_BUFFER_SIZE);
    const int turn = QuarterTurn(rotation);
    // A quarter turn swaps the sides. A 640 x 480 input rotated 90 degrees is stored as 480 x 640.
    const bool swapped = turn == 90 || turn == 270;
    const int outWidth = int(swapped ? height : width), outHeight = int(swapped ? width : height);

    SharedIplImage image;
    if (format == QX_DREVANT_COLOR_FORMAT_GREY8 || format == QX_DREVANT_COLOR_FORMAT_RGB24 ||
        format == QX_DREVANT_COLOR_FORMAT_BGR24) {
        const int channels = format == QX_DREVANT_COLOR_FORMAT_GREY8 ? 1 : 3;
        // Sized by the output dimensions, which hold the same number of bytes as the input. The
        // channel swap and the rotations below then rewrite image's own pixels in place.
        image = CreatePackedImage(outWidth, outHeight, channels, data);
        unsigned char* pixels = reinterpret_cast<unsigned char*>(image->imageData);
        // The engine, the face finder, the face-attribute library and the
        // encoders all read three channels as red, green, blue.
        if (format == QX_DREVANT_COLOR_FORMAT_BGR24)
            for (size_t i = 0, n = size_t(width) * height; i < n; ++i) std::swap(pixels[3 * i], pixels[3 * i + 2]);
        // Rotation runs after the red-blue swap. Each call takes the width and height from before
        // rotation, at most one of the three runs, and none runs for 0.
        if (turn == 90) RotatePackedClockwise90(pixels, width, height, size_t(channels));
        if (turn == 180) RotatePacked180(pixels, width, height, size_t(channels));
        if (turn == 270) RotatePackedCounterClockwise90(pixels, width, height, size_t(channels));
    } else {
        // ARGB, BGRA and NV21 go through ConvertImage. It produces three-channel RGB and applies
        // the quarter turn itself, so nothing is rotated afterwards on this path.
        const Quelix::ConversionFormat source = format == QX_DREVANT_COLOR_FORMAT_ARGB   ? Quelix::RAW_ARGB
                                                : format == QX_DREVANT_COLOR_FORMAT_BGRA ? Quelix::RAW_BGRA
                                                                                         : Quelix::RAW_NV21;
        // The converter takes a shared byte vector, so the caller's bytes are placed into one
        // first.
        auto frame = boost::make_shared<Quelix::ByteVector>(data, data + size);
        Quelix::ByteVectorPtr rgb;
        try {
            rgb =
                Quelix::ImageManipulation::ConvertImage(frame, source, Quelix::RAW_RGB, int(width), int(height), turn);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, std::string("Frame conversion failed: ") + e.what());
        }
        // The result must equal the output area times three bytes. For 640 x 480 at 90 degrees,
        // that is 480 x 640 x 3 = 921600 bytes.
        if (!rgb || rgb->size() != size_t(outWidth) * size_t(outHeight) * 3)
            throw DrevantException(QX_DREVANT_E_INTERNAL_ERROR, "Frame conversion gave a buffer of the wrong size.");
        image = CreatePackedImage(outWidth, outHeight, 3, rgb->data());
    }
    // The size reported is that of the stored image. For ARGB, BGRA or NV21 input it differs from
    // the size passed in, because the stored image has three channels.
    const uint64_t loaded = PackedSize(*image);
    // Every raw load is recorded as QX_DREVANT_IMAGE_FORMAT_RAW, whatever its colour format.
    LoadPacked(image, QX_DREVANT_IMAGE_FORMAT_RAW, loaded);
    return Capped(loaded);
}

// Decodes an encoded image and loads its pixels through SetImageRaw. It then records the encoded
// size and the decoder's format name, and returns the encoded size capped to INT_MAX.
int Drevant::SetImageFormatted(const unsigned char* data, uint64_t size, double rotation)
{
    DREVANT_TRACE("SetImageFormatted");
    CheckClassifiers();
    if (data == nullptr) throw DrevantException(QX_DREVANT_E_NULL_POINTER);
    // The angle is checked before any decoding, so a bad angle reports 118 without parsing the
    // data. SetImageRaw checks it again.
    QuarterTurn(rotation);
    int64_t width = 0, height = 0, bits = 0;
    Quelix::ByteVectorPtr raw;
    std::string decoded;
    {
        // The codec's decoded pixels go with it, before the image is copied in.
        Quelix::QxicApi::Qxic codec;
        try {
            codec.ReadImage(data, size);
            height = codec.GetHeight();
            width = codec.GetWidth();
            bits = codec.GetBpp();
            decoded = codec.GetDecodeFormat();
            // A side above the bound is refused from the header, before decoding.
            CheckSides(width, height);
            // The codec writes the decoded pixels out as a raw byte vector. That vector is held by
            // raw and outlives the codec.
            raw = codec.WriteImage("raw");
        } catch (const Quelix::QxicApi::QxicException& e) {
            throw DrevantException(
                QX_DREVANT_E_PARSING_IMAGE,
                std::string(GetErrorDescription(QX_DREVANT_E_PARSING_IMAGE)) + " (" + e.message + ")");
        }
    }
    // Whole bytes per pixel: 8 bits gives 1 and 24 gives 3. 32 bits gives 4, which is refused
    // below.
    const int64_t bytesPerPixel = bits / 8;
    // The decoded buffer must match the header exactly. For example, a 24-bit image of 200 x 100
    // must give 60000 bytes.
    if (width <= 0 || height <= 0 || !raw || int64_t(raw->size()) != bytesPerPixel * width * height)
        throw DrevantException(QX_DREVANT_E_PARSING_IMAGE);
    if (bytesPerPixel != 1 && bytesPerPixel != 3)
        throw DrevantException(QX_DREVANT_E_INVALID_STRIDE,
                               "Only 8 bit greyscale and 24 bit RGB images are supported; the image has " +
                                   std::to_string(bits) + " bits per pixel.");
    // The stride passed is the tight row size, so the stride check accepts it. SetImageRaw still
    // enforces the 32-pixel minimum and stores raw size and format values, which the next two
    // lines replace.
    SetImageRaw(raw->data(), raw->size(),
                bytesPerPixel == 1 ? QX_DREVANT_COLOR_FORMAT_GREY8 : QX_DREVANT_COLOR_FORMAT_RGB24, uint32_t(width),
                uint32_t(height), uint32_t(bytesPerPixel * width), rotation);
    image_size_ = Capped(size);
    // A decoder name that is not in GetImageFormatEnum's list throws 104, but only after the image
    // has been loaded.
    image_format_ = GetImageFormatEnum(decoded);
    return Capped(size);
}

// Bits per pixel come from the channel count: 1 channel gives 8 and 3 give 24. pixels may be a
// mirrored copy, but it must have image's dimensions and layout.
void Drevant::ReadPacked(Quelix::QxicApi::Qxic& codec, const IplImage& image, const unsigned char* pixels)
{
    try {
        codec.ReadRawImage(image.width, image.height, image.nChannels * 8, "raw", pixels, PackedSize(image));
    } catch (const Quelix::QxicApi::QxicException& e) {
        throw DrevantException(QX_DREVANT_E_PARSING_IMAGE,
                               std::string(GetErrorDescription(QX_DREVANT_E_PARSING_IMAGE)) + " (" + e.message + ")");
    }
}

// Unknown formats throw 104 from GetImageFormatAsString. PPM and PGM have names but are refused
// for writing, and the message points to PNM.
std::string Drevant::EncoderName(int format)
{
    const std::string name = GetImageFormatAsString(format);
    if (format == QX_DREVANT_IMAGE_FORMAT_PPM || format == QX_DREVANT_IMAGE_FORMAT_PGM)
        throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED,
                               std::string(GetErrorDescription(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED)) +
                                   " (PPM and PGM images are written as QX_DREVANT_IMAGE_FORMAT_PNM.)");
    return name;
}

// Each codec failure becomes an engine code with the codec's message appended: memory gives 100,
// an unsupported format, type or size gives 104, a bad parameter or compression value gives 208,
// and anything else gives 1.
Quelix::ByteVectorPtr Drevant::WriteEncoded(Quelix::QxicApi::Qxic& codec, const std::string& name,
                                            std::optional<double> compression)
{
    const auto failure = [](int code, const Quelix::QxicApi::QxicException& e) {
        return DrevantException(code, std::string(GetErrorDescription(code)) + " (" + e.message + ")");
    };
    // The encoder needs the memory that the calling thread's face-attribute
    // instance holds in its copy of a face's picture (four bytes a pixel): the
    // instance forgets it. The faces keep their scores; a later test binds
    // the picture again.
    if (const SharedZiveZezodorozHandle instance = PeekThreadZiveZezodorozClassifier()) instance->Forget();
    try {
        // With no compression value the codec's default applies. Errors from SetEncodeCompression
        // are mapped by the same handler.
        if (compression) codec.SetEncodeCompression(*compression);
        return codec.WriteImage(name);
    } catch (const Quelix::QxicApi::QxicException& e) {
        switch (e.code) {
        case QXIC_E_MEM_ALLOC: throw failure(QX_DREVANT_E_OUT_OF_MEMORY, e);
        case QXIC_E_NO_CODEC_FOUND_FOR_ENCODING:
        case QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_TYPE:
        case QXIC_E_FORMAT_DOES_NOT_SUPPORT_IMAGE_TYPE:
        case QXIC_E_CODEC_DOES_NOT_SUPPORT_IMAGE_SIZE: throw failure(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED, e);
        case QXIC_E_INVALID_PARAMETER_VALUE:
        case QXIC_E_INVALID_COMPRESSION_VALUE: throw failure(QX_DREVANT_E_INVALID_PROPERTY_VALUE, e);
        default: throw failure(QX_DREVANT_E_INTERNAL_ERROR, e);
        }
    }
}

// Encodes the loaded image. J2K ROI is refused because only a face built for it has such an image.
// Mirroring works on a temporary copy, so image_ itself is never flipped.
Quelix::ByteVectorPtr Drevant::GetImageFormatted(int format, bool mirror)
{
    DREVANT_TRACE("GetImageFormatted");
    CheckClassifiers();
    if (!image_loaded_ || !image_) throw DrevantException(QX_DREVANT_E_NO_IMAGE_LOADED);
    if (format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI) throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED);
    const std::string name = EncoderName(format);
    std::vector<unsigned char> mirrored;
    const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image_->imageData);
    if (mirror) {
        mirrored.assign(pixels, pixels + PackedSize(*image_));
        MirrorPacked(mirrored.data(), size_t(image_->width), size_t(image_->height), size_t(image_->nChannels));
        pixels = mirrored.data();
    }
    Quelix::QxicApi::Qxic codec;
    ReadPacked(codec, *image_, pixels);
    std::optional<double> compression;
    // JPEG uses the stored quality. J2K uses the stored ratio, or else derives one from the target
    // file size: 921600 packed bytes with a file size of 46080 give a ratio of 20.
    if (format == QX_DREVANT_IMAGE_FORMAT_JPEG) {
        const auto q = image_properties_.find(QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL);
        if (q != image_properties_.end()) compression = q->second;
    } else if (format == QX_DREVANT_IMAGE_FORMAT_J2K) {
        const auto ratio = image_properties_.find(QX_DREVANT_IMAGE_PROPERTY_J2K_COMPRESSION_RATIO);
        const auto fileSize = image_properties_.find(QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE);
        if (ratio != image_properties_.end())
            compression = ratio->second;
        else if (fileSize != image_properties_.end())
            compression = double(PackedSize(*image_)) / fileSize->second;
    }
    return WriteEncoded(codec, name, compression);
}

// Setting either the J2K ratio or the file size erases the other before the new value is checked,
// so at most one of the two is ever stored.
void Drevant::SetImageProperty(int property, double value)
{
    switch (property) {
    case QX_DREVANT_IMAGE_PROPERTY_JPEG_QUALITY_LEVEL:
        // The negated range test also refuses NaN. Quality must lie in [1, 100].
        if (!(value >= 1 && value <= 100)) throw DrevantException(QX_DREVANT_E_INVALID_PROPERTY_VALUE);
        break;
    case QX_DREVANT_IMAGE_PROPERTY_J2K_COMPRESSION_RATIO:
        image_properties_.erase(QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE);
        if (!(value >= 1 && value <= 10000)) throw DrevantException(QX_DREVANT_E_INVALID_PROPERTY_VALUE);
        break;
    case QX_DREVANT_IMAGE_PROPERTY_FILE_SIZE:
        image_properties_.erase(QX_DREVANT_IMAGE_PROPERTY_J2K_COMPRESSION_RATIO);
        // The file size must be positive and finite, because GetImageFormatted divides the packed
        // size by it.
        if (!(value > 0) || !std::isfinite(value)) throw DrevantException(QX_DREVANT_E_INVALID_PROPERTY_VALUE);
        break;
    default: throw DrevantException(QX_DREVANT_E_INVALID_IMAGE_PROPERTY);
    }
    // Reached only for a valid property and value. A later call for the same property overwrites
    // the earlier value.
    image_properties_[property] = value;
}

// J2K ROI returns the face's stored bytes without encoding. Other formats encode the face's image,
// using the face's own quality or ratio score when it is positive.
Quelix::ByteVectorPtr Drevant::FaceGetImage(qx_drevant_face_t* handle, int format, bool mirror)
{
    DREVANT_TRACE("FaceGetImage");
    CheckClassifiers();
    Face* face = GetFaceEntry(handle);
    if (format == QX_DREVANT_IMAGE_FORMAT_J2K_ROI) {
        Quelix::ByteVectorPtr roi = face->GetRoiImage();
        if (!roi || roi->empty())
            throw DrevantException(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED,
                                   std::string(GetErrorDescription(QX_DREVANT_E_IMAGE_FORMAT_NOT_SUPPORTED)) +
                                       " (Only a face constructed for region-of-interest JPEG 2000 has that image.)");
        return roi;
    }
    const std::string name = EncoderName(format);
    const SharedIplImage image = face->GetImage();
    const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image->imageData);
    // The mirrored copy lives only while the image is encoded.
    std::vector<unsigned char> mirrored;
    if (mirror) {
        mirrored.assign(pixels, pixels + PackedSize(*image));
        MirrorPacked(mirrored.data(), size_t(image->width), size_t(image->height), size_t(image->nChannels));
        pixels = mirrored.data();
    }
    Quelix::QxicApi::Qxic codec;
    ReadPacked(codec, *image, pixels);
    // Maps any engine exception to -1, so a metric the face cannot report simply leaves
    // compression unset.
    const auto storage = [face](int metric) {
        try {
            return face->GetRawMetricScore(metric);
        } catch (const Quelix::QuelixException&) {
            return -1.0;
        }
    };
    std::optional<double> compression;
    if (format == QX_DREVANT_IMAGE_FORMAT_JPEG) {
        const double quality = storage(QX_DREVANT_METRIC_JPEG_QUALITY_LEVEL);
        // Only a positive score is used. A failed read (-1) or a zero score falls back to the
        // codec's default.
        if (quality > 0) compression = quality;
    } else if (format == QX_DREVANT_IMAGE_FORMAT_J2K) {
        const double ratio = storage(QX_DREVANT_METRIC_J2K_COMPRESSION_RATIO);
        if (ratio > 0) compression = ratio;
    }
    return WriteEncoded(codec, name, compression);
}

}  // namespace DrevantApi
}  // namespace Quelix
