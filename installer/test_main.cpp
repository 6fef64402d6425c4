/*
 * Runs the tests declared through test_support.h: each TEST_CASE's Registrar adds its function to
 * the registry during static initialization, and wmain runs them in that order, keeping only those
 * whose name contains argv[1] when one is given. Failed checks go through Fail, which bumps
 * g_failures; wmain compares that count before and after each test to report it. Each run gets a
 * scratch root named after the process id, and ScratchDirectory hands out numbered subdirectories
 * below it.
 */
#include <windows.h>

#include <vector>

#include "test_support.h"

namespace installer::test {
namespace {

struct Entry {
  const char* name;
  TestFn fn;
};
// A function-local static, so registrars in any translation unit can add tests before wmain runs,
// whatever the order of static initialization.
std::vector<Entry>& Registry() {
  static std::vector<Entry> tests;
  return tests;
}
int g_failures = 0;
const char* g_current = "";
std::wstring g_scratchRoot;
int g_scratchCount = 0;

}  // namespace

Registrar::Registrar(const char* name, TestFn fn) { Registry().push_back({name, fn}); }

void Fail(const char* file, int line, const std::string& what) {
  ++g_failures;
  std::printf("  FAILED %s at %s:%d: %s\n", g_current, file, line, what.c_str());
  std::fflush(stdout);
}

// First call measures the UTF-8 length, second converts; empty or unconvertible text gives "".
std::string Narrow(std::wstring_view text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring EnvDirectory(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  // Zero means unset or empty; 1024 or more means the value did not fit the buffer, and both are
  // treated as unset.
  if (n == 0 || n >= 1024) return L"";
  std::wstring dir(buffer, n);
  if (dir.back() != L'\\') dir += L'\\';
  return dir;
}

bool RunningOnWine() {
  // ntdll exports wine_get_version only under Wine.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring ScratchDirectory() {
  std::wstring dir = g_scratchRoot + L"t" + std::to_wstring(++g_scratchCount) + L"\\";
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

}  // namespace installer::test

// Runs every test, or those whose name contains argv[1]. Scratch files go below
// %INSTALLER_TEST_SCRATCH% (or the temporary directory).
int wmain(int argc, wchar_t** argv) {
  using namespace installer::test;
  std::wstring root = EnvDirectory(L"INSTALLER_TEST_SCRATCH");
  if (root.empty()) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root = temp;
  }
  g_scratchRoot = root + L"unit" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  CreateDirectoryW(g_scratchRoot.c_str(), nullptr);

  std::string filter = argc > 1 ? Narrow(argv[1]) : "";
  int run = 0;
  int failedTests = 0;
  for (const Entry& test : Registry()) {
    if (!filter.empty() && std::string_view(test.name).find(filter) == std::string_view::npos) continue;
    g_current = test.name;
    int before = g_failures;
    test.fn();
    ++run;
    if (g_failures != before) ++failedTests;
    std::printf("%s %s\n", g_failures == before ? "ok  " : "FAIL", test.name);
    std::fflush(stdout);
  }
  std::printf("installer_test: %d tests, %d failed\n", run, failedTests);
  return failedTests == 0 && run > 0 ? 0 : 1;
}
