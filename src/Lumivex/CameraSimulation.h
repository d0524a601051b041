// Camera-simulation settings and helpers for hosts that drive a simulated
// camera: what the simulated camera shows (HoloSettings), a guarded value
// (HoloAtomicValue) and lookups in the host's main bundle (HoloUtility). No
// operation of a capture reads them.
//
// The main bundle's information values are the top-level members of its
// "Info.json".
//
// Thread safety: HoloSettings::shared() guards its mode with a lock of its own;
// HoloUtility's operations may run on any thread.
#pragma once

#include "Image.h"
#include "Lumivex/CameraModel.h"
#include "Lumivex/QxAtomic.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace Lumivex {

// A colour with components in [0, 1].
struct HoloColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const HoloColor& o) const
    {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
};

struct HoloSize {
    double width = 0, height = 0;
};

struct SimulateMode {
    struct Color {
        HoloColor color;
        HoloSize size;
    };
    struct Image {
        Platform::Image image;
    };
    struct Video {
        std::string url;
    };
    std::variant<Color, Image, Video> value;
};

class HoloSettings {
public:
    // Starts as red at 1280 x 720.
    static HoloSettings& shared();
    SimulateMode mode() const;
    void setMode(SimulateMode mode);

private:
    HoloSettings();
    mutable std::mutex mutex_;
    SimulateMode mode_;
};

// A value with a guard of its own.
template <class T> using HoloAtomicValue = QxAtomic<T>;

struct HoloDimensions {
    int32_t width = 0, height = 0;
};

class HoloUtility {
public:
    // Trims white space and line breaks, upper-cases, drops one leading "#"; six
    // characters are read as a hexadecimal number up to the first character that
    // is not a hexadecimal digit (red, green, blue from its three low bytes, alpha
    // 1); any other length gives grey.
    static HoloColor getUIColorFromHexString(const std::string& text);
    // The main bundle's resource as a file URL or a path; none when missing.
    static std::optional<std::string> getBundleUrl(const std::string& name, const std::string& ext);
    static std::optional<std::string> getBundlePath(const std::string& name, const std::string& ext);
    // A main-bundle information value that is a text; none when missing or not a text.
    static std::optional<std::string> getBundleString(const std::string& key);
    // A main-bundle information value that is a text holding a base-10 integer.
    static std::optional<int64_t> getBundleInt(const std::string& key);
    static HoloDimensions getBundleCaptureDeviceDimensions() { return {}; }
    static std::optional<AnyCaptureDevice> getBundleCaptureDevice() { return std::nullopt; }
};

}  // namespace Lumivex
