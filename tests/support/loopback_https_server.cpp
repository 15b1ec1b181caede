#include "support/loopback_https_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace korvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// All coroutines run on the single thread that runs `io`. Test threads reach the shared state only
// through `m`.
struct LoopbackHttpsServer::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // The mutex is mutable so that the const accessors `requests()` and `connections()` can lock it.
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<Reply> replies;
  std::vector<Seen> seen;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  // The request is recorded and waiters are notified before a reply is chosen. This way an
  // unscripted request still counts in `wait_for_requests`, and it is answered with status 599.
  Reply next(Seen s) {
    std::lock_guard lk(m);
    seen.push_back(std::move(s));
    cv.notify_all();
    if (replies.empty()) return Reply{599, "unscripted request"};
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }

  // A body that is never held whole: chunks of `body` without end, or the file in pieces.
  template <class Stream>
  static asio::awaitable<void> stream_body(Stream& stream, const Reply& r, boost::system::error_code& ec) {
    // The head is written by hand so the body can follow in pieces. It always says Connection:
    // close, so the session ends after this reply.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nConnection: close\r\nContent-Type: " +
                       r.content_type + "\r\n";
    if (r.endless) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
    } else {
      // Content-Length is taken from the file size before the file is read.
      head += "Content-Length: " + std::to_string(std::filesystem::file_size(r.body_file)) + "\r\n\r\n";
    }
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (r.endless) {
      char size[32];
      // The chunk size is written in hex, so a 26-byte body gives "1a\r\n". The whole chunk is
      // built once and then written again and again.
      std::snprintf(size, sizeof size, "%zx\r\n", r.body.size());
      const std::string chunk = size + r.body + "\r\n";
      // The loop stops only when a write fails, which is once the client has gone away. An empty
      // body sends only the head.
      while (!ec && !r.body.empty())
        co_await asio::async_write(stream, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::ifstream in(r.body_file, std::ios::binary);
    // The file is read in 64 KiB pieces, so at most one piece is in memory at a time.
    std::string piece(1 << 16, '\0');
    while (!ec && in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      // A read that returns no bytes means end of file. The last partial piece still has a nonzero
      // `gcount`, so it is written before this point is reached.
      if (n == 0) break;
      co_await asio::async_write(stream, asio::buffer(piece.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    boost::system::error_code ec;
    // If the handshake fails, `ec` is set, the loop below is skipped, and the session still counts
    // as closed.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // The buffer is kept for the whole connection, so bytes of a following request read early are
    // not lost.
    beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Seen s{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Header names are lower-cased, so a test can look up "content-type" whatever case the
        // client sent.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        s.headers[name] = std::string(field.value());
      }
      Reply r = next(std::move(s));
      // A hanging reply waits for one byte or for the connection to end, and then ends the session
      // either way.
      if (r.hang) {
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (r.cut_short) {
        // The header promises 100 bytes more than are sent. For a 20-byte body, Content-Length is
        // 120.
        std::string raw = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nContent-Type: " + r.content_type +
                          "\r\nContent-Length: " + std::to_string(r.body.size() + 100) + "\r\n\r\n" + r.body;
        co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        // Only the TCP socket is closed, with no TLS shutdown, so the client sees the connection
        // end in the middle of the body.
        beast::get_lowest_layer(stream).close();
        break;
      }
      // A streamed body always ends the connection, because its head said Connection: close.
      if (r.endless || !r.body_file.empty()) {
        co_await stream_body(stream, r, ec);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, r.content_type);
      res.body() = r.body;
      // The response keeps the connection open only if the request asked for that. When it does
      // not, the loop ends after the write.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (!res.keep_alive()) break;
    }
    // The count is raised once per session, however the session ended, so `wait_for_closed` can
    // wait on it.
    std::lock_guard lk(m);
    ++closed;
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Any accept error ends the loop. After that, no new connections are taken.
      if (ec) co_return;
      // A reply goes out as several TLS records; without this, Nagle holds the last one back.
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lk(m);
        ++accepted;
      }
      // Sessions are detached. Several can be in progress at once, taking turns on the one io
      // thread.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

LoopbackHttpsServer::LoopbackHttpsServer(const std::string& chain_pem, const std::string& key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(chain_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Port 0 lets the kernel choose a free port, which is read back below for `port()`.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept loop is spawned before the thread starts, so it is queued before `run()` first
  // finds the context empty.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // Stopping the context leaves any sessions in progress unfinished. The thread's `run()` returns,
  // and the join then completes.
  impl_->io.stop();
  impl_->thread.join();
}

void LoopbackHttpsServer::script(std::vector<Reply> replies) {
  std::lock_guard lk(impl_->m);
  // The new list replaces the whole queue, so replies left over from an earlier script are
  // dropped.
  impl_->replies.assign(replies.begin(), replies.end());
  // Clearing the recorded requests makes `wait_for_requests` count from zero again. The accepted
  // and closed counters are not reset.
  impl_->seen.clear();
}

std::vector<LoopbackHttpsServer::Seen> LoopbackHttpsServer::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen;
}

std::size_t LoopbackHttpsServer::connections() const {
  std::lock_guard lk(impl_->m);
  return impl_->accepted;
}

bool LoopbackHttpsServer::wait_for_requests(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lk(impl_->m);
  // The predicate is checked under the lock whenever `next` or a session end notifies, and once at
  // the start. A count already reached returns true without waiting.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->seen.size() >= n; });
}

bool LoopbackHttpsServer::wait_for_closed(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->closed >= n; });
}

}  // namespace korvanta::testing
