// String, file and process utilities of the server library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

// Failure of a file or path call, carrying the errno of the failed call
// (0 where the failure has none).
class FileError : public std::runtime_error {
public:
  explicit FileError(int32_t code);
  int32_t code() const noexcept { return code_; }
  bool operator==(const FileError& other) const noexcept { return code_ == other.code_; }

private:
  int32_t code_;
};

// A C stdio stream. Closing is explicit: destroying the object does not close
// the stream, and close() acts only once.
class File {
public:
  explicit File(std::FILE* pointer) : pointer_(pointer) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static File openRead(const std::string& path);      // "rb"
  static File openWrite(const std::string& path);     // "wb"
  static File openReadWrite(const std::string& path); // "r+b"
  static File openWithMode(const std::string& path, const std::string& mode);

  File(File&& other) noexcept : pointer_(other.pointer_), closed_(other.closed_) { other.closed_ = true; }

  std::FILE* pointer() const noexcept { return pointer_; }
  bool isClosed() const noexcept { return closed_; }

  void close();
  bool seek(int64_t offset);
  // Reads up to buffer.size() bytes into buffer; returns the count read
  // (short only at the end of the file). Throws FileError on a read error.
  int64_t read(std::vector<uint8_t>& buffer);
  void write(const std::vector<uint8_t>& bytes);

  static std::string currentDirectory();

private:
  std::FILE* pointer_;
  bool closed_ = false;
};

// Path queries; they follow symbolic links. A missing path gives false, any
// other failure throws FileError.
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Entry names in the system's order, "." and ".." included; names that are not
// valid UTF-8 are skipped.
std::vector<std::string> listDirectory(const std::string& path);

// Joins a directory and an entry name; "/" unless changed before serving.
extern std::string pathDelimiter;

// Removes one pair of enclosing double quotes ("\"abc\"" -> "abc").
std::string stripQuotes(std::string_view text);

// 9..13 and 32 give their value; every other scalar gives nothing.
std::optional<uint8_t> whitespaceByte(char32_t scalar);

struct Errno {
  static std::string errnoDescription();
  static std::string description(int code);
};

struct Process {
  static int64_t processId();
  static uint64_t threadId();
  // Watchers run on a normal thread of their own, in registration order, for
  // SIGTERM, SIGHUP and SIGINT.
  static void addSignalWatcher(std::function<void(int32_t)> watcher);
};

} // namespace httpserver
