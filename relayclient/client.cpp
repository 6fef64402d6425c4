#include "relayclient/client.h"

#include <charconv>

#include "net/log.h"
#include "relayclient/h3_client.h"

namespace relayclient {

net::Error parseAddr(const std::string& addr) {
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    return net::Error::msg("addr " + addr + " is not in ip:port format or is ipv6");
  }
  // A signed decimal that fits in 32 bits, then the port range.
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  bool ok = !port.empty() && ec == std::errc() && end == port.data() + port.size() && port[0] != '+';
  if (!ok || v < 1 || v > 65535) return net::Error::msg("addr " + addr + " does not have a valid port");
  return {};
}

ConnProxyClient::ConnProxyClient(std::string addr, const ConnProxyClientOptions& opt, std::shared_ptr<HttpClient> h2,
                                 std::shared_ptr<H3ProxyClient> h3)
    : proxyAddr(std::move(addr)),
      authToken(opt.AuthToken),
      insecure(opt.Insecure),
      h2Client(std::move(h2)),
      h3Client(std::move(h3)),
      h3Enabled(opt.H3Enabled),
      h3PreferredTCP(opt.H3PreferredTCP),
      h3PreferredUDP(opt.H3PreferredUDP),
      h2DisableTCP(opt.H2DisableTCP),
      h2DisableUDP(opt.H2DisableUDP),
      protector(opt.SocketProtector) {}

asio::awaitable<net::Result<std::shared_ptr<ConnProxyClient>>> ConnProxyClient::NewConnProxyClient(
    asio::any_io_executor ex, std::string proxyAddr, ConnProxyClientOptions opt) {
  std::shared_ptr<ProxyClient> h3;
  if (opt.H3Enabled) {
    // Zero limits select the HTTP/3 client's own defaults; pinning turns the engine's
    // verification off and judges the relay by the pinned certificate alone.
    ProxyOptions h3opt;
    h3opt.AuthToken = opt.AuthToken;
    h3opt.UseCertSideloader = !opt.CertData.empty();
    h3opt.Insecure = opt.Insecure || !opt.CertData.empty();
    if (opt.SocketProtector) {
      h3opt.SocketProtector = [p = opt.SocketProtector](uintptr_t fd) { (void)p(static_cast<int64_t>(fd)); };
    }
    auto c = ProxyClient::NewProxyClient(proxyAddr, std::move(h3opt));
    if (!c) co_return net::fail(c.error());
    if (!opt.CertData.empty()) {
      if (net::Error e = (*c)->LoadNewCertData(opt.CertData)) co_return net::fail(e);
    }
    h3 = std::move(*c);
  }
  std::set<std::string> lowLatency(opt.LowLatencyAddrs.begin(), opt.LowLatencyAddrs.end());
  auto h2 = HttpClient::NewHttpClient(ex, proxyAddr, opt.AuthToken, opt.SocketProtector, opt.CertData,
                                      std::move(lowLatency));
  if (net::Error e = co_await h2->ConnectToProxy(opt.Insecure)) co_return net::fail(e);
  co_return std::make_shared<ConnProxyClient>(std::move(proxyAddr), opt, std::move(h2), std::move(h3));
}

std::optional<asio::any_io_executor> ConnProxyClient::TunnelExecutor() {
  if ((h3Enabled && h3PreferredTCP) || h2DisableTCP) return std::nullopt;
  return h2Client->tunnelExecutor();
}

asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> ConnProxyClient::viaH3(const std::string& addr,
                                                                                      std::string firstBytes) {
  if (!h3Client) co_return net::fail("HTTP/3 relay client is not available");
  auto s = co_await h3Client->CreateTCPStream(addr, std::move(firstBytes));
  if (!s) co_return net::fail(s.error());
  co_return std::make_shared<ConnProxyStream>(std::move(*s), false);
}

asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> ConnProxyClient::CreateTCPStream(std::string addr,
                                                                                                std::stop_token stop,
                                                                                                std::string firstBytes) {
  if (net::Error e = parseAddr(addr)) co_return net::fail(e);
  if (h3Enabled && h3PreferredTCP) {
    auto s = co_await viaH3(addr, firstBytes);
    if (s) co_return s;
    net::log::println(net::sprintf("Failed to create HTTP3 TCP stream, falling back to HTTP2: %s",
                                   s.error().message().c_str()));
  }
  if (!h2DisableTCP) {
    auto r = co_await h2Client->CreateTCPStream(addr, stop, firstBytes);
    if (r) co_return std::make_shared<ConnProxyStream>(std::move(*r));
    if (!h3Enabled || h3PreferredTCP) co_return net::fail(r.error());
    net::log::println(net::sprintf("Failed to create HTTP2 TCP stream, falling back to HTTP3: %s",
                                   r.error().message().c_str()));
  }
  if (h3Enabled) co_return co_await viaH3(addr, firstBytes);
  co_return net::fail("TCP streams disabled for this ConnProxyClient");
}

}  // namespace relayclient
