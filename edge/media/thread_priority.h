// Work that may wait while the machine is busy (the face and its blendshapes,
// the silhouette and content-camera encoders) runs one step below the frame
// loop and the body thread, so that a busy machine slows it before the
// cursor; the cursor's own threads (the camera's, the frame loop and the body
// thread, whose landmarks choose the presented wrist) run one step above the
// rest of the machine where the system lets them.
#pragma once

namespace edge {

// Lowers the calling thread's scheduling priority below normal; false when
// the system refused (the thread then runs on at its priority).
bool run_this_thread_below_normal();

// Raises the calling thread's scheduling priority above normal; false when
// the system refused (on Linux an unprivileged process may not, unless its
// RLIMIT_NICE allows it), and the thread then runs on at its priority.
bool run_this_thread_above_normal();

}  // namespace edge
