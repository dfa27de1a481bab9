/*
 * Tests the file and process helpers: the stripQuotes and whitespaceByte string checks, File's
 * open, read, write, seek and close, the path queries and directory listing, and process ids, the
 * current directory, errno text and signal watchers. Failures are reported as FileError carrying
 * the errno value, which several tests check through code(). The TempDir fixture gives each test a
 * fresh folder under /tmp and removes it afterwards.
 */
#include "httpserver/Files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <filesystem>
#include <unistd.h>
#include <fstream>

using namespace httpserver;
namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/httpserver-files-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& contents) {
    const auto path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string dir;
};

} // namespace

TEST(StripQuotes, RemovesOneEnclosingPairOfDoubleQuotes) {
  // Only a matching pair at both ends is removed, and only once: a lone quote stays, single quotes
  // stay, and "\"\"x\"\"" loses just its outer pair.
  const std::pair<const char*, const char*> cases[] = {
      {"\"abc\"", "abc"}, {"\"\"", ""},         {"\"", "\""},     {"\"abc", "\"abc"}, {"abc\"", "abc\""},
      {"'abc'", "'abc'"}, {"\"a\"b\"", "a\"b"}, {"", ""},         {"\"\"x\"\"", "\"x\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(stripQuotes(input), expected) << input;
}

TEST(WhitespaceByte, OnlyControlWhitespaceAndSpace) {
  // The byte value is returned for tab, carriage return and space. Nothing is returned for
  // no-break space U+00A0, backspace (8) or a letter.
  EXPECT_EQ(whitespaceByte(U'\t'), 9);
  EXPECT_EQ(whitespaceByte(U'\r'), 13);
  EXPECT_EQ(whitespaceByte(U' '), 32);
  EXPECT_FALSE(whitespaceByte(U'\u00A0'));
  EXPECT_FALSE(whitespaceByte(8));
  EXPECT_FALSE(whitespaceByte(U'a'));
}

TEST_F(TempDir, ReadGivesChunksOfTheBufferSizeAndAShortLastOne) {
  auto file = File::openRead(write("ten", "0123456789"));
  std::vector<uint8_t> empty;
  // A zero-sized buffer reads zero bytes, and the next read still starts at the beginning of the
  // file.
  EXPECT_EQ(file.read(empty), 0);
  std::vector<uint8_t> buffer(4);
  std::vector<int64_t> counts;
  std::string collected;
  // With a four-byte buffer over ten bytes, reads return 4, 4 and 2, then 0 at the end of the
  // file. Only the first n bytes of the buffer are valid after each read.
  for (;;) {
    const auto n = file.read(buffer);
    counts.push_back(n);
    collected.append(buffer.begin(), buffer.begin() + n);
    if (n == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2, 0}));
  EXPECT_EQ(collected, "0123456789");
  file.close();
  file.close();  // a second close does nothing
}

TEST_F(TempDir, WriteSeekAndOpenFailures) {
  const auto path = dir + "/out";
  {
    auto file = File::openWrite(path);
    file.write({'a', 'b', 'c'});
    // Writing an empty vector is accepted and leaves the file as "abc".
    file.write({});
    file.close();
  }
  auto file = File::openReadWrite(path);
  // After seeking to offset 1 of "abc", a five-byte buffer receives only the two bytes left, "bc".
  EXPECT_TRUE(file.seek(1));
  std::vector<uint8_t> buffer(5);
  EXPECT_EQ(file.read(buffer), 2);
  EXPECT_EQ(buffer[0], 'b');
  file.close();
  try {
    File::openRead(dir + "/missing");
    FAIL() << "opening a missing file succeeded";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_THROW(File::openWithMode(path, "not-a-mode"), FileError);
}

TEST_F(TempDir, PathQueries) {
  const auto file = write("f", "x");
  EXPECT_TRUE(pathExists(file));
  EXPECT_FALSE(pathExists(dir + "/missing"));
  EXPECT_FALSE(isDirectory(dir + "/missing"));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_TRUE(isDirectory(dir));
  try {
    // A missing path only gives false, but a path that goes on below a file throws ENOTDIR, so not
    // every failure counts as absence.
    pathExists(file + "/below");
    FAIL() << "a path below a file did not throw";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
  }
  fs::create_directory(dir + "/sub");
  fs::create_directory_symlink(dir + "/sub", dir + "/link");
  // isDirectory follows a symbolic link to its target.
  EXPECT_TRUE(isDirectory(dir + "/link"));
}

TEST_F(TempDir, ListDirectory) {
  fs::create_directory(dir + "/empty");
  auto names = listDirectory(dir + "/empty");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));

  write("b", "");
  write("\xC3\xA9t\xC3\xA9", "");
  // Names that are not valid UTF-8 are left out of the listing, while "." and ".." are listed even
  // for an empty folder.
  write("bad\xFF", "");  // not UTF-8: skipped
  names = listDirectory(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b", "empty", "\xC3\xA9t\xC3\xA9"}));
  try {
    listDirectory(dir + "/b");
    FAIL() << "listing a file did not throw";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
  }
}

TEST(Process, IdsAndCurrentDirectory) {
  EXPECT_EQ(Process::processId(), ::getpid());
  EXPECT_GT(Process::threadId(), 0u);
  EXPECT_EQ(File::currentDirectory(), fs::current_path().string());
  errno = ENOENT;
  // errnoDescription reads the current errno, here set by hand to ENOENT, and returns its system
  // message.
  EXPECT_EQ(Errno::errnoDescription(), "No such file or directory");
}

TEST(Process, SignalWatchersRunInRegistrationOrder) {
  // Watchers stay registered for the process: their state outlives the test.
  static std::mutex mu;
  static std::condition_variable cv;
  static std::vector<std::string> calls;  // guarded by mu
  for (const char* name : {"first", "second"}) {
    Process::addSignalWatcher([name](int32_t signal) {
      std::lock_guard lock(mu);
      calls.push_back(std::string(name) + ":" + std::to_string(signal));
      cv.notify_all();
    });
  }
  // The test does not check the calls right after raise: it waits under the mutex, for up to five
  // seconds, until both watchers have recorded a call, then compares their order.
  ASSERT_EQ(::raise(SIGHUP), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:" + std::to_string(SIGHUP), "second:" + std::to_string(SIGHUP)}));
}
