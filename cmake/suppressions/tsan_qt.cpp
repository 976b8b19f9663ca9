// ThreadSanitizer suppressions of the Qt test programs, for what happens wholly inside the
// uninstrumented Qt libraries: their mutexes and wait conditions lock on futexes the sanitizer
// cannot see, so Qt's own hand-overs (the posted-event queue, the end of a QThread such as
// QtTest's watchdog) look like races on the memory Qt copies, allocates and frees. The
// sanitizer ignores only those accesses of Qt Core and QtTest; ours stay checked, and the
// reports of a connection's worker travel under a lock it does see.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt5Core.so\n"
         "called_from_lib:libQt5Test.so\n";
}
