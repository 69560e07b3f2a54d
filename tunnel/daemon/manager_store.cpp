/*
 * Keeps the tunnel configurations in memory and mirrors them in a versioned JSON file. Opening
 * loads and checks the whole file; saving changes a copy of the list, writes that copy to disk and
 * then makes it the list in memory. The code takes no lock of its own: Service holds its mutex
 * around its calls, which keeps lookups and replacements of the list apart.
 */
#include "tunnel/daemon/manager_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/json/writer.h"
#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/protocol/strict_json.h"

namespace keln::tunnel {
namespace {

constexpr int fileVersion = 1;
constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

// write may take fewer bytes than offered, so the loop goes on with the rest. An interrupted call
// is repeated, and a result of 0 counts as an error, or the loop could spin forever.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("writing the state file");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A rename is durable only once the folder holding the name is synced too; syncing the file covers
// just its contents.
Status syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("opening " + folder.string());
  const int synced = fsync(fd);
  close(fd);
  if (synced != 0) return systemError("syncing " + folder.string());
  return {};
}

Result<std::vector<TunnelManagerRecord>> parseFile(const std::string& text) {
  auto decoded = decodeStrictJson(text, 32);
  if (!decoded) return errorOf(decoded);
  // The members are checked first because at() throws when one is absent.
  if (auto ok = expectMembers(*decoded, "the state file", {"version", "managers"}); !ok) return errorOf(ok);
  if (decoded->at("version") != fileVersion) return fail("the state file has an unknown version");
  const auto& list = decoded->at("managers");
  if (!list.is_array() || list.size() > ManagerStore::maxManagers)
    return fail("the state file's managers are not a list of at most 64");
  std::vector<TunnelManagerRecord> managers;
  for (const auto& item : list) {
    auto manager = readManager(item);
    if (!manager) return errorOf(manager);
    // An empty identifier means "new" in a save request, so a stored record must have one to be
    // found again.
    if (manager->identifier.empty()) return fail("the state file holds a manager without identifier");
    managers.push_back(std::move(*manager));
  }
  return managers;
}

// 16 random bytes give an identifier of 32 hexadecimal characters.
Result<std::string> newIdentifier() {
  auto bytes = randomBytes(16);
  if (!bytes) return errorOf(bytes);
  return hexEncode(*bytes);
}

}  // namespace

Result<ManagerStore> ManagerStore::open(std::filesystem::path path) {
  ManagerStore store(std::move(path));
  std::error_code ec;
  // Only a definite "does not exist" counts as a first run. If the check itself fails, ec is set
  // and the code goes on to open the file, so the trouble is not mistaken for an empty store.
  if (!std::filesystem::exists(store.path_, ec) && !ec) return store;  // first run
  std::ifstream in(store.path_, std::ios::binary);
  if (!in) return fail("cannot read " + store.path_.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > maxFileBytes) return fail(store.path_.string() + " is too large");
  auto managers = parseFile(text.str());
  if (!managers) return fail(store.path_.string() + " cannot be read: " + managers.error().text);
  store.managers_ = std::move(*managers);
  return store;
}

// The pointer leads into managers_ and dangles after the next successful save, which replaces the
// vector. Callers copy the record while they still hold their lock.
const TunnelManagerRecord* ManagerStore::find(std::string_view identifier) const {
  for (const auto& manager : managers_) {
    if (manager.identifier == identifier) return &manager;
  }
  return nullptr;
}

Result<TunnelManagerRecord> ManagerStore::save(TunnelManagerRecord manager) {
  auto updated = managers_;
  if (manager.identifier.empty()) {
    // The limit applies to additions alone: with 64 saved, replacing one of them still works.
    if (updated.size() >= maxManagers) return fail("at most 64 tunnel configurations can be saved");
    auto identifier = newIdentifier();
    if (!identifier) return errorOf(identifier);
    manager.identifier = std::move(*identifier);
    // Copied rather than moved, since the record is also returned, now with its identifier.
    updated.push_back(manager);
  } else {
    auto it = std::ranges::find(updated, manager.identifier, &TunnelManagerRecord::identifier);
    if (it == updated.end()) return fail("no saved tunnel configuration has this identifier");
    *it = manager;
  }
  if (auto written = write(updated); !written) return errorOf(written);
  managers_ = std::move(updated);
  return manager;
}

Status ManagerStore::write(const std::vector<TunnelManagerRecord>& managers) const {
  JsonWriter out;
  out.beginObject().key("version").integer(fileVersion).key("managers").beginArray();
  for (const auto& manager : managers) writeManager(out, manager);
  out.endArray().endObject();
  const auto folder = path_.parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec); ec)
    return fail("cannot create " + folder.string() + ": " + ec.message());
  auto temporary = path_;
  temporary += ".new";
  // A file left by an interrupted write would make O_EXCL fail below. Usually there is none, so
  // the result is ignored.
  unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError("creating " + temporary.string());
  auto written = writeAll(fd, out.text() + "\n");
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file. fchmod sets the exact mode, whatever the umask took away.
  if (written && (fchmod(fd, 0600) != 0 || fsync(fd) != 0)) written = systemError("syncing the state file");
  close(fd);
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // readers see either the old file or the new one.
  if (written && rename(temporary.c_str(), path_.c_str()) != 0) written = systemError("replacing " + path_.string());
  if (!written) {
    unlink(temporary.c_str());
    return written;
  }
  return syncFolder(folder);
}

}  // namespace keln::tunnel
