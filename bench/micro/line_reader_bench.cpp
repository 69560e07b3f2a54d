// Reading the host's answer lines from a pipe, as the bridge's reader does for every answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/micro/signed_in_state.h"
#include "core/bridge/line_reader.h"

namespace keln::bench {
namespace {

// A pipe whose writing end a thread keeps full of the same lines until told to stop.
class LineFeed {
 public:
  explicit LineFeed(const std::string& line) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    while (chunk_.size() < 64 * 1024) chunk_ += line + "\n";
    writer_ = std::thread([this] {
      while (!stop_) {
        if (::write(fds_[1], chunk_.data(), chunk_.size()) < 0) break;
      }
      ::close(fds_[1]);
    });
  }
  ~LineFeed() {
    if (fds_[0] >= 0) ::close(fds_[0]);
  }

  bool open() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  // Lets the writer end; the reader then drains the pipe to its end.
  void stop(bridge::LineReader& reader) {
    stop_ = true;
    while (reader.next()) {
    }
    writer_.join();
  }

 private:
  int fds_[2] = {-1, -1};
  std::string chunk_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

void readLines(benchmark::State& run, const std::string& line) {
  LineFeed feed(line);
  if (!feed.open()) {
    run.SkipWithError("no pipe");
    return;
  }
  bridge::LineReader reader(feed.readEnd());
  for (auto _ : run) {
    auto next = reader.next();
    if (!next || next->size() != line.size()) {
      run.SkipWithError("a line came back changed");
      break;
    }
    benchmark::DoNotOptimize(next);
  }
  feed.stop(reader);
  run.SetItemsProcessed(run.iterations());
  run.SetBytesProcessed(run.iterations() * static_cast<std::int64_t>(line.size() + 1));
}

// A "status" answer: the line the host sends most often.
void BM_LineReader_StatusAnswer(benchmark::State& run) { readLines(run, runningTunnelStatusLine(4242)); }

// A long line that makes the buffer grow: a stored record of this size comes back from "load".
void BM_LineReader_LongLine(benchmark::State& run) {
  const auto size = static_cast<std::size_t>(run.range(0));
  readLines(run, R"({"id":2,"result":")" + std::string(size, 'Q') + R"("})");
}

BENCHMARK(BM_LineReader_StatusAnswer);
BENCHMARK(BM_LineReader_LongLine)->Arg(16 * 1024)->Arg(256 * 1024);

}  // namespace
}  // namespace keln::bench
