// The local UI server's handler on the state route, without the network: what one poll of the
// page costs between the parsed request and the answer ready to write.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench/micro/signed_in_state.h"
#include "core/app/state.h"
#include "core/base/embedded_tree.h"
#include "core/interfaces/controller.h"
#include "core/ui/handler.h"

namespace keln::bench {
namespace {

constexpr std::string_view address = "127.0.0.1:41234";
constexpr std::string_view prefix = "/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08/";

// Hands out copies of one state under a lock, as the application does.
class FixedController final : public Controller {
 public:
  explicit FixedController(State state) : state_(std::move(state)) {}
  Status Action(const Context&, std::string_view, const std::optional<nlohmann::json>&) override { return {}; }
  State Snapshot() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Made every time: the handler's own cost, as on a poll after every change.
  std::string StateJson() override { return stateJson(Snapshot()); }

 private:
  std::mutex mu_;
  State state_;
};

http::Request statePoll() {
  http::Request request;
  request.method = "GET";
  // Appended rather than concatenated: g++ 12 reports a false over-read for the latter at -O2.
  request.target = prefix;
  request.target += "state";
  request.path = request.target;
  request.host = std::string(address);
  request.headers.add("Host", request.host);
  request.headers.add("User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15");
  request.headers.add("Accept", "*/*");
  request.headers.add("Referer", "http://" + request.host + std::string(prefix));
  request.headers.add("Accept-Language", "en-GB,en;q=0.9");
  request.headers.add("Accept-Encoding", "gzip, deflate");
  request.headers.add("Connection", "keep-alive");
  request.remoteAddress = "127.0.0.1:52114";
  return request;
}

void serveState(benchmark::State& run, State state) {
  FixedController controller(std::move(state));
  const EmbeddedTree noFiles({});
  const ui::Handler handler(
      controller, {std::string(address), std::string(prefix), "https://keln.net/windows/analytics/"}, noFiles);
  // The state route leaves the request as it is, so one serves every iteration.
  http::Request request = statePoll();
  std::size_t bytes = 0;
  for (auto _ : run) {
    auto response = handler.serve(request);
    if (response.status != 200) {
      run.SkipWithError("the state route did not answer 200");
      break;
    }
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  run.SetLabel(std::to_string(handler.serve(request).body.size()) + "-byte body");
}

void BM_Handler_State_SignedIn(benchmark::State& run) { serveState(run, signedInState()); }
void BM_Handler_State_SignedOut(benchmark::State& run) { serveState(run, signedOutState()); }

BENCHMARK(BM_Handler_State_SignedIn);
BENCHMARK(BM_Handler_State_SignedOut);

}  // namespace
}  // namespace keln::bench
