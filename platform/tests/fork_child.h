// Cross-process cases: run a body in a forked child and read its exit code.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs body in a forked child; its result is the child's exit code.
inline pid_t forkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

inline int exitCodeOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
