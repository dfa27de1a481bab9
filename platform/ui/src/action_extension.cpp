/*
 * Keeps an extension request's state under a mutex, where only the first complete or cancel
 * counts. Gives the controller base its nib decoding, a view loaded on first request and prepare
 * operations that do nothing.
 */
#include "platform/ui/action_extension.h"

namespace platform::ui {

void ActionExtensionContext::completeRequest() {
  std::lock_guard lock(mu_);
  // Once completed or cancelled, later calls change nothing. A cancel after a complete leaves the
  // state completed, with no cancellation error.
  if (state_ == State::open) state_ = State::completed;
}

void ActionExtensionContext::cancelRequest(Error error) {
  std::lock_guard lock(mu_);
  if (state_ != State::open) return;
  state_ = State::cancelled;
  cancellation_ = std::move(error);
}

ActionExtensionContext::State ActionExtensionContext::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Error> ActionExtensionContext::cancellationError() const {
  std::lock_guard lock(mu_);
  return cancellation_;
}

ActionExtensionViewController::ActionExtensionViewController(std::optional<std::string> nibName,
                                                             std::optional<std::filesystem::path> bundlePath)
    : nibName_(std::move(nibName)), bundlePath_(std::move(bundlePath)) {}

std::optional<ActionExtensionViewController::NibReference> ActionExtensionViewController::decode(const Coder& coder) {
  const auto& archive = coder.archive;
  if (!archive.is_object()) return std::nullopt;
  NibReference reference;
  // A missing or null key leaves the field empty, but a present non-string value rejects the whole
  // archive. {} decodes to an empty reference; {"NSNibName": 3} decodes to nothing.
  if (auto name = archive.find("NSNibName"); name != archive.end() && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    reference.nibName = name->get<std::string>();
  }
  if (auto bundle = archive.find("NSNibBundlePath"); bundle != archive.end() && !bundle->is_null()) {
    if (!bundle->is_string()) return std::nullopt;
    reference.bundlePath = bundle->get<std::string>();
  }
  return reference;
}

std::shared_ptr<View> ActionExtensionViewController::view() {
  // If an overriding loadView leaves the view unset, null is returned and the next call loads
  // again.
  if (!view_) loadView();
  return view_;
}

void ActionExtensionViewController::loadView() { view_ = std::make_shared<View>(); }

void ActionExtensionViewController::prepareForError(const Error&) {}

void ActionExtensionViewController::prepareForAction(const std::string&, const std::vector<std::string>&) {}

}  // namespace platform::ui
