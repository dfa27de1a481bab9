// The service double as a program (benchmarks): serves room 1 with one file
// of the requested size, prints one JSON line that tells where, and runs
// until its standard input closes.
//
//   corvane_service_double [--file-size BYTES] [--folders N] [--files N]
//
// With --folders or --files, the room's root also holds a folder "Listing"
// with N sub-folders and N files of 1,234 bytes each (all sharing one
// content), and the JSON line also has its id as "listingFolderId".
//
// Lines read from standard input are commands:
//   requests   prints the requests received so far, as one JSON line
//              {"requests": [{"method", "target", "headers": [[name, value]...]}...]}
//   clear      forgets the requests received so far
// Other lines are ignored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "corvane/testsupport/service_double.h"

namespace {

using corvane::testsupport::Json;

std::string numbered(const char* prefix, long n, const char* suffix) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %05ld%s", prefix, n, suffix);
  return buffer;
}

Json requestLog(const corvane::testsupport::ServiceDouble& service) {
  Json out = Json::array();
  for (const auto& r : service.requests()) {
    Json headers = Json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    out.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}});
  }
  return {{"requests", out}};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t fileSize = 0;
  long folders = -1, files = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--file-size") == 0) fileSize = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtol(argv[i + 1], nullptr, 10);
  }

  corvane::testsupport::ServiceDouble service("bench-token");
  service.setRecordBodies(false);
  service.setKeepUploadedBytes(false);
  auto root = service.addRoom(1);
  std::string content(fileSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  auto fileId = service.addFile(1, root, "bench.bin", std::move(content));
  Json where{{"baseURL", service.baseURL()},
             {"token", service.accessToken()},
             {"siteId", 1},
             {"folderId", root},
             {"fileId", fileId}};
  if (folders >= 0 || files >= 0) {
    auto listing = service.addFolder(1, root, "Listing");
    for (long i = 1; i <= folders; ++i) service.addFolder(1, listing, numbered("Folder", i, ""));
    auto small = std::make_shared<const std::string>(1234, 'x');
    for (long i = 1; i <= files; ++i) service.addFile(1, listing, numbered("Report", i, ".pdf"), small);
    where["listingFolderId"] = listing;
  }
  std::cout << where.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "requests") {
      std::cout << requestLog(service).dump() << std::endl;
    } else if (line == "clear") {
      service.clearLog();
    }
  }
  return 0;
}
