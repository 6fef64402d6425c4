// Entry point of the windowless installer stub: the run's result is the process exit code.
#include <windows.h>

#include "stub.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  return static_cast<int>(installer::RunStub());
}
