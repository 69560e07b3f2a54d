/*
 * Joins a real Bridge to a test through two pipes, where index 0 is the reading end and index 1
 * the writing end. The bridge gets toCore_[0] and fromCore_[1]; the test works the opposite ends
 * through the other methods.
 */
#include "tests/core/bridge/fake_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "core/json/writer.h"

namespace keln::testing {
namespace {

// Resetting the descriptor to -1 makes a second close do nothing, as when a test hangs up and the
// destructor does so again.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

FakeHost::FakeHost(std::chrono::milliseconds timeout, std::size_t maxLineBytes) {
  // Ignored for the whole process, so that writing to a closed pipe returns an error instead of
  // ending the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (pipe2(toCore_, O_CLOEXEC) != 0 || pipe2(fromCore_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  bridge_ = std::make_unique<bridge::Bridge>(bridge::Bridge::Options{toCore_[0], fromCore_[1], timeout, maxLineBytes});
  requests_ = std::make_unique<bridge::LineReader>(fromCore_[0]);
}

FakeHost::~FakeHost() {
  // The order matters: the bridge first sees the end of input, then it and the reader are
  // destroyed, and only then are the descriptors they use closed.
  hangUp();
  bridge_.reset();
  requests_.reset();
  for (int* fd : {&toCore_[0], &fromCore_[0], &fromCore_[1]}) closeFd(*fd);
}

// Must not be called after stopReading, which destroys the reader.
std::optional<std::string> FakeHost::nextLine() { return requests_->next(); }

nlohmann::json FakeHost::nextRequest() {
  auto line = nextLine();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

void FakeHost::answer(std::string_view line) { write(std::string(line) + "\n"); }

void FakeHost::write(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A pipe may accept only part of the bytes, so the loop goes on from where the last write
    // stopped. An error ends it silently.
    const ssize_t n = ::write(toCore_[1], bytes.data() + written, bytes.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void FakeHost::answer(std::uint64_t id, const nlohmann::json& result, std::optional<std::string> error) {
  JsonWriter line;
  line.beginObject().key("id").unsignedInteger(id).key("result").value(result).key("error");
  if (error) {
    line.string(*error);
  } else {
    line.null();
  }
  answer(line.endObject().take());
}

void FakeHost::hangUp() { closeFd(toCore_[1]); }

void FakeHost::stopReading() {
  requests_.reset();
  closeFd(fromCore_[0]);
}

}  // namespace keln::testing
