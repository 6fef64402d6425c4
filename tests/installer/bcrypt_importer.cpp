// Imports BCryptGenRandom statically: the control that shows a planted "bcrypt.dll" next to
// a program is loaded when the program imports it.
#include <windows.h>

#include <bcrypt.h>

int wmain() {
  unsigned char b[4];
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : 1;
}
