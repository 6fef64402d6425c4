/*
 * Tests for the error model and the log helpers. Wrapping keeps typed details and sentinels
 * findable through the whole chain, while identity rather than equal text decides is(). System
 * codes compare by value, and the log join and timestamp formats are pinned down.
 */
#include "net/error.h"

#include <gtest/gtest.h>

#include "net/log.h"

namespace {

// A typed detail for these tests, found again through as<CodeError>() across two wraps.
struct CodeError final : net::ErrorDetail {
  explicit CodeError(int c) : code(c) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansSuccessAndWrapKeepsKindsFindable) {
  net::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");

  auto inner = net::Error::make<CodeError>(7);
  auto outer = net::Error::wrap("dialing failed: ", net::Error::wrap("tls: ", inner));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer.message(), "dialing failed: tls: code 7");
  ASSERT_NE(outer.as<CodeError>(), nullptr);
  EXPECT_EQ(outer.as<CodeError>()->code, 7);
  EXPECT_TRUE(outer.is(inner));
  EXPECT_FALSE(outer.is(net::Error::make<CodeError>(7)));  // identity, not equal text
  EXPECT_TRUE(net::Error::wrap("x: ", net::ErrEOF()).is(net::ErrEOF()));
}

TEST(Error, SystemCodesAndFormatting) {
  auto e = net::Error::sys(std::make_error_code(std::errc::connection_refused));
  EXPECT_TRUE(e.is(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(e.is(std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(net::sprintf("HTTP req %d was closed", 0), "HTTP req 0 was closed");
}

TEST(Log, JoinsOperandsWithBlanksAndPrefixesDateTime) {
  // join puts one blank between operands even when the first already ends with one, giving two
  // blanks here.
  EXPECT_EQ(net::log::detail::join("Failed to read HTTP request: ", "EOF"), "Failed to read HTTP request:  EOF");
  EXPECT_EQ(net::log::detail::join("a", 1, "b"), "a 1 b");
  std::string ts = net::log::timestamp();
  ASSERT_EQ(ts.size(), 19u);  // YYYY/MM/DD HH:MM:SS
  EXPECT_EQ(ts[4], '/');
  EXPECT_EQ(ts[7], '/');
  EXPECT_EQ(ts[10], ' ');
  EXPECT_EQ(ts[13], ':');
  EXPECT_EQ(ts[16], ':');
}

}  // namespace
