// h3get against the ngtcp2 example server (an independent QUIC and HTTP/3 stack) on
// loopback: downloads checked by SHA-256 under every QUIC version, a restricted cipher
// suite, address validation by Retry, 0-RTT resumption, packet loss and connection reuse.
#include "tools/h3get/h3get.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/quicpeer/udpfwd.h"

namespace h3get {
namespace {

using testsupport::Process;
using testsupport::TempDir;

// Options and the ticket file ---------------------------------------------------------------

TEST(H3getArgs, Parse) {
  // Options come before the URL here; "ff00001d" selects draft 29, and the cipher list mixes an
  // IANA suite name with a short name, separated by ':'.
  auto o = parseArgs({"-o", "out", "--insecure", "--quic-version", "ff00001d", "--ciphers",
                      "TLS_CHACHA20_POLY1305_SHA256:AES-128-GCM", "-n", "3", "--stats", "--cc", "bbr", "https://h/x"});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->url, "https://h/x");
  EXPECT_EQ(o->output, "out");
  EXPECT_TRUE(o->insecure);
  EXPECT_EQ(o->version, quic::protocol::VersionDraft29);
  // The suite codes keep the order given on the command line, so ChaCha20-Poly1305 comes before
  // AES-128-GCM.
  EXPECT_EQ(o->ciphers, (std::vector<uint16_t>{0x1303, 0x1301}));
  EXPECT_EQ(o->count, 3);
  EXPECT_TRUE(o->stats);
  EXPECT_EQ(o->cc, quic::CongestionControl::BBR);
  // Without --cc the controller keeps the options default, Cubic.
  EXPECT_EQ(parseArgs({"https://h/"})->cc, quic::CongestionControl::Cubic);

  struct tc {
    std::vector<std::string> args;
    std::string want;
  };
  // Each argument list must fail with exactly this message, so any change of wording in parseArgs
  // has to be matched here.
  for (const auto& c : std::vector<tc>{
           {{}, "no URL given"},
           {{"--quic-version", "2", "https://h/"}, "unsupported QUIC version 2 (use 1, 709a50c4 or ff00001d)"},
           {{"--ciphers", "AES-128-CCM", "https://h/"}, "unknown cipher suite AES-128-CCM"},
           {{"-n", "0", "https://h/"}, "-n needs a count from 1 to 1000000"},
           {{"--cc", "reno", "https://h/"}, "unknown congestion controller reno (use cubic or bbr)"},
           {{"https://h/", "-o"}, "-o needs a value"},
           {{"--bogus", "https://h/"}, "unknown option --bogus"},
           // A port must be 1 to 65535: no wrapping modulo 65536.
           {{"https://127.0.0.1:79969/"}, "invalid port 79969 in URL https://127.0.0.1:79969/ (use 1 to 65535)"},
           {{"https://127.0.0.1:65536/"}, "invalid port 65536 in URL https://127.0.0.1:65536/ (use 1 to 65535)"},
           {{"https://127.0.0.1:0/"}, "invalid port 0 in URL https://127.0.0.1:0/ (use 1 to 65535)"},
           {{"https://[::1]:123456/"}, "invalid port 123456 in URL https://[::1]:123456/ (use 1 to 65535)"},
           {{"--ca", "/nonexistent", "https://h/"}, "--ca /nonexistent: cannot read the file: No such file or directory"},
           {{"--ca", "/dev/null", "https://h/"}, "--ca /dev/null: no PEM certificate in the file"},
       }) {
    auto bad = parseArgs(c.args);
    ASSERT_FALSE(bad.has_value()) << c.want;
    EXPECT_EQ(bad.error().message(), c.want);
  }
  // An empty port means 443; the largest port is fine.
  for (const char* url : {"https://127.0.0.1:/x", "https://[::1]:65535/", "https://h:1/"}) {
    EXPECT_TRUE(parseArgs({url}).has_value()) << url;
  }
}

TEST(H3getBody, ProblemsNameTheByteCounts) {
  struct {
    uint64_t got;
    int64_t contentLength;
    const char* readErr;  // empty: the body ended normally
    const char* want;
  } cases[] = {
      {10, 10, "", ""},
      {10, -1, "", ""},
      {5, 10, "", "incomplete body: 5 of 10 bytes"},
      {5, 10, "NO_ERROR", "body ended early after 5 of 10 bytes: NO_ERROR"},
      {5, -1, "NO_ERROR", "body ended early after 5 bytes: NO_ERROR"},
  };
  for (const auto& c : cases) {
    // A non-empty readErr becomes an error built from that text; otherwise a default-constructed
    // net::Error is passed, which bodyProblem must treat as a normal end.
    const net::Error err = *c.readErr ? net::Error::msg(c.readErr) : net::Error();
    EXPECT_EQ(bodyProblem(c.got, c.contentLength, err), c.want);
  }
}

// Two Puts for one key in one cache leave only the second ticket in the file, and a second cache
// on the same path reads it back.
TEST(H3getTicketFile, KeepsTheLastTicketForItsServerOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "ticket").string();
  {
    // A cache made on a path that does not exist yet loads nothing.
    fileTicketCache c(path);
    EXPECT_FALSE(c.Loaded());
    c.Put("server.example", quic::handshake::CachedSession{{1, 2, 3}, {4, 5}, 16384});
    c.Put("server.example", quic::handshake::CachedSession{{7, 8}, {9}, 100});
  }
  {
    fileTicketCache c(path);
    EXPECT_TRUE(c.Loaded());
    EXPECT_FALSE(c.Get("other.example").has_value());
    auto s = c.Get("server.example");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Ticket, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(s->AppData, (std::vector<uint8_t>{9}));
    EXPECT_EQ(s->MaxEarlyData, 100u);
    // Get consumes the ticket: a second Get for the same server finds nothing.
    EXPECT_FALSE(c.Get("server.example").has_value()) << "a ticket is used once";
  }
  // Replaces the file with a first line and two zero bytes, not a full record; the cache must load
  // nothing rather than fail.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "h3get-ticket-1\n\x00\x00";
  EXPECT_FALSE(fileTicketCache(path).Loaded()) << "a damaged file holds no ticket";
}

// Against gtlsserver ------------------------------------------------------------------------

std::string sha256(const std::string& data) {
  // EVP_MAX_MD_SIZE fits any digest; len receives the real size, 32 bytes for SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hexd = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first, so a SHA-256 digest gives a
  // 64-character string.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hexd[md[i] >> 4]);
    out.push_back(hexd[md[i] & 15]);
  }
  return out;
}

// Tells whether a loopback UDP port is taken by trying to bind it itself: a failed bind counts as
// in use, and the probe socket is closed at once.
bool udpPortBound(int port, bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  bool inUse;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inUse = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    inUse = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  }
  close(fd);
  return inUse;
}

// The served files and a certificate for 127.0.0.1, made once for all cases.
class Site {
 public:
  Site() {
    std::filesystem::create_directories(docs());
    // A fixed seed yields the same 10 MiB of pseudo-random bytes on every run, so the digests stay
    // stable.
    std::mt19937_64 rng(42);
    std::string big(10 * 1024 * 1024, '\0');
    // Each rng() call gives 64 bits; the cast keeps only the low byte.
    for (auto& c : big) c = static_cast<char>(rng());
    // The server answers an empty file with 404; "/0" is its generated content of 0 bytes.
    files_ = {{"0", ""}, {"one", "x"}, {"big", big}};
    for (const auto& [name, data] : files_) {
      // Only non-empty files are written to the document folder; the zero-byte entry is compared
      // against the server's generated answer.
      if (!data.empty()) std::ofstream(docs() / name, std::ios::binary) << data;
    }
    int code = 0;
    testsupport::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " +
                           key() + " -out " + cert() + " 2>/dev/null",
                       &code);
    EXPECT_EQ(code, 0) << "openssl could not make a test certificate";
  }
  std::filesystem::path docs() const { return dir_.path() / "htdocs"; }
  std::string key() const { return (dir_.path() / "key.pem").string(); }
  std::string cert() const { return (dir_.path() / "cert.pem").string(); }
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> files_;
};

class H3getPeer : public ::testing::Test {
 protected:
  // The Site is built only when the server path is configured and present; otherwise site_ stays
  // null and SetUp skips every test in the suite.
  static void SetUpTestSuite() {
    if (std::string(GTLSSERVER).empty() || !std::filesystem::exists(GTLSSERVER)) return;
    site_ = new Site();
  }
  // Deleting a null site_ does nothing, so this also holds when the server is missing.
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
  }

  // Starts the server with extra options on addr and a free port (or the given one); waits
  // until its socket is bound.
  std::unique_ptr<Process> server(const std::vector<std::string>& extra, const std::string& addr = "127.0.0.1",
                                  int port = 0) {
    // Port 0 picks a free UDP port; a restart passes the previous port_ so the new server takes
    // the same address.
    port_ = port ? port : testsupport::freePort(SOCK_DGRAM);
    // A colon in the address marks an IPv6 literal, which selects the socket family that the
    // readiness probe binds.
    const bool v6 = addr.find(':') != std::string::npos;
    std::vector<std::string> argv = {GTLSSERVER, "-d", site_->docs().string()};
    // "--verbose-log" is a marker of this helper, not a server option: it only keeps "-q" out and
    // is stripped from the arguments passed on.
    if (std::find(extra.begin(), extra.end(), "--verbose-log") == extra.end()) argv.push_back("-q");
    for (const auto& e : extra) {
      if (e != "--verbose-log") argv.push_back(e);
    }
    // The positional arguments go after all options: address, port, key and certificate.
    argv.insert(argv.end(), {addr, std::to_string(port_), site_->key(), site_->cert()});
    auto p = std::make_unique<Process>(argv);
    // Polls every 10 ms, at most 500 times (about 5 seconds), until the port is taken, stopping
    // early if the server process exits.
    for (int i = 0; i < 500 && !udpPortBound(port_, v6) && !p->exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not fatal: the test goes on, and its later failures carry the server's stderr from here.
    EXPECT_TRUE(udpPortBound(port_, v6)) << "gtlsserver did not start: " << p->err();
    return p;
  }

  std::string url(const std::string& file) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + file; }

  struct result {
    int code;
    std::string err;
  };
  result h3get(std::vector<std::string> args) {
    // The client binary is taken from the build's binary directory and becomes args[0].
    args.insert(args.begin(), testsupport::binDir() + "/h3get");
    Process p(args);
    // Waits up to five minutes; the exit code and the client's stderr are all the checks look at.
    const int code = p.wait(std::chrono::minutes(5));
    return {code, p.err()};
  }

  // Downloads every file and checks it against what the server holds.
  void downloadAll(const std::vector<std::string>& clientArgs) {
    for (const auto& [name, data] : site_->files()) {
      SCOPED_TRACE(name);
      // Each file gets its own output path, so one download never overwrites another's result.
      const std::string out = site_->path("out-" + name).string();
      // --ca makes the client trust the self-made certificate instead of the system roots; -o puts
      // the body in a file for the digest check.
      std::vector<std::string> args = {"--ca", site_->cert(), "-o", out};
      args.insert(args.end(), clientArgs.begin(), clientArgs.end());
      args.push_back(url(name));
      result r = h3get(args);
      ASSERT_EQ(r.code, 0) << r.err;
      // Digests are compared instead of contents so that a mismatch on the 10 MiB file prints two
      // short strings.
      EXPECT_EQ(sha256(testsupport::readFile(out)), sha256(data));
    }
  }

  static Site* site_;
  int port_ = 0;
};

Site* H3getPeer::site_ = nullptr;

TEST_F(H3getPeer, DownloadsUnderEachSetting) {
  struct tc {
    const char* name;
    std::vector<std::string> serverArgs;
    std::vector<std::string> clientArgs;
  };
  const std::vector<tc> cases = {
      {"QUIC version 1", {}, {}},
      {"QUIC version 2 draft", {}, {"--quic-version", "709a50c4"}},
      {"ChaCha20-Poly1305 only",
       {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"},
       {"--ciphers", "CHACHA20-POLY1305"}},
      {"after a Retry", {"-V"}, {}},
      {"5 % loss each way", {"-t", "0.05", "-r", "0.05"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // srv lives until the end of the iteration, so each case gets its own server on a fresh port.
    auto srv = server(c.serverArgs);
    downloadAll(c.clientArgs);
  }
}

// Draft 29 is understood by both sides at the QUIC level, but a draft-29 client offers the
// ALPN "h3-29" and this server selects only "h3", so the handshake ends with TLS alert 120.
TEST_F(H3getPeer, Draft29OffersItsOwnAlpn) {
  auto srv = server({});
  result r = h3get({"--ca", site_->cert(), "--quic-version", "ff00001d", "-o", site_->path("out-29").string(),
                    url("one")});
  // Exit code 1 is the failed-fetch code, apart from the 2 that main returns for bad arguments.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("CRYPTO_ERROR (0x178): tls: no application protocol"), std::string::npos) << r.err;
}

#ifdef DEVRELAY_BIN
// devrelay's HTTP/3 side takes "h3-29". It carries CONNECT only and answers this GET with
// 405: the request and its answer went through under draft-29.
TEST_F(H3getPeer, Draft29AgainstAServerTakingItsAlpn) {
  // The relay listens on port 0; the port it chose is read from its "h3 listening on" log line.
  Process relay({DEVRELAY_BIN, "--listen", "127.0.0.1:0", "--cert", site_->cert(), "--key", site_->key()});
  const int port = relay.portOf("h3 listening on");
  ASSERT_GT(port, 0) << relay.err();
  result r = h3get({"--ca", site_->cert(), "--quic-version", "ff00001d", "-o", site_->path("out-29").string(),
                    "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unexpected status 405"), std::string::npos) << r.err;
}
#endif

// Resumption, run after run with one ticket file: the request goes as early data beside
// the ClientHello; a server that cannot take the ticket (a new instance on the same port)
// refuses the early data, the request is sent again after the handshake and the new
// ticket replaces the old; a ticket is offered only to the host and port it came from.
TEST_F(H3getPeer, ResumptionRunAfterRun) {
  // All steps share one ticket file; it is removed first so the first run starts without a ticket.
  const std::string ticket = site_->path("ticket").string();
  std::filesystem::remove(ticket);
  const std::string out = site_->path("out-0rtt").string();
  struct step {
    const char* name;
    // same keeps the running server, restarted starts a new one on the same port_, otherPort
    // starts one on a free port.
    enum { same, restarted, otherPort } server;
    const char* file;
    const char* wantEarly;
  };
  const std::vector<step> steps = {
      {"first run stores a ticket", step::same, "one", "0-RTT not sent"},
      {"second run resumes", step::same, "big", "0-RTT sent and accepted"},
      {"the server restarted", step::restarted, "big", "0-RTT sent and rejected"},
      {"its new ticket was kept", step::same, "one", "0-RTT sent and accepted"},
      {"a server on another port", step::otherPort, "one", "0-RTT not sent"},
  };
  std::unique_ptr<Process> srv;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // A server is started on the first step and on every step whose server kind is not same.
    if (!srv || st.server != step::same) {
      // port_ still holds the previous server's port here, so a restart lands on the host and port
      // the saved ticket belongs to.
      const int port = st.server == step::restarted ? port_ : 0;
      // The old server is stopped before the new one starts, so the port is free to bind again.
      srv.reset();
      srv = server({}, "127.0.0.1", port);
    }
    // --stats makes the client report the 0-RTT outcome on stderr, which is what wantEarly is
    // matched against.
    result r = h3get({"--ca", site_->cert(), "--session-file", ticket, "--stats", "-o", out, url(st.file)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(st.wantEarly), std::string::npos) << r.err;
    const auto& files = site_->files();
    // Finds the expected content by name; every step names a file present in files().
    auto f = std::find_if(files.begin(), files.end(), [&](const auto& kv) { return kv.first == st.file; });
    EXPECT_EQ(sha256(testsupport::readFile(out)), sha256(f->second));
    // The ticket file must exist after every run, the first one included.
    ASSERT_TRUE(std::filesystem::exists(ticket));
  }
}

// On resumption the request leaves in the first datagram, as a 0-RTT packet beside the
// Initial: the server, logging its packets, receives 0-RTT before it sends anything.
TEST_F(H3getPeer, EarlyDataLeavesInTheFirstDatagram) {
  // "--verbose-log" keeps the server's log on (no "-q"); the two dump flags are passed to the
  // server unchanged.
  auto srv = server({"--verbose-log", "--no-quic-dump", "--no-http-dump"});
  const std::string ticket = site_->path("ticket-first-flight").string();
  std::filesystem::remove(ticket);
  const std::string out = site_->path("out-first-flight").string();
  result first = h3get({"--ca", site_->cert(), "--session-file", ticket, "-o", out, url("one")});
  ASSERT_EQ(first.code, 0) << first.err;
  // Only log text after this offset belongs to the second connection.
  const size_t before = srv->err().size();
  result second = h3get({"--ca", site_->cert(), "--session-file", ticket, "--stats", "-o", out, url("one")});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("0-RTT sent and accepted"), std::string::npos) << second.err;
  const std::string log = srv->err().substr(before);
  // Both searches run on the second connection's log only; the 0-RTT packet must appear before any
  // packet the server sends.
  const size_t zeroRTT = log.find("type=0RTT");
  const size_t firstSent = log.find("pkt tx");
  ASSERT_NE(zeroRTT, std::string::npos) << "no 0-RTT packet reached the server";
  EXPECT_LT(zeroRTT, firstSent) << "the 0-RTT packet came after the server's first flight";
}

// Binding ::1 makes the readiness probe use IPv6; the URL wraps the literal in brackets.
TEST_F(H3getPeer, IPv6Literal) {
  auto srv = server({}, "::1");
  const std::string out = site_->path("out-v6").string();
  result r = h3get({"--ca", site_->cert(), "-o", out, "https://[::1]:" + std::to_string(port_) + "/big"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Index 2 of files() is the 10 MiB "big" file.
  EXPECT_EQ(sha256(testsupport::readFile(out)), sha256(site_->files()[2].second));
}

// A path that carries less than the client's first datagram (1432 bytes): the Initials are
// sent again in 1200-byte datagrams, and the download completes.
TEST_F(H3getPeer, NarrowPaths) {
  auto srv = server({});
  // Both limits are below the client's 1432-byte first datagram, so the forwarder must drop it
  // each time, which the dropped counter confirms.
  for (size_t maxSize : {1372, 1280}) {
    SCOPED_TRACE(maxSize);
    udpfwd::Config fc;
    fc.toPort = static_cast<uint16_t>(port_);
    // The same limit applies in both directions.
    fc.toServer.maxSize = fc.toClient.maxSize = maxSize;
    auto fwd = udpfwd::Forwarder::start(fc);
    ASSERT_TRUE(fwd.has_value()) << fwd.error().message();
    const std::string out = site_->path("out-narrow").string();
    // The client is pointed at the forwarder's port, not the server's.
    result r = h3get({"--ca", site_->cert(), "-o", out, "https://127.0.0.1:" + std::to_string((*fwd)->port()) + "/big"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sha256(testsupport::readFile(out)), sha256(site_->files()[2].second));
    EXPECT_GT((*fwd)->toServer().dropped, 0u) << "the first Initial did not fit";
  }
}

TEST_F(H3getPeer, HundredRequestsOverOneConnection) {
  auto srv = server({});
  const std::string out = site_->path("out-many").string();
  // -n 100 fetches the one-byte file "one" 100 times; the --stats summary must then count 100
  // bytes.
  result r = h3get({"--ca", site_->cert(), "-n", "100", "--stats", "-o", out, url("one")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("h3get: 100 bytes in"), std::string::npos) << r.err;
}

TEST_F(H3getPeer, FailuresExitNonZero) {
  // This server allows only AES-128-GCM, so a client limited to ChaCha20-Poly1305 shares no suite
  // with it.
  auto srv = server({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM"});
  struct tc {
    const char* name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::vector<tc> cases = {
      {"missing file", {"--ca", site_->cert(), url("nothing-here")}, "unexpected status 404"},
      {"untrusted certificate", {url("one")}, "request failed"},
      {"no common cipher suite", {"--ca", site_->cert(), "--ciphers", "CHACHA20-POLY1305", url("one")},
       "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same output path; its contents are not checked.
    std::vector<std::string> args = {"-o", site_->path("out-fail").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = h3get(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace h3get
