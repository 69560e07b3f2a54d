#pragma once

#include <filesystem>
#include <optional>

namespace keln::host {

// The bundle folders of an executable at Keln.app/Contents/MacOS/Keln.
struct BundleFolders {
  std::filesystem::path bundle;     // Keln.app
  std::filesystem::path resources;  // Keln.app/Contents/Resources
};

BundleFolders bundleOfExecutable(const std::filesystem::path& executable);

// The folders of the running program, found from /proc/self/exe; none when it cannot be read.
std::optional<BundleFolders> runningBundle();

}  // namespace keln::host
