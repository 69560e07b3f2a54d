/*
 * Forks the core with its standard input and output on two pipes and plays the other side of their
 * line protocol. Requests arrive through the line reader and are parsed as JSON; answers go back
 * as one line each, under the request's id. The mutex guards only the writing end, so reading and
 * waiting take no lock. Once the child is reaped its status is kept for later waits and for the
 * destructor.
 */
#include "tests/core/process/scripted_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/base/encoding.h"
#include "core/json/writer.h"
#include "tests/support/eventually.h"

namespace keln::testing {

ScriptedHost::ScriptedHost(std::vector<std::string> arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  int toCore[2];
  int fromCore[2];
  // Close-on-exec drops the original pipe ends at execv, while the copies dup2 puts on 0 and 1
  // stay open. Without it the core would hold its own writing end and never see its input end.
  if (pipe2(toCore, O_CLOEXEC) != 0 || pipe2(fromCore, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {KELN_CORE_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // These point into argv's strings, so argv must not change from here until execv.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toCore[0], 0);
    ::dup2(fromCore[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(toCore[0]);
  ::close(fromCore[1]);
  input_ = toCore[1];
  output_ = fromCore[0];
  lines_ = std::make_unique<bridge::LineReader>(output_);
}

ScriptedHost::~ScriptedHost() {
  // A reaped pid may already belong to another process, so the kill is only for a child not yet
  // waited for.
  if (!exitStatus_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  lines_.reset();
  if (input_ >= 0) ::close(input_);
  ::close(output_);
}

std::optional<std::string> ScriptedHost::nextLine() { return lines_->next(); }

// End of output gives a null value, which startUp then reports as an unexpected request.
nlohmann::json ScriptedHost::nextRequest() {
  auto line = nextLine();
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

void ScriptedHost::answer(std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  std::lock_guard lock(inputMu_);
  if (input_ < 0) return;
  [[maybe_unused]] auto written = ::write(input_, bytes.data(), bytes.size());
}

void ScriptedHost::answer(std::uint64_t id, const nlohmann::json& result) {
  answer(JsonWriter().beginObject().key("id").unsignedInteger(id).key("result").value(result).endObject().take());
}

void ScriptedHost::closeInput() {
  std::lock_guard lock(inputMu_);
  if (input_ >= 0) ::close(input_);
  // From here answer drops its line and another closeInput does nothing.
  input_ = -1;
}

std::optional<int> ScriptedHost::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by a signal is told apart as in a shell: SIGKILL, number 9, gives 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return exitStatus_;
}

std::string ScriptedHost::startUp(const nlohmann::json& languages, std::string_view storedBlob) {
  auto request = nextRequest();
  if (request["method"] != "languages") throw std::runtime_error("expected languages, got " + request.dump());
  answer(request["id"].get<std::uint64_t>(), languages);
  auto load = nextRequest();
  if (load["method"] != "load") throw std::runtime_error("expected load, got " + load.dump());
  answer(load["id"].get<std::uint64_t>(), base64Encode(storedBlob));
  auto ready = nextRequest();
  if (ready["method"] != "ready") throw std::runtime_error("expected ready, got " + ready.dump());
  answer(ready["id"].get<std::uint64_t>());
  return ready["params"]["url"].get<std::string>();
}

}  // namespace keln::testing
