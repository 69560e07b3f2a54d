/*
 * Drives a real HTTP server through raw loopback connections and checks the bytes, the closing of
 * connections and the cancelling of handlers. A test gives the fixture a handler, which start
 * wraps to count requests until their afterWrite has run; it then sends text and reads answers
 * through the fixture's helpers. Signals fix the order between the test and the handler threads,
 * so a test acts only when a handler is known to have got that far. The time limits run on a
 * manual clock, and tear-down closes the server before it waits for the count to reach zero.
 */
#include "core/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/signal.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/raw_http.h"

namespace keln::http {
namespace {

using namespace std::chrono_literals;
using keln::testing::eventually;
using keln::testing::patience;
using keln::testing::RawConnection;
using keln::testing::RawResponse;

// The last line break is the blank line that ends the head, so extra headers must bring their own,
// as in "Connection: close\r\n".
std::string getRequest(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extraHeaders) + "\r\n";
}

// True when `text` has the shape given: 'A' an upper-case letter, 'a' a lower-case one, '9' a
// digit, anything else itself.
bool hasShape(std::string_view text, std::string_view shape) {
  // Equal lengths keep shape[i] in range in the loop below.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char above 127 can
    // have.
    const auto c = static_cast<unsigned char>(text[i]);
    const bool fits = shape[i] == 'A'   ? std::isupper(c)
                      : shape[i] == 'a' ? std::islower(c)
                      : shape[i] == '9' ? std::isdigit(c)
                                        : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

Response textOk(std::string_view body) {
  Response response;
  response.body = std::string(body);
  return response;
}

// Starts a server whose handler the test gives. Every request's afterWrite is wrapped so that
// tear-down can check it ran and wait for the handler threads to finish with the test's state.
class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server is null when a test never started one or listening failed. Closing may give up on
    // a slow handler, so its return does not replace the wait below.
    if (server_) server_->close();
    std::unique_lock lock(mu_);
    // The wait lets go of the lock while it sleeps, so that afterWrite can take it and lower the
    // count. It ends before members are destroyed, which keeps the signals alive for late
    // handlers.
    EXPECT_TRUE(settled_.wait_for(lock, patience, [&] { return unfinished_ == 0; }))
        << unfinished_ << " request(s) never ran afterWrite";
  }

  void start(Handler handler, ServerOptions options = {}) {
    // Port 0 lets the system choose a free port; the helpers below ask the server for the address
    // it got.
    auto server = Server::listen("127.0.0.1", 0, options, [this, handler = std::move(handler)](Request& request) {
      {
        std::lock_guard lock(mu_);
        // Counted before the handler runs, so a request still being handled already holds up
        // tear-down.
        ++unfinished_;
      }
      Response response = handler(request);
      // The capture moves the handler's own callback out before the assignment replaces it.
      response.afterWrite = [this, inner = std::move(response.afterWrite)] {
        // Runs without the lock, since a callback may do long work such as closing the server. The
        // count drops after it, so tear-down also waits for whatever the callback touches.
        if (inner) inner();
        std::lock_guard lock(mu_);
        --unfinished_;
        // Notified under the lock, so the waiting tear-down cannot return and destroy the
        // condition variable while this call still uses it.
        settled_.notify_all();
      };
      return response;
    });
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  // Needs a successful start first, because it asks the server for its address.
  RawConnection connect() { return std::move(RawConnection::connect(server_->address()).value()); }

  RawResponse exchange(std::string_view bytes) { return keln::testing::exchange(server_->address(), bytes).value(); }

  // Before the server, whose timekeeper sleeps on it.
  keln::testing::ManualClock clock_;
  std::unique_ptr<Server> server_;
  // Handlers and afterWrite callbacks reach these; as members they outlive every handler thread.
  Signal started_, release_, finished_;
  std::atomic<bool> cancelled_ = false;

 private:
  // Guards the count below, which handler threads raise and afterWrite callbacks lower.
  std::mutex mu_;
  std::condition_variable settled_;
  // Requests handed to the handler whose wrapped afterWrite has not finished; zero means that no
  // callback will touch the test again.
  int unfinished_ = 0;
};

// ---- Requests --------------------------------------------------------------------------------

TEST_F(HttpServerTest, HandsTheParsedRequestToTheHandler) {
  struct Case {
    std::string name, bytes, method, target, path, query, body;
  };
  // The target and query stay as sent, while the path is decoded: %20 becomes a space, the three
  // bytes %E2%9C%93 become one check mark and %2f becomes a slash. A plus sign stays a plus,
  // unlike in form text. The two chunks of 5 and 6 bytes join into one body.
  const std::vector<Case> cases = {
      {"get with query", getRequest("/hello?x=1&y=%20"), "GET", "/hello?x=1&y=%20", "/hello", "x=1&y=%20", ""},
      {"percent-decoded path", getRequest("/a%20b/%E2%9C%93/%2f+?q"), "GET", "/a%20b/%E2%9C%93/%2f+?q",
       "/a b/\u2713//+", "q", ""},
      {"post with length", "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/form", "/form",
       "", "hello"},
      {"chunked post",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "POST", "/c", "/c", "", "hello world"},
  };
  // The handler runs on a server thread, so it and the test reach the list under this lock.
  std::mutex mu;
  std::vector<Request> seen;
  start([&](Request& request) {
    std::lock_guard lock(mu);
    seen.push_back(request);
    return textOk("ok");
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = exchange(c.bytes);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // The handler stores the request before it answers, so once the answer is read the last entry
    // belongs to this case.
    const Request& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.body, c.body);
    EXPECT_FALSE(request.bodyTruncated);
    EXPECT_EQ(request.host, "h");
    EXPECT_EQ(request.headers.get("host"), "h");
    EXPECT_TRUE(request.remoteAddress.starts_with("127.0.0.1:")) << request.remoteAddress;
  }
}

TEST_F(HttpServerTest, AnswersMalformedRequestsWith400AndCloses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"absolute-form target", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"invalid escape", getRequest("/a%zz")},
      {"cut escape", getRequest("/a%4")},
      {"unknown version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      // A body whose length cannot be known; its bytes must not become a request of their own.
      {"identity coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + getRequest("/smuggled")},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + getRequest("/smuggled")},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
  };
  // Counts the requests that reach the handler, which must be none here.
  std::atomic<int> handled = 0;
  ServerOptions options;
  options.answerHeaders.set("X-Frame-Options", "DENY");
  start(
      [&](Request&) {
        ++handled;
        return textOk("ok");
      },
      options);

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // A new connection for each case, since the server closes the one it refused.
    auto connection = connect();
    ASSERT_TRUE(connection.send(bytes));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "Bad Request\n");
    EXPECT_EQ(response->headers.get("Connection"), "close");
    EXPECT_EQ(response->headers.get("X-Frame-Options"), "DENY") << "the server's own answers carry them too";
    EXPECT_TRUE(connection.waitClosed(patience));
  }
  // This covers the requests placed after the unusable bodies too: had the server parsed one as
  // the next request, the handler would have counted it.
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, LimitsTheHeaderToMaxHeaderBytesAsAWhole) {
  start([](Request&) { return textOk("ok"); });
  // Request line and fields together, through the blank line.
  const auto requestOfSize = [](std::size_t total) {
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // The head before the padding is 32 bytes and the two line breaks after it are 4, so a total
    // of 8192 takes 8156 letters of padding. The total must be at least 36, or the subtraction
    // wraps around.
    return head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
  };
  // The limit is inclusive: exactly 8192 bytes pass under the default options, and 8193 below do
  // not.
  EXPECT_EQ(exchange(requestOfSize(8192)).status, 200);

  for (const std::size_t size : {8193, 20000}) {
    SCOPED_TRACE(size);
    auto connection = connect();
    ASSERT_TRUE(connection.send(requestOfSize(size)));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 431);
    EXPECT_EQ(response->reason, "Request Header Fields Too Large");
    EXPECT_EQ(response->body, "Request Header Fields Too Large\n");
    EXPECT_TRUE(connection.waitClosed(patience));
  }
}

TEST_F(HttpServerTest, KeepsAtMostMaxBodyBytesAndClosesAfterATruncatedBody) {
  struct Case {
    std::string name, bytes, body;
    bool truncated;
  };
  const std::string forty(40, 'b');
  // With a limit of 16, a body of 40 bytes keeps its first 16. The chunked body has two chunks of
  // 10 bytes and keeps ten digits and six letters, so the limit counts decoded bytes and can fall
  // inside a chunk. The length of 99999999 shows that the handler runs without waiting for bytes
  // that never arrive.
  const std::vector<Case> cases = {
      {"length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + forty, forty.substr(0, 16),
       true},
      {"length far over, body not sent", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n" + forty,
       forty.substr(0, 16), true},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\na\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdef", true},
      {"exactly the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n" + forty.substr(0, 16),
       forty.substr(0, 16), false},
  };
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  start(
      [&](Request& request) {
        std::lock_guard lock(mu);
        seen.emplace_back(request.body, request.bodyTruncated);
        return textOk("ok");
      },
      ServerOptions{.maxBodyBytes = 16});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect();
    ASSERT_TRUE(connection.send(c.bytes));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << response.error().text;
    // Going over the limit is no error to the server; the handler decides what a truncated body
    // means.
    EXPECT_EQ(response->status, 200);
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().first, c.body);
      EXPECT_EQ(seen.back().second, c.truncated);
    }
    // The rest of a cut body would stand where the next request should begin, so the connection
    // cannot be used again.
    if (c.truncated) {
      EXPECT_EQ(response->headers.get("Connection"), "close");
      EXPECT_TRUE(connection.waitClosed(patience));
    } else {
      // A body of exactly 16 bytes is whole, so the connection stands at the start of a new
      // request and must serve another.
      ASSERT_TRUE(connection.send(getRequest("/again")));
      EXPECT_TRUE(connection.readResponse());
    }
  }
}

TEST_F(HttpServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  std::string body;
  start([&](Request& request) {
    body = request.body;
    return textOk("ok");
  });
  auto connection = connect();
  // Sends the head alone. The body follows once the interim answer has been read, so a server that
  // waited for the body first would leave both sides waiting.
  ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const auto interim = connection.readResponse();
  ASSERT_TRUE(interim) << interim.error().text;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.send("hello"));
  // The final answer comes as a second response on the same connection, after the interim one.
  const auto response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(body, "hello");
}

// ---- Answers ---------------------------------------------------------------------------------

TEST_F(HttpServerTest, WritesTheHandlersAnswerExactlyWithDateAndLength) {
  start([](Request& request) {
    Response response;
    if (request.path == "/created") {
      response.status = 201;
      response.headers.add("X-First", "1");
      response.headers.add("Set-Cookie", "a=1");
      response.headers.add("Set-Cookie", "b=2");
      response.body = "created";
    } else if (request.path == "/empty") {
      response.status = 204;
    } else if (request.path == "/unsafe") {
      // The line break in this value would start a second field if it were written as it stands.
      response.headers.add("X-Split", "a\r\nX-Injected: yes");
      response.headers.add("Bad Name", "dropped");
    } else if (request.path == "/odd") {
      response.status = 299;
    }
    return response;
  });
  // One connection carries all five exchanges, so bytes left over from one answer would spoil the
  // reading of the next.
  auto connection = connect();

  ASSERT_TRUE(connection.send(getRequest("/created")));
  auto response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  EXPECT_EQ(response->body, "created");
  const auto& fields = response->headers.fields();
  // Three fields from the handler, in the order they were added and with both cookies kept, then
  // the two the server appends. An HTTP/1.1 connection that stays open gets no Connection field.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].name + ": " + fields[0].value, "X-First: 1");
  EXPECT_EQ(fields[1].name + ": " + fields[1].value, "Set-Cookie: a=1");
  EXPECT_EQ(fields[2].name + ": " + fields[2].value, "Set-Cookie: b=2");
  EXPECT_EQ(fields[3].name, "Date");
  EXPECT_TRUE(hasShape(fields[3].value, "Aaa, 99 Aaa 9999 99:99:99 GMT")) << fields[3].value;
  EXPECT_EQ(fields[4].name + ": " + fields[4].value, "Content-Length: 7");

  // No body after a HEAD answer: the next answer on the connection must parse.
  ASSERT_TRUE(connection.send("HEAD /created HTTP/1.1\r\nHost: h\r\n\r\n"));
  response = connection.readResponse(true);
  ASSERT_TRUE(response) << response.error().text;
  // The answer to HEAD keeps the length that GET would have, and "created" has 7 bytes.
  EXPECT_EQ(response->headers.get("Content-Length"), "7");

  ASSERT_TRUE(connection.send(getRequest("/empty")));
  response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 204);
  // HTTP does not allow a length on a 204 answer, so even a zero must be left out.
  EXPECT_FALSE(response->headers.has("Content-Length"));

  ASSERT_TRUE(connection.send(getRequest("/unsafe")));
  response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  // The carriage return and the line feed each become a space, hence the two spaces, and the rest
  // stays inside the same value. A name with a space in it is not valid, so that field is dropped
  // whole.
  EXPECT_EQ(response->headers.get("X-Split"), "a  X-Injected: yes");
  EXPECT_FALSE(response->headers.has("X-Injected"));
  EXPECT_FALSE(response->headers.has("Bad Name"));

  ASSERT_TRUE(connection.send(getRequest("/odd")));
  response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 299);
  // There is no standard phrase for 299, so the server builds one from the number.
  EXPECT_EQ(response->reason, "status code 299");
}

TEST_F(HttpServerTest, AnAnnouncedLengthCutsTheAnswerShortAndCloses) {
  start([](Request&) {
    // The body is 8 bytes and the announced length is 16, so a client goes on waiting for 8 more
    // until the connection closes. That is how it can tell a broken answer from a complete one.
    Response response = textOk("{\"half\":");
    response.announcedLength = 16;
    return response;
  });
  auto connection = connect();
  ASSERT_TRUE(connection.send(getRequest("/")));
  EXPECT_FALSE(connection.readResponse());  // the promised bytes never come
  EXPECT_TRUE(connection.waitClosed(patience));

  // An answer to HEAD has no body to fall short, so here the header fields can be read. The
  // connection is still announced as closing.
  auto head = connect();
  ASSERT_TRUE(head.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto response = head.readResponse(true);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->headers.get("Content-Length"), "16");
  EXPECT_EQ(response->headers.get("Connection"), "close");
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAsTheClientAsks) {
  struct Case {
    std::string name, request;
    bool keptAlive;
    std::string connectionHeader;
  };
  // HTTP/1.1 stays open unless the client asks to close, and HTTP/1.0 closes unless it asks to
  // stay. An empty last value means that the answer has no Connection field. The HTTP/1.0 requests
  // carry no Host, which is required only from 1.1 on.
  const std::vector<Case> cases = {
      {"HTTP/1.1", getRequest("/"), true, ""},
      {"HTTP/1.1 with close", getRequest("/", "Connection: close\r\n"), false, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  // The body is the client's address as the server sees it, so equal bodies show that both
  // requests came over one connection.
  start([](Request& request) { return textOk(request.remoteAddress); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect();
    ASSERT_TRUE(connection.send(c.request));
    const auto first = connection.readResponse();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->headers.get("Connection").value_or(""), c.connectionHeader);
    if (!c.keptAlive) {
      EXPECT_TRUE(connection.waitClosed(patience));
      continue;
    }
    ASSERT_TRUE(connection.send(c.request));
    const auto second = connection.readResponse();
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->body, first->body) << "the same connection";
  }
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  start([](Request& request) { return textOk(request.path); });
  auto connection = connect();
  // All three go out in one send, so the server must keep what follows the first request and take
  // the others from it.
  ASSERT_TRUE(connection.send(getRequest("/1") + getRequest("/2") + getRequest("/3")));
  for (const auto* path : {"/1", "/2", "/3"}) {
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, path);
  }
}

// ---- Concurrency and cancellation ------------------------------------------------------------

TEST_F(HttpServerTest, ASlowHandlerOrAnIdleConnectionDelaysNoOtherRequest) {
  start([&](Request& request) {
    if (request.path == "/slow") {
      // Tells the test that the handler is running; the next line then holds it there until the
      // test lets go.
      started_.raise();
      release_.wait();
    }
    return textOk(request.path);
  });
  auto idle = connect();
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n"));  // and never finishes
  auto slow = connect();
  ASSERT_TRUE(slow.send(getRequest("/slow")));
  ASSERT_TRUE(started_.waitFor(patience));

  // By now one connection is stuck halfway through its head and another inside its handler, and
  // neither may delay this one.
  auto fast = connect();
  ASSERT_TRUE(fast.send(getRequest("/fast")));
  const auto response = fast.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "/fast");

  // The slow answer can only come after this, so the signal has to precede the read.
  release_.raise();
  EXPECT_TRUE(slow.readResponse());
}

TEST_F(HttpServerTest, InlineRequestsAreAnsweredOnTheIoThreadBesideABusyWorker) {
  std::mutex threadsMu;
  // Maps a request path to the thread that handled it. Workers and the inline thread both write
  // here, hence the lock.
  std::map<std::string, std::thread::id> threadOf;
  ServerOptions options;
  // Decides by path: these requests skip the workers, while /slow goes to one.
  options.answerInline = [](const Request& request) { return request.path.starts_with("/inline"); };
  start(
      [&](Request& request) {
        {
          std::lock_guard lock(threadsMu);
          threadOf[request.path] = std::this_thread::get_id();
        }
        if (request.path == "/slow") {
          started_.raise();
          release_.wait();
        }
        return textOk(request.path);
      },
      options);
  auto slow = connect();
  ASSERT_TRUE(slow.send(getRequest("/slow")));
  // Waits until the worker is really blocked, so that the inline requests run beside it and not
  // before it.
  ASSERT_TRUE(started_.waitFor(patience));

  auto first = connect();
  ASSERT_TRUE(first.send(getRequest("/inline-1") + getRequest("/inline-2")));  // pipelined
  auto second = connect();
  ASSERT_TRUE(second.send(getRequest("/inline-3")));
  // The first connection appears twice because it sent two requests at once.
  for (auto* connection : {&first, &first, &second}) {
    const auto response = connection->readResponse();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(response->body.starts_with("/inline")) << response->body;
  }
  release_.raise();
  EXPECT_TRUE(slow.readResponse());

  std::lock_guard lock(threadsMu);
  // Three requests from two connections share one thread, which is neither the worker's nor the
  // test's. The paths must match those sent exactly, because a missing key would yield an empty id
  // and not an error.
  EXPECT_EQ(threadOf["/inline-1"], threadOf["/inline-2"]);
  EXPECT_EQ(threadOf["/inline-1"], threadOf["/inline-3"]);
  EXPECT_NE(threadOf["/inline-1"], threadOf["/slow"]);
  EXPECT_NE(threadOf["/inline-1"], std::this_thread::get_id());
}

TEST_F(HttpServerTest, ClientLeavingCancelsTheRequestContext) {
  start([&](Request& request) {
    started_.raise();
    cancelled_ = request.context.waitFor(patience);
    finished_.raise();
    return textOk("late");
  });
  {
    // The connection closes at the end of this block, while the handler is still waiting on its
    // context.
    auto connection = connect();
    ASSERT_TRUE(connection.send(getRequest("/wait")));
    ASSERT_TRUE(started_.waitFor(patience));
  }
  // The handler stores its result before it raises this signal, so the value read next is final.
  ASSERT_TRUE(finished_.waitFor(patience));
  EXPECT_TRUE(cancelled_);
}

TEST_F(HttpServerTest, PipelinedBytesDuringHandlingAreNotADisconnect) {
  start([&](Request& request) {
    if (request.path == "/wait") {
      started_.raise();
      release_.wait();
    }
    // Both requests report their own context, so a cancel set off by the early bytes would show in
    // either answer.
    return textOk(request.context.done() ? "cancelled" : "live");
  });
  auto connection = connect();
  ASSERT_TRUE(connection.send(getRequest("/wait")));
  ASSERT_TRUE(started_.waitFor(patience));
  // Arrives while the first request is still being handled. The server has to keep these bytes as
  // the next request and not take them for the client leaving.
  ASSERT_TRUE(connection.send(getRequest("/next")));
  ASSERT_TRUE(connection.waitTaken());  // the early bytes are read while the handler runs
  release_.raise();
  // The first answer belongs to /wait and the second to /next.
  for (int i = 0; i < 2; ++i) {
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "live");
  }
}

TEST_F(HttpServerTest, CloseCutsEveryConnectionAtOnceAndReturnsPromptly) {
  start([&](Request& request) {
    if (request.path == "/busy") {
      started_.raise();
      cancelled_ = request.context.waitFor(patience);
      finished_.raise();
    }
    return textOk("ok");
  });
  // Fetched before the close, to try the same address again afterwards.
  const auto address = server_->address();
  // One connection waits between requests and the other has a handler running; closing must cut
  // both.
  auto idle = connect();
  ASSERT_TRUE(idle.send(getRequest("/")));
  ASSERT_TRUE(idle.readResponse());
  auto busy = connect();
  ASSERT_TRUE(busy.send(getRequest("/busy")));
  ASSERT_TRUE(started_.waitFor(patience));

  // True: the busy handler's wait was cut short, not waited out.
  EXPECT_TRUE(server_->close());
  EXPECT_TRUE(idle.waitClosed(patience));
  EXPECT_TRUE(busy.waitClosed(patience));
  ASSERT_TRUE(finished_.waitFor(patience));
  EXPECT_TRUE(cancelled_);
  EXPECT_FALSE(RawConnection::connect(address)) << "the listener is closed";
  server_->close();  // again: nothing happens
}

TEST_F(HttpServerTest, CloseWaitsForTheHandlersStillRunning) {
  std::atomic<bool> cleanedUp = false;
  start([&](Request& request) {
    started_.raise();
    // This wait has no limit of its own, so the cancel that close brings is what ends it.
    request.context.wait();
    std::this_thread::sleep_for(50ms);  // a handler finishing its work after the cancel
    cleanedUp = true;
    return textOk("late");
  });
  auto busy = connect();
  ASSERT_TRUE(busy.send(getRequest("/busy")));
  ASSERT_TRUE(started_.waitFor(patience));
  // The handler's last 50ms fit in the default shutdown wait, so close reports that all handlers
  // have ended.
  EXPECT_TRUE(server_->close());
  EXPECT_TRUE(cleanedUp) << "close returned while a handler still ran";
}

TEST_F(HttpServerTest, CloseGivesUpOnAHandlerThatDoesNotEnd) {
  ServerOptions options;
  // The handler below ignores its context and waits for a signal that comes only after close, so
  // this limit has to run out.
  options.shutdownWait = 50ms;
  start(
      [&](Request&) {
        started_.raise();
        release_.wait();
        return textOk("late");
      },
      options);
  auto busy = connect();
  ASSERT_TRUE(busy.send(getRequest("/")));
  ASSERT_TRUE(started_.waitFor(patience));
  // False means that a handler was still running when the wait ended.
  EXPECT_FALSE(server_->close());
  release_.raise();  // destroying the server waits for it
}

// A client that never reads its answers must not cost a thread each: with two handler threads,
// 64 such clients still leave room for one more.
TEST_F(HttpServerTest, ClientsThatDoNotReadHoldNoWorker) {
  // Static, so the text outlives the test body and the handler needs no capture to use it.
  static const std::string big(256 * 1024, 'x');
  std::mutex mu;
  std::set<std::string> clients;  // that sent a request which was handled
  start(
      [&](Request& request) {
        std::lock_guard lock(mu);
        clients.insert(request.remoteAddress);
        return textOk(big);
      },
      ServerOptions{.maxHandlers = 2});
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(connect());
    std::string pipelined;
    // Eight answers of 256 KiB make 2 MiB for each client, and none of it is read.
    for (int j = 0; j < 8; ++j) pipelined += getRequest("/x");
    ASSERT_TRUE(stalled.back().send(pipelined));
  }
  // A set of addresses counts clients and not requests, so several requests from one client cannot
  // stand in for another that was never served.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return clients.size() == stalled.size();
  })) << "every stalled client's first request was handled";
  auto fresh = connect();
  ASSERT_TRUE(fresh.send(getRequest("/")));
  // Reading this answer in full shows that a handler thread was free although 64 clients had left
  // theirs unread.
  const auto answer = fresh.readResponse();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body.size(), big.size());
  server_->close();  // before the handler's locals go
}

TEST_F(HttpServerTest, AfterWriteRunsOnlyOnceTheClientCanReadTheAnswer) {
  // Larger than the loopback socket buffers (a 4 MiB send buffer at most, and a receive buffer
  // that grows only as the client reads), so the write cannot end before the client reads.
  const std::string big(8 << 20, 'x');
  start([&](Request&) {
    Response response = textOk(big);
    // The fixture wraps this callback, so the signal is raised before the request counts as
    // finished.
    response.afterWrite = [&] { finished_.raise(); };
    return response;
  });
  auto connection = connect();
  ASSERT_TRUE(connection.send(getRequest("/")));
  // Nothing has been read yet, so the 8 MiB answer cannot have left the server in full and the
  // signal must stay down.
  EXPECT_FALSE(finished_.waitFor(100ms));
  const auto response = connection.readResponse();
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body.size(), big.size());
  EXPECT_TRUE(finished_.waitFor(patience));
}

TEST_F(HttpServerTest, AfterWriteRunsWhenTheAnswerCannotBeWritten) {
  start([&](Request& request) {
    started_.raise();
    (void)request.context.waitFor(patience);
    // Built only after the wait above, by which time the client has gone and the write has nowhere
    // to go.
    Response response = textOk("nobody reads this");
    response.afterWrite = [&] { finished_.raise(); };
    return response;
  });
  {
    auto connection = connect();
    ASSERT_TRUE(connection.send(getRequest("/")));
    ASSERT_TRUE(started_.waitFor(patience));
  }
  // The callback is owed for a failed write as well; a handler that releases something in it would
  // otherwise leak.
  EXPECT_TRUE(finished_.waitFor(patience));
}

TEST_F(HttpServerTest, AfterWriteMayCloseTheServer) {
  start([&](Request&) {
    Response response = textOk("bye");
    response.afterWrite = [&] {
      // Runs inside a call made by the server itself, so close must not wait for that call to end.
      // Tear-down closes the server a second time.
      server_->close();
      finished_.raise();
    };
    return response;
  });
  auto connection = connect();
  ASSERT_TRUE(connection.send(getRequest("/")));
  EXPECT_TRUE(connection.readResponse());
  EXPECT_TRUE(finished_.waitFor(patience));
  EXPECT_TRUE(connection.waitClosed(patience));
}

// ---- Time limits -----------------------------------------------------------------------------
// The limits run on the test's clock. Time moves only once the test knows the server has seen
// what it sent (its timekeeper sleeping until the limit, or every byte read).

TEST_F(HttpServerTest, ReadHeaderTimeoutRunsFromAcceptAndFromTheFirstByte) {
  start([](Request&) { return textOk("ok"); }, ServerOptions{.readHeaderTimeout = 150ms, .clock = &clock_});

  auto silent = connect();
  // The timekeeper sleeping until this moment proves that the server has accepted the connection.
  // Moving the clock earlier could let the limit start after the jump.
  ASSERT_TRUE(clock_.waitForSleepUntil(clock_.now() + 150ms)) << "accepting starts the limit";
  clock_.advance(150ms);
  EXPECT_TRUE(silent.waitClosed(patience));

  // With no idle or read limit, a kept-alive connection waits freely for its next request, whose
  // limit starts with its first byte.
  auto kept = connect();
  ASSERT_TRUE(kept.send(getRequest("/")));
  ASSERT_TRUE(kept.readResponse());
  clock_.advance(1h);
  // The head lacks its final blank line, so the request has begun but is not complete.
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  ASSERT_TRUE(clock_.waitForSleepUntil(clock_.now() + 150ms));
  // One millisecond short of the limit: the blank line sent next must still be in time.
  clock_.advance(149ms);
  ASSERT_TRUE(kept.send("\r\n"));
  ASSERT_TRUE(kept.readResponse()) << "answered within its limit";

  clock_.advance(1h);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(clock_.waitForSleepUntil(clock_.now() + 150ms));
  // The same wait taken to the full 150ms, with the head unfinished, ends the connection.
  clock_.advance(150ms);
  EXPECT_TRUE(kept.waitClosed(patience));
}

TEST_F(HttpServerTest, IdleTimeoutClosesAKeptAliveConnection) {
  struct Case {
    std::string name;
    ServerOptions options;
  };
  const std::vector<Case> cases = {
      {"idle limit", ServerOptions{.idleTimeout = 150ms, .clock = &clock_}},
      {"read limit when there is no idle limit", ServerOptions{.readTimeout = 150ms, .clock = &clock_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([](Request&) { return textOk("ok"); }, c.options);
    auto connection = connect();
    // The manual clock stands still until it is advanced, so this is also the moment at which the
    // first answer is written.
    const auto answered = clock_.now();
    ASSERT_TRUE(connection.send(getRequest("/")));
    ASSERT_TRUE(connection.readResponse());
    ASSERT_TRUE(clock_.waitForSleepUntil(answered + 150ms));
    // A request within the limit is served, and the limit starts again after it.
    clock_.advance(50ms);
    ASSERT_TRUE(connection.send(getRequest("/")));
    ASSERT_TRUE(connection.readResponse());
    // The clock is now 150ms past the start, where the first limit would have fallen.
    clock_.advance(100ms);
    // From when the server has written the second answer, a moment the test knows only roughly.
    const auto second = clock_.waitForSleepAfter(answered + 150ms);
    ASSERT_TRUE(second) << "the first limit passed and the second holds";
    // Moves exactly as far as the time still left, whichever limit was found.
    clock_.advance(*second - clock_.now());
    EXPECT_TRUE(connection.waitClosed(patience));
    // The next case starts its own server on the same clock, which is not set back; that is why
    // the times are measured from now().
    server_->close();
  }
}

TEST_F(HttpServerTest, ReadTimeoutCoversTheBody) {
  start([](Request&) { return textOk("ok"); }, ServerOptions{.readTimeout = 150ms, .clock = &clock_});
  auto connection = connect();
  const auto begun = clock_.now();
  // Two of the ten promised bytes arrive, so the server keeps waiting for the body.
  ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  ASSERT_TRUE(clock_.waitForSleepUntil(begun + 150ms));
  clock_.advance(100ms);
  ASSERT_TRUE(connection.send("cd"));  // progress does not move the request's own limit
  // The server must have read the new bytes before time moves, or the test would not show that
  // progress leaves the limit alone.
  ASSERT_TRUE(connection.waitTaken());
  // 100ms and 50ms make the 150ms counted from the start of the request.
  clock_.advance(50ms);
  EXPECT_TRUE(connection.waitClosed(patience));
}

TEST_F(HttpServerTest, AStalledBodyTimesOut) {
  // Same traffic as in the test above, but with a limit on the pause between body bytes and not on
  // the whole request.
  start([](Request&) { return textOk("ok"); }, ServerOptions{.bodyStallTimeout = 150ms, .clock = &clock_});
  auto connection = connect();
  const auto begun = clock_.now();
  ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  ASSERT_TRUE(clock_.waitForSleepUntil(begun + 150ms));
  clock_.advance(100ms);
  ASSERT_TRUE(connection.send("cd"));  // progress: the stall starts again
  ASSERT_TRUE(connection.waitTaken());
  clock_.advance(50ms);
  // The bytes read at 100ms move the limit to 250ms, or to as much as 300ms if the server notes
  // the time after the last advance. The test asks for the actual moment because it cannot know
  // which.
  const auto restarted = clock_.waitForSleepAfter(begun + 150ms);
  ASSERT_TRUE(restarted) << "the connection outlived the first limit";
  clock_.advance(*restarted - clock_.now());
  EXPECT_TRUE(connection.waitClosed(patience));
}

TEST_F(HttpServerTest, WriteTimeoutClosesAConnectionWhoseAnswerIsLate) {
  start(
      [&](Request& request) {
        cancelled_ = request.context.waitFor(patience);
        finished_.raise();
        return textOk("late");
      },
      ServerOptions{.writeTimeout = 150ms, .clock = &clock_});
  auto connection = connect();
  const auto begun = clock_.now();
  ASSERT_TRUE(connection.send(getRequest("/")));
  // The limit is already running while the handler works, before there is anything to write.
  ASSERT_TRUE(clock_.waitForSleepUntil(begun + 150ms));
  clock_.advance(150ms);
  EXPECT_TRUE(connection.waitClosed(patience));
  ASSERT_TRUE(finished_.waitFor(patience));
  // Running out of time cancels the context too, so a handler that watches it can stop early.
  EXPECT_TRUE(cancelled_);
}

// ---- Listening -------------------------------------------------------------------------------

TEST(HttpServerListen, ServesOnANumericIpv4AddressOnly) {
  const auto ok = [](Request&) { return Response{}; };
  auto server = Server::listen("127.0.0.1", 0, {}, ok);
  ASSERT_TRUE(server) << server.error().text;
  const auto address = (*server)->address();
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
  EXPECT_GT(port, 0);
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(keln::testing::exchange(address, getRequest("/")).value().status, 200);

  // The first server still holds this port, so a second one must fail, and its error has to name
  // the step that did.
  const auto taken = Server::listen("127.0.0.1", port, {}, ok);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text.find("bind"), std::string::npos) << taken.error().text;

  // A host name, an IPv6 address and an empty name are all refused; nothing is looked up or
  // replaced by a default.
  for (const auto* name : {"localhost", "::1", ""}) {
    EXPECT_FALSE(Server::listen(name, 0, {}, ok)) << name;
  }
}

// A TLS exchange with a certificate made at test time is in tests/tools/dev_service, beside
// the development authority that makes it.
TEST(HttpServerListen, RefusesATlsConfigurationItCannotUse) {
  const auto ok = [](Request&) { return Response{}; };
  ServerOptions options;
  options.tls = TlsConfig{"not a certificate", "not a key"};
  // Unusable key material must fail here, when listening starts, and not at the first connection.
  const auto server = Server::listen("127.0.0.1", 0, options, ok);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().text.find("tls"), std::string::npos) << server.error().text;
}

}  // namespace
}  // namespace keln::http
