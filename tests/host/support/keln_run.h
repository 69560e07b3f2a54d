#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "tests/support/eventually.h"

namespace keln::testing {

// `Keln --simulate DIR` as a child process: its effects (standard error) gathered as they come,
// the user's events written to its standard input.
class KelnRun {
 public:
  using Effect = nlohmann::json;

  // `extra` follows the state folder, e.g. {"--tunnel", SOCKET}.
  static keln::Result<std::unique_ptr<KelnRun>> start(const std::filesystem::path& program,
                                                      const std::filesystem::path& stateFolder,
                                                      std::vector<std::string> extra = {});
  ~KelnRun();  // kills it if it still runs
  KelnRun(const KelnRun&) = delete;
  KelnRun& operator=(const KelnRun&) = delete;

  // One event line: close, reopen, open-keln, about, quit, drop.
  bool event(std::string_view name);
  // Closes its standard input.
  void endInput();

  // Every effect so far, in order.
  std::vector<Effect> effects() const;
  // The first effect from position `from` on that `matches`, waiting up to `timeout`.
  std::optional<Effect> waitFor(const std::function<bool(const Effect&)>& matches, std::size_t from = 0,
                                std::chrono::milliseconds timeout = patience) const;
  // The first effect of that kind (and, when given, that member value).
  std::optional<Effect> waitFor(std::string_view kind, std::size_t from = 0,
                                std::chrono::milliseconds timeout = patience) const;
  std::size_t count() const;

  pid_t pid() const { return pid_; }

  // Its exit status (a negated signal number when a signal ended it), or nothing after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = patience);

 private:
  KelnRun(pid_t pid, int input, int effects);
  void readEffects(int fd);

  pid_t pid_;
  int input_;
  std::optional<int> exitStatus_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Effect> effects_;
  std::thread reader_;
};

// The processes whose parent is `parent` now, from /proc.
std::vector<pid_t> childrenOf(pid_t parent);

// Effects of one kind, as a predicate.
inline bool isEffect(const nlohmann::json& effect, std::string_view kind) {
  return effect.is_object() && effect.value("effect", "") == kind;
}

}  // namespace keln::testing
