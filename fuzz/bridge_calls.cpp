// One call of the core over the bridge and the host's answer lines to it: pairing by identifier,
// the end of the channel, and each call's decoding of its result. The first byte chooses the
// call; the rest is what the host writes once the request has reached it.
#include <unistd.h>

#include <cstdlib>

#include "core/base/thread.h"
#include "core/bridge/bridge.h"
#include "core/bridge/native.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace keln::bridge;

// Reads the request line, then writes the answer bytes and ends the channel.
void playHost(int requests, int answers, std::string_view bytes) {
  char c = 0;
  while (::read(requests, &c, 1) == 1 && c != '\n') {
  }
  if (!bytes.empty() && ::write(answers, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  ::close(answers);
}

void call(std::uint8_t which, Bridge& bridge) {
  Native native(bridge, {"en"});
  BridgeStore store(bridge);
  switch (which % 4) {
    case 0: native.Status(); break;
    case 1: store.Load(); break;
    case 2: requestLanguages(bridge); break;
    default: native.Connect("[Interface]", "nl-ams", true, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The answers fit in the pipe, so the host never waits for the reader.
  if (size > 60000) return 0;
  keln::fuzz::Input input(data, size);
  const auto which = input.byte();
  int toHost[2], toCore[2];
  if (::pipe(toHost) != 0 || ::pipe(toCore) != 0) std::abort();
  {
    Bridge bridge({.inputFd = toCore[0], .outputFd = toHost[1], .maxLineBytes = 8192});
    keln::Thread host([&] { playHost(toHost[0], toCore[1], input.rest()); });
    call(which, bridge);
    host.join();
  }
  for (int fd : {toHost[0], toHost[1], toCore[0]}) ::close(fd);
  return 0;
}
