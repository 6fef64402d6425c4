// The Windows ROOT system store as OpenSSL trust anchors.
#ifdef _WIN32

// wincrypt.h defines names that clash with OpenSSL's; OpenSSL's headers undo them when they
// come second, so the system headers go first.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace net {

int addWindowsRootStore(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return 0;
  int added = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(sys, c)) != nullptr;) {
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;  // a certificate OpenSSL cannot parse cannot anchor a chain either
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  return added;
}

}  // namespace net

#endif  // _WIN32
