// corvane-provider <domain identifier>
//
// Serves one registered File Provider domain (a mounted room) in this
// process: makes the extension object for it, reports the room's state and
// keeps the main queue running, so live changes are handled, until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "corvane/provider/file_provider_extension.h"
#include "platform/dispatch.h"
#include "platform/fileprovider.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

const char* stateName(int state) {
  switch (state) {
    case corvane::provider::kVantorelStateReady:
      return "ready";
    case corvane::provider::kVantorelStateMustLogin:
      return "must log in";
    default:
      return "error";
  }
}

// The registered domain with this identifier, or the reason there is none.
std::optional<platform::fileprovider::Domain> registeredDomain(const std::string& identifier, std::string& problem) {
  std::promise<std::optional<platform::fileprovider::Domain>> answer;
  platform::fileprovider::Manager::getDomains(
      [&](std::vector<platform::fileprovider::Domain> domains, std::optional<platform::Error> error) {
        if (error) {
          problem = error->localizedDescription();
          answer.set_value(std::nullopt);
          return;
        }
        for (const auto& domain : domains) {
          if (domain.identifier == identifier) {
            answer.set_value(domain);
            return;
          }
        }
        problem = "no domain \"" + identifier + "\" is registered";
        answer.set_value(std::nullopt);
      });
  return answer.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty()) {
    std::fprintf(stderr, "usage: corvane-provider <domain identifier>\n");
    return 2;
  }
  std::string problem;
  const auto domain = registeredDomain(argv[1], problem);
  if (!domain) {
    std::fprintf(stderr, "corvane-provider: %s\n", problem.c_str());
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto extension = std::make_unique<corvane::provider::FileProviderExtension>(*domain);
  const int state = extension->vantorelState();
  std::printf("corvane-provider: domain %s, room %lld, state %d (%s)\n", domain->identifier.c_str(),
              static_cast<long long>(extension->siteId()), state, stateName(state));
  std::fflush(stdout);

  while (!stopRequested) {
    platform::dispatch::runMainQueueUntil([] { return stopRequested != 0; }, std::chrono::milliseconds(200));
  }
  extension.reset();
  platform::dispatch::drainMainQueue();
  std::printf("corvane-provider: stopped\n");
  return 0;
}
