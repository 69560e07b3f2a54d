#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace keln::host {

// The bundle folders of an executable at Keln.app/Contents/MacOS/Keln.
struct BundleFolders {
  std::filesystem::path bundle;     // Keln.app
  std::filesystem::path resources;  // Keln.app/Contents/Resources
};

BundleFolders bundleOfExecutable(const std::filesystem::path& executable);

// The file `name` of a resources folder: a plain file name of a regular file, nothing outside it.
std::optional<std::filesystem::path> resourceIn(const std::filesystem::path& resources, std::string_view name);

// The folders of the running program, found from /proc/self/exe; none when it cannot be read.
std::optional<BundleFolders> runningBundle();

}  // namespace keln::host
