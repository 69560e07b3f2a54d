#pragma once

#include <filesystem>
#include <vector>

#include "core/base/error.h"
#include "host/platform/tunnel_manager.h"

namespace keln::host {

// The saved configurations of a simulated system, kept in one JSON file so that a later run
// finds them: {"managers":[{"identifier":…,"localizedDescription":…,"enabled":…,
// "onDemandEnabled":…,"protocol":{…} or null}]}.

// Reads the file; a missing file holds no configurations. Anything else that is not such a
// document is an error, so that nothing is written over it.
Result<std::vector<TunnelManager>> readManagerFile(const std::filesystem::path& file);

// Replaces the file as a whole: the old content stays until the new one is complete.
Status writeManagerFile(const std::filesystem::path& file, const std::vector<TunnelManager>& managers);

}  // namespace keln::host
