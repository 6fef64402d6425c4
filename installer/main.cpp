// Entry point of the windowless installer stub: the run's result is the process exit code.
#include <windows.h>

#include "stub.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  // Libraries loaded from now on come from System32 only, never from the folder the stub was
  // started from (typically a downloads folder). The stub imports only known DLLs.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return static_cast<int>(installer::RunStub());
}
