// A small test runner for the stub's unit tests: they run under Windows or Wine, where the
// native test framework of the project is not built.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace installer::test {

using TestFn = void (*)();
struct Registrar {
  Registrar(const char* name, TestFn fn);
};

// Counts a failed check of the running test and prints where it happened.
void Fail(const char* file, int line, const std::string& what);
std::string Narrow(std::wstring_view text);
// A fresh, empty scratch directory for the running test (ends with a backslash).
std::wstring ScratchDirectory();
// A directory given to the test run through the environment, or "" when unset.
std::wstring EnvDirectory(const wchar_t* name);
// True when the tests run under Wine rather than Windows.
bool RunningOnWine();

}  // namespace installer::test

#define INSTALLER_CONCAT2(a, b) a##b
#define INSTALLER_CONCAT(a, b) INSTALLER_CONCAT2(a, b)
#define TEST_CASE(name)                                                              \
  static void name();                                                                \
  static ::installer::test::Registrar INSTALLER_CONCAT(registrar_, name)(#name, name); \
  static void name()

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) ::installer::test::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

#define CHECK_EQ(a, b)                                                                   \
  do {                                                                                   \
    if (!((a) == (b))) ::installer::test::Fail(__FILE__, __LINE__, "CHECK_EQ(" #a ", " #b ")"); \
  } while (0)

#define CHECK_WEQ(a, b)                                                                    \
  do {                                                                                     \
    const std::wstring check_a_{std::wstring_view(a)}, check_b_{std::wstring_view(b)};                                      \
    if (check_a_ != check_b_)                                                              \
      ::installer::test::Fail(__FILE__, __LINE__,                                          \
                              "\"" + ::installer::test::Narrow(check_a_) + "\" != \"" +    \
                                  ::installer::test::Narrow(check_b_) + "\"");             \
  } while (0)
