// The proxy's reading of a browser's request and what it decides: the first byte chooses
// whether proxy credentials are required, the rest is what the browser sent. Whatever is
// forwarded reads back as one request with the same method and body framing and carries no
// proxy credentials; the response head editing does not depend on how the bytes arrive.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "fuzz/fuzz_entry.h"
#include "proxy/request.h"

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool ports = (proxy::initDisallowedPortsBitset(), true);
  (void)ports;
  const std::string auth = data[0] & 1 ? "user:pa:ss" : "";
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  proxy::Verdict v = proxy::judgeRequestBytes(bytes, auth);
  switch (v.kind) {
    case proxy::Verdict::Unreadable:
      FUZZ_CHECK(!v.error.empty());
      break;
    case proxy::Verdict::Answer:
      FUZZ_CHECK(!auth.empty());
      FUZZ_CHECK(v.answer == proxy::kProxyAuthRequired || v.answer == proxy::kUnauthorized);
      break;
    case proxy::Verdict::Tunnel: {
      const proxy::Request& r = v.req;
      (void)proxy::targetRefusal(r.urlHost);
      (void)proxy::dumpRequest(r.summary);
      if (r.summary.method == "CONNECT") break;
      std::string head = proxy::originFormHead(r);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      FUZZ_CHECK(lower.find("\nproxy-authorization:") == std::string::npos);
      proxy::RequestParser back;
      boost::beast::error_code ec;
      size_t used = back.put(boost::asio::buffer(head.data(), head.size()), ec);
      FUZZ_CHECK(!ec && back.is_header_done() && used == head.size());
      FUZZ_CHECK(back.method == r.summary.method);
      FUZZ_CHECK(back.chunked() == r.chunked);
      if (!r.chunked) {
        uint64_t want = r.contentLength.value_or(0), got = back.content_length().value_or(0);
        FUZZ_CHECK(want == got);
      }
      break;
    }
  }

  // The same bytes as an origin's answer, whole or in two pieces.
  if (bytes.size() < 60000) {
    proxy::ResponseHeadEditor whole, split;
    std::string a = whole.put(bytes);
    a += whole.flush();
    size_t cut = std::min<size_t>(bytes.size(), data[0] >> 1);
    std::string b = split.put(bytes.substr(0, cut));
    b += split.put(bytes.substr(cut));
    b += split.flush();
    FUZZ_CHECK(a == b);
  }
  return 0;
}
