/*
 * Runs the service binary as a child, blocks until its first output line reports that it is ready,
 * then lets a test drive it through one-shot HTTP requests to a loopback control port. The object
 * owns the child's pid: start creates it before waiting for that line, so a child that never gets
 * ready is ended by the destructor on the error return. Both ports are fixed at build time, so two
 * running instances would compete for them.
 */
#include "tests/e2e/dev_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "keln/dev_ports.h"
#include "tests/support/raw_http.h"

namespace keln::testing {
namespace {

const std::string controlAddress = "127.0.0.1:" + std::to_string(build::devServiceControlPort);

// The first line the child writes, within `timeout`.
keln::Result<std::string> firstLine(int fd, int timeoutMs) {
  std::string line;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The timeout starts again for each byte, so it bounds the silence between bytes rather than
    // the whole line.
    if (::poll(&ready, 1, timeoutMs) <= 0) return fail("keln-dev-service did not get ready");
    char c = 0;
    if (::read(fd, &c, 1) != 1) return fail("keln-dev-service ended before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

keln::Result<std::unique_ptr<DevService>> DevService::start(const std::vector<std::string>& extra) {
  int output[2];
  // O_CLOEXEC drops both original descriptors at exec; the copy dup2 puts on stdout lacks the flag
  // and survives.
  if (::pipe2(output, O_CLOEXEC) != 0) return fail("pipe");
  std::vector<std::string> argv = {KELN_DEV_SERVICE_PATH,
                                   "--port",
                                   std::to_string(build::devServicePort),
                                   "--control-port",
                                   std::to_string(build::devServiceControlPort),
                                   "--data-dir",
                                   KELN_DEV_DATA_DIR};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> pointers;
  // The pointers borrow argv's strings, so argv must stay unchanged from here until exec.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output[1], 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(output[1]);
  // With the parent's write end closed, a child that exits early gives firstLine end of file
  // instead of a 20 second wait.
  auto service = std::make_unique<DevService>(pid);
  auto line = firstLine(output[0], 20000);
  ::close(output[0]);
  if (!line) return std::unexpected(line.error());
  if (!line->starts_with("ready")) return fail("keln-dev-service said " + *line);
  return service;
}

DevService::~DevService() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

keln::Result<nlohmann::json> DevService::control(const std::string& method, const std::string& path,
                                                 const nlohmann::json& body) const {
  // A JSON string goes out as its raw text, without quotes, which lets a caller send bytes that
  // are not valid JSON. Null sends an empty body with Content-Length 0.
  const std::string bytes = body.is_string() ? body.get<std::string>() : body.is_null() ? "" : body.dump();
  auto response = testing::exchange(
      controlAddress, method + " " + path + " HTTP/1.1\r\nHost: " + controlAddress +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bytes.size()) +
                          "\r\nConnection: close\r\n\r\n" + bytes);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return fail(method + " " + path + ": " + std::to_string(response->status) + " " + response->body);
  }
  auto decoded = nlohmann::json::parse(response->body, nullptr, false);
  if (decoded.is_discarded()) return fail(method + " " + path + ": not JSON: " + response->body);
  return decoded;
}

nlohmann::json DevService::must(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  auto answer = control(method, path, body);
  // EXPECT_TRUE records the failure but does not return, so the caller carries on with a null
  // value.
  EXPECT_TRUE(answer) << answer.error().text;
  return answer ? *answer : nlohmann::json();
}

}  // namespace keln::testing
