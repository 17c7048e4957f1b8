// The operating system's name of the calling thread (15 bytes of it on
// Linux), as the design names each thread.
#pragma once

#include <string>

namespace edge {

void name_this_thread(const std::string& name);

}  // namespace edge
