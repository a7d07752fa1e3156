/*
 * Sends one blocking HTTP request through libcurl and returns the status code with the body, or an
 * Error text. An HTTP failure status such as 404 is still a Response. Each send uses a fresh
 * handle and lends it pointers to its own locals and to the request, which must stay alive until
 * the transfer ends. Callbacks stop a transfer through their return value and leave a flag, which
 * send reads before the curl code because the code alone doesn't give the reason. The query
 * escaping stands apart from sending.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/system_roots.h"

namespace quillnet::http {
namespace {

// Threads that send for the first time together wait here until the one initialisation is done.
void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the body up to its bound; returning less than given ends the transfer.
struct BodySink {
  std::string& body;
  size_t limit;
  bool tooLarge = false;

  static size_t append(char* data, size_t size, size_t count, void* self) {
    auto& sink = *static_cast<BodySink*>(self);
    size_t n = size * count;
    // Subtracting avoids an overflow in the sum, and the body never exceeds the limit, so the
    // difference can't wrap. With a limit of 100 and 90 bytes held, 10 more fit and 11 end the
    // transfer.
    if (n > sink.limit - sink.body.size()) {
      sink.tooLarge = true;
      return 0;
    }
    sink.body.append(data, n);
    return n;
  }
};

// Adds the extra bundle's certificates to the store that already holds the system roots, so
// the bundle is trusted in addition to them rather than instead.
CURLcode addExtraCertificates(CURL*, void* sslCtx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(static_cast<const char*>(path), "r"), &std::fclose);
  if (!file) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  // Reading stops at the end of the file or at the first block that doesn't parse; certificates
  // added before that stay.
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so ours is dropped whether or not the add worked.
    X509_free(cert);
  }
  // A bundle that adds nothing fails the connection instead of silently leaving just the system
  // roots.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Fails a transfer once no byte has moved either way for the limit. The transport's own
// low-speed check waits several seconds past its limit after a request body was sent.
struct StallWatch {
  std::chrono::seconds limit;
  // The clock starts when the watch is built, so time spent connecting counts as a stall too.
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;

  // libcurl calls this about once a second even when idle, so a stall is noticed without traffic.
  // With a limit of 10 s and the last change seen at 3 s, the first call at 13 s or later aborts.
  static int check(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& watch = *static_cast<StallWatch*>(self);
    auto now = std::chrono::steady_clock::now();
    if (received + sent != watch.moved) {
      watch.moved = received + sent;
      watch.last = now;
    } else if (now - watch.last >= watch.limit) {
      watch.stalled = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }
};

}  // namespace

Result<Response> send(const Request& request) {
  ensureGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("http client: cannot create handle");
  CURL* h = curl.get();

  Response response;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  BodySink sink{response.body, request.maxBodyBytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // This refuses a reply whose announced length is too big before its body is read; BodySink
  // catches replies that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  // Zero leaves the transfer without an overall time limit.
  if (request.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  StallWatch stall{request.stallLimit};
  if (request.stallLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StallWatch::check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall);
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A method name of our own would go out again on a redirect without its body.
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body. The explicit size lets a body with zero
    // bytes in it go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error("http client: cannot add header");
    // next is the head of the same list, so ownership is let go first; a plain reset would free
    // the list just extended. If the append fails, the old list is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  useSystemRoots(h);
  if (!request.extraCaFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCertificates);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, request.extraCaFile.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (stall.stalled) {
    return Error(fmt::format("no data moved for {} s", request.stallLimit.count()));
  }
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Error(fmt::format("reply body larger than {} bytes", request.maxBodyBytes));
  }
  if (code != CURLE_OK) {
    // errorText starts out empty, so an empty buffer means libcurl wrote no detail and the general
    // text for the code is used.
    return Error(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Uses the form style, where a space becomes "+", so it suits query values and not paths. "a b+c"
// gives "a+b%2Bc".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps bytes from 0x80 up positive, so the shift stays within kHex: 0xC3
  // gives 12 and 3, written "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quillnet::http
