// Stand-ins for what a File Provider user-interface action extension is made
// of: a plain view, the archive a controller can be restored from, the
// request context the extension completes or cancels, and the view
// controller base class the host instantiates for a picked action.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"

namespace platform::ui {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle of the window that holds other views.
class View {
 public:
  explicit View(Rect frame = {}) : frame_(frame) {}

  const Rect& frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }

  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view) { subviews_.push_back(std::move(view)); }

 private:
  Rect frame_;
  std::vector<std::shared_ptr<View>> subviews_;
};

// A keyed archive a controller is restored from. The nib name is stored under
// "NSNibName"; anything but an object, or a nib name that is not a text, is
// not a controller's archive.
struct Coder {
  nlohmann::json archive = nlohmann::json::object();
};

// The request the host hands to the extension; it stays open until the
// extension completes or cancels it, or the host dismisses it.
class ActionExtensionContext {
 public:
  enum class State { open, completed, cancelled };

  void completeRequest();
  void cancelRequest(Error error);

  State state() const;
  std::optional<Error> cancellationError() const;

 private:
  mutable std::mutex mu_;
  State state_ = State::open;           // guarded by mu_
  std::optional<Error> cancellation_;  // guarded by mu_
};

// Base class of an action extension's principal view controller. The host
// builds it (from a nib name and bundle, or from an archive), asks for its
// view, then calls exactly one of the two prepare operations.
class ActionExtensionViewController {
 public:
  ActionExtensionViewController(std::optional<std::string> nibName, std::optional<std::filesystem::path> bundlePath);
  virtual ~ActionExtensionViewController() = default;

  ActionExtensionViewController(const ActionExtensionViewController&) = delete;
  ActionExtensionViewController& operator=(const ActionExtensionViewController&) = delete;

  // The nib name an archive holds; nothing when `coder` is not a controller's archive.
  struct NibReference {
    std::optional<std::string> nibName;
    std::optional<std::filesystem::path> bundlePath;
  };
  static std::optional<NibReference> decode(const Coder& coder);

  const std::optional<std::string>& nibName() const { return nibName_; }
  const std::optional<std::filesystem::path>& bundlePath() const { return bundlePath_; }

  // The controller's view, loaded by `loadView` the first time it is asked for.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

  ActionExtensionContext& extensionContext() { return context_; }

  virtual void loadView();
  virtual void prepareForError(const Error& error);
  virtual void prepareForAction(const std::string& actionIdentifier,
                                const std::vector<std::string>& itemIdentifiers);

 private:
  std::optional<std::string> nibName_;
  std::optional<std::filesystem::path> bundlePath_;
  std::shared_ptr<View> view_;
  ActionExtensionContext context_;
};

}  // namespace platform::ui
