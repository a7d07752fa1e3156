/*
 * Turns a request path into the bytes and content type of an embedded file. resolveAsset cuts the
 * query, decodes percent escapes, strips leading slashes and searches the sorted tree, then picks
 * the page or no result when nothing matches. The views it returns point into the tree's data and
 * at string literals, so they outlast the local path string.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quillnet::shell {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is: "d%65" becomes "de", while "%6" and "%zz"
// pass unchanged.
std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

const AssetFile* AssetTree::find(std::string_view path) const {
  const AssetFile* end = files + count;
  // Binary search, so the files must be in ascending byte order of path. It yields the first entry
  // not less than `path`, which still has to be compared for equality.
  const AssetFile* it = std::lower_bound(
      files, end, path, [](const AssetFile& f, std::string_view p) { return f.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

std::string_view mimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // Suffixes include the dot, so "a.mjs" does not match ".js". Case counts: "A.PNG" gets the
  // fallback type.
  for (const auto& [ext, mime] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return mime;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> resolveAsset(const AssetTree& tree, std::string_view requestPath) {
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  std::string_view raw = requestPath.substr(0, requestPath.find_first_of("?#"));
  std::string path = percentDecode(raw);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (const AssetFile* file = tree.find(path)) return ServedAsset{file->data, mimeType(path)};
  std::string_view last = path;
  // Only the last segment decides: "/v1.2/settings" still gets the page, since "settings" has no
  // dot.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.find('.') != std::string_view::npos) return std::nullopt;
  const AssetFile* index = tree.find("index.html");
  if (!index) return std::nullopt;
  return ServedAsset{index->data, mimeType("index.html")};
}

}  // namespace quillnet::shell
