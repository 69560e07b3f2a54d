/*
 * Swaps the resolver file for one naming the tunnel's servers and later puts the former one back,
 * with a JSON record at kept_ linking the two steps. install writes the record before it touches
 * the file, restore follows and then deletes it, and systemServers reads it while the swap lasts.
 * Each asks oursInPlace what is on disk now, so the object holds nothing but two paths and a new
 * process can finish what another began.
 */
#include "tunnel/dataplane/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {
namespace {

// oursInPlace knows our file by this prefix alone. Change the words while such a file is on disk
// and install would record it as the former file.
constexpr std::string_view marker = "# keln-tunneld: the tunnel's DNS servers; the former file returns when it stops";

std::optional<std::string> readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// write may take only part of the text: what it took is cut off the front and the rest is tried
// again.
Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("writing");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A temporary beside `path`, then renamed over it: readers see the old file or the new one. A
// file that is a mount point (a container's, a test's) cannot be renamed over: it is rewritten.
// A temporary name beside `path`, this process's own.
std::filesystem::path temporaryFor(const std::filesystem::path& path) {
  auto temporary = path;
  temporary += ".keln-tunneld-" + std::to_string(::getpid());
  return temporary;
}

Status replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const auto temporary = temporaryFor(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("creating " + temporary.string());
  auto written = writeAll(fd, text);
  // The umask cuts the mode given to open: 0644 under a umask of 077 would become 0600, unreadable
  // for other users.
  if (written) (void)::fchmod(fd, mode);
  ::close(fd);
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  // Saved at once, as the unlink below may change errno.
  const int renameError = errno;
  ::unlink(temporary.c_str());
  if (!written) return written;
  if (renameError != EBUSY) return fail("replacing " + path.string() + ": " + std::strerror(renameError));
  // Rewriting in place keeps the file's own mode, so `mode` has no effect here, and a reader may
  // meet the text half written.
  const int inPlace = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (inPlace < 0) return systemError("rewriting " + path.string());
  written = writeAll(inPlace, text);
  ::close(inPlace);
  return written;
}

// symlink fails when the name exists, so a leftover temporary goes first. The rename replaces
// `path` itself, not what it may link to.
Status replaceWithLink(const std::filesystem::path& path, const std::string& target) {
  const auto temporary = temporaryFor(path);
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return systemError("linking " + temporary.string());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = systemError("replacing " + path.string());
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

}  // namespace

std::string ResolvConf::text(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains) {
  std::string text(marker);
  text += '\n';
  for (const auto& server : servers) text += "nameserver " + server.text() + "\n";
  if (!searchDomains.empty()) {
    text += "search";
    for (const auto& domain : searchDomains) text += " " + domain;
    text += "\n";
  }
  return text;
}

std::vector<IpAddress> ResolvConf::servers(std::string_view text) {
  std::vector<IpAddress> found;
  std::istringstream lines{std::string(text)};
  std::string key, value;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    if (words >> key >> value && key == "nameserver") {
      // A scope (fe80::1%eth0) names a link; the address alone is what a lookup needs here.
      if (auto address = IpAddress::parse(value.substr(0, value.find('%')))) found.push_back(*address);
    }
  }
  return found;
}

bool ResolvConf::oursInPlace() const {
  struct stat info {};
  // lstat does not follow links: a link is never ours, even when the file it leads to starts with
  // the marker.
  if (::lstat(file_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto current = readText(file_);
  return current && current->starts_with(marker);
}

Status ResolvConf::install(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains) {
  // What is there is kept aside once: a second install (a restart of the tunnel) replaces only ours.
  if (!oursInPlace()) {
    struct stat info {};
    JsonWriter record;
    record.beginObject();
    if (::lstat(file_.c_str(), &info) != 0) {
      record.key("kind").string("missing");
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      record.key("kind").string("link").key("target").string(std::filesystem::read_symlink(file_, ec).string());
    } else {
      const auto content = readText(file_);
      if (!content) return fail("cannot read " + file_.string());
      // The mask drops the file type bits: 0100644 becomes 0644, stored in the JSON as the decimal
      // number 420.
      record.key("kind").string("file").key("content").string(*content).key("mode").unsignedInteger(info.st_mode &
                                                                                                    07777);
    }
    record.endObject();
    // Kept before the file is replaced: if this fails, the former file is still in place. If the
    // process dies between the two steps, restore finds a file that is not ours and only drops the
    // record.
    if (auto kept = replaceFile(kept_, record.take(), 0600); !kept) return kept;
  }
  return replaceFile(file_, text(servers, searchDomains), 0644);
}

// Without a record there is nothing to undo. A damaged record, or a failure to put the file back,
// leaves the record where it is, so a later call can try again.
void ResolvConf::restore() {
  const auto recordText = readText(kept_);
  if (!recordText) return;
  const auto record = decodeJson(*recordText);
  if (!oursInPlace()) {
    log(file_.string() + " was changed by someone else while the tunnel was up; it stays as it is");
  } else if (!record || !record->is_object()) {
    log("the record of the former " + file_.string() + " is damaged; the file keeps the tunnel's servers");
    return;
  } else {
    const auto kind = record->value("kind", "");
    Status restored;
    if (kind == "link") {
      restored = replaceWithLink(file_, record->value("target", ""));
    } else if (kind == "file") {
      restored = replaceFile(file_, record->value("content", ""), static_cast<mode_t>(record->value("mode", 0644)));
    } else if (::unlink(file_.c_str()) != 0) {
      restored = systemError("removing " + file_.string());
    }
    if (!restored) {
      log("cannot put back the former " + file_.string() + ": " + restored.error().text);
      return;
    }
  }
  ::unlink(kept_.c_str());
}

std::vector<IpAddress> ResolvConf::systemServers() const {
  if (!oursInPlace()) return servers(readText(file_).value_or(""));
  const auto recordText = readText(kept_);
  const auto record = recordText ? decodeJson(*recordText) : std::nullopt;
  // Without a usable record the answer is empty; reading our own file instead would pass the
  // tunnel's servers off as the system's.
  if (!record || !record->is_object()) return {};
  const auto kind = record->value("kind", "");
  if (kind == "file") return servers(record->value("content", ""));
  if (kind != "link") return {};
  std::filesystem::path target = record->value("target", "");
  // A relative link target counts from the link's folder, not from the working directory:
  // ../run/resolv.conf in /etc means /etc/../run/resolv.conf.
  if (target.is_relative()) target = file_.parent_path() / target;
  return servers(readText(target).value_or(""));
}

}  // namespace keln::tunnel
