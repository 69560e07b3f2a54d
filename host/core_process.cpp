// The core process: starting it, noticing its end, and answering its requests.
#include <utility>

#include "core/base/encoding.h"
#include "core/json/writer.h"
#include "host/app_delegate.h"
#include "host/login_item.h"

namespace keln::host {
namespace {

using Json = nlohmann::json;

constexpr std::string_view coreResourceName = "keln-core";
constexpr std::string_view incompleteText = "The Keln installation is incomplete.";
constexpr std::string_view launchFailedText = "Could not start Keln.";
constexpr std::string_view stoppedText = "The Keln background process stopped. Reopen Keln to continue.";

HostResult<Json> nullResult(const HostStatus& status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

std::optional<std::string> stringParam(const Json& params, std::string_view key) {
  const auto value = params.find(key);
  if (value == params.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool isTrue(const Json& params, std::string_view key) {
  const auto value = params.find(key);
  return value != params.end() && value->is_boolean() && value->get<bool>();
}

}  // namespace

void AppDelegate::launchCore() {
  const auto executable = platform_.bundle.resource(coreResourceName);
  if (!executable) return presentAlert(incompleteText);
  auto launched = platform_.launcher.launch(*executable, coreEvents());
  if (!launched) return presentAlert(launchFailedText);
  process_ = std::move(*launched);
}

// Both events come from threads of the launcher: each moves to the main queue, and does
// nothing once the delegate has gone.
CoreEvents AppDelegate::coreEvents() {
  return {
      .request =
          [poster = queue_.poster(), self = std::weak_ptr(self_)](CoreRequest request) {
            poster.post([self, request = std::move(request)]() mutable {
              const auto delegate = self.lock();
              if (delegate) spawn((*delegate)->queue_, (*delegate)->handleRequest(std::move(request)));
            });
          },
      .exited =
          [poster = queue_.poster(), self = std::weak_ptr(self_)] {
            poster.post([self] {
              if (const auto delegate = self.lock()) (*delegate)->coreExited();
            });
          },
  };
}

void AppDelegate::coreExited() {
  // The host never restarts the core; a quit that is under way expects its end.
  if (!terminating_) presentAlert(stoppedText);
}

Task<void> AppDelegate::handleRequest(CoreRequest request) {
  const auto outcome = co_await dispatch(request.method, request.params);
  reply(request.id, outcome);
  if (request.method == "quit") {
    quitRequested();
  } else if (request.method == "fatal") {
    fatalRequested();
  }
}

// The methods in the order of the bridge's table; the first match runs.
Task<HostResult<Json>> AppDelegate::dispatch(const std::string& method, const Json& params) {
  if (method == "languages") co_return languages();
  if (method == "load") co_return load();
  if (method == "save") co_return save(params);
  if (method == "status") co_return co_await vpn_.status();
  if (method == "install") co_return nullResult(co_await vpn_.install());
  if (method == "connect") co_return nullResult(co_await vpn_.connect(params));
  if (method == "disconnect") co_return nullResult(co_await vpn_.disconnect());
  if (method == "recovery") {
    vpn_.setRecovery(params);
    co_return Json();
  }
  if (method == "startup") {
    co_return nullResult(co_await setStartup(queue_, platform_.loginItems, isTrue(params, "enabled")));
  }
  if (method == "open") co_return open(params);
  if (method == "hide") {
    hide();
    co_return Json();
  }
  // Their work follows the answer.
  if (method == "quit" || method == "fatal") co_return Json();
  if (method == "ready") co_return ready(params);
  co_return failure(NativeError::invalidRequest);
}

HostResult<Json> AppDelegate::languages() const { return Json(platform_.languages.preferredLanguages()); }

HostResult<Json> AppDelegate::load() {
  auto stored = sessions_.loadSession();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return Json("");
  vpn_.applyPreferences(**stored);
  return Json(base64Encode(**stored));
}

HostResult<Json> AppDelegate::save(const Json& params) {
  const auto data = stringParam(params, "data");
  if (!data) return failure(NativeError::invalidRequest);
  // Strict: no line breaks, no characters outside the alphabet, padding as it must be.
  auto bytes = base64Decode(*data);
  if (!bytes || bytes->size() > maxSessionBytes) return failure(NativeError::invalidRequest);
  if (auto saved = sessions_.saveSession(*bytes); !saved) return std::unexpected(std::move(saved.error()));
  vpn_.applyPreferences(*bytes);
  return Json();
}

HostResult<Json> AppDelegate::open(const Json& params) {
  const auto url = stringParam(params, "url");
  const auto checked = url ? checkOpenUrl(*url, options_.websiteHosts) : std::nullopt;
  if (!checked) return failure(NativeError::invalidRequest);
  // What was checked is what opens: the URL as the parser read it.
  if (!platform_.workspace.openURL(checked->text)) return failure(NativeError::unavailable);
  return Json();
}

HostResult<Json> AppDelegate::ready(const Json& params) {
  const auto url = stringParam(params, "url");
  auto checked = url ? checkReadyUrl(*url) : std::nullopt;
  if (!checked) return failure(NativeError::invalidRequest);
  // Stored first, so that the page's own load passes the navigation rule.
  baseURL_ = std::move(*checked);
  if (webView_) webView_->load({.url = baseURL_->text});
  return Json();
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
  presentAlert(errorText(NativeError::keychain), [this] { platform_.application.terminate(); });
}

// One line per request, written at once; when it cannot be written the core has gone, and the
// answer with it.
void AppDelegate::reply(std::uint64_t id, const HostResult<Json>& outcome) {
  if (!process_) return;
  JsonWriter line;
  line.beginObject().key("id").unsignedInteger(id).key("result");
  if (outcome) {
    line.value(*outcome);
  } else {
    line.null().key("error").string(errorText(outcome.error()));
  }
  line.endObject();
  auto text = line.take();
  text += '\n';
  (void)process_->write(text);
}

}  // namespace keln::host
