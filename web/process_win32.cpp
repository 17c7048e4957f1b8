#include <malloc.h>

#include "web/detail/process.h"

namespace web::detail {

// Winsock sockets are kernel handles, bounded by memory alone.
std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }

void return_free_memory() { ::_heapmin(); }

}  // namespace web::detail
