#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace keln {

// The time limits of one Google sign-in attempt; tests shorten them.
struct GoogleLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(180);  // the whole attempt
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(180);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(5);
  std::size_t maxHeaderBytes = 8192;
};

// What the Google sign-in needs beyond the client's endpoints: build settings in the program,
// loopback stand-ins in tests.
struct GoogleSettings {
  std::string websiteOrigin;  // hosts the sign-in page; callbacks must come from exactly this origin
  std::string authDomainUrl;  // the identity project's auth domain, sent as `requestUri`
  GoogleLimits limits;
};

}  // namespace keln
