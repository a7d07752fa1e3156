/*
 * Runs a table of addresses through decideLink and compares the action chosen for each, with the
 * new-window flag as part of the input.
 */
#include "shell/links.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnet::shell {
namespace {

TEST(LinksTest, ShowsThePageHandsMailAndSecureWebLinksRefusesTheRest) {
  struct Case {
    std::string uri;
    bool newWindow;
    LinkAction action;
  };
  const Case cases[] = {
      {"quillnet://app/", false, LinkAction::Show},
      {"quillnet://app/servers", false, LinkAction::Show},
      {"about:blank", false, LinkAction::Show},
      {"mailto:support@quillnet.app", false, LinkAction::Hand},
      {"mailto:support@quillnet.app?subject=Hello%20there", true, LinkAction::Hand},
      {"MAILTO:support@quillnet.app", false, LinkAction::Hand},
      {"https://quillnet.app/help", false, LinkAction::Hand},
      {"https://quillnet.app/help", true, LinkAction::Hand},
      {"HTTPS://quillnet.app", false, LinkAction::Hand},
      // Our page in a new window would be a second window with the bound objects.
      {"quillnet://app/", true, LinkAction::Refuse},
      {"about:blank", true, LinkAction::Refuse},
      {"quillnet://other/", false, LinkAction::Refuse},
      {"http://quillnet.app/", false, LinkAction::Refuse},
      {"file:///etc/passwd", false, LinkAction::Refuse},
      {"javascript:alert(1)", false, LinkAction::Refuse},
      {"data:text/html,hi", false, LinkAction::Refuse},
      {"ftp://quillnet.app/", false, LinkAction::Refuse},
      {"mailto:", false, LinkAction::Refuse},
      {"https://", false, LinkAction::Refuse},
      {"https:///etc/passwd", false, LinkAction::Refuse},
      {"https:quillnet.app", false, LinkAction::Refuse},
      {"mailto:a@b.c\nbcc:x@y.z", false, LinkAction::Refuse},
      {"https://quillnet.app/a b", false, LinkAction::Refuse},
      {std::string("https://quillnet.app/\0x", 23), false, LinkAction::Refuse},
      {"https://quillnet.app/" + std::string(3000, 'a'), false, LinkAction::Refuse},
      {"", false, LinkAction::Refuse},
  };
  for (const Case& c : cases) {
    // The address and flag are printed because the loop's line number alone would not tell which
    // case failed.
    EXPECT_EQ(decideLink(c.uri, c.newWindow), c.action) << c.uri << " new window " << c.newWindow;
  }
}

}  // namespace
}  // namespace quillnet::shell
