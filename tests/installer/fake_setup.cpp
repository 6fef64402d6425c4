// Test helper for the installer stub, built with mingw at test time. One program, three uses:
//
//  * as setup.exe (or as the previously installed setup program): appends what it was given
//    to %FAKE_SETUP_LOG% and exits with %FAKE_SETUP_EXIT% (or %FAKE_UPDATE_EXIT% when asked to
//    build a new setup program, which it then does by copying itself unless
//    %FAKE_UPDATE_NO_OUTPUT% is set). %FAKE_SETUP_HOLD%=NAME:MS makes it start %FAKE_HOLDER%
//    to keep NAME in its own directory open (without delete sharing) for MS milliseconds.
//  * "--hold PATH MS": the holder itself.
//  * "--run": starts %RUN_PROGRAM% with the exact command line %RUN_CMDLINE%, waits, and
//    prints "exit=<code>" with the full 32-bit exit code (a shell sees only 8 bits).
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return (n == 0 || n >= 4096) ? std::wstring() : std::wstring(buffer, n);
}

DWORD EnvNumber(const wchar_t* name, DWORD fallback) {
  std::wstring v = Env(name);
  return v.empty() ? fallback : DWORD(std::wcstoul(v.c_str(), nullptr, 10));
}

std::string Utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring full(path, n);
  return full.substr(0, full.rfind(L'\\') + 1);
}

// The value of --NAME="VALUE" in the command line, or "".
std::wstring QuotedOption(const std::wstring& line, const std::wstring& name) {
  std::wstring key = L"--" + name + L"=\"";
  std::size_t at = line.find(key);
  if (at == std::wstring::npos) return L"";
  std::size_t start = at + key.size();
  std::size_t end = line.find(L'"', start);
  return end == std::wstring::npos ? L"" : line.substr(start, end - start);
}

// Size and FNV-1a hash of a file, as "size:hash", or "absent".
std::string Describe(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "absent";
  unsigned long long size = 0;
  unsigned hash = 2166136261u;
  unsigned char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 16777619u;
    size += got;
  }
  CloseHandle(h);
  char text[64];
  std::snprintf(text, sizeof text, "%llu:%08x", size, hash);
  return text;
}

std::string ListDirectory(const std::wstring& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") names.push_back(Utf8(name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

void AppendLog(const std::string& text) {
  std::wstring path = Env(L"FAKE_SETUP_LOG");
  if (path.empty()) return;
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(h);
}

int Hold(const std::wstring& path, DWORD ms) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\fake_setup_hold_ready");
  if (ready) {
    SetEvent(ready);
    CloseHandle(ready);
  }
  if (h == INVALID_HANDLE_VALUE) return 1;
  Sleep(ms);
  CloseHandle(h);
  return 0;
}

void StartHolder(const std::wstring& request) {
  std::size_t colon = request.rfind(L':');
  std::wstring holder = Env(L"FAKE_HOLDER");
  if (colon == std::wstring::npos || holder.empty()) return;
  std::wstring line = L"\"" + holder + L"\" --hold \"" + OwnDirectory() + request.substr(0, colon) +
                      L"\" " + request.substr(colon + 1);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\fake_setup_hold_ready");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(ready, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(ready);
}

int Run() {
  std::wstring program = Env(L"RUN_PROGRAM");
  std::wstring line = Env(L"RUN_CMDLINE");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("start-error=%lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("exit=%lu\n", code);
  std::fflush(stdout);
  return 0;
}

int Setup() {
  std::wstring line = GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  std::wstring dir = OwnDirectory();
  bool update = line.find(L"--update-setup-exe=") != std::wstring::npos;

  std::string record = std::string("role=") + (update ? "update" : "setup") + "\n";
  record += "program=" + Utf8(dir) + "\n";
  record += "cmd=" + Utf8(line) + "\n";
  char flags[64];
  std::snprintf(flags, sizeof flags, "startup=0x%lx/%u\n", si.dwFlags, unsigned(si.wShowWindow));
  record += flags;
  record += "files=" + ListDirectory(dir) + "\n";
  if (update) {
    record += "patch=" + Describe(QuotedOption(line, L"update-setup-exe")) + "\n";
  } else {
    record += "archive=" + Describe(QuotedOption(line, L"install-archive")) + "\n";
  }
  AppendLog(record);

  if (update) {
    DWORD code = EnvNumber(L"FAKE_UPDATE_EXIT", 0);
    if (code == 0 && Env(L"FAKE_UPDATE_NO_OUTPUT").empty()) {
      wchar_t self[MAX_PATH];
      GetModuleFileNameW(nullptr, self, MAX_PATH);
      CopyFileW(self, QuotedOption(line, L"new-setup-exe").c_str(), FALSE);
    }
    return int(code);
  }
  std::wstring hold = Env(L"FAKE_SETUP_HOLD");
  if (!hold.empty()) StartHolder(hold);
  return int(EnvNumber(L"FAKE_SETUP_EXIT", 0));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && std::wstring(argv[1]) == L"--hold") return Hold(argv[2], DWORD(std::wcstoul(argv[3], nullptr, 10)));
  if (argc >= 2 && std::wstring(argv[1]) == L"--run") return Run();
  return Setup();
}
