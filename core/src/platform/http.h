// The HTTP client layer on libcurl: one client per use, a total time-out per request, no proxy
// unless the caller names one (never one from the environment), a caller-supplied TLS configuration, and requests that stop when their awaiting task is
// abandoned. Requests run on the blocking pool.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::http {

// A failure of the client: a message, then its chain of causes.
class Error {
 public:
  // CertificateRejected: a request whose server certificate the client's verifier rejected.
  enum class Kind { Builder, Request, CertificateRejected, Body, Decode };

  Error(Kind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}
  static Error decode(std::string message) { return Error(Kind::Decode, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by each cause, separated by ": ".
  std::string text() const;

 private:
  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // The address failures name in place of `url` (which may carry a secret); `url` when empty.
  std::string shown_url;
  std::vector<Header> headers;
  std::optional<std::string> body;

  Request& header(std::string name, std::string value);
  // A JSON body with its content type.
  Request& json(std::string text);
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // Set when the headers arrived but the body could not be read to its end.
  std::optional<Error> body_error;
};

// Replaces OpenSSL's chain verification for the connections of a client.
class CertificateVerifier {
 public:
  enum class Outcome { Accepted, ChainRefused, Rejected };
  struct Verdict {
    Outcome outcome;
    std::string reason;  // for Rejected: the text that joins the failure's causes
  };
  virtual ~CertificateVerifier() = default;
  // `store` is set up with the client's root set and the chain the server sent. A refused chain
  // leaves its error in `store`.
  virtual Verdict verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name) const = 0;
};

struct TlsConfig {
  // nullptr: OpenSSL's own verification (chain and host name).
  std::shared_ptr<const CertificateVerifier> verifier;
  // PEM trust anchors in place of the system's root set (tests).
  std::optional<std::string> root_pem;
};

struct ClientConfig {
  // Zero: no time limit of the client's own (the caller bounds the request).
  std::chrono::milliseconds timeout{15'000};
  // "http://host:port": every request goes through this HTTP proxy (https by CONNECT). None when
  // absent. Proxies named in the environment are ignored either way.
  std::optional<std::string> proxy;
  TlsConfig tls;
  // "host:port:address" entries that bypass name lookup (tests).
  std::vector<std::string> resolve;
};

class Client {
 public:
  static Result<Client, Error> build(ClientConfig config);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole answer. Abandoning the awaiting task stops the
  // transfer at curl's next progress call.
  rt::Task<Result<Response, Error>> send(Request request);

  struct State;

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvanta::http
