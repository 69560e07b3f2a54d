#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace keln::bridge {

// Which system the person using Keln has, and so what the texts they read speak of. The host
// decides it and starts the core with it; nothing sent to the service depends on it. The Mac
// edition starts the core with "--native-stdio" alone, the Linux edition adds "--edition linux".
enum class Edition { Mac, Linux };

inline constexpr std::string_view nativeStdioArgument = "--native-stdio";
inline constexpr std::string_view editionOption = "--edition";
inline constexpr std::string_view linuxEditionName = "linux";

// The edition a core's arguments (after the program's name) ask for; none when they are not one
// of the two command lines above.
constexpr std::optional<Edition> editionOfCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.size() == 1 && arguments[0] == nativeStdioArgument) return Edition::Mac;
  if (arguments.size() == 3 && arguments[0] == nativeStdioArgument && arguments[1] == editionOption &&
      arguments[2] == linuxEditionName) {
    return Edition::Linux;
  }
  return std::nullopt;
}

}  // namespace keln::bridge
