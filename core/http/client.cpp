#include "core/http/client.h"

// Before anything else that includes libcurl's header.
#include "core/http/curl_library.h"

#include "core/base/thread.h"
#include "core/crypto/openssl.h"
#include "core/http/grammar.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace keln::http {
namespace {

// The library's functions; only ever called once it has been loaded.
const CurlLibrary& curl() { return *curlLibrary(); }

// ---- Library handles as owned values ---------------------------------------------------------

struct EasyCleanup {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl().share_cleanup(share); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;
using openssl::Bio;
using openssl::Certificate;
using Certificates = std::vector<Certificate>;

// Balances the library's reference-counted global set-up.
class LibraryUse {
 public:
  static std::optional<LibraryUse> acquire() {
    if (!curlLibrary() || curl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return LibraryUse();
  }
  LibraryUse(LibraryUse&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LibraryUse& operator=(LibraryUse&&) = delete;
  ~LibraryUse() {
    if (held_) curl().global_cleanup();
  }

 private:
  LibraryUse() = default;
  bool held_ = true;
};

Error closedError() { return Error("the HTTP client was closed", ErrorKind::Canceled); }

// ---- What a waiting caller shares with the network thread ------------------------------------

class Completion {
 public:
  void finish(Result<ClientResponse> result) {
    {
      std::lock_guard lock(mu_);
      if (!result_) result_ = std::move(result);
    }
    changed_.notify_all();
  }

  // The caller's context ended: it stops waiting without the network thread's help.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  // The transfer's result, or nothing when the caller's context ended first.
  std::optional<Result<ClientResponse>> wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return result_.has_value() || abandoned_; });
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Result<ClientResponse>> result_;
  bool abandoned_ = false;
};

struct Submission {
  ClientRequest request;
  std::vector<std::string> headerLines;
  std::shared_ptr<Completion> completion;
  std::uint64_t generation = 0;  // of the connection pool it may use
};

// The only state that callers and the network thread both touch.
class Mailbox {
 public:
  explicit Mailbox(CURLM* multi) : multi_(multi) {}

  struct Mail {
    std::vector<Submission> submissions;
    std::vector<std::shared_ptr<Completion>> cancellations;
    std::uint64_t generation = 0;
    bool closing = false;
  };

  // False once the client is closing.
  bool submit(Submission submission) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    submission.generation = generation_;
    mail_.submissions.push_back(std::move(submission));
    wakeLocked();
    return true;
  }

  void cancel(std::shared_ptr<Completion> completion) {
    std::lock_guard lock(mu_);
    mail_.cancellations.push_back(std::move(completion));
    wakeLocked();
  }

  void startNewGeneration() {
    std::lock_guard lock(mu_);
    ++generation_;
    wakeLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    wakeLocked();
  }

  Mail take() {
    std::lock_guard lock(mu_);
    Mail mail = std::exchange(mail_, {});
    mail.generation = generation_;
    mail.closing = closing_;
    return mail;
  }

  // The network thread is about to destroy the multi handle: no more wake-ups.
  void detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  void wakeLocked() {
    if (multi_) curl().multi_wakeup(multi_);
  }

  std::mutex mu_;
  CURLM* multi_;
  Mail mail_;
  std::uint64_t generation_ = 0;
  bool closing_ = false;
};

// ---- Network thread --------------------------------------------------------------------------

// One generation of kept-alive connections, kept in a share object of its own. Dropping idle
// connections starts a new generation; the old one closes its connections once the last
// transfer using it has finished, and no later transfer can reach them. Only the network thread
// touches a share, so it needs no locks: the library cannot share connections across threads,
// which is not asked of it here.
class ConnectionPool {
 public:
  static std::shared_ptr<ConnectionPool> create(std::uint64_t generation) {
    ShareHandle share(curl().share_init());
    if (!share || curl().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      return nullptr;
    }
    return std::make_shared<ConnectionPool>(std::move(share), generation);
  }

  ConnectionPool(ShareHandle share, std::uint64_t generation) : share_(std::move(share)), generation_(generation) {}
  CURLSH* share() const { return share_.get(); }
  std::uint64_t generation() const { return generation_; }

 private:
  ShareHandle share_;
  std::uint64_t generation_;
};

// Owned by the network thread from start to finish. Members are destroyed bottom-up: the easy
// handle lets go of its pool and header list before they go.
struct Transfer {
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<Completion> completion;
  ClientRequest request;
  HeaderList headerList;
  EasyHandle easy;
  ClientResponse response;
  bool interimHead = false;   // the head arriving is a 1xx one
  bool headComplete = false;  // the final answer's head is in
  char errorText[CURL_ERROR_SIZE] = {};
};

// Library callbacks: C code calls them, so nothing may be thrown through.

size_t keepBody(char* data, size_t size, size_t count, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  auto& response = transfer.response;
  const size_t length = size * count;
  const size_t room = transfer.request.maxBodyBytes - response.body.size();
  try {
    if (length > room) {
      response.body.append(data, room);
      response.bodyTruncated = true;
      return 0;  // ends the transfer; the response stands with what was kept
    }
    response.body.append(data, length);
    return length;
  } catch (...) {
    return 0;
  }
}

size_t keepHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  auto& headers = transfer.response.headers;
  const size_t length = size * count;
  std::string_view line(data, length);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  try {
    // Each status line starts an answer (interim 1xx ones come first); keep the last answer's.
    if (line.starts_with("HTTP/")) {
      headers = {};
      const auto space = line.find(' ');
      transfer.interimHead = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    } else if (line.empty()) {
      transfer.headComplete = !transfer.interimHead;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.add(std::string(line.substr(0, colon)), std::string(trimOptionalWhitespace(line.substr(colon + 1))));
    }
    return length;
  } catch (...) {
    return 0;
  }
}

// The library fills the TLS context with the system's store first; these certificates join it.
CURLcode trustExtraCertificates(CURL*, void* sslContext, void* userdata) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const auto& certificate : *static_cast<const Certificates*>(userdata)) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct Settings {
  std::chrono::milliseconds overallTimeout;
  std::string noProxy;
  const Certificates* extraCertificates = nullptr;  // owned by the engine, outlives the thread
  const curl_slist* connectTo = nullptr;            // likewise
};

bool sendsBody(const ClientRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

// Sets options until one fails, then keeps the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <class Value>
  void set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl().easy_setopt(easy_, option, value);
  }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

CURLcode configure(Transfer& transfer, const Settings& settings) {
  const ClientRequest& request = transfer.request;
  OptionSetter options(transfer.easy.get());
  options.set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  options.set(CURLOPT_ERRORBUFFER, transfer.errorText);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.overallTimeout.count()));
  options.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  options.set(CURLOPT_NOPROXY, settings.noProxy.c_str());
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.extraCertificates) {
    options.set(CURLOPT_SSL_CTX_FUNCTION, &trustExtraCertificates);
    options.set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(settings.extraCertificates));
  }
  if (settings.connectTo) options.set(CURLOPT_CONNECT_TO, settings.connectTo);
  options.set(CURLOPT_SHARE, transfer.pool->share());
  options.set(CURLOPT_HTTPHEADER, transfer.headerList.get());
  options.set(CURLOPT_WRITEFUNCTION, &keepBody);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  options.set(CURLOPT_HEADERFUNCTION, &keepHeader);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  if (sendsBody(request)) {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    options.set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || sendsBody(request)) {
    options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return options.result();
}

std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

class NetworkLoop {
 public:
  NetworkLoop(MultiHandle multi, std::shared_ptr<Mailbox> mailbox, Settings settings)
      : multi_(std::move(multi)), mailbox_(std::move(mailbox)), settings_(std::move(settings)) {}

  void run() {
    for (;;) {
      auto mail = mailbox_->take();
      if (mail.closing) {
        for (auto& submission : mail.submissions) submission.completion->finish(std::unexpected(closedError()));
        break;
      }
      for (auto& submission : mail.submissions) start(std::move(submission));
      for (const auto& completion : mail.cancellations) abort(completion);
      usePool(mail.generation);
      int running = 0;
      curl().multi_perform(multi_.get(), &running);
      collectFinished();
      // Wake-ups from callers and the library's own timers end the wait sooner.
      curl().multi_poll(multi_.get(), nullptr, 0, 30'000, nullptr);
    }
    mailbox_->detach();
    while (!running_.empty()) finish(running_.begin()->first, std::unexpected(closedError()));
  }

 private:
  // Later transfers take their connections from a fresh pool; the old pool's idle connections
  // close now if nothing uses it, otherwise when its last transfer ends.
  void usePool(std::uint64_t generation) {
    if (pool_ && pool_->generation() == generation) return;
    pool_ = ConnectionPool::create(generation);
  }

  void start(Submission submission) {
    usePool(submission.generation);
    auto transfer = std::make_unique<Transfer>();
    transfer->pool = pool_;
    transfer->completion = std::move(submission.completion);
    transfer->request = std::move(submission.request);
    transfer->easy.reset(curl().easy_init());
    for (const auto& line : submission.headerLines) {
      curl_slist* longer = curl().slist_append(transfer->headerList.get(), line.c_str());
      if (!longer) return transfer->completion->finish(fail("out of memory for request headers"));
      static_cast<void>(transfer->headerList.release());
      transfer->headerList.reset(longer);
    }
    if (!transfer->pool || !transfer->easy) return transfer->completion->finish(fail("cannot start an HTTP transfer"));
    if (const CURLcode code = configure(*transfer, settings_); code != CURLE_OK) {
      return transfer->completion->finish(fail(curl().easy_strerror(code)));
    }
    if (curl().multi_add_handle(multi_.get(), transfer->easy.get()) != CURLM_OK) {
      return transfer->completion->finish(fail("cannot start an HTTP transfer"));
    }
    CURL* easy = transfer->easy.get();
    running_.emplace(easy, std::move(transfer));
  }

  void abort(const std::shared_ptr<Completion>& completion) {
    const auto it =
        std::ranges::find_if(running_, [&](const auto& entry) { return entry.second->completion == completion; });
    if (it != running_.end()) finish(it->first, std::unexpected(Error("request cancelled", ErrorKind::Canceled)));
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto it = running_.find(easy);
      if (it != running_.end()) finish(easy, outcome(*it->second, code));
    }
  }

  Result<ClientResponse> outcome(Transfer& transfer, CURLcode code) const {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return fail("no answer within the HTTP client's limit of " + describe(settings_.overallTimeout));
    }
    const bool whole = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.response.bodyTruncated);
    // Once the final head is in, the answer stands even when its body breaks off.
    if (whole || transfer.headComplete) {
      long status = 0;
      curl().easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = static_cast<int>(status);
      transfer.response.bodyBroken = !whole;
      return std::move(transfer.response);
    }
    std::string text = curl().easy_strerror(code);
    if (transfer.errorText[0] != '\0') text += std::string(": ") + transfer.errorText;
    return fail(std::move(text));
  }

  void finish(CURL* easy, Result<ClientResponse> result) {
    auto node = running_.extract(easy);
    curl().multi_remove_handle(multi_.get(), easy);
    node.mapped()->completion->finish(std::move(result));
  }

  // Declared first so it goes last: transfers and pools must be gone before the multi handle.
  MultiHandle multi_;
  std::shared_ptr<Mailbox> mailbox_;
  Settings settings_;
  std::shared_ptr<ConnectionPool> pool_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
};

// ---- Request checks and settings, on the caller's side ---------------------------------------

bool isToken(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](unsigned char c) {
    return std::isalnum(c) != 0 || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The lines for the library's header list. A bare "Name:" line stops the library from adding
// its own field of that name; "Name;" sends a field with an empty value.
Result<std::vector<std::string>> headerLines(const ClientRequest& request) {
  if (!isToken(request.method)) return fail("invalid HTTP method \"" + request.method + "\"");
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name)) return fail("invalid header field name \"" + name + "\"");
    if (!isFieldValue(value)) return fail("invalid value for header field " + name);
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* suppressed : {"Accept", "Expect", "Content-Type"}) {
    if (!request.headers.has(suppressed)) lines.push_back(std::string(suppressed) + ":");
  }
  return lines;
}

// Loopback addresses never go through a proxy; the environment's exceptions still hold.
std::string noProxyList(const std::vector<std::string>& connectTo) {
  const char* environment = std::getenv("no_proxy");
  if (!environment || *environment == '\0') environment = std::getenv("NO_PROXY");
  const std::string fromEnvironment = environment ? environment : "";
  if (trimOptionalWhitespace(fromEnvironment) == "*") return "*";  // only a lone "*" means every host
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const auto& entry : connectTo) {
    if (const auto host = entry.substr(0, entry.find(':')); !host.empty()) list += "," + host;
  }
  if (!fromEnvironment.empty()) list += "," + fromEnvironment;
  return list;
}

Result<HeaderList> connectToList(const std::vector<std::string>& entries) {
  HeaderList list;
  for (const auto& entry : entries) {
    if (std::count(entry.begin(), entry.end(), ':') != 3) return fail("bad connect-to entry " + entry);
    curl_slist* longer = curl().slist_append(list.get(), entry.c_str());
    if (!longer) return fail("cannot keep the connect-to list");
    list.release();
    list.reset(longer);
  }
  return list;
}

Result<Certificates> readCertificates(const std::string& path) {
  Bio file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    ERR_clear_error();
    return fail("cannot read the CA bundle " + path);
  }
  Certificates certificates;
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  ERR_clear_error();  // reading ends with an error at the end of the file
  if (certificates.empty()) return fail("no certificates in the CA bundle " + path);
  return certificates;
}

}  // namespace

// ---- Engine: the network thread and what it reads --------------------------------------------

class Client::Engine {
 public:
  Engine(LibraryUse library, Certificates certificates, HeaderList connectTo, std::shared_ptr<Mailbox> mailbox)
      : library_(std::move(library)),
        certificates_(std::move(certificates)),
        connectTo_(std::move(connectTo)),
        mailbox_(std::move(mailbox)) {}

  ~Engine() {
    mailbox_->close();
    thread_.join();
  }

  Status start(MultiHandle multi, Settings settings) {
    if (!certificates_.empty()) settings.extraCertificates = &certificates_;
    settings.connectTo = connectTo_.get();
    try {
      thread_ = Thread([loop = NetworkLoop(std::move(multi), mailbox_, std::move(settings))]() mutable { loop.run(); });
    } catch (const std::system_error& error) {
      mailbox_->detach();  // the multi handle went with the loop that never ran
      return fail(std::string("cannot start the HTTP client's thread: ") + error.what());
    }
    return {};
  }

  Result<ClientResponse> send(const Context& context, const ClientRequest& request) {
    auto lines = headerLines(request);
    if (!lines) return errorOf(lines);
    auto completion = std::make_shared<Completion>();
    if (!mailbox_->submit(Submission{request, std::move(*lines), completion})) return std::unexpected(closedError());
    // Registered after submitting, so the network thread sees the cancellation after the request.
    const auto registration = context.onDone([completion, mailbox = std::weak_ptr(mailbox_)] {
      completion->abandon();
      if (auto live = mailbox.lock()) live->cancel(completion);
    });
    auto outcome = completion->wait();
    if (outcome && (outcome->has_value() || !context.done())) return std::move(*outcome);
    return std::unexpected(context.error());
  }

  void closeIdleConnections() { mailbox_->startNewGeneration(); }

 private:
  LibraryUse library_;
  Certificates certificates_;
  HeaderList connectTo_;
  std::shared_ptr<Mailbox> mailbox_;
  Thread thread_;
};

// What a client needs to start its engine, checked when it is made.
struct Client::Prepared {
  Certificates certificates;
  HeaderList connectTo;
  Settings settings;
};

Result<std::unique_ptr<Client>> Client::create(Options options) {
  if (options.overallTimeout <= std::chrono::milliseconds::zero()) {
    return fail("the HTTP client's time limit must be positive");
  }
  Certificates certificates;
  if (!options.caBundle.empty()) {
    auto read = readCertificates(options.caBundle);
    if (!read) return errorOf(read);
    certificates = std::move(*read);
  }
  auto connectTo = connectToList(options.connectTo);
  if (!connectTo) return errorOf(connectTo);
  const Settings settings{options.overallTimeout, noProxyList(options.connectTo)};
  auto prepared = std::make_unique<Prepared>(Prepared{std::move(certificates), std::move(*connectTo), settings});
  return std::make_unique<Client>(Private{}, std::move(prepared));
}

Client::Client(Private, std::unique_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}

Client::~Client() = default;

// The library and the network thread start with the first request, not with the program.
Result<Client::Engine*> Client::engine() {
  std::lock_guard lock(mu_);
  if (engine_) return engine_.get();
  if (!prepared_) return fail("cannot start the HTTP client");
  auto library = LibraryUse::acquire();
  if (!library) return fail("cannot initialise the HTTP library");
  MultiHandle multi(curl().multi_init());
  if (!multi) return fail("cannot create the HTTP client");
  auto mailbox = std::make_shared<Mailbox>(multi.get());
  auto engine = std::make_unique<Engine>(std::move(*library), std::move(prepared_->certificates),
                                         std::move(prepared_->connectTo), std::move(mailbox));
  const auto settings = prepared_->settings;
  prepared_.reset();  // what the engine took is gone either way
  if (auto started = engine->start(std::move(multi), settings); !started) return errorOf(started);
  engine_ = std::move(engine);
  return engine_.get();
}

Result<ClientResponse> Client::send(const Context& context, const ClientRequest& request) {
  if (context.done()) return std::unexpected(context.error());
  auto started = engine();
  if (!started) return errorOf(started);
  return (*started)->send(context, request);
}

void Client::closeIdleConnections() {
  std::lock_guard lock(mu_);
  if (engine_) engine_->closeIdleConnections();
}

}  // namespace keln::http
