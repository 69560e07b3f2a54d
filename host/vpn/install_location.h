#pragma once

#include <filesystem>

namespace keln::host {

// The system runs the extension only for an application directly inside its applications folder
// (/Applications on the Mac): the bundle's parent folder must be exactly that (case-sensitive; no
// subfolder, no other volume).
bool runsFromApplications(const std::filesystem::path& bundleLocation,
                          const std::filesystem::path& applicationsFolder = "/Applications");

}  // namespace keln::host
