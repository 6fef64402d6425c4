/*
 * Checks the text of each error kind and transport code, and that every kind can be found through
 * wrapping and counts as a closed connection. The name test covers both edges of the crypto range,
 * 0x100 and 0x1ff. The text test traces how a frame type, the Remote flag and an empty message
 * change what Error() prints. The last test wraps errors in prefixes and looks them up with as<>,
 * is() and IsNetClosing.
 */
#include "quic/internal/qerr/errors.h"

#include <gtest/gtest.h>

namespace quic::qerr {
namespace {

using protocol::VersionNumber;

TEST(TransportErrorCode, Names) {
  struct Case {
    uint64_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x0, "NO_ERROR"},
      {0x7, "FRAME_ENCODING_ERROR"},
      {0xc, "APPLICATION_ERROR"},
      {0x10, "NO_VIABLE_PATH"},
      {0x100, "CRYPTO_ERROR (0x100)"},
      {0x12a, "CRYPTO_ERROR (0x12a)"},
      {0x1ff, "CRYPTO_ERROR (0x1ff)"},
      {0x200, "unknown error code: 0x200"},
      {0x11, "unknown error code: 0x11"},
      {0x11 + 65536, "unknown error code: 0x11"},
      {0x10000, "unknown error code: 0x0"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<TransportErrorCode>(c.code)), c.text) << c.code;
  EXPECT_FALSE(IsCryptoError(static_cast<TransportErrorCode>(0xff)));
  EXPECT_TRUE(IsCryptoError(static_cast<TransportErrorCode>(0x100)));
  EXPECT_FALSE(IsCryptoError(static_cast<TransportErrorCode>(0x200)));
  // Alert 0x2a (the code minus 0x100) has a name, so Message gives it. Alert 200 has none and
  // falls back to its number, and a non-crypto code gives an empty string.
  EXPECT_EQ(Message(static_cast<TransportErrorCode>(0x12a)), "tls: bad certificate");
  EXPECT_EQ(Message(static_cast<TransportErrorCode>(0x100 + 200)), "tls: alert(200)");
  EXPECT_EQ(Message(FlowControlError), "");
}

TEST(ErrorKinds, Texts) {
  // A nonzero frame type is shown in hex between the code name and the message.
  EXPECT_EQ(TransportError(false, 0x8, FrameEncodingError, "stream data overflows maximum offset").Error(),
            "FRAME_ENCODING_ERROR (frame type: 0x8): stream data overflows maximum offset");
  // With an empty message, a crypto code supplies the alert's description. The Remote flag does
  // not appear in the text.
  EXPECT_EQ(TransportError(true, 0, static_cast<TransportErrorCode>(0x12a), "").Error(),
            "CRYPTO_ERROR (0x12a): tls: bad certificate");
  EXPECT_EQ(TransportError(false, 0, NoError, "").Error(), "NO_ERROR");
  // NewCryptoError adds 0x100 to the alert, so 42 becomes 0x12a and 40 becomes 0x128.
  EXPECT_EQ(NewCryptoError(42, "").Error(), "CRYPTO_ERROR (0x12a): tls: bad certificate");
  EXPECT_EQ(NewCryptoError(40, "no cipher").ErrorCode, 0x128u);

  // Application codes print in hex, and the message follows after a colon only when it is not
  // empty.
  EXPECT_EQ(ApplicationError(false, 0x100, "").Error(), "Application error 0x100");
  EXPECT_EQ(ApplicationError(true, 0x0, "bye").Error(), "Application error 0x0: bye");

  EXPECT_EQ(ErrIdleTimeout().message(), "timeout: no recent network activity");
  EXPECT_EQ(ErrHandshakeTimeout().message(), "timeout: handshake did not complete in time");

  EXPECT_EQ(VersionNegotiationError().Error(),
            "no compatible QUIC version found (we support [], server offered [])");
  // Listed versions print by name, and a number not among them prints as hex.
  EXPECT_EQ(VersionNegotiationError({protocol::SupportedVersions.begin(), protocol::SupportedVersions.end()},
                                    {static_cast<VersionNumber>(0x1a2a3a4a)})
                .Error(),
            "no compatible QUIC version found (we support [v1 v2 draft-29], server offered [0x1a2a3a4a])");

  protocol::StatelessResetToken tok{};
  // Byte i is i*17, so the 16 bytes run 0x00, 0x11 ... 0xff and the token prints as 32 lowercase
  // hex digits with no separators.
  for (size_t i = 0; i < tok.size(); ++i) tok[i] = static_cast<uint8_t>(i * 17);
  StatelessResetError sr(tok);
  EXPECT_EQ(sr.Error(), "received a stateless reset with token 00112233445566778899aabbccddeeff");
  EXPECT_TRUE(sr.Temporary());
  EXPECT_FALSE(sr.Timeout());
  EXPECT_TRUE(IdleTimeoutError().Timeout());
  EXPECT_FALSE(HandshakeTimeoutError().Temporary());
}

TEST(ErrorKinds, FoundInsideWrappedErrorsAndMatchClosedConnection) {
  // There are two layers of prefixes: as<> must see through both, and the message joins the
  // prefixes in order.
  auto wrapped = net::Error::wrap("h3: ", net::Error::wrap("connection: ", ErrIdleTimeout()));
  ASSERT_NE(wrapped.as<IdleTimeoutError>(), nullptr);
  EXPECT_EQ(wrapped.as<HandshakeTimeoutError>(), nullptr);
  EXPECT_TRUE(wrapped.is(ErrIdleTimeout()));
  EXPECT_EQ(wrapped.message(), "h3: connection: timeout: no recent network activity");

  auto te = net::Error::wrap("x: ", ToError(TransportError(true, 0, ProtocolViolation, "bad")));
  ASSERT_NE(te.as<TransportError>(), nullptr);
  EXPECT_TRUE(te.as<TransportError>()->Remote);

  // One instance of each kind, built through ToError or taken from the shared instances.
  const net::Error kinds[] = {
      ToError(TransportError()),          ToError(ApplicationError()),
      ErrIdleTimeout(),                   ErrHandshakeTimeout(),
      ToError(VersionNegotiationError()), ToError(StatelessResetError()),
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.message());
    EXPECT_TRUE(k.as<Kind>()->Is(ErrNetClosing()));
    EXPECT_FALSE(k.as<Kind>()->Is(net::ErrEOF()));
    // A new error does not match, whatever its text, because Is only accepts the ErrNetClosing
    // instance itself, compared with same().
    EXPECT_FALSE(k.as<Kind>()->Is(net::Error::msg("use of closed network connection")));
    // IsNetClosing must also find the kind under a wrap prefix.
    EXPECT_TRUE(IsNetClosing(net::Error::wrap("w: ", k)));
  }
  EXPECT_FALSE(IsNetClosing(net::ErrEOF()));
}

}  // namespace
}  // namespace quic::qerr
