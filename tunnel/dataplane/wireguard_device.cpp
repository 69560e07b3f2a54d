/*
 * Creates a WireGuard interface and drives it in one of two ways behind WireGuardDevice: the
 * kernel's device through the `ip` and `wg` tools, or a wireguard-go child process over its
 * socket. createWireGuardDevice picks one. awaitReady must succeed before configure, as a new
 * child has no socket yet, and greet comes after configure, whose peers it addresses.
 * uapiSetRequest and parseUapiStatistics write and read the socket's text format for the
 * user-space device, while the kernel one handles wg's formats itself. Either object owns its
 * interface until close, which the destructor also calls.
 */
#include "tunnel/dataplane/wireguard_device.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "tunnel/dataplane/process.h"
#include "tunnel/dataplane/uapi_client.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr auto deviceStartLimit = 5s;
// wireguard-go opens its socket some milliseconds after it starts; a connect attempt is cheap.
constexpr auto socketPollGap = 2ms;
// Any keepalive switched on sends one at once; it is switched off again right after.
constexpr int greetingKeepalive = 25;

// Takes digits only, and the whole text: "42" gives 42, while "", "-1", "42x" and numbers beyond
// 64 bits give none.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void removeLink(const std::string& name) { (void)runProgram({"ip", "link", "del", "dev", name}); }

// wireguard-go, configured over its socket.
class UserSpaceDevice : public WireGuardDevice {
 public:
  // The socket path is built from name_, not from the parameter, which has been moved from by
  // then. name_ must stay declared before uapi_, since members are initialised in order of
  // declaration.
  UserSpaceDevice(std::string name, ChildProcess process)
      : name_(std::move(name)), process_(std::move(process)), uapi_("/var/run/wireguard/" + name_ + ".sock") {}
  ~UserSpaceDevice() override { close(); }

  const std::string& name() const override { return name_; }
  Status configure(const DeviceSettings& settings) override {
    auto request = uapiSetRequest(settings);
    auto done = uapi_.set(request);
    // The text holds the private key in hex. Unlike a plain memset just before release,
    // explicit_bzero is not optimised away.
    explicit_bzero(request.data(), request.size());
    return done;
  }
  Status greet(const WireGuardConfig& config) override {
    if (std::ranges::all_of(config.peers, [](const PeerSection& peer) { return peer.persistentKeepalive.has_value(); }))
      return {};
    // One request for all peers per round, first with 25 seconds and then with 0, which switches
    // the keepalive off. Peers with a keepalive of their own are skipped, or the second round
    // would switch theirs off as well. update_only keeps a peer the device does not know from
    // being created.
    for (const auto seconds : {greetingKeepalive, 0}) {
      std::string request = "set=1\n";
      for (const auto& peer : config.peers) {
        if (peer.persistentKeepalive) continue;
        request += "public_key=" + peer.publicKey.hex() +
                   "\nupdate_only=true\npersistent_keepalive_interval=" + std::to_string(seconds) + "\n";
      }
      if (auto done = uapi_.set(request + "\n"); !done) return done;
    }
    return {};
  }
  Result<DeviceStatistics> statistics() const override {
    auto answer = uapi_.get();
    if (!answer) return errorOf(answer);
    // Only numbers are taken out of the answer, so it can be overwritten before the return; a get
    // answer includes the private key.
    auto statistics = parseUapiStatistics(*answer);
    explicit_bzero(answer->data(), answer->size());
    return statistics;
  }
  int exitFd() const override { return process_.exitFd(); }
  void close() override {
    // Only once: a later call must not remove an interface of the same name made meanwhile.
    if (std::exchange(closed_, true)) return;
    // Ended first, it removes its interface itself; the link is removed after in case it did not.
    process_.terminate();
    if (if_nametoindex(name_.c_str()) != 0) removeLink(name_);
  }

  Status awaitReady() const override {
    const auto deadline = std::chrono::steady_clock::now() + deviceStartLimit;
    while (!uapi_.reachable()) {
      // A child that dies early is reported in the next round instead of after the full limit.
      if (!process_.running()) return fail("wireguard-go ended before it was ready");
      if (std::chrono::steady_clock::now() > deadline) return fail("wireguard-go did not open its socket within 5 s");
      std::this_thread::sleep_for(socketPollGap);
    }
    return {};
  }

 private:
  std::string name_;
  ChildProcess process_;
  UapiClient uapi_;
  bool closed_ = false;
};

// The kernel's WireGuard, configured with the wg tool; keys pass on its standard input only.
class KernelDevice : public WireGuardDevice {
 public:
  explicit KernelDevice(std::string name) : name_(std::move(name)) {}
  ~KernelDevice() override { close(); }

  const std::string& name() const override { return name_; }
  Status configure(const DeviceSettings& settings) override {
    std::string text = "[Interface]\nPrivateKey = " + settings.config.interface.privateKey.base64() +
                       "\nFwMark = " + std::to_string(settings.firewallMark) + "\n";
    for (std::size_t i = 0; i < settings.config.peers.size(); ++i) {
      const auto& peer = settings.config.peers[i];
      text += "[Peer]\nPublicKey = " + peer.publicKey.base64() + "\n";
      if (peer.presharedKey) text += "PresharedKey = " + peer.presharedKey->base64() + "\n";
      // Endpoints are matched to peers by position: both lists must have the same order, and at()
      // throws when there are fewer endpoints than peers.
      text += "Endpoint = " + settings.endpoints.at(i).text() + "\n";
      for (const auto& prefix : peer.allowedIps) text += "AllowedIPs = " + prefix.text() + "\n";
      if (peer.persistentKeepalive) text += "PersistentKeepalive = " + std::to_string(*peer.persistentKeepalive) + "\n";
    }
    auto done = runChecked({"wg", "setconf", name_, "/dev/stdin"}, text);
    explicit_bzero(text.data(), text.size());
    return done;
  }
  Status greet(const WireGuardConfig& config) override {
    for (const auto& peer : config.peers) {
      if (peer.persistentKeepalive) continue;
      for (const auto* seconds : {"25", "off"}) {
        if (auto done =
                runChecked({"wg", "set", name_, "peer", peer.publicKey.base64(), "persistent-keepalive", seconds});
            !done) {
          return done;
        }
      }
    }
    return {};
  }
  Result<DeviceStatistics> statistics() const override {
    // Two reads within the second a statistics answer may take.
    auto transfer = runProgram({"wg", "show", name_, "transfer"}, {}, 400ms);
    auto handshakes = runProgram({"wg", "show", name_, "latest-handshakes"}, {}, 400ms);
    if (!transfer || !handshakes || transfer->exitCode != 0 || handshakes->exitCode != 0) {
      return fail("cannot read the WireGuard device's statistics");
    }
    DeviceStatistics statistics;
    // A transfer line is key, received, sent; a latest-handshakes line is key, Unix seconds, split
    // by tabs. Received counts of 100 and 5 from two peers add up to 105, while of their handshake
    // times only the later is kept. A time of 0 means no handshake yet and is passed over; a
    // number that does not parse counts as 0.
    for (const auto& [text, isTransfer] : {std::pair{transfer->output, true}, std::pair{handshakes->output, false}}) {
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        if (first == std::string_view::npos) continue;
        if (isTransfer && second != std::string_view::npos) {
          statistics.rxBytes += parseUnsigned(line.substr(first + 1, second - first - 1)).value_or(0);
          statistics.txBytes += parseUnsigned(line.substr(second + 1)).value_or(0);
        } else if (!isTransfer) {
          const auto seconds = parseUnsigned(line.substr(first + 1)).value_or(0);
          if (seconds > 0 && static_cast<std::int64_t>(seconds) > statistics.latestHandshake.unixSeconds) {
            statistics.latestHandshake = Time{static_cast<std::int64_t>(seconds), 0, 0};
          }
        }
      }
    }
    return statistics;
  }
  // Nothing to wait for: createWireGuardDevice has already added the link, and no child process
  // stands behind it, so exitFd has no descriptor to give.
  Status awaitReady() const override { return {}; }
  int exitFd() const override { return -1; }
  void close() override {
    if (!std::exchange(closed_, true)) removeLink(name_);
  }

 private:
  std::string name_;
  bool closed_ = false;
};

}  // namespace

std::string uapiSetRequest(const DeviceSettings& settings) {
  // Device fields come before the first public_key, since that line opens a peer and the lines
  // after it belong to that peer. replace_peers drops the peers of an earlier configuration.
  std::string request = "set=1\nprivate_key=" + settings.config.interface.privateKey.hex() +
                        "\nfwmark=" + std::to_string(settings.firewallMark) + "\nreplace_peers=true\n";
  for (std::size_t i = 0; i < settings.config.peers.size(); ++i) {
    const auto& peer = settings.config.peers[i];
    request += "public_key=" + peer.publicKey.hex() + "\n";
    if (peer.presharedKey) request += "preshared_key=" + peer.presharedKey->hex() + "\n";
    request += "endpoint=" + settings.endpoints.at(i).text() + "\n";
    request += "replace_allowed_ips=true\n";
    for (const auto& prefix : peer.allowedIps) request += "allowed_ip=" + prefix.text() + "\n";
    // Last, so that the device greets the peer at once with everything else in place.
    if (peer.persistentKeepalive)
      request += "persistent_keepalive_interval=" + std::to_string(*peer.persistentKeepalive) + "\n";
  }
  request += "\n";
  return request;
}

Result<DeviceStatistics> parseUapiStatistics(std::string_view answer) {
  DeviceStatistics statistics;
  // Carries the seconds from their line to the nanoseconds line after it: 100 and then 5 make
  // 100.000000005. A peer without a handshake sends 0 seconds, which resets this, so its
  // nanoseconds are not joined to the previous peer's seconds.
  std::int64_t seconds = 0;
  while (!answer.empty()) {
    const auto line = answer.substr(0, answer.find('\n'));
    answer.remove_prefix(std::min(answer.size(), line.size() + 1));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("the WireGuard device sent a line without =");
    const auto key = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    const bool counted =
        key == "rx_bytes" || key == "tx_bytes" || key == "last_handshake_time_sec" || key == "last_handshake_time_nsec";
    if (!counted) continue;
    const auto number = parseUnsigned(value);
    if (!number) return fail("the WireGuard device sent a bad " + std::string(key));
    if (key == "rx_bytes") statistics.rxBytes += *number;
    if (key == "tx_bytes") statistics.txBytes += *number;
    if (key == "last_handshake_time_sec") seconds = static_cast<std::int64_t>(*number);
    // The nanoseconds close each peer's handshake time: keep the latest of all peers.
    if (key == "last_handshake_time_nsec" && seconds > 0) {
      const Time handshake{seconds, static_cast<std::int32_t>(*number % 1000000000), 0};
      if (statistics.latestHandshake.isZero() || handshake > statistics.latestHandshake)
        statistics.latestHandshake = handshake;
    }
  }
  return statistics;
}

Result<std::unique_ptr<WireGuardDevice>> createWireGuardDevice(const std::string& name, DeviceKind kind) {
  if (kind == DeviceKind::Automatic) {
    // Any failure here, such as a kernel without WireGuard or a name already taken, leads on to
    // wireguard-go. On success the link exists, and KernelDevice removes it on close.
    auto added = runProgram({"ip", "link", "add", "dev", name, "type", "wireguard"});
    if (added && added->exitCode == 0) return std::make_unique<KernelDevice>(name);
  }
  // -f keeps wireguard-go in the foreground, so the child held here is the device itself and
  // exitFd tells of its end. It may still be starting when this function returns.
  auto process = ChildProcess::spawn({"wireguard-go", "-f", name}, {"LOG_LEVEL=error"});
  if (!process) return errorOf(process);
  return std::make_unique<UserSpaceDevice>(name, std::move(*process));
}

}  // namespace keln::tunnel
