#include "core/http/server.h"

// Warnings from inside Boost, not ours: Asio's fences, which the thread sanitizer cannot model,
// and a maybe-uninitialized in Beast's parser that the address sanitizer's build shows. Both
// are GCC's warnings; clang knows neither.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#pragma GCC diagnostic pop
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/base/timekeeper.h"
#include "core/base/worker_pool.h"
#include "core/http/grammar.h"

namespace keln::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;
using TimePoint = Clock::TimePoint;
using Deadline = std::optional<TimePoint>;

// After an answer that ends the connection we stop sending and drain the client's input for a
// while: closing with unread input makes the kernel reset the connection, and the client may
// lose the answer.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t readChunkBytes = 16 * 1024;
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// ---- Wire helpers --------------------------------------------------------------------------

std::string toString(beast::string_view text) { return std::string(text.data(), text.size()); }

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the process's locale.
std::string imfFixdate(std::chrono::system_clock::time_point moment) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string reasonPhrase(int status) {
  const auto known = wire::int_to_status(static_cast<unsigned>(status));
  if (known == wire::status::unknown) return "status code " + std::to_string(status);
  return toString(wire::obsolete_reason(known));
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// How the answer to one request is framed on the connection.
struct Framing {
  bool headRequest = false;
  bool closeAfter = false;
  bool http10KeepAlive = false;  // an HTTP/1.0 client asked to keep the connection
};

// The Date field's value, made again only when the second changes. I/O thread only.
class DateField {
 public:
  const std::string& now() {
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (second != second_) {
      second_ = second;
      text_ = imfFixdate(second);
    }
    return text_;
  }

 private:
  std::chrono::system_clock::time_point second_;
  std::string text_;
};

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ");
  const auto start = head.size();
  head.append(value);
  // A line break inside a value would let it start a header or an answer of its own.
  std::replace_if(
      head.begin() + static_cast<std::ptrdiff_t>(start), head.end(), [](char c) { return c == '\r' || c == '\n'; },
      ' ');
  head.append("\r\n");
}

// The status line and header block of an answer: the handler's fields in its order, plus Date,
// Content-Length and Connection as the framing needs them. Our framing is always Content-Length.
void writeAnswerHead(std::string& head, const Response& response, int status, const Framing& framing, DateField& date) {
  const auto& headers = response.headers;
  // A HEAD handler may state the length of the body it left out.
  const bool setLength = bodyAllowed(status) && !(framing.headRequest && headers.has("Content-Length"));
  const char* connection = nullptr;
  if (framing.closeAfter && !listsToken(headers.get("Connection").value_or(""), "close")) {
    connection = "close";
  } else if (!framing.closeAfter && framing.http10KeepAlive) {
    connection = "keep-alive";
  }
  head.clear();
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonPhrase(status)).append("\r\n");
  for (const auto& field : headers.fields()) {
    if (!isToken(field.name) || equalsIgnoringCase(field.name, "Transfer-Encoding")) continue;
    if (setLength && equalsIgnoringCase(field.name, "Content-Length")) continue;
    if (connection && equalsIgnoringCase(field.name, "Connection")) continue;
    appendField(head, field.name, field.value);
  }
  if (!headers.has("Date")) appendField(head, "Date", date.now());
  if (setLength) {
    appendField(head, "Content-Length", std::to_string(response.announcedLength.value_or(response.body.size())));
  }
  if (connection) appendField(head, "Connection", connection);
  head.append("\r\n");
}

Deadline deadlineAfter(TimePoint start, ServerOptions::Duration limit) {
  if (limit.count() <= 0) return std::nullopt;
  return start + limit;
}

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// ---- Request bodies ------------------------------------------------------------------------

// A Beast body that keeps at most `limit` bytes. Past that it marks the body truncated and
// stops the parser with body_limit, so the rest is never read.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(wire::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length <= body_.limit) {
        body_.data.reserve(*length);
        return;
      }
      declaredOver_ = true;
      if (body_.limit == 0) stop(ec);
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        const auto room = body_.limit - body_.data.size();
        const auto kept = std::min(room, piece.size());
        body_.data.append(static_cast<const char*>(piece.data()), kept);
        taken += kept;
        if (kept < piece.size()) {
          stop(ec);
          return taken;
        }
      }
      // A declared length over the limit needs no further byte to be known as too long.
      if (declaredOver_ && body_.data.size() == body_.limit) stop(ec);
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    void stop(beast::error_code& ec) {
      body_.truncated = true;
      ec = wire::error::body_limit;
    }

    value_type& body_;
    bool declaredOver_ = false;
  };
};

using RequestParser = wire::request_parser<CappedBody>;
using RequestMessage = wire::request<CappedBody>;

// The checks a standard server makes before reading the body: one Host (required from HTTP/1.1
// on) and an origin-form target whose escapes decode. The target's decoded path, or nothing.
std::optional<std::string> acceptableHeader(const RequestParser& parser) {
  const auto& message = parser.get();
  // A body whose last coding is not chunked has no length we could find; reading on would take
  // its bytes for the next request.
  if (message.count(wire::field::transfer_encoding) > 0 && !parser.chunked()) return std::nullopt;
  const auto hosts = message.count(wire::field::host);
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return std::nullopt;
  const auto target = message.target();
  if (target.empty() || target.front() != '/') return std::nullopt;
  return percentDecode(std::string_view(target.data(), target.size()).substr(0, target.find('?')));
}

Request makeRequest(RequestMessage& message, std::string path, std::string remoteAddress, Context context) {
  auto target = toString(message.target());
  const auto question = target.find('?');
  auto query = question == std::string::npos ? std::string() : target.substr(question + 1);
  Headers headers;
  for (const auto& field : message) headers.add(toString(field.name_string()), toString(field.value()));
  auto host = std::string(headers.get("Host").value_or(""));
  // Every member given, so the request makes no background context of its own only to drop it.
  return Request{.method = toString(message.method_string()),
                 .target = std::move(target),
                 .path = std::move(path),
                 .query = std::move(query),
                 .host = std::move(host),
                 .headers = std::move(headers),
                 .body = std::move(message.body().data),
                 .bodyTruncated = message.body().truncated,
                 .remoteAddress = std::move(remoteAddress),
                 .context = std::move(context)};
}

// An answer the server writes itself, with the fields every answer must carry.
Response ownAnswer(const ServerOptions& options, int status, std::string_view message) {
  auto response = textResponse(status, message);
  for (const auto& field : options.answerHeaders.fields()) response.headers.set(field.name, field.value);
  return response;
}

Response callHandler(const ServerOptions& options, const Handler& handler, Request& request) {
  try {
    return handler(request);
  } catch (...) {
    auto response = ownAnswer(options, 500, "Internal Server Error");
    response.headers.set("Connection", "close");
    return response;
  }
}

// ---- Shared state --------------------------------------------------------------------------

// The io_context and the rule for reaching it from handler threads: once the server closes,
// nothing more is posted, so nothing queued can outlive the I/O thread.
class IoLoop {
 public:
  asio::io_context& context() { return context_; }

  // Queues `work` for the I/O thread; false (and `work` untouched) once the server has closed.
  template <class Work>
  bool post(Work&& work) {
    std::lock_guard lock(mu_);
    if (refusing_) return false;
    asio::post(context_, std::forward<Work>(work));
    return true;
  }

  void refusePosts() {
    std::lock_guard lock(mu_);
    refusing_ = true;
  }

 private:
  asio::io_context context_;
  std::mutex mu_;
  bool refusing_ = false;
};

// Owned jointly by the server, its connections and the handler tasks holding them. Connections
// hold it, so the io_context outlives every socket.
struct ServerShared {
  ServerShared(ServerOptions serverOptions, Handler requestHandler, std::unique_ptr<asio::ssl::context> tlsContext,
               WorkerPool& handlerWorkers, Timekeeper& timekeeper)
      : options(std::move(serverOptions)),
        handler(std::move(requestHandler)),
        tls(std::move(tlsContext)),
        workers(handlerWorkers),
        keeper(timekeeper) {}

  TimePoint now() const { return keeper.clock().now(); }

  IoLoop loop;
  const ServerOptions options;
  const Handler handler;
  const std::unique_ptr<asio::ssl::context> tls;  // null for plain HTTP
  const Context root = Context::background();     // parent of every request's context
  DateField date;                                 // I/O thread only
  // The server's own; used only on the I/O thread, which ends before it does. A task holding the
  // last reference to this must not be what destroys the pool it runs on.
  WorkerPool& workers;
  // The server's own too; wakes the I/O thread when a connection's time limit is due.
  Timekeeper& keeper;
};

// ---- Connection ----------------------------------------------------------------------------

// One client connection. Everything but runHandler runs on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerShared> shared, tcp::socket socket)
      : shared_(std::move(shared)), socket_(std::move(socket)) {
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) remoteAddress_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    // Lets the interim 100 Continue be written without ever blocking the I/O thread.
    socket_.non_blocking(true, ec);
    if (shared_->tls) tls_ = std::make_unique<TlsStream>(socket_, *shared_->tls);
  }

  void start() {
    if (!tls_) return beginRequest();
    handshake();
  }

  // At once: the socket, the timer and the running request's context.
  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (requestContext_) requestContext_->cancel();
    deadline_.reset();
    beast::error_code ec;
    socket_.close(ec);
    releaseWriter();
  }

 private:
  enum class Phase {
    Reading,    // a request's header and body
    Handling,   // its handler runs; reads only watch for the client leaving
    Writing,    // its answer
    Idle,       // kept alive, waiting for the next request's first byte
    Lingering,  // answered for the last time; draining input before closing
    Closed,
  };

  // ---- TLS ----

  // Bounded by the first request's header (or whole request) time, which starts again after it.
  void handshake() {
    const auto& options = shared_->options;
    const auto now = shared_->now();
    armTimer(earliest(deadlineAfter(now, options.readHeaderTimeout), deadlineAfter(now, options.readTimeout)));
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->close();
      self->beginRequest();
    });
  }

  template <class Buffers, class Done>
  void readSome(const Buffers& buffers, Done&& done) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Done>(done));
    socket_.async_read_some(buffers, std::forward<Done>(done));
  }

  template <class Buffers, class Done>
  void writeAll(const Buffers& buffers, Done&& done) {
    if (tls_) return asio::async_write(*tls_, buffers, std::forward<Done>(done));
    asio::async_write(socket_, buffers, std::forward<Done>(done));
  }

  // ---- Reading ----

  void beginRequest() {
    phase_ = Phase::Reading;
    const auto& options = shared_->options;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
    // CappedBody keeps the limit. (This Beast version mistakes boost::none for a zero limit.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->get().body().limit = options.maxBodyBytes;
    headerBytes_ = 0;
    headerAccepted_ = false;
    const auto now = shared_->now();
    requestDeadline_ = deadlineAfter(now, options.readTimeout);
    armTimer(earliest(deadlineAfter(now, options.readHeaderTimeout), requestDeadline_));
    parse();
  }

  void readMore() {
    if (reading_ || phase_ == Phase::Closed) return;
    // While a request is handled, input is only kept for the next one, up to a bound.
    const bool watching = phase_ == Phase::Handling || phase_ == Phase::Writing;
    if (watching && buffer_.size() >= shared_->options.maxHeaderBytes) return;
    reading_ = true;
    readSome(buffer_.prepare(readChunkBytes),
             [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->onRead(ec, bytes); });
  }

  void onRead(beast::error_code ec, std::size_t bytes) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    buffer_.commit(bytes);
    if (ec) return onInputEnded();
    switch (phase_) {
      case Phase::Idle: return beginRequest();
      case Phase::Reading:
        if (headerAccepted_ && bytes > 0) armTimer(bodyDeadline());
        return parse();
      case Phase::Handling:
      case Phase::Writing: return readMore();
      case Phase::Lingering: buffer_.consume(buffer_.size()); return readMore();
      case Phase::Closed: return;
    }
  }

  // The client closed its side or the connection broke.
  void onInputEnded() {
    if (phase_ == Phase::Handling || phase_ == Phase::Writing) {
      // The answer is still attempted: a client may only have half-closed.
      peerGone_ = true;
      if (requestContext_) requestContext_->cancel();
      return;
    }
    close();
  }

  void parse() {
    while (phase_ == Phase::Reading) {
      if (buffer_.size() == 0) return readMore();
      beast::error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!headerAccepted_ && !checkHeader(used, ec)) return;
      if (ec == wire::error::need_more) return readMore();
      if (ec) return parser_->get().body().truncated ? dispatch() : refuse(400, "Bad Request");
      if (parser_->is_done()) return dispatch();
      if (used == 0) return readMore();
    }
  }

  // While the header arrives: its size, counting the request line and fields as a whole (the
  // parser limits each separately). Once complete: what a standard server checks before reading
  // the body. False when the request has been refused.
  bool checkHeader(std::size_t used, const beast::error_code& ec) {
    headerBytes_ += used;
    const bool complete = parser_->is_header_done();
    const auto pending = complete ? 0 : buffer_.size();
    if (ec == wire::error::header_limit || headerBytes_ + pending > shared_->options.maxHeaderBytes) {
      refuse(431, "Request Header Fields Too Large");
      return false;
    }
    if (!complete) return true;
    const auto& message = parser_->get();
    auto path = acceptableHeader(*parser_);
    if (!path) {
      refuse(400, "Bad Request");
      return false;
    }
    path_ = std::move(*path);
    headerAccepted_ = true;
    armTimer(bodyDeadline());
    parser_->eager(true);
    const bool bodyFollows = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    // Over TLS a record cannot be written without blocking, so the client's own wait for the
    // go-ahead runs out instead.
    if (!tls_ && bodyFollows && message.version() >= 11 &&
        equalsIgnoringCase(toString(message[wire::field::expect]), "100-continue")) {
      // Best effort and never blocking: a client that gets no go-ahead sends its body anyway.
      beast::error_code ignored;
      socket_.write_some(asio::buffer(continueLine), ignored);
    }
    return true;
  }

  // The request's own limit, or sooner when the body stalls.
  Deadline bodyDeadline() const {
    return earliest(requestDeadline_, deadlineAfter(shared_->now(), shared_->options.bodyStallTimeout));
  }

  // ---- Handling ----

  void dispatch() {
    auto& message = parser_->get();
    framing_ = Framing{.headRequest = message.method() == wire::verb::head,
                       .closeAfter = !message.keep_alive() || message.body().truncated,
                       .http10KeepAlive = message.version() == 10 && message.keep_alive()};
    requestContext_ = shared_->root.withCancel();
    Request request = makeRequest(message, std::move(path_), remoteAddress_, *requestContext_);
    parser_.reset();
    phase_ = Phase::Handling;
    armTimer(deadlineAfter(shared_->now(), shared_->options.writeTimeout));
    if (shared_->options.answerInline && shared_->options.answerInline(request)) {
      Response response = callHandler(shared_->options, shared_->handler, request);
      auto afterWrite = std::move(response.afterWrite);
      answer(std::move(response), std::move(afterWrite));
      return readMore();
    }
    const bool taken = shared_->workers.submit(
        [self = shared_from_this(), request = std::move(request)]() mutable { runHandler(self, std::move(request)); });
    if (!taken) return close();
    readMore();
  }

  // On a worker: the handler, then its answer handed to the I/O thread. The worker is free again
  // at once; a client that does not read holds a buffer, not a thread.
  static void runHandler(const std::shared_ptr<Connection>& self, Request request) {
    Response response = callHandler(self->shared_->options, self->shared_->handler, request);
    auto afterWrite = std::make_shared<std::function<void()>>(std::move(response.afterWrite));
    const bool posted = self->shared_->loop.post([self, response = std::move(response), afterWrite]() mutable {
      self->answer(std::move(response), std::move(*afterWrite));
    });
    // The server has closed and the answer can no longer be written.
    if (!posted) runAfterWrite(*afterWrite);
  }

  static void runAfterWrite(const std::function<void()>& afterWrite) {
    if (!afterWrite) return;
    try {
      afterWrite();
    } catch (...) {
      // Nothing is left to tell: the answer is already out.
    }
  }

  // ---- Writing ----

  void answer(Response response, std::function<void()> afterWrite) {
    afterWrite_ = std::move(afterWrite);
    if (phase_ == Phase::Closed) return releaseWriter();
    if (peerGone_ || response.announcedLength || listsToken(response.headers.get("Connection").value_or(""), "close")) {
      framing_.closeAfter = true;
    }
    write(std::move(response));
  }

  // A plain-text error answer to a request that reaches no handler; the connection ends after it.
  void refuse(int status, std::string_view message) {
    parser_.reset();
    framing_ = Framing{.closeAfter = true};
    armTimer(deadlineAfter(shared_->now(), shared_->options.writeTimeout));
    write(ownAnswer(shared_->options, status, message));
  }

  void write(Response response) {
    phase_ = Phase::Writing;
    const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    writeAnswerHead(answerHead_, response, status, framing_, shared_->date);
    if (bodyAllowed(status) && !framing_.headRequest) answerBody_ = std::move(response.body);
    const std::array buffers{asio::buffer(answerHead_), asio::buffer(answerBody_)};
    writeAll(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    answerHead_.clear();  // its room serves the next answer
    answerBody_ = {};
    releaseWriter();
    if (phase_ == Phase::Closed) return;
    if (ec) return close();
    if (framing_.closeAfter) return linger();
    phase_ = Phase::Idle;
    const auto& options = shared_->options;
    const auto idleLimit = options.idleTimeout.count() > 0 ? options.idleTimeout : options.readTimeout;
    armTimer(deadlineAfter(shared_->now(), idleLimit));
    if (buffer_.size() > 0) return beginRequest();  // pipelined
    readMore();
  }

  void linger() {
    phase_ = Phase::Lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    armTimer(shared_->now() + lingerTime);
    readMore();
  }

  // The answer is out, or can no longer be: its afterWrite goes to a worker, never this thread.
  void releaseWriter() {
    if (!afterWrite_) return;
    auto afterWrite = std::exchange(afterWrite_, nullptr);
    if (!shared_->workers.submit([afterWrite] { runAfterWrite(afterWrite); })) runAfterWrite(afterWrite);
  }

  // ---- Time limits ----

  // Replaces the connection's one time limit; when it passes, the connection just closes. The
  // limit moves several times a request, mostly later, which costs the timekeeper nothing.
  void armTimer(Deadline deadline) {
    deadline_ = deadline;
    if (deadline) shared_->keeper.wakeAt(*deadline);
  }

 public:
  // At the timekeeper's call: closes the connection when its limit has passed. Its limit otherwise.
  Deadline expireIfDue(TimePoint now) {
    if (deadline_ && *deadline_ <= now) {
      close();
      return std::nullopt;
    }
    return deadline_;
  }

 private:
  const std::shared_ptr<ServerShared> shared_;
  tcp::socket socket_;
  std::unique_ptr<TlsStream> tls_;  // over socket_ when the server speaks HTTPS; declared after it
  Deadline deadline_;               // the one time limit in force
  std::string remoteAddress_;
  Phase phase_ = Phase::Reading;

  beast::flat_buffer buffer_;  // received and not yet parsed, pipelined requests included
  bool reading_ = false;
  bool peerGone_ = false;
  std::optional<RequestParser> parser_;
  std::size_t headerBytes_ = 0;
  bool headerAccepted_ = false;
  std::string path_;  // the accepted header's target path, decoded
  Deadline requestDeadline_;

  std::optional<Context> requestContext_;
  Framing framing_;
  std::string answerHead_;
  std::string answerBody_;
  std::function<void()> afterWrite_;  // of the answer being written
};

// ---- Server --------------------------------------------------------------------------------

class BeastServer final : public Server {
 public:
  BeastServer(ServerOptions options, Handler handler, std::unique_ptr<asio::ssl::context> tls)
      : shutdownWait_(options.shutdownWait),
        workers_({.maxThreads = options.maxHandlers}),
        shared_(
            std::make_shared<ServerShared>(std::move(options), std::move(handler), std::move(tls), workers_, keeper_)),
        keeper_(*shared_->options.clock, [this] { shared_->loop.post([this] { expireConnections(); }); }),
        acceptor_(shared_->loop.context()),
        acceptRetry_(shared_->loop.context()) {}

  ~BeastServer() override { close(); }

  Status open(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    const auto step = [&](std::string_view what) {
      return fail("listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                  std::string(what) + ": " + ec.message());
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return step("socket");
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return step("setsockopt");
    acceptor_.bind(endpoint, ec);
    if (ec) return step("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return step("listen");
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) return step("getsockname");
    address_ = local.address().to_string() + ":" + std::to_string(local.port());
    return {};
  }

  void start() {
    accept();
    ioThread_ = Thread([this] { runLoop(); });
  }

  std::string address() const override { return address_; }

  bool close() override {
    std::call_once(closeOnce_, [this] {
      shared_->root.cancel();
      shared_->loop.refusePosts();
      // Queued after every answer already posted, so each of them ends before the loop does.
      asio::post(shared_->loop.context(), [this] { closeEverything(); });
      ioThread_.join();
      handlersEnded_ = workers_.drain(shutdownWait_);
    });
    return handlersEnded_;
  }

 private:
  void runLoop() {
    try {
      shared_->loop.context().run();
    } catch (...) {
      // Our completion handlers do not throw; allocation failure leaves nothing to serve.
    }
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (ec) return retryAccept();  // e.g. out of descriptors: try again shortly
      std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
      auto connection = std::make_shared<Connection>(shared_, std::move(socket));
      connections_.push_back(connection);
      connection->start();
      accept();
    });
  }

  void retryAccept() {
    acceptRetry_.expires_after(std::chrono::milliseconds(50));
    acceptRetry_.async_wait([this](beast::error_code ec) {
      if (!ec && acceptor_.is_open()) accept();
    });
  }

  // On the I/O thread, when the earliest time limit has come: closes what is due and asks to be
  // called again at the next limit.
  void expireConnections() {
    const auto now = shared_->now();
    Deadline next;
    std::erase_if(connections_, [&](const auto& weak) {
      const auto connection = weak.lock();
      if (connection) next = earliest(next, connection->expireIfDue(now));
      return !connection;
    });
    if (next) keeper_.wakeAt(*next);
  }

  // On the I/O thread: once nothing is left open, the loop runs out of work and returns.
  void closeEverything() {
    beast::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
    connections_.clear();
  }

  const ServerOptions::Duration shutdownWait_;
  // Before the shared state, which refers to it; its destructor waits for handlers close() left.
  WorkerPool workers_;
  const std::shared_ptr<ServerShared> shared_;  // before the rest, so the io_context outlives them
  // Only the I/O thread reaches it through the shared state. Its thread posts to the shared
  // state's loop, so it stops before that goes.
  Timekeeper keeper_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  std::vector<std::weak_ptr<Connection>> connections_;  // I/O thread only
  std::string address_;
  Thread ioThread_;
  std::once_flag closeOnce_;
  bool handlersEnded_ = false;
};

// A server context for TLS 1.2 and later with the configuration's certificate chain and key.
Result<std::unique_ptr<asio::ssl::context>> makeTlsContext(const TlsConfig& config) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  if (ec) return fail("tls: options: " + ec.message());
  context->use_certificate_chain(asio::buffer(config.certificateChainPem), ec);
  if (ec) return fail("tls: certificate chain: " + ec.message());
  context->use_private_key(asio::buffer(config.privateKeyPem), asio::ssl::context::pem, ec);
  if (ec) return fail("tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return fail("tls: the key does not match the certificate");
  return context;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, std::uint16_t port, ServerOptions options,
                                               Handler handler) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return fail("listen tcp " + std::string(address) + ":" + std::to_string(port) + ": not an IPv4 address");
  try {
    std::unique_ptr<asio::ssl::context> tls;
    if (options.tls) {
      auto made = makeTlsContext(*options.tls);
      if (!made) return errorOf(made);
      tls = std::move(*made);
    }
    auto server = std::make_unique<BeastServer>(std::move(options), std::move(handler), std::move(tls));
    if (auto opened = server->open(tcp::endpoint(ip, port)); !opened) return errorOf(opened);
    server->start();
    return std::unique_ptr<Server>(std::move(server));
  } catch (const std::exception& e) {
    return fail(std::string("http server: ") + e.what());
  }
}

}  // namespace keln::http
