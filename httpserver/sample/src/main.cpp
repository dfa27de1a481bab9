// corvane-sample-server: runs the library's sample server until SIGINT,
// SIGTERM or SIGHUP.
//
//   corvane-sample-server [--address ADDR] [--port PORT] [--public DIR]
//
// Listens on 127.0.0.1 unless told otherwise; port 0 picks a free port. Once
// it accepts connections it prints "Listening on http://ADDR:PORT/".
#include "httpserver/Files.hpp"
#include "httpserver/SampleServer.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace {

// These are the defaults for absent flags; an empty publicDirectory is replaced by the working
// directory after parsing.
struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  std::string publicDirectory;
};

// Help (exit code 0) prints to stdout and any other code prints to stderr; bad arguments use the
// default 2.
[[noreturn]] void usage(const char* message, int exitCode = 2) {
  std::fprintf(exitCode ? stderr : stdout, "corvane-sample-server: %s\nusage: corvane-sample-server [--address ADDR] [--port PORT] [--public DIR]\n",
               message);
  std::exit(exitCode);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  // Every flag except help takes the next argument as its value, so a trailing flag with nothing
  // after it is rejected.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") usage("runs the sample server", 0);
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--address") {
      options.address = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // strtol must consume the whole string, so "80x" (stops at 'x') and "" (parses nothing) are
      // both refused; 0 and 65535 pass and 65536 does not.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) usage(("invalid port " + value).c_str());
      options.port = static_cast<uint16_t>(port);
    } else if (flag == "--public") {
      options.publicDirectory = value;
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (options.publicDirectory.empty()) options.publicDirectory = httpserver::File::currentDirectory();
  return options;
}

} // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  in6_addr probe6;
  // Only an address that inet_pton accepts as IPv6 goes to the IPv6 listener; IPv4 literals and
  // anything else go to the IPv4 one.
  const bool ipv6 = ::inet_pton(AF_INET6, options.address.c_str(), &probe6) == 1;

  std::mutex mu;
  std::condition_variable stopped;
  int signalNumber = 0;  // guarded by mu
  // The watcher runs on another thread and records the signal under mu; main's wait predicate also
  // catches a signal that arrives before the wait begins, as well as spurious wakeups.
  httpserver::Process::addSignalWatcher([&](int32_t signal) {
    std::lock_guard lock(mu);
    signalNumber = signal;
    stopped.notify_all();
  });

  try {
    auto server = httpserver::makeSampleServer(options.publicDirectory);
    if (ipv6)
      server->listenAddressIPv6 = options.address;
    else
      server->listenAddressIPv4 = options.address;
    server->start(options.port, !ipv6);
    const std::string host = ipv6 ? "[" + options.address + "]" : options.address;
    // The port is read back from the server after start rather than taken from the options.
    std::printf("Listening on http://%s:%u/\n", host.c_str(), static_cast<unsigned>(server->port()));
    std::fflush(stdout);

    std::unique_lock lock(mu);
    stopped.wait(lock, [&] { return signalNumber != 0; });
    // mu is released before stop, so a signal that arrives during shutdown can still take it in
    // the watcher.
    lock.unlock();
    server->stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-sample-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
