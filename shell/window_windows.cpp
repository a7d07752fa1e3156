// The Windows transport: a Win32 window holding a WebView2 view that is served the embedded page
// at an address of its own and talks to the bound objects through web messages.
#include "shell/window_windows.h"

#include <fmt/format.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/bridge.h"
#include "shell/links.h"
#include "shell/page_host_script.h"
#include "shell/secrets.h"
#include "shell/webview_windows.h"
#include "shell/win32.h"
#include "shell/window_run.h"

namespace quillnet::shell {
namespace win {
namespace {

// Carries no data; it only tells windowProc that the job queue has something in it.
constexpr UINT kRunPosted = WM_APP + 1;
// The runtime's own page; shown, or linked, when it is missing.
constexpr const char* kRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

using GetVersionFn = decltype(&GetAvailableCoreWebView2BrowserVersionString);
using CreateEnvironmentFn = decltype(&CreateCoreWebView2EnvironmentWithOptions);

// A COM callback that runs a function. It starts with no reference: the web view takes the ones
// it needs, and the last one it drops deletes it.
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Answers for IUnknown and the one interface it was built for. The caller receives a counted
    // reference, as COM requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because refs_ no longer exists after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID iid_;
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{0};
};

// Owns one COM reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  // Takes over the reference that p already carries and adds none. A pointer that is merely
  // borrowed, such as a callback's argument, needs an AddRef first, as in onController and
  // onEnvironment.
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  // For out parameters: the old reference is dropped, and the one the callee stores becomes this
  // object's own.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A string the web view allocated.
std::string takeString(LPWSTR text) {
  // Null gives an empty text, so a getter that failed and left its pointer null needs no separate
  // check.
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// State shared between the window's thread and the call and event threads. Jobs are queued for
// the window only while `open` is true.
struct Window {
  const Options* options = nullptr;
  EventHub* hub = nullptr;
  Dispatcher* dispatcher = nullptr;
  // Null until createMainWindow has returned and again after WM_DESTROY, so code that closes or
  // shows the window tests it first.
  HWND hwnd = nullptr;
  // Looked up by name in the loader; null when the loader has no such export.
  CreateEnvironmentFn createEnvironment = nullptr;
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> view;
  // Remains a success unless fail stores an error, which run returns after the loop.
  Status failed;

  std::mutex mu;  // guards open and jobs
  bool open = true;
  std::deque<std::function<void()>> jobs;
};

// Runs `job` on the window's thread; safe from any thread, never waits.
void post(Window* w, std::function<void()> job) {
  std::lock_guard lock(w->mu);
  if (!w->open) return;
  w->jobs.push_back(std::move(job));
  // Only the job that finds the queue empty sends a message. Three jobs posted in a row give sizes
  // 1, 2 and 3 but a single kRunPosted, and runPosted takes all three.
  if (w->jobs.size() == 1) PostMessageW(w->hwnd, kRunPosted, 0, 0);
}

void runPosted(Window* w) {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(w->mu);
    // Swapped out under the lock and run without it, because a job may itself call post, which
    // takes the same mutex. The queue is empty again, so the next post sends a new message.
    jobs.swap(w->jobs);
  }
  for (auto& job : jobs) job();
}

void postToPage(Window* w, std::string message) {
  post(w, [w, message = std::move(message)] {
    // Checked when the job runs, not when it is queued: without a view, as before onController has
    // finished, the message is dropped. It must be JSON.
    if (w->view) w->view->PostWebMessageAsJson(widen(message).c_str());
  });
}

bool isPageUri(std::string_view uri) { return uri.substr(0, kPageOrigin.size()) == kPageOrigin; }

std::string currentUri(Window* w) {
  LPWSTR source = nullptr;
  // No view or no address gives an empty text, which isPageUri treats as foreign.
  if (!w->view || FAILED(w->view->get_Source(&source))) return {};
  return takeString(source);
}

void openElsewhere(Window* w, const std::string& uri) {
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; lower ones are error codes.
  if (result <= 32) {
    shellLog(w->options->logLevel, LogLevel::Error,
             fmt::format("no handler opened the link (error {})", result));
  }
}

// What the view does with `uri`: true lets it show the address.
bool allowNavigation(Window* w, const std::string& uri, bool newWindow) {
  LinkAction action = decideLink(linkAddress(uri), newWindow);
  if (action == LinkAction::Show) return true;
  // Only our own page may send the user elsewhere.
  if (action == LinkAction::Hand && isPageUri(currentUri(w))) {
    openElsewhere(w, uri);
  } else {
    shellLog(w->options->logLevel, LogLevel::Error, "refused to leave the page");
  }
  return false;
}

std::atomic<bool> gToldUser{false};

void tellUser(const Options& o, const std::string& text) {
  // Set before the box opens, since MessageBoxW does not return until the user has closed it.
  gToldUser = true;
  MessageBoxW(nullptr, widen(text).c_str(), widen(o.title).c_str(), MB_OK | MB_ICONERROR);
}

void fail(Window* w, Error error) {
  w->failed = std::move(error);
  // DestroyWindow runs WM_DESTROY before it returns, and that posts the quit message. The loop in
  // run then ends and the stored error is reported there.
  if (w->hwnd) DestroyWindow(w->hwnd);
}

void resizeView(Window* w) {
  RECT bounds;
  GetClientRect(w->hwnd, &bounds);
  // WM_SIZE can arrive before there is a controller; onController therefore calls this once itself
  // to give the view its first bounds.
  if (w->controller) w->controller->put_Bounds(bounds);
}

// Last step of the start: keeps the controller and its view, applies the settings, adds the
// handlers and opens the page. Failures go through fail and still return S_OK. onEnvironment also
// calls it directly, with a null controller, when creation could not even begin.
HRESULT onController(Window* w, HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    fail(w, errorf("cannot open the web view: {}", systemMessage(static_cast<DWORD>(result))));
    return S_OK;
  }
  // The argument is borrowed for the length of the callback, and reset takes over a reference
  // without adding one.
  controller->AddRef();
  w->controller.reset(controller);
  w->controller->get_CoreWebView2(w->view.put());
  const Options& o = *w->options;

  Ref<ICoreWebView2Controller2> controller2;
  // A runtime without this newer interface keeps its default background, and the start goes on.
  if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                           reinterpret_cast<void**>(controller2.put())))) {
    controller2->put_DefaultBackgroundColor(
        COREWEBVIEW2_COLOR{o.background.a, o.background.r, o.background.g, o.background.b});
  }
  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(w->view->get_Settings(settings.put()))) {
    settings->put_IsStatusBarEnabled(FALSE);
    // The page is laid out for the fixed window.
    settings->put_IsZoomControlEnabled(FALSE);
    // Context menus and developer tools are on at every log level but Error.
    settings->put_AreDefaultContextMenusEnabled(o.logLevel != LogLevel::Error);
    settings->put_AreDevToolsEnabled(o.logLevel != LogLevel::Error);
  }
  resizeView(w);

  // Each registration overwrites the same token. That is enough because no handler is removed
  // singly; they last as long as the view.
  EventRegistrationToken token;
  w->view->AddScriptToExecuteOnDocumentCreated(widen(kPageHostScript).c_str(), nullptr);
  // WebView2 raises WebResourceRequested only for addresses that match a filter. The star covers
  // every path below the page's origin.
  w->view->AddWebResourceRequestedFilter(widen(std::string(kPageOrigin) + "*").c_str(),
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  w->view->add_WebResourceRequested(
      new Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebResourceRequestedEventArgs*>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [w](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            // The handlers hold w as a plain pointer, which is good while run is active: it
            // releases the view before its Window goes.
            return serveAsset(*w->options->assets, w->environment.get(), args);
          }),
      &token);
  w->view->add_WebMessageReceived(
      new Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebMessageReceivedEventArgs*>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [w](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            std::optional<std::string> message = pageMessage(args);
            if (!message) {
              shellLog(w->options->logLevel, LogLevel::Error, "refused a call from a foreign page");
              return S_OK;
            }
            // The reply may be made on another thread, while the view may be used only on the
            // window's, so it travels through the job queue.
            w->dispatcher->dispatch(*message,
                                    [w](std::string reply) { postToPage(w, std::move(reply)); });
            return S_OK;
          }),
      &token);
  w->view->add_NavigationStarting(
      new Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                   ICoreWebView2NavigationStartingEventArgs*>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [w](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            // Without put_Cancel the navigation simply goes on, so only a refusal needs an action.
            if (!allowNavigation(w, takeString(uri), false)) args->put_Cancel(TRUE);
            return S_OK;
          }),
      &token);
  w->view->add_NewWindowRequested(
      new Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2NewWindowRequestedEventArgs*>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [w](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            // The app has one window: what asks for another is handed on or refused.
            allowNavigation(w, takeString(uri), true);
            // Set whatever allowNavigation answered; otherwise WebView2 would open a popup window
            // of its own.
            args->put_Handled(TRUE);
            return S_OK;
          }),
      &token);
  w->view->add_NavigationCompleted(
      new Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                   ICoreWebView2NavigationCompletedEventArgs*>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [w](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL ok = FALSE;
            args->get_IsSuccess(&ok);
            // A failed load does not count as ready. A successful reload calls onDomReady again.
            if (ok && w->options->onDomReady) w->options->onDomReady(*w->hub);
            return S_OK;
          }),
      &token);

  // Comes last, so the host script, the filter and the handlers are in place for the first load.
  // Navigate only starts it; the result arrives in NavigationCompleted.
  w->view->Navigate(widen(kPageOrigin).c_str());
  return S_OK;
}

// Middle step of the start: run asks for the environment, this asks for the controller, and
// onController finishes. The callbacks arrive through the window's message loop, so run has to be
// pumping messages for the chain to move on.
HRESULT onEnvironment(Window* w, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    fail(w, errorf("cannot start the web view: {}", systemMessage(static_cast<DWORD>(result))));
    return S_OK;
  }
  environment->AddRef();
  w->environment.reset(environment);
  HRESULT started = environment->CreateCoreWebView2Controller(
      w->hwnd, new Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                            ICoreWebView2Controller*>(
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   [w](HRESULT r, ICoreWebView2Controller* c) { return onController(w, r, c); }));
  // When the call fails at once its callback is not invoked, so the error is passed on by hand.
  if (FAILED(started)) return onController(w, started, nullptr);
  return S_OK;
}

void setClipboard(HWND owner, const std::string& text) {
  std::wstring wide = widen(text);
  // Another program may have the clipboard open; the text is then dropped and the clipboard keeps
  // what it had.
  if (!OpenClipboard(owner)) return;
  EmptyClipboard();
  // SetClipboardData needs movable memory, and CF_UNICODETEXT a closing null: "ok" takes 3 units,
  // 6 bytes.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (memory) {
    std::memcpy(GlobalLock(memory), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    // On success the system owns the memory, so freeing it is right only after a failure.
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
  }
  CloseClipboard();
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // The Window passed to CreateWindowExW arrives here and is kept with the handle, so the
    // messages that follow can find it.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE have no Window yet and get the default handling.
  if (!w) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case kRunPosted:
      runPosted(w);
      return 0;
    case WM_SIZE:
      resizeView(w);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a screen of another scale: the same size at the new scale, where the system
      // suggests (the view follows through WM_SIZE).
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      // Passes the keyboard focus on to the view, where the page can receive the keys.
      if (w->controller) w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      // Returning 0 without DestroyWindow keeps the window. onBeforeClose is asked before hiding
      // is considered, as on Linux.
      if (w->options->onBeforeClose && w->options->onBeforeClose(*w->hub)) return 0;
      if (w->options->hideWindowOnClose) {
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      }
      DestroyWindow(hwnd);
      return 0;
    case WM_ENDSESSION:
      // Signing out of Windows closes the window the way the user would.
      if (wparam) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      // From here on no job is queued for the window.
      std::lock_guard lock(w->mu);
      w->open = false;
      // Jobs still waiting are dropped, since they act on a window that is going away.
      w->jobs.clear();
    }
      // The lock is released by now, so a post made while the controller closes would not block on
      // it.
      if (w->controller) w->controller->Close();
      // Tells fail and run that there is no window left to destroy or show.
      w->hwnd = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

int showCommand(const Options& o) {
  if (o.windowStartState == WindowStartState::Maximised) return SW_SHOWMAXIMIZED;
  if (o.windowStartState == WindowStartState::Minimised) return SW_SHOWMINIMIZED;
  return SW_SHOWNORMAL;
}

}  // namespace

bool toldUser() { return gToldUser; }

std::string missingRuntimeText() {
  return fmt::format(
      "Quillnet needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
      "computer.\n\nInstall the Evergreen WebView2 Runtime from {} (or through Windows Update), "
      "then start Quillnet again.",
      kRuntimePage);
}

std::filesystem::path loaderBesideExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer's size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on, until the path fits with room to spare.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path() / kLoaderName;
}

// Gives the runtime's version, or an error fit to show the user. The loader stays loaded on
// success, because run finds it again with GetModuleHandleW to look up the function that creates
// the environment.
Result<std::string> webViewRuntime(const std::filesystem::path& loader) {
  // A full path: the loader is never looked for along the search path.
  HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return errorf("{} is missing beside Quillnet ({}); install Quillnet again",
                  narrow(loader.filename().wstring()), systemMessage(GetLastError()));
  }
  // Goes through void* because compilers may warn about a direct cast between unlike function
  // types.
  auto getVersion = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!getVersion) {
    return errorf("{} is not a WebView2 loader; install Quillnet again",
                  narrow(loader.filename().wstring()));
  }
  LPWSTR version = nullptr;
  // A null folder asks for the installed runtime, not one shipped in a folder.
  HRESULT hr = getVersion(nullptr, &version);
  std::string text = takeString(version);
  // An empty version counts as a missing runtime, just as an error code does.
  if (FAILED(hr) || text.empty()) return Error(missingRuntimeText());
  return text;
}

HRESULT serveAsset(const AssetTree& assets, ICoreWebView2Environment* environment,
                   ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  // S_OK without a response leaves the request to the web view, here and in the two checks that
  // follow.
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(request->get_Uri(&raw))) return S_OK;
  std::string uri = takeString(raw);
  if (!isPageUri(uri)) return S_OK;
  auto served = resolveAsset(assets, uri.substr(kPageOrigin.size() - 1));
  Ref<ICoreWebView2WebResourceResponse> response;
  if (!served) {
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    Ref<IStream> stream;
    // SHCreateMemStream copies the bytes and returns a reference, which the Ref takes over.
    stream.reset(SHCreateMemStream(reinterpret_cast<const BYTE*>(served->data.data()),
                                   static_cast<UINT>(served->data.size())));
    std::wstring headers = widen(fmt::format("Content-Type: {}", served->mime));
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                           response.put());
  }
  // If no response could be created, the request is left unanswered here and goes the web view's
  // own way.
  if (response) args->put_Response(response.get());
  return S_OK;
}

std::optional<std::string> pageMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only our own page may call the backend.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !isPageUri(takeString(source))) return std::nullopt;
  LPWSTR text = nullptr;
  // Fails for a message that is not a string, which is then treated like one from a foreign
  // sender.
  if (FAILED(args->TryGetWebMessageAsString(&text))) return std::nullopt;
  return takeString(text);
}

std::string linkAddress(std::string_view uri) {
  if (!isPageUri(uri)) return std::string(uri);
  return fmt::format("quillnet://app/{}", uri.substr(kPageOrigin.size()));
}

Result<HWND> createMainWindow(const Options& o, void* state) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW klass{};
  // The class is registered once per process. A later window reuses it, along with the background
  // brush made from the first window's options.
  if (!GetClassInfoExW(instance, kWindowClass, &klass)) {
    klass = WNDCLASSEXW{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = windowProc;
    klass.hInstance = instance;
    klass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    klass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    klass.hbrBackground = CreateSolidBrush(RGB(o.background.r, o.background.g, o.background.b));
    klass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&klass)) {
      return errorf("cannot open the window: {}", systemMessage(GetLastError()));
    }
  }
  DWORD style = o.frameless ? WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX
                            : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (o.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  DWORD exStyle = o.alwaysOnTop ? WS_EX_TOPMOST : 0;
  // The window's size for the client area at a scale.
  auto frameAt = [&](UINT dpi) {
    // 96 is the DPI of an unscaled screen: a width of 1000 at 144 DPI becomes 1500.
    // AdjustWindowRectExForDpi then adds the frame around that client area.
    RECT frame{0, 0, MulDiv(o.width, static_cast<int>(dpi), 96),
               MulDiv(o.height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, exStyle, dpi);
    return SIZE{frame.right - frame.left, frame.bottom - frame.top};
  };
  // The window's own scale is unknown until it exists, so the first size is computed with the
  // system's.
  UINT dpi = GetDpiForSystem();
  SIZE size = frameAt(dpi);
  HWND hwnd = CreateWindowExW(exStyle, kWindowClass, widen(o.title).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, state);
  if (!hwnd) return errorf("cannot open the window: {}", systemMessage(GetLastError()));
  // It may have opened on a screen whose scale is not the system's.
  if (UINT own = GetDpiForWindow(hwnd); own != 0 && own != dpi) {
    size = frameAt(own);
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return hwnd;
}

Result<SingleInstance> SingleInstance::claim(const wchar_t* name, DWORD waitMs) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  // Read at once, before another call can change it. CreateMutexW reports an existing mutex
  // through this code even though it succeeds.
  DWORD code = GetLastError();
  // An instance started with other rights holds a mutex this one may not open: running too.
  if (!mutex && code != ERROR_ACCESS_DENIED) {
    return errorf("single instance: {}", systemMessage(code));
  }
  bool first = mutex && code != ERROR_ALREADY_EXISTS;
  // A later instance brings the running window forward before it returns, waiting up to about
  // waitMs for it to appear.
  if (!first) bringForward(waitMs);
  return SingleInstance(mutex, first);
}

SingleInstance::~SingleInstance() {
  // The mutex is held for the object's lifetime, which is what keeps the name taken. The handle is
  // null when access was denied.
  if (mutex_) CloseHandle(mutex_);
}

bool bringForward(DWORD waitMs) {
  // The running instance may still be starting: its window comes a moment later.
  for (DWORD waited = 0;; waited += 100) {
    // Looks first and waits after: a waitMs of 0 looks once, and 250 looks at about 0, 100, 200
    // and 300 ms before giving up.
    if (HWND running = FindWindowW(kWindowClass, nullptr)) {
      // A window that is already visible is left as it is, because SW_RESTORE would shrink a
      // maximised one.
      if (IsIconic(running) || !IsWindowVisible(running)) ShowWindow(running, SW_RESTORE);
      SetForegroundWindow(running);
      return true;
    }
    if (waited >= waitMs) return false;
    Sleep(100);
  }
}

Result<std::filesystem::path> enterAppFolder() {
  auto folder = appFolder();
  if (!folder) return folder.error();
  std::error_code ec;
  // A folder that already exists is no error. It then becomes the current directory, so relative
  // paths resolve inside it.
  std::filesystem::create_directories(*folder, ec);
  if (!ec) std::filesystem::current_path(*folder, ec);
  if (ec) return errorf("app folder {}: {}", narrow(folder->wstring()), ec.message());
  return *folder;
}

}  // namespace win

std::string dataDirectory(const Options& options) {
  if (!options.dataDir.empty()) return options.dataDir;
  auto folder = win::appFolder();
  // When the application-data folder cannot be found, the name is relative to the current
  // directory.
  return folder ? win::narrow((*folder / L"WebView2").wstring()) : std::string("WebView2");
}

Status run(const Options& options) {
  using namespace win;
  if (Status ok = checkWindowOptions(options); !ok) return ok;

  // WebView2 needs a single-threaded apartment with a message loop on its thread. Once this has
  // succeeded, each way out of the function calls CoUninitialize.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return errorf("cannot start COM: {}", systemMessage(static_cast<DWORD>(com)));
  std::filesystem::path loader = loaderBesideExecutable();
  if (auto runtime = webViewRuntime(loader); !runtime) {
    tellUser(options, runtime.error().message());
    CoUninitialize();
    return runtime.error();
  }

  Window w;
  w.options = &options;
  w.createEnvironment =
      reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(loader.c_str()), "CreateCoreWebView2EnvironmentWithOptions")));
  // Lives for the whole process: the backend keeps the context and may emit after the loop ends.
  static EventHub hub;
  hub.setLogLevel(options.logLevel);
  w.hub = &hub;

  // The page's own objects beside the application's.
  Registry registry = *options.bind;
  auto tokenFile = defaultTokenFile();
  Secrets secrets(tokenFile ? newDpapiBackend(*tokenFile) : newDpapiBackend(L"token.bin"));
  secrets.bindTo(registry);
  registry.bindFn("Shell", "ClipboardSetText",
                  std::function<void(std::string)>([&w](std::string text) {
                    // w.hwnd is read when the job runs, on the window's thread, and not when the
                    // page makes the call.
                    post(&w, [&w, text = std::move(text)] { setClipboard(w.hwnd, text); });
                  }));
  auto dispatcher = std::make_unique<Dispatcher>(registry, options.logLevel);
  w.dispatcher = dispatcher.get();

  auto hwnd = createMainWindow(options, &w);
  if (!hwnd) {
    CoUninitialize();
    return hwnd.error();
  }
  w.hwnd = *hwnd;

  // Attached after w.hwnd is set, since post sends its message there, and before onStartup, so
  // events emitted there have a listener.
  int events = hub.attach([&w](const std::string& message) { postToPage(&w, message); });
  if (options.onStartup) options.onStartup(hub);
  std::wstring dataDir = widen(dataDirectory(options));
  HRESULT started =
      w.createEnvironment
          ? w.createEnvironment(
                nullptr, dataDir.c_str(), nullptr,
                new Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>(
                    IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                    [&w](HRESULT r, ICoreWebView2Environment* e) {
                      return onEnvironment(&w, r, e);
                    }))
          : E_NOINTERFACE;
  // A call that fails at once does not invoke its callback, so the error is passed on here. That
  // destroys the window, which is why the next step tests w.hwnd again.
  if (FAILED(started)) onEnvironment(&w, started, nullptr);
  if (w.hwnd && !options.startHidden) {
    ShowWindow(w.hwnd, showCommand(options));
    UpdateWindow(w.hwnd);
  }
  shellLog(options.logLevel, LogLevel::Debug, "window open");

  MSG message;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // The loop has ended (the window is gone, so nothing is queued for it any more); running calls
  // finish first.
  endWindowRun(options, hub, events, *dispatcher);
  dispatcher.reset();
  // The COM objects must be released before CoUninitialize, and w itself would let go of them only
  // on return.
  w.view.reset();
  w.controller.reset();
  w.environment.reset();
  CoUninitialize();
  // Set by fail when the web view could not start. The user is told now, after the window has gone
  // and the calls have ended.
  if (!w.failed) {
    tellUser(options, w.failed.error().message());
    return w.failed;
  }
  return {};
}

}  // namespace quillnet::shell
