// A session bus of the test's own (dbus-daemon, on a socket in a temporary
// folder) with a recorded stand-in of the desktop's notification service
// (org.freedesktop.Notifications): what a program asks it to show.
//
//   NotificationService desktop;        // bus, service, and the process's
//   ...                                 // DBUS_SESSION_BUS_ADDRESS set to it
//   ASSERT_TRUE(desktop.waitFor(1));
//   desktop.shown()[0].summary
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>


namespace corvane::testing {

class NotificationService {
 public:
  // One recorded Notify call. urgency stays -1 when the hints carry no byte-typed "urgency" entry.
  struct Shown {
    std::string app, summary, body;
    int urgency = -1;
  };

  // `answer`: whether the stand-in takes the name (without it the bus has
  // no notification service).
  explicit NotificationService(bool answer = true) {
    // mkdtemp fills in the X's in place. On failure dir_ and address_ stay empty, so ready() is
    // false and the destructor deletes nothing.
    char pattern[] = "/tmp/notification-bus-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    const auto config = dir_ / "bus.conf";
    // Configures a session bus that listens on a socket inside the folder, with a policy that lets
    // any client own any name and send anywhere.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The pipe carries the address the daemon prints on fd 1. Both ends close on exec, but dup2
    // onto fd 1 clears that flag for the copy, so only stdout reaches the daemon.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string configArg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address=1", nullptr};
    // Taken before fork so the child can tell whether the test died before prctl took effect.
    const pid_t parent = ::getpid();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      // The bus ends with the test, also when the test is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent already exited, the death signal would never arrive, so the child quits
      // instead of leaving a bus behind.
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], 1);
      ::execvp("dbus-daemon", const_cast<char**>(argv));
      ::_exit(127);
    }
    // A failed fork counts as no daemon: the read loop is skipped, no kill is sent, and ready() is
    // false.
    if (daemon_ < 0) daemon_ = 0;
    ::close(out[1]);
    // Reads byte by byte up to the first newline. If exec fails, the child's write end closes and
    // read hits EOF, leaving the line empty.
    std::string line;
    char c;
    while (daemon_ && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) return;
    address_ = line;
    // Records the earlier value so the destructor can restore it, or unset the variable when there
    // was none.
    if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = saved;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (answer) serve();
  }

  ~NotificationService() {
    if (context_) {
      {
        std::lock_guard lock(mu_);
        // The flag is set under mu_ before the wakeup, so the loop in run() sees it once the
        // blocking iteration returns.
        stopping_ = true;
      }
      g_main_context_wakeup(context_);
      // The thread must be joined first, because it still holds a connection to the daemon killed
      // below.
      if (thread_.joinable()) thread_.join();
    }
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Whether the bus (and the stand-in, when asked for) is up.
  bool ready() const {
    std::lock_guard lock(mu_);
    return !address_.empty() && (!wantsName_ || owned_);
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

  // Waits until at least `count` notifications were shown.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    // Returns the predicate's value at the timeout. call() notifies cv_ after each push.
    return cv_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
  }

 private:
  void serve() {
    wantsName_ = true;
    context_ = g_main_context_new();
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // After 30 s with neither flag set, the constructor returns and ready() stays false.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
  }

  void run() {
    // Making context_ the thread default makes the connection dispatch call() on this thread
    // during the loop below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GLib register with the bus, which the connection needs before
    // it can request a name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Declares Notify with eight inputs and one uint result, in the same order as the format
    // string in call().
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>",
        nullptr);
    // Static, so the table outlives the registration that points at it.
    static const GDBusInterfaceVTable vtable = {&NotificationService::call, nullptr, nullptr, {}};
    guint registration = 0;
    if (connection && info) {
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                       info->interfaces[0], &vtable, this, nullptr, nullptr);
    }
    bool owned = false;
    if (registration) {
      // Only a reply of 1 counts. A failed call, any other result, or a 10000 ms timeout leaves
      // owned false.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      owned_ = owned;
      // failed_ is also set when connecting or registering failed, so serve() stops waiting at
      // once.
      failed_ = !owned;
    }
    cv_.notify_all();
    // Checks stopping_ between iterations. Each iteration blocks until a message or the
    // destructor's wakeup arrives.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (info) g_dbus_node_info_unref(info);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (error) g_error_free(error);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The &s strings borrow from parameters and are copied into std::string on the next line. The
    // actions iterator and the hints reference are freed below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Shown shown{app, summary, body, -1};
    guchar urgency = 0;
    // For example, the test expects 2 for an error notice and 1 for an ordinary notice. Without
    // the hint, urgency stays -1.
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) shown.urgency = urgency;
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(self->mu_);
      self->shown_.push_back(std::move(shown));
      // The id is the 1-based position in shown_, so the first notification gets id 1.
      id = static_cast<guint32>(self->shown_.size());
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  std::filesystem::path dir_;
  // Zero means there is no child to kill or reap.
  pid_t daemon_ = 0;
  std::string address_;
  std::optional<std::string> saved_;
  // Non-null only after serve() ran. The destructor uses it to decide whether a thread must be
  // stopped.
  GMainContext* context_ = nullptr;
  std::thread thread_;
  bool wantsName_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool owned_ = false;    // guarded by mu_
  bool failed_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::vector<Shown> shown_;  // guarded by mu_
};

}  // namespace corvane::testing
