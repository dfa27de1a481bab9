// The service double as a program (benchmarks): serves room 1 with one file
// of the requested size, prints one JSON line that tells where, and runs
// until its standard input closes.
//
//   corvane_service_double [--file-size BYTES] [--folders N] [--files N] [--hub]
//
// With --folders or --files, the room's root also holds a folder "Listing"
// with N sub-folders and N files of 1,234 bytes each (all sharing one
// content), and the JSON line also has its id as "listingFolderId". With
// --hub a loopback hub runs beside the service (it wants the cookie the
// service's hub wants, made from the token); the JSON line has its URL as
// "hubURL".
//
// Lines read from standard input are commands, each answered by one JSON line:
//   requests   the requests received so far
//              {"requests": [{"method", "target", "headers": [[name, value]...]}...]}
//   clear      forgets the requests received so far ({"cleared": true})
//   add-file <folder id> <name> <bytes>
//              adds a file as another user would and tells the hub's clients
//              {"fileId", "pushedAt": seconds since 1970 right after the push}
//   remove-file <folder id> <file id>
//              removes it as another user would and tells the hub's clients
//              {"removed", "pushedAt"}
//   tree <folder id>
//              every file below the folder {"files": [{"path", "bytes"}...]}
// Other lines are ignored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <chrono>
#include <sstream>

#include "corvane/testsupport/service_double.h"
#include "corvane/testsupport/test_hub.h"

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

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The hub call that tells the room's clients of a changed file.
Json fileChange(std::int64_t folderId, std::int64_t fileId) {
  Json record = {{"FileId", fileId}, {"SiteId", 1}, {"CategoryId", 0}, {"FolderId", folderId}, {"NotificationType", 0}};
  return {{"type", 1}, {"target", "onFileChangeNotification"}, {"arguments", Json::array({Json::array({record})})}};
}

void listTree(const corvane::testsupport::ServiceDouble& service, std::int64_t folderId, const std::string& prefix,
              Json& out) {
  for (const auto& file : service.files(1, folderId))
    out.push_back({{"path", prefix + file.value("fileName", "")}, {"bytes", file.value("bytes", Json(0))}});
  for (const auto& folder : service.subfolders(1, folderId))
    listTree(service, folder.value("folderId", std::int64_t{0}), prefix + folder.value("folderName", "") + "/", out);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t fileSize = 0;
  long folders = -1, files = -1;
  bool withHub = false;
  for (int i = 1; i < argc; ++i) withHub = withHub || std::strcmp(argv[i], "--hub") == 0;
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
  std::unique_ptr<corvane::testsupport::TestHub> hub;
  if (withHub) {
    corvane::testsupport::TestHub::Options options;
    options.requiredCookie = "x-vantorel-hubbearer=" + service.accessToken();
    hub = std::make_unique<corvane::testsupport::TestHub>(options);
    where["hubURL"] = hub->url();
  }
  std::cout << where.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "requests") {
      std::cout << requestLog(service).dump() << std::endl;
    } else if (line == "clear") {
      service.clearLog();
      std::cout << Json{{"cleared", true}}.dump() << std::endl;
    } else {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "add-file") {
        std::int64_t folder = 0;
        std::size_t bytes = 0;
        std::string name;
        words >> folder >> name >> bytes;
        auto id = service.addFile(1, folder, name, std::string(bytes, 'x'));
        if (hub) hub->push(fileChange(folder, id));
        std::cout << Json{{"fileId", id}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "remove-file") {
        std::int64_t folder = 0, id = 0;
        words >> folder >> id;
        bool removed = service.removeFile(1, id);
        if (hub) hub->push(fileChange(folder, id));
        std::cout << Json{{"removed", removed}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "tree") {
        std::int64_t folder = 0;
        words >> folder;
        Json out = Json::array();
        listTree(service, folder, "", out);
        std::cout << Json{{"files", out}}.dump() << std::endl;
      }
    }
  }
  return 0;
}
