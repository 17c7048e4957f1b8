#include "edge/media/mirror.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QM_MIRROR_SSSE3 1
#endif

namespace edge {

namespace {

// One row, pixel by pixel.
void mirror_row_scalar(const std::uint8_t* src, std::uint8_t* dst, int first, int end, int w) {
  for (int i = first; i < end; ++i) std::memcpy(dst + 3 * (w - 1 - i), src + 3 * i, 3);
}

#ifdef QM_MIRROR_SSSE3
// Five pixels per step: 16 bytes read from source pixel i hold pixels
// i..i+4 and one byte of i+5. The shuffle puts them in reverse order in
// bytes 1..15 with the spare byte first, and the store starts one byte
// before the five pixels' place, so the spare byte lands on the last byte
// of the pixel the next step writes, never on one already written. Reads
// stay inside the row (16 bytes from 3i within 3w) and the store never
// starts before the row, since the last pixels are left to the scalar loop.
__attribute__((target("ssse3"))) void mirror_row_ssse3(const std::uint8_t* src, std::uint8_t* dst,
                                                       int w) {
  const __m128i order = _mm_setr_epi8(15, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2);
  int i = 0;
  // Step i reads bytes 3i .. 3i+15 and writes 3(w-5-i)-1 .. 3(w-i)-1; the
  // read bound keeps i <= w-6, so the write starts at byte 2 or later.
  for (; 3 * i + 16 <= 3 * w; i += 5) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * (w - 5 - i) - 1),
                     _mm_shuffle_epi8(px, order));
  }
  mirror_row_scalar(src, dst, i, w, w);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

void mirror_row_bgr(const std::uint8_t* src, std::uint8_t* dst, int width) {
#ifdef QM_MIRROR_SSSE3
  if (has_ssse3()) {
    mirror_row_ssse3(src, dst, width);
    return;
  }
#endif
  mirror_row_scalar(src, dst, 0, width, width);
}

cv::Mat mirror_horizontal(const cv::Mat& src) {
  cv::Mat dst;
#ifdef QM_MIRROR_SSSE3
  if (src.type() == CV_8UC3 && src.dims == 2 && has_ssse3()) {
    dst.create(src.rows, src.cols, CV_8UC3);
    for (int r = 0; r < src.rows; ++r)
      mirror_row_ssse3(src.ptr<std::uint8_t>(r), dst.ptr<std::uint8_t>(r), src.cols);
    return dst;
  }
#endif
  cv::flip(src, dst, 1);
  return dst;
}

}  // namespace edge
