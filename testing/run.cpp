/*
 * Starts child programs with posix_spawnp and follows them with waitpid. Run builds on Process: it
 * hands the child the write ends of two pipes, drains the read ends with poll until both close or
 * the deadline passes, then takes the wait status or kills the child. Within Process, a positive
 * pid_ marks a child not yet reaped; Running and Kill set it back to -1, and only then does Start
 * accept another program. status_ outlives the child, so its end can still be examined.
 */
#include "testing/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/wait.h"

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `env` set on top, as "NAME=value" strings.
std::vector<std::string> EnvironmentWith(const Environment& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // The "=" keeps longer names apart: setting PATH drops "PATH=/bin" but not "PATHS=1".
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow the strings' buffers, so `strings` must stay alive and unchanged while they
// are used. The closing null ends the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0) Kill();
}

bool Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options, std::string* error) {
  if (pid_ > 0 || argv.empty()) {
    if (error) *error = pid_ > 0 ? "a child is still running" : "no program";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const int fds[3] = {options.in, options.out, options.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      // The duplicate has no close-on-exec flag, so Run's O_CLOEXEC pipe ends still reach the
      // child.
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The extra descriptors pass through numbers above all of them, so that none is overwritten
  // before it has moved.
  const int extras = static_cast<int>(options.extra.size());
  // With extra = {4, 3}, above is 5: 4 goes to 5 and 3 to 6, then 5 to 3 and 6 to 4.
  int above = 3 + extras;
  for (int fd : options.extra) above = std::max(above, fd + 1);
  for (int i = 0; i < extras; ++i) posix_spawn_file_actions_adddup2(&actions, options.extra[i], above + i);
  for (int i = 0; i < extras; ++i) {
    posix_spawn_file_actions_adddup2(&actions, above + i, 3 + i);
    // A leftover copy would survive the exec and hold a pipe open in the child.
    posix_spawn_file_actions_addclose(&actions, above + i);
  }
  // A test's blocked or ignored signals are not the child's.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group numbered by its own pid, which Kill relies on
    // when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args(argv), envStrings = EnvironmentWith(options.env);
  std::vector<char*> argp = Pointers(args), envp = Pointers(envStrings);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawnp returns the error number, so errno is not consulted.
    if (error) *error = argv[0] + ": " + strerror(rc);
    return false;
  }
  pid_ = pid;
  group_ = options.ownProcessGroup;
  status_ = -1;
  return true;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs. A failed call also counts as ended but leaves status_ at
  // -1, which Wait reports as nothing.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) status_ = status;
  pid_ = -1;
  return false;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (!WaitFor([&] { return !Running(); }, timeout, std::chrono::milliseconds(1))) return std::nullopt;
  if (status_ == -1) return std::nullopt;
  return status_;
}

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(group_ ? -pid_ : pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const Environment& env) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  Process child;
  std::string error;
  const bool started = child.Start(argv, {.out = outPipe[1], .err = errPipe[1], .env = env}, &error);
  // While the parent held a write end, the reads below would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (!started) result.err = error;

  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = started ? 2 : 0;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors. Only an end of file or a read error gets here, so
        // output still buffered after a hang-up is read first.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (!started) return result;
  // Both outputs closed: the program is ending, or closed them and runs on until the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::optional<int> status =
      result.timedOut ? std::nullopt : child.Wait(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    result.timedOut = true;
    child.Kill();
    return result;
  }
  // A program ended by a signal keeps status -1, with timedOut false.
  if (WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  return result;
}

// Takes the raw wait status, as from Process::status(), not RunResult::status: on Linux an exit
// with 3 is 768 raw, while a bare 3 would read as signal 3.
std::string StatusText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace testkit
