/*
 * Registers and unregisters a login item that is an entry file in an autostart folder, and reads
 * the status and the file back after each change. The fixture gives each of its tests a folder of
 * its own under the temporary directory and clears it before and after. The last test needs no
 * fixture: it changes the process's environment to see which folder is chosen, then puts the
 * variables back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/platform/linux/autostart_login_items.h"

namespace keln::host {
namespace {

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed text
// check.
std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("keln-autostart-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. The folder is not made again
    // here, so registering has to create the missing parents itself.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Turns the callback into a return value. The callback writes to a local variable by reference,
  // so it must run before unregisterItem returns.
  static SystemStatus unregister(AutostartLoginItems& items) {
    std::optional<SystemStatus> outcome;
    items.unregisterItem([&outcome](SystemStatus status) { outcome = std::move(status); });
    EXPECT_TRUE(outcome.has_value()) << "unregistering reports at once";
    return outcome.value_or(std::unexpected(SystemError{}));
  }

  std::filesystem::path folder_;
};

TEST_F(Autostart, EntryAppearsAndDisappears) {
  AutostartLoginItems items(folder_ / "autostart", "/usr/lib/keln/Keln.app/Contents/MacOS/Keln");
  EXPECT_EQ(items.status(), LoginItemStatus::NotRegistered);

  ASSERT_TRUE(items.registerItem());
  EXPECT_EQ(items.status(), LoginItemStatus::Enabled);
  const auto entry = folder_ / "autostart" / "net.keln.desktop.desktop";
  const auto text = contentsOf(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Keln\n")) << text;
  EXPECT_NE(text.find("\nExec=\"/usr/lib/keln/Keln.app/Contents/MacOS/Keln\"\n"), std::string::npos) << text;
  // Written in place of what was there, with nothing left beside it.
  ASSERT_TRUE(items.registerItem());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "autostart"), {}), 1);

  EXPECT_TRUE(unregister(items));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(items.status(), LoginItemStatus::NotRegistered);
  EXPECT_TRUE(unregister(items)) << "an entry already gone is not a failure";
}

TEST_F(Autostart, ProgramPathIsQuotedForTheEntry) {
  // Two layers of escaping meet here. Inside the quotes a double quote or dollar sign gets a
  // backslash, and that backslash is doubled for the entry's string value, so $HOME is written as
  // \\$HOME. The percent sign, which starts a field code in Exec, is doubled, and spaces stay as
  // they are.
  EXPECT_NE(autostartEntry("/opt/my apps/Keln \"$HOME\" 100%/Keln")
                .find("\nExec=\"/opt/my apps/Keln \\\\\"\\\\$HOME\\\\\" 100%%/Keln\"\n"),
            std::string::npos)
      << autostartEntry("/opt/my apps/Keln \"$HOME\" 100%/Keln");

  AutostartLoginItems broken(folder_, "/tmp/Keln\nExec=/bin/sh");
  EXPECT_FALSE(broken.registerItem()) << "a line break would add lines to the entry";
  EXPECT_EQ(broken.status(), LoginItemStatus::NotRegistered);
}

TEST_F(Autostart, FailuresAreReported) {
  std::filesystem::create_directories(folder_);
  // A plain file stands where a parent folder is needed, so creating the autostart folder fails
  // even for root, whom permission bits would not stop.
  std::ofstream(folder_ / "file") << "not a folder";
  AutostartLoginItems items(folder_ / "file" / "autostart", "/usr/bin/keln");
  const auto registered = items.registerItem();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().domain, "net.keln.desktop.autostart");
  EXPECT_EQ(items.status(), LoginItemStatus::NotRegistered);
}

TEST(AutostartFolder, FromTheConfigHomeOrTheHome) {
  // A null value means the variable was not set before, which is not the same as set and empty, so
  // it is removed again.
  const auto restore = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Copied, because the pointer from getenv may no longer be valid after the setenv calls below.
  const std::optional<std::string> savedConfig = config ? std::optional<std::string>(config) : std::nullopt;
  const char* home = std::getenv("HOME");
  const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;

  ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
  ::setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(userAutostartFolder(), std::filesystem::path("/tmp/config/autostart"));
  // A relative XDG_CONFIG_HOME is to be ignored.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  EXPECT_EQ(userAutostartFolder(), std::filesystem::path("/home/ana/.config/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(userAutostartFolder(), std::filesystem::path("/home/ana/.config/autostart"));
  ::unsetenv("HOME");
  EXPECT_EQ(userAutostartFolder(), std::nullopt);

  // The checks above are all EXPECT, which carry on after a failure, so the variables are put back
  // even then.
  restore("XDG_CONFIG_HOME", savedConfig ? savedConfig->c_str() : nullptr);
  restore("HOME", savedHome ? savedHome->c_str() : nullptr);
}

}  // namespace
}  // namespace keln::host
