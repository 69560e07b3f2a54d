#include "host/native_error.h"

#include <gtest/gtest.h>

namespace keln::host {
namespace {

TEST(NativeErrorText, EveryCaseHasItsExactText) {
  const std::pair<NativeError, std::string_view> texts[] = {
      {NativeError::keychain, "Could not access macOS Keychain. Unlock your login keychain and try again."},
      {NativeError::invalidRequest, "macOS could not complete the VPN operation. Please try again."},
      {NativeError::unavailable, "Move Keln to Applications and launch it there before connecting."},
      {NativeError::approval,
       "Allow Keln in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items & Extensions \xE2\x86\x92 "
       "Network Extensions, then connect again."},
      {NativeError::reboot, "Restart your Mac to finish installing the Keln Network Extension."},
      {NativeError::tunnel, "macOS could not complete the VPN operation. Please try again."},
      {NativeError::startup,
       "Allow Keln in System Settings \xE2\x86\x92 General \xE2\x86\x92 Login Items & Extensions."},
  };
  for (const auto& [error, text] : texts) {
    EXPECT_EQ(errorText(error), text);
    EXPECT_EQ(errorText(HostError(error)), text);
  }
  EXPECT_EQ(errorText(NativeError::approval).size(), 114u);
  EXPECT_EQ(errorText(NativeError::startup).size(), 71u);
}

TEST(NativeErrorText, TheSystemsOwnDescriptionNeverLeaves) {
  const HostError error = SystemError{"NEVPNErrorDomain", 5, "The operation couldn't be completed."};
  EXPECT_EQ(errorText(error), "macOS could not complete the VPN operation. Please try again.");
}

}  // namespace
}  // namespace keln::host
