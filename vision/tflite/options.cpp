/*
 * Converts kernel choices to names and back; parsing compares against kernels_name itself, so both
 * directions share one spelling.
 */
#include "vision/tflite/options.h"

#include "vision/tflite/model_error.h"

namespace vision::tflite {

namespace {
// A choice missing here cannot be parsed, nor is it listed in the error.
constexpr Kernels kAll[] = {Kernels::automatic, Kernels::avx512, Kernels::avx2, Kernels::portable,
                            Kernels::xnnpack};
}

const char* kernels_name(Kernels k) {
  switch (k) {
    case Kernels::automatic:
      return "automatic";
    case Kernels::avx512:
      return "avx512";
    case Kernels::avx2:
      return "avx2";
    case Kernels::portable:
      return "portable";
    case Kernels::xnnpack:
      return "xnnpack";
  }
  return "?";
}

Kernels parse_kernels(const std::string& name) {
  std::string known;
  for (Kernels k : kAll) {
    // The match is exact, so "AVX2" throws.
    if (name == kernels_name(k)) return k;
    known += std::string(known.empty() ? "" : ", ") + kernels_name(k);
  }
  throw ModelError("unknown kernel choice '" + name + "' (expected one of " + known + ")");
}

}  // namespace vision::tflite
