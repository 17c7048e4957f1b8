// The executable form of a model: constants folded to float32, one memory
// arena planned at load, one step per operator (XNNPACK operator or plain
// C++ kernel), all set up once so invoke() only runs them.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vision/tflite/builder.h"
#include "vision/tflite/options.h"
#include "vision/tflite/pool_choice.h"
#include "vision/tflite/tensor_info.h"

namespace vision::tflite {

// The one thread pool of `threads` threads that every interpreter of that
// thread count runs on while any of them is alive. Interpreters used at the
// same time take turns by parallel loop instead of each keeping workers of
// its own busy, so together they never run more threads than one pool has.
// Its workers spin for a little while after a run (graph.cpp), then sleep.
struct SharedPool;
std::shared_ptr<SharedPool> shared_pool(size_t threads);

class Graph {
 public:
  // Builds the graph; `model` must stay alive for the call only.
  Graph(const ModelDef& model, const InterpreterOptions& options);
  ~Graph();

  const std::string& label() const { return _label; }
  std::vector<TensorInfo> inputs, outputs;
  std::vector<float*> input_ptrs, output_ptrs;
  size_t arena_bytes() const { return _arena.size() * sizeof(float); }
  // Everything the model's budget counted while it loaded.
  size_t charged_bytes() const { return _program.budget.charged(); }

  // From now on invoke() computes only these outputs (indices into
  // `outputs`): the steps they need, no others. The memory plan holds for
  // every choice, so switching costs nothing.
  void select_outputs(const std::vector<size_t>& wanted);
  // Multiply-adds of one invoke() of the selected outputs.
  uint64_t macs() const { return _active_macs; }
  // Regions one invoke() runs (on a pool, consecutive ones share one
  // parallel loop of phases; an XNNPACK step big enough runs its own).
  size_t region_count() const { return _active_regions.size(); }
  // Inner tensors of regions run by bands that each thread keeps a band of
  // in a buffer of its own.
  size_t buffered_inner_tensors() const { return _band_slots; }

  void invoke();
  // At most `n` threads take part in the following runs (0: the pool's
  // size; 1: the calling thread alone, the pool not even woken). Between
  // runs only; the results are the same bits whatever the count.
  void set_max_threads(size_t n);
  // Threads the last invoke() let take part: 1 where it ran on the calling
  // thread alone (no pool, a model that gains too little on it, the limit,
  // or the pool measured slower than the calling thread of late).
  size_t last_run_threads() const { return _last_threads; }
  // Runs the graph `runs` times; the mean milliseconds of each step.
  std::vector<StepProfile> profile(int runs);
  // Runs the graph `runs` times as invoke() does; the median wall-clock
  // milliseconds of each region (its steps' labels joined by " | ").
  std::vector<StepProfile> profile_regions(int runs);

 private:
  // The constructor's stages, in order.
  void load_tensors(const ModelDef& m);
  void build_steps(const ModelDef& m, const InterpreterOptions& options, Kernels kernels);
  std::vector<float*> buffer_inputs_and_outputs(const ModelDef& m);
  std::vector<int> plan_regions();
  void place_activations(const std::vector<int>& region_of);
  void allocate_band_memory();
  void prepare_steps();
  void publish_io(const ModelDef& m, const std::vector<float*>& out_ptrs);

  std::string _label;
  // The process-wide pool of this thread count (shared_pool). Declared
  // before the steps: released after them, also when the constructor throws.
  std::shared_ptr<SharedPool> _pool_owner;
  pthreadpool_t _pool = nullptr;
  Program _program;
  FloatBuffer _arena;
  std::vector<FloatBuffer> _io;
  // Steps run together: one step, or row-wise steps over the same rows that
  // share one loop over bands of rows.
  struct Region {
    std::vector<size_t> steps;  // indices into the program's steps
    size_t rows = 0, row_pixels = 0;
    // Shared out step by step, by rows and output channels (graph.cpp).
    bool by_channels = false;
    // Runs on the calling thread: a plain C++ step, or too little work to
    // share out (plan_loops' cost model).
    bool alone = false;
    // Some step's kernel goes two rows at a time (band_rows; set for the
    // active regions by select_outputs).
    bool row_pairs = false;
    // Some step works on channel-major tensors (Step::planes).
    bool planes = false;
  };
  std::vector<Region> _regions;
  // `pool`: null runs the region on the calling thread alone.
  void run_region(const Region& r, pthreadpool_t pool) const;
  // Consecutive regions run as one parallel loop of phases (a region over
  // bands of rows, one step of a region shared out by channels, or a region
  // too small to share out run by one thread); a phase starts once every
  // task of the one before is done.
  struct Phase {
    std::vector<size_t> steps;  // run one after another over each band
    size_t region = 0;          // the active region they belong to
    size_t rows = 0, band = 0;  // rows, and rows of a band
    size_t chunks = 0;          // 0: whole rows; else chunks of output channels
    size_t tasks = 0;           // bands x chunks
    bool alone = false;         // the whole region as one task
    // Regions run alone side by side, one task each (empty: `region` alone).
    std::vector<size_t> group;
    // Its tasks may start before the phase before has ended (neither writes
    // what the other reads or writes but for what `after` names): task j
    // waits only for the bands [after[j].first, after[j].second) of the
    // phase before. Empty: for the whole phase before.
    std::vector<std::pair<uint32_t, uint32_t>> after;
    size_t bands() const { return chunks ? tasks / chunks : tasks; }
    size_t band_of(size_t task) const { return chunks ? task / chunks : task; }
  };
  struct alignas(64) Counter {
    std::atomic<uint64_t> n{0};
  };
  struct Loop {
    size_t region = 0;          // first region
    std::vector<Phase> phases;  // empty: the region runs on its own
    bool pooled = true;         // false: its phases run on the calling thread
    // Tasks done since the loop was made, of each phase and each band of a
    // phase (`band_at`: where a phase's bands start), and the runs so far:
    // a run waits for counts of `runs` times a run's.
    std::unique_ptr<Counter[]> done, band_done;
    std::vector<size_t> band_at;
    uint64_t runs = 0;
  };
  std::vector<Loop> _loops;
  struct alignas(64) NextTask {
    std::atomic<size_t> at{0};
  };
  std::unique_ptr<NextTask[]> _next_task;  // each phase's next task of each thread's share
  // Which bands of the phase before each task of phase k of the loop reads.
  void plan_after(std::vector<Phase>& phases, size_t k) const;
  bool _uses_pool = false;  // some loop of invoke() runs on the pool
  // Around the loops of a run on the pool: its workers are sent to sleep
  // once no run has used them for a little while.
  void begin_run();
  void end_run();
  void plan_loops();
  // Whether two regions may run at the same time: neither writes memory the
  // other reads or writes.
  bool independent(size_t a, size_t b) const;
  // Runs of phases of regions run alone, put side by side where independent.
  std::vector<Phase> side_by_side(std::vector<Phase> phases) const;
  // One thread's estimated microseconds for these steps.
  double micros(const std::vector<size_t>& steps) const;
  // Floats of these tensors.
  size_t floats_of(const std::vector<int>& ids) const;
  // One thread's estimated microseconds for reading a row-wise step's weights.
  double weight_micros(const Step& st) const;
  // The phases of region k shared out over `threads` threads, by bands of
  // rows or step by step by rows and chunks of output channels.
  std::vector<Phase> shared_phases(size_t k, size_t threads, bool by_channels) const;
  // `ends`: null, or where the end of every phase is stamped (profiles);
  // `takers`: how many of the pool's threads take tasks (the others return
  // at once; their shares go to the ones that do).
  void run_loop(Loop& loop, timespec* ends, size_t takers);
  void run_phase_task(const Phase& p, size_t task) const;
  // Each thread's buffer for a band of the inner tensors of the regions run
  // by bands (row_at): `_band_floats` floats a thread, and each slot's place
  // in it by thread and slot (`_band_slots` a thread).
  size_t _band_floats = 0;
  std::vector<FloatBuffer> _band_memory;
  std::vector<float*> _band_places;
  size_t _band_slots = 0;
  // The tensors of `steps` (run one after another over each band) that
  // only later ones among them read, on the rows written: a band of them
  // then serves every step that touches them.
  std::vector<int> inner_tensors(const std::vector<size_t>& steps,
                                 const std::vector<bool>& active) const;
  void plan_band_buffers();
  // Pool or calling thread for the next run, from the runs' times (on
  // unless the options turned it off), and the limit of set_max_threads.
  bool _adapt = true;
  PoolChoice _choice;
  size_t _max_threads = 0, _last_threads = 1;
  std::vector<int> _output_ids;         // tensor of each output
  std::vector<Step*> _active;           // the steps invoke() runs, in order
  std::vector<Region> _active_regions;  // the same in their regions
  uint64_t _active_macs = 0;
};

}  // namespace vision::tflite
