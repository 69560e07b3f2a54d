/*
 * Decodes JSON through nlohmann's SAX interface instead of its ready-made parser, so that repeated
 * names and deep nesting are caught while reading. decodeStrictJson first rejects what the parser
 * would pass over, then lets it drive StrictBuilder, which grows the document under a stack of
 * open containers. A callback that returns false stops the parse, and the stored error text
 * decides whether result() yields a document.
 */
#include "tunnel/protocol/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace keln::tunnel {
namespace {

using json = nlohmann::json;

// Builds the document itself so that it sees every member name and every level.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool value) override { return put(json(value)); }
  bool number_integer(number_integer_t value) override { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
  bool string(string_t& value) override { return put(json(std::move(value))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    if (!levels_.back().names.insert(name).second) return refuse("the member \"" + name + "\" appears twice");
    pendingKey_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return refuse("not valid JSON at byte " + std::to_string(position));
  }

  // An empty error text means success. The document is moved out, so this is to be called once,
  // after the parse.
  Result<json> result() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

 private:
  struct Level {
    // Points into the tree under root_. It stays valid because only the innermost open container
    // grows: a parent array gets no new element, and so does not reallocate, until this child is
    // closed.
    json* value;
    std::set<std::string> names;
  };

  bool refuse(std::string text) {
    // The first error is kept, since it names the cause.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Puts a value where the parse stands and returns its final address. With no container open the
  // value is the whole document, so a bare number decodes too; callers that need an object check
  // for it.
  json* place(json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *levels_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // The value is attached as soon as its container opens, so keys inside that container may
    // overwrite pendingKey_.
    return &(parent[pendingKey_] = std::move(value));
  }

  bool put(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    // Counts the containers already open. With a limit of 2, [[1]] passes, and the third bracket
    // of [[[1]]] finds two open and is refused.
    if (static_cast<int>(levels_.size()) >= maxDepth_)
      return refuse("nested deeper than " + std::to_string(maxDepth_) + " levels");
    levels_.push_back(Level{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  int maxDepth_;
  json root_;
  std::vector<Level> levels_;
  std::string pendingKey_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> decodeStrictJson(std::string_view text, int maxDepth) {
  // The parser would skip a byte-order mark and stop at a NUL, ignoring what follows.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not JSON");
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("a NUL byte at byte " + std::to_string(nul + 1) + " is not JSON");
  StrictBuilder builder(maxDepth);
  // The returned flag is not needed, because failures also reach the builder's refuse.
  json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return builder.result();
}

}  // namespace keln::tunnel
