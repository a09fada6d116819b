// The data protection with a desktop keyring: a session bus and a Secret Service of the test's
// own, started and stopped here, so nothing depends on the machine's session.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/session_file.hpp"
#include "desktop/tests/user_folders.hpp"
#include "tests/fixtures/run_process.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view rest = path; !rest.empty();) {
    auto end = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Blocks until the name has an owner on the bus (or, with owned false, none), watching the bus's
// own announcements; the limit only keeps a broken daemon from hanging the test.
bool wait_for_bus_name(const std::string& address, const char* name, bool owned, unsigned limit_seconds) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "cannot reach the test's bus: " << error->message;
    g_error_free(error);
    return false;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Wait {
    GMainLoop* loop;
    bool owned;
    bool reached = false;
  } wait{g_main_loop_new(context, FALSE), owned};
  auto appeared = [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    if (w->owned) {
      w->reached = true;
      g_main_loop_quit(w->loop);
    }
  };
  auto vanished = [](GDBusConnection*, const gchar*, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    if (!w->owned) {
      w->reached = true;
      g_main_loop_quit(w->loop);
    }
  };
  guint watch =
      g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished, &wait, nullptr);
  GSource* limit = g_timeout_source_new_seconds(limit_seconds);
  g_source_set_callback(
      limit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      wait.loop, nullptr);
  g_source_attach(limit, context);
  g_main_loop_run(wait.loop);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_bus_unwatch_name(watch);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return wait.reached;
}

// One session bus for the whole test program, started by the first test that needs it. GLib keeps
// one connection to the session bus per process, and libsecret's store keeps a reference to it
// for good, so a bus that went away between tests would leave the next test a closed connection.
// The keyring on it is each test's own.
class TestSessionBus : public ::testing::Environment {
 public:
  // The bus's address; started on first use.
  const std::string& address() {
    if (!daemon_) {
      std::ofstream(folder_ / "session.conf")
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir="
          << folder_.path().string()
          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n";
      // No service folders: the bus starts nothing by itself, only the test's keyring answers.
      daemon_.emplace(*find_program("dbus-daemon"),
                      std::vector<std::string>{"--config-file=" + (folder_ / "session.conf").string(), "--nofork",
                                               "--nopidfile", "--print-address=2"});
      daemon_->wait_until([&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
          if (line.starts_with("unix:")) address_ = line;
        }
        return !address_.empty();
      });
    }
    return address_;
  }

  void TearDown() override {
    if (!daemon_) return;
    // The process's connection must not end the program when its bus goes.
    ostrel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
    daemon_->kill(SIGTERM);
    daemon_.reset();
  }

 private:
  ostrel::testing::TempDir folder_;
  std::optional<ostrel::testing::ChildProcess> daemon_;
  std::string address_;
};

TestSessionBus* const test_session_bus =
    static_cast<TestSessionBus*>(::testing::AddGlobalTestEnvironment(new TestSessionBus));

class SecretServiceTest : public testing::UserFoldersTest {
 protected:
  void SetUp() override {
    auto keyring_daemon = find_program("gnome-keyring-daemon");
    if (!find_program("dbus-daemon") || !keyring_daemon) {
      GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
    }
    address_ = test_session_bus->address();
    ASSERT_FALSE(address_.empty()) << "the test's bus gave no address";

    // A keyring of this test's own: it unlocks its login collection, the default one, with the
    // password on its input.
    fs::create_directories(root_ / "keyring/run");
    fs::permissions(root_ / "keyring/run", fs::perms::owner_all);
    ostrel::testing::ProcessOptions keyring_env;
    keyring_env.env = {
        {"HOME", (root_ / "keyring").string()},
        {"XDG_DATA_HOME", (root_ / "keyring/data").string()},
        {"XDG_RUNTIME_DIR", (root_ / "keyring/run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", address_},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    keyring_.emplace("/bin/sh",
                     std::vector<std::string>{"-c", "exec '" + keyring_daemon->string() +
                                                        "' --foreground --unlock --components=secrets <<EOF\n"
                                                        "test-password\nEOF\n"},
                     keyring_env);
    ASSERT_TRUE(wait_for_bus_name(address_, kSecretsName, true, 30)) << "the keyring did not come up";
  }

  void TearDown() override {
    if (!keyring_) return;
    // libsecret keeps its service object, bound to this keyring, for the process.
    secret_service_disconnect();
    keyring_->kill(SIGTERM);
    EXPECT_TRUE(wait_for_bus_name(address_, kSecretsName, false, 30)) << "the keyring's name stayed on the bus";
  }

  // The test's bus, as the session's, for the life of the returned object.
  ostrel::testing::ScopedEnv use_bus() const { return {"DBUS_SESSION_BUS_ADDRESS", address_.c_str()}; }

  static constexpr const char* kSecretsName = "org.freedesktop.secrets";
  std::string address_;
  std::optional<ostrel::testing::ChildProcess> keyring_;
};

TEST_F(SecretServiceTest, TheKeyLivesInTheKeyringAndNotOnTheDisk) {
  {
    auto bus = use_bus();
    ASSERT_TRUE(save_token("keyring-token"));
    EXPECT_EQ(load_token(), "keyring-token");
  }
  EXPECT_FALSE(fs::exists(config_folder())) << "no key file, not even its folder";
  EXPECT_EQ(load_token(), std::nullopt) << "without the keyring the file alone does not open";
  auto bus = use_bus();
  EXPECT_EQ(load_token(), "keyring-token");

  // The keyring's key is made once: a later save does not replace it.
  const auto first = read_file_text(session_file());
  ASSERT_TRUE(first);
  ASSERT_TRUE(save_token("second-token"));
  ASSERT_TRUE(write_file_atomically(session_file(), *first, kPrivateFileMode));
  EXPECT_EQ(load_token(), "keyring-token");
}

TEST_F(SecretServiceTest, EveryKeyOfTheUserIsTried) {
  // A token sealed while no keyring answered has its key in the file.
  ASSERT_TRUE(save_token("file-token"));
  const auto sealed_under_file = read_file_text(session_file());
  const auto file_key = read_file_text(key_file());
  ASSERT_TRUE(sealed_under_file && file_key);
  {
    auto bus = use_bus();
    EXPECT_EQ(load_token(), "file-token") << "the keyring holds no key yet: the file's opens";
    ASSERT_TRUE(save_token("file-token, again"));
    EXPECT_EQ(read_file_text(key_file()), file_key) << "the file's key is used, not a second one made";
  }
  EXPECT_EQ(load_token(), "file-token, again") << "sealed under the file's key";

  // Without the file, the keyring gets a key of its own; once the file is back, texts sealed
  // under either key open.
  fs::remove(key_file());
  auto bus = use_bus();
  ASSERT_TRUE(save_token("keyring-token"));
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_TRUE(write_file_atomically(key_file(), *file_key, kPrivateFileMode));
  EXPECT_EQ(load_token(), "keyring-token");
  ASSERT_TRUE(write_file_atomically(session_file(), *sealed_under_file, kPrivateFileMode));
  EXPECT_EQ(load_token(), "file-token");
}

}  // namespace
}  // namespace ostrel::desktop
