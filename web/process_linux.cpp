#include <malloc.h>
#include <sys/resource.h>

#include "web/detail/process.h"

namespace web::detail {

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The C library keeps freed blocks inside its heaps for reuse; memory many
// connections held at once stays with the process until it is trimmed.
void return_free_memory() { ::malloc_trim(0); }

}  // namespace web::detail
