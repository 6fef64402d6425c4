#include "quic/http3/header.h"

#include <gtest/gtest.h>

#include "quic/http3/idna.h"

namespace quic::http3 {
namespace {

TEST(Header, TokenCharacters) {
  for (unsigned char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_FALSE(isNotToken(c)) << c;
  for (unsigned char c : {' ', '"', '(', ')', ',', '/', ':', ';', '<', '=', '>', '?', '@', '[', '\\', ']', '{',
                          '}', '\t', '\0', '\x7f', '\x80', '\xff'}) {
    EXPECT_TRUE(isNotToken(c)) << int(c);
  }
}

TEST(Header, MultimapKeepsValueOrderAcrossSpellings) {
  Header h;
  h.Add("B", "1");
  h.Add("a", "x");
  h.Add("b", "2");
  EXPECT_EQ(h.Values("B"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("A"), "x");
  h.Del("B");
  EXPECT_FALSE(h.Has("b"));
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// UTS #46 processing: mapping (case folding, width), NFC and the IDNA2008 rules come before
// Punycode, so different spellings of one name give one ASCII form.
TEST(Idna, ToASCII) {
  struct {
    const char* in;
    const char* want;  // empty: refused
  } cases[] = {
      {"Example.COM", "Example.COM"},  // ASCII hosts pass unchanged
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      {"M\xc3\xbcnchen.de", "xn--mnchen-3ya.de"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"B\xc3\x9c" "CHER.example", "xn--bcher-kva.example"},        // upper-case non-ASCII folded
      {"bu\xcc\x88" "cher.example", "xn--bcher-kva.example"},       // u + combining diaeresis: NFC
      {"\xef\xbc\xa2\xc3\xbc" "cher.example", "xn--bcher-kva.example"},  // fullwidth B
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},                             // non-transitional: ß kept
      {"a.\xc3", ""},                                                   // cut UTF-8 sequence
      {"\xed\xa0\x80.example", ""},                                   // surrogate
      {"\xcc\x81" "abc.example", ""},                                  // label starts with a combining mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = idnaToASCII(c.in);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quic::http3
