/*
 * Turns two outside sources of events, rtnetlink and logind's sleep signal, into descriptors for a
 * caller's poll loop. Each monitor is made by its open, waited on through fd, and emptied by
 * drain, which does not block and sums up what arrived in a News value. NetworkMonitor keeps
 * nothing between drains, while the bus monitor carries its last known sleep state from one to the
 * next.
 */
#include "tunnel/dataplane/network_monitor.h"

#include <dbus/dbus.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {

Result<NetworkMonitor> NetworkMonitor::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return systemError("netlink socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Joining these multicast groups is what makes the kernel send news here; without them the
  // socket would stay silent.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Taken before close, which may overwrite errno.
    const auto error = systemError("netlink bind");
    ::close(fd);
    return error;
  }
  return NetworkMonitor(fd);
}

NetworkMonitor::~NetworkMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

NetworkMonitor::News NetworkMonitor::drain() {
  News news;
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buffer[16384];
  // Bounded: a storm of news is read a batch at a time, the rest on the next wake-up.
  for (int batch = 0; batch < 64; ++batch) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel dropped messages because the receive buffer was full. What they said is lost, so
    // only the general flag can be set, and reading goes on with what is still queued.
    if (n < 0 && errno == ENOBUFS) {
      news.any = true;
      continue;
    }
    if (n <= 0) break;
    news.any = true;
    auto length = static_cast<unsigned>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
      constexpr unsigned upOrDown = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
      // ifi_change is the mask of flags that changed, so a link message about something else, such
      // as a new MTU, sets any but does not list the link.
      if (header->nlmsg_type == RTM_DELLINK || (link->ifi_change & upOrDown) != 0) news.links.insert(link->ifi_index);
    }
  }
  return news;
}

namespace {

constexpr const char* loginInterface = "org.freedesktop.login1.Manager";

class BusSleepMonitor : public SleepMonitor {
 public:
  BusSleepMonitor(DBusConnection* connection, int fd) : connection_(connection), fd_(fd) {}
  ~BusSleepMonitor() override {
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  int fd() const override { return fd_; }
  News drain() override {
    dbus_connection_read_write(connection_, 0);
    // Popped until empty: messages already read into libdbus's queue no longer make the descriptor
    // readable, so one left here would wait for unrelated traffic.
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
      dbus_bool_t sleeping = false;
      if (dbus_message_is_signal(message, loginInterface, "PrepareForSleep") &&
          dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
        // Sticky within a drain: a resume followed by a new sleep announcement reports both
        // resumed and asleep.
        if (!sleeping) news_.resumed = true;
        news_.asleep = sleeping;
      }
      dbus_message_unref(message);
    }
    // Hands out the news and clears resumed, but keeps asleep, so a drain without signals still
    // reports a sleep in progress.
    return std::exchange(news_, News{false, news_.asleep});
  }

 private:
  DBusConnection* connection_;
  int fd_;
  News news_;
};

}  // namespace

Result<std::unique_ptr<SleepMonitor>> SleepMonitor::open() {
  DBusError error;
  dbus_error_init(&error);
  // A private connection: nothing else in the process shares it, and it closes with the monitor.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!connection) {
    const std::string reason = error.message ? error.message : "the system bus cannot be reached";
    dbus_error_free(&error);
    return fail(reason);
  }
  // A bus connection by default ends the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection, false);
  // Only logind's own signals: the bus vouches for the sender's name.
  dbus_bus_add_match(connection,
                     "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
                     "member='PrepareForSleep',path='/org/freedesktop/login1'",
                     &error);
  // Passing an error to the match call makes it wait for the bus's reply, so a refused match shows
  // up in the check below.
  int fd = -1;
  if (dbus_error_is_set(&error) || !dbus_connection_get_unix_fd(connection, &fd)) {
    const std::string reason = error.message ? error.message : "no descriptor for the system bus";
    dbus_error_free(&error);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return fail(reason);
  }
  return std::make_unique<BusSleepMonitor>(connection, fd);
}

}  // namespace keln::tunnel
