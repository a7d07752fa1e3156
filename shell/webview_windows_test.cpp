// Serving the page and taking its calls, against stand-ins for the web view's objects (Wine has
// no WebView2 runtime).
#include "shell/webview_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "shell/win32.h"

namespace quillnet::shell::win {
namespace {

// Reference counting for stand-ins that live on the test's stack.
template <typename Interface>
class Fake : public Interface {
 public:
  // Answers no interface at all, not even IUnknown, so a handler under test has to work with the
  // pointer it was given.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Starts at 1, the reference the test itself holds, so a handler that gives back what it took
  // leaves 1. Release deletes nothing, whatever the count, because the test owns the storage.
  ULONG refs = 1;
};

// Allocated with CoTaskMemAlloc because the receiver of a COM string frees it with CoTaskMemFree,
// as takeString does. The size counts the closing null: "ab" takes 3 units.
LPWSTR coString(const std::string& text) {
  std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return out;
}

class FakeRequest : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coString(uri_);
    return S_OK;
  }
  // serveAsset reads nothing but the address. The rest answers E_NOTIMPL, so a handler that came
  // to depend on it would meet a failure and not an invented value.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }

 private:
  std::string uri_;
};

// Has an identity and a reference count but no content: the test compares its address, while
// status, headers and body are recorded by FakeEnvironment.
class FakeResponse : public Fake<ICoreWebView2WebResourceResponse> {
 public:
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

// Records the response the page's handler makes.
class FakeEnvironment : public Fake<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    made = true;
    this->status = status;
    this->reason = narrow(reason);
    this->headers = narrow(headers);
    // Null content, as the 404 answer passes, must leave an empty body.
    body.clear();
    if (content) {
      char chunk[4096];
      // At the end of a stream Read may still report success with no bytes, so the loop also needs
      // n > 0 to stop.
      ULONG n = 0;
      while (SUCCEEDED(content->Read(chunk, sizeof chunk, &n)) && n > 0) body.append(chunk, n);
    }
    // A COM out pointer carries a reference for its receiver: the count goes to 2 here and back to
    // 1 when the handler's Ref lets go.
    response.AddRef();
    *out = &response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }

  bool made = false;
  int status = 0;
  std::string reason, headers, body;
  FakeResponse response;
};

class FakeResourceArgs : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(std::string uri) : request(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // As with the response, the receiver gets a reference of its own, which the test later expects
    // back.
    request.AddRef();
    *out = &request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // Kept without AddRef, so storing the response does not change its count.
    response = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override {
    return E_NOTIMPL;
  }

  FakeRequest request;
  // Stays null when the handler declines the request, which is what the test for other addresses
  // looks for.
  ICoreWebView2WebResourceResponse* response = nullptr;
};

const AssetFile kFiles[] = {
    {"assets/app.js", "console.log(1)"},
    {"index.html", "<!doctype html><p>page</p>"},
};
// The count is written by hand and must follow kFiles when an entry is added.
const AssetTree kTree{kFiles, 2};

TEST(WebViewServeTest, AnswersThePageAddressFromTheEmbeddedFiles) {
  struct Case {
    const char* uri;
    int status;
    const char* body;
    const char* headers;
  };
  // "/settings" has no file of its own and gets the page, while a missing script gets a 404 with
  // no headers, so the page's HTML never stands in for a script. The "?v=2" query does not hinder
  // the lookup.
  const Case cases[] = {
      {"https://quillnet.example/", 200, "<!doctype html><p>page</p>",
       "Content-Type: text/html; charset=utf-8"},
      // The page routes by path: a document path gets index.html.
      {"https://quillnet.example/settings", 200, "<!doctype html><p>page</p>",
       "Content-Type: text/html; charset=utf-8"},
      {"https://quillnet.example/assets/app.js?v=2", 200, "console.log(1)",
       "Content-Type: text/javascript; charset=utf-8"},
      {"https://quillnet.example/assets/missing.js", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // New objects for each case, so neither the recorded answer nor the counts carry over.
    FakeEnvironment environment;
    FakeResourceArgs args(c.uri);
    EXPECT_EQ(serveAsset(kTree, &environment, &args), S_OK);
    // Fatal, because without a response the fields below still hold their initial values. It
    // leaves the whole test, so later cases are not run either.
    ASSERT_TRUE(environment.made);
    EXPECT_EQ(environment.status, c.status);
    EXPECT_EQ(environment.body, c.body);
    EXPECT_EQ(environment.headers, c.headers);
    EXPECT_EQ(args.response, &environment.response);
    // Every reference the handler took is given back, but the one the arguments keep.
    EXPECT_EQ(args.request.refs, 1u);
    EXPECT_EQ(environment.response.refs, 1u);
  }
}

// S_OK with no response set is how serveAsset declines. The first address starts with the page's
// host name but goes on to another host; the last is the form the Linux window uses, which is not
// served here.
TEST(WebViewServeTest, LeavesOtherAddressesToTheWebView) {
  for (const char* uri :
       {"https://quillnet.example.evil.test/", "https://example.com/x.js", "quillnet://app/"}) {
    SCOPED_TRACE(uri);
    FakeEnvironment environment;
    FakeResourceArgs args(uri);
    EXPECT_EQ(serveAsset(kTree, &environment, &args), S_OK);
    EXPECT_FALSE(environment.made);
    EXPECT_EQ(args.response, nullptr);
  }
}

class FakeMessageArgs : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // An absent text stands for a message that is not a string.
  FakeMessageArgs(std::string source, std::optional<std::string> text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = coString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    if (!text_) return E_INVALIDARG;  // what the web view answers for a message that is no string
    *value = coString(*text_);
    return S_OK;
  }

 private:
  std::string source_;
  std::optional<std::string> text_;
};

TEST(WebViewMessageTest, TakesCallsFromOurPageOnly) {
  // The é makes the comparison cover the conversion as well: the text goes out through widen and
  // must come back from narrow with the same bytes.
  const std::string call = R"({"id":1,"object":"Data","method":"Me","args":["é"]})";
  struct Case {
    const char* source;
    std::optional<std::string> text;
    std::optional<std::string> taken;
  };
  // The fourth case has the page's address in its path, so a search anywhere in the source would
  // wrongly accept it. The last has the right sender but no string.
  const Case cases[] = {
      {"https://quillnet.example/", call, call},
      {"https://quillnet.example/settings", call, call},
      {"https://quillnet.example.evil.test/", call, std::nullopt},
      {"https://evil.test/https://quillnet.example/", call, std::nullopt},
      {"about:blank", call, std::nullopt},
      {"https://quillnet.example/", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    FakeMessageArgs args(c.source, c.text);
    EXPECT_EQ(pageMessage(&args), c.taken);
  }
}

}  // namespace
}  // namespace quillnet::shell::win
