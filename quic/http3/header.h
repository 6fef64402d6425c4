// HTTP header fields: the field container of requests and responses, field name and value
// checks, and quoting of texts for error messages.
#pragma once

#include <cstddef>
#include <map>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quic::http3 {

// Orders field names case-insensitively, so all values of one field sit together.
struct caseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
  using is_transparent = void;
};

bool equalFold(std::string_view a, std::string_view b) noexcept;

// Header fields as a multimap from name to value: names compare case-insensitively, and
// the values of one name keep the order in which they were added.
class Header {
 public:
  using map = std::multimap<std::string, std::string, caseInsensitiveLess>;

  void Add(std::string name, std::string value) { m_.emplace(std::move(name), std::move(value)); }
  // Replaces all values of the name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  bool empty() const noexcept { return m_.empty(); }
  size_t size() const noexcept { return m_.size(); }
  map::const_iterator begin() const noexcept { return m_.begin(); }
  map::const_iterator end() const noexcept { return m_.end(); }

 private:
  map m_;
};

struct HeaderField {
  std::string Name;
  std::string Value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// For test failure messages: "name: value".
void PrintTo(const HeaderField& f, std::ostream* os);

// True for characters that may not appear in an HTTP token: everything above 126 and
// every ASCII character outside the token set.
bool isNotToken(unsigned char c) noexcept;
// A non-empty token.
bool validHeaderFieldName(std::string_view name) noexcept;
// Visible characters, space, tab and bytes of 0x80 and above.
bool validHeaderFieldValue(std::string_view value) noexcept;

// "content-type" -> "Content-Type"; names that are not tokens are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The text in double quotes with escapes (\", \\, \n, \xNN for other control bytes and
// for bytes that are not valid UTF-8), as error messages show it.
std::string quote(std::string_view s);

}  // namespace quic::http3
