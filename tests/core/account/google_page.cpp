/*
 * Plays the website's half of the exchange with OpenSSL and a plain POSIX socket. answerAsPage
 * runs the whole path: it reads the key, state and callback from the address's fragment, seals the
 * plaintext, writes the result as a form and posts it. Sealing imports the app's point, makes a
 * page key, derives the shared secret, hashes it with the state and encrypts under that hash. A
 * failed OpenSSL step throws, while a refused connection is an ordinary result that the caller can
 * test for.
 */
#include "tests/core/account/google_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/base/encoding.h"
#include "core/base/text.h"

namespace keln::testing {
namespace {

// Makes a deleter type out of an OpenSSL free function, so the handles below are released on each
// way out, including a throw from require.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Two overloads for OpenSSL's unsigned char pointers: a mutable string is a buffer to write into,
// a view is input only.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Takes the point by value because the parameter list needs a mutable pointer and refers to the
// bytes without copying them. Both point and group must live until the import has run.
Key importPoint(std::string point) {
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  require(context && EVP_PKEY_fromdata_init(context.get()) > 0, "fromdata init");
  char group[] = "P-256";
  // A length of 0 lets OpenSSL measure the group name itself, as a null-terminated string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  // Only the public half is imported. Bytes that are not a valid point on the curve fail here.
  require(EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) > 0, "app key import");
  return Key(raw);
}

// Plain ECDH: the result is the x coordinate of the shared point, 32 bytes for P-256 with leading
// zeros kept, so both sides hash the same length.
std::string derive(EVP_PKEY* own, EVP_PKEY* peer) {
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t length = 0;
  // The first derive call has no buffer and only reports the length; the second one fills the
  // string made to that size.
  require(context && EVP_PKEY_derive_init(context.get()) > 0 && EVP_PKEY_derive_set_peer(context.get(), peer) > 0 &&
              EVP_PKEY_derive(context.get(), nullptr, &length) > 0,
          "derive");
  std::string secret(length, '\0');
  require(EVP_PKEY_derive(context.get(), bytes(secret), &length) > 0, "derive");
  return secret;
}

std::string digest(std::string_view data) {
  std::string out(32, '\0');
  unsigned int length = 0;
  require(EVP_Digest(data.data(), data.size(), bytes(out), &length, EVP_sha256(), nullptr) == 1, "sha256");
  return out;
}

// Returns the ciphertext with the tag behind it. GCM keeps the length of the plaintext, so 38
// bytes of JSON become 38 + 16 = 54.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad) {
  CipherContext context(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + 16, '\0');
  int written = 0;
  int last = 0;
  // The order is fixed: key and nonce, additional data (no output buffer), plaintext, final, and
  // only then the tag, which does not exist earlier. The nonce length is not set because 12 bytes
  // is the GCM default.
  require(context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_EncryptUpdate(context.get(), nullptr, &written, bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(context.get(), bytes(out), &written, bytes(plaintext),
                                static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(context.get(), bytes(out) + written, &last) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + plaintext.size()) == 1,
          "seal");
  return out;
}

}  // namespace

PageCallback sealCallback(std::string_view appKey, std::string_view state, std::string_view plaintext,
                          std::optional<std::string_view> additionalData) {
  auto appPoint = base64UrlDecode(appKey);
  require(appPoint.has_value(), "app key is not base64url");
  const auto app = importPoint(*appPoint);
  Key page(EVP_EC_gen("P-256"));
  require(page != nullptr, "page key");
  PageCallback callback;
  // Room for an uncompressed point, 1 + 32 + 32 bytes; the length check below rejects any other
  // encoding.
  callback.key.assign(65, '\0');
  std::size_t length = 0;
  require(EVP_PKEY_get_octet_string_param(page.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes(callback.key), 65, &length) == 1 &&
              length == 65,
          "page point");
  callback.iv.assign(12, '\0');
  require(RAND_bytes(bytes(callback.iv), 12) == 1, "nonce");
  // The secret comes first, then the state's characters as given, not decoded from hex. The app
  // has to join them in the same order to reach the same key.
  const auto aesKey = digest(derive(page.get(), app.get()) + std::string(state));
  // An override changes only the additional data; the key above still uses the real state.
  callback.data = seal(aesKey, callback.iv, plaintext, additionalData.value_or(state));
  return callback;
}

std::string callbackForm(const PageCallback& callback) {
  // Base64url uses only letters, digits, - and _, so the values need no percent-encoding in the
  // form.
  return "key=" + base64UrlEncode(callback.key) + "&iv=" + base64UrlEncode(callback.iv) +
         "&data=" + base64UrlEncode(callback.data);
}

std::map<std::string, std::string> fragmentOf(std::string_view browserURL) {
  std::map<std::string, std::string> fields;
  // With no # in the address, npos + 1 wraps to 0 and the whole string is read as fields.
  auto rest = browserURL.substr(browserURL.find('#') + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const auto pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto equals = pair.find('=');
    std::string value(pair.substr(equals + 1));
    // Done before percent-decoding, so a plus sent as %2B stays a plus.
    for (auto& c : value) c = c == '+' ? ' ' : c;
    // A broken escape becomes a visible marker instead of an exception; a repeated name keeps its
    // last value.
    fields[std::string(pair.substr(0, equals))] = percentDecode(value).value_or("<bad escape>");
  }
  return fields;
}

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  // The leading line break ties the name to the start of a line, so it is not found inside another
  // name or value. The match is case-sensitive and expects one space after the colon.
  const std::string wanted = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + wanted.size();
  // head ends without a line break, so for the last field find gives npos and substr runs to the
  // end.
  return head.substr(from, head.find("\r\n", from) - from);
}

RawAnswer postCallback(std::string_view callbackURL, const CallbackPost& post) {
  const auto hostStart = callbackURL.find("//") + 2;
  const auto pathStart = callbackURL.find('/', hostStart);
  const std::string host(callbackURL.substr(hostStart, pathStart - hostStart));
  const std::string path(callbackURL.substr(pathStart));
  const int port = std::stoi(host.substr(host.find(':') + 1));

  // An override changes only the Host header; the connection still goes to the loopback address
  // and the port of the URL.
  std::string request =
      post.method + " " + path + " HTTP/1.1\r\nHost: " + (post.host.empty() ? host : post.host) + "\r\n";
  if (post.origin) request += "Origin: " + *post.origin + "\r\n";
  if (post.contentType) request += "Content-Type: " + *post.contentType + "\r\n";
  // Connection: close makes the server end the connection after its answer, which is how the read
  // loop below finds the end.
  request += "Content-Length: " + std::to_string(post.body.size()) + "\r\nConnection: close\r\n\r\n" + post.body;

  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "socket");
  // Five seconds for each receive, so a server that stays silent yields an answer with status 0
  // instead of a hung test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Not an error: tests of a closed listener rely on getting connected == false back.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  answer.connected = true;
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request. MSG_NOSIGNAL keeps a server that hangs up early from
    // killing the process with SIGPIPE; the loop then stops, and what was answered is still read.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto headEnd = received.find("\r\n\r\n");
  // The status line starts "HTTP/1.1 200": the code is 3 characters from offset 9, hence at least
  // 12.
  if (headEnd == std::string::npos || received.size() < 12) return answer;
  answer.head = received.substr(0, headEnd);
  answer.body = received.substr(headEnd + 4);
  answer.status = std::stoi(received.substr(9, 3));
  return answer;
}

RawAnswer answerAsPage(std::string_view browserURL, std::string_view plaintext, std::string origin) {
  // Everything needed comes from the address alone, as for a real page; at() throws if a field is
  // missing.
  const auto fragment = fragmentOf(browserURL);
  CallbackPost post;
  post.origin = std::move(origin);
  post.body = callbackForm(sealCallback(fragment.at("key"), fragment.at("state"), plaintext));
  return postCallback(fragment.at("callback"), post);
}

}  // namespace keln::testing
