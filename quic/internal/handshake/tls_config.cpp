/*
 * Builds the pieces of TLSConfig that are not plain data: an in-memory LRU session ticket cache,
 * the certificate verifier chosen by the config's CertCheck policy, and display names for cipher
 * suite ids. The cache keeps a recency list of session keys beside a map from each key to a small
 * deque of tickets. Get and Put both move a key to the front of the list, and one mutex serializes
 * them.
 */
#include "quic/internal/handshake/tls_config.h"

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "net/tls.h"
#include "quic/internal/handshake/cipher_suite.h"

namespace quic::handshake {

namespace {

// A server sends a couple of tickets per connection; a few spares per key are plenty.
constexpr size_t kTicketsPerKey = 4;

class lruTicketCache final : public TicketCache {
 public:
  // A capacity of 0 is raised to 1, so Put always has room for the key it is adding.
  explicit lruTicketCache(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Get consumes a ticket. When the last ticket of a key is taken, the key leaves both the list
  // and the map, so an empty entry is never kept.
  std::optional<CachedSession> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Newest ticket first: it carries the freshest state.
    CachedSession s = std::move(it->second.tickets.back());
    it->second.tickets.pop_back();
    if (it->second.tickets.empty()) {
      order_.erase(it->second.pos);
      entries_.erase(it);
    } else {
      touch(it->second);
    }
    return s;
  }

  void Put(const std::string& key, CachedSession state) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // Eviction happens only when a new key arrives and the map is full. For example, with
      // capacity 2 and keys A then B, a Put for C drops A, the least recently used key.
      if (entries_.size() >= capacity_) {
        // The map entry is erased through the list's back element before pop_back. Popping first
        // would destroy the string the erase still reads.
        entries_.erase(order_.back());
        order_.pop_back();
      }
      order_.push_front(key);
      // The entry's pos points at the list node just pushed to the front. std::list iterators stay
      // valid through splice and through the removal of other nodes, which keeps pos usable for
      // touch and erase.
      it = entries_.emplace(key, entry{{}, order_.begin()}).first;
    } else {
      touch(it->second);
    }
    auto& t = it->second.tickets;
    t.push_back(std::move(state));
    // At most kTicketsPerKey tickets are kept per key. A fifth Put drops the oldest from the
    // front, and Get takes from the back.
    if (t.size() > kTicketsPerKey) t.pop_front();
  }

 private:
  struct entry {
    std::deque<CachedSession> tickets;
    std::list<std::string>::iterator pos;
  };
  // Splicing within the same list moves the node to the front without copying the key or
  // invalidating e.pos.
  void touch(entry& e) { order_.splice(order_.begin(), order_, e.pos); }

  std::mutex mu_;
  size_t capacity_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace

std::shared_ptr<TicketCache> NewLRUTicketCache(size_t capacity) {
  return std::make_shared<lruTicketCache>(capacity);
}

ChainVerifier chainVerifierFor(const TLSConfig& conf) {
  switch (conf.Verification) {
    case CertCheck::None:
      return {};
    case CertCheck::Callback:
      // A configured callback is returned as is. Its error, or no error, is the entire verdict.
      if (conf.VerifyChain) return conf.VerifyChain;
      // A callback policy without a callback must not silently accept everything.
      return [](const std::vector<std::string>&) {
        return net::Error::msg("tls: no certificate verification callback configured");
      };
    case CertCheck::SystemRoots:
      break;
  }
  // SystemRoots, and any value not matched above, lands here. The server name is captured by
  // value, so the verifier does not depend on conf outliving it.
  return [host = conf.ServerName](const std::vector<std::string>& chain) {
    // Without a name there is nothing to match the leaf against, so the chain is rejected rather
    // than checked for path validity alone.
    if (host.empty()) return net::Error::msg("tls: no server name to verify the certificate against");
    std::string why;
    if (net::chainValidForHost(chain, host, &why)) return net::Error{};
    // chainValidForHost may fail without filling why; "invalid chain" is the fallback message
    // then.
    return net::Error::msg("tls: failed to verify certificate: " + (why.empty() ? std::string("invalid chain") : why));
  };
}

std::string cipherSuiteName(uint16_t id) {
  switch (id) {
    case TLS_AES_128_GCM_SHA256: return "TLS_AES_128_GCM_SHA256";
    case TLS_AES_256_GCM_SHA384: return "TLS_AES_256_GCM_SHA384";
    case TLS_CHACHA20_POLY1305_SHA256: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "unknown";
  }
}

}  // namespace quic::handshake
