#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace keln {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated, no leading slash
  std::string_view data;
};

// Read-only files built into the program; folders are known from the files' paths.
class EmbeddedTree {
 public:
  constexpr explicit EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files) {}

  std::optional<std::string_view> file(std::string_view path) const {
    const auto it = lowerBound(path);
    if (it != files_.end() && it->path == path) return it->data;
    return std::nullopt;
  }

  // True for "" (the root) and for every folder that holds a file.
  bool isFolder(std::string_view path) const {
    if (path.empty()) return true;
    if (path.ends_with('/')) return false;
    const auto it = lowerBound(path);
    for (auto i = it; i != files_.end() && i->path.starts_with(path); ++i) {
      if (i->path.size() > path.size() && i->path[path.size()] == '/') return true;
    }
    return false;
  }

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile>::iterator lowerBound(std::string_view path) const {
    return std::lower_bound(files_.begin(), files_.end(), path,
                            [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  }
  std::span<const EmbeddedFile> files_;
};

namespace embedded {
// The front end's files (generated from web/).
const EmbeddedTree& web();
}  // namespace embedded

}  // namespace keln
