#include "tunnel/lockdown.h"

namespace quillnet::tunnel {

// The Windows block (filters of the filtering platform in a session that ends with the process)
// is not written yet; a connection that asks for lockdown is refused rather than left open.
Result<std::unique_ptr<Lockdown>> beginLockdown(const LockdownPlan&) {
  return Error("lockdown: not available in this build");
}

}  // namespace quillnet::tunnel
