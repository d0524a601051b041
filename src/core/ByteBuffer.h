// The one byte-buffer type that crosses subsystems: a Boost shared pointer to a
// vector of unsigned bytes.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace Quelix {

typedef std::vector<uint8_t> ByteVector;
typedef boost::shared_ptr<ByteVector> ByteVectorPtr;

}  // namespace Quelix
