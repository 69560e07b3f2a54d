#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "tests/tunnel/network_lab.h"

struct DBusConnection;

namespace keln::tunnel::testing {

// A private system bus (a dbus-daemon of the test's, run in `ns`) on which the test owns
// logind's name, so that it can announce sleep and resume as logind does. A program started
// with DBUS_SYSTEM_BUS_ADDRESS set to address() takes it for the system bus.
class FakeLogind {
 public:
  static Result<std::unique_ptr<FakeLogind>> start(const NetworkNamespace& ns, const std::filesystem::path& dir);
  ~FakeLogind();
  std::string address() const { return "unix:path=" + (dir_ / "system_bus_socket").string(); }
  // PrepareForSleep(true) before sleep, PrepareForSleep(false) at resume.
  Status prepareForSleep(bool sleeping);

 private:
  FakeLogind() = default;
  std::filesystem::path dir_;
  std::unique_ptr<NamespacedProcess> bus_;
  DBusConnection* connection_ = nullptr;
};

}  // namespace keln::tunnel::testing
