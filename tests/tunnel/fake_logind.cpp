/*
 * Runs a dbus-daemon in a network namespace and owns logind's name on it, so that a test can
 * broadcast sleep and resume signals. Starting writes the bus configuration, launches the daemon,
 * waits for its socket, then connects and claims the name. The test process itself connects
 * through the socket's path, which a network namespace does not confine.
 */
#include "tests/tunnel/fake_logind.h"

#include <dbus/dbus.h>

#include <fstream>

namespace keln::tunnel::testing {
namespace {

// Every message type both ways: the test's bus guards nothing.
const std::string allowAll = [] {
  std::string rules;
  for (const auto* type : {"method_call", "method_return", "error", "signal"}) {
    rules += std::string("<allow send_type=\"") + type + "\"/><allow receive_type=\"" + type + "\"/>";
  }
  return rules;
}();

}  // namespace

Result<std::unique_ptr<FakeLogind>> FakeLogind::start(const NetworkNamespace& ns, const std::filesystem::path& dir) {
  std::unique_ptr<FakeLogind> logind(new FakeLogind());
  logind->dir_ = dir;
  const auto config = dir / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>"
                        << logind->address()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow own=\"*\"/>"
                        << allowAll << "</policy></busconfig>\n";
  auto bus = NamespacedProcess::start(ns, {"dbus-daemon", "--nofork", "--config-file=" + config.string()});
  if (!bus) return errorOf(bus);
  logind->bus_ = std::move(*bus);
  if (!eventually([&] { return std::filesystem::exists(dir / "system_bus_socket"); })) {
    return fail("the test's system bus did not start");
  }
  DBusError error;
  dbus_error_init(&error);
  // A private connection may be closed by its owner, as the destructor does; libdbus forbids
  // closing a shared one.
  logind->connection_ = dbus_connection_open_private(logind->address().c_str(), &error);
  // The order matters: a connection opened by address must register with the bus before it can
  // request a name.
  const bool owned = logind->connection_ && dbus_bus_register(logind->connection_, &error) &&
                     dbus_bus_request_name(logind->connection_, "org.freedesktop.login1", 0, &error) ==
                         DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  if (!owned) {
    // Another owner of the name is a reply, not a D-Bus error, so the message can be null here.
    const std::string reason = error.message ? error.message : "cannot own logind's name";
    dbus_error_free(&error);
    return fail(reason);
  }
  return logind;
}

FakeLogind::~FakeLogind() {
  if (connection_) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  bus_.reset();
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(dir_ / "bus.conf", ec);
}

Status FakeLogind::prepareForSleep(bool sleeping) {
  DBusMessage* signal =
      dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
  // libdbus reads a boolean argument as a 32-bit dbus_bool_t, so the address of a C++ bool would
  // not do.
  dbus_bool_t value = sleeping;
  const bool sent = signal && dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID) &&
                    dbus_connection_send(connection_, signal, nullptr);
  // Sending takes its own reference, so this one is dropped whether or not the send succeeded.
  if (signal) dbus_message_unref(signal);
  if (!sent) return fail("cannot send PrepareForSleep");
  // Sending only queues the signal; flushing blocks until it is written out.
  dbus_connection_flush(connection_);
  return {};
}

}  // namespace keln::tunnel::testing
