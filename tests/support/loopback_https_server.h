// An HTTPS server on 127.0.0.1 that answers by script, for the clients under test. It runs on its
// own thread; the scripted replies are used in order, one per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::testing {

class LoopbackHttpsServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool hang = false;       // never answer; wait until the client goes away
    bool cut_short = false;  // promise more body than is sent, then close
    bool endless = false;    // send `body` again and again, chunked, until the client goes away
    // Stream this file as the body, piece by piece, so the server never holds it whole.
    std::filesystem::path body_file;
  };
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // `chain_pem`: the leaf, then the intermediates it sends.
  LoopbackHttpsServer(const std::string& chain_pem, const std::string& key_pem);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  void script(std::vector<Reply> replies);
  std::vector<Seen> requests() const;
  std::size_t connections() const;
  // Waits until so many requests have arrived, or connections have ended; false after `limit`
  // (a guard against a hung test, not a measurement).
  bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  bool wait_for_closed(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace korvanta::testing
