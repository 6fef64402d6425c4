/*
 * Header keeps fields in a multimap ordered by caseInsensitiveLess, so lookups, Del and Set match
 * any spelling of a name, and Set is Del followed by Add. The free functions check token and
 * field-value characters, build the canonical key form, and quote text for messages, using utf8Len
 * to decide which non-ASCII bytes pass through raw.
 */
#include "quic/http3/header.h"

#include <algorithm>
#include <ostream>

#include "net/error.h"

namespace quic::http3 {

namespace {

// Folds ASCII only; bytes of 0x80 and above are left unchanged, so non-ASCII letters never match
// across case.
unsigned char lower(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Length of the valid UTF-8 sequence at the front of s, 0 when it is not one.
size_t utf8Len(std::string_view s) noexcept {
  // Precondition: s is non-empty; quote only calls this inside its non-empty loop.
  const auto c0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t cp;
  if (c0 < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 are rejected, since they could only start overlong two-byte forms;
  // bytes above 0xf4 are rejected too.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2;
    cp = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3;
    cp = c0 & 0x0f;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4;
    cp = c0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Rejects overlong three- and four-byte forms, values above 0x10ffff and surrogates. Example: ED
  // A0 80 builds cp 0xD, then 0x360, then 0xD800, a surrogate, so it gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

bool caseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // A name that is a prefix of another orders first, so "Accept" sorts before "accept-encoding".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
  });
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// Del runs first so values stored under any other spelling go too; the new key keeps the spelling
// given.
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  // Passing a string_view works because the comparator declares is_transparent.
  auto [b, e] = m_.equal_range(name);
  m_.erase(b, e);
}

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(name);
  // A missing name gives the same empty string as a present empty value.
  return it == m_.end() ? std::string() : it->second;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = m_.equal_range(name);
  // Equivalent keys in a multimap keep insertion order, so values come back in the order they were
  // added.
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void PrintTo(const HeaderField& f, std::ostream* os) { *os << f.Name << ": " << f.Value; }

bool isNotToken(unsigned char c) noexcept {
  // Control bytes, space, DEL and all non-ASCII bytes are outside the token set.
  if (c >= 0x7f || c <= 0x20) return true;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validHeaderFieldName(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return isNotToken(static_cast<unsigned char>(c)); });
}

bool validHeaderFieldValue(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // CR, LF, NUL and the other control bytes except tab fail, as does DEL.
    return c >= 0x80 || c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - ('a' - 'A'));
    if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c + ('a' - 'A'));
    // Upper-casing applies at the start and right after each '-'. Example: "content-TYPE": c
    // becomes C, '-' sets the flag, T stays, and Y, P and E become lower case, giving
    // "Content-Type".
    upper = ch == '-';
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      // A valid multi-byte sequence is copied raw; otherwise only the lead byte is escaped and the
      // loop moves on by one byte.
      if (size_t n = utf8Len(s)) {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
        continue;
      }
      out += net::sprintf("\\x%02x", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += net::sprintf("\\x%02x", c);
      }
    }
    s.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace quic::http3
