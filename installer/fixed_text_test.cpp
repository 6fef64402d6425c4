/*
 * Exercises the pure text rules declared in fixed_text.h through small case tables and the CHECK
 * macros from test_support.h. The rules covered are the all-or-nothing appends of FixedText,
 * switch matching, payload-name classification, version-resource validation, the pass-through of
 * the stub's own arguments, command-line and security-text composition, the random directory
 * suffix and quote stripping. Each table is run in a loop, and each expected value is written out
 * in full.
 */
#include "fixed_text.h"

#include <string>
#include <vector>

#include "test_support.h"

using namespace installer;

// Capacity 8 leaves 7 units of text. After "abc", Free() is 4, so "defgh" (5 units) is refused and
// the text stays "abc". "defg" (4 units) then fills the buffer exactly, and even one more unit is
// refused.
TEST_CASE(FixedTextAppendIsAllOrNothing) {
  FixedText<8> text;  // 7 units and the terminator
  CHECK(text.Append(L"abc"));
  CHECK(!text.Append(L"defgh"));
  CHECK_WEQ(text.view(), L"abc");
  CHECK(text.Append(L"defg"));
  CHECK_WEQ(text.view(), L"abcdefg");
  CHECK_EQ(text.Free(), 0u);
  CHECK(!text.Append(L"x"));
  CHECK_WEQ(text.c_str(), L"abcdefg");
}

// Switches must match the whole argument, with ASCII case ignored. Two different spellings both
// set cleanupRun, and near misses such as a trailing "x" or a single dash set nothing.
TEST_CASE(SwitchesAreWholeAndCaseInsensitive) {
  struct Case {
    std::vector<const wchar_t*> args;
    Switches want;
  };
  // This single argument is args[0], which ApplySwitches skips, so even a valid switch spelling
  // has no effect there.
  const Case cases[] = {
      {{L"--cleanup"}, {}},  // the program name is not a switch
      {{L"stub", L"--CLEANUP"}, {.cleanupRun = true}},
      {{L"stub", L"--Glimra-Frame"}, {.cleanupRun = true}},
      {{L"stub", L"--cleanupx", L"-cleanup", L"cleanup"}, {}},
      {{L"stub", L"x", L"--System-Level", L"--quorlin-SILENT"}, {.systemLevel = true, .silent = true}},
      {{L"stub", L"--quorlin-unpack"}, {.unpackOnly = true}},
  };
  // Switches declares no equality operator, so each flag is compared on its own.
  for (const Case& c : cases) {
    Switches got;
    ApplySwitches(c.args, got);
    CHECK_EQ(got.systemLevel, c.want.systemLevel);
    CHECK_EQ(got.cleanupRun, c.want.cleanupRun);
    CHECK_EQ(got.silent, c.want.silent);
    CHECK_EQ(got.unpackOnly, c.want.unpackOnly);
  }
  // Only the exact text "1" asks for a machine-wide install: "11", " 1", "true", "0" and the empty
  // string are all refused.
  CHECK(IsMachineValue(L"1"));
  for (const wchar_t* v : {L"", L"11", L"true", L" 1", L"0"}) CHECK(!IsMachineValue(v));
}

// Only the start of the name is looked at, so the bare prefix is enough for the archive role,
// while a name one letter short of the prefix is unknown. The BL table knows only the compressed
// setup, so an archive name is unknown there.
TEST_CASE(PayloadNamesAreClassifiedByPrefix) {
  CHECK(ClassifyB7Name(L"QUORLIN.PACKED.7Z") == PayloadRole::kArchive);
  CHECK(ClassifyB7Name(L"quorlin") == PayloadRole::kArchive);
  CHECK(ClassifyB7Name(L"SETUP.PATCH") == PayloadRole::kSetupPatch);
  CHECK(ClassifyB7Name(L"QUORLI.7Z") == PayloadRole::kUnknown);
  CHECK(ClassifyB7Name(L"OTHER") == PayloadRole::kUnknown);
  CHECK(ClassifyBLName(L"SETUP.EX_") == PayloadRole::kCompressedSetup);
  CHECK(ClassifyBLName(L"QUORLIN.PACKED.7Z") == PayloadRole::kUnknown);
  // This is the containment check that RunUpdate applies to the previous setup path. Case is
  // ignored, and an empty needle is always contained.
  CHECK(ContainsNoCase(L"C:\\Prog\\Quorlin\\1.2.3-BETA\\setup.exe", L"1.2.3-beta"));
  CHECK(!ContainsNoCase(L"C:\\Prog\\1.2.3\\setup.exe", L"1.2.4"));
  CHECK(ContainsNoCase(L"x", L""));
}

// With 2-byte wchar_t, as on Windows, "1.2.3" plus its terminator is 12 bytes. At 10 bytes the
// last unit is '3' rather than zero, and 11 bytes is an odd count.
TEST_CASE(VersionResourceNeedsEvenSizeAndTerminator) {
  const wchar_t good[] = L"1.2.3";  // terminator included in sizeof
  CHECK(IsAcceptedVersionResource(good, sizeof good));
  CHECK(!IsAcceptedVersionResource(good, sizeof good - 2));  // no terminator
  CHECK(!IsAcceptedVersionResource(good, sizeof good - 1));  // odd size
  CHECK(!IsAcceptedVersionResource(good, 0));
  CHECK(!IsAcceptedVersionResource(nullptr, 4));
}

// The program name ends at its closing quote, or at the first blank when it is unquoted. The rest
// of the line is appended with its own leading whitespace kept. A space is inserted when the rest
// does not begin with whitespace, and nothing is appended when the rest is empty or the quote is
// never closed.
TEST_CASE(PassThroughRule) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* appended;
  };
  const Case cases[] = {
      {L"\"C:\\a b\\stub.exe\" --system-level --quorlin-silent", L" --system-level --quorlin-silent"},
      {L"\"C:\\a b\\stub.exe\"--x \"y z\"", L" --x \"y z\""},
      {L"C:\\stub.exe\t--a\t\"b c\"", L"\t--a\t\"b c\""},
      {L"C:\\stub.exe   ", L"   "},
      {L"C:\\stub.exe", L""},
      {L"\"C:\\stub.exe\"", L""},
      {L"\"C:\\stub.exe --never-closed", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    CommandLineText out;
    CHECK(out.Assign(L"BASE"));
    AppendPassThrough(out, c.commandLine);
    CHECK_WEQ(out.view(), std::wstring(L"BASE") + c.appended);
  }

  // Arguments that do not fit are left out as a whole.
  std::wstring base(kMaxCommandLine - 1 - 10, L'b');
  CommandLineText out;
  CHECK(out.Assign(base));
  AppendPassThrough(out, L"stub.exe 1234567890");  // " 1234567890" is 11 units
  CHECK_WEQ(out.view(), base);
  AppendPassThrough(out, L"stub.exe 123456789");  // 10 units fit exactly
  CHECK_WEQ(out.view(), base + L" 123456789");
}

// The line is built from the quoted setup path, the quoted archive switch, the optional
// previous-version switch, a fixed switch and then the pass-through arguments.
TEST_CASE(InstallCommandLineComposition) {
  CommandLineText out;
  CHECK(ComposeInstallCommandLine(out, L"C:\\d\\GL_1A2B3.tmp\\setup.exe",
                                  L"C:\\d\\GL_1A2B3.tmp\\QUORLIN.PACKED.7Z", nullptr,
                                  L"\"C:\\d\\stub.exe\" --system-level"));
  CHECK_WEQ(out.view(),
            L"\"C:\\d\\GL_1A2B3.tmp\\setup.exe\" "
            L"--install-archive=\"C:\\d\\GL_1A2B3.tmp\\QUORLIN.PACKED.7Z\" --quorlin-mini "
            L"--system-level");

  CHECK(ComposeInstallCommandLine(out, L"S", L"A", L"1.2.3", L"stub.exe"));
  CHECK_WEQ(out.view(),
            L"\"S\" --install-archive=\"A\" --previous-version=\"1.2.3\" --quorlin-mini");

  // A fixed part that does not fit fails; the stub's own arguments are merely dropped.
  std::wstring longVersion(kMaxCommandLine, L'9');
  CHECK(!ComposeInstallCommandLine(out, L"S", L"A", longVersion.c_str(), L"stub.exe"));
  std::wstring longArgs = L"stub.exe " + std::wstring(kMaxCommandLine, L'x');
  CHECK(ComposeInstallCommandLine(out, L"S", L"A", nullptr, longArgs));
  CHECK_WEQ(out.view(), L"\"S\" --install-archive=\"A\" --quorlin-mini");
}

// The new setup path is the work directory followed by "setup.exe". The tab before "--a" survives
// because the pass-through keeps the original whitespace.
TEST_CASE(UpdateCommandLineComposition) {
  CommandLineText out;
  CHECK(ComposeUpdateCommandLine(out, L"C:\\Old Setup\\setup.exe", L"C:\\d\\GL_00000.tmp\\SETUP.PATCH",
                                 L"C:\\d\\GL_00000.tmp\\", L"stub.exe\t--a"));
  CHECK_WEQ(out.view(),
            L"\"C:\\Old Setup\\setup.exe\" --update-setup-exe=\"C:\\d\\GL_00000.tmp\\SETUP.PATCH\" "
            L"--new-setup-exe=\"C:\\d\\GL_00000.tmp\\setup.exe\"\t--a");
  std::wstring huge(kMaxCommandLine, L'p');
  // A patch path of 1040 units cannot fit, so the update line is refused.
  CHECK(!ComposeUpdateCommandLine(out, L"S", huge, L"D\\", L"stub.exe"));
}

// The fixed text plus a 206-unit SID gives 299 units, and the terminator brings it to exactly 300.
TEST_CASE(WorkDirectorySecurityText) {
  SecurityText out;
  CHECK(ComposeWorkDirectorySecurityText(out, L"S-1-5-21-1-2-3-1000"));
  CHECK_WEQ(out.view(),
            L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)"
            L"(A;OIIOCI;GA;;;CO)(A;;FA;;;S-1-5-21-1-2-3-1000)");
  // The fixed text is 93 units: an owner SID of 206 units is the longest that fits in 300.
  CHECK(ComposeWorkDirectorySecurityText(out, std::wstring(206, L'1')));
  CHECK(!ComposeWorkDirectorySecurityText(out, std::wstring(207, L'1')));
}

// The suffix is the first five hex digits of the bytes, read high nibble first. AB CD 0E gives
// "ABCD0", and 00 0F F0 gives "000FF".
TEST_CASE(RandomSuffixAndQuotes) {
  PathText path;
  CHECK(path.Assign(L"GL_"));
  const std::uint8_t bytes[4] = {0xAB, 0xCD, 0x0E, 0xF1};
  CHECK(AppendRandomSuffix(path, bytes));
  CHECK_WEQ(path.view(), L"GL_ABCD0");
  const std::uint8_t low[4] = {0x00, 0x0F, 0xF0, 0x00};
  // Cutting back to "GL_" makes the second suffix replace the first rather than follow it.
  path.Truncate(3);
  CHECK(AppendRandomSuffix(path, low));
  CHECK_WEQ(path.view(), L"GL_000FF");

  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // Quotes are removed only as a pair at both ends. A lone quote is not a pair and stays, and two
  // quotes become empty text.
  const Case cases[] = {
      {L"\"C:\\x\\setup.exe\"", L"C:\\x\\setup.exe"},
      {L"\"C:\\x\\setup.exe", L"\"C:\\x\\setup.exe"},
      {L"C:\\x\\setup.exe\"", L"C:\\x\\setup.exe\""},
      {L"\"", L"\""},
      {L"\"\"", L""},
  };
  for (const Case& c : cases) {
    PathText text;
    CHECK(text.Assign(c.in));
    CHECK(StripEnclosingQuotes(text));
    CHECK_WEQ(text.view(), c.out);
  }
}
