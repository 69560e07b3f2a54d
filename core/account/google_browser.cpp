// Google sign-in through the system browser, from the client's side.
#include "core/account/client.h"
#include "core/account/google_flow.h"

namespace keln {

Status Client::GoogleBrowser(const Context& context, const std::function<Status(std::string_view url)>& open) {
  const auto attempt = context.withTimeout(google_.limits.deadline);
  auto flow = newGoogleFlow(
      attempt, Language(),
      [this](const Context& flowContext, std::string_view idToken) { return AuthenticateGoogle(flowContext, idToken); },
      google_);
  if (!flow) return errorOf(flow);
  // The attempt ends here whatever happens: listener closed, its context released.
  struct Ending {
    GoogleFlow& flow;
    Context attempt;
    ~Ending() {
      flow.close();
      attempt.cancel();
    }
  } ending{**flow, attempt};
  if (auto opened = open((*flow)->browserURL()); !opened) return opened;
  return (*flow)->wait();
}

}  // namespace keln
