// The name and shape of a model input or output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vision::tflite {

struct TensorInfo {
  std::string name;
  std::vector<int> shape;
  size_t element_count() const {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    return n;
  }
};

}  // namespace vision::tflite
