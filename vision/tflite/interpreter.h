// A TFLite model executor: reads a .tflite FlatBuffer, folds constant weights
// to float32 at load, and runs the graph in NHWC float32 on XNNPACK operators
// (heavy kernels) and plain C++ (the rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vision/tflite/model_error.h"
#include "vision/tflite/options.h"
#include "vision/tflite/tensor_info.h"

namespace vision::tflite {

class Graph;

class Interpreter {
 public:
  static std::unique_ptr<Interpreter> from_file(const std::string& path,
                                                const InterpreterOptions& options);
  static std::unique_ptr<Interpreter> from_buffer(std::vector<uint8_t> bytes,
                                                  const InterpreterOptions& options,
                                                  const std::string& label = "<buffer>");
  // The same with the default kernels and `num_threads` threads (1 = no pool).
  static std::unique_ptr<Interpreter> from_file(const std::string& path, int num_threads = 1);
  static std::unique_ptr<Interpreter> from_buffer(std::vector<uint8_t> bytes, int num_threads = 1,
                                                  const std::string& label = "<buffer>");

  size_t input_count() const;
  size_t output_count() const;
  const TensorInfo& input_info(size_t i) const;
  const TensorInfo& output_info(size_t i) const;
  int input_index(const std::string& name) const;   // -1 if absent
  int output_index(const std::string& name) const;  // -1 if absent

  // From now on invoke() computes only these outputs (indices), and only the
  // operators they need; the others keep the values of the last run that
  // computed them. Cheap: nothing is reloaded or re-planned. All outputs at
  // first.
  void select_outputs(const std::vector<size_t>& outputs);

  float* input_data(size_t i);               // float32, row-major NHWC, element_count() values
  const float* output_data(size_t i) const;  // valid until the next invoke()
  void invoke();                             // throws ModelError on failure

  // How many threads the following runs may take (the caller's share of the
  // cores now): 1 runs on the calling thread alone, without waking the pool;
  // n > 1 lets at most n of the pool's threads take part in its loops of
  // phases (an XNNPACK step that runs a loop of its own still takes the
  // whole pool); 0 or the pool's size or more: all of them. The outputs are
  // the same bits whatever the count. On a pool each run also goes on the
  // calling thread alone where its recent runs found that faster
  // (InterpreterOptions::adapt_to_load).
  void set_max_threads(int n);
  // Threads the last invoke() let take part (1: the calling thread alone).
  int last_run_threads() const;

  // Developer aid: runs `runs` inferences and returns the mean milliseconds
  // (CPU time of the calling thread) of each step, labelled with the operator.
  std::vector<StepProfile> profile(int runs);
  // Developer aid: the same as invoke() runs it, region by region (a region:
  // the steps one parallel loop runs), median wall-clock milliseconds.
  std::vector<StepProfile> profile_regions(int runs);
  // Developer aid: bytes of the activation arena, and everything the model's
  // memory budget counted while loading.
  size_t arena_bytes() const;
  size_t charged_bytes() const;
  // Developer aid: multiply-adds one invoke() of the selected outputs does,
  // and the steps or groups of steps it runs one after another (each at most
  // one parallel loop).
  uint64_t macs() const;
  size_t region_count() const;
  // Developer aid: the inner tensors of regions run by bands of rows on the
  // pool that each thread keeps a band of in a buffer of its own (none on
  // one thread, or with InterpreterOptions::band_buffers off).
  size_t buffered_inner_tensors() const;

  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

 private:
  explicit Interpreter(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> _graph;
};

}  // namespace vision::tflite
