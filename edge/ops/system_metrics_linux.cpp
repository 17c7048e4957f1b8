#include <pthread.h>
#include <unistd.h>

#include <string>

namespace edge {

void name_this_thread(const std::string& name) {
  // The OS keeps 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

long clock_ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

}  // namespace edge
