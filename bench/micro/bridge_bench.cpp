// Round trips over the bridge: the core's request line out, the host's answer line back,
// paired and handed to the waiting caller. The host's side is a thread that answers every
// request at once with a running tunnel's status.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <thread>

#include "bench/micro/signed_in_state.h"
#include "core/bridge/bridge.h"
#include "core/bridge/line_reader.h"
#include "core/bridge/records.h"

namespace keln::bench {
namespace {

// A bridge over two pipes with an answering thread on their far ends.
class EchoingHost {
 public:
  EchoingHost() {
    int toHost[2];
    int toCore[2];
    if (pipe2(toHost, O_CLOEXEC) != 0) return;
    if (pipe2(toCore, O_CLOEXEC) != 0) {
      ::close(toHost[0]);
      ::close(toHost[1]);
      return;
    }
    hostInput_ = toHost[0];
    hostOutput_ = toCore[1];
    bridge_ = std::make_unique<bridge::Bridge>(bridge::Bridge::Options{.inputFd = toCore[0], .outputFd = toHost[1]});
    coreFds_[0] = toCore[0];
    coreFds_[1] = toHost[1];
    answering_ = std::thread([this] { answer(); });
  }
  ~EchoingHost() {
    if (!bridge_) return;
    bridge_.reset();       // stops the core's reader
    ::close(coreFds_[1]);  // the host's reader sees the end
    answering_.join();
    ::close(hostInput_);
    ::close(hostOutput_);
    ::close(coreFds_[0]);
  }

  bridge::Bridge* bridge() { return bridge_.get(); }

 private:
  // Pairs by the identifier only, which the request line carries first: {"id":N,...
  void answer() {
    bridge::LineReader requests(hostInput_);
    while (auto line = requests.next()) {
      constexpr std::string_view idMember = R"({"id":)";
      std::uint64_t id = 0;
      if (!line->starts_with(idMember)) return;
      std::from_chars(line->data() + idMember.size(), line->data() + line->size(), id);
      const auto answer = runningTunnelStatusLine(id) + "\n";
      if (::write(hostOutput_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  int hostInput_ = -1;
  int hostOutput_ = -1;
  int coreFds_[2] = {-1, -1};
  std::unique_ptr<bridge::Bridge> bridge_;
  std::thread answering_;
};

// Shared by the threads of one run; thread 0 makes it before the first iteration and ends it
// after the last, and the benchmark library holds the others at a barrier around both.
std::unique_ptr<EchoingHost> host;

void roundTrips(benchmark::State& run, const bridge::ResultDecoder& decode) {
  if (run.thread_index() == 0) host = std::make_unique<EchoingHost>();
  for (auto _ : run) {
    if (!host->bridge()) {
      run.SkipWithError("no pipes");
      break;
    }
    if (!host->bridge()->call(bridge::Method::Status, nullptr, decode)) {
      run.SkipWithError("a call failed");
      break;
    }
  }
  run.SetItemsProcessed(run.iterations());
  run.SetLabel(run.threads() == 1 ? "1 caller" : std::to_string(run.threads()) + " callers at once");
  if (run.thread_index() == 0) host.reset();
}

// The call alone: the answer's result is not looked at.
void BM_Bridge_RoundTrip(benchmark::State& run) { roundTrips(run, {}); }

// A status poll as the core makes it: the result decoded into a TunnelStatus.
void BM_Bridge_StatusPoll(benchmark::State& run) {
  roundTrips(run, [](const std::optional<nlohmann::json>& result) -> Status {
    auto status = bridge::decodeStatusResult(result);
    if (!status) return std::unexpected(status.error());
    benchmark::DoNotOptimize(status);
    return {};
  });
}

BENCHMARK(BM_Bridge_RoundTrip)->UseRealTime();
BENCHMARK(BM_Bridge_RoundTrip)->Threads(4)->UseRealTime();
BENCHMARK(BM_Bridge_StatusPoll)->UseRealTime();

}  // namespace
}  // namespace keln::bench
