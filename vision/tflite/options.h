// What a caller chooses when loading a model: threads and kernels.
#pragma once

#include <string>

namespace vision::tflite {

// Which convolution kernels run. Our own kernels serve the shapes XNNPACK
// serves poorly: with AVX-512 every depthwise convolution (depth multiplier
// 1, no dilation); otherwise depthwise convolutions over 8..32 channels in
// eights; and convolutions with one or two output channels.
enum class Kernels {
  automatic,  // our own kernels where they apply, with the best path this CPU runs
  avx512,     // our own kernels, AVX-512 paths (refused on a CPU without AVX-512F)
  avx2,       // our own kernels, AVX2+FMA paths (refused on a CPU without them)
  portable,   // our own kernels, plain C++ paths
  xnnpack,    // XNNPACK for every convolution (for comparisons)
};

// "automatic", "avx2", ...; parse_kernels throws ModelError on an unknown name.
const char* kernels_name(Kernels k);
Kernels parse_kernels(const std::string& name);

struct InterpreterOptions {
  int num_threads = 1;  // size of this instance's thread pool (1 = no pool)
  Kernels kernels = Kernels::automatic;
  // On a pool, each thread keeps a band's rows of a region's inner tensors
  // (those only the region's next steps read, on the same rows) in a buffer
  // of its own instead of the shared arena. Off only to compare.
  bool band_buffers = true;
  // On a pool, each run goes on the calling thread alone while the machine
  // has no idle core for each of the pool's workers (thread_pool_load.h),
  // and otherwise on the pool or alone, whichever its recent runs found
  // faster (on a busy machine a worker that loses its core stalls every
  // phase after it; the results are the same bits either way). Off: always
  // the pool, as for measuring it.
  bool adapt_to_load = true;
  // With one thread, 1x1 convolutions of mostly zero weights run as sparse
  // products on channel-major tensors (layout.h; the same bits). Off only
  // to compare.
  bool sparse_weights = true;
};

}  // namespace vision::tflite
