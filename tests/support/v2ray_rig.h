// A VLESS + WebSocket + TLS server on loopback, run by Debian's v2ray with a certificate made at
// test time, and the wrapper that lets v2ray stand in for Xray-core ("run -c FILE" becomes
// "-config FILE"; the test certificate is trusted in the wrapper's environment only).
#pragma once

#include "config/subscription_config.h"
#include "platform/process.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace korvanta::testing {

class V2rayRig {
 public:
  // Absent when v2ray or openssl is not installed.
  static std::optional<std::filesystem::path> v2ray();

  // Sets everything up in `dir` and starts the server; `error` says what failed.
  explicit V2rayRig(const std::filesystem::path& dir);
  bool ok() const { return error.empty(); }

  std::string error;
  std::filesystem::path wrapper;  // the program to give XrayTransport
  ProtocolServer server;          // the VLESS server as a subscription would name it
  Child server_process;  // killed with the rig
};

// A loopback HTTP server that answers every request with `body`.
class OriginServer {
 public:
  explicit OriginServer(std::string body);
  ~OriginServer();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// GET `url` through `proxy` ("http://..." or "socks5h://..."); the body, or the curl error.
std::string fetch_through(const std::string& proxy, const std::string& url);

}  // namespace korvanta::testing
