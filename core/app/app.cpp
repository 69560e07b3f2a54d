/*
 * Builds the application's parts around one shared state, maps the page's action names to calls on
 * those parts, and turns the state into the text the page polls. An action enters through Action,
 * the Dispatcher picks its entry from the table, and what the parts write to state_ is seen at the
 * next StateJson or Snapshot. Start puts the journal upload and the supervision loop on background
 * tasks. Close tells them to end, and the destructor joins them.
 */
#include "core/app/app.h"

#include "core/app/state.h"
#include "core/i18n/i18n.h"

namespace keln {
namespace {

// Uses the saved record alone, with no request, so the page can show the last account before a
// refresh. Language is not set here because translatedSnapshot fills it in on each copy.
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

// The action "cancel-login" ends this one while it waits for the browser.
constexpr std::string_view googleSignIn = "google";

}  // namespace

// Members are built in the order app.h declares them, not the order here. tasks_ comes last, so
// the Supervisor is handed it before it exists and must not start a task from its constructor.
App::App(Client& client, Platform& platform, AppOptions options)
    : client_(client),
      platform_(platform),
      options_(std::move(options)),
      state_(initialState(client)),
      analytics_(client, state_, options_.journal),
      supervisor_(platform, client, state_, analytics_, options_, {*this, tasks_, lifetime_}),
      refresh_(client, platform, state_, options_),
      tunnel_(client, platform, state_, analytics_, supervisor_, options_),
      account_(client, platform, state_, analytics_, refresh_, tunnel_, options_.websiteOrigin),
      settings_(client, platform, state_, analytics_),
      dispatcher_(state_, analytics_, actionTable()) {
  if (auto* source = dynamic_cast<SystemLanguagesSource*>(&platform)) {
    // The client keeps a plain pointer to the host, so the host must outlive any use of this
    // callback.
    client.setSystemLanguages([source] { return source->SystemLanguages(); });
  }
}

App::~App() {
  // Closing comes first because the tasks run until lifetime_ is cancelled; joining before that
  // would wait for loops not yet told to stop.
  Close();
  tasks_.joinAll();
}

std::unique_ptr<App> NewApp(Client& client, Platform& platform, AppOptions options) {
  return std::make_unique<App>(client, platform, std::move(options));
}

// Every action by the name the page sends, and how it takes its turn.
std::vector<Dispatcher::Entry> App::actionTable() {
  using enum Dispatcher::Turn;
  using Call = Dispatcher::Call;
  constexpr bool startsTunnel = true;
  return {
      {"product-event", Beside,
       [this](const Call& call) {
         analytics_.recordPageEvent(call.params);
         return keln::Status{};
       }},
      {"hide", Beside,
       [this](const Call&) {
         platform_.Hide();
         return keln::Status{};
       }},
      {"open", Beside, [this](const Call& call) { return platform_.Open(stringOf(member(call.params, "url"))); }},
      {"cancel-login", Beside,
       [this](const Call&) {
         // This entry cannot take a turn of its own, since the sign-in it ends is holding it. A
         // callback already accepted is still waited for, so the sign-in may succeed even after
         // the cancel.
         dispatcher_.cancelIfRunning(googleSignIn);
         return keln::Status{};
       }},
      {"connect", Tries, [this](const Call& call) { return tunnel_.connect(call.context, call.params); }, startsTunnel},
      {"disconnect", Waits, [this](const Call&) { return tunnel_.disconnect(); }},
      {"install", Tries, [this](const Call&) { return tunnel_.install(); }},
      {"refresh", Tries, [this](const Call& call) { return refresh_.run(call.context); }},
      {"login", Tries, [this](const Call& call) { return account_.signIn(call.context, call.name, call.params); }},
      {"register", Tries, [this](const Call& call) { return account_.signIn(call.context, call.name, call.params); }},
      {googleSignIn, Tries, [this](const Call& call) { return account_.google(call.context); }},
      {"logout", Waits, [this](const Call&) { return account_.logout(); }},
      {"quit", Waits, [this](const Call&) { return quit(); }},
      {"reset", Tries, [this](const Call& call) { return account_.reset(call.context, call.params); }},
      {"verify", Tries, [this](const Call& call) { return account_.verify(call.context); }},
      {"update", Tries, [this](const Call& call) { return account_.update(call.context); }},
      {"settings", Tries, [this](const Call& call) { return settings_.run(call.params); }},
  };
}

void App::Start() {
  // Recorded before the upload task starts, so the event is already in the journal when uploading
  // begins.
  analytics_.record("app_open");
  tasks_.start([this] { analytics_.run(lifetime_); });
  analytics_.track("app_open");
  tasks_.start([this] { supervisor_.run(); });
}

void App::Close() {
  std::call_once(once_, [this] {
    dispatcher_.cancelRunning();
    lifetime_.cancel();
    closed_.raise();
  });
}

keln::Status App::Action(const Context& context, std::string_view name, const std::optional<nlohmann::json>& params) {
  return dispatcher_.run(context, name, params);
}

State App::Snapshot() { return translatedSnapshot(client_.Language(), client_.AnalyticsIdentity()).state; }

std::string App::StateJson() {
  auto language = client_.Language();
  auto identity = client_.AnalyticsIdentity();
  // Read before the cached body is compared. A change right after this line may return the older
  // body once, and the next poll sees the new generation.
  const auto generation = state_.generation();
  {
    std::lock_guard lock(stateBodyMu_);
    if (stateBody_ && stateBody_->generation == generation && stateBody_->language == language &&
        stateBody_->identity == identity) {
      return stateBody_->json;
    }
  }
  auto copy = translatedSnapshot(language, identity);
  auto json = stateJson(copy.state);
  std::lock_guard lock(stateBodyMu_);
  // A body made meanwhile from a later state stays.
  if (!stateBody_ || stateBody_->generation <= copy.generation) {
    // The lock is not held while the body is made, so two callers can overlap: if one stores
    // generation 8 while another still holds 7, the test 8 <= 7 fails and 8 stays. Equal
    // generations do replace, which lets a change of language alone through.
    stateBody_ = StateBody{copy.generation, std::move(language), std::move(identity), json};
  }
  return json;
}

AppState::Versioned App::translatedSnapshot(const std::string& language, std::string_view identity) {
  auto copy = state_.snapshot(identity);
  // Translating reads only the built-in catalogues, so it needs no lock.
  copy.state.Language = language;
  // Only the copy is translated; state_ keeps the source text, which the catalogue lookup needs
  // when the language changes later.
  auto translate = [&](std::string& text) {
    if (!text.empty()) text = i18n::Message(language, text);
  };
  translate(copy.state.Error);
  translate(copy.state.Notice);
  translate(copy.state.Tunnel.Error);
  return copy;
}

keln::Status App::Refresh(const Context& context) { return refresh_.run(context); }

keln::Status App::quit() {
  analytics_.record("app_close");
  // A tunnel that fails to stop ends the quit here: the application keeps running and the page
  // gets the error, though app_close is already recorded.
  if (auto stopped = tunnel_.stop(); !stopped) return stopped;
  Close();
  platform_.Quit();
  return {};
}

}  // namespace keln
