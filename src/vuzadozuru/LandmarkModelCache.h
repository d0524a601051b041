// The process-wide cache of the 68-landmark regression-tree model (a dlib
// shape_predictor). The cache holds only a weak reference: the model lives while
// at least one finder holds it, and the first request after the last holder has
// gone reads the file named by Quelix::ErtDataFile again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace dlib {
class shape_predictor;
}

namespace Quelix {

// Largest inflated model accepted (dlib's 68-point model inflates to about 100 MB).
constexpr std::size_t LANDMARK_MODEL_MAX_INFLATED = 512u * 1024u * 1024u;

// The shared predictor, or an empty pointer when the file cannot be opened or is
// not a readable zlib stream within the size cap. A stream that inflates but is
// not a well-formed shape predictor throws dlib::serialization_error.
std::shared_ptr<dlib::shape_predictor> GetLandmarkShapePredictor();

// Inflates a whole zlib file in blocks of 8192 bytes; false on an open, read or
// inflate error or when the output would exceed `maxBytes`. Bytes after the end
// of the stream are ignored.
bool InflateZlibFile(const char* path, std::vector<char>& out, std::size_t maxBytes);

// Walks a serialised shape predictor without allocating and checks that every
// count fits the bytes that remain and that every index the predictor follows
// while fitting lies inside its tables; throws dlib::serialization_error.
void CheckShapePredictorStream(const char* data, std::size_t size);

}  // namespace Quelix
