#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"

namespace keln::http {

// Header fields in arrival (or writing) order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;  // the request-target as sent
  std::string path;    // its path, percent-decoded
  std::string query;   // after '?', as sent
  std::string host;    // the Host header
  Headers headers;
  std::string body;            // at most the server's body limit
  bool bodyTruncated = false;  // more followed; the connection closes after the answer
  std::string remoteAddress;
  // Ends when the client goes away or the server closes.
  Context context = Context::background();
};

struct Response {
  int status = 200;
  Headers headers;  // the server adds Date and Content-Length
  std::string body;
  // Set: the Content-Length written instead of the body's size, and the connection closes after
  // the body. Only for servers that play a peer whose answer breaks off.
  std::optional<std::size_t> announcedLength;
  // Runs once the answer has been written and flushed to the client (or writing failed).
  std::function<void()> afterWrite;
};

using Handler = std::function<Response(Request&)>;

// A plain-text answer: the message and a line feed.
Response textResponse(int status, std::string_view message);

}  // namespace keln::http
