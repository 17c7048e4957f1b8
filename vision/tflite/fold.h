// Load-time constant folding: float16 to float32 (DEQUANTIZE) and sparse to
// dense weights (DENSIFY).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vision/tflite/model.h"

namespace vision::tflite {

float half_to_float(uint16_t h);

// The dense contents (elements of `elem_size` bytes, row-major in
// tensor.shape) of a sparse constant tensor. Throws ModelError naming the
// tensor on any inconsistency of its sparsity description.
std::vector<uint8_t> densify(const TensorDef& tensor, size_t elem_size,
                             const std::string& model_label);

}  // namespace vision::tflite
