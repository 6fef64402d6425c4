/*
 * Checks populateConfig and validateConfig. populateConfig returns a new Config in which unset
 * fields take defaults and set fields are kept, except that a negative stream limit comes back as
 * 0. It leaves the caller's Config as it was, and a null pointer gives the same result as an empty
 * Config. validateConfig returns an error whose message is empty for a valid Config, and it
 * accepts null.
 */
#include "quic/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/internal/protocol/protocol.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

TEST(Config, PopulateFillsDefaults) {
  // Both passes must yield identical defaults, so a null pointer and an empty Config are handled
  // alike.
  for (bool null : {true, false}) {
    SCOPED_TRACE(null);
    Config empty;
    Config c = populateConfig(null ? nullptr : &empty);
    EXPECT_EQ(c.Versions, std::vector<protocol::VersionNumber>(protocol::SupportedVersions.begin(),
                                                               protocol::SupportedVersions.end()));
    EXPECT_EQ(c.ConnectionIDLength, 0);
    EXPECT_EQ(c.HandshakeIdleTimeout, 5s);
    EXPECT_EQ(c.MaxIdleTimeout, 30s);
    // These are byte counts: the connection's initial window (786432) is 1.5 times the stream's
    // (524288), and its maximum (15728640) is 2.5 times the stream maximum (6291456).
    EXPECT_EQ(c.InitialStreamReceiveWindow, 524288u);
    EXPECT_EQ(c.MaxStreamReceiveWindow, 6291456u);
    EXPECT_EQ(c.InitialConnectionReceiveWindow, 786432u);
    EXPECT_EQ(c.MaxConnectionReceiveWindow, 15728640u);
    EXPECT_EQ(c.MaxIncomingStreams, 100);
    EXPECT_EQ(c.MaxIncomingUniStreams, 100);
    EXPECT_EQ(c.KeepAlivePeriod, 0s);
    EXPECT_FALSE(c.AllowConnectionWindowIncrease);
    EXPECT_FALSE(c.TokenStore);
    EXPECT_TRUE(c.StatelessResetKey.empty());
    EXPECT_FALSE(c.EnableDatagrams || c.DisablePathMTUDiscovery || c.DisableVersionNegotiationPackets);
  }
}

TEST(Config, PopulateKeepsSetFieldsAndNeverChangesTheCaller) {
  Config in;
  in.Versions = {protocol::Version2};
  in.ConnectionIDLength = 8;
  in.HandshakeIdleTimeout = 1s;
  in.MaxIdleTimeout = 600s;
  in.InitialStreamReceiveWindow = 1000;
  in.MaxStreamReceiveWindow = 2000;
  in.InitialConnectionReceiveWindow = 3000;
  in.MaxConnectionReceiveWindow = 4000;
  in.MaxIncomingStreams = -1;  // none at all
  in.MaxIncomingUniStreams = 7;
  in.KeepAlivePeriod = 10s;
  in.EnableDatagrams = true;
  const Config before = in;

  Config c = populateConfig(&in);
  EXPECT_EQ(c.Versions, before.Versions);
  EXPECT_EQ(c.ConnectionIDLength, 8);
  EXPECT_EQ(c.HandshakeIdleTimeout, 1s);
  EXPECT_EQ(c.MaxIdleTimeout, 600s);
  EXPECT_EQ(c.InitialStreamReceiveWindow, 1000u);
  EXPECT_EQ(c.MaxStreamReceiveWindow, 2000u);
  EXPECT_EQ(c.InitialConnectionReceiveWindow, 3000u);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 4000u);
  // The -1 set above comes back as 0, while the input still holds -1 further down, so the result
  // is a separate copy.
  EXPECT_EQ(c.MaxIncomingStreams, 0);
  EXPECT_EQ(c.MaxIncomingUniStreams, 7);
  EXPECT_EQ(c.KeepAlivePeriod, 10s);
  EXPECT_TRUE(c.EnableDatagrams);
  EXPECT_EQ(in.MaxIncomingStreams, -1);
  EXPECT_EQ(in.Versions, before.Versions);
}

TEST(Config, Validation) {
  struct tc {
    std::string name;
    void (*set)(Config&);
    std::string err;  // empty: valid
  };
  // Stream limits up to and including 2^60 pass, and 2^60 + 1 fails for either kind with a message
  // naming the field. Negative limits pass validation, and only listed versions are accepted.
  const std::vector<tc> cases = {
      {"empty", [](Config&) {}, ""},
      {"stream limits at 2^60", [](Config& c) { c.MaxIncomingStreams = c.MaxIncomingUniStreams = int64_t{1} << 60; }, ""},
      {"negative stream limits", [](Config& c) { c.MaxIncomingStreams = c.MaxIncomingUniStreams = -5; }, ""},
      {"bidi streams above 2^60", [](Config& c) { c.MaxIncomingStreams = (int64_t{1} << 60) + 1; },
       "invalid value for Config.MaxIncomingStreams"},
      {"uni streams above 2^60", [](Config& c) { c.MaxIncomingUniStreams = (int64_t{1} << 60) + 1; },
       "invalid value for Config.MaxIncomingUniStreams"},
      {"known versions", [](Config& c) { c.Versions = {protocol::Version2, protocol::VersionDraft29, protocol::Version1}; },
       ""},
      {"unknown version", [](Config& c) { c.Versions = {protocol::Version1, static_cast<protocol::VersionNumber>(0x1234)}; },
       "0x1234 is not a valid QUIC version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.set(cfg);
    net::Error err = validateConfig(&cfg);
    EXPECT_EQ(err.message(), c.err);
  }
  // A null Config validates without error.
  EXPECT_FALSE(validateConfig(nullptr));
}

}  // namespace
}  // namespace quic
