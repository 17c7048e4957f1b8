// What a caller chooses when loading a model: threads and kernels.
#pragma once

#include <string>

namespace vision::tflite {

// Which convolution kernels run. Our own kernels serve the shapes XNNPACK
// serves poorly (depthwise over few channels, one or two output channels);
// each has an AVX2+FMA path and a portable one.
enum class Kernels {
  automatic,  // our own kernels where they apply, with the best path this CPU runs
  avx2,       // our own kernels, AVX2+FMA path (refused on a CPU without it)
  portable,   // our own kernels, plain C++ path
  xnnpack,    // XNNPACK for every convolution (for comparisons)
};

// "automatic", "avx2", ...; parse_kernels throws ModelError on an unknown name.
const char* kernels_name(Kernels k);
Kernels parse_kernels(const std::string& name);

struct InterpreterOptions {
  int num_threads = 1;  // size of this instance's thread pool (1 = no pool)
  Kernels kernels = Kernels::automatic;
};

}  // namespace vision::tflite
