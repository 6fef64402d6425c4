// The Windows build links GnuTLS statically, but gnutls.h declares its data symbols
// (gnutls_free among them) as imported from a DLL on every Windows build, so the compiler
// reaches them through an __imp_ pointer that only a DLL import library would define. This
// file defines that pointer for each data symbol the engine uses. It includes no GnuTLS
// header, whose declarations would clash.
#ifdef _WIN32

extern "C" {
extern void (*gnutls_free)(void*);
void (**__imp_gnutls_free)(void*) = &gnutls_free;
}

#endif  // _WIN32
