/*
 * Exercises the socket-free front-end helpers with table-driven gtest cases: flag parsing and
 * usage text, the refused-port table, Basic credential matching, log dumps with redaction, target
 * judging and refusal, and the two filters over an origin's response. Most tests build a case
 * table and loop over it, tagging each failure with its input so the failing row can be told
 * apart. The tests that consult the port table call initDisallowedPortsBitset first, because
 * isDisallowedPort reads a global bitset that only that call fills. ResponseEnd cases are also
 * replayed with their bytes cut at every offset, so its results must not depend on how reads are
 * split.
 */
#include "proxy/proxy.h"

#include <gtest/gtest.h>

namespace {

// Token and port are checked only for Ok rows, and "32190" is the default port that remains
// whenever -listenPort is not consumed. The rows show that parsing stops at the first non-option
// or at "--", so later flags are left alone.
TEST(Flags, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    proxy::FlagResult::Kind kind;
    std::string token, port, message;
  } cases[] = {
      {{"-token", "t1"}, proxy::FlagResult::Ok, "t1", "32190", ""},
      {{"--token=t2", "-listenPort=1"}, proxy::FlagResult::Ok, "t2", "1", ""},
      {{"-token", "t", "rest", "-listenPort", "9"}, proxy::FlagResult::Ok, "t", "32190", ""},  // stops at a non-option
      {{"-token=", "--", "-listenPort", "9"}, proxy::FlagResult::Ok, "", "32190", ""},
      {{"-h"}, proxy::FlagResult::Help, "", "32190", ""},
      {{"--help"}, proxy::FlagResult::Help, "", "32190", ""},
      {{"-bogus", "x"}, proxy::FlagResult::Bad, "", "32190", "flag provided but not defined: -bogus"},
      {{"-token"}, proxy::FlagResult::Bad, "", "32190", "flag needs an argument: -token"},
      {{"---token", "x"}, proxy::FlagResult::Bad, "", "32190", "bad flag syntax: ---token"},
      // -h3 is a switch: it never takes the next argument, and -h stays the help.
      {{"-h3", "-token", "t3"}, proxy::FlagResult::Ok, "t3", "32190", ""},
      {{"-h3=maybe"}, proxy::FlagResult::Bad, "", "32190", "invalid boolean value \"maybe\" for -h3"},
  };
  for (auto& c : cases) {
    proxy::Options o;
    auto r = proxy::parseFlags(c.args, o);
    // The first argument is streamed after a failure so the failing row can be identified.
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
    if (c.kind == proxy::FlagResult::Ok) {
      EXPECT_EQ(o.token, c.token);
      EXPECT_EQ(o.listenPort, c.port);
    }
  }
  // The last occurrence of the switch wins: "-h3" followed by "-h3=false" leaves it false, and the
  // "--h3=true" form sets it.
  for (auto [args, want] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"-token", "t"}, false}, {{"-h3"}, true}, {{"--h3=true"}, true}, {{"-h3", "-h3=false"}, false}}) {
    proxy::Options o;
    EXPECT_EQ(proxy::parseFlags(args, o).kind, proxy::FlagResult::Ok);
    EXPECT_EQ(o.h3, want) << args.back();
  }
  // Defaults in the usage text come from the Options passed in, so setting orluneRelay on d shows
  // up as that flag's default. The token line ends right after its description because it has no
  // default.
  proxy::Options d;
  d.orluneRelay = "relay.example";
  std::string u = proxy::usage("marvane", d);
  EXPECT_NE(u.find("-listenPort string\n    \tPort to listen on for HTTP CONNECT requests (default \"32190\")"), std::string::npos);
  EXPECT_NE(u.find("-orluneRelay string\n    \tOrlune Relay Server (default \"relay.example\")"), std::string::npos);
  EXPECT_NE(u.find("-token string\n    \tOrlune Relay Token\n"), std::string::npos);
  EXPECT_NE(u.find("  -h3\n    \tCarry tunnels over HTTP/3 first"), std::string::npos);
}

TEST(DisallowedPorts, ExactlyTheListedOnes) {
  proxy::initDisallowedPortsBitset();
  int set = 0;
  // Counting the set entries proves the table holds exactly the listed ports and nothing more.
  for (bool b : proxy::disallowedPortsBitset) set += b;
  EXPECT_EQ(set, 11);
  for (uint16_t p : {0, 19, 25, 123, 161, 162, 179, 1900, 3283, 5353, 11211}) EXPECT_TRUE(proxy::isDisallowedPort(p)) << p;
  // Neighbours of listed ports and values past the table's last index must stay allowed.
  for (uint16_t p : {1, 24, 26, 80, 443, 11210, 11212, 65535}) EXPECT_FALSE(proxy::isDisallowedPort(p)) << p;
  // 25 + 65536 wraps to 25 under the uint16_t cast, so the refusal follows the low 16 bits.
  EXPECT_TRUE(proxy::isDisallowedPort(static_cast<uint16_t>(25 + 65536)));
}

// The comparison is exact: scheme case, padding and every character must match, and colons after
// the first are encoded as part of the value.
TEST(Credentials, BasicSchemeExactly) {
  // "user:pa:ss" -> dXNlcjpwYTpzcw==
  EXPECT_TRUE(proxy::credentialsMatch("user:pa:ss", "Basic dXNlcjpwYTpzcw=="));
  EXPECT_FALSE(proxy::credentialsMatch("user:pa:ss", "basic dXNlcjpwYTpzcw=="));
  EXPECT_FALSE(proxy::credentialsMatch("user:pa:ss", "Basic dXNlcjpwYTpzcw="));
  EXPECT_FALSE(proxy::credentialsMatch("user:pa:ss", "Basic dXNlcjpwYTpzcx=="));
  // A single-character value still encodes with padding and matches.
  EXPECT_TRUE(proxy::credentialsMatch("a", "Basic YQ=="));
}

// Keys arrive in mixed case. The dump canonicalises them and replaces the credential values, so
// neither the encoded secret nor the word "Bearer" may appear anywhere in the output. Each value
// is shown inside brackets.
TEST(RequestDump, RedactsCredentialsAndCanonicalisesKeys) {
  proxy::RequestSummary r{"CONNECT", "example.com:443", "HTTP/1.1", "example.com:443",
                          {{"proxy-authorization", "Basic c2VjcmV0"}, {"User-agent", "curl"}, {"authorization", "Bearer x"}}};
  std::string d = proxy::dumpRequest(r);
  EXPECT_EQ(d.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(d.find("Bearer"), std::string::npos);
  EXPECT_NE(d.find("Proxy-Authorization: [REDACTED]"), std::string::npos) << d;
  EXPECT_NE(d.find("User-Agent: [curl]"), std::string::npos) << d;
  EXPECT_EQ(proxy::canonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  // A key that holds a character outside the token set, such as a space, comes back unchanged.
  EXPECT_EQ(proxy::canonicalHeaderKey("bad key"), "bad key");
}

TEST(Diagnostics, IPPortParsing) {
  // A literal IPv4 or bracketed IPv6 address with a valid port gives false. A host name, a port
  // above 65535 or an unbracketed IPv6 address gives true.
  EXPECT_FALSE(proxy::parseIPPort("127.0.0.1:80"));
  EXPECT_FALSE(proxy::parseIPPort("[::1]:443"));
  EXPECT_TRUE(proxy::parseIPPort("example.com:443"));
  EXPECT_TRUE(proxy::parseIPPort("127.0.0.1:99999"));
  EXPECT_TRUE(proxy::parseIPPort("::1:443"));
}

TEST(Status, BodyHasNoBlanks) { EXPECT_EQ(proxy::statusBody(5), "{\"currentRelay\":5}"); }

}  // namespace

namespace {

// Each case feeds its pieces through put and then flush, and the joined output must equal the
// whole-stream result. An existing Connection field is dropped and "Connection: close" is added
// before the empty line, while bytes after the head stay untouched. Interim heads pass unchanged,
// and so does input that does not start with "HTTP/" or never reaches an empty line.
TEST(ResponseHeadEditor, MarksTheFinalResponseAsTheLast) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"own Connection field replaced, body untouched",
       {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"head split across reads",
       {"HTT", "P/1.1 204 No Content\r", "\n\r", "\nConnection: x"},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\nConnection: x"},
      {"interim answer passes, the final one is marked",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"bare line feeds", {"HTTP/1.0 200 OK\nA: b\n\nbody"}, "HTTP/1.0 200 OK\nA: b\nConnection: close\r\n\nbody"},
      {"not a response head", {"garbage\r\n\r\n"}, "garbage\r\n\r\n"},
      {"head cut off by the end of the stream", {"HTTP/1.1 200 OK\r\nA: b"}, "HTTP/1.1 200 OK\r\nA: b"},
  };
  for (auto& c : cases) {
    proxy::ResponseHeadEditor ed;
    std::string got;
    for (auto& p : c.pieces) got += ed.put(p);
    got += ed.flush();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Only the authority's userinfo is replaced. An '@' in the path or query stays, and a path-only
// target or an authority without '@' comes back as is.
TEST(RedactURL, HidesUserinfoOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:pw@host:80/p?q@x", "http://REDACTED@host:80/p?q@x"},
      {"//u:p@h/x", "//REDACTED@h/x"},
      {"u:p@h:443", "REDACTED@h:443"},
      {"http://host/a@b", "http://host/a@b"},
      {"/path@x", "/path@x"},
      {"h:443", "h:443"},
  };
  for (auto& c : cases) EXPECT_EQ(proxy::redactURL(c.in), c.want) << c.in;
}

}  // namespace

namespace {

// The tunnel target of a request, and whether it is refused before the relay is asked.
TEST(Targets, OnlyHostAndPortReachTheRelay) {
  struct Case {
    std::string target;  // of a CONNECT request, or an absolute URL of a GET
    std::string urlHost;
    std::string refusal;  // start of the log line; empty: asked of the relay
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443", ""},
      {"example.com:8443", "example.com:8443", ""},
      {"[::1]:443", "[::1]:443", ""},
      {"127.0.0.1:25", "127.0.0.1:25", "Disallowed port:  25"},
      {"http://example.com/a?b", "example.com:80", ""},
      {"http://[::1]:8080/a", "[::1]:8080", ""},
      {"http://h:81?q", "h:81", ""},
      // Userinfo of a URL is not part of its target.
      {"http://user:pw@h:80/x", "h:80", ""},
      // Anything beyond host:port.
      {"http://127.0.0.1:41003:99/x", "127.0.0.1:41003:99",
       "Failed to split host and port:  address 127.0.0.1:41003:99: too many colons in address"},
      {"http://h:8a/x", "h:8a", "Failed to convert port to int:  parsing \"8a\": invalid syntax"},
      {"127.0.0.1:41001/path", "127.0.0.1:41001/path",
       "Failed to convert port to int:  parsing \"41001/path\": invalid syntax"},
      {"user:pw@127.0.0.1:41003", "user:pw@127.0.0.1:41003",
       "Failed to split host and port:  address REDACTED@127.0.0.1:41003: userinfo in address"},
      {"user@h:443", "user@h:443", "Failed to split host and port:  address REDACTED@h:443: userinfo in address"},
      {"a/b:443", "a/b:443", "Failed to split host and port:  address a/b:443: invalid host \"a/b\""},
      {":443", ":443", "Failed to split host and port:  address :443: invalid host \"\""},
  };
  proxy::initDisallowedPortsBitset();
  for (auto& c : cases) {
    bool absolute = c.target.starts_with("http://");
    std::string head = (absolute ? "GET " : "CONNECT ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // An empty auth skips the credential check entirely.
    proxy::Verdict v = proxy::judgeRequestBytes(head, "");
    ASSERT_EQ(v.kind, proxy::Verdict::Tunnel) << c.target << ": " << v.error;
    EXPECT_EQ(v.req.urlHost, c.urlHost) << c.target;
    std::string why = proxy::targetRefusal(v.req.urlHost);
    // The expected refusal is compared as a prefix only, and the emptiness check keeps allowed
    // targets at an empty string.
    EXPECT_EQ(why.substr(0, c.refusal.size()), c.refusal) << c.target;
    EXPECT_EQ(why.empty(), c.refusal.empty()) << c.target << ": " << why;
    // A password in the target must never reach the log line.
    EXPECT_EQ(why.find("pw"), std::string::npos) << why;
  }
}

// Each case keeps only the prefix of each piece that put reports as part of the answer. The cases
// cover Content-Length, chunked framing, a HEAD reply that ignores its length, bodiless 204/304,
// interim answers and HTTP/1.0 read to the end of the stream. Switching protocols and unreadable
// input never report done.
TEST(ResponseEnd, FindsTheEndOfTheAnswer) {
  struct Case {
    const char* name;
    bool head;
    std::vector<std::string> pieces;
    std::string want;  // the bytes that belong to the answer
    bool done;
  } cases[] = {
      {"length", false, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"length in pieces", false, {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 3\r\n\r", "\nab", "c", "x"},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
      {"chunked, split in a chunk line", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc\r\n0\r\n", "\r\nEXTRA"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"HEAD: a head only", true, {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nX"},
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true},
      {"204 and 304 have no body", false, {"HTTP/1.1 204 No Content\r\n\r\nX"}, "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"interim answers first", false,
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\nX"},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n", true},
      {"up to the end of the stream", false, {"HTTP/1.0 200 OK\r\n\r\nbody", "more"},
       "HTTP/1.0 200 OK\r\n\r\nbodymore", false},
      {"switching protocols", false, {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", false},
      {"not a response", false, {"garbage\r\n\r\n", "more"}, "garbage\r\n\r\nmore", false},
      {"incomplete", false, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false},
  };
  for (auto& c : cases) {
    proxy::ResponseEnd end(c.head);
    std::string got;
    // put returns how many bytes of this piece belong to the answer, so substr keeps exactly
    // those.
    for (auto& p : c.pieces) got += p.substr(0, end.put(p));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(end.done(), c.done) << c.name;
    // The same bytes cut in two anywhere.
    std::string all;
    for (auto& p : c.pieces) all += p;
    // The cut runs from 0 to the full size inclusive, so an empty first or second piece is
    // exercised too.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      proxy::ResponseEnd e(c.head);
      std::string a = all.substr(0, cut), b = all.substr(cut);
      std::string two = a.substr(0, e.put(a));
      two += b.substr(0, e.put(b));
      EXPECT_EQ(two, c.want) << c.name << " cut at " << cut;
      EXPECT_EQ(e.done(), c.done) << c.name << " cut at " << cut;
    }
  }
}

}  // namespace
