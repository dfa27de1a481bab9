// Times one streamed download or one chunked upload through the REST client
// against a running service double, and prints
//   <bytes> <seconds> <max RSS in kB>
//
//   bench_transfer download <baseURL> <token> <siteId> <fileId>
//   bench_transfer upload   <baseURL> <token> <siteId> <folderId> <path>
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
               "usage: bench_transfer download <baseURL> <token> <siteId> <fileId>\n"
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

  if (mode == "download") {
    api->getFileDownloadStream(siteId, std::stoll(argv[5]), 1,
                               [&](bool finished, const std::optional<std::string>&,
                                   std::optional<std::string_view> chunk, std::uint64_t, const OptionalError& error) {
                                 if (chunk) bytes += chunk->size();
                                 if (finished || error) done.set_value(error);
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
