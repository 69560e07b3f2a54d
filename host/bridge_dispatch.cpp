// The core's requests: each one's parameters decoded once into its method's record, the
// operation carried out, and the answer written back.
#include "core/bridge/records.h"
#include "host/app_delegate.h"
#include "host/login_item.h"

namespace keln::host {
namespace {

using Json = nlohmann::json;
using bridge::Method;

HostResult<Json> nullResult(const HostStatus& status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

// Parameters the bridge refuses make an invalid request, whatever the reason.
std::unexpected<HostError> invalidRequest() { return failure(NativeError::InvalidRequest); }

// The English catalogue's words for a browser that did not open ("browserError"): the core puts
// them into the user's language as it does any catalogue text.
constexpr std::string_view browserNotOpened = "Could not open the browser.";

bool isNative(const HostError& error, NativeError native) {
  const auto* own = std::get_if<NativeError>(&error);
  return own && *own == native;
}

}  // namespace

Task<void> AppDelegate::handleRequest(bridge::Request request) {
  const auto outcome = co_await dispatch(request.method, request.params);
  reply(request.id, outcome, request.method);
  // Their work follows the answer.
  if (request.method == Method::Quit) {
    quitRequested();
  } else if (request.method == Method::Fatal) {
    fatalRequested();
  }
}

Task<HostResult<Json>> AppDelegate::dispatch(std::optional<Method> method, const Json& params) {
  if (!method) co_return invalidRequest();
  switch (*method) {
    case Method::Languages: co_return bridge::encodeLanguagesResult(platform_.languages.preferredLanguages());
    case Method::Load: {
      auto loaded = load();
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      co_return bridge::encodeLoadResult(*loaded);
    }
    case Method::Save: {
      const auto decoded = bridge::decodeSaveParams(params);
      co_return decoded ? nullResult(save(*decoded)) : invalidRequest();
    }
    case Method::Status: {
      const auto status = co_await vpn_.status();
      if (!status) co_return std::unexpected(status.error());
      co_return bridge::encodeStatusResult(*status);
    }
    case Method::Install: co_return nullResult(co_await vpn_.install());
    case Method::Connect: {
      auto decoded = bridge::decodeConnectParams(params);
      if (!decoded) co_return invalidRequest();
      co_return nullResult(co_await vpn_.connect(std::move(*decoded)));
    }
    case Method::Disconnect: co_return nullResult(co_await vpn_.disconnect());
    case Method::Recovery: vpn_.setRecovery(bridge::decodeRecoveryParams(params)); co_return Json();
    case Method::Startup:
      co_return nullResult(
          co_await setStartup(queue_, platform_.loginItems, bridge::decodeStartupParams(params).enabled));
    case Method::Open: {
      const auto decoded = bridge::decodeOpenParams(params);
      co_return decoded ? nullResult(open(*decoded)) : invalidRequest();
    }
    case Method::Hide: hide(); co_return Json();
    // Their work follows the answer.
    case Method::Quit:
    case Method::Fatal: co_return Json();
    case Method::Ready: {
      auto decoded = bridge::decodeReadyParams(params);
      co_return decoded ? nullResult(ready(std::move(*decoded))) : invalidRequest();
    }
  }
  co_return invalidRequest();
}

// The stored record's bytes; empty when nothing is stored.
HostResult<std::string> AppDelegate::load() {
  auto stored = sessions_.loadSession();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::string();
  vpn_.applyPreferences(**stored);
  return std::move(**stored);
}

HostStatus AppDelegate::save(const bridge::SaveParams& params) {
  if (params.data.size() > maxSessionBytes) return failure(NativeError::InvalidRequest);
  if (auto saved = sessions_.saveSession(params.data); !saved) return std::unexpected(std::move(saved.error()));
  vpn_.applyPreferences(params.data);
  return {};
}

HostStatus AppDelegate::open(const bridge::OpenParams& params) {
  const auto checked = checkOpenUrl(params.url, options_.websiteHosts);
  if (!checked) return failure(NativeError::InvalidRequest);
  // What was checked is what opens: the URL as the parser read it.
  if (!platform_.workspace.openURL(checked->text)) return failure(NativeError::Unavailable);
  return {};
}

HostStatus AppDelegate::ready(bridge::ReadyParams params) {
  auto checked = checkReadyUrl(params.url);
  if (!checked) return failure(NativeError::InvalidRequest);
  // Stored first, so that the page's own load passes the navigation rule.
  baseURL_ = std::move(*checked);
  if (webView_) webView_->load({.url = baseURL_->text});
  return {};
}

void AppDelegate::hide() {
  if (window_) window_->orderOut();
}

void AppDelegate::quitRequested() {
  terminating_ = true;
  queue_.postAfter(options_.quitDelay, [this] { platform_.application.terminate(); });
}

void AppDelegate::fatalRequested() {
  terminating_ = true;
  presentAlert(errorText(NativeError::Keychain, options_.edition), [this] { platform_.application.terminate(); });
}

// A link the Linux desktop would not open says just that, where the Mac keeps its text for an
// application outside its place.
std::string_view AppDelegate::failureText(std::optional<Method> method, const HostError& error) const {
  if (method == Method::Open && options_.edition == Edition::Linux && isNative(error, NativeError::Unavailable)) {
    return browserNotOpened;
  }
  return errorText(error, options_.edition);
}

// One line per request, written at once; when it cannot be written the core has gone, and the
// answer with it.
void AppDelegate::reply(std::uint64_t id, const HostResult<Json>& outcome, std::optional<Method> method) {
  if (!process_) return;
  auto line =
      outcome ? bridge::encodeResult(id, *outcome) : bridge::encodeError(id, failureText(method, outcome.error()));
  line += '\n';
  (void)process_->write(line);
}

}  // namespace keln::host
