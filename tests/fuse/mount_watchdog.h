// These tests serve a mount and use it from one process. If that process
// dies (a fatal assertion, a sanitizer report) while one of its threads
// waits for an answer from the mount, it can never finish: the thread waits
// for a reply only the dead process could give, and the process keeps the
// mount's device open for as long as that thread lives. A watchdog process
// aborts the mount's connection once the test process's main thread is
// gone while the mount is still there, so a broken run fails instead of
// hanging; it ends by itself once the mount is gone.
//
// It aborts through the connection's control file opened here, while the
// mount is surely this process's. A connection's number is given to the
// next mount as soon as this one is gone, and tests of other processes
// mount all the time: a file opened by its number later (when the process
// was seen gone, just after it unmounted) could be the connection of
// another test's mount, aborted in the middle of its run. The file opened
// now stays this connection's and does nothing once it is gone.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>

extern char** environ;

namespace corvane::testing {

inline void watchMount(const std::filesystem::path& mountPoint) {
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0) return;
  const std::string connection = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev));
  if (::access((connection + "/abort").c_str(), W_OK) != 0) return;  // not allowed here: no watchdog
  const std::string device = "0:" + std::to_string(minor(st.st_dev));
  // The mount is still ours while its mount point is listed with its
  // device: a device number is not given to another mount before this one
  // is gone.
  // The watchdog runs in the background of a shell that ends at once, so
  // it is nobody's child to wait for.
  const std::string script =
      "pid=$1 device=$2 point=$3 connection=$4;"
      " exec 3>\"$connection/abort\" || exit 0;"
      " ( mounted() { awk -v d=\"$device\" -v m=\"$point\" '$3 == d && $5 == m { found = 1 } END { exit !found }'"
      " /proc/self/mountinfo; };"
      " while mounted; do"
      "   if [ ! -e /proc/$pid ] || grep -q '^State:[[:space:]]*[ZX]' /proc/$pid/status 2>/dev/null; then"
      "     echo 1 >&3 2>/dev/null; exit 0;"
      "   fi;"
      "   sleep 0.2;"
      " done ) </dev/null >/dev/null 2>&1 &";
  const std::string pid = std::to_string(::getpid());
  const std::string point = mountPoint.string();
  const char* argv[] = {"sh", "-c", script.c_str(), "watchdog", pid.c_str(), device.c_str(), point.c_str(),
                        connection.c_str(), nullptr};
  pid_t child = 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // In a process group of its own, so that nothing aimed at the test's
  // group (a runner's time-out) ends it before it has done its work.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (::posix_spawn(&child, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attributes);
}

}  // namespace corvane::testing
