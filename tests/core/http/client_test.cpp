#include "core/http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/signal.h"
#include "core/http/server.h"
#include "tests/core/http/loopback_listener.h"
#include "tests/core/http/tls_endpoint.h"
#include "tests/support/eventually.h"

namespace keln::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using keln::testing::patience;
using FieldList = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMiB = 1024 * 1024;

Headers headersOf(const FieldList& fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// Names lower-cased and sorted, so sets of fields compare regardless of order and case.
FieldList normalized(const Headers& headers) {
  FieldList fields;
  for (const auto& field : headers.fields()) {
    std::string name = field.name;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    fields.emplace_back(std::move(name), field.value);
  }
  std::ranges::sort(fields);
  return fields;
}

Response answer(int status, std::string body, const FieldList& fields = {}) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = headersOf(fields);
  return response;
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// Bytes that differ along the way, so a body cut at the wrong place shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return text;
}

long milliseconds(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// What the loopback server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string remoteAddress;
};

// A loopback server whose handler each test gives, a log of what reached it, and the client
// under test. Tear-down waits for every handler thread, since they reach the fixture.
class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    if (server_) server_->close();
    std::unique_lock lock(mu_);
    EXPECT_TRUE(settled_.wait_for(lock, patience, [&] { return activeHandlers_ == 0; }));
  }

  void serve(Handler handler, ServerOptions options = {}) {
    auto server = Server::listen("127.0.0.1", 0, options, [this, handler = std::move(handler)](Request& request) {
      {
        std::lock_guard lock(mu_);
        ++activeHandlers_;
        seen_.push_back({request.method, request.target, request.headers, request.body, request.remoteAddress});
      }
      Response response = handler(request);
      std::lock_guard lock(mu_);
      --activeHandlers_;
      settled_.notify_all();
      return response;
    });
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  void startClient(Client::Options options = {}) {
    auto client = Client::create(std::move(options));
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
  }

  std::string url(std::string_view path) const { return "http://" + server_->address() + std::string(path); }

  Result<ClientResponse> get(std::string_view path, const Context& context = Context::background()) {
    ClientRequest request;
    request.url = url(path);
    return client_->send(context, request);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  // Handlers reach these; as members they outlive every handler thread.
  Signal arrived_, release_, serverSawClose_;

 private:
  mutable std::mutex mu_;
  std::condition_variable settled_;
  int activeHandlers_ = 0;
  std::vector<Seen> seen_;
};

// ---- What goes out ---------------------------------------------------------------------------

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyExactly) {
  struct Case {
    std::string name;
    std::string method;
    FieldList headers;
    std::string body;
    FieldList expectedHeaders;  // besides Host
  };
  const std::string large(1536 * 1024, 'b');  // big enough for a library to want 100-continue
  const std::vector<Case> cases = {
      {"plain get", "GET", {}, "", {{"accept-encoding", "gzip"}}},
      {"backend-style get keeps its content type without a body",
       "GET",
       {{"Authorization", "Bearer t0k"},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"User-Agent", "Keln-macOS/0.1.2"}},
       "",
       {{"accept", "application/json"},
        {"accept-encoding", "gzip"},
        {"authorization", "Bearer t0k"},
        {"content-type", "application/json"},
        {"user-agent", "Keln-macOS/0.1.2"}}},
      {"json post",
       "POST",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       {{"accept-encoding", "gzip"}, {"content-length", "7"}, {"content-type", "application/json"}}},
      {"post without body or type", "POST", {}, "", {{"accept-encoding", "gzip"}, {"content-length", "0"}}},
      {"put gets no default type", "PUT", {}, "x=1", {{"accept-encoding", "gzip"}, {"content-length", "3"}}},
      {"delete without body", "DELETE", {}, "", {{"accept-encoding", "gzip"}}},
      {"get with body", "GET", {}, "q", {{"accept-encoding", "gzip"}, {"content-length", "1"}}},
      {"repeated and empty fields",
       "GET",
       {{"X-Dup", "1"}, {"X-Dup", "2"}, {"X-Empty", ""}},
       "",
       {{"accept-encoding", "gzip"}, {"x-dup", "1"}, {"x-dup", "2"}, {"x-empty", ""}}},
      {"large post without expect",
       "POST",
       {},
       large,
       {{"accept-encoding", "gzip"}, {"content-length", std::to_string(large.size())}}},
      {"head", "HEAD", {}, "", {{"accept-encoding", "gzip"}}},
  };
  ServerOptions options;
  options.maxBodyBytes = 4 * kMiB;
  serve([](Request&) { return answer(200, "ok"); }, options);
  startClient();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest request;
    request.method = c.method;
    request.url = url("/v1/thing?x=1");
    request.headers = headersOf(c.headers);
    request.body = c.body;
    const auto response = client_->send(Context::background(), request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : "ok");

    const auto all = seen();
    ASSERT_FALSE(all.empty());
    Seen last = all.back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.target, "/v1/thing?x=1");
    EXPECT_EQ(last.body, c.body);
    EXPECT_EQ(last.headers.get("Host"), server_->address());
    last.headers.remove("Host");
    EXPECT_EQ(normalized(last.headers), c.expectedHeaders);
  }
}

TEST_F(HttpClientTest, RefusesMalformedRequestsWithoutSending) {
  struct Case {
    std::string name;
    std::string method;
    FieldList headers;
  };
  const std::vector<Case> cases = {
      {"method with a space", "GET /x HTTP/1.1\r\nX:", {}},
      {"empty method", "", {}},
      {"field value with CRLF", "GET", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
      {"field value with LF", "GET", {{"X-A", "a\nb"}}},
      {"field value with NUL", "GET", {{"X-A", std::string("a\0b", 3)}}},
      {"field name with a space", "GET", {{"Bad Name", "v"}}},
      {"field name with a colon", "GET", {{"X-A: b", "v"}}},
      {"empty field name", "GET", {{"", "v"}}},
  };
  serve([](Request&) { return answer(200, "ok"); });
  startClient();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest request;
    request.method = c.method;
    request.url = url("/");
    request.headers = headersOf(c.headers);
    const auto response = client_->send(Context::background(), request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Failed);
  }
  EXPECT_TRUE(seen().empty());
}

// ---- What comes back -------------------------------------------------------------------------

TEST_F(HttpClientTest, HandsBackEveryStatusUnfollowedWithItsHeaders) {
  struct Case {
    std::string path;
    int status;
    FieldList headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/moved", 302, {{"Location", "/elsewhere"}}, ""},
      {"/permanent", 301, {{"Location", "http://127.0.0.1:1/other"}}, "gone"},
      {"/cookies", 200, {{"X-Trace", "abc"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "{}"},
      {"/missing", 404, {}, "{\"code\":\"NOT_FOUND\"}"},
      {"/broken", 500, {}, "oops"},
  };
  serve([cases](Request& request) {
    for (const auto& c : cases) {
      if (c.path == request.path) return answer(c.status, c.body, c.headers);
    }
    return answer(599, "unexpected");
  });
  startClient();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = get(c.path);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    for (const auto& [name, value] : c.headers) {
      const auto& fields = response->headers.fields();
      const bool found = std::ranges::any_of(fields, [&](const auto& f) { return f.name == name && f.value == value; });
      EXPECT_TRUE(found) << name << ": " << value;
    }
  }
  EXPECT_EQ(seen().size(), cases.size()) << "a redirect was followed";
}

TEST(HttpClientRawTest, KeepsOnlyTheFinalAnswersHeadersAsSent) {
  auto peer = keln::testing::LoopbackListener::start([](int connection) {
    keln::testing::readRequestHead(connection);
    const std::string reply =
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final:  yes \r\nx-lower: kept\r\n\r\nok";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(peer) << peer.error().text;
  auto client = Client::create({});
  ASSERT_TRUE(client) << client.error().text;

  ClientRequest request;
  request.url = "http://" + (*peer)->address() + "/";
  const auto response = (*client)->send(Context::background(), request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  FieldList fields;
  for (const auto& field : response->headers.fields()) fields.emplace_back(field.name, field.value);
  EXPECT_EQ(fields, (FieldList{{"Content-Length", "2"}, {"X-Final", "yes"}, {"x-lower", "kept"}}));
}

TEST_F(HttpClientTest, DecodesGzipAndCapsTheDecodedBody) {
  struct Case {
    std::string name;
    std::size_t size;
    bool gzipped;
    std::size_t cap;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"small gzip", 1000, true, 2 * kMiB, false},
      {"3 MiB over a 2 MiB cap", 3 * kMiB, false, 2 * kMiB, true},
      {"3 MiB decoded from a small gzip", 3 * kMiB, true, 2 * kMiB, true},
      {"exactly the cap", 1000, false, 1000, false},
      {"one byte over the cap", 1001, false, 1000, true},
      {"one byte over the cap, gzip", 1001, true, 1000, true},
  };
  serve([cases](Request& request) {
    const auto& c = cases.at(std::stoul(request.path.substr(1)));
    if (!c.gzipped) return answer(200, patterned(c.size));
    return answer(200, gzip(patterned(c.size)), {{"Content-Encoding", "gzip"}});
  });
  startClient();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ClientRequest request;
    request.url = url("/" + std::to_string(i));
    request.maxBodyBytes = c.cap;
    const auto response = client_->send(Context::background(), request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->bodyTruncated, c.truncated);
    EXPECT_TRUE(response->body == patterned(std::min(c.size, c.cap)))
        << "body of " << response->body.size() << " bytes";
  }
}

// ---- Connections -----------------------------------------------------------------------------

TEST_F(HttpClientTest, ReusesConnectionsUntilIdleOnesAreClosed) {
  serve([](Request&) { return answer(200, "ok"); });
  startClient();

  auto remote = [&](std::string_view path) {
    const auto response = get(path);
    EXPECT_TRUE(response && response->status == 200);
    return seen().back().remoteAddress;
  };
  const auto first = remote("/1");
  EXPECT_EQ(remote("/2"), first);
  client_->closeIdleConnections();
  const auto afterClose = remote("/3");
  EXPECT_NE(afterClose, first);
  EXPECT_EQ(remote("/4"), afterClose) << "keep-alive must resume after the drop";
}

TEST_F(HttpClientTest, ConnectionBusyDuringCloseIsNotReusedLater) {
  serve([this](Request& request) {
    if (request.path == "/slow") {
      arrived_.raise();
      release_.waitFor(patience);
    }
    return answer(200, "ok");
  });
  startClient();

  std::optional<Result<ClientResponse>> slow;
  std::thread caller([&] { slow = get("/slow"); });
  ASSERT_TRUE(arrived_.waitFor(patience));
  client_->closeIdleConnections();
  release_.raise();
  caller.join();
  ASSERT_TRUE(slow && *slow) << "the running transfer may finish";
  const auto slowRemote = seen().back().remoteAddress;

  ASSERT_TRUE(get("/next"));
  EXPECT_NE(seen().back().remoteAddress, slowRemote);
}

// A peer that closes in the middle: after a whole head the answer stands with its body marked
// broken; before it there is no answer at all.
TEST(HttpClientRawTest, AnAnswerBrokenOffAfterItsHeadIsMarkedBroken) {
  struct Case {
    std::string reply;
    bool answered;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\":", true},
      {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto peer = keln::testing::LoopbackListener::start([&](int connection) {
      keln::testing::readRequestHead(connection);
      ::send(connection, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    ASSERT_TRUE(peer) << peer.error().text;
    auto client = Client::create({});
    ASSERT_TRUE(client) << client.error().text;
    ClientRequest request;
    request.url = "http://" + (*peer)->address() + "/";
    const auto response = (*client)->send(Context::background().withTimeout(patience), request);
    ASSERT_EQ(response.has_value(), c.answered) << (response ? response->body : response.error().text);
    if (!response) continue;
    EXPECT_EQ(response->status, c.reply.starts_with("HTTP/1.1 200") ? 200 : 503);
    EXPECT_EQ(response->body, "{\"a\":");
    EXPECT_TRUE(response->bodyBroken);
  }
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
  serve([](Request&) { return answer(200, "ok"); });
  const auto deadUrl = url("/");
  server_->close();
  startClient();

  ClientRequest request;
  request.url = deadUrl;
  const auto response = client_->send(Context::background(), request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Failed);
  EXPECT_FALSE(response.error().text.empty());
}

// ---- Cancellation and time limits ------------------------------------------------------------

TEST_F(HttpClientTest, CancellingTheContextDropsTheTransferAtOnce) {
  serve([this](Request& request) {
    arrived_.raise();
    if (request.context.waitFor(patience)) serverSawClose_.raise();
    return answer(200, "late");
  });
  startClient();

  const auto context = Context::background().withCancel();
  std::optional<Result<ClientResponse>> response;
  Clock::time_point returned;
  std::thread caller([&] {
    response = get("/block", context);
    returned = Clock::now();
  });
  ASSERT_TRUE(arrived_.waitFor(patience));
  const auto cancelled = Clock::now();
  context.cancel();
  caller.join();

  ASSERT_TRUE(response && !*response);
  EXPECT_EQ(response->error().kind, ErrorKind::Canceled);
  EXPECT_LT(returned - cancelled, patience / 2);  // the server would hold it for the whole patience
  EXPECT_TRUE(serverSawClose_.waitFor(patience)) << "the connection should be dropped, not just abandoned";
}

TEST_F(HttpClientTest, TimeLimitsEndTheWait) {
  struct Case {
    std::string name;
    std::chrono::milliseconds overall;
    std::optional<std::chrono::milliseconds> contextTimeout;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"context deadline", 185s, 100ms, ErrorKind::DeadlineExceeded},
      {"client's overall limit", 100ms, std::nullopt, ErrorKind::Failed},
      {"overall limit shorter than the deadline", 100ms, 5s, ErrorKind::Failed},
  };
  serve([](Request& request) {
    request.context.waitFor(patience);
    return answer(200, "late");
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startClient({.overallTimeout = c.overall, .caBundle = ""});
    const auto started = Clock::now();  // before the deadline is set, so it cannot look early
    const auto context =
        c.contextTimeout ? Context::background().withTimeout(*c.contextTimeout) : Context::background();
    const auto response = get("/block", context);
    const auto elapsed = milliseconds(Clock::now() - started);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind) << response.error().text;
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, milliseconds(patience / 2));  // far from the server's whole patience
    if (c.kind == ErrorKind::Failed) {
      EXPECT_NE(response.error().text.find("100 ms"), std::string::npos) << response.error().text;
    }
  }
}

TEST_F(HttpClientTest, AnEndedContextSendsNothing) {
  serve([](Request&) { return answer(200, "ok"); });
  startClient();
  const auto context = Context::background().withCancel();
  context.cancel();
  const auto response = get("/", context);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Canceled);
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpClientTest, DestroyingTheClientFailsWaitingSends) {
  serve([this](Request& request) {
    arrived_.raise();
    request.context.waitFor(patience);
    return answer(200, "late");
  });
  startClient();

  std::optional<Result<ClientResponse>> response;
  std::thread caller([&] { response = get("/block"); });
  ASSERT_TRUE(arrived_.waitFor(patience));
  const auto started = Clock::now();
  client_.reset();
  caller.join();
  EXPECT_LT(Clock::now() - started, patience / 2);
  ASSERT_TRUE(response && !*response);
  EXPECT_EQ(response->error().kind, ErrorKind::Canceled);
}

// ---- Many callers ----------------------------------------------------------------------------

TEST_F(HttpClientTest, ManyThreadsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 10;
  serve([](Request& request) { return answer(200, request.path + "|" + request.body); });
  startClient();

  std::atomic<int> wrong = 0;
  std::atomic<bool> done = false;
  std::thread dropper([&] {
    while (!done) {
      client_->closeIdleConnections();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        ClientRequest request;
        request.method = "POST";
        request.url = url("/t" + std::to_string(t));
        request.body = std::to_string(i);
        const auto response = client_->send(Context::background(), request);
        if (!response || response->body != "/t" + std::to_string(t) + "|" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  done = true;
  dropper.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(seen().size(), std::size_t{kThreads * kRequestsEach});
}

// ---- Proxies ---------------------------------------------------------------------------------

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(HttpClientTest, UsesEnvironmentProxiesButNeverForLoopback) {
  std::mutex mu;
  std::string proxiedHead;
  auto proxy = keln::testing::LoopbackListener::start([&](int connection) {
    auto head = keln::testing::readRequestHead(connection);
    {
      std::lock_guard lock(mu);
      proxiedHead = head;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(proxy) << proxy.error().text;
  const std::string proxyUrl = "http://" + (*proxy)->address();
  serve([](Request&) { return answer(200, "direct"); });
  const auto port = server_->address().substr(server_->address().find(':'));
  const std::map<std::string, std::optional<std::string>> environment = {
      {"http_proxy", proxyUrl}, {"https_proxy", proxyUrl},  {"HTTPS_PROXY", proxyUrl}, {"all_proxy", proxyUrl},
      {"ALL_PROXY", proxyUrl},  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  ScopedEnvironment scoped(environment);
  startClient();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1" + port + "/a", "direct"},
      {"http://localhost" + port + "/b", "direct"},
      {"http://keln-proxy-check.invalid/c", "proxied"},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    ClientRequest request;
    request.url = target;
    const auto response = client_->send(Context::background(), request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, expected);
  }
  EXPECT_EQ((*proxy)->connections(), 1);
  std::lock_guard lock(mu);
  EXPECT_TRUE(proxiedHead.starts_with("GET http://keln-proxy-check.invalid/c HTTP/1.1\r\n")) << proxiedHead;
}

// ---- TLS -------------------------------------------------------------------------------------

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = keln::testing::TlsEndpoint::start();
    ASSERT_TRUE(endpoint) << endpoint.error().text;
    endpoint_ = std::move(*endpoint);
    authorityFile_ = writeFile("authority.pem", endpoint_->authorityPem());
  }
  void TearDown() override { std::remove(authorityFile_.c_str()); }

  static std::string writeFile(const std::string& name, std::string_view content) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = ::testing::TempDir() + info->name() + "-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::unique_ptr<keln::testing::TlsEndpoint> endpoint_;
  std::string authorityFile_;
};

TEST_F(HttpClientTlsTest, TrustsTheExtraAuthorityOnlyWhenGiven) {
  struct Case {
    std::string name;
    bool trustAuthority;
    std::string host;
    bool succeeds;
  };
  const auto port = endpoint_->address().substr(endpoint_->address().find(':'));
  const std::vector<Case> cases = {
      {"system store only", false, "127.0.0.1", false},
      {"with the authority", true, "127.0.0.1", true},
      {"with the authority, by name", true, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::create({.caBundle = c.trustAuthority ? authorityFile_ : ""});
    ASSERT_TRUE(client) << client.error().text;
    ClientRequest request;
    request.url = "https://" + c.host + port + "/";
    const auto response = (*client)->send(Context::background(), request);
    ASSERT_EQ(response.has_value(), c.succeeds) << (response ? "" : response.error().text);
    if (response) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "ok");
    } else {
      EXPECT_EQ(response.error().kind, ErrorKind::Failed);
      EXPECT_NE(response.error().text.find("certificate"), std::string::npos) << response.error().text;
    }
  }
}

TEST_F(HttpClientTlsTest, ConnectsMappedNamesElsewhereButChecksTheNameItself) {
  const auto port = endpoint_->address().substr(endpoint_->address().find(':') + 1);
  struct Case {
    std::string host;
    bool succeeds;  // the certificate names localhost, not the other host
  };
  for (const auto& c : {Case{"localhost", true}, Case{"keln-mapped.test", false}}) {
    SCOPED_TRACE(c.host);
    auto client = Client::create({.caBundle = authorityFile_, .connectTo = {c.host + ":443:127.0.0.1:" + port}});
    ASSERT_TRUE(client) << client.error().text;
    ClientRequest request;
    request.url = "https://" + c.host + "/";
    const auto response = (*client)->send(Context::background(), request);
    ASSERT_EQ(response.has_value(), c.succeeds) << (response ? "" : response.error().text);
    if (response) {
      EXPECT_EQ(response->body, "ok");
    }
  }
  EXPECT_FALSE(Client::create({.connectTo = {"keln-mapped.test:443"}}));
}

TEST_F(HttpClientTlsTest, RefusesToStartWithAnUnusableBundle) {
  const auto notPem = writeFile("not-pem.txt", "hello\n");
  const auto keyOnly = writeFile("key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  for (const auto& path : {std::string("/nonexistent/keln-ca.pem"), notPem, keyOnly}) {
    SCOPED_TRACE(path);
    const auto client = Client::create({.caBundle = path});
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().text.find(path), std::string::npos);
  }
  std::remove(notPem.c_str());
  std::remove(keyOnly.c_str());
}

}  // namespace
}  // namespace keln::http
