// The website's release manifest and the checks of what it names.
#include "core/account/desktop.h"
#include "core/telemetry/update_check.h"

// A manifest that decodes goes through every check, whatever the earlier ones return, so the
// version parser also meets text that validation refuses. Results are dropped: only a crash or
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto release = keln::decodeRelease(body);
  if (!release) return 0;
  const auto desktop = keln::serviceDesktop();
  keln::validDesktopRelease(release->Version, release->URL, release->SHA256, desktop, "keln.net");
  keln::newer(release->Version, desktop.Version);
  keln::versionParts(release->Version);
  return 0;
}
