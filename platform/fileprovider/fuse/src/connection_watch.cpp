// The watcher of a mount's kernel connection (connection_watch.h).
#include "connection_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fileprovider::fuse::detail {

namespace {

// Whether the process whose /proc/<pid>/stat is open at `stat` is dead: gone,
// or its main thread ended (a zombie while another thread is still held in
// the kernel).
bool providerDead(int stat) {
  char buf[512];
  ssize_t n = ::pread(stat, buf, sizeof buf - 1, 0);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');  // the name may hold anything but is followed by ") <state>"
  if (!close || close[1] != ' ') return false;
  return close[2] == 'Z' || close[2] == 'X' || close[2] == 'x';
}

// The watcher, in the forked child: only system calls from here on (the
// parent's other threads did not come along). Descriptors: 0 the pipe, 1 the
// abort file, 2 the provider's stat.
[[noreturn]] void watch() {
  for (;;) {
    pollfd wait{0, POLLIN, 0};
    int ready = ::poll(&wait, 1, 250);
    if (ready > 0) {
      char byte = 0;
      ssize_t n = ::read(0, &byte, 1);
      if (n == 1) ::_exit(0);  // released: the session ended here
      if (n == 0) break;       // its end went: the provider died
    }
    if (ready < 0 && errno != EINTR) break;
    if (providerDead(2)) break;
  }
  while (::write(1, "1\n", 2) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

std::string ConnectionWatch::start(dev_t dev) {
  release();
  const std::string abortFile = "/sys/fs/fuse/connections/" + std::to_string(minor(dev)) + "/abort";
  int abortFd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (abortFd < 0) return abortFile + " cannot be opened: " + std::strerror(errno);
  int stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  int ends[2];
  if (stat < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    std::string why = std::strerror(errno);
    ::close(abortFd);
    if (stat >= 0) ::close(stat);
    return why;
  }
  pid_t child = ::fork();
  if (child == 0) {
    // Nothing of the provider stays open here (the FUSE device above all:
    // the connection must end with the provider), and no terminal's signal
    // aimed at the provider's group ends the watcher before its work.
    ::setpgid(0, 0);
    // Named apart from the provider in ps and top (its command line stays
    // the provider's: it is a fork, not a new program).
    ::prctl(PR_SET_NAME, "corvane-watch", 0, 0, 0);
    if (::chdir("/") != 0) {
    }
    // Out of the way of 0-2 first, should one of them be there already.
    const int keep[] = {::fcntl(ends[0], F_DUPFD, 10), ::fcntl(abortFd, F_DUPFD, 10), ::fcntl(stat, F_DUPFD, 10)};
    for (int i = 0; i < 3; ++i) ::dup2(keep[i], i);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    watch();
  }
  const int forkError = errno;
  ::close(ends[0]);
  ::close(abortFd);
  ::close(stat);
  if (child < 0) {
    ::close(ends[1]);
    return std::string("no watcher: ") + std::strerror(forkError);
  }
  watcher_ = child;
  tell_ = ends[1];
  return std::string();
}

void ConnectionWatch::release() {
  if (watcher_ < 0) return;
  while (::write(tell_, "q", 1) < 0 && errno == EINTR) {
  }
  ::close(tell_);
  int status = 0;
  while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
  }
  watcher_ = -1;
  tell_ = -1;
}

}  // namespace platform::fileprovider::fuse::detail
