#pragma once

// Files and folders that only the user running the app may read: the catalogue with its sealed
// server documents, the engine's working files, WARP identities and logs. One seam: POSIX modes
// here, an access list for the current user alone on Windows.

#include <array>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace quillnet::files {

// What the app keeps in its current directory. The directory itself is never touched: the app may
// be started anywhere.
inline constexpr std::array<std::string_view, 7> kAppPaths = {
    "qn.db",   "qn.db-wal",    "qn.db-shm",     "qn.db-journal",
    "Working", "warp-primary", "warp-secondary"};

// From now on every file and folder the process creates is its owner's alone (POSIX: 0600 files,
// 0700 folders, through the creation mask). Call once at start, before other threads run.
void createOwnerOnly();

// Restricts `path` and, for a folder, everything below it to the owner (0600 files, 0700
// folders); symbolic links are left alone and a missing path is fine. Errors: "restrict <path>:
// <cause>".
Status restrictToOwner(const std::filesystem::path& path);

// restrictToOwner for each of kAppPaths under `base`, so an install made before this rule is
// tightened at start.
Status restrictAppFiles(const std::filesystem::path& base);

}  // namespace quillnet::files
