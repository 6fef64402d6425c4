/*
 * The router of one UDP socket: newPacketHandlerMap checks the ID length, prepares the socket,
 * wraps it and starts the receive task. That task (listen) reads a datagram plus any read-ahead
 * ones, and handleBatch routes them in three steps: parse destination IDs, look up handlers and
 * reset tokens under mu_, then deliver runs of datagrams outside the lock. Connections register
 * IDs and tokens through Add and AddResetToken from any thread, and Retire and ReplaceWithClosed
 * erase entries later on a timer. Destroy closes the socket, which ends the loop; listen then
 * destroys every connection and closes listening_, and that closure is what Destroy waits for.
 */
#include "quic/packet_handler_map.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/log.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {

using signalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// as_tuple hands errors back as values rather than throwing, so a closed channel or a cancelled
// timer completes a co_await normally.
constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);

// The form bit is the top bit of the first byte; an empty datagram counts as short.
bool isLongHeader(std::span<const uint8_t> data) { return !data.empty() && (data[0] & 0x80) != 0; }

// Only a system error whose code equals connection_refused matches; any other kind of error gives
// false.
bool isConnectionRefused(const net::Error& err) {
  const auto* s = err.as<net::SystemError>();
  return s && s->code() == std::error_code(boost::system::error_code(asio::error::connection_refused));
}

// Only these exact spellings count as true; an unset variable or any other value, such as "yes",
// gives false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The receive buffer warning goes out once per process.
std::atomic<bool> receiveBufferWarningGiven{false};

// The environment check comes first, so a disabled warning does not use up the flag. exchange
// returns the old value, so only the first caller on any thread logs.
void warnReceiveBuffer(const net::Error& err) {
  if (envTrue("BRANTLE_DISABLE_RECEIVE_BUFFER_WARNING")) return;
  if (receiveBufferWarningGiven.exchange(true)) return;
  net::log::line(err.message() +
                 ". See https://www.kernel.org/doc/html/latest/admin-guide/sysctl/net.html (net.core.rmem_max) "
                 "for the UDP receive buffer size.");
}

// One entry per connection ID; several IDs may hold the same handler.
struct handlerEntry {
  std::shared_ptr<packetHandler> handler;
  bool is0RTTQueue = false;  // server-side queues; never created by this client
};

class packetHandlerMap final : public packetHandlerManager, public std::enable_shared_from_this<packetHandlerMap> {
 public:
  // The key is copied, so the caller's span need not outlive the router; an empty key turns resets
  // off. listening_ is never sent to, only closed.
  packetHandlerMap(std::shared_ptr<packetConn> pc, std::shared_ptr<rawConn> c, int connIDLen,
                   std::span<const uint8_t> key, std::shared_ptr<logutils::Logger> logger, packetHandlerMapOptions opts)
      : pconn_(std::move(pc)),
        conn_(std::move(c)),
        exec_(pconn_->get_executor()),
        connIDLen_(connIDLen),
        listening_(exec_, 1),
        deleteRetiredConnsAfter_(opts.deleteRetiredConnsAfter),
        onClosed_(std::move(opts.onClosed)),
        statelessResetEnabled_(!key.empty()),
        statelessResetKey_(key.begin(), key.end()),
        logger_(std::move(logger)) {}

  // Needs the object to be owned by a shared_ptr already, since shared_from_this is used. Each
  // spawned task holds self, so the router lives as long as its receive task. The usage log runs
  // only if debug logging is on at this moment.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(exec_, [self]() { return self->listen(); }, asio::detached);
    if (logger_->Debug()) asio::co_spawn(exec_, [self]() { return self->logUsage(); }, asio::detached);
  }

  // A duplicate ID is refused and the existing handler stays; the log line is written after the
  // lock is released.
  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override {
    {
      std::lock_guard lk(mu_);
      if (handlers_.contains(id)) {
        logger_->Debugf("Not adding connection ID %s, as it already exists.", id.String().c_str());
        return false;
      }
      handlers_[id] = handlerEntry{std::move(h)};
    }
    logger_->Debugf("Adding connection ID %s.", id.String().c_str());
    return true;
  }

  // operator[] overwrites the handler of a token that is already registered.
  void AddResetToken(const protocol::StatelessResetToken& t, std::shared_ptr<packetHandler> h) override {
    std::lock_guard lk(mu_);
    resetTokens_[t] = std::move(h);
  }

  // With a key, the token is an HMAC-SHA256 of the ID bytes, so the same key and ID give the same
  // token on any socket, which is what lets a reset be recognised after state is lost. Without a
  // key, each call returns fresh random bytes.
  protocol::StatelessResetToken GetStatelessResetToken(const protocol::ConnectionID& id) override {
    protocol::StatelessResetToken token{};
    if (!statelessResetEnabled_) {
      // Only announced to the peer; without a key we never send a reset with it.
      if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
        BUG_ABORT("crypto/rand: failed to read random data");
      }
      return token;
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    auto idb = id.Bytes();
    std::lock_guard lk(statelessResetMutex_);
    if (!HMAC(EVP_sha256(), statelessResetKey_.data(), static_cast<int>(statelessResetKey_.size()), idb.data(),
              idb.size(), mac, &macLen)) {
      BUG_ABORT("HMAC-SHA256 failed");
    }
    // SHA-256 yields a 32-byte MAC; only its first token.size() bytes are kept.
    std::copy_n(mac, token.size(), token.begin());
    return token;
  }

  // Erasing an unknown ID does nothing, but the line is still logged.
  void Remove(const protocol::ConnectionID& id) override {
    {
      std::lock_guard lk(mu_);
      handlers_.erase(id);
    }
    logger_->Debugf("Removing connection ID %s.", id.String().c_str());
  }

  void RemoveResetToken(const protocol::StatelessResetToken& t) override {
    std::lock_guard lk(mu_);
    resetTokens_.erase(t);
  }

  // Points the ID at h right away, replacing any earlier handler or adding the ID if it was
  // absent. The handler is copied into the entry and moved into the timer, so it lives until the
  // grace period ends.
  void ReplaceWithClosed(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) override {
    {
      std::lock_guard lk(mu_);
      handlers_[id] = handlerEntry{h};
    }
    logger_->Debugf("Replacing connection for connection ID %s with a closed connection.", id.String().c_str());
    after(deleteRetiredConnsAfter_, [this, id, h = std::move(h)] {
      {
        std::lock_guard lk(mu_);
        handlers_.erase(id);
      }
      h->shutdown();  // outside the lock: the handler may call back into the router
      logger_->Debugf("Removing connection ID %s for a closed connection after it has been retired.",
                      id.String().c_str());
    });
  }

  // The entry is left as it is, so the ID keeps routing to its handler until the timer erases it.
  void Retire(const protocol::ConnectionID& id) override {
    logger_->Debugf("Retiring connection ID %s in %s.", id.String().c_str(),
                    logutils::DurationString(deleteRetiredConnsAfter_).c_str());
    after(deleteRetiredConnsAfter_, [this, id] {
      {
        std::lock_guard lk(mu_);
        handlers_.erase(id);
      }
      logger_->Debugf("Removing connection ID %s after it has been retired.", id.String().c_str());
    });
  }

  // self keeps the router alive across the suspension. The result is the error from closing the
  // socket, not the read error that ended the loop.
  asio::awaitable<net::Error> Destroy() override {
    auto self = shared_from_this();
    net::Error err = conn_->Close();
    // Returns once the receive task closed the channel.
    co_await listening_.async_receive(awaitableTuple);
    co_return err;
  }

 private:
  // Runs f on the router's executor after d, keeping the router alive until then.
  template <class F>
  void after(congestion::Duration d, F f) {
    // The timer lives in a shared_ptr captured by its own handler, so it survives until it
    // completes. The captured self keeps `this` valid inside f. If the wait ends with an error,
    // such as a cancellation, f is skipped.
    auto t = std::make_shared<asio::steady_timer>(exec_, d);
    t->async_wait([t, self = shared_from_this(), f = std::move(f)](boost::system::error_code ec) mutable {
      if (!ec) f();
    });
  }

  // Temporary read errors are skipped. The first other error ends the loop and becomes the error
  // every remaining connection is destroyed with.
  asio::awaitable<void> listen() {
    net::Error err;
    for (;;) {
      auto p = co_await conn_->ReadPacket();
      if (!p) {
        if (isTemporaryReadError(p.error())) {
          logger_->Debugf("Temporary error reading from conn: %s", p.error().message().c_str());
          // Reading goes on; the connections decide what a refusal means to them.
          if (isConnectionRefused(p.error())) notifyRefused(p.error());
          continue;
        }
        err = p.error();
        break;
      }
      // batch_ is a member and is only cleared, so its capacity carries over from read to read.
      batch_.clear();
      batch_.push_back(*p);
      while (auto q = conn_->TakeReadAhead()) batch_.push_back(*q);
      handleBatch();
    }
    // close runs before the channel closes, so Destroy returns only after every connection is
    // destroyed and onClosed has run.
    co_await close(err);
    listening_.close();
  }

  // Every handler once (a handler is registered under each of its IDs), called outside
  // the lock like the reset-triggered work.
  void notifyRefused(const net::Error& err) {
    // The linear find removes duplicates: a handler registered under two IDs still gets one
    // notice.
    std::vector<std::shared_ptr<packetHandler>> hs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, e] : handlers_) {
        if (e.handler && std::find(hs.begin(), hs.end(), e.handler) == hs.end()) hs.push_back(e.handler);
      }
    }
    for (auto& h : hs) h->handleConnectionRefused(err);
  }

  // Routes the datagrams of one read: the lookups under one lock, then each run of
  // datagrams for one handler handed over at once, outside the lock (the handler only
  // enqueues, and a router call from it must not deadlock).
  void handleBatch() {
    // First step, without the lock: a datagram whose ID cannot be parsed gives up its buffer right
    // away. An empty ID is pushed anyway, to keep ids_ index-aligned with batch_.
    ids_.clear();
    for (auto& p : batch_) {
      auto id = parseDestConnID(p.data, connIDLen_);
      if (!id) {
        if (logger_->Debug()) {
          logger_->Debugf("error parsing connection ID on packet from %s: %s", addrString(p.remoteAddr).c_str(),
                          id.error().message().c_str());
        }
        p.buffer->Release();
        p.buffer = nullptr;
      }
      ids_.push_back(id ? *id : protocol::ConnectionID{});
    }
    // One slot per datagram; null means no handler was found or the datagram was dropped.
    routes_.assign(batch_.size(), nullptr);
    {
      std::lock_guard lk(mu_);
      // Caches the last lookup, so a run of datagrams for one ID costs a single hash lookup. For
      // IDs A, A, B there are two lookups.
      const protocol::ConnectionID* lastID = nullptr;
      std::shared_ptr<packetHandler> last;
      for (size_t i = 0; i < batch_.size(); ++i) {
        receivedPacket& p = batch_[i];
        if (!p.buffer) continue;
        // The reset check comes before the lookup: a short-header datagram ending in a registered
        // token is taken as a reset even when its ID is registered.
        if (maybeHandleStatelessReset(p.data)) {
          p.buffer->Release();
          p.buffer = nullptr;
          continue;
        }
        if (!lastID || !(*lastID == ids_[i])) {
          auto it = handlers_.find(ids_[i]);
          last = it != handlers_.end() ? it->second.handler : nullptr;
          lastID = &ids_[i];
        }
        routes_[i] = last;
      }
    }
    // Third step: consecutive datagrams for the same handler go over in one call. For routes h1,
    // h1, null, h1 this gives handlePackets with two datagrams, then unrouted, then handlePacket.
    // A dropped datagram ends a run.
    for (size_t i = 0; i < batch_.size();) {
      if (!batch_[i].buffer) {
        i++;
        continue;
      }
      if (!routes_[i]) {
        unrouted(batch_[i], ids_[i]);
        i++;
        continue;
      }
      size_t j = i + 1;
      while (j < batch_.size() && batch_[j].buffer && routes_[j] == routes_[i]) j++;
      if (j - i == 1) {
        routes_[i]->handlePacket(batch_[i]);
      } else {
        routes_[i]->handlePackets(std::span<receivedPacket>(batch_).subspan(i, j - i));
      }
      i = j;
    }
    // Drops the shared_ptrs, so a handler removed meanwhile is not kept alive until the next read.
    routes_.clear();  // holds no handler between reads
  }

  // A datagram for no registered connection ID.
  void unrouted(receivedPacket& p, const protocol::ConnectionID& id) {
    // This path owns the buffer: every branch either releases it or passes it on to the reset
    // task.
    if (isLongHeader(p.data)) {
      logger_->Debugf("received a packet with an unexpected connection ID %s", id.String().c_str());
      p.buffer->Release();
      return;
    }
    // A reset must be smaller than the packet that triggered it, so that resets cannot loop.
    if (!statelessResetEnabled_ || p.data.size() <= static_cast<size_t>(protocol::MinStatelessResetSize)) {
      p.buffer->Release();
      return;
    }
    // The datagram is copied into the coroutine, which releases the buffer after sending.
    asio::co_spawn(exec_, maybeSendStatelessReset(shared_from_this(), p, id), asio::detached);
  }

  // Called with mu_ held. A short-header datagram whose last 16 bytes are a registered
  // token ends that connection.
  bool maybeHandleStatelessReset(std::span<const uint8_t> data) {
    // The 17-byte minimum is a first byte plus a 16-byte token, so a bare 16-byte token is never
    // taken as a reset.
    if (isLongHeader(data) || data.size() < 17) return false;
    protocol::StatelessResetToken token;
    std::copy(data.end() - 16, data.end(), token.begin());
    auto it = resetTokens_.find(token);
    if (it == resetTokens_.end()) return false;
    // The token itself is a secret and stays out of the log.
    logger_->Debugf("Received a stateless reset. Closing connection.");
    // The handler's destroy may wait, and this runs on the receive task with mu_ held, so it gets
    // its own task. The handler is copied, so removing the token later does not drop it.
    asio::co_spawn(
        exec_,
        [h = it->second, token]() -> asio::awaitable<void> {
          co_await h->destroy(qerr::ToError(qerr::StatelessResetError(token)));
        },
        asio::detached);
    return true;
  }

  // The parameters are taken by value: self keeps the router alive and p keeps the buffer
  // reference until the end.
  static asio::awaitable<void> maybeSendStatelessReset(std::shared_ptr<packetHandlerMap> self, receivedPacket p,
                                                       protocol::ConnectionID id) {
    auto token = self->GetStatelessResetToken(id);
    self->logger_->Debugf("Sending stateless reset to %s (connection ID: %s).", addrString(p.remoteAddr).c_str(),
                          id.String().c_str());
    // Random bytes followed by the token, MinStatelessResetSize bytes in all. The first byte is
    // forced to 01 in its top two bits: random 0xff becomes (0xff & 0x7f) | 0x40 = 0x7f.
    std::array<uint8_t, protocol::MinStatelessResetSize> b{};
    constexpr size_t randLen = protocol::MinStatelessResetSize - 16;
    if (RAND_bytes(b.data(), randLen) != 1) BUG_ABORT("crypto/rand: failed to read random data");
    b[0] = (b[0] & 0x7f) | 0x40;
    std::copy(token.begin(), token.end(), b.begin() + randLen);
    // A failed send is only logged; the buffer is released either way.
    if (auto err = co_await self->conn_->WritePacket(b, p.remoteAddr, {})) {
      self->logger_->Debugf("Error sending Stateless Reset: %s", err.message().c_str());
    }
    p.buffer->Release();
  }

  // Destroys every registered connection with err, each on its own task, and waits for all.
  asio::awaitable<void> close(net::Error err) {
    // closed_ makes this run once; a second call returns at once, without calling onClosed.
    std::vector<std::shared_ptr<packetHandler>> hs;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      closed_ = true;
      // The set is keyed by raw pointer, so a handler held under several IDs is destroyed once.
      std::unordered_set<packetHandler*> seen;
      for (auto& [id, e] : handlers_) {
        if (seen.insert(e.handler.get()).second) hs.push_back(e.handler);
      }
    }
    if (!hs.empty()) {
      // The channel's capacity equals the number of handlers, so every try_send succeeds even
      // before the receives below start. The destroys run at the same time.
      auto done = std::make_shared<signalChannel>(exec_, hs.size());
      for (auto& h : hs) {
        asio::co_spawn(
            exec_,
            [h, err, done]() -> asio::awaitable<void> {
              co_await h->destroy(err);
              done->try_send(boost::system::error_code{});
            },
            asio::detached);
      }
      for (size_t i = 0; i < hs.size(); ++i) co_await done->async_receive(awaitableTuple);
    }
    if (onClosed_) onClosed_();
  }

  // Logs every two seconds. An empty state is logged once, until something is registered again,
  // and the task ends once the router is closed.
  asio::awaitable<void> logUsage() {
    auto self = shared_from_this();
    asio::steady_timer t(exec_);
    bool loggedEmpty = false;
    for (;;) {
      t.expires_after(std::chrono::seconds(2));
      co_await t.async_wait(awaitableTuple);
      size_t ids = 0, tokens = 0;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        ids = handlers_.size();
        tokens = resetTokens_.size();
      }
      if (ids == 0 && tokens == 0) {
        if (loggedEmpty) continue;
        loggedEmpty = true;
      } else {
        loggedEmpty = false;
      }
      logger_->Debugf("Tracking %zu connection IDs and %zu reset tokens.\n", ids, tokens);
    }
  }

  // Kept for its executor and so that the socket lives as long as the router.
  std::shared_ptr<packetConn> pconn_;
  std::shared_ptr<rawConn> conn_;
  asio::any_io_executor exec_;
  const int connIDLen_;

  // The receive task's: the datagrams of the last read, their IDs and their handlers.
  std::vector<receivedPacket> batch_;
  // Touched only by the receive task, so they are used without the lock.
  std::vector<protocol::ConnectionID> ids_;
  std::vector<std::shared_ptr<packetHandler>> routes_;
  std::mutex mu_;  // guards handlers_, resetTokens_, closed_
  std::unordered_map<protocol::ConnectionID, handlerEntry> handlers_;
  // Several tokens may map to one handler.
  std::map<protocol::StatelessResetToken, std::shared_ptr<packetHandler>> resetTokens_;
  bool closed_ = false;

  // Destroy's wait completes when listen closes this channel.
  signalChannel listening_;  // closed when the receive task ends
  const congestion::Duration deleteRetiredConnsAfter_;
  std::function<void()> onClosed_;

  // Set when the key is non-empty: tokens are derived from the key and unrouted short-header
  // datagrams are answered.
  const bool statelessResetEnabled_;
  // Serialises the HMAC calls, which may come from several threads.
  std::mutex statelessResetMutex_;
  const std::vector<uint8_t> statelessResetKey_;
  std::shared_ptr<logutils::Logger> logger_;
};

}  // namespace

// In a long header, byte 5 holds the destination ID length, after the first byte and the four-byte
// version. For example, {0xc0,0,0,0,1,8,9,9} announces 8 bytes and would need 14, so it gives EOF.
// A short header needs 1 + shortHeaderConnIDLen bytes: with length 4, {0x40,1,2} fails.
net::Result<protocol::ConnectionID> parseDestConnID(std::span<const uint8_t> data, int shortHeaderConnIDLen) {
  if (data.empty()) return net::fail(net::ErrEOF());
  if (isLongHeader(data)) {
    if (data.size() <= 5) return net::fail(net::ErrEOF());
    const int len = data[5];
    if (len > protocol::MaxConnIDLen) return net::fail(net::sprintf("invalid connection ID length: %d bytes", len));
    if (data.size() < 6 + static_cast<size_t>(len)) return net::fail(net::ErrEOF());
    return protocol::ConnectionID(data.subspan(6, len));
  }
  if (data.size() < 1 + static_cast<size_t>(shortHeaderConnIDLen)) return net::fail(net::ErrEOF());
  return protocol::ConnectionID(data.subspan(1, shortHeaderConnIDLen));
}

// IPv6 hosts are bracketed so that the port's colon is not ambiguous.
std::string addrString(const UDPAddr& a) {
  auto ip = a.address();
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(a.port());
}

// A receive buffer that cannot be set is not an error. The warning is skipped when the socket is
// already closed, recognised by the text of the message; a wrapConn failure ends the call.
net::Result<std::shared_ptr<packetHandlerManager>> newPacketHandlerMap(std::shared_ptr<packetConn> c, int connIDLen,
                                                                       std::span<const uint8_t> statelessResetKey,
                                                                       std::shared_ptr<logutils::Logger> logger,
                                                                       packetHandlerMapOptions opts) {
  if (connIDLen < 0 || connIDLen > protocol::MaxConnIDLen) {
    return net::fail(net::sprintf("invalid connection ID length: %d bytes", connIDLen));
  }
  if (auto err = setReceiveBuffer(*c, *logger)) {
    if (err.message().find("use of closed network connection") == std::string::npos) warnReceiveBuffer(err);
  }
  auto raw = wrapConn(c, *logger);
  if (!raw) return net::fail(raw.error());
  auto m = std::make_shared<packetHandlerMap>(std::move(c), std::move(*raw), connIDLen, statelessResetKey,
                                              std::move(logger), std::move(opts));
  m->start();
  return m;
}

}  // namespace quic
