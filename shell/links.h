#pragma once

#include <string_view>

namespace quillnet::shell {

enum class LinkAction {
  Show,    // the window shows it: our own page
  Hand,    // the desktop's default handler opens it (mail client, browser)
  Refuse,  // nothing happens
};

// What the window does with an address the page navigates to, or asks a new window for. The
// window shows our page only, since the bound objects are reachable from whatever it shows;
// mail and secure web links go to the desktop, every other address is refused.
LinkAction decideLink(std::string_view uri, bool newWindow);

}  // namespace quillnet::shell
