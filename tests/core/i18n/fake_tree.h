#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/embedded_tree.h"

namespace keln::i18n::testing {

// An in-memory file tree shaped like the built-in language data, for feeding Catalogs::parse
// data that the real files never hold (empty texts, broken JSON).
class FakeTree {
 public:
  // Eight minimal catalogues and an empty message table; each catalogue carries the update
  // keys, which parsing requires to hold "{version}".
  FakeTree() {
    for (const char* code : {"en", "uk", "es", "ru", "cs", "de", "id", "zh"}) {
      files_["locales/" + std::string(code) + ".json"] =
          R"({"updateCurrent": "v{version}", "updateUnpublished": "u{version}",)"
          R"( "updateAvailable": "a{version}", "installPrompt": "i{version}"})";
    }
    files_["messages.json"] = "{}";
  }

  FakeTree& set(const std::string& path, std::string content) {
    files_[path] = std::move(content);
    return *this;
  }
  FakeTree& remove(const std::string& path) {
    files_.erase(path);
    return *this;
  }

  // Valid until this FakeTree changes or goes away.
  EmbeddedTree tree() {
    entries_.clear();
    for (const auto& [path, data] : files_) entries_.push_back({path, data});  // map order is sorted
    return EmbeddedTree(entries_);
  }

 private:
  std::map<std::string, std::string> files_;
  std::vector<EmbeddedFile> entries_;
};

}  // namespace keln::i18n::testing
