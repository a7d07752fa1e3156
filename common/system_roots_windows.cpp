#include <windows.h>

#include "common/system_roots.h"
// <wincrypt.h> after <windows.h>, which it needs.
#include <openssl/err.h>
#include <wincrypt.h>

namespace quillnet::http {

// curl fills OpenSSL's store from the Windows ROOT store; an extra bundle is added on top.
void useSystemRoots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

// "ROOT" opened through CertOpenSystemStore is the current user's view, which includes the
// machine's roots.
Status addSystemRoots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return errorf("system roots: cannot open the ROOT store (error {})", GetLastError());
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot read is one it could never trust
    // A root already in the store (both views list it) is not an error.
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  ERR_clear_error();
  CertCloseStore(roots, 0);
  return {};
}

}  // namespace quillnet::http
