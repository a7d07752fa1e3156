#pragma once

// The WebView2 half of the Windows window that needs no runtime to check: serving the page and
// taking calls from it.

#include <windows.h>
// After windows.h, which it needs.
#include <WebView2.h>

#include <optional>
#include <string>

#include "shell/assets.h"

namespace quillnet::shell::win {

// Answers a request for the page's address from the embedded files: the file with its type, or a
// 404 for a missing one. Requests for other addresses are left to the web view.
HRESULT serveAsset(const AssetTree& assets, ICoreWebView2Environment* environment,
                   ICoreWebView2WebResourceRequestedEventArgs* args);

// The call text of a web message, when our page sent it; nothing for any other sender.
std::optional<std::string> pageMessage(ICoreWebView2WebMessageReceivedEventArgs* args);

}  // namespace quillnet::shell::win
