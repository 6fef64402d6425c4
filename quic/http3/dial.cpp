#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/client.h"
#include "quic/http3/roundtrip.h"

namespace quic::http3 {

namespace asio = boost::asio;

namespace {

asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>> dialEarly(std::shared_ptr<Context> ctx,
                                                                              std::string addr,
                                                                              handshake::TLSConfig tls, Config conf) {
  if (!ctx) co_return co_await quic::DialAddrEarlyContext(std::move(addr), &tls, &conf);
  // The dial is cancelled through Asio's per-operation cancellation when the context ends.
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<asio::cancellation_signal>();
  const uint64_t h = ctx->AfterFunc([sig, ex] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  auto res = co_await asio::co_spawn(ex, quic::DialAddrEarlyContext(std::move(addr), &tls, &conf),
                                     asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
  ctx->Stop(h);
  co_return res;
}

}  // namespace

DialFunc defaultDialer() { return dialEarly; }

}  // namespace quic::http3
