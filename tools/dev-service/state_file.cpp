/*
 * Loads and saves a JSON object at a path. Reading keeps apart a file that is absent, as on a
 * first start, and one that is present but unusable; writing goes through a temporary neighbour,
 * so the old file stays in place until the new one has been written.
 */
#include "tools/dev-service/state_file.h"

#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln::dev {

Result<std::optional<nlohmann::json>> readStateFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // An unreadable file must not pass for a missing one: World::create would begin a new world,
    // and a later save would replace the old data.
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<nlohmann::json>();
    return fail("cannot read the state file " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto state = decodeJson(text.str());
  if (!state || !state->is_object()) return fail("the state file " + path.string() + " is not a JSON object");
  return std::optional<nlohmann::json>(std::move(*state));
}

Status writeStateFile(const std::filesystem::path& path, const nlohmann::json& state) {
  auto temporary = path;
  temporary += ".tmp";
  std::error_code ec;
  // A leftover from an interrupted run would keep its old permissions if it were merely truncated.
  std::filesystem::remove(temporary, ec);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + temporary.string());
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    out << toJson(state) << '\n';
    // Flushing here turns a failed write into an error before the rename can replace the old file;
    // the end of the block then closes the stream.
    if (!out.flush()) return fail("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace keln::dev
