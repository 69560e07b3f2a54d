#include "core/app/idle_connections.h"

#include "core/i18n/i18n.h"

namespace keln {

// Does nothing unless the client reports the macOS platform.
void dropIdleConnections(Client& client) {
  if (client.desktop().Platform == i18n::macPlatform) client.HTTP().closeIdleConnections();
}

}  // namespace keln
