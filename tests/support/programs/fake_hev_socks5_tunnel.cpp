// Stands in for hev-socks5-tunnel. Reads the configuration named by its only argument and
// behaves by the name it was started under (a link to this program):
//   *-exit1  one line on standard error, then exit 1
//   *-kill9  dies by SIGKILL without output
//   *-flood  stays up and writes 1 MiB to standard error, then creates "flood-done" beside
//            the configuration
//   *-idle   stays up quietly
//   *-tun    creates the configured tun device, brings it up with the configured MTU and
//            address (inside the tests' own network namespace), and stays up; on failure it
//            writes the error to "tun-failed" beside the configuration too
// Every mode that reads the configuration writes what it understood to "seen-config".
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

// section.key -> value, for the flat two-level layout the client writes.
std::map<std::string, std::string> read_config(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      section = line.substr(0, line.find(':'));
      continue;
    }
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    values[section + "." + line.substr(2, colon - 2)] = line.substr(colon + 2);
  }
  return values;
}

bool run_ip(std::initializer_list<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("ip")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void stay_up() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  auto ends = [&](const char* suffix) {
    std::string s = suffix;
    return self.size() >= s.size() && self.compare(self.size() - s.size(), s.size(), s) == 0;
  };
  if (argc != 2) {
    std::cerr << "usage: " << self << " CONFIG\n";
    return 2;
  }
  std::string config = argv[1];
  std::string dir = config.substr(0, config.rfind('/') + 1);
  auto values = read_config(config);
  std::ofstream(dir + "seen-config") << "name=" << values["tunnel.name"] << " mtu=" << values["tunnel.mtu"]
                                     << " socks5=" << values["socks5.address"] << ":" << values["socks5.port"]
                                     << " log=" << values["misc.log-file"] << "\n";

  if (ends("-exit1")) {
    std::cerr << "[E] tunnel init failed: device busy\n";
    return 1;
  }
  if (ends("-kill9")) raise(SIGKILL);
  if (ends("-flood")) {
    std::string chunk(4096, 'w');
    chunk.back() = '\n';
    for (int i = 0; i < 256; ++i) {
      if (write(2, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 3;
    }
    std::ofstream(dir + "flood-done") << "1";
    stay_up();
  }
  if (ends("-tun")) {
    auto fail = [&](const std::string& text) {
      std::cerr << text << "\n";
      std::ofstream(dir + "tun-failed") << text << "\n";
      return 1;
    };
    const std::string& name = values["tunnel.name"];
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) return fail(std::string("[E] open tun device: ") + std::strerror(errno));
    std::string v4 = values["tunnel.ipv4"] + "/32";
    if (!run_ip({"link", "set", "dev", name.c_str(), "mtu", values["tunnel.mtu"].c_str(), "up"}) ||
        !run_ip({"addr", "add", v4.c_str(), "dev", name.c_str()}))
      return fail("[E] configure tun device failed");
    stay_up();
  }
  stay_up();
}
