// What the operator builders (ops_*.cpp) work with: the tensors and steps of
// the executable form under construction, and the checks every builder makes
// on an operator's tensors and options.
#pragma once

#include <xnnpack.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vision/tflite/float_buffer.h"
#include "vision/tflite/model.h"
#include "vision/tflite/options.h"

typedef struct pthreadpool* pthreadpool_t;

namespace vision::tflite {

inline constexpr int kF32 = static_cast<int>(schema::TensorType::FLOAT32);
inline constexpr int kF16 = static_cast<int>(schema::TensorType::FLOAT16);

using Shape = std::vector<int>;
std::string shape_text(const Shape& s);
size_t shape_count(const Shape& s);

struct Tensor {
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
  // An inner tensor of a region run by bands on the pool: each thread keeps
  // a band's rows of it in a buffer of its own, found by this slot
  // (row_at). -1: none.
  int band_slot = -1;
  // Stored channel-major (layout.h): one batch as planes, channel c's
  // H x W values from c * kernels::channel_plane(H * W) on. `shape` stays
  // NHWC.
  bool channel_major = false;
};

struct Step {
  std::string label;
  std::vector<int> reads, writes;  // the activations it reads and the tensors it writes
  uint64_t macs = 0;               // multiply-adds of one run (convolutions, products)
  // Row-wise steps (our kernels, our element-wise operators) also run on a
  // range of output rows (batch x height, `row_pixels` pixels each), so that
  // neighbours over the same rows share one parallel loop over bands of
  // rows (graph.cpp). A `halo` step reads other rows of its input than the
  // ones it writes (a window), so it can only open such a loop.
  size_t rows = 0;  // 0: not row-wise
  size_t row_pixels = 0;
  bool halo = false;
  // Whether its kernels go two rows at a time (the AVX-512 ones): bands of
  // an even number of rows then keep such a block inside one band.
  bool row_pairs = true;
  // Where known, the rows of its input a halo step reads (one activation
  // input, batch 1): output row r reads input rows r * stride - before to
  // r * stride - before + extent. `stride` 0: not known, any row.
  struct Window {
    size_t stride = 0;
    size_t before = 0, extent = 0;
  } window;
  // Reads or writes channel-major tensors (layout.h): a band of rows is a
  // piece of every plane there, so one thread runs its region over the
  // whole picture at once (graph.cpp).
  bool planes = false;
  // Runs a parallel loop of its own when given the pool (XNNPACK's).
  bool pooled = false;
  // Finds the rows of the activations it reads and writes by row_at as it
  // runs (the own 1x1 and depthwise row steps).
  bool band_io = false;
  // An own 1x1 convolution that can also add a residual (an ADD of the same
  // shape that reads its output alone) before it stores: set by the ADD's
  // builder, which then adds no step of its own.
  struct Residual {
    const Tensor* add = nullptr;  // null: none
    Tensor* out = nullptr;        // where the convolution writes
    float lo = 0, hi = 0;
    int channels = 0;               // of `add` a pixel; 0: those of the output
    const Tensor* prelu = nullptr;  // the slopes of a PRELU after the ADD, or null
    // Whether the step can add a tensor of fewer channels and apply a PRELU
    // (the 1x1 convolution can; the resize adds a same-shape tensor only).
    bool short_and_prelu = true;
  };
  std::shared_ptr<Residual> residual;
  std::function<void(size_t first, size_t end)> run_rows;
  // Where it can also compute a part of its output channels (see
  // kernels::kChannelChunk): how many it writes and the function for rows
  // [first, end), channels [c0, c1). On a small picture the threads share
  // its work by channels as well as by rows.
  int channels = 0;  // 0: rows only
  std::function<void(size_t first, size_t end, int c0, int c1)> run_part;
  virtual ~Step() = default;
  // Called once after the memory plan, when every tensor has its pointer.
  virtual void prepare(pthreadpool_t) {}
  virtual void run(pthreadpool_t pool) = 0;
};

// A rewrite found before building (fusion.h): a RELU / RELU6 folded into the
// operator that feeds it, a zero PAD of the spatial dims folded into the
// convolution it feeds.
struct Fusion {
  bool dropped = false;        // folded into another operator
  int activation = -1;         // extra output clamp (Activation enum)
  int output = -1;             // writes this tensor instead of its output 0
  int input = -1;              // reads this tensor instead of its input 0
  std::array<int, 4> pad{};    // top, bottom, left, right added before input 0
  std::array<bool, 2> sole{};  // input k has this operator as its one reader
  // A zero PAD of the last dimension folded into the ADD that reads it:
  // input 1 is read as this tensor (input 0 as `input`), and input k has
  // `short_channels[k]` last channels fewer, read as zeros.
  int input1 = -1;
  std::array<int, 2> short_channels{};
};

// Runs fn(first, end) over bands of rows [0, rows) of `row_pixels` pixels
// each on the pool (or inline): about eight bands per thread, but at least
// kMinBandPixels pixels a band while every thread still gets one, with one
// thread as well (a 1x1 tile or a depthwise block row is then mostly full,
// and the weights are read once per band), of an even number of rows where
// a band has more than one and every thread still gets one (two-row kernel
// blocks then never straddle two bands); on a pool, of fewer rows where
// that shares the bands out more evenly among the threads. Without
// `row_pairs` (no kernel goes two rows at a time), of any number of rows
// that shares them out more evenly.
inline constexpr size_t kMinBandPixels = 64;
void run_in_bands(pthreadpool_t pool, size_t rows, size_t row_pixels,
                  const std::function<void(size_t, size_t)>& fn, bool row_pairs = true);
// The rows of one of those bands for a pool of `threads` threads.
size_t band_rows(size_t threads, size_t rows, size_t row_pixels, bool row_pairs = true);

// Where the calling thread finds row r (of all batches) of NHWC activation
// `t` as a step runs: for an inner tensor of a region run by bands of rows
// on the pool (one that only steps of the region read, on the rows they
// write), in the thread's own buffer of one band, which stays in its caches
// and is never written over by another thread; else in t->data.
float* row_at(const Tensor* t, size_t r);
// The values of one such row (width x channels).
size_t row_floats(const Tensor& t);
// Where the calling thread keeps each slot's band while it runs the band
// from row r0 (null: nowhere, every tensor in t->data).
void set_band_buffers(float* const* places, size_t r0 = 0);
// Those places for the scope of one band.
struct BandBuffers {
  BandBuffers(float* const* places, size_t r0) { set_band_buffers(places, r0); }
  ~BandBuffers() { set_band_buffers(nullptr); }
  BandBuffers(const BandBuffers&) = delete;
  BandBuffers& operator=(const BandBuffers&) = delete;
};

// The executable form under construction: what the builders add to.
struct Program {
  explicit Program(const std::string& label) : budget(label) {}
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<std::unique_ptr<Step>> steps;
  MemoryBudget budget;
  // Copies of activations in the other layout (layout.h), by tensor and
  // the layout of the copy (true: channel-major).
  std::map<std::pair<int, bool>, int> copies;
};

// One operator's builder context.
struct Builder {
  Program& g;
  const ModelDef& m;
  const std::vector<Fusion>& fusion;
  Kernels kernels;  // never Kernels::automatic: resolved for this CPU
  const OperatorDef* op = nullptr;
  // What the operator's next step reads and writes, as fin() and fout() find it.
  std::vector<int> step_reads, step_writes;
  // The operator runs on channel-major tensors (layout.h): its activation
  // inputs are such (in() gives the copies made for it) and so is its
  // output.
  bool channel_major = false;
  // Inputs read as a copy in the other layout: {tensor, copy}.
  std::vector<std::pair<int, int>> copied_inputs;

  const Fusion& fused() const { return fusion[static_cast<size_t>(op->index)]; }

  [[noreturn]] void fail(const std::string& what) const;
  Tensor& t(int id) { return *g.tensors[static_cast<size_t>(id)]; }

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

  // Memory counted against the model's budget; a refusal names the operator.
  FloatBuffer alloc(size_t count, const std::string& what) {
    return g.budget.alloc(count, op->label() + ": " + what);
  }
  void charge(size_t bytes, const std::string& what) {
    g.budget.charge(bytes, op->label() + ": " + what);
  }

  // Adds a step run as a plain function (optionally given the thread pool).
  void add_fn(std::function<void()> fn);
  void add_pooled(std::function<void(pthreadpool_t)> fn);
  // Adds a row-wise step (see Step) run as fn(first row, end row).
  void add_rows(size_t rows, size_t row_pixels, bool halo, std::function<void(size_t, size_t)> fn);
  // Adds an XNNPACK operator step: `create` makes it, `setup` binds the
  // pointers (called after the memory plan). The builder charges the
  // operator's own memory (packed weights, indirection tables) first.
  void add_xnn(std::function<xnn_status(xnn_operator_t*)> create,
               std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup);
  std::string step_label();  // operator and shapes, for profiles
  Step& last_step() { return *g.steps.back(); }
  int step_index() const { return static_cast<int>(g.steps.size()); }
};

}  // namespace vision::tflite
