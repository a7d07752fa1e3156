#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillnet::shell {

// One embedded page file; `path` is relative to the page root ("index.html", "assets/x.js").
struct AssetFile {
  std::string_view path;
  std::string_view data;
};

// A read-only file tree built into the program, sorted by path. Static storage: it lives as long
// as the process.
struct AssetTree {
  const AssetFile* files = nullptr;
  std::size_t count = 0;

  const AssetFile* find(std::string_view path) const;
};

// What the shell answers for one request path.
struct ServedAsset {
  std::string_view data;
  std::string_view mime;
};

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mimeType(std::string_view path);

// Serves a request path ("/settings", "/assets/index.js?x"): the file itself, or "index.html"
// for a document path without a file extension (the page routes by path). Missing files with an
// extension give nothing (a 404).
std::optional<ServedAsset> resolveAsset(const AssetTree& tree, std::string_view requestPath);

}  // namespace quillnet::shell
