/*
 * Pins the sentences shown to the user for each host error, in the Mac and the Linux edition. A
 * native error and the same error wrapped in a HostError must give the same text, while an error
 * from the system is reduced to the general tunnel sentence. The comparisons are exact, so a
 * change of wording has to be made here too.
 */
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
  // Sizes are in bytes, and each arrow takes three in UTF-8: the approval text has 108 characters
  // with three arrows, so 108 + 6 = 114, and the startup text has 67 with two, so 67 + 4 = 71.
  EXPECT_EQ(errorText(NativeError::Approval).size(), 114u);
  EXPECT_EQ(errorText(NativeError::Startup).size(), 71u);
}

TEST(NativeErrorText, TheSystemsOwnDescriptionNeverLeaves) {
  // Domain, code and description are all dropped from the text.
  const HostError error = SystemError{"NEVPNErrorDomain", 5, "The operation couldn't be completed."};
  EXPECT_EQ(errorText(error), "macOS could not complete the VPN operation. Please try again.");
}

// The Linux edition names Linux's facilities: every case its own text, none of the Mac's words, and
// each one the core puts into the user's language.
TEST(NativeErrorText, TheLinuxEditionSpeaksOfLinux) {
  const NativeError errors[] = {NativeError::Keychain, NativeError::InvalidRequest, NativeError::Unavailable,
                                NativeError::Approval, NativeError::Reboot,         NativeError::Tunnel,
                                NativeError::Startup};
  for (const auto error : errors) {
    const auto text = errorText(error, Edition::Linux);
    EXPECT_EQ(errorText(HostError(error), Edition::Linux), text);
    EXPECT_NE(text, errorText(error, Edition::Mac));
    // The search is case-sensitive, so "Mac" does not find "macOS" and both have to be listed.
    for (const std::string_view mac : {"macOS", "Mac", "Keychain", "System Settings", "Applications"}) {
      EXPECT_EQ(text.find(mac), std::string_view::npos) << text;
    }
  }
  EXPECT_EQ(errorText(NativeError::Keychain, Edition::Linux),
            "Could not access the keyring. Unlock your login keyring and try again.");
  EXPECT_EQ(errorText(NativeError::Tunnel, Edition::Linux),
            "Linux could not complete the VPN operation. Please try again.");
  const HostError system = SystemError{"keln-tunneld", 5, "keln-tunneld did not complete the activation"};
  // The description names the failing service, but the user still gets the tunnel sentence.
  EXPECT_EQ(errorText(system, Edition::Linux), errorText(NativeError::Tunnel, Edition::Linux));
}

}  // namespace
}  // namespace keln::host
