/*
 * Wraps POSIX and stdio calls for the server: File owns a FILE* and reports failures as FileError
 * carrying errno, the path helpers stat and list directories, and Errno and Process expose error
 * text, ids and signals. Signals go through one process-wide SignalWatchers, built on the first
 * addSignalWatcher call. If its pipe opens, its constructor starts a detached reader thread and
 * installs a handler for SIGTERM, SIGHUP and SIGINT. The handler only writes the signal number
 * into the pipe; the thread copies the watcher list under the mutex and runs each watcher outside
 * it.
 */
#include "httpserver/Files.hpp"

#include "Text.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace httpserver {

std::string pathDelimiter = "/";

// Code 0 gives only "file error 0" with no description; File::read uses it when a short read left
// no error flag.
FileError::FileError(int32_t code)
    : std::runtime_error("file error " + std::to_string(code) + (code ? ": " + Errno::description(code) : "")),
      code_(code) {}

// The mode goes to fopen unchanged: "rb" reads, "wb" creates or truncates, and "r+b" needs an
// existing file.
File File::openWithMode(const std::string& path, const std::string& mode) {
  std::FILE* stream = std::fopen(path.c_str(), mode.c_str());
  if (stream == nullptr) throw FileError(errno);
  return File(stream);
}

File File::openRead(const std::string& path) { return openWithMode(path, "rb"); }
File File::openWrite(const std::string& path) { return openWithMode(path, "wb"); }
File File::openReadWrite(const std::string& path) { return openWithMode(path, "r+b"); }

void File::close() {
  // The flag is set before fclose, so a second call returns at once and the stream is closed only
  // once.
  if (closed_) return;
  closed_ = true;
  std::fclose(pointer_);
}

// Seeks from the start of the file and reports failure as false rather than throwing.
bool File::seek(int64_t offset) { return ::fseeko(pointer_, static_cast<off_t>(offset), SEEK_SET) == 0; }

int64_t File::read(std::vector<uint8_t>& buffer) {
  const size_t n = buffer.size();
  if (n == 0) return 0;
  // A short read at end of file returns the count, so 0 means EOF; otherwise it throws, passing
  // errno only when the stream's error flag is set.
  const size_t k = std::fread(buffer.data(), 1, n, pointer_);
  if (k == n) return static_cast<int64_t>(k);
  if (std::feof(pointer_)) return static_cast<int64_t>(k);
  throw FileError(std::ferror(pointer_) ? errno : 0);
}

void File::write(const std::vector<uint8_t>& bytes) {
  // An empty write skips fwrite, and a short write throws with errno.
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), pointer_) != bytes.size()) throw FileError(errno);
}

std::string File::currentDirectory() {
  // getcwd with a null buffer and size 0 allocates a buffer of the needed size, which is freed
  // after copying.
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) throw FileError(errno);
  std::string result(path);
  std::free(path);
  return result;
}

namespace {

// Status of a path: false when it does not exist, throws on other failures.
bool statPath(const std::string& path, struct stat& record) {
  // The record is cleared first, so callers never read leftover fields when the path is missing.
  std::memset(&record, 0, sizeof record);
  if (::stat(path.c_str(), &record) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError(errno);
}

} // namespace

bool pathExists(const std::string& path) {
  struct stat record;
  return statPath(path, record);
}

bool isDirectory(const std::string& path) {
  struct stat record;
  // A missing path is false, not an error; S_IFMT masks out the permission bits before the type is
  // compared.
  return statPath(path, record) && (record.st_mode & S_IFMT) == S_IFDIR;
}

std::vector<std::string> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw FileError(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    // strnlen bounds the name by the d_name array; names that are not valid UTF-8 are dropped,
    // while "." and ".." are kept.
    std::string name(entry->d_name, ::strnlen(entry->d_name, sizeof entry->d_name));
    if (text::isValidUtf8(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::string stripQuotes(std::string_view s) {
  // Only a pair of quotes at both ends is removed, so "\"abc\"" gives abc while a lone "\"" is
  // returned as is.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

std::optional<uint8_t> whitespaceByte(char32_t scalar) {
  // Accepts tab, line feed, vertical tab, form feed and carriage return (9 to 13) and space; every
  // other scalar, including non-ASCII spaces, gives nothing.
  if ((scalar >= 9 && scalar <= 13) || scalar == 32) return static_cast<uint8_t>(scalar);
  return std::nullopt;
}

std::string Errno::errnoDescription() { return description(errno); }

std::string Errno::description(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return std::string(::strerror_r(code, buffer, sizeof buffer));
}

int64_t Process::processId() { return static_cast<int64_t>(::getpid()); }

uint64_t Process::threadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

namespace {

// Signals reach the watchers through a pipe: the handler only writes the
// signal number, a normal thread reads it and runs the watchers in order.
struct SignalWatchers {
  std::mutex mu;
  std::vector<std::function<void(int32_t)>> watchers;  // guarded by mu
  int pipeFds[2] = {-1, -1};

  static SignalWatchers& shared() {
    // Allocated once and never deleted, so the detached thread and the handler can use it for the
    // whole process.
    static SignalWatchers* instance = new SignalWatchers();  // lives for the process
    return *instance;
  }

  static void handler(int signal) {
    // errno is saved and restored because the write may change it under the interrupted code.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // The handler does only this one-byte write; the mutex and the watchers are left to the reader
    // thread.
    [[maybe_unused]] ssize_t ignored = ::write(shared().pipeFds[1], &number, 1);
    errno = saved;
  }

  SignalWatchers() {
    // When the pipe cannot be made, neither the thread nor the handlers are set up, so watchers
    // are stored but never run.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::thread([this] {
      unsigned char number;
      for (;;) {
        const ssize_t n = ::read(pipeFds[0], &number, 1);
        // EINTR retries the read; end of file or any other error ends the thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<std::function<void(int32_t)>> current;
        {
          std::lock_guard lock(mu);
          // The list is copied so watchers run without the lock, and a watcher can add another
          // watcher without deadlock.
          current = watchers;
        }
        for (auto& watcher : current) {
          try {
            watcher(number);
          } catch (const std::exception& e) {
            // A watcher that throws is reported, and the remaining watchers still run.
            std::printf("Signal watcher failed: %s\n", e.what());
          }
        }
      }
    }).detach();
    // Only these three signals are routed, and each one's earlier disposition is replaced.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::signal(signal, &SignalWatchers::handler);
  }
};

} // namespace

void Process::addSignalWatcher(std::function<void(int32_t)> watcher) {
  // The first call builds the shared pipe, thread and handlers; later calls only append a watcher.
  auto& shared = SignalWatchers::shared();
  std::lock_guard lock(shared.mu);
  shared.watchers.push_back(std::move(watcher));
}

} // namespace httpserver
