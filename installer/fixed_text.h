// Bounded UTF-16 text buffers and the pure text rules of the installer stub.
//
// Every path and command line the stub builds lives in a fixed buffer. An append that does
// not fit leaves the buffer exactly as it was and reports failure, so callers can turn
// "did not fit" into a result code without undoing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace installer {

inline constexpr std::size_t kMaxPath = 260;          // units, terminating zero included
inline constexpr std::size_t kMaxCommandLine = 1040;  // units, terminating zero included
inline constexpr std::size_t kMaxSecurityText = 300;  // units, terminating zero included

template <std::size_t Capacity>
class FixedText {
 public:
  static_assert(Capacity > 0);

  FixedText() { data_[0] = L'\0'; }
  FixedText(const FixedText&) = default;
  FixedText& operator=(const FixedText&) = default;

  // Appends the whole of `text` or nothing.
  [[nodiscard]] bool Append(std::wstring_view text) {
    if (text.size() > Free()) return false;
    for (wchar_t c : text) data_[length_++] = c;
    data_[length_] = L'\0';
    return true;
  }
  [[nodiscard]] bool Assign(std::wstring_view text) {
    Clear();
    return Append(text);
  }
  void Clear() { Truncate(0); }
  // Cuts the text back to `length` units (no effect when already shorter).
  void Truncate(std::size_t length) {
    if (length < length_) {
      length_ = length;
      data_[length_] = L'\0';
    }
  }

  // Units that can still be appended (the terminating zero is reserved).
  std::size_t Free() const { return Capacity - 1 - length_; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const wchar_t* c_str() const { return data_; }
  wchar_t* data() { return data_; }  // for system calls that need a writable buffer
  std::wstring_view view() const { return {data_, length_}; }
  static constexpr std::size_t capacity() { return Capacity; }

 private:
  wchar_t data_[Capacity];
  std::size_t length_ = 0;
};

using PathText = FixedText<kMaxPath>;
using CommandLineText = FixedText<kMaxCommandLine>;
using SecurityText = FixedText<kMaxSecurityText>;

// ASCII letters compared without regard to case; every other unit must match exactly.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix);
bool ContainsNoCase(std::wstring_view text, std::wstring_view needle);

// Switches of the stub's own command line.
struct Switches {
  bool systemLevel = false;
  bool cleanupRun = false;
  bool silent = false;
  bool unpackOnly = false;
};
// Applies the switch table to the arguments after the program name (args[0] is skipped).
void ApplySwitches(std::span<const wchar_t* const> args, Switches& out);

// The environment value that asks for a machine-wide install: exactly "1".
bool IsMachineValue(std::wstring_view value);

// Payload resource roles, chosen by the entry name's prefix.
enum class PayloadRole { kArchive, kSetupPatch, kCompressedSetup, kUnknown };
PayloadRole ClassifyB7Name(std::wstring_view name);
PayloadRole ClassifyBLName(std::wstring_view name);

// The previous-version resource: non-empty, an even byte count, and a last unit of zero.
bool IsAcceptedVersionResource(const void* data, std::size_t size);

// Appends the stub's own arguments (everything after the program name in `commandLine`) by
// the pass-through rule. Appends nothing when the text would not fit.
void AppendPassThrough(CommandLineText& out, std::wstring_view commandLine);

// The install command line for the setup program. False when a fixed part does not fit.
bool ComposeInstallCommandLine(CommandLineText& out, std::wstring_view setupPath,
                               std::wstring_view archivePath, const wchar_t* previousVersion,
                               std::wstring_view commandLine);

// The command line that asks the previous setup program to build the new one.
bool ComposeUpdateCommandLine(CommandLineText& out, std::wstring_view previousSetupPath,
                              std::wstring_view patchPath, std::wstring_view workDirectory,
                              std::wstring_view commandLine);

// The work directory's access-control text for the given owner SID in string form.
bool ComposeWorkDirectorySecurityText(SecurityText& out, std::wstring_view ownerSid);

// Appends the 5-digit upper-case hex suffix of the work directory name for 4 random bytes.
[[nodiscard]] bool AppendRandomSuffix(PathText& path, std::span<const std::uint8_t, 4> bytes);

// Removes one pair of enclosing double quotes, if the text begins and ends with one.
// False when the result does not fit (it always fits when the input did).
bool StripEnclosingQuotes(PathText& text);

}  // namespace installer
