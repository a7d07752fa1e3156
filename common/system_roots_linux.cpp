#include <openssl/err.h>

#include "common/system_roots.h"

namespace quillnet::http {

// OpenSSL's default verify paths are the system's certificate folder: nothing to add.
void useSystemRoots(CURL*) {}

Status addSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Error("system roots: cannot read the default certificate paths");
  }
  return {};
}

}  // namespace quillnet::http
