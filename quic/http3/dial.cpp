#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/client.h"
#include "quic/http3/roundtrip.h"

namespace quic::http3 {

namespace asio = boost::asio;

namespace {

using dialResult = net::Result<std::shared_ptr<quic::EarlyConnection>>;

// A cancellation signal and the slots that the dial's operations install their handlers in
// are not thread-safe. Everything that touches them runs on one strand: the dial itself,
// its start, the emission and the end after which nothing is emitted any more.
struct dialCancel {
  asio::cancellation_signal sig;
  bool over = false;
};

asio::awaitable<dialResult> dialOnStrand(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Context> ctx,
                                         std::string addr, handshake::TLSConfig tls, Config conf) {
  auto st = std::make_shared<dialCancel>();
  const uint64_t h = ctx->AfterFunc([st, strand] {
    asio::post(strand, [st] {
      if (!st->over) st->sig.emit(asio::cancellation_type::terminal);
    });
  });
  auto res = co_await asio::co_spawn(strand, quic::DialAddrEarlyContext(std::move(addr), &tls, &conf),
                                     asio::bind_cancellation_slot(st->sig.slot(), asio::use_awaitable));
  st->over = true;
  ctx->Stop(h);
  co_return res;
}

asio::awaitable<dialResult> dialEarly(std::shared_ptr<Context> ctx, std::string addr, handshake::TLSConfig tls,
                                      Config conf) {
  if (!ctx) {
    // Through a local: g++ 12 destroys the awaited temporary of `co_return co_await` twice.
    auto res = co_await quic::DialAddrEarlyContext(std::move(addr), &tls, &conf);
    co_return res;
  }
  // The dial is cancelled through Asio's per-operation cancellation when the context ends.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto res = co_await asio::co_spawn(strand, dialOnStrand(strand, std::move(ctx), std::move(addr), std::move(tls),
                                                          std::move(conf)),
                                     asio::use_awaitable);
  co_return res;
}

}  // namespace

DialFunc defaultDialer() { return dialEarly; }

}  // namespace quic::http3
