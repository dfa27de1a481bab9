// The running instance's end of the hand-over: a local socket that only the
// same user can reach, one line of arguments per connection.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace corvane::app::qt {

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>& arguments)>;

  explicit InstanceServer(Handler handler, QObject* parent = nullptr);

  // Listens at `path`, in a folder of this user's own (a socket left behind
  // by an instance that is gone is replaced; a live one is left alone).
  // False when that fails.
  bool listen(const std::filesystem::path& path);

  // How long a connection may take to send its line.
  static constexpr int kReadTimeoutMs = 5000;

 private:
  void accept();
  void serve(QLocalSocket* socket);

  Handler handler_;
  QLocalServer* server_;
};

}  // namespace corvane::app::qt
