/*
 * Builds a loopback VLESS-over-WebSocket-and-TLS server for transport tests: the rig makes a
 * certificate with openssl, writes a v2ray config on a free port, starts v2ray, waits for the
 * port, then writes the wrapper and fills server. A failing step records error and returns,
 * leaving later fields unset. OriginServer answers HTTP from a background thread, and
 * fetch_through fetches through a proxy with libcurl.
 */
#include "support/v2ray_rig.h"

#include "support/loopback.h"
#include "support/script_file.h"
#include "transport/local_ports.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace korvanta::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kUuid = "6f3b1c2a-9d4e-4f5a-8b7c-1d2e3f4a5b6c";
constexpr const char* kPath = "/vless-ws";
}  // namespace

std::optional<fs::path> V2rayRig::v2ray() {
  // The constructor needs openssl to make the certificate, so without it v2ray counts as absent
  // too.
  if (!find_program("openssl")) return std::nullopt;
  return find_program("v2ray");
}

V2rayRig::V2rayRig(const fs::path& dir) {
  auto v2ray_path = v2ray();
  if (!v2ray_path) {
    error = "v2ray or openssl is not installed";
    return;
  }
  auto cert = dir / "cert.pem";
  auto key = dir / "key.pem";
  auto made = run_to_end({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                   "-keyout", key.string(), "-out", cert.string()}});
  if (!made || made->status != 0) {
    error = "openssl could not make the certificate";
    return;
  }
  auto port = find_free_port(31000, 31999);
  if (!port) {
    error = "no free port for the VLESS server";
    return;
  }
  json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       json::array({{{"listen", "127.0.0.1"},
                     {"port", *port},
                     {"protocol", "vless"},
                     {"settings", {{"clients", json::array({{{"id", kUuid}}})}, {"decryption", "none"}}},
                     {"streamSettings",
                      {{"network", "ws"},
                       {"security", "tls"},
                       {"tlsSettings",
                        {{"certificates",
                          json::array({{{"certificateFile", cert.string()}, {"keyFile", key.string()}}})}}},
                       {"wsSettings", {{"path", kPath}}}}}}})},
      {"outbounds", json::array({{{"protocol", "freedom"}}})},
  };
  std::ofstream(dir / "server.json") << config.dump(2);
  auto started = Child::spawn({.argv = {v2ray_path->string(), "-config", (dir / "server.json").string()},
                               .stdout_mode = Stdio::Null,
                               .stderr_mode = Stdio::Null});
  if (!started) {
    error = "v2ray did not start";
    return;
  }
  server_process = std::move(*started);
  // Done once the port accepts a connection or v2ray has exited; the second try_wait tells those
  // apart, so an exited server is an error.
  if (!eventually([&] { return connect_local_port(*port) || server_process.try_wait(); }) ||
      server_process.try_wait()) {
    error = "the VLESS server did not come up";
    return;
  }

  // Arguments other than "run -c FILE" make the script exit with 64.
  wrapper = write_script(dir / "xray",
                         fmt::format("[ \"$1\" = run ] && [ \"$2\" = -c ] || exit 64\n"
                                     "SSL_CERT_FILE='{}' exec '{}' -config \"$3\"\n",
                                     cert.string(), v2ray_path->string()));

  server.host = "127.0.0.1";
  server.port = *port;
  server.uuid = kUuid;
  server.transport = "ws";
  server.path = kPath;
  server.sni = "localhost";
}

OriginServer::OriginServer(std::string body) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The address was bound with port zero, so the kernel chose a free port; getsockname above read
  // it back.
  port_ = ntohs(addr.sin_port);
  // Serves connections one after another on this thread; the lambda holds its own copies of the
  // descriptor and body.
  thread_ = std::thread([fd = listener_, body = std::move(body)] {
    for (;;) {
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return;  // the listener was shut down
      std::string request;
      char buf[1024];
      // Reads until the blank line that ends the headers, or until the peer closes; any request
      // body is not read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Every request gets the same body, and the connection is closed after the write.
      auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                               body.size(), body);
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  });
}

OriginServer::~OriginServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the close so the thread never calls accept on a descriptor number that was
  // closed and perhaps reused.
  thread_.join();
  ::close(listener_);
}

std::string fetch_through(const std::string& proxy, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides any no_proxy variable, so even loopback URLs go through the proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* out) {
                     static_cast<std::string*>(out)->append(data, size * n);
                     return size * n;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fmt::format("curl error: {}", curl_easy_strerror(rc));
  return body;
}

}  // namespace korvanta::testing
