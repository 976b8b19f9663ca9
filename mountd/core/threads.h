// The detached threads of mountd's start tables: each runs a function without arguments for the
// life of the process (or until its work is done).
#pragma once

namespace mountd::core {

// Starts `fun` on a detached thread that names itself `name` (cut to the 15 characters a thread
// name holds) before it runs. Returns 0, or pthread_create's error code; the caller reports a
// failure as its own table says. Thread-safe.
int start_detached(const char* name, void (*fun)());

}  // namespace mountd::core
