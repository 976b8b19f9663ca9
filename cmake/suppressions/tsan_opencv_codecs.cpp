// ThreadSanitizer suppressions of the SDK's test programs, for reports wholly inside
// uninstrumented libraries: the first image read or write (the video output's PNG dumps, the
// tests' reading them back) lets OpenCV's codecs register GDAL's, whose own mutexes are taken in
// an order reported as a potential deadlock (within one thread); and OpenCV makes its codec list
// once, on whichever thread writes or reads an image first (the compositor's dump), under its own
// lock, so the test's later read of that list's signatures shows as a race. OpenCV's thread pool
// needs none: sanitizer builds of the SDK run OpenCV serially.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\nrace:libopencv_imgcodecs.so\n"; }
