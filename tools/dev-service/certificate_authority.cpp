/*
 * Creates and stores a certificate authority for development and issues the server certificates it
 * signs. loadOrCreateAuthority() holds a file lock while it reads the pair from a folder or makes
 * and saves a new one; issueServerCertificate() takes such a pair and a list of names. Both kinds
 * of certificate come from issue(), which signs with the given issuer or with the new key itself.
 * Pairs pass between functions and files as PEM text, which parse() and toPem() turn into OpenSSL
 * objects and back.
 */
#include "tools/dev-service/certificate_authority.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "core/crypto/openssl.h"
#include "core/crypto/random.h"

namespace keln::dev {
namespace {

using openssl::Bio;
using openssl::Certificate;
using openssl::Key;

constexpr long dayInSeconds = 24 * 3600;

struct Parsed {
  Key key;
  Certificate certificate;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// No cipher or passphrase is given, so the key comes out unencrypted and whoever stores it has to
// restrict access.
Result<KeyPair> toPem(X509* certificate, EVP_PKEY* key) {
  Bio certificateBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certificateBio || !keyBio || PEM_write_bio_X509(certificateBio.get(), certificate) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("certificate: cannot write PEM");
  }
  return KeyPair{bioText(certificateBio.get()), bioText(keyBio.get())};
}

Result<Parsed> parse(const KeyPair& pair) {
  // These BIOs read the PEM in place without copying it, so `pair` has to outlive them.
  Bio certificateBio(BIO_new_mem_buf(pair.certificatePem.data(), static_cast<int>(pair.certificatePem.size())));
  Bio keyBio(BIO_new_mem_buf(pair.privateKeyPem.data(), static_cast<int>(pair.privateKeyPem.size())));
  if (!certificateBio || !keyBio) return fail("certificate: out of memory");
  Parsed parsed{Key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)),
                Certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr))};
  if (!parsed.key || !parsed.certificate) return fail("certificate: unreadable PEM");
  // Catches two files that are each readable but do not belong together.
  if (X509_check_private_key(parsed.certificate.get(), parsed.key.get()) != 1) {
    return fail("certificate: the key does not belong to the certificate");
  }
  return parsed;
}

// A random positive serial, so a browser never sees two certificates with the same one.
Status setRandomSerial(X509* certificate) {
  auto bytes = randomBytes(16);
  if (!bytes) return errorOf(bytes);
  (*bytes)[0] = static_cast<char>((*bytes)[0] & 0x7f);
  const openssl::BigNumber number(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate))) {
    return fail("certificate: serial");
  }
  return {};
}

// Signs a fresh P-256 key's certificate with `issuer`, or with itself when there is none.
Result<Parsed> issue(std::string_view commonName, const Parsed* issuer, long validDays,
                     std::initializer_list<std::pair<int, std::string>> extensions) {
  Parsed made{Key(EVP_EC_gen("P-256")), Certificate(X509_new())};
  if (!made.key || !made.certificate) return fail("certificate: cannot make a key");
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  if (auto serial = setRandomSerial(certificate); !serial) return errorOf(serial);
  // Starts an hour back, so a client whose clock runs a little slow still accepts a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), validDays * dayInSeconds);
  X509_set_pubkey(certificate, made.key.get());
  const std::string name(commonName);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Keln development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject has to be filled in before it is
  // copied as the issuer name.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  // Has to follow the public key and the issuer: the value "hash" is computed from the key already
  // set on the certificate, and "keyid" is taken from the issuer's own key identifier.
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) return fail("certificate: bad extension " + value);
    // X509_add_ext() stores a copy, which leaves this one to be freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : made.key.get();
  // Comes last, since the signature covers the fields and extensions set above; a later change
  // would break it.
  if (X509_sign(certificate, signer, EVP_sha256()) == 0) return fail("certificate: cannot sign");
  return made;
}

bool isIpv4(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string subjectAltNames(std::span<const std::string> names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ',';
    list += (isIpv4(name) ? "IP:" : "DNS:") + name;
  }
  return list;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status writeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms permissions) {
  std::error_code ec;
  // Removed first so that the data goes into a new file and not into one that another process may
  // have open. A file that does not exist is no error.
  std::filesystem::remove(path, ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + path.string());
    // Narrowed before the key goes in.
    std::filesystem::permissions(path, permissions, ec);
    out << data;
    // Small writes stay in the buffer, so a full disk may show only at the flush.
    if (!out.flush()) return fail("cannot write " + path.string());
  }
  return {};
}

// Holds an exclusive lock on a file for its lifetime.
class FolderLock {
 public:
  // Waits until another holder lets go. Closing the descriptor releases the lock, which also
  // happens when the process ends, and O_CLOEXEC keeps a program started from here from inheriting
  // the descriptor and holding on to it.
  explicit FolderLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      // Marks the lock as not held for operator bool and keeps the destructor from closing the
      // descriptor again.
      fd_ = -1;
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

Result<KeyPair> createAuthority(std::string_view commonName) {
  // Lasts 3650 days, about ten years. pathlen:0 lets this authority sign server certificates but
  // no further authorities.
  auto made = issue(commonName, nullptr, 3650,
                    {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  if (!made) return errorOf(made);
  return toPem(made->certificate.get(), made->key.get());
}

Result<KeyPair> loadOrCreateAuthority(const std::filesystem::path& folder) {
  const auto certificatePath = folder / "ca.pem";
  const auto keyPath = folder / "ca.key";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  // Services started at once over one folder must end up with one authority, not one each.
  const FolderLock locked(folder / "ca.lock");
  if (!locked) return fail("cannot lock " + folder.string());
  // Read only under the lock, which `locked` holds until the function returns, so a second process
  // waits and then finds the finished pair.
  auto certificate = readFile(certificatePath);
  auto key = readFile(keyPath);
  // If either file is missing, a new pair replaces both.
  if (certificate && key) {
    KeyPair stored{std::move(*certificate), std::move(*key)};
    // A stored pair that does not parse is reported and left in place; a new authority would not
    // be known to browsers set up with the old one.
    if (auto parsed = parse(stored); !parsed) return fail(parsed.error().text + " in " + folder.string());
    return stored;
  }
  auto made = createAuthority("Keln Development CA");
  if (!made) return made;
  using std::filesystem::perms;
  // The key goes first: if a first start stops between the two writes, there is no ca.pem yet and
  // the next call makes a new pair.
  if (auto written = writeFile(keyPath, made->privateKeyPem, perms::owner_read | perms::owner_write); !written) {
    return errorOf(written);
  }
  if (auto written = writeFile(certificatePath, made->certificatePem,
                               perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
      !written) {
    return errorOf(written);
  }
  return made;
}

Result<KeyPair> issueServerCertificate(const KeyPair& authority, std::span<const std::string> names) {
  // Has to come before names.front(), which is undefined for an empty span.
  if (names.empty()) return fail("certificate: no names");
  auto issuer = parse(authority);
  if (!issuer) return errorOf(issuer);
  // The first name becomes the common name, and the whole list goes into the alternative names,
  // where browsers look. The certificate lasts 90 days, and CA:FALSE means it cannot act as an
  // authority.
  auto made = issue(names.front(), &*issuer, 90,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, subjectAltNames(names)},
                     {NID_authority_key_identifier, "keyid"}});
  if (!made) return errorOf(made);
  return toPem(made->certificate.get(), made->key.get());
}

}  // namespace keln::dev
