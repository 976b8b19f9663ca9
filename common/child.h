// Child processes started from an argument vector (posix_spawn, never through a shell), with
// their standard output on a pipe that the parent reads, or the parent's own. Standard input is
// /dev/null, standard error is the parent's, and no other descriptor of the parent reaches the
// child.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace common {

// Checks that `path` names a regular file this process may execute. Returns 0 or the errno
// value (ENOENT, EACCES, EISDIR, ...).
int LookUpProgram(const std::string& path);

// A started child. Wait is called by one task (the watcher); Signal and Ended by any task.
// Signal never reaches a recycled process id: the watcher marks the child ended before it reaps
// the exit status, and Signal checks that mark under the same lock.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `program` with argv[0] = program followed by `args`. On success `stdoutFd` is the
  // read end of the child's standard output (close-on-exec, owned by the caller). Returns 0 or
  // the errno value of the failed step (exec failures included); EBUSY while an earlier child
  // of this record has not ended.
  int Spawn(const std::string& program, const std::vector<std::string>& args, int& stdoutFd);
  // As above, with the parent's standard output: nothing to read, so Wait ends with the child
  // itself even while a program it left running still holds the output.
  int Spawn(const std::string& program, const std::vector<std::string>& args);

  // Waits for the child to end and reaps it; returns its wait status (-1 when there is no
  // child). Call once per Spawn.
  int Wait();
  // Sends `sig` unless the child has already ended.
  void Signal(int sig);
  bool Ended() const;
  pid_t Pid() const;

 private:
  int Start(const std::string& program, const std::vector<std::string>& args, int* stdoutFd);

  mutable std::mutex mu_;
  pid_t pid_ = -1;
  bool ended_ = true;
};

// "exit status 1", "killed by signal 9": the wait status as text.
std::string WaitStatusText(int status);

}  // namespace common
