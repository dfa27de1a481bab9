// Item operations of the extension object: fetch contents, create, modify
// and delete, with the login document and unchanged-content detection.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "corvane/common/halvisk_api.h"
#include "corvane/common/log_sink.h"
#include "corvane/common/provider_identifiers.h"
#include "corvane/provider/enumerators.h"
#include "corvane/provider/file_operations.h"
#include "corvane/provider/item_trackers.h"
#include "corvane/provider/provider_items.h"
#include "platform/foundation/value.h"
#include "extension_state.h"
#include "platform/crypto.h"

namespace corvane::provider {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using common::HVProviderHelper;

namespace {

// Returned by createItem for symbolic links and alias files, and by modifyItem when the request
// names none of the fields it handles.
platform::Error unsupported() { return platform::Error(std::string(platform::kCocoaErrorDomain), 3328); }

// Both fetchLoginDocument and downloadContents need temporaryDirURL to place the file they hand
// back; without it they fail with this before doing any other work.
platform::Error noTemporaryDirectory() {
  return platform::Error::withDescription(platform::kCocoaErrorDomain, 4, "The domain has no temporary directory");
}

// Given when an upload or a contents change arrives with no file to read, so nothing is sent to
// the service.
platform::Error noContents() {
  return platform::Error::withDescription(platform::kCocoaErrorDomain, 4, "The item has no contents to upload");
}

// A file's MD5 and SHA-1 digests, read in one pass.
struct FileDigests {
  // Hex text of the digest, or empty when this digest was not asked for or could not be finished.
  std::string md5;
  std::string sha1;
};

// Opens the file once and feeds each 64 KiB block to every digest that was asked for, so callers
// wanting both digests read the file only once. Any failure to open, to set up a digest or to read
// gives an error carrying the path under NSFilePath. An empty file is not an error: the first read
// returns 0 with no error flag, and the digests of empty input are returned.
platform::Result<FileDigests> digestsOfFile(const fs::path& path, bool wantMD5, bool wantSHA1) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    return platform::Error(std::string(platform::kCocoaErrorDomain), 4, {{"NSFilePath", path.string()}});
  }
  using Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;
  // A digest that is not wanted has a null context. unique_ptr skips its deleter for null, and the
  // update and finish steps below test for it.
  Context md5(wantMD5 ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free);
  Context sha1(wantSHA1 ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free);
  // If a wanted context could not be allocated or initialised, ok is false, the read loop never
  // runs, and the error below is returned.
  bool ok = (!wantMD5 || (md5 && EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) == 1)) &&
            (!wantSHA1 || (sha1 && EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) == 1));
  std::vector<unsigned char> block(64 * 1024);
  while (ok) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    // A zero-byte read means either end of file or a read error. ferror tells them apart, so a
    // failed read is not taken for a complete file.
    if (n == 0) {
      ok = !std::ferror(file.get());
      break;
    }
    if (md5) ok = ok && EVP_DigestUpdate(md5.get(), block.data(), n) == 1;
    if (sha1) ok = ok && EVP_DigestUpdate(sha1.get(), block.data(), n) == 1;
  }
  if (!ok) return platform::Error(std::string(platform::kCocoaErrorDomain), 4, {{"NSFilePath", path.string()}});
  // Finishing a null context yields an empty string. That is how the unrequested field of
  // FileDigests ends up empty.
  const auto finish = [](EVP_MD_CTX* context) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestFinal_ex(context, out, &length) != 1) return std::string();
    return platform::crypto::toHex(platform::crypto::ByteView(out, length));
  };
  return FileDigests{finish(md5.get()), finish(sha1.get())};
}

// The platform's reading of a number at the start of a text: leading
// blanks, an optional sign and the digits that follow; anything else 0.
std::int64_t leadingInteger(const fp::Bytes& bytes) {
  // Turns the requested content version into a number for downloadContents; for example, bytes
  // reading " 42" give 42.
  return platform::integerValue(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns the extension without its dot, lower-cased: "Report.PDF" gives "pdf", "a.tar.gz" gives
// "gz", and "README" or a dot-file such as ".profile" give "" under std::filesystem's rules.
std::string lowerCasedExtension(const std::string& name) {
  std::string extension = fs::path(name).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Moves a file, copying across file systems.
std::error_code moveFile(const fs::path& from, const fs::path& to) {
  // A plain rename is tried first. Only the cross-device error falls back to copying over any
  // existing target and then removing the source. Any other rename error is returned unchanged.
  std::error_code error;
  fs::rename(from, to, error);
  if (error == std::errc::cross_device_link) {
    error.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    // If the copy succeeded but removing the source fails, that error is returned even though the
    // target already holds the contents.
    if (!error) fs::remove(from, error);
  }
  return error;
}

// -1 stands in when the room reports no site id. Only deleteItem uses it, passing it to the
// service's delete calls.
std::int64_t siteIdOf(const common::HalviskRoomPtr& room) { return room->siteId().value_or(-1); }

}  // namespace

// Asks digestsOfFile for SHA-1 alone and passes its error through unchanged.
platform::Result<std::string> FileProviderExtension::SHA1HashOfFileAtPath(const fs::path& path) {
  auto digests = digestsOfFile(path, false, true);
  if (!digests.ok()) return digests.error();
  return digests->sha1;
}

// Asks digestsOfFile for MD5 alone and passes its error through unchanged.
platform::Result<std::string> FileProviderExtension::MD5HashOfFileAtPath(const fs::path& path) {
  auto digests = digestsOfFile(path, true, false);
  if (!digests.ok()) return digests.error();
  return digests->md5;
}

// ---------------------------------------------------------------------------
// Content keys

std::optional<std::string> FileProviderExtension::State::uploadedContentKey(const std::string& identifier) const {
  // fileBinaryTracker_ is shared with upload completions and delayed tasks on other threads, so
  // every access takes mu. It maps an item identifier to the "md5~sha1" key built by
  // modifyContents.
  std::lock_guard lock(mu);
  auto it = fileBinaryTracker_.find(identifier);
  if (it == fileBinaryTracker_.end()) return std::nullopt;
  return it->second;
}

void FileProviderExtension::State::rememberUploadedContentKey(const std::string& identifier, const std::string& key) {
  std::lock_guard lock(mu);
  // Overwrites any key already held for the identifier, so only the latest contents are
  // remembered.
  fileBinaryTracker_[identifier] = key;
}

void FileProviderExtension::State::forgetUploadedContentKey(const std::string& identifier,
                                                            const std::optional<std::string>& onlyKey) {
  std::lock_guard lock(mu);
  auto it = fileBinaryTracker_.find(identifier);
  // With onlyKey, the entry is erased only while it still holds that key. This way a late failure
  // or timeout from an older upload cannot drop the key of a newer one. Without onlyKey, the entry
  // is erased whatever it holds.
  if (it != fileBinaryTracker_.end() && (!onlyKey || it->second == *onlyKey)) fileBinaryTracker_.erase(it);
}

bool FileProviderExtension::remembersUploadedContent(const fp::ItemIdentifier& identifier) const {
  // True while modifyContents has a key stored for the item, that is, between remembering it and
  // its failure or timeout.
  return state_->uploadedContentKey(identifier).has_value();
}

// ---------------------------------------------------------------------------
// Fetch contents

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   std::optional<fp::ItemVersion> requestedVersion,
                                                                   const fp::Request&,
                                                                   fp::FetchContentsCompletion completion) {
  // The login action item has no contents on the service; a small document is written locally
  // instead.
  if (identifier == kLoginActionItemIdentifier) {
    state_->fetchLoginDocument(std::move(completion));
  } else {
    std::optional<std::int64_t> version;
    // Without a requested version, version stays empty and downloadContents passes no version on.
    if (requestedVersion) version = leadingInteger(requestedVersion->contentVersion);
    state_->downloadContents(identifier, version, std::move(completion));
  }
  // The returned progress is a fresh object; the work above reports only through the completion.
  return fp::Progress::make();
}

void FileProviderExtension::State::fetchLoginDocument(fp::FetchContentsCompletion completion) {
  if (!temporaryDirURL) {
    completion(std::nullopt, nullptr, noTemporaryDirectory());
    return;
  }
  // The document names the login action and this domain's identifier.
  auto document = platform::writeXMLPropertyList({{"action", "login"}, {"domain", theDomain.identifier}});
  if (!document.ok()) {
    completion(std::nullopt, nullptr, document.error());
    return;
  }
  // A UUID name keeps each login document apart from earlier ones in the same directory.
  const fs::path path = *temporaryDirURL / platform::makeUUID();
  // A non-zero result is an errno-style code, turned into a POSIX error for the completion.
  if (int failed = platform::replaceFileAtomically(path, document.value())) {
    common::logLine("Could not write the login file " + path.string());
    completion(std::nullopt, nullptr, platform::posixError(failed));
    return;
  }
  common::logLine("Temp login file " + path.string());
  // The item is made with the root container identifier as its argument.
  auto item = std::make_shared<HVLoginActionItem>(fp::kRootContainerItemIdentifier);
  std::error_code sizeError;
  const auto size = fs::file_size(path, sizeError);
  // The size is set only when the file can be stat'ed; otherwise the item keeps its default size.
  if (!sizeError) item->setDocumentSize(size);

  // The login item leaves the working set and an empty root file item is added under the root
  // container, before the document is handed over.
  auto workingSet = HVWorkingSetEnumerator::defaultEnumerator();
  workingSet->deleteItem(item->itemIdentifier());
  workingSet->addItem(std::make_shared<HVEmptyRootFileItem>(), fp::kRootContainerItemIdentifier);

  // The completion runs on the main queue after options.loginDocumentDelay. It captures the path
  // and item by value, so they outlive this call.
  platform::dispatch::mainQueue()->asyncAfter(
      options.loginDocumentDelay,
      [completion = std::move(completion), path, item]() mutable { completion(path, std::move(item), std::nullopt); });
}

void FileProviderExtension::State::downloadContents(const std::string& identifier, std::optional<std::int64_t> version,
                                                    fp::FetchContentsCompletion completion) {
  common::SessionPtr session;
  common::HalviskRoomPtr room;
  // Fills session and room when the service is ready; otherwise its error goes straight to the
  // completion.
  if (auto unready = serviceReadiness(session, room)) {
    completion(std::nullopt, nullptr, unready);
    return;
  }
  if (!temporaryDirURL) {
    completion(std::nullopt, nullptr, noTemporaryDirectory());
    return;
  }
  HVFileOperations::downloadItem(
      identifier, version, session, room,
      [self = shared_from_this(), identifier, session, room, completion = std::move(completion)](
          std::optional<fs::path> downloaded, platform::OptionalError error) mutable {
        // A download that fails without giving an error is reported as a missing item.
        if (error || !downloaded) {
          completion(std::nullopt, nullptr, error.value_or(fp::errorForNonExistentItem(identifier)));
          return;
        }
        const std::string downloadedName = downloaded->filename().string();
        // The "halvisk-" prefix and UUID keep two downloads of files with the same name from
        // overwriting each other. The downloaded name is kept at the end so its extension
        // survives.
        const fs::path target = *self->temporaryDirURL / ("halvisk-" + platform::makeUUID() + "-" + downloadedName);
        auto moveError = moveFile(*downloaded, target);
        std::error_code ignored;
        // A failed move leaves nothing behind: the downloaded file is removed, then its folder.
        // Removing a folder that is not empty fails quietly into the ignored error.
        if (moveError) fs::remove(*downloaded, ignored);
        // The download's own folder, empty now.
        fs::remove(downloaded->parent_path(), ignored);
        if (moveError) {
          completion(std::nullopt, nullptr, platform::posixError(moveError.value()));
          return;
        }
        platform::OptionalError parseError;
        const auto info = HVProviderHelper::parseItemIdentifier(identifier, &parseError);
        // Only identifiers that parse as files get their metadata loaded. An unparsable identifier
        // or a folder is answered as a missing item, even after a successful download.
        if (parseError || info.kind != common::kHVItemKindFile) {
          completion(std::nullopt, nullptr, fp::errorForNonExistentItem(identifier));
          return;
        }
        // The item's metadata is fetched by its numeric file id. The completion gets both the
        // moved file and the freshly loaded item.
        HVFileProviderItem::loadWithSessionFileId(
            session, room, static_cast<std::int64_t>(info.itemId),
            [target, downloadedName, completion = std::move(completion)](std::shared_ptr<HVFileProviderItem> item,
                                                                         platform::OptionalError loadError) {
              if (loadError || !item) {
                completion(std::nullopt, nullptr, loadError.value_or(fp::errorForNonExistentItem("")));
                return;
              }
              const std::string extension = lowerCasedExtension(downloadedName);
              // Adds the downloaded extension when the item's name lacks it: a download
              // "notes.TXT" for an item "notes" gives "notes.txt". If the item is "notes.txt",
              // nothing changes. If it is "notes.md", the name becomes "notes.md.txt".
              if (!extension.empty() && extension != lowerCasedExtension(item->filename())) {
                item->setFilename(item->filename() + "." + extension);
              }
              completion(target, std::move(item), std::nullopt);
            });
      });
}

// ---------------------------------------------------------------------------
// Create

namespace {

// Maps a file operation's reply (item, error) onto the change completion.
std::function<void(fp::ItemPtr, platform::OptionalError)> changeReply(fp::ItemChangeCompletion completion,
                                                                      fp::ItemFields fields, bool shouldFetch) {
  // On success the given fields and shouldFetch are forwarded. A null item with no error is
  // reported as the service being unreachable, so the completion never gets a null item without an
  // error.
  return [completion = std::move(completion), fields, shouldFetch](fp::ItemPtr item, platform::OptionalError error) {
    if (error || !item) {
      completion(nullptr, 0, false,
                 error.value_or(platform::Error(std::string(platform::kFileProviderErrorDomain),
                                                fp::error_code::kServerUnreachable)));
      return;
    }
    completion(std::move(item), fields, shouldFetch, std::nullopt);
  };
}

}  // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(fp::ItemPtr itemTemplate, fp::ItemFields,
                                                                std::optional<fs::path> contents, const fp::Request&,
                                                                fp::ItemChangeCompletion completion) {
  // Symbolic links and aliases are refused. Every other non-folder type is uploaded with no
  // changed fields and no fetch, and folders are created on the service.
  const auto type = itemTemplate->contentType();
  if (type == fp::UTType::symbolicLink() || type == fp::UTType::aliasFile()) {
    completion(nullptr, 0, false, unsupported());
    return fp::Progress::make();
  }
  if (type != fp::UTType::folder()) return state_->upload(itemTemplate, contents, 0, false, std::move(completion));

  common::SessionPtr session;
  common::HalviskRoomPtr room;
  if (auto unready = state_->serviceReadiness(session, room)) {
    completion(nullptr, 0, false, unready);
  } else {
    HVFileOperations::createFolder(itemTemplate, session, room, changeReply(std::move(completion), 0, false));
  }
  return fp::Progress::make();
}

std::shared_ptr<fp::Progress> FileProviderExtension::State::upload(const fp::ItemPtr& itemTemplate,
                                                                   const std::optional<fs::path>& contents,
                                                                   fp::ItemFields fields, bool shouldFetch,
                                                                   fp::ItemChangeCompletion completion) {
  // The progress counts 100 units and is handed to uploadFile. It is returned even when the upload
  // fails before starting.
  auto progress = fp::Progress::make(100);
  common::SessionPtr session;
  common::HalviskRoomPtr room;
  if (auto unready = serviceReadiness(session, room)) {
    completion(nullptr, 0, false, unready);
    return progress;
  }
  if (!contents) {
    completion(nullptr, 0, false, noContents());
    return progress;
  }
  HVFileOperations::uploadFile(itemTemplate, *contents, session, room, progress,
                               changeReply(std::move(completion), fields, shouldFetch));
  return progress;
}

// ---------------------------------------------------------------------------
// Modify

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(fp::ItemPtr item, fp::ItemVersion,
                                                                fp::ItemFields changedFields,
                                                                std::optional<fs::path> contents, const fp::Request&,
                                                                fp::ItemChangeCompletion completion) {
  // Exactly one change is carried out: the first of name, contents,
  // modification date, last-used date and parent that the request names.
  auto progress = fp::Progress::make();
  const std::string identifier = item->itemIdentifier();
  if (!(changedFields & fp::field::kFilename) && !(changedFields & fp::field::kContents) &&
      !(changedFields & fp::field::kContentModificationDate) && (changedFields & fp::field::kLastUsedDate)) {
    // Only the local date tracker records this change; the service is not contacted. The
    // completion reports just the last-used date as handled.
    if (auto date = item->lastUsedDate()) HVItemLocalDateTracker::defaultTracker().trackLastUsedDate(*date, identifier);
    completion(item, fp::field::kLastUsedDate, false, std::nullopt);
    return progress;
  }
  // A request naming none of these four fields is logged with its numeric field mask and refused.
  if (!(changedFields & (fp::field::kFilename | fp::field::kContents | fp::field::kContentModificationDate |
                         fp::field::kParentItemIdentifier))) {
    common::logLine("Modify item request for " + std::to_string(changedFields));
    completion(nullptr, 0, false, unsupported());
    return progress;
  }
  // Contents changed together with a rename take the rename branch below, so those contents are
  // not uploaded by this call.
  if (changedFields & fp::field::kContents && !(changedFields & fp::field::kFilename)) {
    if (!contents) {
      completion(nullptr, 0, false, noContents());
      return progress;
    }
    return state_->modifyContents(item, *contents, std::move(completion));
  }

  common::SessionPtr session;
  common::HalviskRoomPtr room;
  if (auto unready = state_->serviceReadiness(session, room)) {
    completion(nullptr, 0, false, unready);
  } else if (changedFields & fp::field::kFilename) {
    HVFileOperations::renameItem(item, session, room, changeReply(std::move(completion), fp::field::kFilename, false));
  } else if (changedFields & fp::field::kContentModificationDate) {
    // The date is kept locally. The item is then reloaded from the service, with the folder or
    // file loader chosen by content type, so the completion gets its current state.
    HVItemLocalDateTracker::defaultTracker().trackModifiedDate(item->contentModificationDate(), identifier);
    auto reply = changeReply(std::move(completion), fp::field::kContentModificationDate, false);
    if (item->contentType() == fp::UTType::folder()) {
      HVFolderProviderItem::loadWithSessionItemId(session, room, identifier, std::move(reply));
    } else {
      HVFileProviderItem::loadWithSessionItemId(session, room, identifier, std::move(reply));
    }
  } else {
    // A missing parent identifier is passed as an empty string.
    HVFileOperations::moveItem(identifier, item->parentItemIdentifier().value_or(""), session, room,
                               changeReply(std::move(completion), fp::field::kParentItemIdentifier, false));
  }
  return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::State::modifyContents(const fp::ItemPtr& item,
                                                                           const fs::path& contents,
                                                                           fp::ItemChangeCompletion completion) {
  const std::string identifier = item->itemIdentifier();
  // The key joins the MD5 and SHA-1 hex digests with "~". If the file cannot be digested, there is
  // no key: the upload always goes ahead and nothing is remembered.
  auto digests = digestsOfFile(contents, true, true);
  std::optional<std::string> key;
  if (digests.ok()) key = digests->md5 + "~" + digests->sha1;

  // The same key as the last remembered upload means the bytes are unchanged. The upload is
  // skipped and the item is reloaded from the service instead, which still requires the service to
  // be ready.
  if (key && uploadedContentKey(identifier) == key) {
    common::logLine("File contents unmodified for " + item->filename());
    common::SessionPtr session;
    common::HalviskRoomPtr room;
    if (auto unready = serviceReadiness(session, room)) {
      completion(nullptr, 0, false, unready);
      return fp::Progress::make();
    }
    HVFileProviderItem::loadWithSessionItemId(
        session, room, identifier,
        [self = shared_from_this(), identifier, completion = std::move(completion)](fp::ItemPtr loaded,
                                                                                    platform::OptionalError error) {
          if (error || !loaded) {
            completion(nullptr, 0, false, error.value_or(fp::errorForNonExistentItem(identifier)));
            return;
          }
          // The contents are reported as handled without being sent. The key is dropped after
          // options.unchangedContentMemory, so the same bytes saved after that delay are uploaded
          // again.
          completion(std::move(loaded), fp::field::kContents, false, std::nullopt);
          platform::dispatch::mainQueue()->asyncAfter(
              self->options.unchangedContentMemory, [self, identifier] { self->forgetUploadedContentKey(identifier); });
        });
    return fp::Progress::make();
  }

  // The key is stored before the upload starts. A second save of the same bytes while this upload
  // is under way is therefore treated as unchanged.
  if (key) rememberUploadedContentKey(identifier, *key);
  // A failed upload must not make the next save of the same bytes look
  // unchanged: its key is dropped again.
  auto reply = [self = shared_from_this(), identifier, key, completion = std::move(completion)](
                   fp::ItemPtr uploaded, fp::ItemFields fields, bool shouldFetch, platform::OptionalError error) {
    // onlyKey keeps this failure from removing a key that a later modifyContents has stored in the
    // meantime.
    if (error && key) self->forgetUploadedContentKey(identifier, *key);
    completion(std::move(uploaded), fields, shouldFetch, std::move(error));
  };
  // The upload reports the contents field as changed and asks for the item to be fetched.
  return upload(item, contents, fp::field::kContents, true, std::move(reply));
}

// ---------------------------------------------------------------------------
// Delete

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion,
                                                                const fp::Request&, fp::ErrorCompletion completion) {
  auto progress = fp::Progress::make();
  platform::OptionalError parseError;
  const auto info = HVProviderHelper::parseItemIdentifier(identifier, &parseError);
  // An identifier that cannot be parsed is logged and reported as deleted, with no call to the
  // service.
  if (parseError) {
    common::logLine(parseError->debugDescription());
    completion(std::nullopt);
    return progress;
  }
  // An identifier of any kind other than file or folder is logged and likewise reported as
  // deleted.
  if (info.kind != common::kHVItemKindFolder && info.kind != common::kHVItemKindFile) {
    common::logLine("Unknown item " + identifier);
    completion(std::nullopt);
    return progress;
  }
  common::SessionPtr session;
  common::HalviskRoomPtr room;
  if (auto unready = state_->serviceReadiness(session, room)) {
    completion(unready);
    return progress;
  }
  const bool isFolder = info.kind == common::kHVItemKindFolder;
  const auto itemId = static_cast<std::int64_t>(info.itemId);
  // The reply ignores the service's JSON and error. A failed deletion is judged only by whether
  // the item can still be loaded.
  auto reply = [session, room, isFolder, itemId, completion = std::move(completion)](bool success, common::Json,
                                                                                     platform::OptionalError) {
    if (success) {
      completion(std::nullopt);
      return;
    }
    // Refused: still there means the deletion was rejected.
    auto reloaded = [completion](fp::ItemPtr item, platform::OptionalError error) {
      // If the item cannot be reloaded, the load error is passed on, or a missing-item error when
      // there is none.
      if (error || !item) {
        completion(error.value_or(fp::errorForNonExistentItem("")));
        return;
      }
      // The item still exists, so the refusal is reported as a rejected deletion of that item.
      completion(fp::errorForRejectedDeletionOfItem(*item));
    };
    if (isFolder) {
      HVFolderProviderItem::loadWithSessionFolderId(session, room, itemId, std::move(reloaded));
    } else {
      HVFileProviderItem::loadWithSessionFileId(session, room, itemId, std::move(reloaded));
    }
  };
  if (isFolder) {
    // Folders are deleted by site and folder id; files also need their parent id, taken from the
    // parsed identifier.
    session->client()->deleteFolder(siteIdOf(room), itemId, std::move(reply));
  } else {
    session->client()->deleteFile(siteIdOf(room), static_cast<std::int64_t>(info.parentId), itemId, std::move(reply));
  }
  return progress;
}

}  // namespace corvane::provider
