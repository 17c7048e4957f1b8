// The executable form of a model: constants folded to float32, one memory
// arena planned at load, one step per operator (XNNPACK operator or plain
// C++ kernel), all set up once so invoke() only runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vision/tflite/interpreter.h"

typedef struct pthreadpool* pthreadpool_t;

namespace vision::tflite {

struct ModelDef;

// 64-byte aligned float storage with slack after the end (XNNPACK kernels
// may read a few bytes past their inputs).
class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(size_t count);
  float* data() const { return _data.get(); }
  size_t size() const { return _count; }
  bool empty() const { return !_data; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> _data;
  size_t _count = 0;
};

class Graph {
 public:
  struct Step;
  // Builds the graph; `model` must stay alive for the call only.
  Graph(const ModelDef& model, int num_threads);
  ~Graph();

  const std::string& label() const { return _label; }
  std::vector<TensorInfo> inputs, outputs;
  std::vector<float*> input_ptrs, output_ptrs;
  size_t arena_bytes() const { return _arena.size() * sizeof(float); }

  void invoke();
  // Runs the graph `runs` times; the mean milliseconds of each step.
  std::vector<std::pair<std::string, double>> profile(int runs);

  // Float storage counted against kMaxModelBytes (throws past it).
  FloatBuffer alloc(size_t count, const std::string& what);
  void charge(size_t bytes, const std::string& what);

  // Internal state shared with the operator builders (graph.cpp).
  struct Tensor;
  struct Builder;

 private:
  std::string _label;
  size_t _charged = 0;  // bytes counted by charge()
  struct PoolDeleter {
    void operator()(pthreadpool_t pool) const;
  };
  // Declared first: destroyed after the steps that use it, and also when the
  // constructor throws.
  std::unique_ptr<struct pthreadpool, PoolDeleter> _pool_owner;
  pthreadpool_t _pool = nullptr;
  FloatBuffer _arena;
  std::vector<FloatBuffer> _io;
  std::vector<std::unique_ptr<Tensor>> _tensors;
  std::vector<std::unique_ptr<Step>> _steps;
};

}  // namespace vision::tflite
