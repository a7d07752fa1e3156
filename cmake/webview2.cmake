# The WebView2 SDK (NuGet package Microsoft.Web.WebView2), restored by scripts/setup into a folder
# outside the checkout. Only its native headers and its loader DLL are used: the static loader is
# built for Microsoft's C runtime and does not link with mingw-w64.
set(QN_WEBVIEW2_VERSION "1.0.4314.35")
set(QN_NUGET_PACKAGES "/var/cache/quillnet/nuget"
    CACHE PATH "Folder of the restored NuGet packages (scripts/setup)")
set(QN_WEBVIEW2_SDK
    "${QN_NUGET_PACKAGES}/microsoft.web.webview2/${QN_WEBVIEW2_VERSION}/build/native")
set(QN_WEBVIEW2_LOADER "${QN_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
if(NOT EXISTS "${QN_WEBVIEW2_SDK}/include/WebView2.h" OR NOT EXISTS "${QN_WEBVIEW2_LOADER}")
  message(FATAL_ERROR "The WebView2 SDK ${QN_WEBVIEW2_VERSION} is not in ${QN_NUGET_PACKAGES} "
                      "(scripts/setup restores it)")
endif()
