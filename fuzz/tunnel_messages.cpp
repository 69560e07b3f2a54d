// keln-tunneld's socket lines: cut by the bounded line channel, then each read as a request the
// way the daemon reads it, as an answer or event the way its client reads it, and the saved
// configuration record inside both.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tunnel/protocol/line_channel.h"
#include "tunnel/protocol/manager_record.h"
#include "tunnel/protocol/messages.h"
#include "tunnel/protocol/strict_json.h"

namespace {

using namespace keln::tunnel;

void readManagerIn(const nlohmann::json& object) {
  if (!object.is_object()) return;
  if (const auto manager = object.find("manager"); manager != object.end()) readManager(*manager);
}

void decodeLine(std::string_view line) {
  if (const auto request = decodeRequest(line)) {
    readManagerIn(request->params);
  } else {
    encodeError(request.error());
  }
  if (const auto received = decodeServerLine(line)) {
    if (const auto* answer = std::get_if<Answer>(&*received); answer && answer->result) {
      readSessionState(*answer->result);
      readManagerIn(*answer->result);
    }
  }
  if (const auto value = decodeStrictJson(line)) readManager(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket's buffer holds the whole input, so reading never waits.
  if (size > 60000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(fds[1], SHUT_WR);
  LineChannel channel(fds[0], 8192);
  std::string line;
  while (true) {
    const auto outcome = channel.readLine(line, std::chrono::milliseconds(1000));
    if (!outcome || *outcome != LineChannel::ReadOutcome::Line) break;
    decodeLine(line);
  }
  ::close(fds[1]);
  return 0;
}
