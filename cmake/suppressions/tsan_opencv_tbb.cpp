// ThreadSanitizer suppressions of the libblendtrack test programs, for reports wholly inside
// uninstrumented libraries that OpenCV brings in:
// - the first image write lets OpenCV's codecs register GDAL's, whose own mutexes are taken in an
//   order reported as a potential deadlock (within one thread);
// - OpenCV runs its parallel loops on TBB, whose worker bookkeeping is invisible to the sanitizer.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\nrace:libtbb.so\n"; }
