/*
 * Tests the HTTP/3 relay client from options to tunnels. It checks how an address and flags become
 * QUIC and TLS settings, and how pinned certificates are loaded and checked. It also covers how
 * CONNECT requests are built and retried after an idle timeout, how DatagramStream frames,
 * truncates and closes, and how the ConnProxyClient facade fails when its HTTP/3 client cannot be
 * made. Certificates are built with OpenSSL, a scripted FakeRoundTripper is passed in through the
 * factory argument of NewProxyClient, and runTask drives each coroutine to its end on one
 * io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <deque>

#include "net/pipe.h"
#include "quic/internal/qerr/errors.h"
#include "relayclient/h3_client.h"

namespace {

namespace asio = boost::asio;
using relayclient::ProxyClient;
using relayclient::ProxyOptions;

// Runs one coroutine to its end and returns its value, and get() rethrows whatever it threw.
// restart() is needed because a run() that ran out of work leaves the context stopped, so a later
// run() would return at once. The task must be able to finish using only this context's handlers.
template <class T>
T runTask(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// A certificate with its key, as DER and PEM.
struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> x509;
  std::string der() const {
    unsigned char* p = nullptr;
    // With *p null, i2d_X509 allocates the buffer itself and returns its length, which is why the
    // buffer goes back through OPENSSL_free.
    int n = i2d_X509(x509.get(), &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return out;
  }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x509.get());
    char* data = nullptr;
    // data points into the BIO's own memory, so the bytes are copied into out before BIO_free
    // releases it.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

// Self-signed when issuer is null; a CA when ca is set. Names and validity are arbitrary on
// purpose: pinning must not look at them.
TestCert makeCert(const char* cn, const TestCert* issuer = nullptr, bool ca = false) {
  TestCert c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  c.x509.reset(X509_new(), X509_free);
  X509* x = c.x509.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago to a day ahead, so a small clock difference cannot make a fresh
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : name);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The certificate becomes a CA allowed to sign certificates, so leafOfCA in the pinning test
    // can pass through its pinned issuer.
    for (auto [nid, v] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

ProxyOptions sideloading() {
  ProxyOptions o;
  o.UseCertSideloader = true;
  return o;
}

ProxyOptions withToken(std::string t) {
  ProxyOptions o;
  o.AuthToken = std::move(t);
  return o;
}

TEST(ProxyClient, OptionDefaultsAndCertificateRules) {
  struct Case {
    const char* name;
    bool sideload, insecure;
    quic::handshake::CertCheck want;
  } cases[] = {
      {"standard", false, false, quic::handshake::CertCheck::SystemRoots},
      {"insecure", false, true, quic::handshake::CertCheck::None},
      {"pinned", true, false, quic::handshake::CertCheck::Callback},
      {"pinned wins over insecure", true, true, quic::handshake::CertCheck::Callback},
  };
  // In each case, sideloading selects the callback check even when Insecure is also set. The port
  // stays in ProxyURL and ProxyURI, while TLS.ServerName keeps only the host.
  for (auto& c : cases) {
    ProxyOptions o;
    o.UseCertSideloader = c.sideload;
    o.Insecure = c.insecure;
    auto pc = ProxyClient::NewProxyClient("relay.example:8443", o);
    ASSERT_TRUE(pc) << c.name;
    const auto& s = (*pc)->settings();
    EXPECT_EQ((*pc)->ProxyURL, "https://relay.example:8443/");
    // These are the defaults when ProxyOptions leaves the fields unset: 100 incoming streams, a
    // ten-minute idle timeout, and datagrams on.
    EXPECT_EQ(s.Quic.MaxIncomingStreams, 100);
    EXPECT_EQ(s.Quic.MaxIdleTimeout, std::chrono::seconds(600));
    EXPECT_TRUE(s.Quic.EnableDatagrams);
    EXPECT_EQ(s.TLS.ServerName, "relay.example");
    EXPECT_EQ(s.TLS.Verification, c.want) << c.name;
    EXPECT_EQ(s.ProxyURI.buffer(), "https://relay.example:8443/");
  }
  ProxyOptions o;
  // Explicit values replace the defaults, and a numeric IPv4 host becomes the server name
  // unchanged.
  o.MaxIncomingStreams = 7;
  o.MaxIdleTimeout = std::chrono::seconds(5);
  auto pc = ProxyClient::NewProxyClient("127.0.0.1:443", o);
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->settings().Quic.MaxIncomingStreams, 7);
  EXPECT_EQ((*pc)->settings().Quic.MaxIdleTimeout, std::chrono::seconds(5));
  EXPECT_EQ((*pc)->settings().TLS.ServerName, "127.0.0.1");
  pc = ProxyClient::NewProxyClient("[::1]:443", {});
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->settings().TLS.ServerName, "::1") << "an IPv6 relay is checked by its address, unbracketed";

  // A host containing a space forms no URL, so construction fails instead of returning a client.
  EXPECT_FALSE(ProxyClient::NewProxyClient("bad host:443", {}));
}

TEST(ProxyClient, PinnedCertificateCheck) {
  TestCert ca = makeCert("pin ca", nullptr, true);
  TestCert leafOfCA = makeCert("anything.invalid", &ca);
  TestCert pinnedLeaf = makeCert("not the relay name");
  TestCert stranger = makeCert("localhost");

  // The relay host is localhost, which is also the stranger certificate's name, so rejecting
  // stranger below shows that pinning does not fall back to name checks.
  auto pc = *ProxyClient::NewProxyClient("localhost:443", sideloading());
  // This goes through the settings' VerifyChain, the check the handshake is configured with,
  // rather than the client's own function.
  auto verifyVia = [&](const std::vector<std::string>& chain) { return pc->settings().TLS.VerifyChain(chain).message(); };
  EXPECT_EQ(verifyVia({pinnedLeaf.der()}), "no configured cert data");

  EXPECT_EQ(pc->LoadNewCertData("no pem here").message(), "invalid cert data provided");
  // A PEM marker around content that is not a certificate also fails: the returned error is set.
  EXPECT_TRUE(pc->LoadNewCertData("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  // Two certificates in one load: only the first is pinned.
  ASSERT_FALSE(pc->LoadNewCertData(pinnedLeaf.pem() + stranger.pem()));
  // A later load adds to the pins instead of replacing them, since the cases accept both
  // pinnedLeaf and a leaf issued by ca.
  ASSERT_FALSE(pc->LoadNewCertData(ca.pem()));

  // The last cases show that every presented certificate is parsed, yet only the first is matched.
  // A parsable certificate after a pinned leaf passes, garbage after it fails parsing, and a
  // pinned leaf behind an unpinned one is rejected.
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string err;
  } cases[] = {
      {"pinned leaf, whatever its name", {pinnedLeaf.der()}, ""},
      {"pinned leaf with junk after it", {pinnedLeaf.der(), stranger.der()}, ""},
      {"leaf issued by a pinned CA", {leafOfCA.der()}, ""},
      {"unpinned certificate", {stranger.der()}, "no certs matched any pinned cert"},
      {"second of a loaded pair is not pinned", {stranger.der(), pinnedLeaf.der()}, "no certs matched any pinned cert"},
      {"nothing presented", {}, "didn't get any rawCerts"},
      {"unparsable", {pinnedLeaf.der(), "garbage"}, "failed to parse rawCert"},
  };
  for (auto& c : cases) {
    // The function from getVerifyCertFunction and the engine's callback must give the same result
    // for each chain.
    EXPECT_EQ(pc->getVerifyCertFunction()(c.chain).message(), c.err) << c.name;
    EXPECT_EQ(verifyVia(c.chain), c.err) << c.name;  // the engine's callback sees later loads
  }
}

// A round tripper that answers from a script and records what it was sent.
struct FakeRoundTripper : relayclient::h3RoundTripper {
  // Answers are popped from the front, one per RoundTrip, so a case must queue at least as many
  // answers as the round trips it causes.
  std::deque<net::Result<relayclient::h3ConnectAnswer>> answers;
  std::vector<quic::http3::Request> sent;
  int closes = 0;
  asio::awaitable<net::Result<relayclient::h3ConnectAnswer>> RoundTrip(quic::http3::Request req) override {
    sent.push_back(req);
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  asio::awaitable<net::Error> Close() override {
    ++closes;
    co_return net::Error{};
  }
};

// The read end serves only as a stream identity that answers carry and results are compared
// against. The write end is dropped.
std::shared_ptr<net::ByteStream> someStream() {
  auto [r, w] = net::Pipe::make();
  return r;
}

TEST(ProxyClient, ConnectRequestAndAnswers) {
  using Answer = net::Result<relayclient::h3ConnectAnswer>;
  // This is an idle timeout wrapped the way a failed CONNECT reports it. The cases also use it
  // bare and wrapped twice, and every form must lead to one Close and one retry.
  net::Error idle = net::Error::wrap("CONNECT https://t:1/: ", quic::qerr::ErrIdleTimeout());
  auto stream = someStream();
  // A status from 200 to 299 with a stream returns that stream, and any other status fails with
  // its code. A success without a stream fails. After an idle timeout the client closes once and
  // sends one more request, and a second idle timeout is returned as is, after a second Close.
  // Other errors are returned without a retry.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int roundTrips, closes;
    std::string err;  // empty: the stream comes back
  } cases[] = {
      {"200", {relayclient::h3ConnectAnswer{200, stream}}, 1, 0, ""},
      {"299", {relayclient::h3ConnectAnswer{299, stream}}, 1, 0, ""},
      {"407", {relayclient::h3ConnectAnswer{407, nullptr}}, 1, 0, "CONNECT failed: error code 407"},
      {"300", {relayclient::h3ConnectAnswer{300, nullptr}}, 1, 0, "CONNECT failed: error code 300"},
      {"body decoded, no stream", {relayclient::h3ConnectAnswer{200, nullptr}}, 1, 0,
       "failed to convert HTTPStreamer object"},
      {"idle timeout, then a fresh connection", {net::fail(idle), relayclient::h3ConnectAnswer{200, stream}}, 2, 1, ""},
      {"bare idle timeout", {net::fail(quic::qerr::ErrIdleTimeout()), relayclient::h3ConnectAnswer{200, stream}}, 2, 1,
       ""},
      {"idle timeout twice", {net::fail(idle), net::fail(idle)}, 2, 2, idle.message()},
      {"idle timeout, then 403", {net::fail(idle), relayclient::h3ConnectAnswer{403, nullptr}}, 2, 1,
       "CONNECT failed: error code 403"},
      {"other failure is not retried", {net::fail("dial failed")}, 1, 0, "dial failed"},
      {"a dead connection found under any wrapping", {net::fail(net::Error::wrap("x: ", idle)),
       relayclient::h3ConnectAnswer{200, stream}}, 2, 1, ""},
  };
  asio::io_context io;
  for (auto& c : cases) {
    auto rt = std::make_shared<FakeRoundTripper>();
    rt->answers.assign(c.answers.begin(), c.answers.end());
    // The factory ignores the settings and hands back the scripted fake, so no network is touched.
    auto pc = *ProxyClient::NewProxyClient("relay:443", withToken("s3cret"),
                                           [rt](const relayclient::h3RoundTripperSettings&) { return rt; });
    auto r = runTask(io, pc->CreateTCPStream("target.example:8080"));
    EXPECT_EQ(static_cast<int>(rt->sent.size()), c.roundTrips) << c.name;
    EXPECT_EQ(rt->closes, c.closes) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->get(), stream.get());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    for (auto& req : rt->sent) {
      EXPECT_EQ(req.Method, "CONNECT");
      EXPECT_EQ(req.Host, "target.example:8080");
      EXPECT_EQ(req.URL.encoded_host_and_port(), "target.example:8080");
      // The token goes into proxy-authorization under the PrivacyToken scheme on every attempt,
      // retries included.
      EXPECT_EQ(req.Header.Get("proxy-authorization"), "PrivacyToken token=s3cret");
    }
  }

  // Two tunnels that both found the connection dead idle share one refresh, and both open.
  {
    auto rt = std::make_shared<FakeRoundTripper>();
    for (auto& a : {Answer(net::fail(idle)), Answer(net::fail(idle)), Answer(relayclient::h3ConnectAnswer{200, stream}),
                    Answer(relayclient::h3ConnectAnswer{200, stream})}) {
      rt->answers.push_back(a);
    }
    auto pc = *ProxyClient::NewProxyClient("relay:443", {}, [rt](const relayclient::h3RoundTripperSettings&) { return rt; });
    // Both tunnels are spawned before run(), so both first attempts fail on the same dead
    // connection before either replaces it. One Close and four requests mean the refresh was
    // shared and each tunnel retried once.
    auto a = asio::co_spawn(io, pc->CreateTCPStream("t:1"), asio::use_future);
    auto b = asio::co_spawn(io, pc->CreateTCPStream("t:2"), asio::use_future);
    io.restart();
    io.run();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(rt->closes, 1);
    EXPECT_EQ(rt->sent.size(), 4u);
  }

  // No token: no authorisation field at all.
  auto rt = std::make_shared<FakeRoundTripper>();
  rt->answers.push_back(relayclient::h3ConnectAnswer{200, stream});
  auto pc = *ProxyClient::NewProxyClient("relay:443", {}, [rt](const relayclient::h3RoundTripperSettings&) { return rt; });
  ASSERT_TRUE(runTask(io, pc->CreateTCPStream("t:1")));
  EXPECT_FALSE(rt->sent.at(0).Header.Has("proxy-authorization"));
}

TEST(DatagramStream, PrefixTruncationAndClose) {
  asio::io_context io;
  std::vector<std::vector<uint8_t>> sent;
  auto send = [&](std::span<const uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return net::Error{};
  };
  auto ds = std::make_shared<relayclient::DatagramStream>(io.get_executor(), 300, nullptr, send);
  // This is the two-byte QUIC variable-length form. 300 is 0x12c, and setting the 0x40 length bits
  // on the high byte gives 0x41 0x2c.
  EXPECT_EQ(ds->prefix(), (std::vector<uint8_t>{0x41, 0x2c}));  // varint of 300

  auto w = runTask(io, ds->write_some(std::string_view("hi")));
  ASSERT_TRUE(w);
  // write_some reports the payload length of 2, though the datagram passed to send is 4 bytes with
  // its prefix.
  EXPECT_EQ(*w, 2u);
  EXPECT_EQ(sent.at(0), (std::vector<uint8_t>{0x41, 0x2c, 'h', 'i'}));

  // A 25-byte payload into a 10-byte buffer: 10 bytes, the rest is gone.
  ASSERT_TRUE(ds->recvQueue.try_send(boost::system::error_code{}, std::string(25, 'x')));
  ASSERT_TRUE(ds->recvQueue.try_send(boost::system::error_code{}, std::string("next")));
  char buf[10];
  EXPECT_EQ(runTask(io, ds->read_some(buf)).value(), 10u);
  // The second read gets the next datagram, not the 15 bytes left over from the first.
  EXPECT_EQ(runTask(io, ds->read_some(buf)).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "next");

  // A pending Read is woken by Close; later Reads and Writes fail; a second Close succeeds.
  int triggers = 0;
  ds->closeTrigger = [&] {
    ++triggers;
    return net::Error{};
  };
  // poll() runs only ready handlers, so the read starts and suspends on the empty queue without
  // blocking the test.
  auto pending = asio::co_spawn(io, ds->read_some(buf), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_FALSE(ds->close());
  // close() has to wake the suspended read, and run() then lets it finish with the closed error.
  io.run();
  EXPECT_EQ(pending.get().error().message(), "stream has been closed");
  EXPECT_EQ(runTask(io, ds->write_some(std::string_view("x"))).error().message(), "stream has been closed");
  EXPECT_EQ(runTask(io, ds->read_some(buf)).error().message(), "stream has been closed");
  EXPECT_FALSE(ds->close());
  // The trigger ran once although close() was called twice, and nothing written after close
  // reached send.
  EXPECT_EQ(triggers, 1);
  EXPECT_EQ(sent.size(), 1u);

  // The filler closing the queue ends reading with its own text.
  auto ds2 = std::make_shared<relayclient::DatagramStream>(io.get_executor(), 0, nullptr, send);
  // Closing the queue from the filling side is reported differently from close(), as a closed
  // channel.
  ds2->recvQueue.close();
  EXPECT_EQ(runTask(io, ds2->read_some(buf)).error().message(), "stream channel closed");
}

// The facade makes its HTTP/3 client before the HTTP/2 reachability check, so its failures
// end the construction without a single connection attempt.
TEST(ConnProxyClient, HTTP3CreationFailures) {
  struct Case {
    const char* name;
    std::string addr, cert, err;
  } cases[] = {
      {"certificate data without PEM", "127.0.0.1:9", "not a certificate", "invalid cert data provided"},
      {"address that forms no URL", "bad host:443", "", "parse https://bad host:443/: "},
  };
  asio::io_context io;
  for (auto& c : cases) {
    relayclient::ConnProxyClientOptions opt;
    opt.H3Enabled = true;
    opt.CertData = c.cert;
    // Both failures happen before any connection attempt. The parse error is matched only by its
    // start because the rest of the text comes from the URL parser.
    auto r = runTask(io, relayclient::ConnProxyClient::NewConnProxyClient(io.get_executor(), c.addr, opt));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
  }
}

}  // namespace
