#include "quic/http3/idna.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quic/http3/header.h"

namespace quic::http3 {

namespace {

bool isASCII(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::vector<uint32_t>> decodeUTF8(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c0 < 0x80) {
      n = 1;
      cp = c0;
    } else if (c0 >= 0xc2 && c0 <= 0xdf) {
      n = 2;
      cp = c0 & 0x1f;
    } else if (c0 >= 0xe0 && c0 <= 0xef) {
      n = 3;
      cp = c0 & 0x0f;
    } else if (c0 >= 0xf0 && c0 <= 0xf4) {
      n = 4;
      cp = c0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t adapt(uint64_t delta, uint64_t numPoints, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return static_cast<uint32_t>(k + (base - tmin + 1) * delta / (delta + skew));
}

std::string punycode(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint64_t b = out.size();
  uint64_t h = b;
  if (b > 0) out += '-';
  uint64_t n = 0x80, delta = 0;
  uint32_t bias = 72;
  while (h < cps.size()) {
    uint64_t m = UINT64_MAX;
    for (uint32_t c : cps) {
      if (c >= n) m = std::min<uint64_t>(m, c);
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = base;; k += base) {
        const uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        out += digit(static_cast<uint32_t>(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out += digit(static_cast<uint32_t>(q));
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

net::Result<std::string> idnaToASCII(std::string_view host) {
  if (isASCII(host)) return std::string(host);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (isASCII(label)) {
      out += label;
    } else {
      auto cps = decodeUTF8(label);
      if (!cps) return net::fail("idna: invalid label " + quote(label));
      for (uint32_t& c : *cps) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      }
      out += "xn--" + punycode(*cps);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

net::Result<std::string> punycodeHostPort(std::string_view hostport) {
  if (isASCII(hostport)) return std::string(hostport);
  std::string host(hostport), port;
  if (auto hp = splitHostPort(hostport)) std::tie(host, port) = *hp;
  auto ascii = idnaToASCII(host);
  if (!ascii) return ascii;
  if (port.empty()) return *ascii;
  return joinHostPort(*ascii, port);
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  std::string_view host;
  size_t colon;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    host = hp.substr(1, end - 1);
    colon = end + 1;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  const std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(host, port);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace quic::http3
