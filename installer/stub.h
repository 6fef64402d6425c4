// The installer stub's run: configuration, work directory, payload, setup launch, cleanup.
#pragma once

#include <windows.h>

#include "fixed_text.h"

namespace installer {

// Process exit codes of the stub (the started setup program's own code passes through).
enum ResultCode : DWORD {
  kSuccess = 0,
  kArgumentsUnsplittable = 101,
  kCommandLineTooLong = 105,
  kWaitFailed = 107,
  kPathTooLong = 108,
  kNoWorkDirectory = 109,
  kPreviousSetupUnreadable = 110,
  kPreviousVersionMismatch = 111,
  kArchiveUnusable = 112,
  kExpansionFailed = 115,
  kSetupUnusable = 116,
  kSecurityUnbuildable = 117,
  kCleanupRun = 118,
  kPreviousSetupFileNotFound = 119,
  kPreviousSetupPathNotFound = 120,
  kPreviousSetupStartFailed = 121,
  kSetupFileNotFound = 122,
  kSetupPathNotFound = 123,
  kSetupStartFailed = 124,
};

struct StubOptions {
  LPWSTR* arguments = nullptr;  // from the system's splitter; released with LocalFree
  int argumentCount = 0;
  const wchar_t* commandLine = nullptr;
  bool isSystemLevel = false;
  bool isCleanupRun = false;
  bool deleteTemporaryFiles = true;
  const wchar_t* previousVersion = nullptr;  // points into the loaded image, or null
};

// One payload resource found in the image.
struct ResourceSlot {
  PathText name;
  const void* data = nullptr;
  DWORD size = 0;  // 0: not found
};

DWORD RunStub();

bool FindStubDirectory(PathText& path);
DWORD MakeWorkDirectory(const PathText& stubDirectory, PathText& path);
// On success `descriptor` is null (default security) or a descriptor to LocalFree.
bool BuildWorkDirectorySecurity(const wchar_t* directory, PSECURITY_DESCRIPTOR& descriptor);
DWORD UnpackPayload(const StubOptions& options, const PathText& baseDirectory,
                    PathText& archivePath, PathText& setupPath);
// On failure GetLastError() holds the system error of the failed step.
bool SaveResourceAsFile(const ResourceSlot& slot, const wchar_t* path);
bool RemoveWithRetries(const wchar_t* path);
DWORD StartProgramAndWait(const wchar_t* program, CommandLineText& commandLine,
                          DWORD fileNotFoundCode, DWORD pathNotFoundCode, DWORD otherCode);

}  // namespace installer
