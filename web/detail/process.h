// What the server asks of the process, whose form differs between systems
// (web/process_linux.cpp, web/process_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace web::detail {

// How many descriptors (files, sockets, pipes) the process may hold open
// now, or none where the system sets no limit the process can read.
std::optional<std::uint64_t> descriptor_limit();

// Hands memory the allocator holds free back to the system, where the
// allocator keeps it otherwise (after a burst of connections has gone).
void return_free_memory();

}  // namespace web::detail
