// The HTTP client layer on libcurl: one client per use, a total time-out per request (or none,
// with connect and low-speed limits), no proxy unless the caller names one (never one from the
// environment), a caller-supplied TLS configuration, a bounded body held in memory or streamed
// to the caller, and requests that stop when their awaiting task is abandoned. Building a client
// and its requests run on the blocking pool.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // Takes the answer's body piece by piece in place of Response::body, so a large one is never
  // held whole; false stops the transfer.
  std::function<bool(std::string_view)> body_sink;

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

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using RootStore = std::unique_ptr<X509_STORE, StoreDeleter>;

// The trust anchors of the system's bundle; null when it cannot be read.
RootStore read_system_roots();
// The certificates of a PEM text; null when it holds none.
RootStore roots_from_pem(std::string_view pem);

// The system's root set, read once, by the first client that needs it, and shared by every later
// one. Reading parses the whole bundle, so it happens on the blocking pool, where clients are built.
class RootSet {
 public:
  using Loader = std::function<RootStore()>;
  explicit RootSet(Loader loader = read_system_roots) : loader_(std::move(loader)) {}
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // Blocks until the set has been read, by this call or a concurrent one; null when it could not
  // be. Never on the runtime's thread.
  X509_STORE* store();

 private:
  Loader loader_;
  std::once_flag once_;
  RootStore store_;
};

struct TlsConfig {
  // nullptr: OpenSSL's own verification (chain and host name).
  std::shared_ptr<const CertificateVerifier> verifier;
  // PEM trust anchors in place of the system's root set (tests).
  std::optional<std::string> root_pem;
  // The system's root set, used when there is no `root_pem`. With neither, every TLS connection
  // fails as with an unreadable bundle.
  std::shared_ptr<RootSet> roots;
};

struct ClientConfig {
  // Zero: no time limit of the client's own (the caller bounds the request).
  std::chrono::milliseconds timeout{15'000};
  // Zero: curl's own limit for setting up a connection.
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves fewer than `bytes_per_second` over `window` fails, however long it
  // has run; one that keeps moving never does.
  struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds window{60};
  };
  std::optional<LowSpeed> low_speed;
  // The most body bytes an answer may carry; a longer one fails while it arrives.
  std::optional<std::uint64_t> max_body;
  // "http://host:port": every request goes through this HTTP proxy (https by CONNECT). None when
  // absent. Proxies named in the environment are ignored either way.
  std::optional<std::string> proxy;
  TlsConfig tls;
  // "host:port:address" entries that bypass name lookup (tests).
  std::vector<std::string> resolve;
};

class Client {
 public:
  // Runs on the blocking pool: it may read the root set or parse the PEM anchors.
  static rt::Task<Result<Client, Error>> build(ClientConfig config);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole answer. Abandoning the awaiting task stops the
  // transfer at curl's next progress call.
  rt::Task<Result<Response, Error>> send(Request request);

  struct State;

 private:
  static Result<Client, Error> build_blocking(ClientConfig config);
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvanta::http
