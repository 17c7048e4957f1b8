#include "vision/tflite/graph.h"

#include <pthreadpool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "vision/tflite/fusion.h"
#include "vision/tflite/kernels.h"
#include "vision/tflite/layout.h"
#include "vision/tflite/memory_plan.h"
#include "vision/tflite/model_error.h"
#include "vision/tflite/ops.h"
#include "vision/tflite/thread_pool_load.h"

namespace vision::tflite {

namespace s = schema;

namespace {

// Regions shared out by channels (select_outputs): pictures of fewer
// pixels than this a thread, with at least this many multiply-adds a thread,
// or this many a pixel (the weights are then most of what the steps read,
// and each thread reads only those of its channels: the heads on 1x1 to
// 4x4 pictures). Bands of rows do better down to 128 pixels a thread (at
// four threads 24x24 to 32x32 by rows: 2-10 % faster in alternated runs
// of the palm and pose models than by channels, which reads every input
// channel from the other threads' caches).
constexpr size_t kSplitPixelsPerThread = 128;
constexpr uint64_t kSplitMacsPerThread = 1'000'000;
constexpr uint64_t kSplitMacsPerPixel = 32'768;

// The cost model that decides at plan time whether a model is worth
// sharing out at all, in microseconds of one thread: a step's multiply-adds
// and the bytes of activations it reads and writes (mostly in the caches).
// Sharing out costs: every phase of a loop waits for its slowest thread; a
// step shared out by channels reads its inputs mostly from the caches of
// the threads that wrote them; a step that runs a parallel loop of its own
// (XNNPACK's) pays that loop's start and end and the restart of the loop of
// phases after it; a run that uses the pool at all wakes its workers.
constexpr double kMacsPerMicro = 75'000;         // about 150 GFLOP/s
constexpr double kBytesPerMicro = 100'000;       // about 100 GB/s
constexpr double kRemoteBytesPerMicro = 10'000;  // from another core's cache
constexpr double kPhaseMicros = 1.0;
constexpr double kOwnLoopMicros = 8.0;
constexpr double kWakeMicros = 25.0;
// The pool is used where the model's estimated saving on it is at least
// this share of the ideal one (1 - 1 / threads of its one-thread time):
// the small face models save 85-90 % of the ideal, the landmark models
// 65-80 %, the blendshapes model (a chain of small steps on one row of 64
// to 97 pixels) under 55 %, and on the pool it ran slower than alone.
constexpr double kPoolEfficiency = 0.6;

// A step wide enough to share out by chunks of its output channels.
bool splits_by_channels(const Step& st) {
  return st.run_part && st.channels >= 2 * kernels::kChannelChunk;
}

size_t channel_chunks(const Step& st) {
  return (static_cast<size_t>(st.channels) + kernels::kChannelChunk - 1) /
         static_cast<size_t>(kernels::kChannelChunk);
}

// Rows of a band of one step shared out by rows x chunks of its output
// channels: the fewest bands that give every thread about the same number of
// tasks (at least nine tenths of the pool busy to the last round), enough
// for every thread twice over.
size_t part_band_rows(size_t threads, const Step& st) {
  const size_t chunks = channel_chunks(st);
  size_t bands = 1;
  for (size_t b = 1; b <= std::min<size_t>(st.rows, 8); ++b) {
    const size_t tasks = b * chunks, rounds = (tasks + threads - 1) / threads;
    bands = b;
    if (rounds >= 2 && 10 * tasks >= 9 * rounds * threads) break;
  }
  return (st.rows + bands - 1) / bands;
}

// Band i (of `band` rows) and chunk k of the output channels of such a step.
void run_chunk(const Step& st, size_t band, size_t i, size_t k) {
  const int c0 = static_cast<int>(k) * kernels::kChannelChunk;
  const size_t r0 = i * band, r1 = std::min(st.rows, r0 + band);
  if (r0 < r1) st.run_part(r0, r1, c0, std::min(st.channels, c0 + kernels::kChannelChunk));
}

void init_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK failed to initialise (status " + std::to_string(status) + ")");
  }
}

// The kernels this CPU runs for the choice; a path it lacks is refused.
Kernels resolve_kernels(Kernels k, const std::string& label) {
  const bool avx512 = kernels::cpu_has(kernels::Isa::avx512);
  const bool avx2 = kernels::cpu_has(kernels::Isa::avx2);
  switch (k) {
    case Kernels::automatic:
      return avx512 ? Kernels::avx512 : avx2 ? Kernels::avx2 : Kernels::portable;
    case Kernels::avx512:
      if (!avx512) throw ModelError(label + ": this CPU has no AVX-512 for the kernels asked for");
      return k;
    case Kernels::avx2:
      if (!avx2) throw ModelError(label + ": this CPU has no AVX2+FMA for the kernels asked for");
      return k;
    case Kernels::portable:
    case Kernels::xnnpack:
      return k;
  }
  throw ModelError(label + ": unknown kernel choice");
}

// A step that copies a graph input that is also a graph output.
struct CopyStep : Step {
  float* dst = nullptr;
  const float* src = nullptr;
  size_t n = 0;
  void run(pthreadpool_t) override { std::memcpy(dst, src, n * sizeof(float)); }
};

// The arena memory a tensor takes.
struct Span {
  const float* at;
  size_t floats;
};

// What steps `ids` of `prog` read (or write), by arena memory.
std::vector<Span> step_spans(const Program& prog, const std::vector<size_t>& ids, bool reads) {
  std::vector<Span> out;
  for (size_t i : ids) {
    for (int id : reads ? prog.steps[i]->reads : prog.steps[i]->writes) {
      const Tensor& x = *prog.tensors[static_cast<size_t>(id)];
      out.push_back({x.data, padded_floats(shape_count(x.shape))});
    }
  }
  return out;
}

bool any_overlap(const std::vector<Span>& a, const std::vector<Span>& b) {
  for (const Span& x : a) {
    for (const Span& y : b) {
      if (x.at < y.at + y.floats && y.at < x.at + x.floats) return true;
    }
  }
  return false;
}

}  // namespace

// A pool and the thread that sends its workers to sleep. Waking sleeping
// workers takes 20-40 us on this machine's cores (an idle core halts at
// once), most of the first phase of a run and more than a small model's
// first regions; after a parallel loop the pool's workers spin for about 30
// ms before they sleep, a whole frame of three cores. So they spin after a
// run only for kSpinAfterRun: long enough that the next model of a frame
// run right after (pose then hand, the face models one after another) finds
// them awake, and then the parker sends them to sleep.
struct SharedPool {
  static constexpr auto kSpinAfterRun = std::chrono::microseconds(300);
  pthreadpool_t pool = nullptr;
  std::atomic<int> running{0};       // runs on the pool now
  std::atomic<int64_t> last_end{0};  // when the last one ended (steady clock)
  std::atomic<bool> armed{false};    // the parker waits for a deadline
  std::mutex mutex;
  std::condition_variable wake;
  bool awake = false, stop = false;  // under `mutex`
  std::thread parker;

  explicit SharedPool(pthreadpool_t p) : pool(p), parker([this] { park(); }) {}
  ~SharedPool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_one();
    parker.join();
    pthreadpool_destroy(pool);
  }
  void begin_run() { running.fetch_add(1, std::memory_order_acq_rel); }
  void end_run() {
    last_end.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_release);
    running.fetch_sub(1, std::memory_order_acq_rel);
    // An armed parker sees the new end at its deadline; a waiting one is told.
    if (armed.load(std::memory_order_acquire)) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      awake = true;
    }
    wake.notify_one();
  }
  void park() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      if (!awake) {
        wake.wait(lock);
        continue;
      }
      const int64_t end = last_end.load(std::memory_order_acquire);
      armed.store(true, std::memory_order_release);
      // Until kSpinAfterRun after the last run's end; during a run (or
      // once that has passed) for kSpinAfterRun from now.
      const auto now = std::chrono::steady_clock::now();
      auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(end)) +
                kSpinAfterRun;
      if (at <= now) at = now + kSpinAfterRun;
      wake.wait_until(lock, at, [&] { return stop; });
      if (stop) break;
      if (running.load(std::memory_order_acquire) ||
          last_end.load(std::memory_order_acquire) != end) {
        continue;  // used since
      }
      armed.store(false, std::memory_order_release);
      awake = false;
      lock.unlock();
      // A run that starts now finds its workers asleep, as every run did
      // before they spun after one: its results are the same.
      pthreadpool_parallelize_1d(
          pool, [](void*, size_t) {}, nullptr, pthreadpool_get_threads_count(pool),
          PTHREADPOOL_FLAG_YIELD_WORKERS);
      lock.lock();
    }
  }
};

std::shared_ptr<SharedPool> shared_pool(size_t threads) {
  static std::mutex mutex;
  static std::map<size_t, std::weak_ptr<SharedPool>> pools;
  std::lock_guard<std::mutex> lock(mutex);
  std::weak_ptr<SharedPool>& slot = pools[threads];
  if (std::shared_ptr<SharedPool> pool = slot.lock()) return pool;
  pthreadpool_t made = pthreadpool_create(threads);
  if (!made) return nullptr;
  auto pool = std::make_shared<SharedPool>(made);
  slot = pool;
  return pool;
}

Graph::Graph(const ModelDef& m, const InterpreterOptions& options)
    : _label(m.label()), _program(m.label()) {
  init_xnnpack();
  if (options.num_threads < 1) throw ModelError(_label + ": num_threads must be at least 1");
  const Kernels kernels = resolve_kernels(options.kernels, _label);
  if (options.num_threads > 1) {
    _pool_owner = shared_pool(static_cast<size_t>(options.num_threads));
    if (!_pool_owner) throw ModelError(_label + ": cannot create a thread pool");
    _pool = _pool_owner->pool;
  }
  _adapt = options.adapt_to_load;
  load_tensors(m);
  build_steps(m, options, kernels);
  const std::vector<float*> out_ptrs = buffer_inputs_and_outputs(m);
  place_activations(plan_regions());
  if (options.band_buffers && _pool && pthreadpool_get_threads_count(_pool) > 1) {
    allocate_band_memory();
  }
  prepare_steps();
  publish_io(m, out_ptrs);
}

// Tensors and their constant contents; the graph's inputs.
void Graph::load_tensors(const ModelDef& m) {
  MemoryBudget& budget = _program.budget;
  auto& tensors = _program.tensors;
  budget.charge(m.table_bytes, "the model's tables");
  tensors.reserve(m.tensors.size());
  for (const TensorDef& d : m.tensors) {
    budget.charge(sizeof(Tensor) + d.shape.size() * sizeof(int), "the tensor table");
    auto x = std::make_unique<Tensor>();
    x->def = &d;
    x->shape = d.shape;
    x->type = d.type;
    if (d.data) {
      x->kind = Tensor::Const;
      if (d.type == kF32 && !d.sparse && !d.quantized) {
        size_t n = shape_count(d.shape);
        if (d.data_size != n * sizeof(float)) {
          throw ModelError(_label + ": byte offset " + std::to_string(d.data_offset) + ": " +
                           d.label() + " holds " + std::to_string(d.data_size) +
                           " bytes, its shape " + shape_text(d.shape) + " needs " +
                           std::to_string(n * sizeof(float)));
        }
        x->f32 = budget.alloc(n, d.label());
        std::memcpy(x->f32.data(), d.data, d.data_size);
      } else {
        x->view = d.data;  // the file outlives the load
        x->view_size = d.data_size;
      }
    }
    tensors.push_back(std::move(x));
  }
  for (int id : m.inputs) {
    Tensor& x = *tensors[static_cast<size_t>(id)];
    const std::string lbl = x.def->label();
    if (x.kind != Tensor::Unset) throw ModelError(_label + ": input " + lbl + " is a constant");
    if (x.type != kF32 || x.def->quantized) {
      throw ModelError(_label + ": input " + lbl + " has type " + s::type_name(x.type) +
                       ", which we do not run");
    }
    x.kind = Tensor::Input;
    x.first = -1;
  }
}

// One step per operator (constant folding makes none).
void Graph::build_steps(const ModelDef& m, const InterpreterOptions& options, Kernels kernels) {
  const auto& tensors = _program.tensors;
  const std::vector<Fusion> fusion = plan_fusions(m, tensors, kernels);
  Builder b{_program, m, fusion, kernels, nullptr, {}, {}, false, {}};
  for (const OperatorDef& op : m.ops) {
    b.op = &op;
    b.step_reads.clear();
    b.step_writes.clear();
    b.copied_inputs.clear();
    if (b.fused().dropped) continue;
    // Channel-major runs (layout.h): the operator's inputs in its layout.
    // (On one thread only: shared out by bands of rows, the threads write
    // the same cache lines at every band's ends in every plane, and four
    // threads ran the pose detector 40 % slower than its pixel-major steps.)
    b.channel_major = options.sparse_weights && !_pool && runs_channel_major(b);
    copy_inputs(b);
    build_operator(b);
    if (b.channel_major) b.t(b.out(0)).channel_major = true;
  }
  b.copied_inputs.clear();
}

// Graph outputs, and the buffers of the inputs and outputs; returns where
// each output's values are after a run.
std::vector<float*> Graph::buffer_inputs_and_outputs(const ModelDef& m) {
  MemoryBudget& budget = _program.budget;
  auto& tensors = _program.tensors;
  auto& steps = _program.steps;
  for (int id : m.outputs) {
    Tensor& x = *tensors[static_cast<size_t>(id)];
    if (x.kind == Tensor::Unset) {
      throw ModelError(_label + ": output " + x.def->label() + " is written by no operator");
    }
    if (x.type != kF32) {
      throw ModelError(_label + ": output " + x.def->label() + " has type " + s::type_name(x.type) +
                       ", which we do not run");
    }
    x.graph_output = true;
  }

  // Memory: inputs and outputs get buffers of their own (they stay valid
  // between calls); every other activation shares the arena.
  auto own_buffer = [&](Tensor& x) {
    if (x.data) return;
    _io.push_back(budget.alloc(shape_count(x.shape), x.def->label()));
    if (x.kind == Tensor::Const) std::memcpy(_io.back().data(), x.f32.data(), x.f32.size() * 4);
    x.data = _io.back().data();
  };
  for (int id : m.inputs) own_buffer(*tensors[static_cast<size_t>(id)]);
  std::vector<float*> out_ptrs;
  for (int id : m.outputs) {
    Tensor& x = *tensors[static_cast<size_t>(id)];
    if (x.kind == Tensor::Input) {
      // An input passed straight through: copy it at the end of invoke().
      _io.push_back(budget.alloc(shape_count(x.shape), x.def->label()));
      auto st = std::make_unique<CopyStep>();
      st->label = "copy of " + x.def->label();
      st->dst = _io.back().data();
      st->src = x.data;
      st->n = shape_count(x.shape);
      st->writes = {id};
      out_ptrs.push_back(st->dst);
      steps.push_back(std::move(st));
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
  return out_ptrs;
}

// The region of each step.
std::vector<int> Graph::plan_regions() {
  const auto& tensors = _program.tensors;
  const auto& steps = _program.steps;
  // Regions: consecutive row-wise steps over the same rows share one loop
  // over bands of rows; every other step is a region of its own. A step
  // that reads other rows of its input than it writes (a window) joins only
  // where the region writes nothing it reads: its input is then whole before
  // the region starts (the face models' two branches of a downsampling
  // block, a stride-2 depthwise and a max pool of the same picture, run as
  // one loop over bands instead of two: one phase less on the pool).
  std::vector<int> region_of(steps.size());
  std::vector<bool> in_region(tensors.size(), false);  // written by the last region
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = *steps[i];
    bool joins = !_regions.empty() && st.rows > 0 && _regions.back().rows == st.rows &&
                 _regions.back().row_pixels == st.row_pixels;
    if (joins && st.halo) {
      for (int id : st.reads) joins = joins && !in_region[static_cast<size_t>(id)];
    }
    if (!joins) {
      if (!_regions.empty()) {
        for (size_t k : _regions.back().steps) {
          for (int id : steps[k]->writes) in_region[static_cast<size_t>(id)] = false;
        }
      }
      _regions.push_back(Region{{}, st.rows, st.row_pixels});
    }
    _regions.back().steps.push_back(i);
    _regions.back().planes = _regions.back().planes || st.planes;
    for (int id : st.writes) in_region[static_cast<size_t>(id)] = true;
    region_of[i] = static_cast<int>(_regions.size() - 1);
  }
  return region_of;
}

// Every activation's place in the arena.
void Graph::place_activations(const std::vector<int>& region_of) {
  MemoryBudget& budget = _program.budget;
  auto& tensors = _program.tensors;
  auto& steps = _program.steps;
  // Lifetimes from what the steps read and write as built: where a step
  // took in the operator after it (an ADD added as a convolution stores),
  // the operator's inputs were counted up to the step after, and the
  // convolution's own output is written by none (and takes no memory).
  for (auto& x : tensors) {
    if (x->kind == Tensor::Activation) x->first = x->last = -1;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const int at = static_cast<int>(i);
    for (int id : steps[i]->writes) {
      Tensor& x = *tensors[static_cast<size_t>(id)];
      if (x.kind != Tensor::Activation) continue;
      if (x.first < 0) x.first = at;
      x.last = at;
    }
    for (int id : steps[i]->reads) {
      Tensor& x = *tensors[static_cast<size_t>(id)];
      if (x.kind == Tensor::Activation) x.last = at;
    }
  }
  // A region's bands interleave its steps, so lifetimes count in regions.
  auto region = [&](int step) { return step < 0 ? step : region_of[static_cast<size_t>(step)]; };
  std::vector<Tensor*> acts;
  std::vector<Lifetime> lives;
  for (auto& x : tensors) {
    if (x->kind == Tensor::Activation && !x->data && x->last >= 0) {
      acts.push_back(x.get());
      // The same plan on a pool as on one thread: a run that leaves the
      // pool (PoolChoice) then goes as fast as one on a single thread (a
      // tensor kept a region longer, so that more phases could overlap,
      // made those runs 5-15 % slower and the pool's no faster).
      lives.push_back({padded_floats(stored_floats(*x)), region(x->first), region(x->last)});
    }
    if (x->kind == Tensor::Const && !x->data) x->data = x->f32.data();
  }
  const MemoryPlan plan = plan_memory(lives);
  if (plan.total > kMaxModelBytes / sizeof(float)) {
    throw ModelError(_label + ": the model needs " + std::to_string(plan.total * sizeof(float)) +
                     " bytes of activations, more than the " + std::to_string(kMaxModelBytes) +
                     " it may use");
  }
  _arena = budget.alloc(plan.total, "the activation arena");
  for (size_t i = 0; i < acts.size(); ++i) acts[i]->data = _arena.data() + plan.offsets[i];
}

// On a pool each thread gets memory for one band of the inner tensors of
// the largest region (the most any plan of select_outputs can give one
// region: its widest band, with or without two-row blocks).
void Graph::allocate_band_memory() {
  const auto& tensors = _program.tensors;
  const size_t threads = pthreadpool_get_threads_count(_pool);
  const std::vector<bool> all(_program.steps.size(), true);
  for (const Region& r : _regions) {
    const size_t band = std::max(band_rows(threads, r.rows, r.row_pixels, true),
                                 band_rows(threads, r.rows, r.row_pixels, false));
    size_t floats = 0;
    for (int id : inner_tensors(r.steps, all)) {
      floats += padded_floats(row_floats(*tensors[static_cast<size_t>(id)]) * band);
    }
    _band_floats = std::max(_band_floats, floats);
  }
  if (_band_floats > 0) {
    for (size_t t = 0; t < threads; ++t) {
      _band_memory.push_back(
          _program.budget.alloc(_band_floats, "a thread's band of inner tensors"));
    }
  }
}

void Graph::prepare_steps() {
  auto& tensors = _program.tensors;
  auto& steps = _program.steps;
  // Set up every step; a constant that XNNPACK has packed goes as soon as
  // its last reader is set up (keeps the peak memory of loading down).
  std::vector<std::vector<Tensor*>> packed_last(steps.size());
  for (auto& x : tensors) {
    if (x->kind == Tensor::Const && !x->needed_after_load && !x->graph_output && x->last >= 0 &&
        static_cast<size_t>(x->last) < steps.size()) {
      packed_last[static_cast<size_t>(x->last)].push_back(x.get());
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]->prepare(_pool);
    for (Tensor* x : packed_last[i]) {
      x->f32 = FloatBuffer();
      x->data = nullptr;
    }
  }

  // Constants that XNNPACK packed are not needed any more.
  for (auto& x : tensors) {
    x->raw.clear();
    x->raw.shrink_to_fit();
    x->view = nullptr;
    x->view_size = 0;
    if (x->kind == Tensor::Const && !x->needed_after_load && !x->graph_output) {
      x->f32 = FloatBuffer();
      x->data = nullptr;
    }
  }
}

// What callers see: the inputs, the outputs and where their values are.
void Graph::publish_io(const ModelDef& m, const std::vector<float*>& out_ptrs) {
  auto& tensors = _program.tensors;
  auto info = [&](int id) {
    const Tensor& x = *tensors[static_cast<size_t>(id)];
    return TensorInfo{x.def->name, x.shape};
  };
  for (int id : m.inputs) {
    inputs.push_back(info(id));
    input_ptrs.push_back(tensors[static_cast<size_t>(id)]->data);
  }
  for (int id : m.outputs) {
    outputs.push_back(info(id));
    _output_ids.push_back(id);
  }
  output_ptrs = out_ptrs;
  std::vector<size_t> all(outputs.size());
  for (size_t k = 0; k < all.size(); ++k) all[k] = k;
  select_outputs(all);
  for (auto& x : tensors) x->def = nullptr;  // the model definition goes away
}

Graph::~Graph() = default;

void Graph::select_outputs(const std::vector<size_t>& wanted) {
  auto& steps = _program.steps;
  std::vector<bool> needed(_program.tensors.size(), false);
  for (size_t k : wanted) {
    if (k >= _output_ids.size()) {
      throw ModelError(_label + ": no output " + std::to_string(k) + " to compute");
    }
    needed[static_cast<size_t>(_output_ids[k])] = true;
  }
  // Backwards through the steps: a step that writes a needed tensor is
  // needed, and so is everything it reads.
  std::vector<bool> run(steps.size(), false);
  for (size_t i = steps.size(); i-- > 0;) {
    for (int id : steps[i]->writes) run[i] = run[i] || needed[static_cast<size_t>(id)];
    if (!run[i]) continue;
    for (int id : steps[i]->reads) needed[static_cast<size_t>(id)] = true;
  }
  _active.clear();
  _active_regions.clear();
  _active_macs = 0;
  for (const Region& r : _regions) {
    Region live{{}, r.rows, r.row_pixels};
    for (size_t i : r.steps) {
      if (!run[i]) continue;
      live.steps.push_back(i);
      live.row_pairs = live.row_pairs || steps[i]->row_pairs;
      live.planes = live.planes || steps[i]->planes;
      _active.push_back(steps[i].get());
      _active_macs += steps[i]->macs;
    }
    if (live.steps.empty()) continue;
    // A small picture (the deep layers: 7 to 20 rows at four threads)
    // splits into too few or too unequal bands of rows for the threads:
    // there its steps go one by one, shared out by output channels as well
    // as by rows (a 1x1 convolution needs all channels of its input, so each
    // step waits for the one before). Worth it where the region has work
    // enough for the extra phases (the small face models' regions have
    // not), or weights enough that reading them is most of its work.
    const size_t threads = _pool ? pthreadpool_get_threads_count(_pool) : 1;
    uint64_t macs = 0;
    bool splits = false;
    for (size_t i : live.steps) {
      macs += steps[i]->macs;
      splits = splits || splits_by_channels(*steps[i]);
    }
    live.by_channels = threads > 1 && live.rows > 0 && splits &&
                       live.rows * live.row_pixels < threads * kSplitPixelsPerThread &&
                       (macs >= threads * kSplitMacsPerThread ||
                        macs >= kSplitMacsPerPixel * live.rows * live.row_pixels);
    _active_regions.push_back(std::move(live));
  }
  plan_loops();
  _choice.reset();
}

size_t Graph::floats_of(const std::vector<int>& ids) const {
  size_t floats = 0;
  for (int id : ids) floats += shape_count(_program.tensors[static_cast<size_t>(id)]->shape);
  return floats;
}

double Graph::micros(const std::vector<size_t>& ids) const {
  uint64_t macs = 0;
  size_t floats = 0;
  for (size_t i : ids) {
    const Step& st = *_program.steps[i];
    macs += st.macs;
    floats += floats_of(st.reads) + floats_of(st.writes);
  }
  return static_cast<double>(macs) / kMacsPerMicro +
         static_cast<double>(floats * sizeof(float)) / kBytesPerMicro;
}

double Graph::weight_micros(const Step& st) const {
  const size_t pixels = st.rows * st.row_pixels;
  if (pixels == 0) return 0;
  return static_cast<double>(st.macs / pixels * sizeof(float)) / kBytesPerMicro;
}

std::vector<Graph::Phase> Graph::shared_phases(size_t k, size_t threads, bool by_channels) const {
  const auto& steps = _program.steps;
  const Region& r = _active_regions[k];
  std::vector<Phase> phases;
  if (!by_channels) {
    const size_t band = band_rows(threads, r.rows, r.row_pixels, r.row_pairs);
    Phase p{r.steps, k, r.rows, band, 0, 0, false, {}, {}};
    p.tasks = (r.rows + p.band - 1) / p.band;
    phases.push_back(std::move(p));
    return phases;
  }
  for (size_t i : r.steps) {
    const Step& st = *steps[i];
    Phase p{{i}, k, st.rows, 0, 0, 0, false, {}, {}};
    if (splits_by_channels(st)) {
      p.band = part_band_rows(threads, st);
      p.chunks = channel_chunks(st);
      p.tasks = (st.rows + p.band - 1) / p.band * p.chunks;
    } else {
      p.band = band_rows(threads, st.rows, st.row_pixels, st.row_pairs);
      p.tasks = (st.rows + p.band - 1) / p.band;
    }
    phases.push_back(std::move(p));
  }
  return phases;
}

void Graph::plan_loops() {
  const auto& steps = _program.steps;
  const size_t threads = _pool ? pthreadpool_get_threads_count(_pool) : 1;
  const size_t n = _active_regions.size();
  // Each region alone and shared out. Row-wise regions are always shared
  // out on the pool (even the smallest gain, in a loop of phases); a step
  // that would run a loop of its own only where that gains more than the
  // loop costs; plain C++ steps run alone.
  std::vector<std::vector<Phase>> shared(n);
  double one = 0, many = kWakeMicros;
  // A shared region's estimate: each phase as long as its busiest thread,
  // which reads every weight of the phase's steps (its share of them where
  // they go by chunks of channels), plus the wait at its end.
  auto estimate = [&](const std::vector<Phase>& phases) {
    double t = 0;
    for (const Phase& p : phases) {
      double work = micros(p.steps), weights = 0;
      for (size_t i : p.steps) weights += weight_micros(*steps[i]);
      const double share =
          static_cast<double>((p.tasks + threads - 1) / threads) / static_cast<double>(p.tasks);
      t += work * share + (p.chunks ? weights * share : weights) + kPhaseMicros;
      if (p.chunks) {
        const size_t floats = floats_of(steps[p.steps[0]]->reads);
        t += static_cast<double>(floats * sizeof(float)) / kRemoteBytesPerMicro *
             static_cast<double>(threads - 1) / static_cast<double>(threads);
      }
    }
    return t;
  };
  for (size_t k = 0; k < n; ++k) {
    Region& r = _active_regions[k];
    double alone = micros(r.steps);
    for (size_t i : r.steps) alone += weight_micros(*steps[i]);
    one += alone;
    r.alone = true;
    if (threads < 2) continue;
    if (r.rows > 0) {
      // Shared out by rows (by channels where the picture is small), or run
      // whole by one thread where sharing out costs more than it saves (the
      // face models' 3x3 pictures: every thread reads all the weights, and a
      // region by channels waits at the end of each of its steps).
      shared[k] = shared_phases(k, threads, r.by_channels);
      const double best = estimate(shared[k]);
      r.alone = alone + kPhaseMicros <= best;
      if (r.alone) r.by_channels = false;
      many += r.alone ? alone + kPhaseMicros : best;
      continue;
    }
    const double cost = alone / static_cast<double>(threads) + kOwnLoopMicros;
    r.alone = !steps[r.steps[0]]->pooled || alone <= cost;
    many += r.alone ? alone : cost;
  }
  // A model that gains too little runs on the calling thread alone, as with
  // one thread: the pool is not even woken.
  const bool pool =
      threads > 1 && one - many >= kPoolEfficiency * one * (1 - 1 / static_cast<double>(threads));
  _loops.clear();
  _uses_pool = false;
  size_t most = 0;
  for (size_t k = 0; k < n; ++k) {
    Region& r = _active_regions[k];
    if (!pool) {
      r.alone = true;
      r.by_channels = false;
    }
    std::vector<Phase> phases;
    if (pool && r.alone) {
      phases.push_back(Phase{r.steps, k, r.rows, r.rows, 0, 1, true, {}, {}});
    } else if (pool && r.rows > 0) {
      phases = std::move(shared[k]);
    }
    // Phases of consecutive regions join one loop.
    if (!phases.empty() && !_loops.empty() && !_loops.back().phases.empty()) {
      for (Phase& p : phases) _loops.back().phases.push_back(std::move(p));
    } else {
      _loops.push_back(Loop{k, std::move(phases), pool && !r.alone, {}, {}, {}, 0});
    }
    most = std::max(most, _loops.back().phases.size());
  }
  // A loop of regions that all run alone one after another needs no pool; a
  // loop of one shared phase is the region's own loop.
  for (Loop& l : _loops) {
    if (!l.phases.empty()) {
      l.phases = side_by_side(std::move(l.phases));
      l.pooled = false;
      for (const Phase& p : l.phases) l.pooled = l.pooled || !p.alone || p.tasks > 1;
    }
    _uses_pool = _uses_pool || l.pooled;
    if (l.phases.size() == 1 && !l.phases[0].alone) l.phases.clear();
    if (!l.pooled || l.phases.empty()) continue;
    size_t bands = 0;
    l.band_at.assign(l.phases.size(), 0);
    for (size_t k = 0; k < l.phases.size(); ++k) {
      if (k > 0) plan_after(l.phases, k);
      l.band_at[k] = bands;
      bands += l.phases[k].bands();
    }
    l.done = std::make_unique<Counter[]>(l.phases.size());
    l.band_done = std::make_unique<Counter[]>(bands);
  }
  _next_task = std::make_unique<NextTask[]>(std::max<size_t>(most, 1) * threads);
  plan_band_buffers();
}

std::vector<int> Graph::inner_tensors(const std::vector<size_t>& ids,
                                      const std::vector<bool>& active) const {
  // A tensor written by one of these steps and read by later ones only, all
  // of which find it by row_at, read the rows they write and write rows
  // of the same size: a band's steps then read only what they wrote in it.
  const auto& steps = _program.steps;
  std::vector<int> out;
  for (size_t a = 0; a < ids.size(); ++a) {
    const Step& w = *steps[ids[a]];
    if (!active[ids[a]] || !w.band_io || w.rows == 0) continue;
    for (int id : w.writes) {
      const Tensor& x = *_program.tensors[static_cast<size_t>(id)];
      if (x.kind != Tensor::Activation || x.graph_output || x.first != static_cast<int>(ids[a]) ||
          x.shape.size() != 4 || static_cast<size_t>(x.shape[0]) * x.shape[1] != w.rows) {
        continue;
      }
      bool inner = false, outside = false;
      for (size_t i = 0; i < steps.size() && !outside; ++i) {
        if (!active[i]) continue;
        const Step& st = *steps[i];
        const bool reads = std::find(st.reads.begin(), st.reads.end(), id) != st.reads.end();
        const bool writes =
            i != ids[a] && std::find(st.writes.begin(), st.writes.end(), id) != st.writes.end();
        if (!reads && !writes) continue;
        const auto at = std::find(ids.begin(), ids.end(), i);
        outside = writes || at == ids.end() || at <= ids.begin() + static_cast<ptrdiff_t>(a) ||
                  !st.band_io || st.halo || st.rows != w.rows || st.row_pixels != w.row_pixels;
        inner = true;
      }
      if (inner && !outside) out.push_back(id);
    }
  }
  return out;
}

void Graph::plan_band_buffers() {
  for (auto& x : _program.tensors) x->band_slot = -1;
  _band_places.clear();
  _band_slots = 0;
  if (_band_memory.empty()) return;
  std::vector<bool> active(_program.steps.size(), false);
  for (const Region& r : _active_regions) {
    for (size_t i : r.steps) active[i] = true;
  }
  // A band of the inner tensors of each phase run by bands of rows, one
  // after another from the start of each thread's buffer.
  std::vector<std::pair<Tensor*, size_t>> places;
  for (const Loop& l : _loops) {
    if (!l.pooled) continue;
    for (const Phase& p : l.phases) {
      if (p.alone || p.chunks) continue;
      size_t at = 0;
      for (int id : inner_tensors(p.steps, active)) {
        Tensor* x = _program.tensors[static_cast<size_t>(id)].get();
        const size_t floats = padded_floats(row_floats(*x) * p.band);
        if (at + floats > _band_floats) break;
        x->band_slot = static_cast<int>(places.size());
        places.emplace_back(x, at);
        at += floats;
      }
    }
  }
  _band_slots = places.size();
  _band_places.resize(_band_memory.size() * _band_slots);
  for (size_t t = 0; t < _band_memory.size(); ++t) {
    for (size_t k = 0; k < _band_slots; ++k) {
      _band_places[t * _band_slots + k] = _band_memory[t].data() + places[k].second;
    }
  }
}

void Graph::plan_after(std::vector<Phase>& phases, size_t k) const {
  // A thread that has finished its share of a phase goes on with its rows
  // of the next one as soon as the rows they read are written, instead of
  // waiting at a barrier for the slowest thread. That needs the two phases
  // apart in memory (the next writes nothing the one before reads or
  // writes, by their arena addresses) and the
  // rows each task reads known: its own rows, or a window's rows of its
  // input. Anything else waits for the whole phase before. A phase never
  // starts before every phase two or more before it has ended.
  const auto& steps = _program.steps;
  const Phase& before = phases[k - 1];
  Phase& p = phases[k];
  p.after.clear();
  if (p.alone || before.alone) return;
  const std::vector<Span> mine = step_spans(_program, p.steps, false);
  if (any_overlap(mine, step_spans(_program, before.steps, true)) ||
      any_overlap(mine, step_spans(_program, before.steps, false))) {
    return;
  }
  std::map<int, const Step*> writer;
  for (size_t i : before.steps) {
    for (int id : steps[i]->writes) writer[id] = steps[i].get();
  }
  std::vector<std::pair<uint32_t, uint32_t>> after(p.tasks);
  for (size_t j = 0; j < p.tasks; ++j) {
    const size_t r0 = p.band_of(j) * p.band, r1 = std::min(p.rows, r0 + p.band);
    size_t lo = before.rows, hi = 0;  // rows of the phase before read
    for (size_t i : p.steps) {
      const Step& st = *steps[i];
      for (int id : st.reads) {
        const auto w = writer.find(id);
        if (w == writer.end()) continue;
        if (w->second->rows != before.rows || r0 >= r1) return;
        size_t a = r0, e = r1;
        if (st.halo) {
          const Step::Window& win = st.window;
          if (win.stride == 0 || st.reads.size() != 1) return;
          const size_t top = r0 * win.stride, end = (r1 - 1) * win.stride + win.extent + 1;
          a = top > win.before ? top - win.before : 0;
          e = std::min(before.rows, end > win.before ? end - win.before : 0);
        } else if (st.rows != before.rows) {
          return;
        }
        if (a < e) {
          lo = std::min(lo, a);
          hi = std::max(hi, e);
        }
      }
    }
    if (lo < hi) {
      after[j] = {static_cast<uint32_t>(lo / before.band),
                  static_cast<uint32_t>((hi - 1) / before.band + 1)};
    }
  }
  p.after = std::move(after);
}

bool Graph::independent(size_t a, size_t b) const {
  const std::vector<size_t>& sa = _active_regions[a].steps;
  const std::vector<size_t>& sb = _active_regions[b].steps;
  const std::vector<Span> wa = step_spans(_program, sa, false),
                          wb = step_spans(_program, sb, false);
  return !any_overlap(wa, wb) && !any_overlap(wa, step_spans(_program, sb, true)) &&
         !any_overlap(wb, step_spans(_program, sa, true));
}

std::vector<Graph::Phase> Graph::side_by_side(std::vector<Phase> phases) const {
  // A model's heads (the fully connected layers after the hand landmarker's
  // MEAN, each a few microseconds of reading its weights) each wait for the
  // one before when run one after another by the calling thread. A run of
  // phases run alone is put in levels instead: a region goes one level
  // after the last one it is not independent of, and each level is one
  // phase whose regions the threads take one each. Every region still runs
  // whole on one thread, so the results stay the same.
  std::vector<Phase> out;
  for (size_t i = 0; i < phases.size();) {
    if (!phases[i].alone) {
      out.push_back(std::move(phases[i++]));
      continue;
    }
    size_t end = i;
    while (end < phases.size() && phases[end].alone) ++end;
    std::vector<size_t> level(end - i, 0);
    size_t levels = 0;
    for (size_t a = i; a < end; ++a) {
      for (size_t b = i; b < a; ++b) {
        if (level[a - i] <= level[b - i] && !independent(phases[a].region, phases[b].region)) {
          level[a - i] = level[b - i] + 1;
        }
      }
      levels = std::max(levels, level[a - i] + 1);
    }
    for (size_t v = 0; v < levels; ++v) {
      Phase p;
      for (size_t a = i; a < end; ++a) {
        if (level[a - i] != v) continue;
        if (p.group.empty()) p = phases[a];
        p.group.push_back(phases[a].region);
      }
      p.tasks = p.group.size();
      if (p.tasks == 1) p.group.clear();
      out.push_back(std::move(p));
    }
    i = end;
  }
  return out;
}

namespace {

// Waits until `done` holds: spins on plain loads for about as long as a
// phase's tasks take, then yields the core at every look. A thread that
// waits for one the host has descheduled would otherwise spin away its
// own timeslice, on a busy machine as likely as not the core the other
// is waiting for. One acquire load at the end (the counts only grow by
// release adds, so it sees every add before the one it reads): under
// ThreadSanitizer a spin of acquire loads starves the adds it waits for
// and a run took up to 30 times as long.
template <typename Done>
void wait_until(const Done& done) {
  constexpr int kSpins = 4096;  // pauses: some tens of microseconds
  for (int i = 0; !done(std::memory_order_relaxed); ++i) {
    if (i < kSpins) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
  static_cast<void>(done(std::memory_order_acquire));
}

// One step over rows x chunks of its output channels on the pool.
void run_in_parts(pthreadpool_t pool, const Step& st) {
  const size_t threads = pthreadpool_get_threads_count(pool);
  const size_t chunks = channel_chunks(st);
  struct Ctx {
    const Step* st;
    size_t band;
  } ctx{&st, part_band_rows(threads, st)};
  pthreadpool_parallelize_2d(
      pool,
      [](void* c, size_t i, size_t k) {
        const Ctx& x = *static_cast<const Ctx*>(c);
        run_chunk(*x.st, x.band, i, k);
      },
      &ctx, (st.rows + ctx.band - 1) / ctx.band, chunks, 0);
}

// Where the t-th of `threads` shares of `tasks` tasks starts.
size_t share_start(size_t tasks, size_t threads, size_t t) {
  return tasks / threads * t + std::min(t, tasks % threads);
}

}  // namespace

void Graph::run_phase_task(const Phase& p, size_t task) const {
  const auto& steps = _program.steps;
  if (p.alone) {
    run_region(_active_regions[p.group.empty() ? p.region : p.group[task]], nullptr);
    return;
  }
  if (p.chunks) {
    run_chunk(*steps[p.steps[0]], p.band, task / p.chunks, task % p.chunks);
    return;
  }
  const size_t r0 = task * p.band, r1 = std::min(p.rows, r0 + p.band);
  for (size_t i : p.steps) steps[i]->run_rows(r0, r1);
}

void Graph::run_loop(Loop& loop, timespec* ends, size_t takers) {
  if (!loop.pooled) {
    for (size_t k = 0; k < loop.phases.size(); ++k) {
      run_phase_task(loop.phases[k], 0);
      if (ends) clock_gettime(CLOCK_MONOTONIC, &ends[k]);
    }
    return;
  }
  const size_t threads = pthreadpool_get_threads_count(_pool);
  // The counters only grow: this run waits for `run` times a run's counts.
  const uint64_t run = ++loop.runs;
  struct Ctx {
    const Graph* g;
    const Loop* loop;
    size_t threads;
    NextTask* next;
    timespec* ends;
    uint64_t run;
    size_t takers;
    // The first phase of which tasks may still be untaken: where a worker
    // that wakes late joins.
    alignas(64) std::atomic<size_t> frontier{0};
    // Items of the pool's loop that have returned: each publishes all it
    // did, its last reads of this context included (the pool's own wait for
    // its workers is not one that the caller's next use of them sees).
    alignas(64) std::atomic<size_t> left{0};
  } ctx{this, &loop, threads, _next_task.get(), ends, run, std::min(takers, threads)};
  const std::vector<Phase>& phases = loop.phases;
  // Thread t starts each phase on the t-th share of its tasks (the rows it
  // worked on in the phase before, still in its own cache), then takes what
  // is left of the others'.
  for (size_t k = 0; k < phases.size(); ++k) {
    for (size_t t = 0; t < threads; ++t) {
      ctx.next[k * threads + t].at.store(share_start(phases[k].tasks, threads, t),
                                         std::memory_order_relaxed);
    }
  }
  // Hands the loop to the workers as the pool's own hand-off does, but so
  // that ThreadSanitizer sees it (the pool is not built for it): everything
  // the caller wrote before, the inputs and the loops before included, is
  // then ordered before what the workers read. Without it every such read
  // was a report the suppressions had to match, slowing the sanitized runs
  // by up to 30 times, by how the tasks fell to the threads.
  ctx.frontier.store(0, std::memory_order_release);
  pthreadpool_parallelize_1d(
      _pool,
      [](void* c, size_t self) {
        Ctx& x = *static_cast<Ctx*>(c);
        if (self >= x.takers) {
          // Past the limit: its shares go to the threads that take part.
          x.left.fetch_add(1, std::memory_order_release);
          return;
        }
        const Loop& l = *x.loop;
        const std::vector<Phase>& phases = l.phases;
        auto wait = [](const Counter& n, uint64_t at_least) {
          wait_until([&](std::memory_order o) { return n.n.load(o) >= at_least; });
        };
        // The caller (item 0) starts at once; a worker joins where the loop
        // is when it comes (it wakes 10-40 us later), so no phase waits for
        // a thread still waking up.
        size_t whole = 0;  // phases [0, whole) seen ended by this thread
        for (size_t k = self ? x.frontier.load(std::memory_order_acquire) : 0; k < phases.size();
             ++k) {
          const Phase& p = phases[k];
          // A phase of one task (a region run alone, a step on one row) is
          // the calling thread's: a chain of them then reads what it wrote.
          uint64_t ran = 0;
          if (p.tasks > 1 || self == 0) {
            for (size_t v = 0; v < x.threads; ++v) {
              const size_t t = (self + v) % x.threads;
              const size_t end = share_start(p.tasks, x.threads, t + 1);
              for (;;) {
                const size_t at =
                    x.next[k * x.threads + t].at.fetch_add(1, std::memory_order_relaxed);
                if (at >= end) break;
                const size_t task = at;
                // Every phase up to two before has ended, not only the one
                // two before: that one may not have read all of the phase
                // before it (a branch reading an older tensor), whose rows
                // this one may read or whose inputs it may overwrite.
                for (; whole + 2 <= k; ++whole) wait(l.done[whole], x.run * phases[whole].tasks);
                if (k >= 1 && p.after.empty()) {
                  wait(l.done[k - 1], x.run * phases[k - 1].tasks);
                } else if (k >= 1) {
                  const Phase& b = phases[k - 1];
                  const uint64_t full = x.run * (b.chunks ? b.chunks : 1);
                  for (uint32_t i = p.after[task].first; i < p.after[task].second; ++i) {
                    wait(l.band_done[l.band_at[k - 1] + i], full);
                  }
                }
                // A band of rows finds the region's inner tensors in this
                // thread's own buffer (no buffers: all in the arena).
                const bool banded = !p.alone && !p.chunks && x.g->_band_slots > 0;
                const BandBuffers in_mine(
                    banded ? x.g->_band_places.data() + self * x.g->_band_slots : nullptr,
                    task * p.band);
                x.g->run_phase_task(p, task);
                l.band_done[l.band_at[k] + p.band_of(task)].n.fetch_add(1,
                                                                        std::memory_order_release);
                ++ran;
              }
            }
          }
          // The phase's count once for all this thread did in it: the phase
          // is done when the counts of the threads that took part add up.
          if (ran) {
            const uint64_t was = l.done[k].n.fetch_add(ran, std::memory_order_acq_rel);
            if (was + ran == x.run * p.tasks && x.ends && k + 1 < phases.size()) {
              clock_gettime(CLOCK_MONOTONIC, &x.ends[k]);
            }
          }
          // Every task of phase k is taken: a worker that joins now starts after it.
          size_t f = x.frontier.load(std::memory_order_relaxed);
          while (f < k + 1 &&
                 !x.frontier.compare_exchange_weak(f, k + 1, std::memory_order_relaxed)) {
          }
        }
        x.left.fetch_add(1, std::memory_order_release);
      },
      &ctx, threads, 0);
  wait_until([&](std::memory_order o) { return ctx.left.load(o) >= threads; });
  if (ends) clock_gettime(CLOCK_MONOTONIC, &ends[phases.size() - 1]);
}

void Graph::run_region(const Region& r, pthreadpool_t pool) const {
  auto& steps = _program.steps;
  if (r.by_channels && pool) {
    for (size_t i : r.steps) {
      const Step& st = *steps[i];
      if (splits_by_channels(st)) {
        run_in_parts(pool, st);
      } else {
        run_in_bands(pool, st.rows, st.row_pixels, st.run_rows, st.row_pairs);
      }
    }
    return;
  }
  // Channel-major steps on one thread: the whole picture as one band. In
  // bands of rows each step reads and writes a few rows of every one of
  // hundreds of planes, and a sparse product's tiles of pixels are short
  // (each tile reads all its weights): the pose detector ran 10-15 %
  // slower so.
  if (!pool && r.planes && r.rows > 0 && std::all_of(r.steps.begin(), r.steps.end(), [&](size_t i) {
        return static_cast<bool>(steps[i]->run_rows) && steps[i]->rows == r.rows;
      })) {
    for (size_t i : r.steps) steps[i]->run_rows(0, r.rows);
    return;
  }
  if (r.steps.size() == 1) {
    steps[r.steps[0]]->run(pool);
    return;
  }
  run_in_bands(
      pool, r.rows, r.row_pixels,
      [&](size_t first, size_t end) {
        for (size_t i : r.steps) steps[i]->run_rows(first, end);
      },
      r.row_pairs);
}

namespace {

bool pool_has_room(size_t threads) {
  const std::optional<double> idle = recent_idle_cores();
  return !idle || pool_fits(*idle, threads);
}

}  // namespace

void Graph::invoke() {
  const size_t threads = _pool ? pthreadpool_get_threads_count(_pool) : 1;
  const size_t takers = _max_threads ? std::min(_max_threads, threads) : threads;
  // Where the machine has no idle core for each worker, a run on the pool
  // waits for one that is kept from its core, and the calling thread alone
  // is the faster: the run goes there, and the choice, which compares the
  // two ways on a machine with room, is not told.
  const bool room = !_adapt || takers <= 1 || pool_has_room(takers);
  const bool pooled = _uses_pool && takers > 1 && room && (!_adapt || _choice.use_pool());
  _last_threads = pooled ? takers : 1;
  const auto t0 = std::chrono::steady_clock::now();
  if (pooled) {
    begin_run();
    for (Loop& l : _loops) {
      if (l.phases.empty()) {
        run_region(_active_regions[l.region], l.pooled ? _pool : nullptr);
      } else {
        run_loop(l, nullptr, takers);
      }
    }
    end_run();
  } else {
    // As a one-thread instance runs: each region whole, in order, in the
    // same memory plan.
    for (const Region& r : _active_regions) run_region(r, nullptr);
  }
  if (_adapt && _uses_pool && takers > 1 && room) {
    _choice.ran(
        pooled,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

void Graph::set_max_threads(size_t n) {
  if (n != _max_threads) _choice.reset();
  _max_threads = n;
}

void Graph::begin_run() {
  if (_uses_pool) _pool_owner->begin_run();
}

void Graph::end_run() {
  if (_uses_pool) _pool_owner->end_run();
}

std::vector<StepProfile> Graph::profile(int runs) {
  const std::vector<Step*>& steps = _active;
  std::vector<StepProfile> out;
  for (Step* st : steps) out.push_back({st->label, 0.0, st->macs});
  for (int r = 0; r < runs; ++r) {
    begin_run();
    for (size_t i = 0; i < steps.size(); ++i) {
      // CPU time of this thread: steadier than the wall clock on a busy
      // machine (the figure is meant for one thread; with a pool it leaves
      // out the workers' share).
      timespec t0{}, t1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      steps[i]->run(_pool);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      out[i].ms += ((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) * 1e-6) / runs;
    }
    end_run();
  }
  return out;
}

std::vector<StepProfile> Graph::profile_regions(int runs) {
  std::vector<StepProfile> out;
  if (runs < 1) return out;
  for (const Region& r : _active_regions) {
    StepProfile p{{}, 0.0, 0};
    for (size_t i : r.steps) {
      const Step& st = *_program.steps[i];
      if (!p.label.empty()) p.label += " | ";
      p.label += st.label;
      p.macs += st.macs;
    }
    if (r.by_channels) p.label += " [by channels]";
    if (r.alone && _pool) p.label += " [alone]";
    out.push_back(std::move(p));
  }
  // The median of the runs: a run the host took the core from does not
  // count. A loop of several regions is timed phase by phase, as the last
  // thread to finish each phase stamps its end.
  auto since = [](const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) * 1e-6;
  };
  std::vector<std::vector<double>> ms(out.size(), std::vector<double>(static_cast<size_t>(runs)));
  for (size_t n = 0; n < static_cast<size_t>(runs); ++n) {
    begin_run();
    for (Loop& l : _loops) {
      timespec t0{}, t1{};
      if (l.phases.empty()) {
        clock_gettime(CLOCK_MONOTONIC, &t0);
        run_region(_active_regions[l.region], l.pooled ? _pool : nullptr);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ms[l.region][n] = since(t0, t1);
        continue;
      }
      std::vector<timespec> ends(l.phases.size());
      clock_gettime(CLOCK_MONOTONIC, &t0);
      run_loop(l, ends.data(), pthreadpool_get_threads_count(_pool));
      for (const Phase& p : l.phases) ms[p.region][n] = 0;
      // Phases overlap where a task waits only for the rows it reads: each
      // counts from the latest end before its own.
      timespec last = t0;
      for (size_t k = 0; k < l.phases.size(); ++k) {
        const double d = since(last, ends[k]);
        if (d <= 0) continue;
        ms[l.phases[k].region][n] += d;
        last = ends[k];
      }
    }
    end_run();
  }
  for (size_t k = 0; k < out.size(); ++k) {
    std::nth_element(ms[k].begin(), ms[k].begin() + runs / 2, ms[k].end());
    out[k].ms = ms[k][static_cast<size_t>(runs / 2)];
  }
  return out;
}

}  // namespace vision::tflite
