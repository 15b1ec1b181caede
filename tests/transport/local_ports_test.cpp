#include "support/loopback.h"
#include "transport/local_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvanta {
namespace {

using testing::PortBlock;

TEST(LocalPorts, AListeningPortIsTakenAndAClosedOneIsFree) {
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) GTEST_SKIP() << "no free port in the HTTP range on this machine";
  EXPECT_FALSE(connect_local_port(*port));
  {
    PortBlock held(*port, *port);
    EXPECT_EQ(probe_port(*port), std::nullopt);
    EXPECT_TRUE(connect_local_port(*port));
  }
  EXPECT_EQ(probe_port(*port), port);
  // The probe reserves nothing: probing twice gives the same port.
  EXPECT_EQ(probe_port(*port), port);
}

TEST(LocalPorts, TheSocksRangeIsScannedUpToItsLastPort) {
  PortBlock all(kSocksPortFirst, kSocksPortLast);
  EXPECT_EQ(find_free_port(kSocksPortFirst, kSocksPortLast), std::nullopt);
  if (!all.release(kSocksPortLast)) GTEST_SKIP() << "port 11000 is held by another program";
  EXPECT_EQ(find_free_port(kSocksPortFirst, kSocksPortLast), kSocksPortLast);
  EXPECT_EQ(find_free_port(kSocksPortLast, kSocksPortLast), kSocksPortLast);
  EXPECT_EQ(find_socks_port(kHttpPortLast), kSocksPortLast);
  // The HTTP port of the same start is never offered for SOCKS5, even when it probes free.
  EXPECT_EQ(find_socks_port(kSocksPortLast), std::nullopt);
}

TEST(LocalPorts, APortInTimeWaitCountsAsFree) {
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) GTEST_SKIP() << "no free port in the HTTP range on this machine";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // As engines set it on their listeners; the connections they leave in TIME-WAIT inherit it.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The side of the port closes first, so the port's end of the connection waits in TIME-WAIT.
  close(accepted);
  char c;
  EXPECT_EQ(read(client, &c, 1), 0);
  close(client);
  close(listener);
  EXPECT_EQ(probe_port(*port), port);
}

}  // namespace
}  // namespace korvanta
