/*
 * Drives connIDGenerator and connIDManager against recordingRouter, which turns each router
 * callback into a string in calls and each queued frame into an entry in frames. The tests can
 * then compare exact call order and frame contents. The generator cases cover issuing up to the
 * limits, retirement with its replacement and errors, and teardown. The manager cases cover Retire
 * Prior To, rejected frames, and when the active ID switches.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::StatelessResetToken;

// Records what the connection IDs ask of the router and of the control frame queue.
struct recordingRouter {
  std::vector<std::string> calls;  // "add <id>", "retire <id>", "token+ <first byte>", ...
  // Frames from either component's queueControlFrame, kept in queue order.
  std::vector<wire::Frame> frames;

  // Folds the ID's bytes into 16 by XOR and flips the last byte, so the expected token for any
  // issued ID can be recomputed. For example, an 8-byte ID sets bytes 0 to 7, and byte 15 becomes
  // 0x5a.
  static StatelessResetToken tokenFor(const ConnectionID& id) {
    StatelessResetToken t{};
    for (size_t i = 0; i < id.Bytes().size(); i++) t[i % 16] ^= id.Bytes()[i];
    t[15] ^= 0x5a;
    return t;
  }
  // Prints only the first byte, in decimal. newID fills its token with 0x10 + seq, so sequence 1
  // prints 17, sequence 2 prints 18 and sequence 7 prints 23.
  static std::string tok(const StatelessResetToken& t) { return std::to_string(t[0]); }

  // The lambdas capture this, so the router must outlive the component. getStatelessResetToken
  // records nothing, so calls holds only add, remove, retire and closed entries.
  connIDGeneratorCallbacks generatorCallbacks() {
    return {
        .addConnectionID = [this](const ConnectionID& id) { calls.push_back("add " + id.String()); },
        .getStatelessResetToken = [](const ConnectionID& id) { return tokenFor(id); },
        .removeConnectionID = [this](const ConnectionID& id) { calls.push_back("remove " + id.String()); },
        .retireConnectionID = [this](const ConnectionID& id) { calls.push_back("retire " + id.String()); },
        .replaceWithClosed = [this](const ConnectionID& id,
                                    std::shared_ptr<packetHandler>) { calls.push_back("closed " + id.String()); },
        .queueControlFrame = [this](wire::Frame f) { frames.push_back(std::move(f)); },
    };
  }
  connIDManagerCallbacks managerCallbacks() {
    return {
        .addStatelessResetToken = [this](const StatelessResetToken& t) { calls.push_back("token+ " + tok(t)); },
        .removeStatelessResetToken = [this](const StatelessResetToken& t) { calls.push_back("token- " + tok(t)); },
        .queueControlFrame = [this](wire::Frame f) { frames.push_back(std::move(f)); },
    };
  }

  std::vector<wire::NewConnectionIDFrame> newIDs() const {
    std::vector<wire::NewConnectionIDFrame> out;
    for (const auto& f : frames) {
      if (auto* n = std::get_if<wire::NewConnectionIDFrame>(&f)) out.push_back(*n);
    }
    return out;
  }
  std::vector<uint64_t> retired() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames) {
      if (auto* r = std::get_if<wire::RetireConnectionIDFrame>(&f)) out.push_back(r->SequenceNumber);
    }
    return out;
  }
};

// Returns NoError when err carries no TransportError.
qerr::TransportErrorCode transportCode(const net::Error& err) {
  auto* te = err.as<qerr::TransportError>();
  return te ? te->ErrorCode : qerr::NoError;
}

const ConnectionID initialSrc = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

TEST(ConnIDGenerator, IssuesUpToTheLimits) {
  struct tc {
    ConnectionID initial;
    uint64_t limit;
    std::vector<uint64_t> seqs;
  };
  // The initial ID counts as one active ID, so a limit of 1 issues nothing and a limit of 2 issues
  // sequence 1.
  const std::vector<tc> cases = {
      {ConnectionID{}, 4, {}},  // zero-length IDs: nothing to issue
      {initialSrc, 1, {}},
      {initialSrc, 2, {1}},
      {initialSrc, 8, {1, 2, 3, 4, 5}},  // never more than 6 active
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    recordingRouter r;
    connIDGenerator g(c.initial, ConnectionID{}, r.generatorCallbacks(), protocol::Version1);
    ASSERT_FALSE(g.SetMaxActiveConnIDs(c.limit));
    auto frames = r.newIDs();
    ASSERT_EQ(frames.size(), c.seqs.size());
    // There is exactly one add per issued ID, in the same order as the frames.
    ASSERT_EQ(r.calls.size(), c.seqs.size());
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(frames[i].SequenceNumber, c.seqs[i]);
      EXPECT_EQ(frames[i].RetirePriorTo, 0u);
      EXPECT_EQ(frames[i].ConnectionID.Len(), c.initial.Len());
      EXPECT_EQ(frames[i].StatelessResetToken, recordingRouter::tokenFor(frames[i].ConnectionID));
      EXPECT_EQ(r.calls[i], "add " + frames[i].ConnectionID.String());
    }
  }
}

TEST(ConnIDGenerator, RetireReplacesAllButTheInitialID) {
  recordingRouter r;
  connIDGenerator g(initialSrc, ConnectionID{}, r.generatorCallbacks(), protocol::Version1);
  ASSERT_FALSE(g.SetMaxActiveConnIDs(4));  // sequences 1 to 3
  auto issued = r.newIDs();
  r.calls.clear();
  r.frames.clear();

  // Sequence 0 is retired with a router retire but no replacement frame. The packet's destination
  // is sequence 1's ID, so the retirement is allowed.
  ASSERT_FALSE(g.Retire(0, issued[0].ConnectionID));
  EXPECT_EQ(r.calls, std::vector<std::string>{"retire " + initialSrc.String()});
  EXPECT_TRUE(r.frames.empty());

  r.calls.clear();
  // Retiring 3 issues sequence 4, and the retire call comes before the add.
  ASSERT_FALSE(g.Retire(3, initialSrc));
  ASSERT_EQ(r.newIDs().size(), 1u);
  EXPECT_EQ(r.newIDs()[0].SequenceNumber, 4u);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0], "retire " + issued[2].ConnectionID.String());

  r.calls.clear();
  r.frames.clear();
  ASSERT_FALSE(g.Retire(3, initialSrc));  // duplicate frame
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.frames.empty());

  // Sequence 5 is above the highest issued sequence, which is 4.
  net::Error err = g.Retire(5, initialSrc);
  EXPECT_EQ(transportCode(err), qerr::ProtocolViolation);
  EXPECT_EQ(err.message(), "PROTOCOL_VIOLATION: retired connection ID 5 (highest issued: 4)");

  // Sequence 1 may not be retired by a packet that was sent to that very ID.
  err = g.Retire(1, issued[0].ConnectionID);
  EXPECT_EQ(transportCode(err), qerr::ProtocolViolation);
  EXPECT_EQ(err.message(), "PROTOCOL_VIOLATION: retired connection ID 1 (" + issued[0].ConnectionID.String() +
                               "), which was used as the Destination Connection ID on this packet");
  // Neither rejected frame reached the router.
  EXPECT_TRUE(r.calls.empty());
}

TEST(ConnIDGenerator, RemoveAllAndReplaceWithClosedCoverEveryActiveID) {
  recordingRouter r;
  connIDGenerator g(initialSrc, ConnectionID{}, r.generatorCallbacks(), protocol::Version1);
  ASSERT_FALSE(g.SetMaxActiveConnIDs(3));
  auto issued = r.newIDs();
  ASSERT_FALSE(g.Retire(1, initialSrc));  // issues 3 in place of 1
  // After this refetch, issued holds sequences 1, 2 and 3, so indices 1 and 2 are the IDs still
  // active beside the initial one.
  issued = r.newIDs();
  r.calls.clear();

  g.ReplaceWithClosed(nullptr);
  // The order is the initial ID first, then the rest in ascending sequence, following the map. No
  // client destination ID appears because it is empty.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"closed " + initialSrc.String(), "closed " + issued[1].ConnectionID.String(),
                                               "closed " + issued[2].ConnectionID.String()}));
  r.calls.clear();
  g.RemoveAll();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"remove " + initialSrc.String(), "remove " + issued[1].ConnectionID.String(),
                                               "remove " + issued[2].ConnectionID.String()}));
}

const ConnectionID initialDest = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7};

// The ID starts with the sequence number and ends with the salt, so a different salt gives a
// conflicting ID for the same sequence.
wire::NewConnectionIDFrame newID(uint64_t seq, uint64_t retirePriorTo = 0, uint8_t salt = 0) {
  wire::NewConnectionIDFrame f;
  f.SequenceNumber = seq;
  f.RetirePriorTo = retirePriorTo;
  f.ConnectionID = ConnectionID{static_cast<uint8_t>(seq), 1, 2, 3, static_cast<uint8_t>(salt)};
  f.StatelessResetToken.fill(static_cast<uint8_t>(0x10 + seq));
  return f;
}

TEST(ConnIDManager, RetirePriorToSwitchesAtOnce) {
  recordingRouter r;
  connIDManager m(initialDest, r.managerCallbacks());
  m.SetStatelessResetToken(StatelessResetToken{});
  for (uint64_t s = 1; s <= 3; s++) ASSERT_FALSE(m.Add(newID(s)));
  // Retire Prior To 7 removes spares 1 to 3, stores 7, then forces a switch away from 0, which
  // gives the retire order 1, 2, 3, 0.
  ASSERT_FALSE(m.Add(newID(7, 7)));
  EXPECT_EQ(r.retired(), (std::vector<uint64_t>{1, 2, 3, 0}));
  EXPECT_EQ(m.ActiveSequenceNumber(), 7u);
  EXPECT_EQ(m.NumSpare(), 0u);
  // The forced switch happened inside Add without consulting shouldUpdateConnID, so no handshake
  // is needed.
  EXPECT_EQ(m.Get(), newID(7).ConnectionID);  // even before the handshake completes
  EXPECT_EQ(r.calls, (std::vector<std::string>{"token+ 0", "token- 0", "token+ 23"}));

  // Reordered frames for retired sequence numbers are retired again at once.
  r.frames.clear();
  // 2 is below the active sequence and 5 is below highestRetired, so both are retired without
  // being stored.
  ASSERT_FALSE(m.Add(newID(2)));
  ASSERT_FALSE(m.Add(newID(5)));
  EXPECT_EQ(r.retired(), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(m.NumSpare(), 0u);

  m.Close();
  EXPECT_EQ(r.calls.back(), "token- 23");
}

TEST(ConnIDManager, InvalidNewConnectionIDs) {
  struct tc {
    std::string name;
    std::vector<wire::NewConnectionIDFrame> frames;  // the last one fails
    qerr::TransportErrorCode code;
    std::string msg;
  };
  auto withID = [](wire::NewConnectionIDFrame f, ConnectionID id) {
    f.ConnectionID = id;
    return f;
  };
  auto withToken = [](wire::NewConnectionIDFrame f, uint8_t b) {
    f.StatelessResetToken.fill(b);
    return f;
  };
  // Four spares plus the active ID exceed the limit. Salt 9 changes the ID for sequence 1 or 0,
  // and 0x77 changes the token while the ID stays the same.
  const std::vector<tc> cases = {
      {"more spare IDs than our limit", {newID(1), newID(2), newID(3), newID(4)}, qerr::ConnectionIDLimitError,
       "CONNECTION_ID_LIMIT_ERROR"},
      {"zero-length ID", {withID(newID(1), ConnectionID{})}, qerr::ProtocolViolation,
       "PROTOCOL_VIOLATION: received NEW_CONNECTION_ID frame with a zero-length connection ID"},
      {"sequence number reused with another ID", {newID(1), newID(2), newID(1, 0, 9)}, qerr::ProtocolViolation,
       "PROTOCOL_VIOLATION: received conflicting connection IDs for sequence number 1"},
      {"sequence number of the active ID with another ID", {newID(0, 0, 9)}, qerr::ProtocolViolation,
       "PROTOCOL_VIOLATION: received conflicting connection IDs for sequence number 0"},
      {"same ID with another token", {newID(1), newID(2), withToken(newID(1), 0x77)}, qerr::ProtocolViolation,
       "PROTOCOL_VIOLATION: received conflicting stateless reset tokens for sequence number 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingRouter r;
    connIDManager m(initialDest, r.managerCallbacks());
    // Every frame but the last must be accepted.
    for (size_t i = 0; i + 1 < c.frames.size(); i++) ASSERT_FALSE(m.Add(c.frames[i]));
    net::Error err = m.Add(c.frames.back());
    EXPECT_EQ(transportCode(err), c.code);
    EXPECT_EQ(err.message(), c.msg);
  }

  // A peer that uses zero-length connection IDs cannot issue new ones.
  recordingRouter r;
  connIDManager m(ConnectionID{}, r.managerCallbacks());
  net::Error err = m.Add(newID(1));
  EXPECT_EQ(transportCode(err), qerr::ProtocolViolation);

  // Retransmissions and out-of-order arrivals are fine; the queue stays sorted.
  connIDManager ok(initialDest, r.managerCallbacks());
  // 3 is appended, 1 is inserted before it and 2 between them, while the repeats of 3 and 1 are
  // accepted as retransmissions.
  for (uint64_t s : {3, 1, 3, 2, 1}) ASSERT_FALSE(ok.Add(newID(s)));
  EXPECT_EQ(ok.NumSpare(), 3u);
  ok.SetHandshakeComplete();
  // The first switch after the handshake takes the lowest spare.
  EXPECT_EQ(ok.Get(), newID(1).ConnectionID);
}

TEST(ConnIDManager, SwitchesAfterHandshakeAndRandomisedPacketCount) {
  recordingRouter r;
  connIDManager m(initialDest, r.managerCallbacks());
  ASSERT_FALSE(m.Add(newID(1)));
  EXPECT_EQ(m.Get(), initialDest);  // no change before the handshake completes
  m.SetHandshakeComplete();
  EXPECT_EQ(m.Get(), newID(1).ConnectionID);  // the first change as early as possible
  EXPECT_EQ(r.retired(), std::vector<uint64_t>{0});
  // There is no token- because no token was ever registered for sequence 0.
  EXPECT_EQ(r.calls, std::vector<std::string>{"token+ 17"});

  // One spare ID is kept in reserve: no switch however many packets go out.
  ASSERT_FALSE(m.Add(newID(2)));
  // With one spare, fewer than MaxActiveConnectionIDs / 2 are queued, so the packet budget never
  // comes into play.
  for (int i = 0; i < 20000; i++) {
    m.SentPacket();
    ASSERT_EQ(m.Get(), newID(1).ConnectionID);
  }

  // With two spares, the switch comes after 5000 to 14999 packets since the last one.
  recordingRouter r2;
  connIDManager m2(initialDest, r2.managerCallbacks());
  m2.SetHandshakeComplete();
  ASSERT_FALSE(m2.Add(newID(1)));
  // This switch resets the packet count and draws the budget that the loop below measures.
  ASSERT_EQ(m2.Get(), newID(1).ConnectionID);
  ASSERT_FALSE(m2.Add(newID(2)));
  ASSERT_FALSE(m2.Add(newID(3)));
  int packets = 0;
  // The cap stops the loop if no switch ever happens.
  while (m2.Get() == newID(1).ConnectionID && packets < 20000) {
    m2.SentPacket();
    packets++;
  }
  EXPECT_GE(packets, 5000);
  EXPECT_LT(packets, 15000);
  EXPECT_EQ(m2.Get(), newID(2).ConnectionID);
  // Each switch retires the previous sequence: first 0, then 1.
  EXPECT_EQ(r2.retired(), (std::vector<uint64_t>{0, 1}));
  // 17 and 18 are the first token bytes of sequences 1 and 2.
  EXPECT_EQ(r2.calls, (std::vector<std::string>{"token+ 17", "token- 17", "token+ 18"}));
}

}  // namespace
}  // namespace quic
