/*
 * Tests for the stub's file and process helpers: removal with retries, saving a resource slot to
 * disk, creating the work directory and its security descriptor, finding the stub directory, and
 * mapping program-start failures to codes the caller supplies. Each TEST_CASE registers itself
 * with the runner and works in its own ScratchDirectory, so tests never see each other's files.
 * The local helpers below create, read and probe files through the Win32 API directly, so fixtures
 * and checks do not go through the code under test.
 */
#include "stub.h"

#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace installer;
using installer::test::ScratchDirectory;

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Replaces the file with the text, without its terminating zero; CREATE_ALWAYS truncates an
// existing file, which the save test uses to leave older content behind.
void WriteFileText(const std::wstring& path, const char* text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(h, text, DWORD(strlen(text)), &written, nullptr);
  CloseHandle(h);
}

// Returns the whole file, read in 64 KiB chunks until ReadFile reports zero bytes; a file that
// cannot be opened gives an empty vector, which shows up as a size mismatch in the caller's check.
std::vector<char> ReadAll(const std::wstring& path) {
  std::vector<char> out;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.insert(out.end(), buffer, buffer + got);
  CloseHandle(h);
  return out;
}

PathText Path(const std::wstring& text) {
  PathText p;
  (void)p.Assign(text);
  return p;
}

}  // namespace

TEST_CASE(RemoveWithRetriesFilesAndDirectories) {
  std::wstring dir = ScratchDirectory();
  // A missing file, or a path through a missing directory, counts as removed: there is nothing
  // left to delete.
  CHECK(RemoveWithRetries((dir + L"missing").c_str()));
  CHECK(RemoveWithRetries((dir + L"missing-dir\\x").c_str()));

  std::wstring readOnly = dir + L"ro.bin";
  WriteFileText(readOnly, "x");
  // The read-only attribute must not stop the removal.
  CHECK(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  CHECK(RemoveWithRetries(readOnly.c_str()));
  CHECK(!Exists(readOnly));

  std::wstring sub = dir + L"sub";
  CHECK(CreateDirectoryW(sub.c_str(), nullptr));
  CHECK(RemoveWithRetries(sub.c_str()));
  CHECK(!Exists(sub));
}

TEST_CASE(RemoveWithRetriesWaitsForAHolder) {
  std::wstring path = ScratchDirectory() + L"held.bin";
  WriteFileText(path, "x");
  // Held without delete sharing: the removal must wait until the holder lets go.
  HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(holder != INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    Sleep(600);
    CloseHandle(holder);
  });
  // The release thread is already sleeping when the clock starts, so the measured wait can fall a
  // little short of 600 ms; 400 ms still proves the removal waited for the close.
  auto start = std::chrono::steady_clock::now();
  bool removed = RemoveWithRetries(path.c_str());
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  CHECK(removed);
  CHECK(!Exists(path));
  CHECK(waited >= std::chrono::milliseconds(400));
}

TEST_CASE(SaveResourceAsFileWritesAllPieces) {
  std::wstring dir = ScratchDirectory();
  // More than two 8 MiB pieces, with a pattern that shows misplaced pieces.
  std::vector<unsigned char> data(17u * 1024u * 1024u + 123u);
  // The byte depends on its offset within each MiB and on which MiB it is in, so a piece written
  // at the wrong offset compares unequal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 7) ^ (i >> 20));
  ResourceSlot slot;
  slot.data = data.data();
  slot.size = DWORD(data.size());
  std::wstring path = dir + L"QUORLIN.PACKED.7Z";
  // An existing file at the target must not make the save fail.
  WriteFileText(path, "older and shorter");
  CHECK(SaveResourceAsFile(slot, path.c_str()));
  std::vector<char> back = ReadAll(path);
  CHECK(back.size() == data.size() && memcmp(back.data(), data.data(), data.size()) == 0);

  // A failed save returns false and leaves the system error in GetLastError.
  CHECK(!SaveResourceAsFile(slot, (dir + L"no-such-dir\\file").c_str()));
  CHECK_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_CASE(WorkDirectoryIsMadeInsideTheStubDirectory) {
  PathText stubDir = Path(ScratchDirectory());
  PathText work;
  CHECK_EQ(MakeWorkDirectory(stubDir, work), DWORD(kSuccess));
  std::wstring_view name = work.view().substr(stubDir.size());
  CHECK_EQ(name.size(), std::size_t(13));  // GL_ + 5 digits + .tmp + backslash
  CHECK(name.starts_with(L"GL_") && name.ends_with(L".tmp\\"));
  // The five characters between "GL_" and ".tmp" are uppercase hexadecimal digits.
  for (wchar_t c : name.substr(3, 5)) CHECK((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'));
  DWORD attributes = GetFileAttributesW(work.c_str());
  CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));

  // A second directory gets another name.
  PathText second;
  CHECK_EQ(MakeWorkDirectory(stubDir, second), DWORD(kSuccess));
  CHECK(second.view() != work.view());
}

TEST_CASE(WorkDirectoryPathLimits) {
  // 249 units after "GL_" still leave room for the rest of the name; 250 do not.
  std::wstring base = ScratchDirectory();
  // fits is 245 units plus a backslash, 246 in all; the work directory adds 13 units, giving 259,
  // one below MAX_PATH's 260 so the terminating zero still fits. tooLong is one unit longer.
  std::wstring fits = base + std::wstring(245 - base.size(), L'd') + L"\\";
  std::wstring tooLong = base + std::wstring(246 - base.size(), L'd') + L"\\";
  CHECK_EQ(fits.size() + 3, std::size_t(249));
  PathText work;
  CHECK_EQ(MakeWorkDirectory(Path(tooLong), work), DWORD(kPathTooLong));
  // A rejected path leaves nothing created on disk.
  CHECK(!Exists(tooLong));
  CHECK(CreateDirectoryW(fits.c_str(), nullptr));
  CHECK_EQ(MakeWorkDirectory(Path(fits), work), DWORD(kSuccess));
  CHECK_EQ(work.size(), std::size_t(259));
}

TEST_CASE(WorkDirectorySecurityNamesTheTokenOwner) {
  std::wstring dir = ScratchDirectory();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  CHECK(BuildWorkDirectorySecurity(dir.c_str(), descriptor));
  // The test directory's volume keeps access-control lists, so a descriptor is expected.
  CHECK(descriptor != nullptr);
  if (descriptor == nullptr) return;

  HANDLE token = nullptr;
  CHECK(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Room for TOKEN_OWNER followed by the SID it points to, aligned for the structure.
  alignas(8) unsigned char buffer[256];
  DWORD needed = 0;
  CHECK(GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &needed));
  CloseHandle(token);
  LPWSTR owner = nullptr;
  CHECK(ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, &owner));

  LPWSTR text = nullptr;
  CHECK(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring dacl = text ? text : L"";
  // "D:PAI" marks a protected, auto-inherited DACL; the ACEs must grant the token owner full
  // access (FA) and carry an entry for CREATOR OWNER (CO).
  CHECK(dacl.starts_with(L"D:PAI"));
  CHECK(dacl.find(L"(A;;FA;;;" + std::wstring(owner) + L")") != std::wstring::npos);
  CHECK(dacl.find(L";;;CO)") != std::wstring::npos);
  LocalFree(text);
  LocalFree(owner);
  LocalFree(descriptor);
}

TEST_CASE(FindStubDirectoryEndsWithBackslash) {
  PathText dir;
  CHECK(FindStubDirectory(dir));
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring_view full(module);
  CHECK(!dir.empty() && dir.view().back() == L'\\');
  CHECK(full.starts_with(dir.view()));
  // Nothing after the directory contains a backslash, so it is the module's own directory and not
  // an ancestor.
  CHECK(full.substr(dir.size()).find(L'\\') == std::wstring_view::npos);
}

TEST_CASE(StartFailuresMapToTheirCodes) {
  std::wstring dir = ScratchDirectory();
  struct Case {
    std::wstring program;
    DWORD want;
  };
  const Case cases[] = {
      {dir + L"missing.exe", 1},
      {dir + L"no-dir\\missing.exe", 2},
      {dir, 3},  // a directory is not a program
  };
  for (const Case& c : cases) {
    CommandLineText line;
    CHECK(line.Assign(L"\"" + c.program + L"\""));
    // The three codes are handed in and the one matching the failure comes back: a missing file
    // gives the first, a missing directory the second, a directory the third.
    CHECK_EQ(StartProgramAndWait(c.program.c_str(), line, 1, 2, 3), c.want);
  }
}
