// The calls whose form differs between the systems' C libraries and socket
// layers, under one name each (portable_linux.cpp, portable_win32.cpp;
// the socket call in portable_net_linux.cpp, portable_net_win32.cpp), so
// that shared sources include no system header of their own.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace edge {

// The local calendar time of `t`, as the system's time zone gives it (the
// thread-safe conversion: localtime_r, localtime_s).
std::tm local_calendar_time(std::time_t t);

// This process's id.
long current_process_id();

// The program's command-line arguments after its name, as UTF-8 text. On
// Windows they are taken from the wide command line: main's `argv` there is
// in the system's code page, which cannot hold every path.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace edge
