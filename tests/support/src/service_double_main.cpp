// The service double as a program (benchmarks): serves room 1 with one file
// of the requested size, prints one JSON line that tells where, and runs
// until its standard input closes.
//
//   corvane_service_double [--file-size BYTES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "corvane/testsupport/service_double.h"

int main(int argc, char** argv) {
  std::uint64_t fileSize = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--file-size") == 0) fileSize = std::strtoull(argv[i + 1], nullptr, 10);

  corvane::testsupport::ServiceDouble service("bench-token");
  service.setRecordBodies(false);
  service.setKeepUploadedBytes(false);
  auto root = service.addRoom(1);
  std::string content(fileSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  auto fileId = service.addFile(1, root, "bench.bin", std::move(content));
  std::cout << corvane::testsupport::Json{{"baseURL", service.baseURL()},
                                          {"token", service.accessToken()},
                                          {"siteId", 1},
                                          {"folderId", root},
                                          {"fileId", fileId}}
                   .dump()
            << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
