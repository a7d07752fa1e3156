/*
 * Keeps files to their owner with POSIX modes: the creation mask covers what the process makes
 * later, and a walk over existing paths covers what is already there. The first error ends the
 * walk, and entries handled before it keep their new mode.
 */
#include <sys/stat.h>

#include <system_error>

#include "common/owner_only.h"

namespace quillnet::files {
namespace {

namespace fs = std::filesystem;

Status restrictOne(const fs::path& path, const fs::file_status& status) {
  // Changing the mode through a link would alter its target, which may lie outside the folder.
  if (fs::is_symlink(status)) return {};
  fs::perms mode = fs::is_directory(status) ? fs::perms::owner_all
                                            : (fs::perms::owner_read | fs::perms::owner_write);
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  if (ec) return errorf("restrict {}: {}", path.string(), ec.message());
  return {};
}

}  // namespace

// Clears the group and other bits of the mode asked for at creation: 0666 becomes 0600 and 0777
// becomes 0700.
void createOwnerOnly() { ::umask(077); }

Status restrictToOwner(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  // Comes before the walk, so a folder its owner could not read or search can then be opened.
  if (Status s = restrictOne(path, status); !s.ok()) return s;
  if (!fs::is_directory(status)) return {};
  // The walk keeps its own stack of open folders, so a deep tree costs memory, not recursion.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return errorf("restrict {}: {}", path.string(), ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return errorf("restrict {}: {}", path.string(), ec.message());
    if (Status s = restrictOne(it->path(), it->symlink_status()); !s.ok()) return s;
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // reported here.
  if (ec) return errorf("restrict {}: {}", path.string(), ec.message());
  return {};
}

Status restrictAppFiles(const fs::path& base) {
  for (std::string_view name : kAppPaths) {
    if (Status s = restrictToOwner(base / name); !s.ok()) return s;
  }
  return {};
}

}  // namespace quillnet::files
