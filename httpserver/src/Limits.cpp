/*
 * Estimates how many connections the machine can carry at once from the soft rlimits, the kernel
 * thread and mapping limits, and physical memory, using 0 throughout for a bound that is unknown
 * or unlimited. MachineResources::current gathers these figures, and connectionLimitsFor turns
 * them into a request count and a WebSocket session count, with sessions getting one third.
 */
#include "httpserver/Limits.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace httpserver {

namespace {

// Yields 0 when the file cannot be opened or does not begin with a number, so an absent kernel
// entry counts as no bound; the "e" mode flag opens the file close-on-exec.
uint64_t readNumber(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  unsigned long long value = 0;
  if (std::fscanf(file, "%llu", &value) != 1) value = 0;
  std::fclose(file);
  return value;
}

// A failed query and an unlimited soft limit both come back as 0, the same no-bound value.
uint64_t softLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// The smaller of two bounds, where 0 means none.
uint64_t lower(uint64_t a, uint64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

} // namespace

MachineResources MachineResources::current() {
  MachineResources machine;
  machine.openFiles = softLimit(RLIMIT_NOFILE);
  // Each thread takes two mappings (its stack and a guard page).
  machine.threads = lower(lower(softLimit(RLIMIT_NPROC), readNumber("/proc/sys/kernel/threads-max")),
                          readNumber("/proc/sys/vm/max_map_count") / 2);
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) machine.memoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  return machine;
}

// Worked example: 1024 open files keeps back max(64, 128) = 128, leaving 896; 10000 threads allow
// 5000; 8 GiB allows 8 GiB / 4 / 256 KiB = 8192; the minimum, 896, splits into 298 sessions and
// 598 requests.
ConnectionLimits connectionLimitsFor(const MachineResources& machine) {
  // Starting point when no descriptor limit is known, so the thread and memory bounds alone
  // decide.
  constexpr uint64_t unbounded = 1u << 20;
  constexpr uint64_t perConnectionBytes = 256 * 1024;
  uint64_t connections = unbounded;
  if (machine.openFiles != 0) {
    const uint64_t reserved = std::max<uint64_t>(64, machine.openFiles / 8);
    connections = machine.openFiles > reserved ? machine.openFiles - reserved : 0;
  }
  // Allows two threads per connection; a thread bound of 0 leaves the count unchanged.
  connections = lower(connections, machine.threads / 2);
  if (machine.memoryBytes != 0) connections = std::min(connections, machine.memoryBytes / 4 / perConnectionBytes);
  // A floor of 3 means the one-third split always gives at least one session and two requests.
  connections = std::max<uint64_t>(connections, 3);
  ConnectionLimits limits;
  limits.webSocketSessions = static_cast<size_t>(connections / 3);
  limits.requests = static_cast<size_t>(connections - connections / 3);
  return limits;
}

} // namespace httpserver
