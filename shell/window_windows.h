#pragma once

// The Windows window's parts that the app's entry and the tests reach: the missing-runtime check,
// the window itself, the one-instance rule and the app's folder.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/shell.h"

namespace quillnet::shell::win {

// A second start finds the running window by its class.
inline constexpr wchar_t kWindowClass[] = L"QuillnetWindow";

// The web view's loader, shipped beside the executable.
inline constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

// What the user reads when the WebView2 runtime is missing: what to install and where.
std::string missingRuntimeText();

// True once run() has shown the user why the window could not open (a message box).
bool toldUser();

// The installed WebView2 runtime's version, asked through the loader at `loader`. Errors: the
// loader's absence (naming the file), or missingRuntimeText().
Result<std::string> webViewRuntime(const std::filesystem::path& loader);

// The loader beside the running executable.
std::filesystem::path loaderBesideExecutable();

// The address the page is served at, and the same address in the form the link rules know
// ("quillnet://app/..."); other addresses are returned as they are.
inline constexpr std::string_view kPageOrigin = "https://quillnet.example/";
std::string linkAddress(std::string_view uri);

// Registers the window class and creates the main window, not yet shown: the title, the client
// area of options.width x options.height at the system's scale, fixed unless resizable, the
// background colour. `state` is passed to the window procedure's creation message.
Result<HWND> createMainWindow(const Options& options, void* state = nullptr);

// Holds the one-instance mutex for the life of the process.
class SingleInstance {
 public:
  // first() when this process is the first; otherwise the running window is brought forward,
  // waiting up to `waitMs` for it to appear.
  static Result<SingleInstance> claim(const wchar_t* name = L"Local\\Quillnet.SingleInstance",
                                      DWORD waitMs = 5000);

  SingleInstance(SingleInstance&& other) noexcept : mutex_(other.mutex_), first_(other.first_) {
    other.mutex_ = nullptr;
  }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  bool first() const { return first_; }

 private:
  SingleInstance(HANDLE mutex, bool first) : mutex_(mutex), first_(first) {}
  HANDLE mutex_;
  bool first_;
};

// Brings the running instance's window to the front (restored when minimised); false when there
// is none within `waitMs`.
bool bringForward(DWORD waitMs);

// Makes the app's folder (%LOCALAPPDATA%\Quillnet) the working folder, creating it, whatever
// folder the process was started in.
Result<std::filesystem::path> enterAppFolder();

}  // namespace quillnet::shell::win
