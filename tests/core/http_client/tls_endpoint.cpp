/*
 * Serves HTTPS on loopback for tests, making its certificates directly with OpenSSL. start() calls
 * issue() twice, first for a self-signed authority and then for a server certificate signed by it.
 * It loads the server pair into a TLS context and gives the endpoint the authority's PEM text for
 * clients to trust. The listener then hands connections to answer(), which works from that shared
 * context.
 */
#include "tls_endpoint.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <initializer_list>
#include <utility>

namespace keln::testing {
namespace {

// OpenSSL objects have to be released by their own free functions, so each unique_ptr type below
// needs a deleter like this one.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using TlsContext = std::unique_ptr<SSL_CTX, ContextFree>;

struct Identity {
  Key key;
  Certificate certificate;
};

// Signs a fresh P-256 key's certificate with `issuer`, or with itself when there is none.
Identity issue(const char* commonName, const Identity* issuer, long serial,
               std::initializer_list<std::pair<int, const char*>> extensions) {
  Identity made{Key(EVP_EC_gen("P-256")), Certificate(X509_new())};
  // Failures in this function return an empty Identity, so a caller needs to test only the
  // certificate.
  if (!made.key || !made.certificate) return {};
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // The validity runs from an hour ago to 24 hours ahead, so a clock that is slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  // The key has to be in place before the extensions are built, because the "hash" key identifier
  // is computed from it.
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer the certificate acts as its own, so its subject name must already be set
  // when it is copied as the issuer name.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Tells the extension code which certificates to read. "keyid" copies the issuer's subject key
    // identifier, which is why the authority is issued with one.
    X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return {};
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(extension);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : made.key.get();
  // Signing comes last because the signature covers everything set above.
  if (X509_sign(certificate, signer, EVP_sha256()) == 0) return {};
  return made;
}

std::string pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL, so the string is built
  // from the length and copied before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void answer(SSL_CTX* context, int connection) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  const auto head = readRequestHead([&](char* buffer, int size) { return long{SSL_read(ssl.get(), buffer, size)}; });
  if (!head.empty()) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    // Sends the TLS close notice, which lets the client tell a finished reply from a cut
    // connection.
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
}

}  // namespace

struct TlsEndpoint::State {
  TlsContext context;
};

keln::Result<std::unique_ptr<TlsEndpoint>> TlsEndpoint::start() {
  const Identity authority = issue("Throwaway Test Authority", nullptr, 1,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
  if (!authority.certificate) return keln::fail("cannot make the test authority");
  // Clients match the host they dialled against the alternative names, where an IP address and a
  // DNS name are different kinds of entry, so each needs its own prefix.
  const Identity server = issue("127.0.0.1", &authority, 2,
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                 {NID_authority_key_identifier, "keyid"}});
  if (!server.certificate) return keln::fail("cannot make the server certificate");

  // A client that refuses the certificate hangs up mid-handshake; the endpoint's next write must
  // then fail rather than end the test program, as the core itself ignores the signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_unique<State>();
  state->context.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and key, so both Identity values can
  // be freed when start() returns.
  if (!state->context || SSL_CTX_use_certificate(state->context.get(), server.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(state->context.get(), server.key.get()) != 1) {
    return keln::fail("cannot set up the TLS server context");
  }
  auto endpoint = std::make_unique<TlsEndpoint>(std::move(state), pem(authority.certificate.get()));
  if (!endpoint->listener_) return keln::fail("cannot listen for TLS");
  return endpoint;
}

TlsEndpoint::TlsEndpoint(std::unique_ptr<State> state, std::string authorityPem)
    : state_(std::move(state)), authorityPem_(std::move(authorityPem)) {
  // The handler keeps this raw pointer, not a share in ownership, so it is valid only while state_
  // lives.
  SSL_CTX* context = state_->context.get();
  if (auto listener = LoopbackListener::start([context](int connection) { answer(context, connection); })) {
    listener_ = std::move(*listener);
  }
}

// Defined here because destroying state_ needs the full State type, which the header only
// declares. The listener goes first, as its handler uses the context.
TlsEndpoint::~TlsEndpoint() { listener_.reset(); }

}  // namespace keln::testing
