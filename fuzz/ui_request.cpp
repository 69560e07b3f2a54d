// One request through the local UI server's handler: routing, the Host and Origin checks, the
// action body. Lines: method, target, Host, header fields ("Name: value") up to an empty line,
// then the body.
#include "core/app/state.h"
#include "core/ui/handler.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::string_view address = "127.0.0.1:4321";
constexpr std::string_view prefix = "/0123abcd/";

constexpr keln::EmbeddedFile files[] = {
    {"app.js", "console.log(1)"},
    {"assets/icons/power.svg", "<svg/>"},
    {"index.html", "<p>Keln</p>"},
};
constexpr keln::EmbeddedTree tree{std::span(files)};

// Takes every action; refuses one, as the application refuses bad parameters.
class Controller final : public keln::Controller {
 public:
  keln::Status Action(const keln::Context&, std::string_view name, const std::optional<nlohmann::json>&) override {
    if (name == "fail") return keln::fail("refused");
    return {};
  }
  keln::State Snapshot() override { return {}; }
  std::string StateJson() override { return keln::stateJson(Snapshot()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keln::fuzz::Input input(data, size);
  keln::http::Request request;
  request.method = input.line();
  request.target = input.line();
  const auto query = request.target.find('?');
  request.path = request.target.substr(0, query);
  if (query != std::string::npos) request.query = request.target.substr(query + 1);
  request.host = input.line();
  for (auto field = input.line(); !field.empty(); field = input.line()) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = field.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.add(std::string(field.substr(0, colon)), std::string(value));
  }
  request.body = input.rest();
  static Controller controller;
  static const keln::ui::Handler handler{
      controller, {std::string(address), std::string(prefix), "https://keln.test/windows/analytics/"}, tree};
  handler.serve(request);
  return 0;
}
