// A stand-in for NaiveProxy. It reads the configuration file it is given, notes what it saw in
// "seen.log" beside itself (path, file mode, folder mode, content), and serves the "listen"
// address: an HTTP proxy that answers 200, or SOCKS5 that accepts the no-auth greeting. The name
// it is called by picks its behaviour:
//   naive             serve
//   naive-noisy       write lines (some blank) to standard error, then serve
//   naive-exit        complain on standard error and exit at once
//   naive-silent      read the file, never listen
//   naive-socks-exit  serve HTTP, but exit at once when asked for SOCKS5
//   naive-late        open the file only 500 ms after the start, then serve
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The file's content and mode; empty when it cannot be read.
std::pair<std::string, mode_t> read_config(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  ::fstat(fd, &st);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return {text, st.st_mode};
}

void note(const fs::path& self, const std::string& path, mode_t file_mode, const std::string& content) {
  struct stat dir_st {};
  ::stat(fs::path(path).parent_path().c_str(), &dir_st);
  char line[64];
  std::snprintf(line, sizeof line, "\t%o\t%o\t", file_mode & 07777, dir_st.st_mode & 07777);
  std::string record = path + line + content + "\n";
  int fd = ::open((self.parent_path() / "seen.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  (void)!::write(fd, record.data(), record.size());
  ::close(fd);
}

void serve(int conn, bool socks) {
  char buf[4096];
  if (socks) {
    // Greeting: version 5, n methods, methods; answer "no authentication".
    if (::read(conn, buf, sizeof buf) > 0) (void)!::write(conn, "\x05\x00", 2);
  } else {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (!request.empty()) (void)!::write(conn, reply, sizeof reply - 1);
  }
  ::close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = argv[0];
  std::string mode = self.filename().string();
  if (mode == "naive-exit") {
    std::fputs("fatal: cannot start\n", stderr);
    return 1;
  }
  if (argc != 2) return 64;
  if (mode == "naive-late") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto [text, file_mode] = read_config(argv[1]);
  note(self, argv[1], file_mode, text);
  auto config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.contains("listen")) return 65;
  std::string listen = config["listen"];
  bool socks = listen.starts_with("socks://");
  if (mode == "naive-silent") {
    for (;;) pause();
  }
  if (mode == "naive-socks-exit" && socks) {
    std::fputs("socks refused\n", stderr);
    return 1;
  }
  if (mode == "naive-noisy") std::fputs("first warning\n\n   \nsecond warning\n", stderr);

  auto port = static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    return 66;
  }
  std::printf("listening on %s\n", listen.c_str());
  std::fflush(stdout);
  for (;;) {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn >= 0) std::thread(serve, conn, socks).detach();
  }
}
