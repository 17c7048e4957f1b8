// Reports about libraries not built for the sanitizer, for the whole test
// program (the hook may be defined once). They synchronise where it cannot
// see: the video decoder's own worker threads hand buffers to each other
// inside FFmpeg, and the image codecs load GDAL, whose mutex helper takes its
// two locks in both orders on one thread; the model runtime's thread pool
// hands each parallel loop to its workers and back with atomics of its own.
// Reports whose stacks run through them are about them, not about any
// hand-off of ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libpthreadpool.so\n"
         "race:libavutil.so\n"
         "deadlock:libgdal.so\n"
         "deadlock:CPLCreateOrAcquireMutexEx\n"
         "deadlock:CPLAcquireMutex\n";
}
