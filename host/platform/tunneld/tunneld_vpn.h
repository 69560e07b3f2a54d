#pragma once

#include <memory>

#include "host/platform/tunneld/tunneld_extension_activator.h"
#include "host/platform/tunneld/tunneld_link.h"
#include "host/platform/tunneld/tunneld_manager_store.h"

namespace keln::host {

// The VPN facilities of the platform over keln-tunneld, sharing one link. Its callbacks run on
// `queue`, which must not run after it has gone.
struct TunneldVpn {
  TunneldVpn(MainQueue& queue, TunneldOptions options)
      : link(std::make_shared<TunneldLink>(std::move(options))), activator(queue, link), managers(link) {}

  std::shared_ptr<TunneldLink> link;
  TunneldExtensionActivator activator;
  TunneldManagerStore managers;
};

}  // namespace keln::host
