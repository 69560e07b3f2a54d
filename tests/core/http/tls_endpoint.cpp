/*
 * Serves HTTPS on loopback for tests, using certificates from the dev-service authority code.
 * start() creates an authority, has it sign a server certificate, loads that certificate and its
 * key into a TLS context, and only then constructs the endpoint. The endpoint's listener passes
 * connections to answer(), which completes the handshake, reads a request head and sends a fixed
 * reply. All connections share the one context, so it has to outlive the listener.
 */
#include "tests/core/http/tls_endpoint.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <csignal>
#include <utility>

#include "core/crypto/openssl.h"
#include "tools/dev-service/certificate_authority.h"

namespace keln::testing {
namespace {

// The PEM text's first key or certificate.
openssl::Key readKey(const std::string& pem) {
  // The BIO reads the string's bytes in place without copying them, so it must not outlive pem.
  const openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return openssl::Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

openssl::Certificate readCertificate(const std::string& pem) {
  const openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return openssl::Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

void answer(SSL_CTX* context, int connection) {
  const openssl::Ssl ssl(SSL_new(context));
  // A failed handshake ends here without a reply. Its errors are dropped because OpenSSL's error
  // queue belongs to the thread, not to the connection.
  if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  const auto head = readRequestHead([&](char* buffer, int size) { return long{SSL_read(ssl.get(), buffer, size)}; });
  if (!head.empty()) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
}

}  // namespace

struct TlsEndpoint::State {
  openssl::SslContext context;
};

keln::Result<std::unique_ptr<TlsEndpoint>> TlsEndpoint::start() {
  const auto authority = dev::createAuthority("Throwaway Test Authority");
  if (!authority) return std::unexpected(authority.error());
  const std::string names[] = {"127.0.0.1", "localhost"};
  const auto server = dev::issueServerCertificate(*authority, names);
  if (!server) return std::unexpected(server.error());
  const auto key = readKey(server->privateKeyPem);
  const auto certificate = readCertificate(server->certificatePem);

  // A client that refuses the certificate hangs up mid-handshake; the endpoint's next write must
  // then fail rather than end the test program, as the core itself ignores the signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_unique<State>();
  state->context.reset(SSL_CTX_new(TLS_server_method()));
  // key and certificate are null when their PEM text could not be parsed. The certificate goes in
  // first, so that loading the key also checks that the two match.
  if (!state->context || !key || !certificate ||
      SSL_CTX_use_certificate(state->context.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(state->context.get(), key.get()) != 1) {
    return keln::fail("cannot set up the TLS server context");
  }
  auto endpoint = std::make_unique<TlsEndpoint>(std::move(state), authority->certificatePem);
  // The constructor cannot return an error, so a listener that failed to start shows up here as
  // null.
  if (!endpoint->listener_) return keln::fail("cannot listen for TLS");
  return endpoint;
}

TlsEndpoint::TlsEndpoint(std::unique_ptr<State> state, std::string authorityPem)
    : state_(std::move(state)), authorityPem_(std::move(authorityPem)) {
  SSL_CTX* context = state_->context.get();
  if (auto listener = LoopbackListener::start([context](int connection) { answer(context, connection); })) {
    listener_ = std::move(*listener);
  }
}

// Drops the listener while state_ still holds the context that its handler points to.
TlsEndpoint::~TlsEndpoint() { listener_.reset(); }

}  // namespace keln::testing
