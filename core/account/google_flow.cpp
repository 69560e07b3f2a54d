// A Google sign-in attempt: drawing its secrets, opening its listener, waiting for its outcome.
#include "core/account/google_flow.h"

#include "core/account/google_texts.h"
#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/http/form.h"
#include "core/i18n/languages.h"

namespace keln {
namespace {

// Written as 64 hex digits, which makes the callback path 72 characters with its "/google/"
// prefix.
constexpr std::size_t stateBytes = 32;

http::ServerOptions serverOptions(const GoogleLimits& limits) {
  http::ServerOptions options;
  options.readHeaderTimeout = limits.readHeaderTimeout;
  options.readTimeout = limits.readTimeout;
  options.writeTimeout = limits.writeTimeout;
  options.idleTimeout = limits.idleTimeout;
  options.maxHeaderBytes = limits.maxHeaderBytes;
  options.maxBodyBytes = 32768;  // the callback's form; a longer one is refused
  return options;
}

}  // namespace

// path_ is built from the member state_, not from the moved-from parameter. This works because
// state_ is declared before path_ in the class, and members are initialised in that order.
GoogleFlow::GoogleFlow(Private, Context context, EcdhKey key, std::string state, std::string language,
                       std::string websiteOrigin, GoogleAuthenticate authenticate)
    : ctx_(std::move(context)),
      key_(std::move(key)),
      state_(std::move(state)),
      path_("/google/" + state_),
      language_(std::move(language)),
      websiteOrigin_(std::move(websiteOrigin)),
      authenticate_(std::move(authenticate)) {}

GoogleFlow::~GoogleFlow() { close(); }

// The address and URL are written before listening_ is set. Requests may already be arriving on
// other threads, and the release store is what makes both strings visible to them.
void GoogleFlow::setListener(std::unique_ptr<http::Server> server, std::string host, std::string browserURL) {
  host_ = std::move(host);
  browserURL_ = std::move(browserURL);
  {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  listening_.store(true, std::memory_order_release);
}

// Takes the server out under mu_ but closes it after unlocking, so the lock is not held while the
// listener shuts down. A second call, such as the destructor's after an explicit close, finds
// nothing left to do.
void GoogleFlow::close() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->close();
}

void GoogleFlow::Handover::deliver(Status outcome) {
  std::lock_guard lock(mu);
  // The first outcome stands; a later one is dropped.
  if (!result) result = std::move(outcome);
  delivered.notify_all();
}

Status GoogleFlow::wait() {
  auto& handover = *handover_;
  // Registered before the lock is taken: on an ended context it runs at once, on this thread.
  const auto woken = ctx_.onDone([&handover] {
    // Taking the lock keeps this wake-up from falling between the waiter's test of ctx_.done() and
    // its going to sleep, where it would be lost.
    std::lock_guard lock(handover.mu);
    handover.delivered.notify_all();
  });
  std::unique_lock lock(handover.mu);
  handover.delivered.wait(lock, [&] { return handover.result.has_value() || ctx_.done(); });
  // The context ended, but a callback has already been claimed, so its outcome is on the way. If
  // the deadline passes while authenticate_ is running, the caller gets that call's result and not
  // the expired message.
  if (!handover.result && used_.load()) handover.delivered.wait(lock, [&] { return handover.result.has_value(); });
  if (handover.result) return *handover.result;
  if (ctx_.err() == ErrorKind::DeadlineExceeded) return fail(std::string(google_text::expired));
  return fail(std::string(google_text::canceled));
}

// The steps depend on each other: the state gives the path, and the listener must be open before
// its port, and so the callback address, is known.
Result<std::shared_ptr<GoogleFlow>> newGoogleFlow(const Context& context, std::string_view language,
                                                  GoogleAuthenticate authenticate, const GoogleSettings& settings) {
  auto key = EcdhKey::generate();
  if (!key) return errorOf(key);
  auto stateBytesDrawn = randomBytes(stateBytes);
  if (!stateBytesDrawn) return errorOf(stateBytesDrawn);

  auto flow = std::make_shared<GoogleFlow>(GoogleFlow::Private{}, context, std::move(*key), hexEncode(*stateBytesDrawn),
                                           i18n::Resolve(language), settings.websiteOrigin, std::move(authenticate));
  // The listener's tasks may outlive the attempt; they reach the flow only while it exists.
  std::weak_ptr<GoogleFlow> weak = flow;
  // Port 0 lets the system pick a free port. Requests can arrive as soon as this returns, and
  // ServeHTTP answers them with 404 until setListener has run.
  auto server = http::Server::listen("127.0.0.1", 0, serverOptions(settings.limits), [weak](http::Request& request) {
    if (auto alive = weak.lock()) return alive->ServeHTTP(request);
    return http::textResponse(404, "404 page not found");
  });
  if (!server) return fail(std::string(google_text::noListener));

  const std::string host = (*server)->address();
  const std::string callback = "http://" + host + flow->path();
  const std::string publicKey = base64UrlEncode(flow->publicKey());
  const std::string fragment =
      formEncode({{"callback", callback}, {"key", publicKey}, {"lang", language}, {"state", flow->state()}});
  flow->setListener(std::move(*server), host, settings.websiteOrigin + "/account/macos/#" + fragment);
  return flow;
}

}  // namespace keln
