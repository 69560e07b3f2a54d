/*
 * Keeps header fields in a plain vector that is scanned from the front, and builds text answers on
 * top of it.
 */
#include "core/http/types.h"

#include <strings.h>
#include <algorithm>

namespace keln::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes must match first, since strncasecmp looks at a.size() characters only: "Date"
  // against "Date2" would otherwise count as equal.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  // Erasing before appending means a replaced field moves to the end of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.name, name)) return f.value;
  }
  return std::nullopt;
}

Response textResponse(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(message) + "\n";
  return response;
}

}  // namespace keln::http
