#include "common/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace common {

int LookUpProgram(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

int Child::Spawn(const std::string& program, const std::vector<std::string>& args, int& stdoutFd) {
  return Start(program, args, &stdoutFd);
}

int Child::Spawn(const std::string& program, const std::vector<std::string>& args) {
  return Start(program, args, nullptr);
}

int Child::Start(const std::string& program, const std::vector<std::string>& args, int* stdoutFd) {
  std::lock_guard lock(mu_);
  if (!ended_) return EBUSY;

  int fds[2] = {-1, -1};
  if (stdoutFd && pipe2(fds, O_CLOEXEC) != 0) return errno;

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child reads nothing of ours (a key typed on the console must not reach it) and holds
  // only its three standard descriptors: dup2 onto 1 clears close-on-exec for its copy only,
  // and every other descriptor, close-on-exec or not, is closed in the child.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with no signal blocked and SIGPIPE at its default: when the reader goes
  // away the child ends instead of writing into nothing.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (stdoutFd) close(fds[1]);  // the child holds the only write end: its end is our end of file
  if (rc != 0) {
    if (stdoutFd) close(fds[0]);
    return rc;
  }
  pid_ = pid;
  ended_ = false;
  if (stdoutFd) *stdoutFd = fds[0];
  return 0;
}

int Child::Wait() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    if (ended_) return -1;
    pid = pid_;
  }
  // Wait without reaping, so the id stays the child's until it is marked ended.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void Child::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!ended_) kill(pid_, sig);
}

bool Child::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

pid_t Child::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

std::string WaitStatusText(int status) {
  char text[48];
  if (status < 0) {
    snprintf(text, sizeof text, "status unknown");
  } else if (WIFEXITED(status)) {
    snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
  } else {
    snprintf(text, sizeof text, "wait status 0x%x", static_cast<unsigned>(status));
  }
  return text;
}

}  // namespace common
