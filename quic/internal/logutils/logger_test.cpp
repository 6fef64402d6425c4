/*
 * Tests the leveled logger: parsing BRANTLE_LOG_LEVEL values, reading the environment, which
 * levels let lines through, chaining prefixes, and formatting durations. Output checks capture
 * stderr with gtest's CaptureStderr and match the whole capture against regexes, because every
 * line starts with a wall-clock timestamp that cannot be compared literally.
 */
#include "quic/internal/logutils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace quic::logutils {
namespace {

TEST(Logger, LevelParsing) {
  struct Case {
    const char* in;
    std::optional<LogLevel> want;
  };
  const Case cases[] = {
      {"", LogLevelNothing}, {"debug", LogLevelDebug}, {"DEBUG", LogLevelDebug}, {"Info", LogLevelInfo},
      {"error", LogLevelError}, {"verbose", std::nullopt}, {"debug ", std::nullopt},
  };
  // The empty string maps to LogLevelNothing rather than nullopt, while "debug " with a trailing
  // space is unknown, so parsing does no trimming.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.in), c.want) << '"' << c.in << '"';
}

// ReadLoggingEnv is called directly on each check; the variable is unset at the end so later tests
// do not inherit it.
TEST(Logger, EnvironmentSetsTheLevelAndWarnsOnUnknownWords) {
  ::setenv("BRANTLE_LOG_LEVEL", "DEBUG", 1);
  EXPECT_EQ(ReadLoggingEnv(), LogLevelDebug);
  ::setenv("BRANTLE_LOG_LEVEL", "loud", 1);
  // Capture starts before the call so the warning printed for the unknown word "loud" lands in the
  // captured text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadLoggingEnv(), LogLevelNothing);
  const std::string warn = testing::internal::GetCapturedStderr();
  EXPECT_NE(warn.find("invalid BRANTLE_LOG_LEVEL"), std::string::npos) << warn;
  ::unsetenv("BRANTLE_LOG_LEVEL");
  EXPECT_EQ(ReadLoggingEnv(), LogLevelNothing);
}

// Writes one line per level and returns what reached stderr.
std::string writeAll(Logger& l) {
  testing::internal::CaptureStderr();
  l.Errorf("e %d", 1);
  l.Infof("i %s", "two");
  l.Debugf("d");
  return testing::internal::GetCapturedStderr();
}

// Each level writes its own lines plus those of every lower-numbered level: Error gives "e 1",
// Info adds "i two", Debug adds "d", and Nothing writes nothing.
TEST(Logger, LevelsGateLines) {
  defaultLogger l(LogLevelNothing);
  EXPECT_EQ(writeAll(l), "");
  l.SetLogLevel(LogLevelError);
  EXPECT_FALSE(l.Debug());
  // regex_match must cover the whole capture, so this also proves the info and debug lines were
  // not written.
  EXPECT_TRUE(std::regex_match(writeAll(l), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d e 1\n)")));
  l.SetLogLevel(LogLevelInfo);
  EXPECT_TRUE(std::regex_match(writeAll(l), std::regex(R"([^\n]* e 1\n[^\n]* i two\n)")));
  l.SetLogLevel(LogLevelDebug);
  EXPECT_TRUE(l.Debug());
  EXPECT_TRUE(std::regex_match(writeAll(l), std::regex(R"([^\n]* e 1\n[^\n]* i two\n[^\n]* d\n)")));
}

// Prefixes join with one space, so "client" followed by "h3 client" gives "client h3 client" ahead
// of each message.
TEST(Logger, Prefixes) {
  defaultLogger root(LogLevelDebug);
  auto client = root.WithPrefix("client");
  auto h3 = client->WithPrefix("h3 client");
  EXPECT_EQ(static_cast<defaultLogger&>(*client).Prefix(), "client");
  EXPECT_EQ(static_cast<defaultLogger&>(*h3).Prefix(), "client h3 client");
  EXPECT_TRUE(h3->Debug());

  testing::internal::CaptureStderr();
  client->Debugf("Dropping Initial keys.");
  h3->Infof("x=%d", 5);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d client Dropping Initial keys\.\n)"
                                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d client h3 client x=5\n)")))
      << out;

  // The level is copied, not shared.
  root.SetLogLevel(LogLevelNothing);
  // WithPrefix copied the level when the child was made, so lowering the root afterwards leaves
  // the child at Debug.
  EXPECT_TRUE(client->Debug());
}

TEST(Logger, DurationString) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},         {12ns, "12ns"},       {800us, "800\u00b5s"},  {1500ns, "1.5\u00b5s"},
      {25ms, "25ms"},      {30s, "30s"},         {1500ms, "1.5s"},       {90s, "1m30s"},
      {2h + 1s, "2h0m1s"}, {-25ms, "-25ms"},     {5001ms, "5.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quic::logutils
