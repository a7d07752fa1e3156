#include "common/system_roots.h"

namespace quillnet::http {

// OpenSSL's default verify paths are the system's certificate folder: nothing to add.
void useSystemRoots(CURL*) {}

}  // namespace quillnet::http
