#pragma once

namespace keln::host {

// The default collection of the desktop session's keyring (tests/desktop/desktop-session) locked
// and unlocked as its user would; each fails the test when the keyring does not follow.
void lockDefaultCollection();
void unlockDefaultCollection();

}  // namespace keln::host
