/*
 * Flattens the backend's answer into one list, sharing a set of seen identifiers across both
 * passes. The recommended pass runs first, so a location listed in both places keeps its
 * recommended mark and an empty region.
 */
#include "core/app/locations.h"

#include <set>

namespace keln {
namespace {

class LocationList {
 public:
  // Skips entries that are not objects and identifiers that are empty or already listed.
  void add(const Json& entry, const std::string& region, bool recommended) {
    if (!entry.is_object()) return;
    std::string id = stringOf(member(entry, "id"));
    // `insert` copies the identifier and reports whether it was new; only afterwards is the string
    // moved into the list.
    if (id.empty() || !seen_.insert(id).second) return;
    list_.push_back({std::move(id), stringOf(member(entry, "country")), stringOf(member(entry, "countryCode")),
                     stringOf(member(entry, "city")), region, recommended});
  }
  // Empties the list but not `seen_`, so it is meant as the last call.
  std::vector<Location> take() { return std::move(list_); }

 private:
  std::vector<Location> list_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

std::vector<Location> parseLocations(const Json& answer) {
  LocationList locations;
  for (const auto& entry : arrayOf(member(answer, "recommended"))) locations.add(entry, "", true);
  for (const auto& region : arrayOf(member(answer, "regions"))) {
    if (!region.is_object()) continue;
    const std::string name = stringOf(member(region, "name"));
    for (const auto& entry : arrayOf(member(region, "locations"))) locations.add(entry, name, false);
  }
  return locations.take();
}

}  // namespace keln
