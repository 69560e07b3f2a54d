#pragma once

#include "host/platform/workspace.h"

namespace keln::host {

// Opens URLs with the user's default handler through GIO; never through a shell. A refusal is
// logged with GIO's domain and code.
class GioWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override;
};

}  // namespace keln::host
