#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "tests/core/http/loopback_listener.h"

namespace keln::testing {

// An HTTPS endpoint on 127.0.0.1 whose certificate (for 127.0.0.1 and localhost) is signed by
// a certificate authority made up for this run only. Every request gets 200 with body "ok".
class TlsEndpoint {
 public:
  static keln::Result<std::unique_ptr<TlsEndpoint>> start();
  ~TlsEndpoint();

  std::string address() const { return listener_->address(); }
  // The authority's certificate in PEM form, for a client to trust.
  const std::string& authorityPem() const { return authorityPem_; }

  struct State;
  TlsEndpoint(std::unique_ptr<State> state, std::string authorityPem);

 private:
  std::unique_ptr<State> state_;
  std::string authorityPem_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace keln::testing
