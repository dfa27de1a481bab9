// Times one streamed download or one chunked upload through the REST client
// against a running service double, and prints
//   <bytes> <seconds> <max RSS in kB>
// A download is timed from its answer's start (the first progress call) to
// its last byte, as curl's time_total less time_starttransfer; an upload from
// the session request to the last chunk's answer.
//
//   bench_transfer download <baseURL> <token> <siteId> <fileId> <output path>
//   bench_transfer upload   <baseURL> <token> <siteId> <folderId> <path>
// The download writes each chunk to the output file as it arrives, as the
// File Provider extension does with its temporary file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_upload_api.h"

using namespace corvane::common;

namespace {

long maxRSSKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_transfer download <baseURL> <token> <siteId> <fileId> <output path>\n"
               "       bench_transfer upload <baseURL> <token> <siteId> <folderId> <path>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  const std::string mode = argv[1];
  auto api = HalviskAPI::make(argv[2], argv[3]);
  const Json siteId = std::stoll(argv[4]);
  std::uint64_t bytes = 0;
  std::promise<OptionalError> done;
  auto start = std::chrono::steady_clock::now();

  if (mode == "download" && argc >= 7) {
    std::FILE* out = std::fopen(argv[6], "wb");
    if (!out) {
      std::perror(argv[6]);
      return 1;
    }
    bool started = false;
    api->getFileDownloadStream(siteId, std::stoll(argv[5]), 1,
                               [&](bool finished, const std::optional<std::string>&,
                                   std::optional<std::string_view> chunk, std::uint64_t, const OptionalError& error) {
                                 if (!started) {
                                   started = true;
                                   start = std::chrono::steady_clock::now();
                                 }
                                 if (chunk) {
                                   bytes += chunk->size();
                                   if (std::fwrite(chunk->data(), 1, chunk->size(), out) != chunk->size()) return false;
                                 }
                                 if (finished || error) {
                                   std::fclose(out);
                                   done.set_value(error);
                                 }
                                 return true;
                               });
  } else if (mode == "upload" && argc >= 7) {
    std::filesystem::path path = argv[6];
    bytes = std::filesystem::file_size(path);
    api->uploadAPI()->uploadFile(path, siteId, std::stoll(argv[5]), path.filename().string(), nullptr, nullptr,
                                 [&](bool, Json, OptionalError error) { done.set_value(error); });
  } else {
    return usage();
  }

  auto error = done.get_future().get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (error) {
    std::fprintf(stderr, "bench_transfer: %s\n", error->debugDescription().c_str());
    return 1;
  }
  std::printf("%llu %.6f %ld\n", static_cast<unsigned long long>(bytes), seconds, maxRSSKilobytes());
  return 0;
}
