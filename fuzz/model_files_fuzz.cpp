// libFuzzer target over the model files and texts the face finders read: the
// 68-landmark data file (set with VuzaDozuru_SDK_SetDataFile, then loaded
// through the landmark cache), the eye model (plain and zlib), the pose
// network's YAML text, a face cascade text, a shape topology text and a points
// file. Each loader refuses bad bytes with its documented failure; nothing
// else may escape.
//
// Input: selector byte (0 to 6 after reduction), then the file. Seeds:
// fuzz/make_corpus; dictionary: fuzz/model_files.dict.
#include "VuzaDozuru_SDK.h"
#include "shapes/Shape2D.h"
#include "shapes/ShapeTopology.h"
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/EyeModel.h"
#include "vuzadozuru/LandmarkModelCache.h"
#include "vuzadozuru/PoseNetwork.h"

#include <dlib/serialize.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string& tempPath()
{
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/model_files_fuzz_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        path = name;
    }
    return path;
}

const char* writeFile(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(tempPath().c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return tempPath().c_str();
}

void landmarkFile(const uint8_t* data, size_t size)
{
    if (VuzaDozuru_SDK_SetDataFile(writeFile(data, size)) != 0) return;
    try {
        Quelix::GetLandmarkShapePredictor();
    } catch (const dlib::serialization_error&) {}
}

void eyeModel(const uint8_t* data, size_t size, bool compressed)
{
    try {
        if (compressed)
            EyeModel::fromCompressed(data, size);
        else
            EyeModel::fromBytes(reinterpret_cast<const char*>(data), size);
    } catch (const dlib::serialization_error&) {}
}

void poseNetwork(const uint8_t* data, size_t size)
{
    try {
        Quelix::PoseNetwork network(reinterpret_cast<const char*>(data), size);
        network.predict(std::vector<float>(58, 0.25f));
    } catch (const std::runtime_error&) {}
}

void cascade(const uint8_t* data, size_t size)
{
    CD_MLH_Cascade model{};
    if (CD_CreateMLH_Cascade(&model, std::string(reinterpret_cast<const char*>(data), size)))
        CD_ReleaseMLH_Cascade(&model);
}

void topology(const uint8_t* data, size_t size)
{
    ShapeTopology shape;
    shape.setNumPoints(size > 0 ? data[0] : 68);
    try {
        LoadShapeTopology(writeFile(data, size), shape);
    } catch (const std::invalid_argument&) {}
}

void points(const uint8_t* data, size_t size)
{
    Shape2D shape;
    ShapeFromPtsFile(writeFile(data, size), shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int selector = data[0] % 7;
    ++data;
    --size;
    switch (selector) {
    case 0: landmarkFile(data, size); break;
    case 1: eyeModel(data, size, false); break;
    case 2: eyeModel(data, size, true); break;
    case 3: poseNetwork(data, size); break;
    case 4: cascade(data, size); break;
    case 5: topology(data, size); break;
    default: points(data, size); break;
    }
    return 0;
}
