/*
 * Carries out one run of the installer stub. BuildOptions gathers settings from an embedded
 * version resource, a registry value, the command line and an environment variable. RunStub then
 * makes a randomly named work directory next to the stub, or uses the stub's own directory when
 * only unpacking, and UnpackPayload writes the payload resources out. UnpackPayload builds
 * setup.exe either through the previous setup program and a patch or by expanding a compressed
 * copy. LaunchSetup then starts setup.exe and returns its exit code, and the temporary files are
 * removed afterwards. BuildOptions sets the globals g_isSilent and g_isUnpackOnly, so it must run
 * before StartProgramAndWait and RunStub's branches read them, and every exit path of RunStub
 * calls ReleaseOptions.
 */
#include "stub.h"

#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <span>

#include "cabinet.h"

namespace installer {
namespace {

// Process-wide flags set by switches.
bool g_isSilent = false;
// Set by BuildOptions. RunStub then uses the stub's own directory and returns right after
// unpacking, so no launch and no cleanup happen.
bool g_isUnpackOnly = false;

// This is the largest single WriteFile call SaveResourceAsFile makes (8 MiB), so a large payload
// is written in pieces.
constexpr DWORD kSaveChunk = 8u * 1024u * 1024u;
// With the 100 ms delay below, one path is given at most 99 sleeps, about 10 seconds, before
// RemoveWithRetries gives up.
constexpr int kMaxRemoveAttempts = 100;
constexpr DWORD kRemoveRetryDelayMs = 100;
// A failed random draw and a directory name that is already taken both use up one of these
// attempts.
constexpr int kWorkDirectoryAttempts = 10;

// RunStub keeps its temporary files when this value under HKEY_CURRENT_USER reads exactly "0".
constexpr const wchar_t* kCleanupKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorlin";
// RunUpdate reads this key under HKLM or HKCU, chosen by the system-level setting, in the 32-bit
// registry view.
constexpr const wchar_t* kPreviousSetupKey = L"Software\\Quorlin\\Update\\ClientState\\";

// Reads a plain string value (REG_SZ) that fits, with its terminator, into a path buffer.
bool ReadStringValue(HKEY root, const wchar_t* subKey, REGSAM view, const wchar_t* valueName,
                     PathText& out) {
  // out is cleared first so that every false return leaves it empty.
  out.Clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return false;
  // A value larger than this buffer makes RegQueryValueExW fail, and the function then returns
  // false without reading a partial value.
  wchar_t buffer[kMaxPath];
  DWORD type = 0;
  DWORD bytes = sizeof buffer;
  LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type,
                                    reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  // Other value types and odd byte counts are refused, so the text read is always whole UTF-16
  // units.
  if (status != ERROR_SUCCESS || type != REG_SZ || bytes % sizeof(wchar_t) != 0) return false;
  std::wstring_view text(buffer, bytes / sizeof(wchar_t));
  // Stored strings may or may not carry a terminator, so the text is cut at the first zero unit if
  // there is one.
  if (std::size_t end = text.find(L'\0'); end != std::wstring_view::npos) text = text.substr(0, end);
  return out.Assign(text);  // a value of 260 units without a terminator does not fit
}

void ReadPreviousVersion(StubOptions& options) {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
  if (info == nullptr) return;
  HGLOBAL loaded = LoadResource(nullptr, info);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  DWORD size = SizeofResource(nullptr, info);
  if (IsAcceptedVersionResource(data, size)) {
    // The pointer refers to the loaded image, which stays mapped for the whole process.
    // IsAcceptedVersionResource has checked for a final zero unit, so later callers can use the
    // pointer as a C string.
    options.previousVersion = static_cast<const wchar_t*>(data);
  }
}

// Steps run in order: version resource, cleanup preference, command-line split, switches, then the
// environment fallback. Only a failed split stops early, and the caller releases options even
// then.
DWORD BuildOptions(StubOptions& options) {
  ReadPreviousVersion(options);
  PathText keep;
  // A missing key, a missing value or any text other than "0" leaves deleteTemporaryFiles at its
  // default of true.
  if (ReadStringValue(HKEY_CURRENT_USER, kCleanupKey, 0, L"GlimraInstallerCleanup", keep) &&
      keep.view() == L"0") {
    options.deleteTemporaryFiles = false;
  }
  // The unsplit line is kept because the pass-through rule works on the original text, not on the
  // split arguments.
  options.commandLine = GetCommandLineW();
  options.arguments = CommandLineToArgvW(options.commandLine, &options.argumentCount);
  if (options.arguments == nullptr) return kArgumentsUnsplittable;

  Switches switches;
  ApplySwitches(std::span<const wchar_t* const>(options.arguments, std::size_t(options.argumentCount)),
                switches);
  options.isSystemLevel = switches.systemLevel;
  options.isCleanupRun = switches.cleanupRun;
  g_isSilent = switches.silent;
  g_isUnpackOnly = switches.unpackOnly;
  // The environment is consulted only when no switch asked for system level. A buffer of 4 units
  // means an unset variable returns 0 and a value too long returns its needed size of 4 or more.
  // Only a value of 1 to 3 units is actually read, and "11", for example, then fails
  // IsMachineValue.
  if (!options.isSystemLevel) {
    wchar_t value[4];
    DWORD length = GetEnvironmentVariableW(L"OxbrinUpdateIsMachine", value, 4);
    if (length > 0 && length < 4 && IsMachineValue(std::wstring_view(value, length))) {
      options.isSystemLevel = true;
    }
  }
  return kSuccess;
}

// ReleaseOptions can be called on any exit path. Nulling the pointer makes a second call free
// nothing.
void ReleaseOptions(StubOptions& options) {
  if (options.arguments != nullptr) LocalFree(options.arguments);
  options.arguments = nullptr;
}

// Enumeration of one payload resource type into role slots.
struct PayloadScan {
  // Selects the BL name table instead of the B7 table in ScanEntry.
  bool isBL = false;
  // Stays true when an entry ended the enumeration early.
  bool failed = false;
  ResourceSlot archive;
  ResourceSlot patch;
  ResourceSlot compressedSetup;
};

// This is the callback for EnumResourceNamesW, where returning FALSE stops the enumeration. Any
// entry that has an integer id, cannot be loaded, is empty, has an unknown role, repeats a role,
// or has a name too long for a path buffer fails the whole scan.
BOOL CALLBACK ScanEntry(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  auto& scan = *reinterpret_cast<PayloadScan*>(param);
  scan.failed = true;  // cleared below when the entry is taken
  if (IS_INTRESOURCE(name)) return FALSE;
  HRSRC info = FindResourceW(module, name, type);
  if (info == nullptr) return FALSE;
  HGLOBAL loaded = LoadResource(module, info);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  DWORD size = SizeofResource(module, info);
  if (data == nullptr || size == 0) return FALSE;

  PayloadRole role = scan.isBL ? ClassifyBLName(name) : ClassifyB7Name(name);
  ResourceSlot* slot = nullptr;
  switch (role) {
    case PayloadRole::kArchive: slot = &scan.archive; break;
    case PayloadRole::kSetupPatch: slot = &scan.patch; break;
    case PayloadRole::kCompressedSetup: slot = &scan.compressedSetup; break;
    case PayloadRole::kUnknown: return FALSE;
  }
  // A slot's size is 0 until it is filled, so a nonzero size means this role was already taken.
  if (slot->size != 0) return FALSE;  // a second entry for one role
  if (!slot->name.Assign(name)) return FALSE;
  slot->data = data;
  slot->size = size;
  scan.failed = false;
  return TRUE;
}

// EnumResourceNamesW returns FALSE both when the callback stops it and when the type is absent.
// failed tells the two cases apart: an absent type leaves the flag false and the slots empty.
bool ScanPayload(const wchar_t* type, PayloadScan& scan) {
  scan.failed = false;
  if (!EnumResourceNamesW(nullptr, type, ScanEntry, reinterpret_cast<LONG_PTR>(&scan))) {
    // An absent type also ends here; then nothing was found, which callers check.
    return !scan.failed;
  }
  return !scan.failed;
}

// On failure `out` is left empty, so a cut-off path is never used for cleanup.
bool JoinPath(PathText& out, const PathText& directory, std::wstring_view name) {
  // The directory always ends in a backslash (see FindStubDirectory and MakeWorkDirectory), so a
  // plain concatenation yields the file path.
  if (out.Assign(directory.view()) && out.Append(name)) return true;
  out.Clear();
  return false;
}

// Update path: the previously installed setup program builds the new setup.exe from the patch.
DWORD RunUpdate(const StubOptions& options, const PathText& workDirectory,
                const PathText& patchPath) {
  HKEY root = options.isSystemLevel ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  PathText previousSetup;
  if (!ReadStringValue(root, kPreviousSetupKey, KEY_WOW64_32KEY, L"UninstallString", previousSetup)) {
    return kPreviousSetupUnreadable;
  }
  // The previous version text must appear somewhere in the stored path, ignoring case. For
  // example, "1.2.3" matches "C:\\Prog\\1.2.3\\setup.exe". A null previousVersion skips the check.
  if (options.previousVersion != nullptr &&
      !ContainsNoCase(previousSetup.view(), options.previousVersion)) {
    return kPreviousVersionMismatch;
  }
  // The stored value may be quoted, but CreateProcessW's application name needs the bare path.
  // ComposeUpdateCommandLine adds its own quotes.
  if (!StripEnclosingQuotes(previousSetup)) return kPathTooLong;

  CommandLineText commandLine;
  if (!ComposeUpdateCommandLine(commandLine, previousSetup.view(), patchPath.view(),
                                workDirectory.view(), options.commandLine)) {
    return kCommandLineTooLong;
  }
  // On success the previous setup program's exit code becomes the result.
  return StartProgramAndWait(previousSetup.c_str(), commandLine, kPreviousSetupFileNotFound,
                             kPreviousSetupPathNotFound, kPreviousSetupStartFailed);
}

// Returns the setup program's own exit code, or a stub code when composing or starting fails.
DWORD LaunchSetup(const StubOptions& options, const PathText& setupPath,
                  const PathText& archivePath) {
  CommandLineText commandLine;
  if (!ComposeInstallCommandLine(commandLine, setupPath.view(), archivePath.view(),
                                 options.previousVersion, options.commandLine)) {
    return kCommandLineTooLong;
  }
  return StartProgramAndWait(setupPath.c_str(), commandLine, kSetupFileNotFound,
                             kSetupPathNotFound, kSetupStartFailed);
}

// Clears the read-only attribute of `path`. False when it was not set or could not be cleared.
bool ClearReadOnly(const wchar_t* path) {
  // Backup semantics let directories be opened too, and the reparse-point flag makes the call act
  // on a link itself rather than its target.
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool cleared = false;
  FILE_BASIC_INFO info{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO change{};  // zero times: leave them as they are
    change.FileAttributes = info.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    // In FILE_BASIC_INFO a zero attribute value means "leave unchanged", so FILE_ATTRIBUTE_NORMAL
    // stands in when read-only was the only attribute set.
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    cleared = SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != FALSE;
  }
  CloseHandle(h);
  return cleared;
}

}  // namespace

// The result keeps the trailing backslash, so "C:\\d\\stub.exe" gives "C:\\d\\".
bool FindStubDirectory(PathText& path) {
  path.Clear();
  // The name is written straight into path's storage while path's own length stays 0. That is why
  // the text is copied into full using the returned length.
  DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.capacity()));
  // A return equal to the buffer size means the name was truncated.
  if (length == 0 || length >= path.capacity()) {
    path.Clear();
    return false;
  }
  PathText full;
  if (!full.Assign(std::wstring_view(path.data(), length))) return false;
  std::size_t slash = full.view().rfind(L'\\');
  if (slash == std::wstring_view::npos) {
    path.Clear();
    return false;
  }
  full.Truncate(slash + 1);
  path = full;
  return true;
}

// On a volume without persistent ACLs the function returns true with a null descriptor. Otherwise
// it builds a descriptor from ComposeWorkDirectorySecurityText using the process token's owner
// SID.
bool BuildWorkDirectorySecurity(const wchar_t* directory, PSECURITY_DESCRIPTOR& descriptor) {
  descriptor = nullptr;
  wchar_t volume[kMaxPath];
  DWORD flags = 0;
  if (!GetVolumePathNameW(directory, volume, kMaxPath) ||
      !GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & FILE_PERSISTENT_ACLS)) {
    return true;  // default security
  }

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  // This first call only reports the size needed for the owner data.
  GetTokenInformation(token, TokenOwner, nullptr, 0, &needed);
  void* buffer = needed ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed) : nullptr;
  bool ok = false;
  if (buffer != nullptr && GetTokenInformation(token, TokenOwner, buffer, needed, &needed)) {
    LPWSTR sidText = nullptr;
    if (ConvertSidToStringSidW(static_cast<TOKEN_OWNER*>(buffer)->Owner, &sidText)) {
      SecurityText text;
      ok = ComposeWorkDirectorySecurityText(text, sidText) &&
           ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr);
      LocalFree(sidText);
    }
  }
  if (buffer != nullptr) HeapFree(GetProcessHeap(), 0, buffer);
  CloseHandle(token);
  // After any failure the descriptor is null, so the caller has nothing to free.
  if (!ok) descriptor = nullptr;
  return ok;
}

namespace {

// The system's random generator. bcrypt.dll is not a known DLL, so it is not imported
// (a copy next to the stub would be loaded before anything runs) but loaded from System32.
bool DrawRandomBytes(std::span<std::uint8_t, 4> bytes) {
  using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
  // The lookup runs once per process. If bcrypt.dll or the export is not found, the pointer stays
  // null and every later draw fails.
  static GenRandomFn genRandom = [] {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return GenRandomFn{};
    return reinterpret_cast<GenRandomFn>(reinterpret_cast<void*>(GetProcAddress(module, "BCryptGenRandom")));
  }();
  return genRandom != nullptr &&
         BCRYPT_SUCCESS(genRandom(nullptr, bytes.data(), ULONG(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace

// Builds the path stub directory + "GL_" + five hex digits + ".tmp", and appends a trailing
// backslash once the directory exists, for example "C:\\d\\GL_ABCD0.tmp\\".
DWORD MakeWorkDirectory(const PathText& stubDirectory, PathText& path) {
  if (!path.Assign(stubDirectory.view()) || !path.Append(L"GL_")) return kPathTooLong;
  // Room for 5 digits, ".tmp" and the trailing backslash.
  if (path.Free() < 10) return kPathTooLong;

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!BuildWorkDirectorySecurity(stubDirectory.c_str(), descriptor)) return kSecurityUnbuildable;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

  DWORD result = kNoWorkDirectory;
  const std::size_t base = path.size();
  for (int attempt = 0; attempt < kWorkDirectoryAttempts; ++attempt) {
    path.Truncate(base);
    std::uint8_t random[4] = {};
    if (!DrawRandomBytes(random)) continue;  // a failed draw counts as a failed attempt
    if (!AppendRandomSuffix(path, random) || !path.Append(L".tmp")) break;
    // CreateDirectoryW fails when the name already exists, so a collision leads to a fresh suffix
    // on the next attempt.
    if (CreateDirectoryW(path.c_str(), descriptor ? &attributes : nullptr)) {
      (void)path.Append(L"\\");  // room was checked above
      result = kSuccess;
      break;
    }
  }
  // An empty path on failure keeps a half-built name from reaching RunStub's cleanup.
  if (result != kSuccess) path.Clear();
  if (descriptor != nullptr) LocalFree(descriptor);
  return result;
}

// CREATE_ALWAYS replaces any existing file. DELETE access lets a failed write mark the file for
// deletion, so no partial file is left behind.
bool SaveResourceAsFile(const ResourceSlot& slot, const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(slot.data);
  DWORD remaining = slot.size;
  while (remaining > 0) {
    DWORD piece = remaining < kSaveChunk ? remaining : kSaveChunk;
    DWORD written = 0;
    // A write that reports zero bytes is treated as a failure, because otherwise remaining would
    // never shrink and the loop would not end.
    if (!WriteFile(file, bytes, piece, &written, nullptr) || written == 0) {
      DWORD error = GetLastError();
      // The fallback error keeps the documented contract that GetLastError() reports the failed
      // step.
      if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
      FILE_DISPOSITION_INFO dispose{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
      CloseHandle(file);
      // The error is restored after CloseHandle because that call may change the thread's last
      // error.
      SetLastError(error);
      return false;
    }
    bytes += written;
    remaining -= written;
  }
  CloseHandle(file);
  return true;
}

// Each pass opens the path, file or directory alike, with DELETE access and marks it for deletion;
// the removal happens when the handle closes. The next pass reopens the path to confirm it is
// gone. "Not found" ends the loop with true. Access-denied, sharing and not-empty errors are
// retried up to kMaxRemoveAttempts, and any other error returns false at once.
bool RemoveWithRetries(const wchar_t* path) {
  int attempt = 1;
  bool disposedLastTime = false;
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    HANDLE h = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (disposedLastTime) {
        // Still there after a successful delete: someone holds it open with delete sharing.
        // Wait like for a sharing violation so that this loop always ends.
        CloseHandle(h);
        if (attempt >= kMaxRemoveAttempts) return false;
        ++attempt;
        Sleep(kRemoveRetryDelayMs);
        disposedLastTime = false;
        continue;
      }
      FILE_DISPOSITION_INFO dispose{TRUE};
      if (SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
        CloseHandle(h);
        disposedLastTime = true;
        // The loop reopens the path on purpose to see whether the delete really took effect.
        continue;
      }
      error = GetLastError();
      CloseHandle(h);
    } else {
      error = GetLastError();
    }
    disposedLastTime = false;

    // This is the normal way out: after a successful mark and close, the reopen fails with "not
    // found".
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error == ERROR_ACCESS_DENIED && ClearReadOnly(path)) continue;  // not an attempt
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
        error == ERROR_DIR_NOT_EMPTY) {
      if (attempt >= kMaxRemoveAttempts) return false;
      ++attempt;
      Sleep(kRemoveRetryDelayMs);
      continue;
    }
    // Any other error is not retried.
    return false;
  }
}

// The command line is taken as writable because CreateProcessW may modify its buffer. Start errors
// map to the three caller-chosen codes, and otherwise the result is the child's exit code, or
// kWaitFailed.
DWORD StartProgramAndWait(const wchar_t* program, CommandLineText& commandLine,
                          DWORD fileNotFoundCode, DWORD pathNotFoundCode, DWORD otherCode) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // In silent mode the child is asked to start hidden and without the busy-cursor feedback.
  if (g_isSilent) {
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return fileNotFoundCode;
    if (error == ERROR_PATH_NOT_FOUND) return pathNotFoundCode;
    return otherCode;
  }
  CloseHandle(process.hThread);
  DWORD exitCode = 0;
  DWORD result = kWaitFailed;
  // The wait has no timeout, so the stub stays alive until the setup program exits.
  if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &exitCode)) {
    result = exitCode;
  }
  CloseHandle(process.hProcess);
  return result;
}

// The archive is always written first. A B7 patch leads to the update path through the previous
// setup program; without a patch, the BL compressed setup is expanded instead.
DWORD UnpackPayload(const StubOptions& options, const PathText& baseDirectory,
                    PathText& archivePath, PathText& setupPath) {
  archivePath.Clear();
  setupPath.Clear();
  PathText newSetupPath;
  if (!JoinPath(newSetupPath, baseDirectory, L"setup.exe")) return kPathTooLong;
  // setupPath is set before anything is written, so RunStub's cleanup also removes a setup.exe
  // left by a step that failed later.
  setupPath = newSetupPath;

  PayloadScan b7;
  // A scan that succeeds but finds no archive is just as unusable as a failed scan.
  if (!ScanPayload(L"B7", b7) || b7.archive.size == 0) return kArchiveUnusable;
  if (!JoinPath(archivePath, baseDirectory, b7.archive.name.view())) return kPathTooLong;
  if (!SaveResourceAsFile(b7.archive, archivePath.c_str())) return kArchiveUnusable;

  if (b7.patch.size != 0) {
    PathText patchPath;
    if (!JoinPath(patchPath, baseDirectory, b7.patch.name.view())) return kPathTooLong;
    if (!SaveResourceAsFile(b7.patch, patchPath.c_str())) return kSetupUnusable;
    // The previous setup program is told to write the new setup.exe into baseDirectory, the same
    // path as setupPath.
    DWORD result = RunUpdate(options, baseDirectory, patchPath);
    RemoveWithRetries(patchPath.c_str());
    // After a failed update setupPath is emptied, so RunStub's cleanup does not try to remove
    // setup.exe.
    if (result != kSuccess) setupPath.Clear();
    return result;
  }

  PayloadScan bl;
  bl.isBL = true;
  if (!ScanPayload(L"BL", bl) || bl.compressedSetup.size == 0) return kSetupUnusable;
  PathText compressedPath;
  if (!JoinPath(compressedPath, baseDirectory, bl.compressedSetup.name.view())) return kPathTooLong;
  if (!SaveResourceAsFile(bl.compressedSetup, compressedPath.c_str())) return kSetupUnusable;
  // ExpandCabinet writes to newSetupPath, which equals setupPath. The compressed copy is removed
  // whether or not expansion worked.
  bool expanded = ExpandCabinet(compressedPath.c_str(), newSetupPath.c_str());
  RemoveWithRetries(compressedPath.c_str());
  return expanded ? kSuccess : kExpansionFailed;
}

// Order of a run: options, work directory, unpack, launch, cleanup. Each early return releases
// options first.
DWORD RunStub() {
  StubOptions options;
  DWORD result = BuildOptions(options);
  if (result != kSuccess) {
    ReleaseOptions(options);
    return result;
  }
  // A cleanup run returns kCleanupRun at once, without creating or unpacking anything.
  if (options.isCleanupRun) {
    ReleaseOptions(options);
    return kCleanupRun;
  }

  PathText baseDirectory;
  // Unpack-only mode writes into the stub's own directory and creates nothing new.
  if (g_isUnpackOnly) {
    result = FindStubDirectory(baseDirectory) ? kSuccess : kNoWorkDirectory;
  } else {
    PathText stubDirectory;
    result = FindStubDirectory(stubDirectory) ? MakeWorkDirectory(stubDirectory, baseDirectory)
                                              : kNoWorkDirectory;
  }
  if (result != kSuccess) {
    ReleaseOptions(options);
    return result;
  }

  PathText archivePath;
  PathText setupPath;
  result = UnpackPayload(options, baseDirectory, archivePath, setupPath);
  // In unpack-only mode the written files stay in place and the unpack result is returned as the
  // exit code.
  if (g_isUnpackOnly) {
    ReleaseOptions(options);
    return result;
  }

  // Give back the pages of the payload just written out before the long wait for setup.
  SetProcessWorkingSetSize(GetCurrentProcess(), SIZE_T(-1), SIZE_T(-1));

  // Setup is launched only after a successful unpack; otherwise the unpack error is kept as the
  // result.
  if (result == kSuccess) result = LaunchSetup(options, setupPath, archivePath);

  // Cleanup runs even when unpacking or the launch failed. Emptied paths are skipped.
  if (options.deleteTemporaryFiles) {
    if (!archivePath.empty()) RemoveWithRetries(archivePath.c_str());
    if (!setupPath.empty()) RemoveWithRetries(setupPath.c_str());
    PathText directory = baseDirectory;
    // baseDirectory here comes from MakeWorkDirectory and always ends in a backslash. The
    // directory removal is retried as not-empty if a file inside could not be removed.
    directory.Truncate(directory.size() - 1);  // without the trailing backslash
    RemoveWithRetries(directory.c_str());
  }
  ReleaseOptions(options);
  return result;
}

}  // namespace installer
