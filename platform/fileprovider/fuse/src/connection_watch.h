// A mount must not outlive its provider. When the provider dies (kill -9, a
// crash) while programs wait for answers in the mount, the kernel connection
// stays open for as long as any of its threads lives, and one may never end:
// a notice to the kernel waits for a folder that a program holds while it
// waits for an answer only the dead provider could give. Every program in
// the mount then sleeps uninterruptibly, kill -9 included.
//
// So a small process of its own, forked at mount, watches the provider and
// aborts the connection once the provider is dead (its main thread gone,
// whatever its other threads do): every request under way fails, the
// programs go on, and the next start detaches the dead mount. It holds the
// connection's abort file open from the start, while the connection is
// surely this mount's (its number goes to the next mount once it is gone).
// At a clean unmount the provider tells it to go without aborting.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::fileprovider::fuse::detail {

class ConnectionWatch {
 public:
  ConnectionWatch() = default;
  ~ConnectionWatch() { release(); }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Starts watching the connection of the mount on device `dev`; an empty
  // string, or why it cannot (no control file system, not allowed).
  std::string start(dev_t dev);
  // The session ended here: the watcher goes without aborting (and is
  // waited for).
  void release();

 private:
  pid_t watcher_ = -1;
  int tell_ = -1;  // the pipe's end the watcher reads: a byte says "go", its end says "the provider died"
};

}  // namespace platform::fileprovider::fuse::detail
