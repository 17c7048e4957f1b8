// Internals shared by graph.cpp (folding, memory plan, execution) and
// ops.cpp (one builder per operator).
#pragma once

#include <xnnpack.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vision/tflite/graph.h"
#include "vision/tflite/model.h"

namespace vision::tflite {

using Shape = std::vector<int>;
std::string shape_text(const Shape& s);
size_t shape_count(const Shape& s);

struct Graph::Tensor {
  const TensorDef* def = nullptr;
  Shape shape;
  enum Kind { Unset, Const, Activation, Input } kind = Unset;
  int type = 0;     // TensorType of the values below
  FloatBuffer f32;  // constant float32 values
  // Constant values of other types (read while loading only): a view of the
  // file, or the folded result held in `raw`.
  std::vector<uint8_t> raw;
  const uint8_t* view = nullptr;
  size_t view_size = 0;
  const uint8_t* bytes() const { return raw.empty() ? view : raw.data(); }
  size_t byte_size() const { return raw.empty() ? view_size : raw.size(); }
  float* data = nullptr;      // where the values live at run time
  int first = -1, last = -1;  // producing and last consuming step
  bool graph_output = false;
  bool needed_after_load = false;  // read by a step that keeps the pointer
};

struct Graph::Step {
  std::string label;
  virtual ~Step() = default;
  virtual void prepare(pthreadpool_t) {}
  virtual void run(pthreadpool_t pool) = 0;
};

// The operator builders' view of the graph under construction.
struct Graph::Builder {
  Graph& g;
  const ModelDef& m;
  const OperatorDef* op = nullptr;  // the operator being built

  // Rewrites found before building: a RELU / RELU6 folded into the operator
  // that feeds it, a zero PAD of the spatial dims folded into the
  // convolution it feeds.
  struct Fusion {
    bool dropped = false;      // folded into another operator
    int activation = -1;       // extra output clamp (Activation enum)
    int output = -1;           // writes this tensor instead of its output 0
    int input = -1;            // reads this tensor instead of its input 0
    std::array<int, 4> pad{};  // top, bottom, left, right added before input 0
  };
  std::vector<Fusion> fusion;
  void plan_fusions();
  const Fusion& fused() const { return fusion[static_cast<size_t>(op->index)]; }

  [[noreturn]] void fail(const std::string& what) const;
  Tensor& t(int id) { return *g._tensors[static_cast<size_t>(id)]; }

  // Input k: the tensor id (throws if absent unless optional).
  int in(size_t k, bool optional = false) const;
  int out(size_t k) const;
  void need_io(size_t min_in, size_t max_in, size_t outs) const;

  // A float32 input (activation or constant); marks it read by this step.
  Tensor& fin(size_t k);
  // A constant float32 input that an XNNPACK operator packs (read once at load).
  Tensor* packed_const(size_t k, bool optional = false);  // null when absent
  // A constant integer input (INT32 or INT64), read at load.
  std::vector<int64_t> ints(size_t k);
  // The output tensor k; checks it is float32 and has `shape`.
  Tensor& fout(size_t k, const Shape& shape);
  // The option table of the expected type (an invalid table when absent).
  fb::Table options(int expected_type) const;
  // Output range of a fused activation.
  std::pair<float, float> activation(int act) const;
  void xnn_check(xnn_status s, const char* what) const;

  // Adds a step run as a plain function (optionally given the thread pool).
  void add_fn(std::function<void()> fn);
  void add_pooled(std::function<void(pthreadpool_t)> fn);
  // Adds an XNNPACK operator step: `create` makes it, `setup` binds the
  // pointers (called after the memory plan).
  void add_xnn(std::function<xnn_status(xnn_operator_t*)> create,
               std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup);
  std::string step_label();  // operator and shapes, for profiles
  float* ptr(int id) { return t(id).data; }

  void build();  // builds the current operator
  int step_index() const { return static_cast<int>(g._steps.size()); }
};

}  // namespace vision::tflite
