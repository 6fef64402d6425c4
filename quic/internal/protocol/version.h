// QUIC version numbers known to the transport, in preference order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quic::protocol {

enum VersionNumber : uint32_t {
  Version1 = 0x1,
  VersionTLS = 0x1,
  Version2 = 0x709a50c4,
  VersionDraft29 = 0xff00001d,
  VersionWhatever = 0xfffffffe,  // where the version does not matter
  VersionUnknown = 0xffffffff,
};

inline constexpr std::array<VersionNumber, 3> SupportedVersions = {Version1, Version2, VersionDraft29};

std::string String(VersionNumber v);

constexpr bool IsSupportedVersion(std::span<const VersionNumber> list, VersionNumber v) noexcept {
  for (VersionNumber x : list) {
    if (x == v) return true;
  }
  return false;
}

constexpr bool IsValidVersion(VersionNumber v) noexcept {
  return v == VersionTLS || IsSupportedVersion(SupportedVersions, v);
}

// The first of ours, in our order, that theirs also holds.
constexpr std::optional<VersionNumber> ChooseSupportedVersion(std::span<const VersionNumber> ours,
                                                              std::span<const VersionNumber> theirs) noexcept {
  for (VersionNumber v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return std::nullopt;
}

}  // namespace quic::protocol
