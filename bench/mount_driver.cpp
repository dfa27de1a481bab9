// Reads one large file through a FUSE mount whose extension serves it from a
// local file, and the local file directly. Each run mounts afresh, reads
// through the mount twice (the first read goes through the host, the second
// may come from the kernel's cache) and then reads the local file; prints
// "<bytes> <first seconds> <second seconds> <local seconds> <max RSS kB>".
//   bench_mount <local file> <mount point> <runs>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fileprovider_fuse.h"

namespace fp = platform::fileprovider;

namespace {

// The single item's identifier; the lookups below ignore the identifier they are asked for and
// always answer with this item.
const fp::ItemIdentifier kFileId = "big";

// One file in the root, its contents a local file handed out as it is.
class OneFileExtension : public fp::ReplicatedExtension, public fp::Enumerating, public fp::CustomAction {
 public:
  // size is reported as the item's size and must equal the file's length, since timeRead rejects
  // any other byte count.
  OneFileExtension(std::filesystem::path file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  // A fresh item is built on each call: big.bin in the root, readable only, with a fixed content
  // version of {1}.
  fp::ItemPtr item() const {
    auto item = std::make_shared<fp::ItemTemplate>();
    item->identifier = kFileId;
    item->parent = fp::kRootContainerItemIdentifier;
    item->name = "big.bin";
    item->caps = fp::capability::kReading;
    item->version.contentVersion = {1};
    item->size = size_;
    return item;
  }

  void invalidate() override {}
  std::shared_ptr<fp::Progress> itemForIdentifier(const fp::ItemIdentifier&, const fp::Request&,
                                                  fp::ItemCompletion completion) override {
    // Every identifier gets the same item, since the root holds nothing else.
    later([this, completion] { completion(item(), std::nullopt); });
    return fp::Progress::make();
  }
  std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier&, std::optional<fp::ItemVersion>,
                                              const fp::Request&, fp::FetchContentsCompletion completion) override {
    // The local file's own path is handed out as the contents, with the same item alongside.
    later([this, completion] { completion(file_, item(), std::nullopt); });
    return fp::Progress::make();
  }
  std::shared_ptr<fp::Progress> createItem(fp::ItemPtr, fp::ItemFields, std::optional<std::filesystem::path>,
                                           const fp::Request&, fp::ItemChangeCompletion completion) override {
    // Creating an item is refused through unsupported.
    return unsupported(completion);
  }
  std::shared_ptr<fp::Progress> modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFields,
                                           std::optional<std::filesystem::path>, const fp::Request&,
                                           fp::ItemChangeCompletion completion) override {
    // Modifying an item is refused the same way.
    return unsupported(completion);
  }
  std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, fp::ItemVersion, const fp::Request&,
                                           fp::ErrorCompletion completion) override {
    // Deletion fails with the same error as unsupported, but through the plain error completion.
    later([completion] { completion(platform::Error(std::string(platform::kCocoaErrorDomain), 3328)); });
    return fp::Progress::make();
  }

  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&,
                                             std::optional<platform::Error>*) override {
    // The root lists the one item; any other container gets a Listing with no item and finishes
    // empty.
    return std::make_shared<Listing>(container == fp::kRootContainerItemIdentifier ? item() : nullptr);
  }
  std::optional<fp::ItemIdentifier> trashContainerItemIdentifier(const fp::ItemIdentifier&) override {
    // There is no trash container.
    return std::nullopt;
  }
  std::shared_ptr<fp::Progress> performAction(const std::string&, const std::vector<fp::ItemIdentifier>&,
                                              fp::ErrorCompletion completion) override {
    // Every custom action succeeds without doing anything.
    later([completion] { completion(std::nullopt); });
    return fp::Progress::make();
  }

 private:
  class Listing : public fp::Enumerator {
   public:
    explicit Listing(fp::ItemPtr item) : item_(std::move(item)) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) override {
      // The item, when there is one, is reported in one batch, and the listing then finishes with
      // no further page.
      later([observer, item = item_] {
        if (item) observer->didEnumerateItems({item});
        observer->finishEnumeratingUpToPage(std::nullopt);
      });
    }
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
      // No changes are ever reported; the enumeration ends at the anchor it was given.
      later([observer, anchor] { observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false); });
    }
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
      // The anchor is always 0, which fits a listing that never changes.
      later([completion] { completion(fp::SyncAnchor{0}); });
    }

   private:
    fp::ItemPtr item_;
  };

  // Every completion runs later on a global queue, never inside the call that asked for it.
  static void later(std::function<void()> work) { platform::dispatch::globalQueue()->async(std::move(work)); }

  // A Progress is returned at once and the change completion then fails with no item.
  static std::shared_ptr<fp::Progress> unsupported(const fp::ItemChangeCompletion& completion) {
    later([completion] {
      completion(nullptr, 0, false, platform::Error(std::string(platform::kCocoaErrorDomain), 3328));
    });
    return fp::Progress::make();
  }

  std::filesystem::path file_;
  std::uint64_t size_;
};

// Seconds to read the whole file in 1 MiB blocks; -1 on a failure or a
// short read.
double timeRead(const std::filesystem::path& path, std::uint64_t expected) {
  // The buffer holds 1 << 20 = 1,048,576 bytes, and the timing includes the open.
  std::vector<char> buffer(1 << 20);
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // A read that comes up short or long against the expected size counts as a failure, so a partial
  // mount read is not reported as fast.
  if (total != expected) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_mount <local file> <mount point> <runs>\n";
    return 2;
  }
  std::filesystem::path file = argv[1];
  std::filesystem::path mountPoint = argv[2];
  int runs = std::atoi(argv[3]);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::perror("bench_mount: stat");
    return 1;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The state directory sits beside the mount point and is set once, before any host exists.
  fp::host::setStateDirectory(mountPoint.parent_path() / "state");
  // One extension serves every run, while each run builds a new FuseHost that is destroyed at the
  // end of the iteration.
  auto extension = std::make_shared<OneFileExtension>(file, size);
  for (int run = 0; run < runs; ++run) {
    platform::fileprovider::fuse::FuseHost host(fp::Domain{"bench", "Bench"}, extension, mountPoint);
    if (auto error = host.mount()) {
      std::cerr << "bench_mount: " << error->debugDescription() << "\n";
      return 1;
    }
    // Both reads use the same path through the mount; only the first has to fetch the contents
    // through the host.
    double first = timeRead(mountPoint / "big.bin", size);
    double second = timeRead(mountPoint / "big.bin", size);
    host.unmount();
    // The local read is timed only after the unmount.
    double local = timeRead(file, size);
    if (first < 0 || second < 0 || local < 0) {
      std::cerr << "bench_mount: a read failed or came up short\n";
      return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak for the whole process so far, so this column never falls from one run
    // to the next.
    std::cout << size << " " << first << " " << second << " " << local << " " << usage.ru_maxrss << std::endl;
  }
  return 0;
}
