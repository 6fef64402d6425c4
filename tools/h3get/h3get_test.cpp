// h3get against the ngtcp2 example server (an independent QUIC and HTTP/3 stack) on
// loopback: downloads checked by SHA-256 under every QUIC version, a restricted cipher
// suite, address validation by Retry, 0-RTT resumption, packet loss and connection reuse.
#include "tools/h3get/h3get.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace h3get {
namespace {

using testsupport::Process;
using testsupport::TempDir;

// Options and the ticket file ---------------------------------------------------------------

TEST(H3getArgs, Parse) {
  auto o = parseArgs({"-o", "out", "--insecure", "--quic-version", "ff00001d", "--ciphers",
                      "TLS_CHACHA20_POLY1305_SHA256:AES-128-GCM", "-n", "3", "--stats", "--cc", "bbr", "https://h/x"});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->url, "https://h/x");
  EXPECT_EQ(o->output, "out");
  EXPECT_TRUE(o->insecure);
  EXPECT_EQ(o->version, quic::protocol::VersionDraft29);
  EXPECT_EQ(o->ciphers, (std::vector<uint16_t>{0x1303, 0x1301}));
  EXPECT_EQ(o->count, 3);
  EXPECT_TRUE(o->stats);
  EXPECT_EQ(o->cc, quic::CongestionControl::BBR);
  EXPECT_EQ(parseArgs({"https://h/"})->cc, quic::CongestionControl::Cubic);

  struct tc {
    std::vector<std::string> args;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {{}, "no URL given"},
           {{"--quic-version", "2", "https://h/"}, "unsupported QUIC version 2 (use 1, 709a50c4 or ff00001d)"},
           {{"--ciphers", "AES-128-CCM", "https://h/"}, "unknown cipher suite AES-128-CCM"},
           {{"-n", "0", "https://h/"}, "-n needs a count from 1 to 1000000"},
           {{"--cc", "reno", "https://h/"}, "unknown congestion controller reno (use cubic or bbr)"},
           {{"https://h/", "-o"}, "-o needs a value"},
           {{"--bogus", "https://h/"}, "unknown option --bogus"},
       }) {
    auto bad = parseArgs(c.args);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

TEST(H3getTicketFile, KeepsTheLastTicketForItsServerOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "ticket").string();
  {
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
    EXPECT_FALSE(c.Get("server.example").has_value()) << "a ticket is used once";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "h3get-ticket-1\n\x00\x00";
  EXPECT_FALSE(fileTicketCache(path).Loaded()) << "a damaged file holds no ticket";
}

// Against gtlsserver ------------------------------------------------------------------------

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hexd[md[i] >> 4]);
    out.push_back(hexd[md[i] & 15]);
  }
  return out;
}

bool udpPortBound(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool inUse = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return inUse;
}

// The served files and a certificate for 127.0.0.1, made once for all cases.
class Site {
 public:
  Site() {
    std::filesystem::create_directories(docs());
    std::mt19937_64 rng(42);
    std::string big(10 * 1024 * 1024, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    // The server answers an empty file with 404; "/0" is its generated content of 0 bytes.
    files_ = {{"0", ""}, {"one", "x"}, {"big", big}};
    for (const auto& [name, data] : files_) {
      if (!data.empty()) std::ofstream(docs() / name, std::ios::binary) << data;
    }
    int code = 0;
    testsupport::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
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
  static void SetUpTestSuite() {
    if (std::string(GTLSSERVER).empty() || !std::filesystem::exists(GTLSSERVER)) return;
    site_ = new Site();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
  }

  // Starts the server with extra options; waits until its socket is bound.
  std::unique_ptr<Process> server(const std::vector<std::string>& extra) {
    port_ = testsupport::freePort(SOCK_DGRAM);
    std::vector<std::string> argv = {GTLSSERVER, "-q", "-d", site_->docs().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), site_->key(), site_->cert()});
    auto p = std::make_unique<Process>(argv);
    for (int i = 0; i < 500 && !udpPortBound(port_) && !p->exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(udpPortBound(port_)) << "gtlsserver did not start: " << p->err();
    return p;
  }

  std::string url(const std::string& file) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + file; }

  struct result {
    int code;
    std::string err;
  };
  result h3get(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::binDir() + "/h3get");
    Process p(args);
    const int code = p.wait(std::chrono::minutes(5));
    return {code, p.err()};
  }

  // Downloads every file and checks it against what the server holds.
  void downloadAll(const std::vector<std::string>& clientArgs) {
    for (const auto& [name, data] : site_->files()) {
      SCOPED_TRACE(name);
      const std::string out = site_->path("out-" + name).string();
      std::vector<std::string> args = {"--ca", site_->cert(), "-o", out};
      args.insert(args.end(), clientArgs.begin(), clientArgs.end());
      args.push_back(url(name));
      result r = h3get(args);
      ASSERT_EQ(r.code, 0) << r.err;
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
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("CRYPTO_ERROR (0x178): tls: no application protocol"), std::string::npos) << r.err;
}

#ifdef DEVRELAY_BIN
// devrelay's HTTP/3 side takes "h3-29". It carries CONNECT only and answers this GET with
// 405: the request and its answer went through under draft-29.
TEST_F(H3getPeer, Draft29AgainstAServerTakingItsAlpn) {
  Process relay({DEVRELAY_BIN, "--listen", "127.0.0.1:0", "--cert", site_->cert(), "--key", site_->key()});
  const int port = relay.portOf("h3 listening on");
  ASSERT_GT(port, 0) << relay.err();
  result r = h3get({"--ca", site_->cert(), "--quic-version", "ff00001d", "-o", site_->path("out-29").string(),
                    "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unexpected status 405"), std::string::npos) << r.err;
}
#endif

TEST_F(H3getPeer, SecondRunResumesWithZeroRTT) {
  auto srv = server({});
  const std::string ticket = site_->path("ticket").string();
  std::filesystem::remove(ticket);
  const std::string out = site_->path("out-0rtt").string();
  result first = h3get({"--ca", site_->cert(), "--session-file", ticket, "--stats", "-o", out, url("one")});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.err.find("0-RTT no"), std::string::npos) << first.err;
  ASSERT_TRUE(std::filesystem::exists(ticket));

  result second = h3get({"--ca", site_->cert(), "--session-file", ticket, "--stats", "-o", out, url("big")});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("0-RTT yes"), std::string::npos) << second.err;
  EXPECT_EQ(sha256(testsupport::readFile(out)), sha256(site_->files()[2].second));
}

TEST_F(H3getPeer, HundredRequestsOverOneConnection) {
  auto srv = server({});
  const std::string out = site_->path("out-many").string();
  result r = h3get({"--ca", site_->cert(), "-n", "100", "--stats", "-o", out, url("one")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("h3get: 100 bytes in"), std::string::npos) << r.err;
}

TEST_F(H3getPeer, FailuresExitNonZero) {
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
    std::vector<std::string> args = {"-o", site_->path("out-fail").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = h3get(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace h3get
