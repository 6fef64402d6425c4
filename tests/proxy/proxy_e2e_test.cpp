// marvane as a process, driven by curl and raw sockets, with a real devrelay and origin.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/net_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::Process;
using testsupport::RelayRig;
using testsupport::shell;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string k401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"marvane\"\r\nContent-Length: 0\r\n\r\n";

RelayRig& rig() {
  static std::unique_ptr<RelayRig> r = std::make_unique<RelayRig>();
  return *r;
}

bool waitListening(int port, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Conn(port).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A devrelay and a marvane pointed at it.
struct Proxy {
  int relayPort = -1, listenPort = -1, statusPort = -1;
  std::unique_ptr<Process> relay, marvane;

  explicit Proxy(std::vector<std::string> extra = {}, const std::string& binary = "marvane",
                 const std::string& relayHost = "127.0.0.1", std::vector<std::string> relayExtra = {}) {
    std::vector<std::string> relayArgs{"--listen", relayHost + ":0", "--token", "tok"};
    relayArgs.insert(relayArgs.end(), relayExtra.begin(), relayExtra.end());
    relay = rig().relay(relayArgs, &relayPort);
    start(extra, binary, relayHost);
  }
  void start(std::vector<std::string> extra, const std::string& binary = "marvane",
             const std::string& relayHost = "127.0.0.1") {
    listenPort = testsupport::freePort();
    statusPort = testsupport::freePort();
    std::vector<std::string> argv{testsupport::binDir() + "/" + binary, "-token", "tok", "-orluneRelay", relayHost,
                                  "-orluneRelayPort", std::to_string(relayPort), "-listenPort",
                                  std::to_string(listenPort), "-proxyStatusPort", std::to_string(statusPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    marvane = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"SSL_CERT_FILE", rig().cert("ca.pem")}});
    EXPECT_TRUE(waitListening(statusPort)) << marvane->err();
  }
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(tls ? rig().originTlsPort : rig().originPort) + path;
  }
  std::string curl(const std::string& args) const {
    return shell("curl -sS --max-time 20 -x http://127.0.0.1:" + std::to_string(listenPort) + " --cacert " +
                 rig().cert("ca.pem") + " " + args + " 2>&1");
  }
  std::string exchange(const std::string& bytes) const {
    Conn c(listenPort);
    c.send(bytes);
    return c.readAll(3s);
  }
};

std::string origin() { return "127.0.0.1:" + std::to_string(rig().originPort); }

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

TEST(ProxyE2E, CurlRequestsOfEveryKindGoThrough) {
  Proxy p;
  // CONNECT to an HTTPS origin and plain GET.
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");
  EXPECT_EQ(p.curl(p.url("/hello")), "hello from testorigin\n");
  // POST with a body, and a chunked upload, both plain and tunnelled.
  EXPECT_EQ(p.curl("--data-binary 'a=1&b=2' " + p.url("/echo")), "a=1&b=2");
  testsupport::TempDir d;
  std::string file = (d.path() / "up.bin").string();
  shell("head -c 3000000 /dev/urandom > " + file);
  std::string want = shell("sha256sum < " + file).substr(0, 64);
  for (std::string mode : {"", "-p "}) {
    for (std::string framing : {"-H 'Transfer-Encoding: chunked' ", ""}) {
      std::string got = shell("curl -sS --max-time 20 -x http://127.0.0.1:" + std::to_string(p.listenPort) + " " +
                              mode + framing + "--data-binary @" + file + " " + p.url("/echo") + " | sha256sum");
      EXPECT_EQ(got.substr(0, 64), want) << "mode " << mode << framing;
    }
  }
  // A large download checked by its hash.
  std::string big = p.curl("-p " + p.url("/bytes/50000000", true) + " | sha256sum");
  EXPECT_EQ(big.substr(0, 64), shell(testsupport::binDir() + "/testorigin --print-sha256 50000000").substr(0, 64));
}

TEST(ProxyE2E, HundredParallelClients) {
  Proxy p;
  std::string args = "--parallel --parallel-max 100 -p";
  for (int i = 0; i < 50; ++i) args += " " + p.url("/hello", true) + " " + p.url("/hello");
  std::string out = p.curl(args);
  size_t count = 0;
  for (size_t pos = 0; (pos = out.find("hello from testorigin", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 100u) << out.substr(0, 500);
}

TEST(ProxyE2E, ProxyCredentials) {
  Proxy p({"-auth", "user:pa:ss"});
  // "user:pa:ss" in Base64.
  const std::string good = "Basic dXNlcjpwYTpzcw==";
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"Proxy-Authorization: " + good + "\r\n", kOK},
      {"Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n", k401},
      {"", k407},
      {"Proxy-Authorization: \r\n", k407},
      {"Proxy-Authorization: basic dXNlcjpwYTpzcw==\r\n", k401},
  };
  for (auto& c : cases) {
    Conn conn(p.listenPort);
    conn.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n");
    std::string resp = c.want == kOK ? conn.readUntil("\r\n\r\n") : conn.readAll(3s);
    EXPECT_EQ(resp.substr(0, c.want.size()), c.want) << c.header;
    if (c.want != kOK) {
      EXPECT_EQ(resp, c.want);  // and nothing else: the connection is closed
    }
  }
  // With the right credentials a plain request is forwarded without them.
  std::string fwd = p.exchange("GET " + std::string("http://") + origin() +
                               "/headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\nProxy-Authorization: " + good +
                               "\r\n\r\n");
  EXPECT_NE(fwd.find("GET /headers HTTP/1.1"), std::string::npos) << fwd;
  EXPECT_EQ(fwd.find("Proxy-Authorization"), std::string::npos) << fwd;
}

TEST(ProxyE2E, NoCredentialsRequiredStillStripsTheField) {
  Proxy p;
  std::string fwd = p.exchange("GET http://" + origin() + "/headers?b HTTP/1.1\r\nHost: ignored\r\nConnection: close\r\n" +
                               "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nX-Keep: 1\r\n\r\n");
  EXPECT_NE(fwd.find("GET /headers?b HTTP/1.1\r\nHost: " + origin() + "\r\nUser-Agent: "), std::string::npos) << fwd;
  EXPECT_NE(fwd.find("X-Keep: 1"), std::string::npos);
  EXPECT_EQ(fwd.find("Proxy-Authorization"), std::string::npos);
}

TEST(ProxyE2E, RefusedTargetsGet401AfterTheLogLine) {
  Proxy p;
  struct Case {
    std::string request;
    std::string want;
    std::string log;
  } cases[] = {
      {"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401, "Disallowed port:  25"},
      {"CONNECT 127.0.0.1:65561 HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401, "Disallowed port:  65561"},
      {"GET https://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", k401, "Failed to split host and port: "},
      {"GET /just/a/path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", k401, "Failed to split host and port: "},
      // Only an absolute URL names the target of a plain request, not "//host:port/path".
      {"GET //" + origin() + "/hello HTTP/1.1\r\nHost: x\r\n\r\n", k401, "Failed to split host and port: "},
      {"CONNECT 127.0.0.1:http HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401, "Failed to convert port to int: "},
      {"CONNECT [::1]:443 HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401,
       "Failed to create TCP stream:  addr [::1]:443 is not in ip:port format or is ipv6 for request: "},
      // Anything beyond host:port, around a target that would otherwise be reached.
      {"GET http://" + origin() + ":99/x HTTP/1.1\r\nHost: x\r\n\r\n", k401,
       "Failed to split host and port:  address " + origin() + ":99: too many colons in address"},
      {"CONNECT " + origin() + "/path HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401,
       "Failed to convert port to int:  parsing \"" + std::to_string(rig().originPort) + "/path\": invalid syntax"},
      {"CONNECT user:pw@" + origin() + " HTTP/1.1\r\nHost: x\r\n\r\n", kOK + k401,
       "Failed to split host and port:  address REDACTED@" + origin() + ": userinfo in address"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(p.exchange(c.request), c.want) << c.request;
    EXPECT_NE(p.marvane->err().find(c.log), std::string::npos) << c.log << "\n" << p.marvane->err();
  }
  // The IPv6 target parses as an IP and port: only the first announcement line follows.
  std::string err = p.marvane->err();
  EXPECT_EQ(err.find("Failed to parse IP port:"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
  // None of them reached the origin.
  EXPECT_EQ(countOf(p.relay->err(), " open conn "), 0u) << p.relay->err();
}

TEST(ProxyE2E, RelayFailureLogsARedactedDump) {
  Proxy p({"-auth", "u:p"});
  std::string resp = p.exchange("CONNECT my_host:443 HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(resp, kOK + k401);
  std::string err = p.marvane->err();
  EXPECT_NE(err.find("Failed to create TCP stream:  an invalid destination addr: not a IPPort or URL for request:  "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("dTpw"), std::string::npos) << "credentials leaked into the log";
  EXPECT_NE(err.find("Failed to parse IP port: "), std::string::npos);
  EXPECT_NE(err.find("Failed to parse URL: "), std::string::npos);
  EXPECT_NE(err.find("for request string:  my_host:443"), std::string::npos);
}

TEST(ProxyE2E, PasswordsInRequestURLsStayOutOfTheLog) {
  Proxy p;
  struct Case {
    std::string request, want, log;
  } cases[] = {
      // Relay failure: the request dump.
      {"GET http://user:s3cretpw@my_host:80/x HTTP/1.1\r\nHost: my_host\r\n\r\n", k401,
       "Failed to create TCP stream: "},
      // Unreadable URL: the parse error.
      {"GET http://user:s3cretpw@h:80/%zz HTTP/1.1\r\nHost: h\r\n\r\n", "", "Failed to read HTTP request: "},
  };
  for (auto& c : cases) {
    EXPECT_EQ(p.exchange(c.request), c.want) << c.request;
    EXPECT_TRUE(p.marvane->waitFor(c.log, 3s, true)) << p.marvane->err();
  }
  std::string err = p.marvane->err();
  EXPECT_EQ(err.find("s3cretpw"), std::string::npos) << err;
}

TEST(ProxyE2E, PlainRequestConnectionEndsAfterTheFirstExchange) {
  Proxy p;
  // A later request on the same connection, for another host and with proxy credentials,
  // must never reach the first origin; sent after the first answer and pipelined behind it.
  const std::string second = "GET http://127.0.0.1:1/headers HTTP/1.1\r\nHost: other\r\nProxy-Authorization: raw\r\n\r\n";
  for (bool pipelined : {false, true}) {
    Conn c(p.listenPort);
    std::string first = "POST http://" + origin() + "/headers HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" +
                        "Content-Length: 4\r\n\r\nbody";
    c.send(pipelined ? first + second : first);
    std::string got = c.readUntil("body", 3s);
    if (!pipelined) c.send(second);
    got += c.readAll(3s);
    EXPECT_TRUE(c.closedByPeer()) << got;
    size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << got;
    // The browser and the origin are both told that the connection ends.
    EXPECT_NE(got.substr(0, headEnd).find("\r\nConnection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close", headEnd), std::string::npos) << got;
    EXPECT_EQ(got.find("Connection: keep-alive"), std::string::npos) << got;
    EXPECT_EQ(got.find("raw"), std::string::npos) << got;
    EXPECT_EQ(got.find("other"), std::string::npos) << got;
  }
}

// An origin that keeps its connection open after the answer does not keep the browser's.
TEST(ProxyE2E, PlainAnswerEndsTheConnectionWhenTheOriginStaysOpen) {
  Proxy p;
  Conn c(p.listenPort);
  c.send("GET http://" + origin() + "/stay-open HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readAll(10s);
  EXPECT_TRUE(c.closedByPeer()) << got;
  EXPECT_EQ(got.substr(got.size() - 22), "hello from testorigin\n") << got;
}

// A request head that arrives in pieces, or only some time after the connection, is read
// whole: the part read at once is kept while the rest is awaited.
TEST(ProxyE2E, RequestHeadInPiecesIsReadWhole) {
  Proxy p;
  const std::string connect = "CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get = "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  const std::string plain = "GET http://" + origin() + "/hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"head after a pause", {"", connect + get}, kOK + "HTTP/1.1 200 OK"},
      {"split in the request line", {connect.substr(0, 12), connect.substr(12) + get}, kOK + "HTTP/1.1 200 OK"},
      {"split before the last line end", {connect.substr(0, connect.size() - 2), connect.substr(connect.size() - 2) + get},
       kOK + "HTTP/1.1 200 OK"},
      {"plain request split in its fields", {plain.substr(0, plain.size() - 6), plain.substr(plain.size() - 6)},
       "HTTP/1.1 200 OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn(p.listenPort);
    for (auto& piece : c.pieces) {
      if (!piece.empty()) conn.send(piece);
      std::this_thread::sleep_for(50ms);  // lets marvane read what is there so far
    }
    std::string got = conn.readAll(3s);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    EXPECT_NE(got.find("hello from testorigin"), std::string::npos) << got;
  }
}

TEST(ProxyE2E, ClientClosingFirstIsLogged) {
  Proxy p;
  { Conn c(p.listenPort); }
  EXPECT_TRUE(p.marvane->waitFor("Failed to read HTTP request:  EOF", 3s, true)) << p.marvane->err();
}

TEST(ProxyE2E, StartUpFailures) {
  std::string bin = testsupport::binDir() + "/marvane";
  {
    Process m({bin});
    EXPECT_EQ(m.wait(), 1);
    EXPECT_NE(m.err().find("Orlune Relay Token"), std::string::npos);
  }
  {
    Process m({bin, "-token", "t", "-nope"});
    EXPECT_EQ(m.wait(), 2);
    EXPECT_NE(m.err().find("flag provided but not defined: -nope"), std::string::npos);
    EXPECT_NE(m.err().find("-listenPort string"), std::string::npos);
  }
  {
    Process m({bin, "-help"});
    EXPECT_EQ(m.wait(), 0);
    EXPECT_NE(m.err().find("(default \"32190\")"), std::string::npos);
  }
  {
    // Port in use: fatal before any relay contact (the relay port here is closed anyway).
    int busy = testsupport::freePort();
    Process holder({"python3", "-c",
                    "import socket,time;s=socket.socket();s.bind(('127.0.0.1'," + std::to_string(busy) +
                        "));s.listen();print('ready',flush=True);time.sleep(30)"});
    ASSERT_TRUE(holder.waitFor("ready"));
    Process m({bin, "-token", "t", "-listenPort", std::to_string(busy), "-orluneRelay", "127.0.0.1",
               "-orluneRelayPort", std::to_string(testsupport::freePort())});
    EXPECT_EQ(m.wait(), 1);
    EXPECT_NE(m.err().find("already in use"), std::string::npos) << m.err();
  }
  {
    int closed = testsupport::freePort();
    auto start = std::chrono::steady_clock::now();
    Process m({bin, "-token", "t", "-listenPort", std::to_string(testsupport::freePort()), "-orluneRelay", "127.0.0.1",
               "-orluneRelayPort", std::to_string(closed)});
    EXPECT_EQ(m.wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_NE(m.err().find("failed to do TLS to proxy 127.0.0.1:" + std::to_string(closed)), std::string::npos) << m.err();
  }
}

TEST(ProxyE2E, StatusEndpoint) {
  // The test build's table holds 127.0.0.1 to 127.0.0.8; the relay is reached as 127.0.0.5.
  Proxy p({}, "marvane_loopback_table", "127.0.0.5");
  for (std::string req : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          "POST /any/path?q HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}) {
    Conn c(p.statusPort);
    c.send(req);
    std::string resp = c.readAll(3s);
    EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK") << resp;
    EXPECT_NE(resp.find("Content-Type: application/json"), std::string::npos) << resp;
    EXPECT_EQ(resp.substr(resp.size() - 18), "{\"currentRelay\":5}") << resp;
  }
  {
    Conn c(p.statusPort);
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp = c.readAll(3s);
    // The HEAD answer ends with its header section; the next response follows at once.
    size_t second = resp.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << resp;
    EXPECT_EQ(resp.substr(second - 4, 4), "\r\n\r\n") << resp;
    EXPECT_NE(resp.substr(0, second).find("Content-Length: 18"), std::string::npos) << resp;
    EXPECT_EQ(resp.substr(resp.size() - 18), "{\"currentRelay\":5}") << resp;
  }
  // The shipped table does not hold loopback addresses: the value is 0.
  Proxy q;
  EXPECT_EQ(shell("curl -s http://127.0.0.1:" + std::to_string(q.statusPort) + "/"), "{\"currentRelay\":0}");
  // A taken status port ends the process.
  Process m({testsupport::binDir() + "/marvane", "-token", "tok", "-orluneRelay", "127.0.0.1", "-orluneRelayPort",
             std::to_string(q.relayPort), "-listenPort", std::to_string(testsupport::freePort()), "-proxyStatusPort",
             std::to_string(q.statusPort)},
            {{"SSL_CERT_FILE", rig().cert("ca.pem")}});
  EXPECT_EQ(m.wait(), 1);
  EXPECT_NE(m.err().find("already in use"), std::string::npos) << m.err();
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

TEST(ProxyE2E, RelayDyingMidTransferEndsTheClientAndServiceGoesOn) {
  Proxy p;
  Conn c(p.listenPort);
  c.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\nGET /bytes/2000000000 HTTP/1.1\r\nHost: o\r\n\r\n");
  std::string head = c.readUntil("Content-Length");
  ASSERT_NE(head.find("200 OK"), std::string::npos);
  p.relay->kill();
  c.readAll(5s);
  EXPECT_TRUE(c.closedByPeer());

  // A new relay on the same port: the next tunnel works over a fresh connection.
  p.relay = rig().relay({"--listen", "127.0.0.1:" + std::to_string(p.relayPort), "--token", "tok"}, &p.relayPort);
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");

  // No descriptors left behind after many tunnels.
  size_t before = openDescriptors(p.marvane->pid());
  for (int i = 0; i < 1000; ++i) {
    Conn t(p.listenPort);
    t.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
    std::string r = t.readAll(5s);
    ASSERT_NE(r.find("hello from testorigin"), std::string::npos) << i;
  }
  std::this_thread::sleep_for(200ms);
  size_t after = openDescriptors(p.marvane->pid());
  EXPECT_LE(after, before + 3) << before << " -> " << after;
}

// Runs p's marvane again with a descriptor limit so low that a handful of idle clients
// exhaust it.
void restartWithFewDescriptors(Proxy& p) {
  p.marvane.reset();
  std::vector<std::string> argv{"prlimit", "--nofile=40", testsupport::binDir() + "/marvane", "-token", "tok",
                                "-orluneRelay", "127.0.0.1", "-orluneRelayPort", std::to_string(p.relayPort),
                                "-listenPort", std::to_string(p.listenPort), "-proxyStatusPort",
                                std::to_string(p.statusPort)};
  p.marvane = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"SSL_CERT_FILE", rig().cert("ca.pem")}});
}

TEST(ProxyE2E, AcceptBacksOffWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own for its checks and misreports once
  // they run out.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  Proxy p({}, "marvane");
  restartWithFewDescriptors(p);
  ASSERT_TRUE(waitListening(p.statusPort));
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Conn>(p.listenPort));
  std::this_thread::sleep_for(1500ms);
  std::string err = p.marvane->err();
  size_t lines = 0;
  for (size_t pos = 0; (pos = err.find("Couldn't accept client connection:", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LT(lines, 40u) << "the accept loop spins instead of pausing";
  // Once clients go away, service resumes.
  idle.clear();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n") << p.marvane->err().substr(0, 2000);
}

TEST(ProxyE2E, OversizedHeaderFieldNeverEndsTheProcess) {
  Proxy p;
  // Twenty 4 KB cookies make one Cookie field of about 80 KB.
  std::string cookie;
  for (int i = 0; i < 20; ++i) cookie += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4000, 'v');
  // Forwarded (testorigin itself takes no head this large, so its answer is not checked).
  p.exchange("GET http://" + origin() + "/headers HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
  // Served: the tunnel carries a request.
  std::string resp = p.exchange("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                "\r\n\r\nGET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
  EXPECT_NE(resp.find("hello from testorigin"), std::string::npos) << resp.substr(0, 200);
  // A head beyond every limit is unreadable: logged and closed.
  EXPECT_EQ(p.exchange("GET http://" + origin() + "/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'b') +
                       "\r\n\r\n"),
            "");
  EXPECT_TRUE(p.marvane->waitFor("Failed to read HTTP request: ", 3s, true)) << p.marvane->err();
  EXPECT_FALSE(p.marvane->exited()) << p.marvane->err();
  EXPECT_EQ(p.curl(p.url("/hello")), "hello from testorigin\n");
}

TEST(ProxyE2E, BodyFramingOtherThanChunkedIsUnreadable) {
  Proxy p;
  // With "chunked, gzip" the origin would see no body framing at all, and the body would
  // become a second request.
  const std::string body = "GET /headers HTTP/1.1\r\nHost: smuggled\r\n\r\n";
  for (std::string te : {"Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n",
                         "Transfer-Encoding: identity\r\n", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    std::string resp = p.exchange("POST http://" + origin() + "/echo HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + body);
    EXPECT_EQ(resp, "") << te;
  }
  std::string err = p.marvane->err();
  size_t lines = 0;
  for (size_t pos = 0; (pos = err.find("Failed to read HTTP request: ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 4u) << err;
  // "chunked" in any letter case is still the one accepted coding.
  std::string ok = p.exchange("POST http://" + origin() + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n" +
                              "\r\n4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_NE(ok.find("\r\n\r\nabcd"), std::string::npos) << ok;
}

TEST(ProxyE2E, StatusPortBacksOffWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  Proxy p({}, "marvane");
  restartWithFewDescriptors(p);
  ASSERT_TRUE(waitListening(p.statusPort));
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Conn>(p.statusPort));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(p.marvane->exited()) << p.marvane->err();
  idle.clear();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(shell("curl -s http://127.0.0.1:" + std::to_string(p.statusPort) + "/"), "{\"currentRelay\":0}")
      << p.marvane->err().substr(0, 2000);
}

TEST(ProxyE2E, BrowserGivingUpOnASilentRelayFreesItsConnection) {
  Proxy p({}, "marvane", "127.0.0.1", {"--no-answer"});
  // Warm up the pool so that its connection is counted in the baseline.
  { Conn c(p.listenPort); c.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\n"); c.readUntil(kOK); }
  std::this_thread::sleep_for(300ms);
  size_t before = openDescriptors(p.marvane->pid());
  for (int i = 0; i < 20; ++i) {
    Conn c(p.listenPort);
    c.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\nhello");
    EXPECT_EQ(c.readUntil(kOK), kOK);
  }
  // The cancelled tunnel requests are released asynchronously: poll instead of guessing
  // how long a loaded machine needs.
  size_t after = openDescriptors(p.marvane->pid());
  for (auto end = std::chrono::steady_clock::now() + 10s; after > before + 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    after = openDescriptors(p.marvane->pid());
  }
  EXPECT_LE(after, before + 3) << before << " -> " << after;
}

TEST(ProxyE2E, RealBrowserLoadsPagesThroughTheProxy) {
  if (shell("command -v chromium").empty()) GTEST_SKIP() << "chromium not installed";
  Proxy p;
  testsupport::TempDir profile;
  for (bool tls : {true, false}) {
    std::string cmd = "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--disable-default-apps --ignore-certificate-errors --user-data-dir=" +
                      profile.path().string() + " --proxy-server=http://127.0.0.1:" + std::to_string(p.listenPort) +
                      " --proxy-bypass-list='<-loopback>' --dump-dom " + p.url("/page.html", tls) + " 2>/dev/null";
    std::string dom = shell(cmd);
    EXPECT_NE(dom.find("testorigin-marker"), std::string::npos) << (tls ? "https: " : "http: ") << dom.substr(0, 300);
  }
}

// --- marvane -h3: tunnels over HTTP/3 first, HTTP/2 as the fallback -------------------

TEST(ProxyE2EH3, TunnelsAndPlainRequestsGoOverHTTP3) {
  Proxy p({"-h3"});
  const std::string sha = testsupport::binDir() + "/testorigin --print-sha256 ";
  for (std::string size : {"10000000", "0"}) {
    std::string got = p.curl("-p " + p.url("/bytes/" + size, true) + " | sha256sum");
    EXPECT_EQ(got.substr(0, 64), shell(sha + size).substr(0, 64)) << size;
  }
  EXPECT_EQ(p.curl(p.url("/hello")), "hello from testorigin\n");
  testsupport::TempDir d;
  std::string file = (d.path() / "up.bin").string();
  shell("head -c 3000000 /dev/urandom > " + file);
  std::string got = p.curl("-p --data-binary @" + file + " " + p.url("/echo") + " | sha256sum");
  EXPECT_EQ(got.substr(0, 64), shell("sha256sum < " + file).substr(0, 64));

  std::string args = "--parallel --parallel-max 50 -p";
  for (int i = 0; i < 50; ++i) args += " " + p.url("/hello", true);
  EXPECT_EQ(countOf(p.curl(args), "hello from testorigin"), 50u);

  // Every tunnel ran over HTTP/3: no fallback, and every tunnel the relay opened was on its
  // HTTP/3 side. (curl may carry several of the parallel requests through one tunnel, so
  // the number of tunnels is not fixed.)
  EXPECT_EQ(p.marvane->err().find("falling back"), std::string::npos) << p.marvane->err();
  const std::string relayLog = p.relay->err();
  size_t opened = 0, openedH3 = 0;
  std::istringstream lines(relayLog);
  for (std::string l; std::getline(lines, l);) {
    if (l.find(" open conn ") == std::string::npos) continue;
    ++opened;
    openedH3 += l.find(" h3 tunnel ") != std::string::npos;
  }
  EXPECT_GE(opened, 5u) << relayLog.substr(0, 2000);
  EXPECT_EQ(openedH3, opened) << relayLog.substr(0, 2000);
  EXPECT_EQ(p.marvane->err().find("tok"), std::string::npos) << "token in the log";

  // A target the relay refuses (403 over HTTP/3, then over HTTP/2): the browser gets the 200,
  // then a 401 and the end of its connection.
  Conn c(p.listenPort);
  c.send("CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readAll(10s), kOK + k401);
  EXPECT_TRUE(c.closedByPeer());
  std::string err = p.marvane->err();
  EXPECT_NE(err.find("Failed to create HTTP3 TCP stream, falling back to HTTP2: CONNECT failed: error code 403"),
            std::string::npos)
      << err;
}

// Nothing listens on the relay's UDP port: the port unreachable answer to the first
// Initial ends the HTTP/3 attempt, so the fallback does not wait for the handshake timeout.
TEST(ProxyE2EH3, FallsBackToHTTP2WhenTheRelayHasNoHTTP3) {
  Proxy p({"-h3"}, "marvane", "127.0.0.1", {"--no-h3"});
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");
  std::string err = p.marvane->err();
  EXPECT_NE(err.find("Failed to create HTTP3 TCP stream, falling back to HTTP2: CONNECTION_REFUSED: nothing listens on "
                     "UDP 127.0.0.1:" + std::to_string(p.relayPort)),
            std::string::npos)
      << err;
  EXPECT_EQ(countOf(p.relay->err(), "h3 tunnel"), 0u);
  EXPECT_NE(p.relay->err().find("tunnel"), std::string::npos);
}

TEST(ProxyE2EH3, WrongTokenFailsTheTunnelAsOverHTTP2) {
  for (bool h3 : {false, true}) {
    // The relay wants "tok"; this marvane presents another token.
    Proxy p({"-token", "wrong", h3 ? "-h3" : "-h3=false"});
    Conn c(p.listenPort);
    c.send("CONNECT " + origin() + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readAll(10s), kOK + k401) << "h3=" << h3;
    EXPECT_TRUE(c.closedByPeer()) << "h3=" << h3;
    std::string err = p.marvane->err();
    EXPECT_EQ(err.find("wrong"), std::string::npos) << "token in the log: " << err;
    if (h3) {
      // The HTTP/3 attempt fails with the relay's status, not with the reset that follows it.
      EXPECT_NE(err.find("Failed to create HTTP3 TCP stream, falling back to HTTP2: CONNECT failed: error code 407"),
                std::string::npos)
          << err;
    }
  }
}

TEST(ProxyE2EH3, NextTunnelOpensAfterTheRelayConnectionDiedIdle) {
  Proxy p({"-h3"}, "marvane", "127.0.0.1", {"--h3-idle-timeout", "1"});
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");
  // Both tunnels open. The relay's idle limit (1 s) is below the least one our side assumes
  // for a peer, so the second request may go out on a connection the relay already dropped:
  // unanswered within HTTP/3's head start, it is carried over HTTP/2. Otherwise it goes over
  // HTTP/3 on a new relay connection.
  std::string err = p.marvane->err();
  EXPECT_EQ(err.find("falling back"), std::string::npos) << err;
  EXPECT_EQ(countOf(p.relay->err(), " open conn "), 2u) << p.relay->err();
  std::istringstream lines(p.relay->err());
  int conns = 0;
  for (std::string l; std::getline(lines, l);) conns += l.find("h3 conn") != std::string::npos && l.find(" from ") != std::string::npos;
  const bool overH2 = err.find("HTTP3 has not answered") != std::string::npos;
  EXPECT_TRUE(overH2 || conns == 2) << p.relay->err() << err;
}

TEST(ProxyE2EH3, WithoutTheFlagNothingGoesOverHTTP3) {
  Proxy p;
  EXPECT_EQ(p.curl("-p " + p.url("/hello", true)), "hello from testorigin\n");
  EXPECT_EQ(countOf(p.relay->err(), "h3 "), countOf(p.relay->err(), "h3 listening"));
  EXPECT_EQ(p.marvane->err().find("HTTP3"), std::string::npos);
}

}  // namespace
