// Expansion of the setup program from its cabinet with the system's cabinet library.
#pragma once

namespace installer {

// Produces the first file of the cabinet at `cabinetPath` as `targetPath`, with the
// cabinet's time stamp as creation time and its read-only/hidden/system/archive bits.
// False when nothing complete was produced; a partly written target is removed.
bool ExpandCabinet(const wchar_t* cabinetPath, const wchar_t* targetPath);

// The full path the cabinet library was loaded from, or null before the first load.
const wchar_t* LoadedCabinetLibraryPath();

}  // namespace installer
