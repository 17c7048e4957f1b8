// Work that may wait while the machine is busy (the face and its blendshapes,
// the silhouette and content-camera encoders) runs one step below the frame
// loop and the body thread, so that a busy machine slows it before the
// cursor.
#pragma once

namespace edge {

// Lowers the calling thread's scheduling priority below normal; false when
// the system refused (the thread then runs on at its priority).
bool run_this_thread_below_normal();

}  // namespace edge
