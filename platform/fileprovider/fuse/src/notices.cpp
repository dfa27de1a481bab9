// Notices to the user: log lines, and desktop notifications over the session
// bus (GDBus) where one exists.
#include "notices.h"

#include <cstdlib>
#include <future>

#ifdef CORVANE_HAVE_GIO
#include <gio/gio.h>
#endif

namespace platform::fileprovider::fuse::detail {

namespace {
constexpr int kBusTimeoutMs = 2000;
}  // namespace

// The connection to the session bus, made at the first notification (the
// address is read then: a session that starts later is found) and kept.
struct Notices::Bus {
#ifdef CORVANE_HAVE_GIO
  GDBusConnection* connection = nullptr;
  std::string address;
  ~Bus() {
    if (connection) g_object_unref(connection);
  }
#endif
  bool toldUnavailable = false;
};

Notices::Notices(const Logger& logger, std::string appName)
    : logger_(logger),
      appName_(std::move(appName)),
      queue_(dispatch::makeSerialQueue("com.corvane.fileprovider.fuse.notices")),
      bus_(std::make_shared<Bus>()) {}

Notices::~Notices() { flush(); }

void Notices::flush() {
  std::promise<void> done;
  auto future = done.get_future();
  queue_->async([&done] { done.set_value(); });
  future.wait();
}

void Notices::tell(Logger::Level level, const std::string& summary, const std::string& body) {
  logger_.log(level, summary + ": " + body);
#ifdef CORVANE_HAVE_GIO
  queue_->async([bus = bus_, &logger = logger_, app = appName_, summary, body, level] {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;  // no session bus: the log line is all
    if (bus->connection && bus->address != address) {
      g_object_unref(bus->connection);
      bus->connection = nullptr;
    }
    if (!bus->connection) {
      GError* error = nullptr;
      // A connection of our own (not the process's shared one), used from
      // this queue only.
      bus->connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (!bus->connection) {
        if (!bus->toldUnavailable) {
          logger.notice(std::string("desktop notifications are not available (the session bus: ") +
                        (error ? error->message : "unknown error") + ")");
          bus->toldUnavailable = true;
        }
        if (error) g_error_free(error);
        return;
      }
      bus->address = address;
      g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Urgency: 1 normal, 2 critical (work that needs the user's eye).
    const guchar urgency = level >= Logger::Level::error ? 2 : 1;
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("corvane-drive"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus->connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "dialog-information", summary.c_str(), body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      bus->toldUnavailable = false;
      return;
    }
    if (!bus->toldUnavailable) {
      logger.notice(std::string("desktop notifications are not available: ") + (error ? error->message : "no answer"));
      bus->toldUnavailable = true;
    }
    if (error) g_error_free(error);
    if (g_dbus_connection_is_closed(bus->connection)) {
      g_object_unref(bus->connection);
      bus->connection = nullptr;
    }
  });
#else
  (void)bus_;
#endif
}

}  // namespace platform::fileprovider::fuse::detail
