/*
 * Forwards each accepted loopback TCP connection to a target through a one-thread io_context
 * running on a thread of its own. The public methods either set atomics that the coroutines poll
 * (frozen, refusing, targetPort) or post work onto that thread and wait for it. acceptLoop makes a
 * Link per connection, serve connects its target side, and two pump coroutines then copy bytes in
 * opposite directions, sharing the Link's pumps counter to decide when the pair is done. The links
 * list and the socket operations are touched only on the io thread, and the destructor closes
 * everything there so run() returns and the thread can be joined.
 */
#include "tools/faultfwd/fault_forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <vector>

namespace faultfwd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Closes a socket with a reset instead of an orderly end.
void resetSocket(tcp::socket& s) {
  boost::system::error_code ec;
  if (!s.is_open()) return;
  // Linger on with a zero timeout makes close() send RST and drop unsent data instead of an
  // orderly FIN.
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

struct Link {
  tcp::socket down;  // the client's side
  tcp::socket up;    // the target's side
  // Pump coroutines still running for this link; the one that brings it to zero removes the link.
  int pumps = 2;
  // up shares down's executor but starts unconnected; serve connects it.
  explicit Link(tcp::socket d) : down(std::move(d)), up(down.get_executor()) {}
};

}  // namespace

struct TcpFaultForwarder::Impl : std::enable_shared_from_this<Impl> {
  // A concurrency hint of 1 matches the single thread that runs every handler, which is why links
  // needs no lock.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string host;
  std::atomic<uint16_t> targetPort;
  std::atomic<bool> frozen{false};
  std::atomic<bool> refusing{false};
  std::atomic<size_t> open{0}, accepted{0};
  std::list<std::shared_ptr<Link>> links;  // io thread only
  std::thread thread;

  // Polls every 5 ms instead of waiting on a signal, so freeze() and resume() from another thread
  // only have to flip an atomic.
  asio::awaitable<void> waitThawed() {
    asio::steady_timer t(io);
    while (frozen) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The Link is held by value, which keeps both sockets alive while this coroutine refers to them.
  asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      co_await waitThawed();
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ec = rec;
      if (n > 0) {
        // Checked again between read and write, so bytes read just before a freeze are held until
        // resume.
        co_await waitThawed();
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) ec = wec;
      }
      if (ec) break;
    }
    // One direction ended: pass the end on, and close both once both directions are done
    // (a reset on either side ends both at once).
    boost::system::error_code ig;
    to.shutdown(tcp::socket::shutdown_send, ig);
    // A clean EOF from one side: pumps goes 2 to 1, only the far side's send half closes, and the
    // other direction keeps flowing. Any other error closes both sockets at once, which fails the
    // other pump's pending operation so it finishes too.
    if (--link->pumps == 0 || ec != asio::error::eof) {
      from.close(ig);
      to.close(ig);
    }
    if (link->pumps == 0) {
      links.remove(link);
      open--;
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    // Holds Impl alive for as long as this coroutine runs.
    auto self = shared_from_this();
    tcp::resolver r(io);
    // targetPort is read once per connection, so setTarget() changes only connections accepted
    // later.
    auto [rec, eps] = co_await r.async_resolve(host, std::to_string(targetPort.load()), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code cec = rec;
    if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(link->up, eps, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      // As the target would: a refused connection is reset.
      resetSocket(link->down);
      links.remove(link);
      open--;
      co_return;
    }
    asio::co_spawn(io, pump(link, link->down, link->up), asio::detached);
    asio::co_spawn(io, pump(link, link->up, link->down), asio::detached);
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Refused connections are counted as accepted too.
      accepted++;
      if (refusing) {
        resetSocket(s);
        continue;
      }
      auto link = std::make_shared<Link>(std::move(s));
      links.push_back(link);
      open++;
      asio::co_spawn(io, serve(link), asio::detached);
    }
  }

  // Runs f on the forwarder's thread and waits for it.
  template <class F>
  void onThread(F f) {
    // get() blocks the caller until the io thread has run f, so this must not be called from the
    // io thread itself.
    asio::post(io, asio::use_future(std::move(f))).get();
  }
};

TcpFaultForwarder::TcpFaultForwarder(std::string targetHost, uint16_t targetPort, uint16_t listenPort)
    : impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(targetHost);
  impl_->targetPort = targetPort;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), listenPort);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // The thread's lambda holds its own shared_ptr to Impl.
  impl_->thread = std::thread([im = impl_] { im->io.run(); });
}

TcpFaultForwarder::~TcpFaultForwarder() {
  // Unfreezing first lets pumps parked in waitThawed reach their socket operations and see the
  // closes; otherwise their timers would keep run() busy and join() would wait forever.
  impl_->frozen = false;
  impl_->onThread([im = impl_.get()] {
    boost::system::error_code ec;
    im->acceptor.close(ec);
    for (auto& l : im->links) {
      l->down.close(ec);
      l->up.close(ec);
    }
  });
  // With the acceptor and every socket closed, the thread's work runs out.
  impl_->thread.join();
}

uint16_t TcpFaultForwarder::port() const { return impl_->acceptor.local_endpoint().port(); }

void TcpFaultForwarder::freeze() { impl_->frozen = true; }
void TcpFaultForwarder::resume() { impl_->frozen = false; }
void TcpFaultForwarder::refuseNew(bool on) { impl_->refusing = on; }
void TcpFaultForwarder::setTarget(uint16_t targetPort) { impl_->targetPort = targetPort; }

void TcpFaultForwarder::resetAll() {
  // Runs on the io thread, since links and the sockets are touched only there; the pumps then
  // fail, close and remove their links.
  impl_->onThread([im = impl_.get()] {
    for (auto& l : im->links) {
      resetSocket(l->down);
      resetSocket(l->up);
    }
  });
}

size_t TcpFaultForwarder::openConnections() const { return impl_->open; }
size_t TcpFaultForwarder::acceptedConnections() const { return impl_->accepted; }

}  // namespace faultfwd
