// The service double as a program (benchmarks): serves room 1 with one file
// of the requested size, prints one JSON line that tells where, and runs
// until its standard input closes.
//
//   corvane_service_double [--file-size BYTES] [--folders N] [--files N] [--tree LEVELS]... [--hub [--push-uploads]]
//
// With --folders or --files, the room's root also holds a folder "Listing"
// with N sub-folders and N files of 1,234 bytes each (all sharing one
// content), and the JSON line also has its id as "listingFolderId". Each
// --tree makes a folder "Tree <files>" in the root: LEVELS levels of 10
// folders each ("Folder 01" to "Folder 10"), and 100 files of 1 to 4 KiB
// ("Report 001.pdf" to "Report 100.pdf") in each folder of the last level
// (2 levels: 10,000 files in 110 folders; 3 levels: 100,000 files in 1,110
// folders); the JSON line has their ids by number of files as "trees"
// ({"10000": <id>, ...}). With
// --hub a loopback hub runs beside the service (it wants the cookie the
// service's hub wants, made from the token); the JSON line has its URL as
// "hubURL". With --push-uploads the hub also tells its clients of every file
// an upload puts in place, as the service does.
//
// Lines read from standard input are commands, each answered by one JSON line:
//   requests   the requests received so far
//              {"requests": [{"method", "target", "headers": [[name, value]...]}...]}
//   clear      forgets the requests received so far and counts uploads
//              afresh ({"cleared": true})
//   add-file <folder id> <name> <bytes>
//              adds a file as another user would and tells the hub's clients
//              {"fileId", "pushedAt": seconds since 1970 right after the push}
//   remove-file <folder id> <file id>
//              removes it as another user would and tells the hub's clients
//              {"removed", "pushedAt"}
//   remove-folder <parent id> <folder id>
//              removes the folder and all it holds as another user would and
//              tells the hub's clients {"removed", "pushedAt"}
//   add-version <folder id> <file id> <bytes>
//              uploads a new version as another user would {"added", "pushedAt"}
//   move-file <from folder id> <file id> <to folder id>
//              moves the file as another user would {"moved", "pushedAt"}
//   rename-file <folder id> <file id> <name>
//              renames the file as another user would {"renamed", "pushedAt"}
//   hold-uploads
//              uploads this mount starts from now on wait before the service
//              sees them, until "release-uploads" ({"holding": true})
//   release-uploads
//              lets them through {"released": <uploads that waited>}
//   tree <folder id>
//              every file and folder below the folder
//              {"files": [{"path", "bytes"}...], "folders": [{"path"}...]}
//   uploads    uploads under way now, the most under way at once so far, and
//              those completed {"inFlight", "peak", "completed"}
//   burst <folder id> <count> <milliseconds>
//              colleagues save <count> new files ("Saved <n>.txt", 1,000
//              bytes) spread over the deepest folders below the folder, one
//              after another over the time given, each told to the hub's
//              clients as it lands; answers at once {"started", "startedAt"}
//   burst-status
//              {"done", "lastPushedAt", "files": [paths from the folder]}
// Other lines are ignored.
//
//   corvane_service_double --demo [--change-every SECONDS]
//
// The demo service for trying the application on one machine: a signed-in
// user "demo.user@example.test" with a room he manages ("Demo Deal Room",
// folders and files) and one he may only see, a login page at "/login" whose
// button hands the demo token to the login window (pressed at once when the
// address has "auto=1"), and a hub at "/hub".
// Another user changes the managed room every SECONDS (default 30; 0 never)
// and on the command "change": a new file appears and the hub tells the
// mounted room at once. The JSON line has "loginURL" and "hubURL" too; every
// request is logged on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <sstream>

#include "corvane/testsupport/service_double.h"
#include "corvane/testsupport/test_hub.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using corvane::testsupport::Json;

std::string numbered(const char* prefix, long n, const char* suffix) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %05ld%s", prefix, n, suffix);
  return buffer;
}

// One line of the demo's log on standard error, written whole: requests
// answered on several threads at once never run into one line.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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

constexpr std::int64_t kDemoSite = 1;

// The login page of the demo: the identity provider's page stands in as one
// button that hands the demo token to the window's "external" object.
std::string demoLoginPage(const std::string& token) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Vantorel sign-in (demo)</title></head>"
         "<body style='font-family:sans-serif;text-align:center;margin-top:80px'>"
         "<h2>Vantorel sign-in (demo service)</h2>"
         "<p>This loopback service signs you in as demo.user@example.test.</p>"
         "<button id='signin' style='font-size:16px;padding:8px 24px' onclick=\"external.loginComplete("
         "JSON.stringify({access_token: '" +
         token +
         "', token_type: 'bearer'}))\">Sign in</button>"
         // Without a screen nobody can press it: "auto=1" in the address presses it.
         "<script>if (/[?&]auto=1(&|$)/.test(location.search)) document.getElementById('signin').click();</script>"
         "</body></html>";
}

// Another user's edits: every call adds a file to the room's root and tells
// the hub's listeners.
class OtherUser {
 public:
  OtherUser(corvane::testsupport::ServiceDouble& service, corvane::testsupport::TestHub& hub, std::int64_t root)
      : service_(service), hub_(hub), root_(root) {}

  void change() {
    std::lock_guard lock(mu_);
    ++count_;
    const auto name = numbered("Note from Dana", count_, ".txt");
    const auto fileId = service_.addFile(kDemoSite, root_, name,
                                         "Dana added this note while you watched (change " + std::to_string(count_) +
                                             ").\n");
    hub_.push(corvane::testsupport::fileChangeCall(kDemoSite, root_, fileId, 1));
    logLine("demo: another user added \"" + name + "\"");
  }

 private:
  corvane::testsupport::ServiceDouble& service_;
  corvane::testsupport::TestHub& hub_;
  std::int64_t root_;
  std::mutex mu_;
  long count_ = 0;  // guarded by mu_
};

int runDemo(long changeEverySeconds) {
  corvane::testsupport::ServiceDouble service("demo-token");
  service.setRequestObserver([](const corvane::testsupport::RecordedRequest& r) {
    logLine("service: " + r.method + " " + r.target);
  });
  corvane::testsupport::TestHub::Options hubOptions;
  hubOptions.requiredCookie = "x-vantorel-hubbearer=" + service.accessToken();
  corvane::testsupport::TestHub hub(hubOptions);

  service.setMyInfoFull({{"email", "Demo.User@example.test"}, {"firstName", "Demo"}, {"lastName", "User"}});
  const auto root = service.addRoom(
      kDemoSite, {{"siteName", "Demo Deal Room"}, {"siteOwner", true}, {"slug", "demo-deal-room"}});
  const auto contracts = service.addFolder(kDemoSite, root, "Contracts");
  const auto financials = service.addFolder(kDemoSite, root, "Financials");
  service.addFile(kDemoSite, root, "Welcome.txt",
                  "Welcome to the Corvane Drive demo.\nThis room lives in a loopback service on your machine.\n");
  service.addFile(kDemoSite, contracts, "NDA.txt", "Mutual non-disclosure agreement (demo).\n");
  service.addFile(kDemoSite, financials, "Q3 summary.csv", "quarter,revenue\nQ3,1200000\n");
  service.addRoom(2, {{"siteName", "Board Pack (view only)"}, {"siteOwner", false}, {"slug", "board-pack"}});
  service.script("GET", "/login", corvane::testsupport::Reply::html(200, demoLoginPage(service.accessToken())), -1);

  Json where{{"baseURL", service.baseURL()},
             {"loginURL", service.origin() + "/login?nonce={{nonce}}&state={{state}}"},
             {"hubURL", hub.url()},
             {"token", service.accessToken()},
             {"siteId", kDemoSite}};
  std::cout << where.dump() << std::endl;

  OtherUser other(service, hub, root);
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::thread changer([&] {
    if (changeEverySeconds <= 0) return;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(changeEverySeconds), [&] { return stopping; })) {
      lock.unlock();
      other.change();
      lock.lock();
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "change") other.change();
  }
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  changer.join();
  return 0;
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The hub call that tells the room's clients of a changed file.
Json fileChange(std::int64_t folderId, std::int64_t fileId) {
  return corvane::testsupport::fileChangeCall(1, folderId, fileId, 0);
}

// Contents of 1 to 4 KiB, shared by the files of a seeded tree.
std::vector<std::shared_ptr<const std::string>> treeContents() {
  std::vector<std::shared_ptr<const std::string>> contents;
  for (std::size_t size = 1024; size <= 4096; size += 99) contents.push_back(std::make_shared<const std::string>(size, 't'));
  return contents;
}

// A folder of a seeded tree with `levels` levels below it (see --tree); its
// files take the contents in turn from `next` on.
void seedTree(corvane::testsupport::ServiceDouble& service, std::int64_t folder, long levels,
              const std::vector<std::shared_ptr<const std::string>>& contents, std::size_t& next) {
  char name[32];
  if (levels == 0) {
    for (int i = 1; i <= 100; ++i) {
      std::snprintf(name, sizeof name, "Report %03d.pdf", i);
      service.addFile(1, folder, name, contents[next++ % contents.size()]);
    }
    return;
  }
  for (int i = 1; i <= 10; ++i) {
    std::snprintf(name, sizeof name, "Folder %02d", i);
    seedTree(service, service.addFolder(1, folder, name), levels - 1, contents, next);
  }
}

void listTree(const corvane::testsupport::ServiceDouble& service, std::int64_t folderId, const std::string& prefix,
              Json& out, Json& folders) {
  for (const auto& file : service.files(1, folderId))
    out.push_back({{"path", prefix + file.value("fileName", "")}, {"bytes", file.value("bytes", Json(0))}});
  for (const auto& folder : service.subfolders(1, folderId)) {
    const std::string path = prefix + folder.value("folderName", "");
    folders.push_back({{"path", path}});
    listTree(service, folder.value("folderId", std::int64_t{0}), path + "/", out, folders);
  }
}

// The deepest folders below a folder, with their paths from it ("a/b/").
void leafFolders(const corvane::testsupport::ServiceDouble& service, std::int64_t folderId, const std::string& prefix,
                 std::vector<std::pair<std::int64_t, std::string>>& out) {
  const auto subfolders = service.subfolders(1, folderId);
  if (subfolders.empty()) out.emplace_back(folderId, prefix);
  for (const auto& folder : subfolders)
    leafFolders(service, folder.value("folderId", std::int64_t{0}), prefix + folder.value("folderName", "") + "/", out);
}

// Colleagues saving one file after another while the mount is in use: new
// files spread over the deepest folders below a folder, each told to the
// hub's clients as it lands, on a thread of their own.
class Burst {
 public:
  ~Burst() {
    if (thread_.joinable()) thread_.join();
  }
  void start(corvane::testsupport::ServiceDouble& service, corvane::testsupport::TestHub* hub, std::int64_t top,
             int count, std::chrono::milliseconds over) {
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mu_);
      done_ = false;
      files_ = Json::array();
    }
    std::vector<std::pair<std::int64_t, std::string>> leaves;
    leafFolders(service, top, "", leaves);
    thread_ = std::thread([this, &service, hub, leaves, count, over] {
      const auto pause = over / std::max(count, 1);
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < count && !leaves.empty(); ++i) {
        const auto& [folder, path] = leaves[static_cast<std::size_t>(i) * leaves.size() / count];
        const auto name = "Saved " + std::to_string(i + 1) + ".txt";
        const auto id = service.addFile(1, folder, name, std::string(1000, 's'));
        if (hub) hub->push(fileChange(folder, id));
        {
          std::lock_guard lock(mu_);
          files_.push_back(path + name);
          lastPushedAt_ = secondsSince1970();
        }
        next += pause;
        std::this_thread::sleep_until(next);
      }
      std::lock_guard lock(mu_);
      done_ = true;
    });
  }
  Json status() {
    std::lock_guard lock(mu_);
    return {{"done", done_}, {"lastPushedAt", lastPushedAt_}, {"files", files_}};
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  bool done_ = true;        // guarded by mu_
  double lastPushedAt_ = 0;  // guarded by mu_
  Json files_ = Json::array();  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t fileSize = 0;
  long folders = -1, files = -1;
  bool demo = false;
  long changeEvery = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;
    if (std::strcmp(argv[i], "--change-every") == 0 && i + 1 < argc) changeEvery = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (demo) return runDemo(changeEvery);
  bool withHub = false, pushUploads = false;
  for (int i = 1; i < argc; ++i) {
    withHub = withHub || std::strcmp(argv[i], "--hub") == 0;
    pushUploads = pushUploads || std::strcmp(argv[i], "--push-uploads") == 0;
  }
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
  const auto contents = treeContents();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tree") != 0) continue;
    const long levels = std::strtol(argv[i + 1], nullptr, 10);
    long count = 100;
    for (long level = 0; level < levels; ++level) count *= 10;
    std::size_t next = 0;
    const auto top = service.addFolder(1, root, "Tree " + std::to_string(count));
    seedTree(service, top, levels, contents, next);
    where["trees"][std::to_string(count)] = top;
  }
  std::unique_ptr<corvane::testsupport::TestHub> hub;
  if (withHub) {
    corvane::testsupport::TestHub::Options options;
    options.requiredCookie = "x-vantorel-hubbearer=" + service.accessToken();
    hub = std::make_unique<corvane::testsupport::TestHub>(options);
    where["hubURL"] = hub->url();
    if (pushUploads) {
      service.setUploadObserver([&hub](const corvane::testsupport::CompletedUpload& upload) {
        hub->push(fileChange(upload.folderId, upload.fileId));
      });
    }
  }
  std::cout << where.dump() << std::endl;

  std::shared_ptr<corvane::testsupport::HeldRequests> heldUploads;
  Burst burst;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hold-uploads") {
      if (heldUploads) heldUploads->release();
      heldUploads = service.hold([](const corvane::testsupport::RecordedRequest& r) {
        return r.method == "POST" && r.apiPath.find("/upload-session/request") != std::string::npos;
      });
      std::cout << Json{{"holding", true}}.dump() << std::endl;
    } else if (line == "release-uploads") {
      std::size_t held = heldUploads ? heldUploads->held() : 0;
      if (heldUploads) heldUploads->release();
      heldUploads.reset();
      std::cout << Json{{"released", held}}.dump() << std::endl;
    } else if (line == "requests") {
      std::cout << requestLog(service).dump() << std::endl;
    } else if (line == "uploads") {
      auto counts = service.uploadCounts();
      std::cout << Json{{"inFlight", counts.inFlight}, {"peak", counts.peak}, {"completed", counts.completed}}.dump()
                << std::endl;
    } else if (line == "clear") {
      service.clearLog();
      service.resetUploadCounts();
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
      } else if (command == "remove-folder") {
        std::int64_t parent = 0, id = 0;
        words >> parent >> id;
        bool removed = service.removeFolder(1, id);
        if (hub) hub->push(corvane::testsupport::folderChangeCall(parent, {parent, id}, 3));
        std::cout << Json{{"removed", removed}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "add-version") {
        std::int64_t folder = 0, id = 0;
        std::size_t bytes = 0;
        words >> folder >> id >> bytes;
        bool added = service.addVersion(1, id, std::string(bytes, 'y'));
        if (hub) hub->push(fileChange(folder, id));
        std::cout << Json{{"added", added}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "move-file") {
        std::int64_t from = 0, id = 0, to = 0;
        words >> from >> id >> to;
        bool moved = service.moveFile(1, id, to);
        if (hub) {
          hub->push(fileChange(from, id));
          hub->push(fileChange(to, id));
        }
        std::cout << Json{{"moved", moved}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "rename-file") {
        std::int64_t folder = 0, id = 0;
        std::string name;
        words >> folder >> id;
        std::getline(words >> std::ws, name);
        bool renamed = service.renameFile(1, id, name);
        if (hub) hub->push(fileChange(folder, id));
        std::cout << Json{{"renamed", renamed}, {"pushedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "burst") {
        std::int64_t folder = 0;
        int count = 0;
        long ms = 0;
        words >> folder >> count >> ms;
        burst.start(service, hub.get(), folder, count, std::chrono::milliseconds(ms));
        std::cout << Json{{"started", true}, {"startedAt", secondsSince1970()}}.dump() << std::endl;
      } else if (command == "burst-status") {
        std::cout << burst.status().dump() << std::endl;
      } else if (command == "tree") {
        std::int64_t folder = 0;
        words >> folder;
        Json out = Json::array(), folders = Json::array();
        listTree(service, folder, "", out, folders);
        std::cout << Json{{"files", out}, {"folders", folders}}.dump() << std::endl;
      }
    }
  }
  return 0;
}
