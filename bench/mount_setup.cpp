// Prepares what a corvane-provider process finds at its start, as the
// desktop application leaves it after a login and an "Open in Finder": the
// bearer token in the token cache under the service's base URL, the room's
// domain in the domain registry, and an information dictionary with the
// service's and the hub's URLs. Run it with the environment the provider
// gets (XDG_DATA_HOME, HOME, CORVANE_MOUNT_ROOT). Prints the domain
// identifier and the folder where the provider mounts the room:
//   <domain identifier>\t<mount point>
//
//   bench_mount_setup <baseURL> <token> <hubURL> <siteId> <room name> <plist path>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "corvane/common/token_cache.h"
#include "platform/fileprovider.h"
#include "platform/foundation/misc.h"

namespace fp = platform::fileprovider;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_mount_setup <baseURL> <token> <hubURL> <siteId> <room name> <plist path>\n");
    return 2;
  }
  const std::string baseURL = argv[1], token = argv[2], hubURL = argv[3], siteId = argv[4], name = argv[5];
  auto plist = platform::writeXMLPropertyList(
      {{"HalviskBaseAPIURL", baseURL}, {"HalviskHubURL", hubURL}, {"CFBundleShortVersionString", "1.0"}});
  if (!plist.ok()) {
    std::fprintf(stderr, "bench_mount_setup: %s\n", plist.error().localizedDescription().c_str());
    return 1;
  }
  std::ofstream(argv[6]) << *plist;
  corvane::common::HalviskBearerTokenCache::defaultCache().storeBearerToken(token, baseURL);

  const fp::Domain domain{"production-" + siteId, name};
  std::promise<std::optional<platform::Error>> added;
  fp::Manager::addDomain(domain, [&](std::optional<platform::Error> error) { added.set_value(std::move(error)); });
  if (auto error = added.get_future().get()) {
    std::fprintf(stderr, "bench_mount_setup: %s\n", error->localizedDescription().c_str());
    return 1;
  }
  std::promise<std::optional<std::filesystem::path>> place;
  fp::Manager(domain).getUserVisibleURL(fp::kRootContainerItemIdentifier,
                                        [&](std::optional<std::filesystem::path> url, std::optional<platform::Error>) {
                                          place.set_value(std::move(url));
                                        });
  auto mountPoint = place.get_future().get();
  if (!mountPoint) {
    std::fprintf(stderr, "bench_mount_setup: the domain has no place to show\n");
    return 1;
  }
  std::printf("%s\t%s\n", domain.identifier.c_str(), mountPoint->c_str());
  return 0;
}
