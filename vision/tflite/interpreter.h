// A TFLite model executor: reads a .tflite FlatBuffer, folds constant weights
// to float32 at load, and runs the graph in NHWC float32 on XNNPACK operators
// (heavy kernels) and plain C++ (the rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vision::tflite {

// Every load or run failure: the message names the model, and the operator,
// tensor or byte offset at fault.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TensorInfo {
  std::string name;
  std::vector<int> shape;
  size_t element_count() const;
};

class Graph;

class Interpreter {
 public:
  // num_threads: size of the pthreadpool used by this instance (1 = no pool).
  static std::unique_ptr<Interpreter> from_file(const std::string& path, int num_threads = 1);
  static std::unique_ptr<Interpreter> from_buffer(std::vector<uint8_t> bytes, int num_threads = 1,
                                                  const std::string& label = "<buffer>");

  size_t input_count() const;
  size_t output_count() const;
  const TensorInfo& input_info(size_t i) const;
  const TensorInfo& output_info(size_t i) const;
  int input_index(const std::string& name) const;   // -1 if absent
  int output_index(const std::string& name) const;  // -1 if absent

  float* input_data(size_t i);               // float32, row-major NHWC, element_count() values
  const float* output_data(size_t i) const;  // valid until the next invoke()
  void invoke();                             // throws ModelError on failure

  // Developer aid: runs `runs` inferences and returns the mean milliseconds
  // (CPU time of the calling thread) of each step, labelled with the operator.
  std::vector<std::pair<std::string, double>> profile(int runs);

  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

 private:
  explicit Interpreter(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> _graph;
};

}  // namespace vision::tflite
