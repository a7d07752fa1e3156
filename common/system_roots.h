#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace quillnet::http {

// Makes a transfer trust the system's root certificates. On Linux OpenSSL reads the system's
// certificate folder by itself; Windows has no such folder, so the roots come from the system's
// ROOT store there.
void useSystemRoots(CURL* handle);

// Adds the system's root certificates to an OpenSSL store: OpenSSL's default paths on Linux, the
// certificates of the current user's and the machine's ROOT stores on Windows. Every TLS client of
// ours that does not go through curl trusts the system through this.
Status addSystemRoots(X509_STORE* store);

}  // namespace quillnet::http
