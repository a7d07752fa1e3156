// The Windows window's parts that run without a WebView2 runtime, under Wine or Windows.
#include "shell/window_windows.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/links.h"
#include "shell/registry.h"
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

// The message box a thread shows: its text, once it has been answered with OK as a user would;
// "" when none came within `waitMs`.
std::string answerMessageBox(DWORD thread, DWORD waitMs) {
  for (DWORD waited = 0; waited < waitMs; waited += 50) {
    HWND box = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM found) {
          wchar_t name[16] = {};
          GetClassNameW(hwnd, name, 16);
          if (std::wstring_view(name) != L"#32770") return TRUE;
          *reinterpret_cast<HWND*>(found) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&box));
    if (box) {
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xffff, text, 1024);  // the message box's text
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return narrow(text);
    }
    Sleep(50);
  }
  return "";
}

// The whole start without a runtime: the user reads what to install, run() gives the same text
// back (so the program shows no second box), and no window opens.
TEST(RunTest, WithoutTheRuntimeTellsTheUserAndOpensNoWindow) {
  if (auto runtime = webViewRuntime(loaderBesideExecutable())) {
    GTEST_SKIP() << "a WebView2 runtime is installed here: " << *runtime;
  }
  if (!GetEnvironmentVariableW(L"DISPLAY", nullptr, 0)) {
    GTEST_SKIP() << "no display to show the message box on";
  }
  static const AssetFile kFiles[] = {{"index.html", "<p>page</p>"}};
  static const AssetTree kTree{kFiles, 1};
  Registry registry;
  Options o = windowOptions();
  o.assets = &kTree;
  o.bind = &registry;
  ASSERT_FALSE(toldUser());

  std::string shown;
  std::thread user(
      [&shown, thread = GetCurrentThreadId()] { shown = answerMessageBox(thread, 60000); });
  Status ran = run(o);
  user.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), missingRuntimeText());
  EXPECT_EQ(shown, missingRuntimeText());
  EXPECT_TRUE(toldUser());
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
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
