// A small in-memory room model for tests: rooms, folders and files that hold
// their properties and cached children directly.
#pragma once

#include "corvane/common/room_model.h"

namespace corvane::common::testing {

// Returns its constructor values from the accessors the base leaves empty; rightId defaults to
// "1".
class TestFolder : public HalviskFolder {
 public:
  TestFolder(std::int64_t siteId, std::int64_t folderId, std::string name, std::string rightId = "1")
      : siteId_(siteId), folderId_(folderId), name_(std::move(name)), rightId_(std::move(rightId)) {}

  // Equality uses site id and folder id only, so name and rightId are ignored and any
  // HalviskFolder subclass with the same ids matches.
  bool isEqual(const HalviskItem& other) const override {
    const auto* folder = dynamic_cast<const HalviskFolder*>(&other);
    return folder != nullptr && folder->siteId() == siteId() && folder->folderId() == folderId();
  }
  // nullopt leaves the cached children as they were; a present list, even an empty one, replaces
  // them.
  void replaceChildren(const std::optional<HalviskItems>& children) override {
    if (children) children_ = *children;
  }
  HalviskItems cachedChildren() const override { return children_; }
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::int64_t> folderId() const override { return folderId_; }
  std::optional<std::int64_t> siteId() const override { return siteId_; }
  std::optional<std::string> rightId() const override { return rightId_; }

 private:
  std::int64_t siteId_;
  std::int64_t folderId_;
  std::string name_;
  std::string rightId_;
  HalviskItems children_;
};

class TestFile : public HalviskFile {
 public:
  TestFile(std::int64_t siteId, std::int64_t fileId, std::string name, std::string rightId = "1")
      : siteId_(siteId), fileId_(fileId), name_(std::move(name)), rightId_(std::move(rightId)) {}

  std::optional<std::string> name() const override { return name_; }
  std::optional<std::int64_t> siteId() const override { return siteId_; }
  std::optional<std::int64_t> fileId() const override { return fileId_; }
  std::optional<std::string> rightId() const override { return rightId_; }

 private:
  std::int64_t siteId_;
  std::int64_t fileId_;
  std::string name_;
  std::string rightId_;
};

// Adds no isEqual of its own, so it uses the base room equality by site id that room_model_test
// checks against OtherRoom.
class TestRoom : public HalviskRoom {
 public:
  TestRoom(std::int64_t siteId, std::string name) : siteId_(siteId), name_(std::move(name)) {}

  HalviskFolderPtr cachedRootFolder() const override { return root_; }
  nlohmann::json rights() const override { return rights_; }
  RoomSettings settings() const override { return settings_; }
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::int64_t> siteId() const override { return siteId_; }

  // Public so tests can set the root folder, rights and settings directly; root_ is null until a
  // test sets it.
  std::shared_ptr<TestFolder> root_;
  // Starts as an empty object, the same value the base room returns.
  nlohmann::json rights_ = nlohmann::json::object();
  RoomSettings settings_;

 private:
  std::int64_t siteId_;
  std::string name_;
};

}  // namespace corvane::common::testing
