#include "common/system_roots.h"

namespace quillnet::http {

// curl fills OpenSSL's store from the Windows ROOT store; an extra bundle is added on top.
void useSystemRoots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace quillnet::http
