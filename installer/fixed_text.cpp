/*
 * Case-insensitive ASCII text tests, recognition of the installer's switches and payload names,
 * and assembly of command lines and paths in fixed-capacity text buffers. Every comparison goes
 * through EqualsNoCase. Each Compose function clears its output and appends piece by piece,
 * returning false at the first piece that does not fit. The caller's trailing arguments are then
 * added by AppendPassThrough only when they fit, and never make the composition fail.
 */
#include "fixed_text.h"

namespace installer {
namespace {

// Only ASCII A to Z are folded, so non-ASCII letters must match exactly.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c; }

constexpr std::wstring_view kArchivePrefix = L"quorlin";
constexpr std::wstring_view kSetupPrefix = L"setup";

}  // namespace

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// An empty needle matches at position 0 and gives true; otherwise every start position is tried in
// turn.
bool ContainsNoCase(std::wstring_view text, std::wstring_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

void ApplySwitches(std::span<const wchar_t* const> args, Switches& out) {
  // Index 0, the program itself, is skipped and null entries count as empty. Flags are only ever
  // set, so values already in out are kept, and unknown arguments are ignored.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::wstring_view arg = args[i] ? args[i] : L"";
    if (EqualsNoCase(arg, L"--system-level")) {
      out.systemLevel = true;
    } else if (EqualsNoCase(arg, L"--cleanup") || EqualsNoCase(arg, L"--glimra-frame")) {
      out.cleanupRun = true;
    } else if (EqualsNoCase(arg, L"--quorlin-silent")) {
      out.silent = true;
    } else if (EqualsNoCase(arg, L"--quorlin-unpack")) {
      out.unpackOnly = true;
    }
  }
}

bool IsMachineValue(std::wstring_view value) { return value == L"1"; }

PayloadRole ClassifyB7Name(std::wstring_view name) {
  // A case-insensitive prefix test, so "SETUP.ex_" gives kSetupPatch.
  if (StartsWithNoCase(name, kArchivePrefix)) return PayloadRole::kArchive;
  if (StartsWithNoCase(name, kSetupPrefix)) return PayloadRole::kSetupPatch;
  return PayloadRole::kUnknown;
}

PayloadRole ClassifyBLName(std::wstring_view name) {
  return StartsWithNoCase(name, kSetupPrefix) ? PayloadRole::kCompressedSetup
                                              : PayloadRole::kUnknown;
}

bool IsAcceptedVersionResource(const void* data, std::size_t size) {
  // Accepts only a nonempty, even-sized block whose last two bytes are zero, that is, one ending
  // in a UTF-16 null: 6 bytes ending 00 00 pass, and 5 bytes never do.
  if (data == nullptr || size == 0 || size % 2 != 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return bytes[size - 2] == 0 && bytes[size - 1] == 0;
}

void AppendPassThrough(CommandLineText& out, std::wstring_view commandLine) {
  std::size_t pos = 0;
  // Skips the program name at the start of the raw command line: through its closing quote if it
  // is quoted, otherwise up to the first space or tab. An unclosed quote, or nothing after the
  // name, passes nothing.
  if (!commandLine.empty() && commandLine[0] == L'"') {
    std::size_t close = commandLine.find(L'"', 1);
    if (close == std::wstring_view::npos) return;
    pos = close + 1;
  } else {
    while (pos < commandLine.size() && commandLine[pos] != L' ' && commandLine[pos] != L'\t') {
      ++pos;
    }
  }
  if (pos >= commandLine.size()) return;
  std::wstring_view rest = commandLine.substr(pos);
  // Usually the rest already starts with its separator, e.g. "x.exe" --foo leaves " --foo". Text
  // right after a closing quote, as in "x.exe"--foo, gets a space added, which needs room for the
  // rest plus one character.
  if (rest[0] == L' ' || rest[0] == L'\t') {
    (void)out.Append(rest);  // does not fit: the line is used without it
    return;
  }
  if (rest.size() + 1 > out.Free()) return;
  (void)out.Append(L" ");
  (void)out.Append(rest);
}

namespace {

// Appends ` --NAME="VALUE"`.
bool AppendQuotedOption(CommandLineText& out, std::wstring_view name, std::wstring_view value) {
  return out.Append(L" --") && out.Append(name) && out.Append(L"=\"") && out.Append(value) &&
         out.Append(L"\"");
}

bool AppendQuotedProgram(CommandLineText& out, std::wstring_view program) {
  return out.Append(L"\"") && out.Append(program) && out.Append(L"\"");
}

}  // namespace

bool ComposeInstallCommandLine(CommandLineText& out, std::wstring_view setupPath,
                               std::wstring_view archivePath, const wchar_t* previousVersion,
                               std::wstring_view commandLine) {
  out.Clear();
  if (!AppendQuotedProgram(out, setupPath)) return false;
  if (!AppendQuotedOption(out, L"install-archive", archivePath)) return false;
  if (previousVersion != nullptr && !AppendQuotedOption(out, L"previous-version", previousVersion)) {
    return false;
  }
  if (!out.Append(L" --quorlin-mini")) return false;
  AppendPassThrough(out, commandLine);
  return true;
}

bool ComposeUpdateCommandLine(CommandLineText& out, std::wstring_view previousSetupPath,
                              std::wstring_view patchPath, std::wstring_view workDirectory,
                              std::wstring_view commandLine) {
  out.Clear();
  if (!AppendQuotedProgram(out, previousSetupPath)) return false;
  if (!AppendQuotedOption(out, L"update-setup-exe", patchPath)) return false;
  if (!out.Append(L" --new-setup-exe=\"") || !out.Append(workDirectory) ||
      !out.Append(L"setup.exe\"")) {
    return false;
  }
  AppendPassThrough(out, commandLine);
  return true;
}

bool ComposeWorkDirectorySecurityText(SecurityText& out, std::wstring_view ownerSid) {
  out.Clear();
  // The owner SID is written into the last entry, which the constant leaves open, and the closing
  // parenthesis ends it.
  return out.Append(
             L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)"
             L"(A;OIIOCI;GA;;;CO)(A;;FA;;;") &&
         out.Append(ownerSid) && out.Append(L")");
}

bool AppendRandomSuffix(PathText& path, std::span<const std::uint8_t, 4> bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  wchar_t hex[8];
  // Each byte becomes two uppercase hex digits, high nibble first, e.g. 0x3C gives "3C".
  for (std::size_t i = 0; i < 4; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return path.Append(std::wstring_view(hex, 5));
}

bool StripEnclosingQuotes(PathText& text) {
  // Only text that both starts and ends with a quote is changed, so a lone quote stays and ""
  // becomes empty. v points into text, so the inner part is copied into a separate PathText first,
  // and text is left unchanged if that copy fails.
  std::wstring_view v = text.view();
  if (v.size() < 2 || v.front() != L'"' || v.back() != L'"') return true;
  PathText inner;
  if (!inner.Assign(v.substr(1, v.size() - 2))) return false;
  text = inner;
  return true;
}

}  // namespace installer
