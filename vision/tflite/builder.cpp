/*
 * Checks one operator at a time against what the builders can run and turns it into steps of the
 * program. Lookups go through in() and out(), which apply fusions and layout copies; fin() and
 * fout() build on them and collect what the coming step reads and writes. An add call then moves
 * those lists into a new step, so the lookups must come first: the step index they record is the
 * number of steps so far. Row-wise steps are cut into bands sized for the thread pool, and
 * row_at() uses per-thread state to find a row in the tensor or in the thread's own band buffer.
 */
#include "vision/tflite/builder.h"

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "vision/tflite/kernels.h"
#include "vision/tflite/model_error.h"

namespace vision::tflite {

namespace s = schema;

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict on
// `"literal" + std::string` temporaries.
std::string shape_text(const Shape& sh) {
  std::string out = "[";
  for (size_t i = 0; i < sh.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(sh[i]);
  }
  out += ']';
  return out;
}

// An empty shape counts as one value, the empty product, and a single zero dimension makes the
// count 0, which the callers below treat as an empty tensor.
size_t shape_count(const Shape& sh) {
  size_t n = 1;
  for (int d : sh) n *= static_cast<size_t>(d);
  return n;
}

void Builder::fail(const std::string& what) const {
  throw ModelError(m.label() + ": " + op->label() + ": " + what);
}

// Resolves input k in three stages: the operator's own id, the tensor a fusion put in its place,
// then the copy made in the other layout. An absent optional input, past the end of the list or
// with a negative id, gives -1 before any fusion is looked at.
int Builder::in(size_t k, bool optional) const {
  if (k >= op->inputs.size() || op->inputs[k] < 0) {
    if (optional) return -1;
    fail("input " + std::to_string(k) + " is missing");
  }
  int id = op->inputs[k];
  if (k == 0 && fused().input >= 0) id = fused().input;
  if (k == 1 && fused().input1 >= 0) id = fused().input1;
  // The copies are matched against the id after fusion, so this search has to follow the two
  // replacements above.
  for (const auto& [from, to] : copied_inputs) {
    if (from == id) return to;
  }
  return id;
}

// A fusion can redirect output 0 only; other outputs keep the id the operator lists.
int Builder::out(size_t k) const {
  if (k >= op->outputs.size()) fail("output " + std::to_string(k) + " is missing");
  if (k == 0 && fused().output >= 0) return fused().output;
  return op->outputs[k];
}

// Counts the slots the operator lists, including those with a negative id, so a passing count does
// not prove that an input is present; in() checks that.
void Builder::need_io(size_t min_in, size_t max_in, size_t outs) const {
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

namespace {

// A FLOAT32 constant has float values only when it is dense and plain: the
// file's quantised or sparse encodings of it are views for DENSIFY to read.
void need_float_values(const Builder& b, const Tensor& x) {
  // Activations pass, as do constants that already hold floats. The rest fails, and the tests
  // below only choose the reason given.
  if (x.kind != Tensor::Const || !x.f32.empty()) return;
  const std::string lbl = x.def->label();
  if (x.def->sparse) {
    b.fail(lbl + " is a sparse FLOAT32 constant that no DENSIFY turns dense, which we do not run");
  }
  if (x.def->quantized) {
    b.fail(lbl + " is a FLOAT32 constant with quantisation parameters, which we do not run");
  }
  b.fail(lbl + " is a FLOAT32 constant without values");
}

}  // namespace

Tensor& Builder::fin(size_t k) {
  Tensor& x = t(in(k));
  const std::string lbl = x.def->label();
  if (x.kind == Tensor::Unset) fail("reads " + lbl + " before any operator writes it");
  if (x.type != kF32) fail(lbl + " has type " + s::type_name(x.type) + ", which we do not run");
  if (shape_count(x.shape) == 0) fail(lbl + " is empty, which we do not run");
  need_float_values(*this, x);
  // The step keeps a pointer to these values and reads them on each run, so a constant must
  // outlive loading. Activations are listed as reads instead.
  if (x.kind == Tensor::Const) x.needed_after_load = true;
  if (x.kind != Tensor::Const) step_reads.push_back(in(k));
  x.last = std::max(x.last, step_index());
  return x;
}

// Differs from fin() in that the constant is neither flagged as needed after loading nor listed as
// a read. Null comes back only for an absent optional input; a present one of the wrong kind or
// type still fails.
Tensor* Builder::packed_const(size_t k, bool optional) {
  int id = in(k, optional);
  if (id < 0) return nullptr;
  Tensor& x = t(id);
  if (x.kind != Tensor::Const) fail(x.def->label() + " must be a constant");
  if (x.type != kF32) {
    fail(x.def->label() + " has type " + s::type_name(x.type) + ", which we do not run");
  }
  if (shape_count(x.shape) == 0) fail(x.def->label() + " is empty, which we do not run");
  need_float_values(*this, x);
  x.last = std::max(x.last, step_index());
  return &x;
}

std::vector<int64_t> Builder::ints(size_t k) {
  Tensor& x = t(in(k));
  if (x.kind != Tensor::Const) fail(x.def->label() + " must be a constant");
  if (x.def->sparse) fail(x.def->label() + " is a sparse constant, which we do not run here");
  size_t n = shape_count(x.shape);
  std::vector<int64_t> v(n);
  // Type and byte size must both agree with the shape before anything is copied, so the loop
  // cannot read past the constant.
  if (x.type == static_cast<int>(s::TensorType::INT32) && x.byte_size() == n * 4) {
    for (size_t i = 0; i < n; ++i) {
      int32_t e;
      // Copying bytes works at any alignment, which a view into the file need not provide for
      // int32_t.
      std::memcpy(&e, x.bytes() + 4 * i, 4);
      v[i] = e;
    }
  } else if (x.type == static_cast<int>(s::TensorType::INT64) && x.byte_size() == n * 8) {
    // With no values both pointers may be null, which memcpy does not allow even for zero bytes.
    if (n) std::memcpy(v.data(), x.bytes(), n * 8);
  } else {
    fail(x.def->label() + " must be an INT32 or INT64 constant of " + std::to_string(n) +
         " values (it is " + s::type_name(x.type) + ", " + std::to_string(x.byte_size()) +
         " bytes)");
  }
  return v;
}

Tensor& Builder::fout(size_t k, const Shape& shape) {
  Tensor& x = t(out(k));
  const std::string lbl = x.def->label();
  // Each tensor is written once: this call turns it from Unset into Activation, so a second writer
  // fails here, and a reader that comes before the writer fails in fin().
  if (x.kind != Tensor::Unset) fail("writes " + lbl + ", which already has values");
  if (x.type != kF32 || x.def->quantized) {
    fail("output " + lbl + " has type " + s::type_name(x.type) +
         (x.def->quantized ? " (quantised)" : "") + ", which we do not run");
  }
  if (x.def->is_variable) fail("output " + lbl + " is a variable tensor, which we do not run");
  if (x.shape != shape) {
    fail("output " + lbl + " has shape " + shape_text(x.shape) + ", expected " + shape_text(shape));
  }
  if (shape_count(x.shape) == 0) fail("output " + lbl + " is empty, which we do not run");
  x.kind = Tensor::Activation;
  // The lifetime starts as this one step; later fin() calls push the last use further out.
  x.first = x.last = step_index();
  step_writes.push_back(out(k));
  return x;
}

fb::Table Builder::options(int expected_type) const {
  // The invalid table returned here answers each scalar read with the caller's default, so
  // builders need no separate path for absent options.
  if (op->options_type == 0) return fb::Table();
  if (op->options_type != expected_type) {
    fail("has option table type " + std::to_string(op->options_type) + ", expected " +
         std::to_string(expected_type));
  }
  if (!op->options.valid()) fail("option table is missing");
  return op->options;
}

std::pair<float, float> Builder::activation(int act) const {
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
  // Intersects the two ranges: an own clamp of -1 to 1 followed by a folded RELU6 becomes 0 to 1,
  // and no clamp at all becomes 0 to 6.
  if (fused().activation == s::ACT_RELU6) r = {std::max(r.first, 0.0f), std::min(r.second, 6.0f)};
  return r;
}

namespace {

struct FnStep : Step {
  std::function<void()> fn;
  void run(pthreadpool_t) override { fn(); }
};

struct PooledStep : Step {
  std::function<void(pthreadpool_t)> fn;
  void run(pthreadpool_t pool) override { fn(pool); }
};

struct RowStep : Step {
  void run(pthreadpool_t pool) override {
    run_in_bands(pool, rows, row_pixels, run_rows, row_pairs);
  }
};

// Owns one XNNPACK operator. prepare() must succeed before run(), and the destructor frees the
// operator if it was created, even when setup failed afterwards.
struct XnnStep : Step {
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
    // Releases the closure and whatever it captured once the operator exists. prepare() can
    // therefore run only once; setup is kept.
    create = nullptr;
  }
  void run(pthreadpool_t pool) override { check(xnn_run_operator(op, pool), "run"); }
};

}  // namespace

std::string Builder::step_label() {
  // Long enough for any real operator; an operator with thousands of inputs
  // is cut short instead of taking memory in proportion.
  constexpr size_t kMaxLabel = 400;
  std::string l = op->label();
  l += ':';
  // Walks the ids as the operator lists them, not through in(), so the label shows the operator's
  // own shapes even where a fusion reads another tensor.
  for (int id : op->inputs) {
    if (l.size() > kMaxLabel) {
      l += " ...";
      break;
    }
    if (id >= 0 && t(id).kind != Tensor::Const) {
      l += ' ';
      l += shape_text(t(id).shape);
    }
  }
  l += " -> ";
  l += shape_text(t(op->outputs.at(0)).shape);
  return l;
}

void Builder::add_fn(std::function<void()> fn) {
  auto st = std::make_unique<FnStep>();
  st->label = step_label();
  // The exchange leaves the builder's lists empty, so a second step of the same operator does not
  // inherit the reads and writes of the first.
  st->reads = std::exchange(step_reads, {});
  st->writes = std::exchange(step_writes, {});
  st->fn = std::move(fn);
  g.steps.push_back(std::move(st));
}

void Builder::add_pooled(std::function<void(pthreadpool_t)> fn) {
  auto st = std::make_unique<PooledStep>();
  st->label = step_label();
  st->pooled = true;
  st->reads = std::exchange(step_reads, {});
  st->writes = std::exchange(step_writes, {});
  st->fn = std::move(fn);
  g.steps.push_back(std::move(st));
}

void Builder::add_rows(size_t rows, size_t row_pixels, bool halo,
                       std::function<void(size_t, size_t)> fn) {
  auto st = std::make_unique<RowStep>();
  st->label = step_label();
  st->reads = std::exchange(step_reads, {});
  st->writes = std::exchange(step_writes, {});
  st->rows = rows;
  st->row_pixels = row_pixels;
  st->halo = halo;
  // Only the AVX-512 kernels take rows in pairs; for others band_rows() may also pick odd bands
  // that share out better.
  st->row_pairs = kernels::conv_isa(kernels) == kernels::Isa::avx512;
  st->run_rows = std::move(fn);
  g.steps.push_back(std::move(st));
}

namespace {
thread_local float* const* t_band_buffers = nullptr;
thread_local size_t t_band_r0 = 0;
}  // namespace

// Needs a four-dimensional NHWC shape: width times channels.
size_t row_floats(const Tensor& t) {
  return static_cast<size_t>(t.shape[2]) * static_cast<size_t>(t.shape[3]);
}

float* row_at(const Tensor* t, size_t r) {
  const size_t row = row_floats(*t);
  // Both conditions matter: a tensor with a slot still lives in its shared data when the thread
  // has no band buffers set. For a band starting at row 8 with 192 floats a row, row 10 lies 384
  // floats into the buffer, against 1920 into the shared data.
  if (t->band_slot < 0 || !t_band_buffers) return t->data + r * row;
  // The band's first row sits at the start of the thread's buffer.
  return t_band_buffers[t->band_slot] + (r - t_band_r0) * row;
}

void set_band_buffers(float* const* places, size_t r0) {
  t_band_buffers = places;
  t_band_r0 = r0;
}

// Needs at least one thread, since it divides by the count.
size_t band_rows(size_t threads, size_t rows, size_t row_pixels, bool row_pairs) {
  size_t band = std::max<size_t>(1, rows / (8 * threads));
  if (row_pixels > 0) {
    const size_t wide = (kMinBandPixels + row_pixels - 1) / row_pixels;
    // The pixel minimum is capped at one thread's share, rounded up. For 24 rows of 24 pixels on
    // four threads, 24 / 32 gives 0, raised to 1; 64 pixels take 3 rows, below the cap of 6, so
    // the band is 3, and the step below makes it 4. With 12 such rows the band stays 3, as bands
    // of four would occupy only three threads.
    band = std::max(band, std::min(wide, (rows + threads - 1) / threads));
  }
  // An even band, unless that leaves a thread without one.
  if (band > 1 && band % 2 == 1 &&
      (rows + band) / (band + 1) >= std::min(threads, (rows + band - 1) / band)) {
    ++band;
  }
  if (threads < 2) return band;
  // The threads end a phase together only where the bands share out evenly:
  // 24 rows in six bands of four keep two threads at work for a second round
  // while the other two wait (a 24x24 picture at four threads), in twelve
  // bands of two every thread does three. Costed as the rows of the busiest
  // thread, an odd band a row more (a two-row kernel block straddles two
  // bands); an even band replaces it only where that is less.
  auto busiest = [&](size_t b) {
    const size_t bands = (rows + b - 1) / b;
    return (bands + threads - 1) / threads * b;
  };
  auto cost = [&](size_t b) { return busiest(b) + (b % 2 == 1 && b > 1 ? 1 : 0); };
  size_t best = band;
  // Continuing with 24 rows: bands of 2 cost 6, bands of 4 cost 8 and bands of 6 cost 6 again. The
  // strict comparison keeps the first, so the result is 2.
  for (size_t b = 2; b <= std::min(rows, 2 * band); b += 2) {
    if (cost(b) < cost(best)) best = b;
  }
  // Without two-row blocks an odd band costs no more: any band that shares
  // out more evenly replaces that, the widest first (28 rows at four
  // threads: four bands of seven, not seven of four that give three threads
  // eight; no even band is left that does).
  if (!row_pairs) {
    // Counting down with a strict comparison keeps the widest of equals: for 28 rows, bands of 7
    // and of 1 both give the busiest thread 7 rows, and 7 is met first.
    for (size_t b = std::min(rows, 2 * band + 1); b > 0; --b) {
      if (busiest(b) < busiest(best)) best = b;
    }
  }
  return best;
}

void run_in_bands(pthreadpool_t pool, size_t rows, size_t row_pixels,
                  const std::function<void(size_t, size_t)>& fn, bool row_pairs) {
  const size_t threads = pool ? pthreadpool_get_threads_count(pool) : 1;
  const size_t band = band_rows(threads, rows, row_pixels, row_pairs);
  const size_t bands = (rows + band - 1) / band;
  if (!pool || bands < 2) {
    // Inline work still goes band by band, so fn sees ranges of the same size as on a pool; with
    // zero rows it is not called.
    for (size_t r = 0; r < rows; r += band) fn(r, std::min(rows, r + band));
    return;
  }
  // May live on the stack because the parallel call returns only after all bands are done. The
  // pool takes a plain function pointer, so the lambda captures nothing and gets this through its
  // void pointer.
  struct Ctx {
    const std::function<void(size_t, size_t)>* fn;
    size_t band, rows;
  } ctx{&fn, band, rows};
  pthreadpool_parallelize_1d(
      pool,
      [](void* c, size_t i) {
        const Ctx& x = *static_cast<const Ctx*>(c);
        (*x.fn)(i * x.band, std::min(x.rows, (i + 1) * x.band));
      },
      &ctx, bands, 0);
}

// Creates nothing yet: both closures wait in the step until prepare(), when the tensors have their
// pointers.
void Builder::add_xnn(std::function<xnn_status(xnn_operator_t*)> create,
                      std::function<xnn_status(xnn_operator_t, pthreadpool_t)> setup) {
  auto st = std::make_unique<XnnStep>();
  st->label = step_label();
  st->pooled = true;
  st->reads = std::exchange(step_reads, {});
  st->writes = std::exchange(step_writes, {});
  st->model_label = m.label();
  st->create = std::move(create);
  st->setup = std::move(setup);
  g.steps.push_back(std::move(st));
}

}  // namespace vision::tflite
