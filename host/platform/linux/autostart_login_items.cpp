/*
 * Makes the program start at login by writing, deleting or looking for a single desktop entry
 * file. Nothing is cached: the status depends only on that file being there, so a change made by
 * another program shows at the next call. Registration builds the text from the executable's path,
 * writes it to a temporary file and then moves that into place.
 */
#include "host/platform/linux/autostart_login_items.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/unique_fd.h"

namespace keln::host {
namespace {

constexpr std::string_view domain = "net.keln.desktop.autostart";

SystemError errnoError(int code, std::string_view what) {
  return {std::string(domain), code, std::string(what) + ": " + std::strerror(code)};
}

// Quotes an argument of Exec as the desktop entry format wants it.
std::string quotedArgument(const std::string& argument) {
  std::string out = "\"";
  for (const char c : argument) {
    // Two backslashes go into the file because the value is unescaped twice: a$b is written a\\$b,
    // read as the string a\$b, and only then unquoted to a$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A single percent sign would start a field code such as %f, so 50% is written 50%%.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + '"';
}

SystemStatus writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    // A signal that interrupts the write before any byte went out is no failure; the same text is
    // tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(errnoError(errno, "write"));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::string autostartEntry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Keln\n"
         "Exec=" +
         quotedArgument(executable.string()) +
         "\n"
         "Icon=net.keln.desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> userAutostartFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "autostart";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

AutostartLoginItems::AutostartLoginItems(std::filesystem::path autostartFolder, std::filesystem::path executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

// Written to a temporary file beside it and renamed over it, so a session that starts meanwhile
// reads the old entry or the new one, never half of one.
SystemStatus AutostartLoginItems::registerItem() {
  // Quoting leaves line breaks as they are, and one in the path would end the Exec line and start
  // another line of the entry.
  if (executable_.string().find_first_of("\r\n") != std::string::npos)
    return std::unexpected(SystemError{std::string(domain), EINVAL, "the program's path has a line break"});
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return std::unexpected(errnoError(error.value(), "create " + folder_.string()));
  const auto target = entryPath();
  auto temporary = target;
  temporary += ".tmp";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(errnoError(errno, "open " + temporary.string()));
    if (auto written = writeAll(fd.get(), autostartEntry(executable_)); !written) return written;
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an empty file.
    if (::fsync(fd.get()) != 0) return std::unexpected(errnoError(errno, "fsync"));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The unlink below may overwrite errno, so the rename's code is kept first.
    const int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(errnoError(code, "rename"));
  }
  return {};
}

void AutostartLoginItems::unregisterItem(CompletionHandler<SystemStatus> done) {
  // An entry that is already gone counts as removed. Either way the handler runs before this
  // method returns.
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
    done(std::unexpected(errnoError(errno, "remove " + entryPath().string())));
    return;
  }
  done({});
}

LoginItemStatus AutostartLoginItems::status() const {
  std::error_code error;
  return std::filesystem::is_regular_file(entryPath(), error) ? LoginItemStatus::Enabled
                                                              : LoginItemStatus::NotRegistered;
}

}  // namespace keln::host
