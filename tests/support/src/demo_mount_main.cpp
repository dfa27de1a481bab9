// corvane_demo_mount <base URL> <site id> <room name> [<seconds>]
//
// For the demo without a display, where nobody can press "Open in Finder":
// waits (up to <seconds>, default 120) until the application has signed in,
// that is until the token cache holds a token for the base URL, then
// registers the room's domain as "Open in Finder" does and prints
//   <domain identifier>\t<mount point>
// The demo script then starts the room's provider. Run it with the
// environment of the application (XDG_DATA_HOME, CORVANE_MOUNT_ROOT).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "corvane/common/provider_identifiers.h"
#include "corvane/common/token_cache.h"
#include "platform/fileprovider.h"

namespace fp = platform::fileprovider;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: corvane_demo_mount <base URL> <site id> <room name> [<seconds>]\n");
    return 2;
  }
  const std::string baseURL = argv[1];
  const long long siteId = std::atoll(argv[2]);
  const auto patience = std::chrono::seconds(argc == 5 ? std::atol(argv[4]) : 120);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The application's login writes the token file; each lookup reads it again.
  while (!corvane::common::HalviskBearerTokenCache::defaultCache().bearerTokenForHost(baseURL)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "corvane_demo_mount: the application did not sign in within %lld s\n",
                   static_cast<long long>(patience.count()));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const fp::Domain domain{corvane::common::HVProviderHelper::domainForSiteID(siteId), argv[3]};
  std::promise<std::optional<platform::Error>> added;
  fp::Manager::addDomain(domain, [&](std::optional<platform::Error> error) { added.set_value(std::move(error)); });
  if (auto error = added.get_future().get()) {
    std::fprintf(stderr, "corvane_demo_mount: %s\n", error->localizedDescription().c_str());
    return 1;
  }
  std::promise<std::optional<std::filesystem::path>> place;
  fp::Manager(domain).getUserVisibleURL(fp::kRootContainerItemIdentifier,
                                        [&](std::optional<std::filesystem::path> url, std::optional<platform::Error>) {
                                          place.set_value(std::move(url));
                                        });
  const auto mountPoint = place.get_future().get();
  if (!mountPoint) {
    std::fprintf(stderr, "corvane_demo_mount: the room has no place to show\n");
    return 1;
  }
  std::printf("%s\t%s\n", domain.identifier.c_str(), mountPoint->c_str());
  return 0;
}
