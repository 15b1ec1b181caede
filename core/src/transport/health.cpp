#include "transport/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanta {

rt::Task<bool> check_transport_health(std::uint16_t port) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), port);
  auto connected = co_await socket.async_connect(local, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(connected);
}

}  // namespace korvanta
