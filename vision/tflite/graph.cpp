#include "vision/tflite/graph.h"

#include <pthreadpool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vision/tflite/fold.h"
#include "vision/tflite/graph_internal.h"

namespace vision::tflite {

namespace s = schema;

std::string shape_text(const Shape& sh) {
  std::string out = "[";
  for (size_t i = 0; i < sh.size(); ++i) out += (i ? "," : "") + std::to_string(sh[i]);
  return out + "]";
}

size_t shape_count(const Shape& sh) {
  size_t n = 1;
  for (int d : sh) n *= static_cast<size_t>(d);
  return n;
}

// --- FloatBuffer ---

namespace {
constexpr size_t kAlign = 64;
constexpr size_t kSlackFloats = 16;  // >= XNN_EXTRA_BYTES

size_t padded_floats(size_t count) {
  size_t n = count + kSlackFloats;
  return (n + kAlign / sizeof(float) - 1) / (kAlign / sizeof(float)) * (kAlign / sizeof(float));
}
}  // namespace

FloatBuffer::FloatBuffer(size_t count) : _count(count) {
  size_t bytes = padded_floats(count) * sizeof(float);
  void* p = std::aligned_alloc(kAlign, bytes);
  if (!p) throw ModelError("out of memory allocating " + std::to_string(bytes) + " bytes");
  std::memset(p, 0, bytes);
  _data.reset(static_cast<float*>(p));
}

void FloatBuffer::Free::operator()(float* p) const { std::free(p); }

// --- Builder helpers ---

void Graph::Builder::fail(const std::string& what) const {
  throw ModelError(m.label() + ": " + op->label() + ": " + what);
}

int Graph::Builder::in(size_t k, bool optional) const {
  if (k >= op->inputs.size() || op->inputs[k] < 0) {
    if (optional) return -1;
    fail("input " + std::to_string(k) + " is missing");
  }
  if (k == 0 && fused().input >= 0) return fused().input;
  return op->inputs[k];
}

int Graph::Builder::out(size_t k) const {
  if (k >= op->outputs.size()) fail("output " + std::to_string(k) + " is missing");
  if (k == 0 && fused().output >= 0) return fused().output;
  return op->outputs[k];
}

void Graph::Builder::plan_fusions() {
  fusion.assign(m.ops.size(), Fusion());
  // Readers of each tensor (graph outputs count as readers).
  std::vector<int> readers(m.tensors.size(), 0), reader_op(m.tensors.size(), -1);
  for (const OperatorDef& o : m.ops) {
    for (int id : o.inputs) {
      if (id < 0) continue;
      ++readers[static_cast<size_t>(id)];
      reader_op[static_cast<size_t>(id)] = o.index;
    }
  }
  for (int id : m.outputs) readers[static_cast<size_t>(id)] += 2;
  auto sole_reader = [&](const OperatorDef& o) -> const OperatorDef* {
    if (o.outputs.size() != 1) return nullptr;
    size_t id = static_cast<size_t>(o.outputs[0]);
    if (readers[id] != 1 || t(o.outputs[0]).kind != Tensor::Unset) return nullptr;
    const OperatorDef& r = m.ops[static_cast<size_t>(reader_op[id])];
    if (r.index <= o.index || r.inputs.empty() || r.inputs[0] != o.outputs[0]) return nullptr;
    return &r;
  };
  for (const OperatorDef& o : m.ops) {
    const OperatorDef* r = sole_reader(o);
    if (!r) continue;
    switch (o.code) {
      case s::CONV_2D:
      case s::DEPTHWISE_CONV_2D:
      case s::FULLY_CONNECTED:
      case s::ADD:
      case s::SUB:
      case s::MUL:
      case s::DIV:
      case s::MAX_POOL_2D:
      case s::AVERAGE_POOL_2D:
      case s::CONCATENATION:
        if ((r->code == s::RELU || r->code == s::RELU6) && r->inputs.size() == 1 &&
            r->outputs.size() == 1 && fusion[static_cast<size_t>(o.index)].activation < 0) {
          fusion[static_cast<size_t>(o.index)].activation =
              r->code == s::RELU ? s::ACT_RELU : s::ACT_RELU6;
          fusion[static_cast<size_t>(o.index)].output = r->outputs[0];
          fusion[static_cast<size_t>(r->index)].dropped = true;
        }
        break;
      case s::PAD: {
        if ((r->code != s::CONV_2D && r->code != s::DEPTHWISE_CONV_2D)) break;
        if (o.inputs.size() != 2 || o.inputs[1] < 0 || o.inputs[0] < 0) break;
        const Tensor& x = t(o.inputs[0]);
        const Tensor& p = t(o.inputs[1]);
        if (x.shape.size() != 4 || p.kind != Tensor::Const ||
            p.type != static_cast<int>(s::TensorType::INT32) || p.byte_size() != 32) {
          break;
        }
        int32_t v[8];
        std::memcpy(v, p.bytes(), 32);
        bool spatial_only = v[0] == 0 && v[1] == 0 && v[6] == 0 && v[7] == 0;
        bool sane = true;
        for (int k = 2; k < 6; ++k) sane = sane && v[k] >= 0 && v[k] <= 64;
        if (!spatial_only || !sane) break;
        Fusion& c = fusion[static_cast<size_t>(r->index)];
        c.input = o.inputs[0];
        c.pad = {v[2], v[3], v[4], v[5]};
        fusion[static_cast<size_t>(o.index)].dropped = true;
        break;
      }
      default:
        break;
    }
  }
}

void Graph::Builder::need_io(size_t min_in, size_t max_in, size_t outs) const {
  size_t n = op->inputs.size();
  if (n < min_in || n > max_in) {
    fail("has " + std::to_string(n) + " inputs, expected " + std::to_string(min_in) +
         (max_in != min_in ? ".." + std::to_string(max_in) : ""));
  }
  if (op->outputs.size() != outs) {
    fail("has " + std::to_string(op->outputs.size()) + " outputs, expected " +
         std::to_string(outs));
  }
}

Graph::Tensor& Graph::Builder::fin(size_t k) {
  Tensor& x = t(in(k));
  const std::string lbl = x.def->label();
  if (x.kind == Tensor::Unset) fail("reads " + lbl + " before any operator writes it");
  if (x.type != static_cast<int>(s::TensorType::FLOAT32)) {
    fail(lbl + " has type " + s::type_name(x.type) + ", which we do not run");
  }
  if (shape_count(x.shape) == 0) fail(lbl + " is empty, which we do not run");
  if (x.kind == Tensor::Const) x.needed_after_load = true;
  x.last = std::max(x.last, step_index());
  return x;
}

Graph::Tensor* Graph::Builder::packed_const(size_t k, bool optional) {
  int id = in(k, optional);
  if (id < 0) return nullptr;
  Tensor& x = t(id);
  if (x.kind != Tensor::Const) fail(x.def->label() + " must be a constant");
  if (x.type != static_cast<int>(s::TensorType::FLOAT32)) {
    fail(x.def->label() + " has type " + s::type_name(x.type) + ", which we do not run");
  }
  if (shape_count(x.shape) == 0) fail(x.def->label() + " is empty, which we do not run");
  x.last = std::max(x.last, step_index());
  return &x;
}

std::vector<int64_t> Graph::Builder::ints(size_t k) {
  Tensor& x = t(in(k));
  if (x.kind != Tensor::Const) fail(x.def->label() + " must be a constant");
  size_t n = shape_count(x.shape);
  std::vector<int64_t> v(n);
  if (x.type == static_cast<int>(s::TensorType::INT32) && x.byte_size() == n * 4) {
    for (size_t i = 0; i < n; ++i) {
      int32_t e;
      std::memcpy(&e, x.bytes() + 4 * i, 4);
      v[i] = e;
    }
  } else if (x.type == static_cast<int>(s::TensorType::INT64) && x.byte_size() == n * 8) {
    std::memcpy(v.data(), x.bytes(), n * 8);
  } else {
    fail(x.def->label() + " must be an INT32 or INT64 constant of " + std::to_string(n) +
         " values (it is " + s::type_name(x.type) + ", " + std::to_string(x.byte_size()) +
         " bytes)");
  }
  return v;
}

Graph::Tensor& Graph::Builder::fout(size_t k, const Shape& shape) {
  Tensor& x = t(out(k));
  const std::string lbl = x.def->label();
  if (x.kind != Tensor::Unset) fail("writes " + lbl + ", which already has values");
  if (x.type != static_cast<int>(s::TensorType::FLOAT32) || x.def->quantized) {
    fail("output " + lbl + " has type " + s::type_name(x.type) +
         (x.def->quantized ? " (quantised)" : "") + ", which we do not run");
  }
  if (x.def->is_variable) fail("output " + lbl + " is a variable tensor, which we do not run");
  if (x.shape != shape) {
    fail("output " + lbl + " has shape " + shape_text(x.shape) + ", expected " + shape_text(shape));
  }
  if (shape_count(x.shape) == 0) fail("output " + lbl + " is empty, which we do not run");
  x.kind = Tensor::Activation;
  x.first = x.last = step_index();
  return x;
}

fb::Table Graph::Builder::options(int expected_type) const {
  if (op->options_type == 0) return fb::Table();
  if (op->options_type != expected_type) {
    fail("has option table type " + std::to_string(op->options_type) + ", expected " +
         std::to_string(expected_type));
  }
  if (!op->options.valid()) fail("option table is missing");
  return op->options;
}

std::pair<float, float> Graph::Builder::activation(int act) const {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::pair<float, float> r;
  switch (act) {
    case s::ACT_NONE:
      r = {-inf, inf};
      break;
    case s::ACT_RELU:
      r = {0.0f, inf};
      break;
    case s::ACT_RELU_N1_TO_1:
      r = {-1.0f, 1.0f};
      break;
    case s::ACT_RELU6:
      r = {0.0f, 6.0f};
      break;
    default:
      fail("fused activation " + s::activation_name(act) + " is not one we run");
  }
  // A following RELU / RELU6 folded into this operator (every range holds 0).
  if (fused().activation == s::ACT_RELU) r.first = std::max(r.first, 0.0f);
  if (fused().activation == s::ACT_RELU6) r = {std::max(r.first, 0.0f), std::min(r.second, 6.0f)};
  return r;
}

void Graph::Builder::xnn_check(xnn_status st, const char* what) const {
  if (st != xnn_status_success) {
    fail(std::string("XNNPACK ") + what + " failed (status " + std::to_string(st) + ")");
  }
}

namespace {

struct FnStep : Graph::Step {
  std::function<void()> fn;
  void run(pthreadpool_t) override { fn(); }
};

struct PooledStep : Graph::Step {
  std::function<void(pthreadpool_t)> fn;
  void run(pthreadpool_t pool) override { fn(pool); }
};

struct XnnStep : Graph::Step {
  xnn_operator_t op = nullptr;
  std::function<xnn_status(xnn_operator_t*)> create;
  std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup;
  std::string model_label;
  ~XnnStep() override {
    if (op) xnn_delete_operator(op);
  }
  void check(xnn_status st, const char* what) const {
    if (st != xnn_status_success) {
      throw ModelError(model_label + ": " + label + ": XNNPACK " + what + " failed (status " +
                       std::to_string(st) + ")");
    }
  }
  void prepare(pthreadpool_t pool) override {
    check(create(&op), "operator creation");
    check(setup(op, pool), "operator setup");
    create = nullptr;
  }
  void run(pthreadpool_t pool) override { check(xnn_run_operator(op, pool), "run"); }
};

}  // namespace

std::string Graph::Builder::step_label() {
  std::string l = op->label() + ":";
  for (int id : op->inputs) {
    if (id >= 0 && t(id).kind != Tensor::Const) l += " " + shape_text(t(id).shape);
  }
  return l + " -> " + shape_text(t(op->outputs.at(0)).shape);
}

void Graph::Builder::add_fn(std::function<void()> fn) {
  auto st = std::make_unique<FnStep>();
  st->label = step_label();
  st->fn = std::move(fn);
  g._steps.push_back(std::move(st));
}

void Graph::Builder::add_pooled(std::function<void(pthreadpool_t)> fn) {
  auto st = std::make_unique<PooledStep>();
  st->label = step_label();
  st->fn = std::move(fn);
  g._steps.push_back(std::move(st));
}

void Graph::Builder::add_xnn(std::function<xnn_status(xnn_operator_t*)> create,
                             std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup) {
  auto st = std::make_unique<XnnStep>();
  st->label = step_label();
  st->model_label = m.label();
  st->create = std::move(create);
  st->setup = std::move(setup);
  g._steps.push_back(std::move(st));
}

// --- Graph ---

namespace {

void init_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK failed to initialise (status " + std::to_string(status) + ")");
  }
}

// Offsets (in floats) of the activation tensors in one arena: greedy by
// size, each placed at the lowest offset free during its whole lifetime.
size_t plan_memory(std::vector<Graph::Tensor*>& ts, std::vector<size_t>& offsets) {
  std::vector<size_t> order(ts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<size_t> sizes(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) sizes[i] = padded_floats(shape_count(ts[i]->shape));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  offsets.assign(ts.size(), 0);
  std::vector<size_t> placed;
  size_t total = 0;
  for (size_t i : order) {
    std::vector<std::pair<size_t, size_t>> busy;  // [begin, end) in floats
    for (size_t j : placed) {
      if (ts[j]->first <= ts[i]->last && ts[i]->first <= ts[j]->last) {
        busy.emplace_back(offsets[j], offsets[j] + sizes[j]);
      }
    }
    std::sort(busy.begin(), busy.end());
    size_t at = 0;
    for (auto& [b, e] : busy) {
      if (at + sizes[i] <= b) break;
      at = std::max(at, e);
    }
    offsets[i] = at;
    total = std::max(total, at + sizes[i]);
    placed.push_back(i);
  }
  return total;
}

}  // namespace

void Graph::charge(size_t bytes, const std::string& what) {
  if (bytes > kMaxModelBytes - _charged) {
    throw ModelError(_label + ": " + what + " would take the model past the " +
                     std::to_string(kMaxModelBytes) + " bytes it may use");
  }
  _charged += bytes;
}

FloatBuffer Graph::alloc(size_t count, const std::string& what) {
  charge(padded_floats(count) * sizeof(float), what);
  return FloatBuffer(count);
}

Graph::Graph(const ModelDef& m, int num_threads) : _label(m.label()) {
  init_xnnpack();
  if (num_threads < 1) throw ModelError(_label + ": num_threads must be at least 1");
  if (num_threads > 1) {
    _pool_owner.reset(pthreadpool_create(static_cast<size_t>(num_threads)));
    _pool = _pool_owner.get();
    if (!_pool) throw ModelError(_label + ": cannot create a thread pool");
  }

  // Tensors and their constant contents.
  _tensors.reserve(m.tensors.size());
  for (const TensorDef& d : m.tensors) {
    auto x = std::make_unique<Tensor>();
    x->def = &d;
    x->shape = d.shape;
    x->type = d.type;
    if (d.data) {
      x->kind = Tensor::Const;
      if (d.type == static_cast<int>(s::TensorType::FLOAT32) && !d.sparse && !d.quantized) {
        size_t n = shape_count(d.shape);
        if (d.data_size != n * sizeof(float)) {
          throw ModelError(_label + ": byte offset " + std::to_string(d.data_offset) + ": " +
                           d.label() + " holds " + std::to_string(d.data_size) +
                           " bytes, its shape " + shape_text(d.shape) + " needs " +
                           std::to_string(n * sizeof(float)));
        }
        x->f32 = alloc(n, d.label());
        std::memcpy(x->f32.data(), d.data, d.data_size);
      } else {
        x->view = d.data;  // the file outlives the load
        x->view_size = d.data_size;
      }
    }
    _tensors.push_back(std::move(x));
  }
  for (int id : m.inputs) {
    Tensor& x = *_tensors[static_cast<size_t>(id)];
    const std::string lbl = x.def->label();
    if (x.kind != Tensor::Unset) throw ModelError(_label + ": input " + lbl + " is a constant");
    if (x.type != static_cast<int>(s::TensorType::FLOAT32) || x.def->quantized) {
      throw ModelError(_label + ": input " + lbl + " has type " + s::type_name(x.type) +
                       ", which we do not run");
    }
    x.kind = Tensor::Input;
    x.first = -1;
  }

  // One step per operator (constant folding makes none).
  Builder b{*this, m, nullptr, {}};
  b.plan_fusions();
  for (const OperatorDef& op : m.ops) {
    b.op = &op;
    if (!b.fused().dropped) b.build();
  }

  // Graph outputs.
  for (int id : m.outputs) {
    Tensor& x = *_tensors[static_cast<size_t>(id)];
    if (x.kind == Tensor::Unset) {
      throw ModelError(_label + ": output " + x.def->label() + " is written by no operator");
    }
    if (x.type != static_cast<int>(s::TensorType::FLOAT32)) {
      throw ModelError(_label + ": output " + x.def->label() + " has type " + s::type_name(x.type) +
                       ", which we do not run");
    }
    x.graph_output = true;
  }

  // Memory: inputs and outputs get buffers of their own (they stay valid
  // between calls); every other activation shares the arena.
  auto own_buffer = [&](Tensor& x) {
    if (x.data) return;
    _io.push_back(alloc(shape_count(x.shape), x.def->label()));
    if (x.kind == Tensor::Const) std::memcpy(_io.back().data(), x.f32.data(), x.f32.size() * 4);
    x.data = _io.back().data();
  };
  for (int id : m.inputs) own_buffer(*_tensors[static_cast<size_t>(id)]);
  std::vector<float*> out_ptrs;
  for (int id : m.outputs) {
    Tensor& x = *_tensors[static_cast<size_t>(id)];
    if (x.kind == Tensor::Input) {
      // An input passed straight through: copy it at the end of invoke().
      _io.push_back(alloc(shape_count(x.shape), x.def->label()));
      float* dst = _io.back().data();
      const float* src = x.data;
      size_t n = shape_count(x.shape);
      auto st = std::make_unique<FnStep>();
      st->label = "copy of " + x.def->label();
      st->fn = [dst, src, n] { std::memcpy(dst, src, n * sizeof(float)); };
      _steps.push_back(std::move(st));
      out_ptrs.push_back(dst);
      continue;
    }
    if (x.kind == Tensor::Const) {
      if (x.f32.empty()) {
        throw ModelError(_label + ": output " + x.def->label() +
                         " is a constant without float32 values");
      }
      x.needed_after_load = true;
    }
    own_buffer(x);
    out_ptrs.push_back(x.data);
  }
  std::vector<Tensor*> acts;
  for (auto& x : _tensors) {
    if (x->kind == Tensor::Activation && !x->data) acts.push_back(x.get());
    if (x->kind == Tensor::Const && !x->data) x->data = x->f32.data();
  }
  std::vector<size_t> offsets;
  size_t total = plan_memory(acts, offsets);
  if (total > kMaxModelBytes / sizeof(float)) {
    throw ModelError(_label + ": the model needs " + std::to_string(total * sizeof(float)) +
                     " bytes of activations, more than the " + std::to_string(kMaxModelBytes) +
                     " it may use");
  }
  _arena = alloc(total, "the activation arena");
  for (size_t i = 0; i < acts.size(); ++i) acts[i]->data = _arena.data() + offsets[i];

  // Set up every step; a constant that XNNPACK has packed goes as soon as
  // its last reader is set up (keeps the peak memory of loading down).
  std::vector<std::vector<Tensor*>> packed_last(_steps.size());
  for (auto& x : _tensors) {
    if (x->kind == Tensor::Const && !x->needed_after_load && !x->graph_output && x->last >= 0 &&
        static_cast<size_t>(x->last) < _steps.size()) {
      packed_last[static_cast<size_t>(x->last)].push_back(x.get());
    }
  }
  for (size_t i = 0; i < _steps.size(); ++i) {
    _steps[i]->prepare(_pool);
    for (Tensor* x : packed_last[i]) {
      x->f32 = FloatBuffer();
      x->data = nullptr;
    }
  }

  // Constants that XNNPACK packed are not needed any more.
  for (auto& x : _tensors) {
    x->raw.clear();
    x->raw.shrink_to_fit();
    x->view = nullptr;
    x->view_size = 0;
    if (x->kind == Tensor::Const && !x->needed_after_load && !x->graph_output) {
      x->f32 = FloatBuffer();
      x->data = nullptr;
    }
  }

  auto info = [&](int id) {
    const Tensor& x = *_tensors[static_cast<size_t>(id)];
    return TensorInfo{x.def->name, x.shape};
  };
  for (int id : m.inputs) {
    inputs.push_back(info(id));
    input_ptrs.push_back(_tensors[static_cast<size_t>(id)]->data);
  }
  for (int id : m.outputs) outputs.push_back(info(id));
  output_ptrs = out_ptrs;
  for (auto& x : _tensors) x->def = nullptr;  // the model definition goes away
}

void Graph::PoolDeleter::operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }

Graph::~Graph() = default;

void Graph::invoke() {
  for (auto& st : _steps) st->run(_pool);
}

std::vector<std::pair<std::string, double>> Graph::profile(int runs) {
  std::vector<std::pair<std::string, double>> out;
  for (auto& st : _steps) out.emplace_back(st->label, 0.0);
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < _steps.size(); ++i) {
      // CPU time of this thread: steadier than the wall clock on a busy
      // machine (the figure is meant for one thread; with a pool it leaves
      // out the workers' share).
      timespec t0{}, t1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      _steps[i]->run(_pool);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      out[i].second += ((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) * 1e-6) / runs;
    }
  }
  return out;
}

}  // namespace vision::tflite
