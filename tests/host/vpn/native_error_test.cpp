#include "host/native_error.h"

#include <gtest/gtest.h>

namespace keln::host {
namespace {

TEST(NativeErrorText, EveryCaseHasItsExactText) {
  const std::pair<NativeError, std::string_view> texts[] = {
      {NativeError::Keychain, "Could not access macOS Keychain. Unlock your login keychain and try again."},
      {NativeError::InvalidRequest, "macOS could not complete the VPN operation. Please try again."},
      {NativeError::Unavailable, "Move Keln to Applications and launch it there before connecting."},
      {NativeError::Approval,
       "Allow Keln in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items & Extensions \xE2\x86\x92 "
       "Network Extensions, then connect again."},
      {NativeError::Reboot, "Restart your Mac to finish installing the Keln Network Extension."},
      {NativeError::Tunnel, "macOS could not complete the VPN operation. Please try again."},
      {NativeError::Startup,
       "Allow Keln in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items & Extensions."},
  };
  for (const auto& [error, text] : texts) {
    EXPECT_EQ(errorText(error), text);
    EXPECT_EQ(errorText(HostError(error)), text);
  }
  EXPECT_EQ(errorText(NativeError::Approval).size(), 114u);
  EXPECT_EQ(errorText(NativeError::Startup).size(), 71u);
}

TEST(NativeErrorText, TheSystemsOwnDescriptionNeverLeaves) {
  const HostError error = SystemError{"NEVPNErrorDomain", 5, "The operation couldn't be completed."};
  EXPECT_EQ(errorText(error), "macOS could not complete the VPN operation. Please try again.");
}

}  // namespace
}  // namespace keln::host
