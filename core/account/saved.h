#pragma once

#include <string>
#include <string_view>

#include "core/account/preferences.h"
#include "core/base/error.h"
#include "core/base/time.h"

namespace keln {

// The signed-in identity session; a non-empty refresh token is what "signed in" means.
struct Session {
  std::string IDToken;
  std::string RefreshToken;
  std::string UID;
  std::string Email;
  Time Expires;  // the zero time when signed out

  friend bool operator==(const Session&, const Session&) = default;
};

// Everything that must survive a restart, kept by the host as one JSON document (the blob).
struct Saved {
  keln::Session Session;
  std::string DeviceID;
  std::string AnalyticsID;  // left out of the blob when empty
  keln::Preferences Preferences;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The blob: members in declaration order, no white space, times with the offset they were
// taken in. The host reads `preferences.minimizeToTray` from it.
std::string encodeSaved(const Saved& saved);

// Reads a blob over the values already in `into`: unknown members are ignored, missing ones
// keep their values, null keeps a scalar and empties a list; a member of the wrong type (or
// text that is not JSON) fails the whole read.
Status decodeSaved(std::string_view blob, Saved& into);

}  // namespace keln
