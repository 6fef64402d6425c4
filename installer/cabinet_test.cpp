// Cabinet expansion against the cabinets in %INSTALLER_FIXTURES% (made by
// scripts/test-installer.sh with gcab and tests/installer/cabtool.py).
#include "cabinet.h"

#include <windows.h>

#include <string>

#include "test_support.h"

using namespace installer;
using installer::test::EnvDirectory;
using installer::test::ScratchDirectory;

namespace {

// The name is appended with no separator, and an unset INSTALLER_FIXTURES gives an empty path;
// every test calls HaveFixtures first, so that case is skipped.
std::wstring Fixture(const wchar_t* name) {
  std::wstring dir = EnvDirectory(L"INSTALLER_FIXTURES");
  return dir.empty() ? L"" : dir + name;
}

// Reads at most the first 4096 bytes; a file that cannot be opened yields "<missing>", which none
// of the expected contents equals.
std::string ReadText(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD got = 0;
  ReadFile(h, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(h);
  return std::string(buffer, got);
}

// Number of entries in a directory besides "." and "..".
int CountEntries(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  // The search pattern is dir followed by *, so dir must end in a backslash.
  HANDLE find = FindFirstFileW((dir + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") ++n;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return n;
}

bool HaveFixtures() {
  if (!EnvDirectory(L"INSTALLER_FIXTURES").empty()) return true;
  std::printf("  (INSTALLER_FIXTURES is not set; cabinet fixtures skipped)\n");
  return false;
}

}  // namespace

// Must stay the first test of this file: the library is loaded once per process.
TEST_CASE(CabinetLibraryFromSecondLocationWithoutWindir) {
  if (!HaveFixtures()) return;
  wchar_t saved[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"WINDIR", saved, MAX_PATH);
  CHECK(n > 0 && n < MAX_PATH);
  // Nothing may be loaded yet, or the search with WINDIR removed would not run at all.
  CHECK(LoadedCabinetLibraryPath() == nullptr);
  // Without WINDIR the first location stays as %WINDIR%\system32\cabinet.dll, which
  // IsFullyQualified rejects, so the load must fall through to the SYSTEMROOT location.
  SetEnvironmentVariableW(L"WINDIR", nullptr);

  std::wstring target = ScratchDirectory() + L"setup.exe";
  CHECK(ExpandCabinet(Fixture(L"one.cab").c_str(), target.c_str()));
  // Restored right after the expansion, so later tests run with the normal environment.
  SetEnvironmentVariableW(L"WINDIR", saved);

  wchar_t expected[MAX_PATH];
  // Expanded the same way the loader expands its second location, so the two texts compare equal.
  ExpandEnvironmentStringsW(L"%SYSTEMROOT%\\system32\\cabinet.dll", expected, MAX_PATH);
  const wchar_t* loaded = LoadedCabinetLibraryPath();
  CHECK_WEQ(loaded ? loaded : L"<none>", expected);
}

TEST_CASE(ExpandsTheFirstFileUnderTheTargetName) {
  if (!HaveFixtures()) return;
  struct Case {
    const wchar_t* cabinet;
    const char* content;
  };
  // Each expansion must leave only setup.exe in its fresh directory, so CountEntries == 1 shows
  // that no later file of a cabinet was extracted beside it.
  const Case cases[] = {
      {L"one.cab", "setup program one\n"},
      {L"othername.cab", "first file, other name\n"},
      {L"three.cab", "first of three\n"},
  };
  for (const Case& c : cases) {
    std::wstring dir = ScratchDirectory();
    std::wstring target = dir + L"setup.exe";
    CHECK(ExpandCabinet(Fixture(c.cabinet).c_str(), target.c_str()));
    CHECK_EQ(ReadText(target), std::string(c.content));
    CHECK_EQ(CountEntries(dir), 1);
  }
}

TEST_CASE(TimeStampAndReadOnlyAttributeAreApplied) {
  if (!HaveFixtures()) return;
  // readonly.cab: its one entry is marked read-only|archive with the time 2021-06-15 13:45:20
  // (MS-DOS time, local).
  std::wstring target = ScratchDirectory() + L"setup.exe";
  CHECK(ExpandCabinet(Fixture(L"readonly.cab").c_str(), target.c_str()));
  DWORD attributes = GetFileAttributesW(target.c_str());
  CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY));

  // Fields in order: year, month, day of week (ignored by SystemTimeToFileTime), day, hour,
  // minute, second, milliseconds.
  SYSTEMTIME stamp{2021, 6, 0, 15, 13, 45, 20, 0};
  FILETIME local;
  FILETIME want;
  // Uses the same local-to-UTC conversion as CloseFileNotification, so the expected value holds in
  // any time zone.
  CHECK(SystemTimeToFileTime(&stamp, &local) && LocalFileTimeToFileTime(&local, &want));
  WIN32_FILE_ATTRIBUTE_DATA data;
  CHECK(GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data));
  if (installer::test::RunningOnWine()) {
    // Wine keeps no creation time on a Unix file system and reports the modification time.
    std::printf("  (creation time not checked under Wine)\n");
  } else {
    CHECK_EQ(data.ftCreationTime.dwLowDateTime, want.dwLowDateTime);
    CHECK_EQ(data.ftCreationTime.dwHighDateTime, want.dwHighDateTime);
  }
  // Clears read-only so the file can be deleted afterwards.
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_CASE(FailedExpansionsLeaveNoTarget) {
  if (!HaveFixtures()) return;
  struct Case {
    std::wstring cabinet;
    const wchar_t* targetName;
  };
  // Each failure must leave the fresh directory empty. The two bare paths are rejected by
  // ExpandCabinet before FDI runs, since one has no backslash and the other has it at index 0. The
  // last target's folder does not exist, so opening the output fails.
  const Case cases[] = {
      {Fixture(L"truncated.cab"), L"setup.exe"},
      {Fixture(L"truncated-ro.cab"), L"setup.exe"},
      {Fixture(L"spanned.cab"), L"setup.exe"},
      {Fixture(L"missing.cab"), L"setup.exe"},
      {Fixture(L"notacab.cab"), L"setup.exe"},
      {L"one.cab", L"setup.exe"},                  // no directory part
      {L"\\one.cab", L"setup.exe"},                // backslash first
      {Fixture(L"one.cab"), L"no-dir\\setup.exe"}, // target cannot be created
  };
  for (const Case& c : cases) {
    std::wstring dir = ScratchDirectory();
    std::wstring target = dir + c.targetName;
    bool ok = ExpandCabinet(c.cabinet.c_str(), target.c_str());
    // Names the cabinet, since CHECK alone would not tell which case succeeded.
    if (ok) std::printf("  unexpected success for %s\n", installer::test::Narrow(c.cabinet).c_str());
    CHECK(!ok);
    CHECK_EQ(CountEntries(dir), 0);
  }
}
