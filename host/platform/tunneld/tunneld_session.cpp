#include "host/platform/tunneld/tunneld_session.h"

#include <memory>

#include "core/base/encoding.h"

namespace keln::host {
namespace {

// The helper refuses start options beyond the configuration text.
constexpr std::string_view configurationOption = "wgConfig";
// Provider messages are at most this long on the helper's socket.
constexpr std::size_t maxMessageBytes = 4096;

}  // namespace

ConnectionStatus TunneldSession::status() const {
  if (identifier_.empty()) return ConnectionStatus::Invalid;
  return link_->state(identifier_).status;
}

std::optional<std::chrono::system_clock::time_point> TunneldSession::connectedDate() const {
  if (identifier_.empty()) return std::nullopt;
  // One copy of the state, so the status checked and the date returned belong together even if an
  // event arrives in between.
  const auto state = link_->state(identifier_);
  if (state.status != ConnectionStatus::Connected) return std::nullopt;
  return state.connectedDate;
}

void TunneldSession::stop() {
  if (identifier_.empty()) return;
  // The status follows through the helper's events; a failed stop leaves it as it is.
  link_->submit([identifier = identifier_](TunneldLink& link) { (void)link.call("stop", {{"manager", identifier}}); });
}

void TunneldSession::start(const StartOptions& options, CompletionHandler<SystemStatus> accepted) {
  if (identifier_.empty()) {
    return accepted(std::unexpected(tunneldError(TunneldErrorCode::NotFound, "the configuration was never saved")));
  }
  const auto config = options.find(std::string(configurationOption));
  if (config == options.end() || options.size() != 1) {
    return accepted(
        std::unexpected(tunneldError(TunneldErrorCode::InvalidRequest, "the only start option is wgConfig")));
  }
  // The helper's answer comes on the link's worker; nothing waits for it here.
  auto handler = std::make_shared<CompletionHandler<SystemStatus>>(std::move(accepted));
  const bool queued = link_->submit([identifier = identifier_, text = config->second, handler](TunneldLink& link) {
    const auto before = link.changes(identifier);
    auto started = link.call("start", {{"manager", identifier}, {"options", {{"wgConfig", text}}}});
    if (!started) return (*handler)(std::unexpected(started.error()));
    // Active from now on, unless the helper's events have already said more.
    link.assume(identifier, {tunnel::ConnectionStatus::Connecting, std::nullopt}, before);
    (*handler)({});
  });
  if (!queued) (*handler)(std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "the link is closing")));
}

SystemStatus TunneldSession::sendProviderMessage(std::string message,
                                                 CompletionHandler<std::optional<std::string>> responseHandler) {
  if (identifier_.empty() || !isActive(status())) {
    return std::unexpected(tunneldError(TunneldErrorCode::Refused, "the tunnel is not running"));
  }
  // Counts raw bytes, before base64 makes them about a third longer: 4096 pass, 4097 are refused.
  if (message.size() > maxMessageBytes) {
    return std::unexpected(tunneldError(TunneldErrorCode::InvalidRequest, "the message is too long"));
  }
  auto handler = std::make_shared<CompletionHandler<std::optional<std::string>>>(std::move(responseHandler));
  const bool queued =
      link_->submit([identifier = identifier_, message = std::move(message), handler](TunneldLink& link) {
        auto answered = link.call("message", {{"manager", identifier}, {"data", base64Encode(message)}});
        // Stays empty when the call fails, the reply is missing or not text, or it does not
        // decode; the handler cannot tell these cases apart.
        std::optional<std::string> reply;
        if (answered && answered->is_object() && answered->contains("reply")) {
          const auto& data = answered->at("reply");
          if (data.is_string()) {
            if (auto decoded = base64Decode(data.get_ref<const std::string&>())) reply = std::move(*decoded);
          }
        }
        (*handler)(std::move(reply));
      });
  if (!queued) return std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "the link is closing"));
  return {};
}

}  // namespace keln::host
