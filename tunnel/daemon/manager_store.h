#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "tunnel/protocol/manager_record.h"

namespace keln::tunnel {

// The saved tunnel configurations, in the order they were first saved, kept in a root-owned
// file (mode 0600) that is replaced atomically at each change.
class ManagerStore {
 public:
  static constexpr std::size_t maxManagers = 64;

  // Reads the file when it exists; a file that does not read back exactly is an error, so a
  // damaged file is never overwritten with less.
  static Result<ManagerStore> open(std::filesystem::path path);

  const std::vector<TunnelManagerRecord>& managers() const { return managers_; }
  const TunnelManagerRecord* find(std::string_view identifier) const;
  // Saves a new manager (empty identifier: one is given) or replaces a saved one. Nothing
  // changes, in memory or on disk, unless the file was written.
  Result<TunnelManagerRecord> save(TunnelManagerRecord manager);

 private:
  explicit ManagerStore(std::filesystem::path path) : path_(std::move(path)) {}
  Status write(const std::vector<TunnelManagerRecord>& managers) const;

  std::filesystem::path path_;
  std::vector<TunnelManagerRecord> managers_;
};

}  // namespace keln::tunnel
