#include "desktop/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "desktop/app.hpp"
#include "desktop/folders.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyAttribute = "purpose";
constexpr const char* kKeyPurpose = "data-protection-key";
constexpr const char* kKeyLabel = "ostrel 桌面端：数据保护密钥";
constexpr std::string_view kKeyFileName = "protection.key";
// Far more than a key text: a bigger file is not ours.
constexpr std::size_t kMaxKeyFileSize = 1024;
// A keyring call can wait on the owner (an unlock prompt) or on a service that never answers;
// the commands run on the window's thread, which must not freeze for longer than this.
constexpr auto kSecretServiceLimit = std::chrono::seconds(30);

// --- The Secret Service -------------------------------------------------------------------------

const SecretSchema* key_schema() {
  static const std::string name(kIdentifier);
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels the keyring call it guards once the limit has passed. libsecret's calls honour the
// cancellable from any thread, prompts included.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::scoped_lock lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watcher_;  // last: it uses the members above
};

// Only a bus the session names: GLib would otherwise try to launch one, which on a machine
// without a desktop session can block or leave a bus behind.
bool session_bus_named() {
  auto address = env_text("DBUS_SESSION_BUS_ADDRESS");
  return address && !address->empty();
}

struct ServiceLookup {
  bool answered = false;       // false: no Secret Service to use
  std::optional<SealKey> key;  // what it holds, when it answered
};

ServiceLookup look_up_in_service() {
  if (!session_bus_named()) return {};
  Deadline deadline(kSecretServiceLimit);
  GError* error = nullptr;
  gchar* text =
      secret_password_lookup_sync(key_schema(), deadline.cancellable(), &error, kKeyAttribute, kKeyPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return {};
  }
  if (text == nullptr) return {.answered = true, .key = std::nullopt};
  auto key = SealKey::from_text(text);
  secret_password_free(text);  // clears the text before freeing it
  return {.answered = true, .key = std::move(key)};
}

bool store_in_service(const SealKey& key) {
  Deadline deadline(kSecretServiceLimit);
  GError* error = nullptr;
  std::string text = key.text();
  gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, text.c_str(),
                                               deadline.cancellable(), &error, kKeyAttribute, kKeyPurpose, nullptr);
  std::fill(text.begin(), text.end(), '\0');
  if (error != nullptr) g_error_free(error);
  return stored != FALSE;
}

// --- The key file ---------------------------------------------------------------------------------

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Where the key file is, refused when someone else could put a key of their choosing there: a
// folder this program made is the owner's alone, but one that existed keeps its mode. Only a
// writer creates the folder; to a reader a missing folder is a missing key.
std::expected<fs::path, std::string> key_file(bool create) {
  auto folder = create ? app_folder(UserFolder::config) : find_app_folder(UserFolder::config);
  if (!folder) return folder;
  struct stat info{};
  if (::stat(folder->c_str(), &info) != 0) return std::unexpected(last_error().message());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format("文件夹 {} 可以被其他用户改动", folder->string()));
  }
  return *folder / kKeyFileName;
}

// The whole file, at most limit bytes; nothing when it is longer or a read fails.
std::optional<std::string> read_small(int fd, std::size_t limit) {
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      text.resize(size);
      return text;
    }
    size += static_cast<std::size_t>(got);
  }
  std::fill(text.begin(), text.end(), '\0');
  return std::nullopt;
}

// The key in the file, or nothing when there is none that can be trusted: a missing file, one
// reached through a symbolic link, one another user owns or could read, or content that is not
// exactly a key text. An untrusted file is replaced when a new key is written.
std::optional<SealKey> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<SealKey> key;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    if (auto text = read_small(fd, kMaxKeyFileSize)) {
      key = SealKey::from_text(*text);
      std::fill(text->begin(), text->end(), '\0');
    }
  }
  ::close(fd);
  return key;
}

std::expected<void, std::string> write_key_file(const fs::path& path, const SealKey& key) {
  std::string text = key.text();
  auto written = write_file_atomically(path, text, kPrivateFileMode);
  std::fill(text.begin(), text.end(), '\0');
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// --- Finding the key ------------------------------------------------------------------------------

// The Secret Service first, then the key file; a new key only when neither holds one, kept in
// the Secret Service when it answers and in the file otherwise.
std::expected<SealKey, std::string> key_for_sealing() {
  auto service = look_up_in_service();
  if (service.key) return *service.key;
  if (auto file = key_file(false)) {
    if (auto key = read_key_file(*file)) return *key;
  }
  auto key = SealKey::generate();
  if (!key) return key;
  if (service.answered && store_in_service(*key)) return key;
  auto file = key_file(true);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_key_file(*file, *key); !written) return std::unexpected(written.error());
  return key;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view secret) {
  auto key = key_for_sealing();
  if (!key) return std::unexpected(key.error());
  return seal_v1(*key, secret);
}

std::expected<std::string, std::string> unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kSealedV1Prefix)) return std::unexpected("不是本版本加密的文本");
  // Every key this user has, not only the first: a keyring that did not answer when a text was
  // sealed left its key in the file, and the text must still open once the keyring is back.
  std::string last_error = "没有数据保护密钥";
  auto try_key = [&](const SealKey& key) -> std::optional<std::string> {
    auto opened = open_v1(key, sealed);
    if (opened) return std::move(*opened);
    last_error = opened.error();
    return std::nullopt;
  };
  if (auto service = look_up_in_service(); service.key) {
    if (auto secret = try_key(*service.key)) return std::move(*secret);
  }
  if (auto file = key_file(false)) {
    if (auto key = read_key_file(*file)) {
      if (auto secret = try_key(*key)) return std::move(*secret);
    }
  }
  return std::unexpected(last_error);
}

}  // namespace ostrel::desktop
