#include "cabinet.h"

#include <windows.h>

#include <fdi.h>

#include "fixed_text.h"

namespace installer {
namespace {

using FdiCreateFn = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE,
                                      PFNSEEK, int, PERF);
using FdiCopyFn = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY, PFNFDIDECRYPT, void*);
using FdiDestroyFn = BOOL(DIAMONDAPI*)(HFDI);

// Loaded once and kept for the life of the process.
struct CabinetLibrary {
  HMODULE module = nullptr;
  FdiCreateFn create = nullptr;
  FdiCopyFn copy = nullptr;
  FdiDestroyFn destroy = nullptr;
  PathText path;
};
CabinetLibrary g_library;

constexpr const wchar_t* kLibraryLocations[] = {
    L"%WINDIR%\\system32\\cabinet.dll",
    L"%SYSTEMROOT%\\system32\\cabinet.dll",
    L"C:\\Windows\\system32\\cabinet.dll",
};

// A drive path ("C:\...") or a UNC path ("\\server\..."), with every variable expanded.
// An unset variable stays in the text as "%NAME%", which would make the path relative to
// the current directory; such a location is skipped rather than searched.
bool IsFullyQualified(std::wstring_view path) {
  if (path.find(L'%') != std::wstring_view::npos) return false;
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && path[2] == L'\\') {
    return true;
  }
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
}

bool LoadCabinetLibrary() {
  if (g_library.module != nullptr) return true;
  for (const wchar_t* location : kLibraryLocations) {
    PathText expanded;
    DWORD needed = ExpandEnvironmentStringsW(location, expanded.data(), DWORD(expanded.capacity()));
    if (needed == 0 || needed > expanded.capacity()) continue;
    std::wstring_view text(expanded.data(), needed - 1);
    if (!IsFullyQualified(text)) continue;
    // Its own dependencies come from its own folder, then System32, never from ours.
    HMODULE module = LoadLibraryExW(expanded.data(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) continue;
    auto create = reinterpret_cast<FdiCreateFn>(reinterpret_cast<void*>(GetProcAddress(module, "FDICreate")));
    auto copy = reinterpret_cast<FdiCopyFn>(reinterpret_cast<void*>(GetProcAddress(module, "FDICopy")));
    auto destroy = reinterpret_cast<FdiDestroyFn>(reinterpret_cast<void*>(GetProcAddress(module, "FDIDestroy")));
    if (create == nullptr || copy == nullptr || destroy == nullptr) {
      FreeLibrary(module);
      return false;
    }
    g_library.module = module;
    g_library.create = create;
    g_library.copy = copy;
    g_library.destroy = destroy;
    (void)g_library.path.Assign(text);
    return true;
  }
  return false;
}

// UTF-16 -> UTF-8 on the process heap; null on failure.
char* ToUtf8(std::wstring_view text) {
  int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return nullptr;
  auto* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, SIZE_T(needed) + 1));
  if (out == nullptr) return nullptr;
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), out,
                          needed, nullptr, nullptr) != needed) {
    HeapFree(GetProcessHeap(), 0, out);
    return nullptr;
  }
  out[needed] = '\0';
  return out;
}

// UTF-8 -> UTF-16 on the process heap; null on failure.
wchar_t* ToUtf16(const char* text) {
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (needed <= 0) return nullptr;
  auto* out = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, SIZE_T(needed) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, needed) != needed) {
    HeapFree(GetProcessHeap(), 0, out);
    return nullptr;
  }
  return out;
}

HANDLE AsHandle(INT_PTR hf) { return reinterpret_cast<HANDLE>(hf); }

void* DIAMONDAPI FdiAlloc(ULONG size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void DIAMONDAPI FdiFree(void* block) { HeapFree(GetProcessHeap(), 0, block); }

INT_PTR DIAMONDAPI FdiOpen(char* path, int flags, int /*mode*/) {
  wchar_t* widePath = ToUtf16(path);
  if (widePath == nullptr) return -1;
  DWORD access = GENERIC_READ;
  if (flags & 2) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & 1) {
    access = GENERIC_WRITE;
  }
  DWORD creation = (flags & 0x100) ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE h = CreateFileW(widePath, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, creation,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  HeapFree(GetProcessHeap(), 0, widePath);
  return reinterpret_cast<INT_PTR>(h);  // INVALID_HANDLE_VALUE is -1
}

UINT DIAMONDAPI FdiRead(INT_PTR hf, void* buffer, UINT count) {
  DWORD done = 0;
  if (!ReadFile(AsHandle(hf), buffer, count, &done, nullptr)) return UINT(-1);
  return done;
}

// A short write (a full disk can give one without an error) is a failure: the cabinet
// library does not write the rest.
UINT DIAMONDAPI FdiWrite(INT_PTR hf, void* buffer, UINT count) {
  DWORD done = 0;
  if (!WriteFile(AsHandle(hf), buffer, count, &done, nullptr) || done != count) return UINT(-1);
  return done;
}

int DIAMONDAPI FdiClose(INT_PTR hf) { return CloseHandle(AsHandle(hf)) ? 0 : -1; }

__LONG32 DIAMONDAPI FdiSeek(INT_PTR hf, __LONG32 distance, int origin) {
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(AsHandle(hf), move, &position, DWORD(origin))) return -1;
  return __LONG32(position.QuadPart);
}

struct ExpansionContext {
  const wchar_t* targetPath = nullptr;
  PathText outputPath;
  HANDLE outputFile = INVALID_HANDLE_VALUE;
  // The uncompressed size the cabinet gives for the file being written.
  LONG declaredSize = 0;
  // The first file was written and closed; FDI still has to end well (see ExpandCabinet).
  bool completed = false;
  // We answered "abort" only because the first file was already done.
  bool abortedAfterFirst = false;

  void CloseOutput() {
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    outputPath.Clear();
  }
};

INT_PTR CopyFileNotification(ExpansionContext& ctx, const FDINOTIFICATION& note) {
  if (ctx.completed) {
    // Some FDI versions do not stop when the close notification answers -1 and offer the
    // next file, which would replace the target. Stop here instead.
    ctx.abortedAfterFirst = true;
    return -1;
  }
  ctx.CloseOutput();
  ctx.declaredSize = note.cb;
  if (!ctx.outputPath.Assign(ctx.targetPath)) return -1;
  HANDLE h = CreateFileW(ctx.outputPath.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ctx.outputPath.Clear();
    return -1;
  }
  ctx.outputFile = h;
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;  // the open output is removed by ExpandCabinet
  }
  return reinterpret_cast<INT_PTR>(duplicate);
}

INT_PTR CloseFileNotification(ExpansionContext& ctx, const FDINOTIFICATION& note) {
  // Some cabinet libraries go on after a failed write and report the file as done: only a
  // file of the declared size counts. Otherwise the output stays open for removal.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(note.hf), &size) || size.QuadPart != ctx.declaredSize) {
    CloseHandle(AsHandle(note.hf));
    return -1;
  }
  FILE_BASIC_INFO info{};
  FILETIME local;
  FILETIME utc;
  if (DosDateTimeToFileTime(note.date, note.time, &local) && LocalFileTimeToFileTime(&local, &utc)) {
    info.CreationTime.LowPart = utc.dwLowDateTime;
    info.CreationTime.HighPart = LONG(utc.dwHighDateTime);
  }
  info.FileAttributes = note.attribs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  (void)SetFileInformationByHandle(AsHandle(note.hf), FileBasicInfo, &info, sizeof info);
  CloseHandle(AsHandle(note.hf));
  ctx.completed = true;
  ctx.abortedAfterFirst = true;
  return -1;
}

INT_PTR DIAMONDAPI Notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION note) {
  auto& ctx = *static_cast<ExpansionContext*>(note->pv);
  switch (type) {
    case fdintCABINET_INFO:
      return 0;
    case fdintPARTIAL_FILE:
      return -1;
    case fdintCOPY_FILE:
      return CopyFileNotification(ctx, *note);
    case fdintCLOSE_FILE_INFO:
      return CloseFileNotification(ctx, *note);
    case fdintNEXT_CABINET:
      return -1;
    case fdintENUMERATE:
      return 0;
  }
  return -1;
}

// Removes the output through its open handle. A read-only attribute set by the close
// notification would refuse the delete disposition, so it is cleared first if needed.
void DiscardOutput(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) return;
  FILE_BASIC_INFO info{};
  info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info)) {
    (void)SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  }
}

}  // namespace

const wchar_t* LoadedCabinetLibraryPath() {
  return g_library.module != nullptr ? g_library.path.c_str() : nullptr;
}

bool ExpandCabinet(const wchar_t* cabinetPath, const wchar_t* targetPath) {
  if (!LoadCabinetLibrary()) return false;

  std::wstring_view cabinet(cabinetPath);
  std::size_t slash = cabinet.rfind(L'\\');
  if (slash == std::wstring_view::npos || slash == 0) return false;
  char* name = ToUtf8(cabinet.substr(slash + 1));
  char* directory = ToUtf8(cabinet.substr(0, slash + 1));
  if (name == nullptr || directory == nullptr) {
    if (name) HeapFree(GetProcessHeap(), 0, name);
    if (directory) HeapFree(GetProcessHeap(), 0, directory);
    return false;
  }

  ERF error{};
  HFDI fdi = g_library.create(FdiAlloc, FdiFree, FdiOpen, FdiRead, FdiWrite, FdiClose, FdiSeek,
                              cpuUNKNOWN, &error);
  if (fdi == nullptr) {
    HeapFree(GetProcessHeap(), 0, name);
    HeapFree(GetProcessHeap(), 0, directory);
    return false;
  }

  ExpansionContext ctx;
  ctx.targetPath = targetPath;
  BOOL copied = g_library.copy(fdi, name, directory, 0, Notify, nullptr, &ctx);
  g_library.destroy(fdi);

  // The close notification alone is not proof of a complete file: some FDI versions send it
  // for a file whose data failed to decode. Count the file only when FDI itself ended well
  // or stopped on our own abort after the first file.
  bool ended_well = copied || (error.erfOper == FDIERROR_USER_ABORT && ctx.abortedAfterFirst);
  bool completed = ctx.completed && ended_well;

  if (ctx.outputFile != INVALID_HANDLE_VALUE) {
    // A file whose data cannot reach the disk is not complete either.
    if (completed && !FlushFileBuffers(ctx.outputFile)) completed = false;
    if (!completed) DiscardOutput(ctx.outputFile);
  }
  ctx.CloseOutput();
  HeapFree(GetProcessHeap(), 0, name);
  HeapFree(GetProcessHeap(), 0, directory);
  return completed;
}

}  // namespace installer
