/*
 * Compares the exact text that stateJson and writeTunnelStatus produce, so member order, escaping
 * and number format count as well as the values. One state with little set fixes the full shape
 * and the defaults, and a filled one covers optional members and special values. The tunnel part
 * of the first is built with writeTunnelStatus itself, whose own layout the last test spells out.
 */
#include "core/app/state.h"
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include "core/account/desktop.h"
#include "core/app/views.h"

namespace keln {
namespace {

std::string tunnelJson(const TunnelStatus& tunnel) {
  JsonWriter out;
  writeTunnelStatus(out, tunnel);
  return out.take();
}

State initialState() {
  // Only these three members are set; everything else stays at the defaults of State, which the
  // first test thereby pins down.
  State state;
  state.Platform = serviceDesktop().Platform;
  state.Version = serviceDesktop().Version;
  state.Language = "en";
  return state;
}

TEST(StateJson, InitialStateHasEveryMemberInOrderWithEmptyListsAndViews) {
  const State state = initialState();
  // No analytics member appears because no view is set, while empty lists and objects are still
  // written. A zero time is written as the first moment of year 1.
  EXPECT_EQ(stateJson(state),
            R"({"platform":"macos_wireguard","version":"0.1.2","language":"en","authenticated":false,"email":"",)"
            R"("preferences":{"location":"","favorites":[],"autoConnect":false,"autoReconnect":true,)"
            R"("startWithWindows":false,"minimizeToTray":true,"killSwitch":true,"language":"system",)"
            R"("analyticsEnabled":false},"locations":[],"quota":{},"billing":{},"session":{},"tunnel":)" +
                tunnelJson(state.Tunnel) +
                R"(,"status":"disconnected","busy":false,"operation":"","error":"","notice":"",)"
                R"("lastSync":"0001-01-01T00:00:00Z"})");
}

TEST(StateJson, FilledStateWritesLocationsAnalyticsAndViews) {
  State state = initialState();
  // An empty platform is left out altogether, so the text below starts with the version.
  state.Platform.clear();
  state.Analytics = AnalyticsView{"client-1", {{7, "login", Json{{"method", "password"}}}}};
  state.Authenticated = true;
  state.Email = "a<b>@example.com";
  state.Locations = {{"de-fra", "Germany", "DE", "Frankfurt", "", true}};
  // The 30-digit integer fits neither a 64-bit integer nor a double exactly, so its digits must be
  // carried through unchanged. quotaView also adds the empty balance expected below.
  state.Quota = quotaView(decodeJson(R"({"remainingBytes":123456789012345678901234567890})").value());
  state.Status = TunnelState::Connected;
  state.Busy = true;
  state.Operation = "refresh";
  state.Error = "e";
  state.Notice = "n";
  // Half a second is given as 500000000 nanoseconds and written as .5, without trailing zeros.
  state.LastSync = Time{1700000000, 500000000, 0};

  const std::string json = stateJson(state);
  EXPECT_TRUE(json.starts_with(
      R"({"version":"0.1.2","analytics":{"clientId":"client-1","events":[{"sequence":7,"name":"login",)"
      R"("params":{"method":"password"}}]},"language":"en","authenticated":true,)"
      R"("email":"a\u003cb\u003e@example.com",)"))
      << json;
  EXPECT_NE(json.find(R"("locations":[{"id":"de-fra","country":"Germany","countryCode":"DE","city":"Frankfurt",)"
                      R"("region":"","recommended":true}],)"
                      R"("quota":{"balance":{},"remainingBytes":123456789012345678901234567890},)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("status":"connected","busy":true,"operation":"refresh","error":"e","notice":"n",)"
                             R"("lastSync":"2023-11-14T22:13:20.5Z"})"))
      << json;
}

TEST(TunnelStatus, WritesMembersInOrderWithTheErrorOnlyWhenSet) {
  TunnelStatus status;
  status.RX = 5;
  status.Location = "de";
  JsonWriter out;
  writeTunnelStatus(out, status);
  EXPECT_EQ(out.text(), R"({"installed":false,"running":false,"rx":5,"tx":0,"handshake":"0001-01-01T00:00:00Z",)"
                        R"("started":"0001-01-01T00:00:00Z","location":"de","killSwitch":false})");
  status.Error = "down";
  // A second writer is needed because the first already holds a finished object.
  JsonWriter withError;
  writeTunnelStatus(withError, status);
  EXPECT_TRUE(withError.text().ends_with(R"("killSwitch":false,"error":"down"})"));
}

}  // namespace
}  // namespace keln
