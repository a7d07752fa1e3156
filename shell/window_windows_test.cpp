// The Windows window's parts that run without a WebView2 runtime, under Wine or Windows.
#include "shell/window_windows.h"

#include <gtest/gtest.h>

#include "shell/links.h"
#include "shell/win32.h"

namespace quillnet::shell::win {
namespace {

TEST(WebViewRuntimeTest, MissingLoaderIsNamed) {
  auto missing = webViewRuntime(std::filesystem::temp_directory_path() / "no-such" / kLoaderName);
  ASSERT_FALSE(missing);
  const std::string& text = missing.error().message();
  EXPECT_EQ(text.rfind("WebView2Loader.dll is missing beside Quillnet (", 0), 0u) << text;
  EXPECT_NE(text.find("); install Quillnet again"), std::string::npos) << text;
}

// The build puts the SDK's loader beside this test, as the installer does beside the app. Wine
// has no WebView2 runtime: the real loader looks for one and finds none.
TEST(WebViewRuntimeTest, MissingRuntimeSaysWhatToInstall) {
  auto runtime = webViewRuntime(loaderBesideExecutable());
  if (runtime) GTEST_SKIP() << "a WebView2 runtime is installed here: " << *runtime;
  EXPECT_EQ(runtime.error().message(), missingRuntimeText());
  EXPECT_EQ(missingRuntimeText(),
            "Quillnet needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
            "computer.\n\nInstall the Evergreen WebView2 Runtime from "
            "https://developer.microsoft.com/microsoft-edge/webview2/ (or through Windows "
            "Update), then start Quillnet again.");
}

TEST(PageAddressTest, OurPageIsShownEverythingElseFollowsTheLinkRules) {
  struct Case {
    const char* uri;
    bool newWindow;
    LinkAction action;
  };
  const Case cases[] = {
      {"https://quillnet.example/", false, LinkAction::Show},
      {"https://quillnet.example/settings?x=1", false, LinkAction::Show},
      // The page never opens a second window of itself; the link rules hand it nowhere.
      {"https://quillnet.example/", true, LinkAction::Refuse},
      {"https://quillnet.example.evil.test/", false, LinkAction::Hand},
      {"https://quillnet.exampl/", false, LinkAction::Hand},
      {"http://quillnet.example/", false, LinkAction::Refuse},
      {"mailto:help@example.com", true, LinkAction::Hand},
      {"file:///C:/Windows/win.ini", false, LinkAction::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decideLink(linkAddress(c.uri), c.newWindow), c.action);
  }
}

Options windowOptions() {
  Options o;
  o.title = "Quillnet";
  o.width = 400;
  o.height = 635;
  o.resizable = false;
  o.background = {255, 255, 255, 255};
  return o;
}

// Wine opens windows only on an X display; CMake runs this test under xvfb-run.
#define ASSERT_WINDOW(hwnd)                                                           \
  do {                                                                                \
    if (!(hwnd) && !GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) {                \
      GTEST_SKIP() << "no display to open a window on: " << (hwnd).error().message(); \
    }                                                                                 \
    ASSERT_TRUE(hwnd) << (hwnd).error().message();                                    \
  } while (false)

TEST(MainWindowTest, IsTheFixedWhiteQuillnetWindow) {
  auto hwnd = createMainWindow(windowOptions());
  ASSERT_WINDOW(hwnd);

  wchar_t title[64] = {};
  GetWindowTextW(*hwnd, title, 64);
  EXPECT_EQ(narrow(title), "Quillnet");
  RECT client;
  ASSERT_TRUE(GetClientRect(*hwnd, &client));
  int dpi = static_cast<int>(GetDpiForSystem());
  EXPECT_EQ(client.right - client.left, MulDiv(400, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(635, dpi, 96));
  auto style = static_cast<DWORD>(GetWindowLongPtrW(*hwnd, GWL_STYLE));
  EXPECT_FALSE(style & WS_THICKFRAME) << "resizable";
  EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "maximisable";
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(*hwnd, GCLP_HBRBACKGROUND));
  LOGBRUSH colour{};
  ASSERT_EQ(GetObjectW(brush, sizeof colour, &colour), static_cast<int>(sizeof colour));
  EXPECT_EQ(colour.lbColor, RGB(255, 255, 255));
  EXPECT_FALSE(IsWindowVisible(*hwnd));

  // A second start finds this window and brings it forward, shown.
  EXPECT_TRUE(bringForward(0));
  EXPECT_TRUE(IsWindowVisible(*hwnd));
  EXPECT_TRUE(DestroyWindow(*hwnd));
  EXPECT_FALSE(bringForward(0));
}

TEST(MainWindowTest, ResizableWhenAsked) {
  Options o = windowOptions();
  o.resizable = true;
  auto hwnd = createMainWindow(o);
  ASSERT_WINDOW(hwnd);
  auto style = static_cast<DWORD>(GetWindowLongPtrW(*hwnd, GWL_STYLE));
  EXPECT_TRUE(style & WS_THICKFRAME);
  DestroyWindow(*hwnd);
}

TEST(SingleInstanceTest, OnlyTheFirstClaimIsFirst) {
  const wchar_t* name = L"Local\\Quillnet.SingleInstance.Test";
  auto first = SingleInstance::claim(name);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->first());
  {
    auto second = SingleInstance::claim(name, 0);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first());
  }
  // Once the first instance has ended, the next start is first again.
  { SingleInstance ended = std::move(*first); }
  auto next = SingleInstance::claim(name);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->first());
}

TEST(AppFolderTest, TheAppWorksInItsLocalApplicationDataFolder) {
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  auto folder = enterAppFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_TRUE(std::filesystem::equivalent(*folder, std::filesystem::path(local) / "Quillnet"));
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), *folder));
  EXPECT_EQ(dataDirectory(Options{}), narrow((*folder / L"WebView2").wstring()));
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace quillnet::shell::win
