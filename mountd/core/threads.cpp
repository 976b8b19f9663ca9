/*
 * Hands a function pointer and a thread name to a new detached thread in a heap record, which the
 * thread frees once it has read both.
 */
#include "mountd/core/threads.h"

#include <pthread.h>

#include <cstdio>
#include <memory>

namespace mountd::core {

namespace {

struct detached_start {
  void (*fun)();
  char name[16];  // thread names hold 15 characters
};

void* run_detached(void* arg) {
  std::unique_ptr<detached_start> start(static_cast<detached_start*>(arg));
  pthread_setname_np(pthread_self(), start->name);
  void (*fun)() = start->fun;
  // Freed before the call, because `fun` may run for the life of the process.
  start.reset();
  fun();
  return nullptr;
}

}  // namespace

int start_detached(const char* name, void (*fun)()) {
  auto start = std::make_unique<detached_start>();
  start->fun = fun;
  snprintf(start->name, sizeof start->name, "%s", name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, run_detached, start.get());
  pthread_attr_destroy(&attr);
  // release() only forgets the pointer and does not touch the record, which the thread may already
  // have freed. On failure the unique_ptr frees it.
  if (rc == 0) start.release();  // the thread's now
  return rc;
}

}  // namespace mountd::core
