// Times the File Provider extension's listing of one room folder against a
// running service double: the folder enumerator's enumerateItems with an
// observer, from the call to the observer's finish, once per run, each run
// with a new enumerator (as the system asks for one per listing). The
// session and the room are built and loaded first, as the provider does
// before it serves enumerations. Prints one line per run:
//   <items> <seconds> <max RSS in kB>
//
//   bench_enumerate <baseURL> <token> <siteId> <folderId> <runs>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/halvisk_session.h"
#include "corvane/common/online_room_model.h"
#include "corvane/provider/enumerators.h"
#include "platform/fileprovider.h"

using namespace corvane;
namespace fp = platform::fileprovider;
using Clock = std::chrono::steady_clock;

namespace {

long maxRSSKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Counts the items reported and notes when the enumeration finished.
class TimingObserver : public fp::EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    std::lock_guard lock(mu_);
    items_ += items.size();
  }
  void finishEnumeratingUpToPage(std::optional<fp::Page>) override { finish(std::nullopt); }
  void finishEnumeratingWithError(platform::Error error) override { finish(error.debugDescription()); }

  // Waits for the finish; the number of items and the finish time, or the error.
  std::size_t wait(Clock::time_point* finished, std::optional<std::string>* error) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    *finished = finished_;
    *error = error_;
    return items_;
  }

 private:
  void finish(std::optional<std::string> error) {
    auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      finished_ = now;
      error_ = std::move(error);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t items_ = 0;                // guarded by mu_
  bool done_ = false;                    // guarded by mu_
  Clock::time_point finished_;           // guarded by mu_
  std::optional<std::string> error_;     // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_enumerate <baseURL> <token> <siteId> <folderId> <runs>\n");
    return 2;
  }
  const std::int64_t siteId = std::stoll(argv[3]);
  const std::int64_t folderId = std::stoll(argv[4]);
  const int runs = std::stoi(argv[5]);

  auto session = common::HalviskSession::initWithClient(common::HalviskAPI::make(argv[1], argv[2]));
  platform::OptionalError error;
  auto room = common::HalviskOnlineFS::getRoom(session, siteId, &error);
  if (!error && room) room->load(session, true, &error);
  if (error || !room) {
    std::fprintf(stderr, "bench_enumerate: the room did not load: %s\n",
                 error ? error->debugDescription().c_str() : "no room");
    return 1;
  }

  // The identifier the extension gives a room folder.
  const fp::ItemIdentifier container = "folder-" + std::to_string(siteId) + "-" + std::to_string(folderId) + "-0";
  for (int run = 0; run < runs; ++run) {
    auto observer = std::make_shared<TimingObserver>();
    provider::HVProviderEnumerator enumerator(container, room, session);
    auto start = Clock::now();
    enumerator.enumerateItems(observer, {});
    Clock::time_point finished;
    std::optional<std::string> failure;
    std::size_t items = observer->wait(&finished, &failure);
    if (failure) {
      std::fprintf(stderr, "bench_enumerate: the enumeration failed: %s\n", failure->c_str());
      return 1;
    }
    std::printf("%zu %.6f %ld\n", items, std::chrono::duration<double>(finished - start).count(), maxRSSKilobytes());
    std::fflush(stdout);
  }
  return 0;
}
