#pragma once

#include <curl/curl.h>

namespace quillnet::http {

// Makes a transfer trust the system's root certificates. On Linux OpenSSL reads the system's
// certificate folder by itself; Windows has no such folder, so the roots come from the system's
// ROOT store there.
void useSystemRoots(CURL* handle);

}  // namespace quillnet::http
