#pragma once
// The program's UTF-8 codec lives in murmur_base (the libraries below src/ need it too).
#include "murmur_base/utf8.hpp"

namespace murmurline::core {

using murmur::base::lossy_utf8;
using murmur::base::valid_utf8;

}  // namespace murmurline::core
