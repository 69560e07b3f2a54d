#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/platform/tunnel_manager_store.h"
#include "host/platform/tunneld/tunneld_link.h"
#include "host/platform/tunneld/tunneld_session.h"
#include "tunnel/protocol/manager_record.h"

namespace keln::host {

// The saved configurations kept by keln-tunneld: loadAll, save and load requests over the link,
// completed on its worker thread. Each configuration it hands out has its status read first, so
// its connection answers at once.
class TunneldManagerStore final : public TunnelManagerStore {
 public:
  explicit TunneldManagerStore(std::shared_ptr<TunneldLink> link) : link_(std::move(link)) {}

  void loadAll(CompletionHandler<SystemResult<std::vector<TunnelManager>>> done) override;
  void save(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) override;
  void reload(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) override;
  std::shared_ptr<TunnelConnection> connection(const TunnelManager& manager) override;

 private:
  std::shared_ptr<TunneldLink> link_;
  std::map<std::string, std::shared_ptr<TunneldSession>> sessions_;  // main thread
};

// The platform's value and the helper's record of a saved configuration. A protocol the helper
// does not run (not a tunnel provider) has no record.
SystemResult<tunnel::TunnelManagerRecord> managerRecord(const TunnelManager& manager);
TunnelManager managerValue(const tunnel::TunnelManagerRecord& record);

}  // namespace keln::host
