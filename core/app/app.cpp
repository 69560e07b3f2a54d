#include "core/app/app.h"

#include "core/base/thread.h"
#include "core/i18n/i18n.h"

namespace keln {
namespace {

State initialState(const Client& client) {
  const auto saved = client.Saved();
  State state;
  state.Platform = client.desktop().Platform;
  state.Version = client.desktop().Version;
  state.Authenticated = !saved.Session.RefreshToken.empty();
  state.Email = saved.Session.Email;
  state.Preferences = saved.Preferences;
  return state;
}

}  // namespace

App::App(Client& client, Platform& platform, AppOptions options)
    : client_(client), platform_(platform), options_(std::move(options)), product_(client, options_.journal) {
  if (auto* source = dynamic_cast<SystemLanguagesSource*>(&platform)) {
    client.setSystemLanguages([source] { return source->SystemLanguages(); });
  }
  state_ = initialState(client);
}

App::~App() {
  Close();
  tasks_.joinAll();
}

std::unique_ptr<App> NewApp(Client& client, Platform& platform, AppOptions options) {
  return std::make_unique<App>(client, platform, std::move(options));
}

void App::Start() {
  product_.record("app_open");
  tasks_.start([this] { product_.run(lifetime_); });
  track("app_open");
  tasks_.start([this] { supervise(); });
}

void App::Close() {
  std::call_once(once_, [this] {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    lifetime_.cancel();
    closed_.raise();
  });
}

State App::Snapshot() {
  const auto language = client_.Language();
  const auto identity = client_.AnalyticsIdentity();
  State copy;
  {
    std::lock_guard lock(mu_);
    copy = state_;
    copy.Analytics = analytics_.view(copy.Preferences.AnalyticsEnabled, identity);
  }
  // Translating reads only the built-in catalogues, so it needs no lock.
  copy.Language = language;
  auto translate = [&](std::string& text) {
    if (!text.empty()) text = i18n::Message(language, text);
  };
  translate(copy.Error);
  translate(copy.Notice);
  translate(copy.Tunnel.Error);
  return copy;
}

bool App::stateLockFree() {
  bool free = false;
  Thread([&] {
    free = mu_.try_lock();
    if (free) mu_.unlock();
  }).join();
  return free;
}

void App::notice(std::string text) {
  std::lock_guard lock(mu_);
  state_.Notice = std::move(text);
}

void App::resetMacNetwork() {
  if (client_.desktop().Platform == i18n::macPlatform) client_.HTTP().closeIdleConnections();
}

void App::track(std::string name, Json params) {
  std::lock_guard lock(mu_);
  analytics_.track(state_.Preferences.AnalyticsEnabled, std::move(name), std::move(params));
}

}  // namespace keln
