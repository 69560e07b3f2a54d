/*
 * Keeps a map from host name to address in memory and, when a path is set, mirrors it in a small
 * JSON file. load fills the map from that file, remember replaces both, and forget clears both.
 * The map is what recall reads, so trouble with the file is logged and never reaches the caller as
 * an error.
 */
#include "tunnel/dataplane/endpoint_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/json/writer.h"
#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/protocol/strict_json.h"

namespace keln::tunnel {
namespace {

constexpr int fileVersion = 1;
constexpr std::size_t maxFileBytes = 256 * 1024;
constexpr std::size_t maxNames = 1024;

// All or nothing: one bad host name, unparsable address, extra top-level key or other version
// rejects the whole file, so a partly damaged one never yields a partial map.
std::optional<std::map<std::string, IpAddress>> parse(const std::string& text) {
  auto decoded = decodeStrictJson(text, 4);
  if (!decoded || !decoded->is_object() || decoded->size() != 2) return std::nullopt;
  if (const auto version = decoded->find("version"); version == decoded->end() || *version != fileVersion) {
    return std::nullopt;
  }
  const auto found = decoded->find("endpoints");
  if (found == decoded->end() || !found->is_object() || found->size() > maxNames) return std::nullopt;
  std::map<std::string, IpAddress> addresses;
  for (const auto& [host, value] : found->items()) {
    const auto address = value.is_string() ? IpAddress::parse(value.get<std::string>()) : std::nullopt;
    if (!isHostName(host) || !address) return std::nullopt;
    addresses.emplace(host, *address);
  }
  return addresses;
}

Status writeFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (std::filesystem::create_directories(path.parent_path(), ec); ec) return fail(ec.message());
  auto temporary = path;
  temporary += ".new";
  // A temporary file left by an interrupted write would make the exclusive create below fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("creating " + temporary.string());
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Stopping early leaves rest non-empty, which is what marks the write as failed below.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so the final name never refers to contents still
  // unwritten; readers see either the old file or the complete new one.
  const bool written = rest.empty() && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = systemError("writing " + path.string());
    unlink(temporary.c_str());
    return error;
  }
  return {};
}

}  // namespace

void EndpointMemory::load() {
  addresses_.clear();
  if (path_.empty()) return;
  std::error_code ec;
  // When the size cannot be read, file_size returns the largest value, so that case is refused as
  // well.
  if (!std::filesystem::exists(path_, ec) || std::filesystem::file_size(path_, ec) > maxFileBytes || ec) return;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (auto addresses = parse(text.str())) {
    addresses_ = std::move(*addresses);
  } else {
    log("the endpoint addresses kept in " + path_.string() + " cannot be read; none are known");
  }
}

void EndpointMemory::remember(std::map<std::string, IpAddress> addresses) {
  // Memory is updated before the file, so recall works for this run even if the write fails.
  addresses_ = std::move(addresses);
  if (path_.empty()) return;
  // An empty set deletes the file, since a stale one would bring old addresses back at the next
  // load.
  if (addresses_.empty()) {
    forget();
    return;
  }
  JsonWriter out;
  out.beginObject().key("version").integer(fileVersion).key("endpoints").beginObject();
  for (const auto& [host, address] : addresses_) out.key(host).string(address.text());
  out.endObject().endObject();
  if (auto written = writeFile(path_, out.text() + "\n"); !written) {
    log("the endpoint addresses are not kept for a restart: " + written.error().text);
  }
}

std::optional<IpAddress> EndpointMemory::recall(const std::string& host) const {
  const auto found = addresses_.find(host);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

void EndpointMemory::forget() {
  addresses_.clear();
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace keln::tunnel
