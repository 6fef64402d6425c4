/*
 * Implements 1-RTT packet protection across key phases. SetReadKey and SetWriteKey install the
 * current AEADs and header protectors, and also derive the next phase's secrets and AEADs in
 * advance. Open uses the key phase bit and packet number to choose the current, previous or next
 * receive keys, and rolls to the next phase when the peer has updated. Seal and Open count packets
 * per phase; SetLargestAcked and SetHandshakeConfirmed feed updateAllowed, which KeyPhase checks
 * before it starts an update itself. The read key must be set before Open or DecryptHeader, and
 * the write key before Seal, KeyPhase or EncryptHeader.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <openssl/crypto.h>

#include "quic/internal/handshake/labels.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

namespace {

// Durations and monotonic times for debug lines.
std::string fmtDuration(congestion::Duration d) {
  return net::sprintf("%.3fms", static_cast<double>(d.count()) / 1e6);
}
std::string fmtTime(Time t) {
  return net::sprintf("%.6fs (monotonic)", static_cast<double>(t.time_since_epoch().count()) / 1e9);
}

// Wipes secret bytes before they are replaced or freed. An empty vector is skipped, so a secret
// that was never derived is not touched.
void cleanse(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

updatableAEAD::updatableAEAD(const congestion::RTTStats& rttStats, std::shared_ptr<logutils::Logger> logger,
                             protocol::VersionNumber version, uint64_t keyUpdateInterval)
    : keyUpdateInterval_(keyUpdateInterval), rttStats_(rttStats), logger_(std::move(logger)), version_(version) {}

updatableAEAD::~updatableAEAD() {
  cleanse(nextRcvTrafficSecret_);
  cleanse(nextSendTrafficSecret_);
}

// Derives the following generation's secret, with the same length as the suite's hash output. It
// dereferences suite_, so setAEADParameters must have run first.
std::vector<uint8_t> updatableAEAD::nextTrafficSecret(std::span<const uint8_t> secret) const {
  return hkdfExpandLabel(suite_->Hash, secret, {}, keyUpdateLabel, hashSize(suite_->Hash));
}

// Chooses the integrity limit for the suite; an unknown suite aborts. Only the suite's address is
// stored, so the suite object must outlive this one.
void updatableAEAD::setAEADParameters(const cipherSuite& suite) {
  switch (suite.ID) {
    case TLS_AES_128_GCM_SHA256:
    case TLS_AES_256_GCM_SHA384:
      invalidPacketLimit_ = protocol::InvalidPacketLimitAES;
      break;
    case TLS_CHACHA20_POLY1305_SHA256:
      invalidPacketLimit_ = protocol::InvalidPacketLimitChaCha;
      break;
    default:
      BUG_ABORT(net::sprintf("unknown cipher suite %d", suite.ID).c_str());
  }
  aeadOverhead_ = AEAD::Overhead();
  suite_ = &suite;
}

void updatableAEAD::SetReadKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  rcvAEAD_ = createAEAD(suite, trafficSecret, version_);
  headerDecrypter_ = newHeaderProtector(suite, trafficSecret, false, version_);
  // Only the first key sets the suite, so a later key cannot change the limit. This must come
  // before nextTrafficSecret, which reads suite_.
  if (!suite_) setAEADParameters(suite);
  cleanse(nextRcvTrafficSecret_);
  nextRcvTrafficSecret_ = nextTrafficSecret(trafficSecret);
  nextRcvAEAD_ = createAEAD(suite, nextRcvTrafficSecret_, version_);
}

void updatableAEAD::SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret) {
  sendAEAD_ = createAEAD(suite, trafficSecret, version_);
  headerEncrypter_ = newHeaderProtector(suite, trafficSecret, false, version_);
  if (!suite_) setAEADParameters(suite);
  cleanse(nextSendTrafficSecret_);
  nextSendTrafficSecret_ = nextTrafficSecret(trafficSecret);
  nextSendAEAD_ = createAEAD(suite, nextSendTrafficSecret_, version_);
}

// Shifts one generation: current receive becomes previous, next becomes current in both
// directions, and a new next pair is derived. The old send AEAD is discarded. Resetting the
// counters makes Open and updateAllowed treat the new phase as unseen.
void updatableAEAD::rollKeys() {
  if (prevRcvAEAD_) {
    // The peer updated again before the drop timer of the previous phase fired.
    logger_->Debugf("Dropping key phase %llu ahead of scheduled time. Drop time was: %s",
                    static_cast<unsigned long long>(keyPhase_ - 1), fmtTime(prevRcvAEADExpiry_).c_str());
    // The previous keys are replaced by the move below. Clearing the expiry means no timer applies
    // to the new previous keys until startKeyDropTimer runs.
    prevRcvAEADExpiry_ = Time{};
  }
  ++keyPhase_;
  firstRcvdWithCurrentKey_ = protocol::InvalidPacketNumber;
  firstSentWithCurrentKey_ = protocol::InvalidPacketNumber;
  numRcvdWithCurrentKey_ = 0;
  numSentWithCurrentKey_ = 0;
  prevRcvAEAD_ = std::move(rcvAEAD_);
  rcvAEAD_ = std::move(nextRcvAEAD_);
  sendAEAD_ = std::move(nextSendAEAD_);

  // Both new secrets are derived before the old ones are wiped, because the derivation reads them.
  auto rcv = nextTrafficSecret(nextRcvTrafficSecret_);
  auto send = nextTrafficSecret(nextSendTrafficSecret_);
  cleanse(nextRcvTrafficSecret_);
  cleanse(nextSendTrafficSecret_);
  nextRcvTrafficSecret_ = std::move(rcv);
  nextSendTrafficSecret_ = std::move(send);
  nextRcvAEAD_ = createAEAD(*suite_, nextRcvTrafficSecret_, version_);
  nextSendAEAD_ = createAEAD(*suite_, nextSendTrafficSecret_, version_);
}

void updatableAEAD::startKeyDropTimer(Time now) {
  // With no RTT sample the PTO is 200 ms, so the old keys are kept for 600 ms.
  const congestion::Duration d = 3 * rttStats_.PTO(true);
  logger_->Debugf("Starting key drop timer to drop key phase %llu (in %s)",
                  static_cast<unsigned long long>(keyPhase_ - 1), fmtDuration(d).c_str());
  prevRcvAEADExpiry_ = now + d;
}

net::Result<std::span<uint8_t>> updatableAEAD::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                    Time rcvTime, protocol::PacketNumber pn,
                                                    protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) {
  auto res = open(dst, src, rcvTime, pn, kp, ad);
  if (!res) {
    // Only authentication failures count toward the limit, and the count is never reset. For
    // example, with the count at limit−2, one failure leaves it at limit−1 and returns
    // ErrDecryptionFailed; the next failure reaches the limit and returns AEAD_LIMIT_REACHED.
    if (res.error().is(ErrDecryptionFailed())) {
      // Integrity limit (RFC 9001, section 6.6): too many forgeries end the connection.
      if (++invalidPacketCount_ >= invalidPacketLimit_) {
        return net::fail(qerr::ToError(qerr::TransportError(false, 0, qerr::AEADLimitReached, "")));
      }
    }
    return res;
  }
  // Only authenticated packets move the base that DecodePacketNumber uses, so a forged packet
  // cannot shift it.
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  return res;
}

net::Result<std::span<uint8_t>> updatableAEAD::open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                                    Time rcvTime, protocol::PacketNumber pn,
                                                    protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) {
  if (!rcvAEAD_) BUG_ABORT("quic: 1-RTT packet opened before the read key was set");
  // The drop is checked lazily against each packet's receive time. A time equal to the expiry
  // still opens; only later times drop the keys.
  if (prevRcvAEAD_ && prevRcvAEADExpiry_ != Time{} && rcvTime > prevRcvAEADExpiry_) {
    prevRcvAEAD_.reset();
    logger_->Debugf("Dropping key phase %llu", static_cast<unsigned long long>(keyPhase_ - 1));
    prevRcvAEADExpiry_ = Time{};
  }
  const auto nonce = static_cast<uint64_t>(pn);
  // Plaintext length is the input minus the tag, clamped to 0 when the input is shorter than the
  // tag.
  const size_t ptLen = src.size() >= AEAD::Overhead() ? src.size() - AEAD::Overhead() : 0;

  if (kp == protocol::Bit(keyPhase_)) {
    if (!rcvAEAD_->Open(dst, src, nonce, ad)) return net::fail(ErrDecryptionFailed());
    ++numRcvdWithCurrentKey_;
    // At phase 0 there are no previous keys, so only the first packet number is recorded.
    if (firstRcvdWithCurrentKey_ == protocol::InvalidPacketNumber) {
      // After an update this endpoint started, the first packet under the new keys shows
      // that the peer has them: the old receive keys can go after a grace period.
      if (keyPhase_ > 0) {
        logger_->Debugf("Peer confirmed key update to phase %llu", static_cast<unsigned long long>(keyPhase_));
        startKeyDropTimer(rcvTime);
      }
      firstRcvdWithCurrentKey_ = pn;
    }
    return dst.first(ptLen);
  }

  // A packet of the previous phase, delayed.
  if ((keyPhase_ > 0 && firstRcvdWithCurrentKey_ == protocol::InvalidPacketNumber) || pn < firstRcvdWithCurrentKey_) {
    if (!prevRcvAEAD_) return net::fail(ErrKeysDropped());
    if (!prevRcvAEAD_->Open(dst, src, nonce, ad)) return net::fail(ErrDecryptionFailed());
    return dst.first(ptLen);
  }

  // The peer started a key update; only an authenticated packet may change the keys.
  if (!nextRcvAEAD_->Open(dst, src, nonce, ad)) return net::fail(ErrDecryptionFailed());
  // The peer may not update again until this endpoint has sent something under the current phase.
  // Phase 0 is exempt.
  if (keyPhase_ > 0 && firstSentWithCurrentKey_ == protocol::InvalidPacketNumber) {
    return net::fail(qerr::ToError(qerr::TransportError(false, 0, qerr::KeyUpdateError, "keys updated too quickly")));
  }
  // Receiving a packet under the new keys already shows the peer has them, so the drop timer
  // starts at once. firstRcvdWithCurrentKey_ is set after rollKeys, because rollKeys resets it.
  rollKeys();
  logger_->Debugf("Peer updated keys to %llu", static_cast<unsigned long long>(keyPhase_));
  startKeyDropTimer(rcvTime);
  firstRcvdWithCurrentKey_ = pn;
  return dst.first(ptLen);
}

std::span<uint8_t> updatableAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                                       std::span<const uint8_t> ad) {
  if (!sendAEAD_) BUG_ABORT("quic: 1-RTT packet sealed before the write key was set");
  // The first packet number under this phase is recorded; updateAllowed and SetLargestAcked
  // compare ACKs against it.
  if (firstSentWithCurrentKey_ == protocol::InvalidPacketNumber) firstSentWithCurrentKey_ = pn;
  ++numSentWithCurrentKey_;
  return dst.first(sendAEAD_->Seal(dst, src, static_cast<uint64_t>(pn), ad));
}

net::Error updatableAEAD::SetLargestAcked(protocol::PacketNumber pn) {
  // An ACK covering a packet sealed under the current keys, while nothing has been received under
  // them, means the peer acknowledged without updating. In that case largestAcked_ is left
  // unchanged.
  if (firstSentWithCurrentKey_ != protocol::InvalidPacketNumber && pn >= firstSentWithCurrentKey_ &&
      numRcvdWithCurrentKey_ == 0) {
    return qerr::ToError(qerr::TransportError(
        false, 0, qerr::KeyUpdateError,
        net::sprintf("received ACK for key phase %llu, but peer didn't update keys",
                     static_cast<unsigned long long>(keyPhase_))));
  }
  largestAcked_ = pn;
  return {};
}

bool updatableAEAD::updateAllowed() const {
  if (!handshakeConfirmed_) return false;
  // The first update may start once the handshake is confirmed; later ones only after a
  // packet sent under the current keys was acknowledged.
  return keyPhase_ == 0 ||
         (firstSentWithCurrentKey_ != protocol::InvalidPacketNumber &&
          largestAcked_ != protocol::InvalidPacketNumber && largestAcked_ >= firstSentWithCurrentKey_);
}

bool updatableAEAD::shouldInitiateKeyUpdate() {
  if (!updateAllowed()) return false;
  // Either direction can trigger an update. With an interval of 10, once 10 packets have been sent
  // or received under the phase, the next KeyPhase call rolls the keys.
  if (numRcvdWithCurrentKey_ >= keyUpdateInterval_) {
    logger_->Debugf("Received %llu packets with current key phase. Initiating key update to the next key phase: %llu",
                    static_cast<unsigned long long>(numRcvdWithCurrentKey_),
                    static_cast<unsigned long long>(keyPhase_ + 1));
    return true;
  }
  if (numSentWithCurrentKey_ >= keyUpdateInterval_) {
    logger_->Debugf("Sent %llu packets with current key phase. Initiating key update to the next key phase: %llu",
                    static_cast<unsigned long long>(numSentWithCurrentKey_),
                    static_cast<unsigned long long>(keyPhase_ + 1));
    return true;
  }
  return false;
}

// This call may roll the keys, so a packet's bit must come from here before Seal; Seal then uses
// the new send keys.
protocol::KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) {
    rollKeys();
    logger_->Debugf("Initiating key update to key phase %llu", static_cast<unsigned long long>(keyPhase_));
  }
  return protocol::Bit(keyPhase_);
}

// Header protection keys are set only by SetWriteKey and SetReadKey; rollKeys leaves them as they
// are, so they stay the same across key phases.
void updatableAEAD::EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  if (!headerEncrypter_) BUG_ABORT("quic: 1-RTT header protected before the write key was set");
  headerEncrypter_->EncryptHeader(sample, firstByte, pnBytes);
}

void updatableAEAD::DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) {
  if (!headerDecrypter_) BUG_ABORT("quic: 1-RTT header unprotected before the read key was set");
  headerDecrypter_->DecryptHeader(sample, firstByte, pnBytes);
}

}  // namespace quic::handshake
