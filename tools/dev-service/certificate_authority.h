#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln::dev {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A fresh self-signed certificate authority (P-256) valid for ten years.
Result<KeyPair> createAuthority(std::string_view commonName);

// The development authority kept in `folder` as ca.pem and ca.key: read when both exist,
// otherwise made and written (the key readable by its owner only), so a trusted CA file stays
// valid across runs.
Result<KeyPair> loadOrCreateAuthority(const std::filesystem::path& folder);

// A server certificate for `names` (host names, or IPv4 addresses in dotted form) signed by
// `authority`, valid from an hour ago for 90 days.
Result<KeyPair> issueServerCertificate(const KeyPair& authority, std::span<const std::string> names);

}  // namespace keln::dev
