#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln::dev {

// Nothing when the file does not exist yet; an error when it exists but is not a JSON object.
Result<std::optional<nlohmann::json>> readStateFile(const std::filesystem::path& path);

// Replaces the file in one step (a neighbour written, then renamed over it), readable by its
// owner only, so a crash never leaves half a file behind.
Status writeStateFile(const std::filesystem::path& path, const nlohmann::json& state);

}  // namespace keln::dev
