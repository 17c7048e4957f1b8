// The name and shape of a model input or output.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One step of a profile: the operator (with its shapes and kernel), the mean
// milliseconds of one run, its multiply-adds.
struct StepProfile {
  std::string label;
  double ms = 0;
  uint64_t macs = 0;
};

}  // namespace vision::tflite
