// The few operating-system calls of the entry point and the launcher.
#pragma once

#include <string>

namespace edge {

// Sets a variable of this process's environment, replacing its value.
void set_environment(const std::string& name, const std::string& value);

// True when something accepts a TCP connection on 127.0.0.1:`port` (a
// blocking connect with the system's own time-out).
bool loopback_accepts(unsigned short port);

// "" here, ".exe" on Windows.
const char* executable_suffix();

}  // namespace edge
