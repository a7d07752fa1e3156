/*
 * Talks to a speed test service over libcurl: it fetches the client's position and a server list,
 * orders servers by distance or latency, and measures download and upload rates. Each request is a
 * Transfer whose address is handed to curl, and a Multi drives one or several of them on the
 * calling thread until they finish or the context ends. Curl's callbacks run inside that loop, so
 * the byte totals they update need no lock. Downloads count bytes as they arrive; uploads count
 * what the socket counters give as acknowledged, topped up when a request succeeds.
 */
#include "speedtest/service_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <numeric>
#include <optional>

#include "common/settings.h"
#include "speedtest/send_counters.h"

namespace quillnet::speedtest {
namespace {

using std::chrono::steady_clock;

// Longest a transfer loop sleeps before it looks at its context again; bounds how late a
// cancellation is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Large reads keep the number of running-rate reports down on fast links.
constexpr long kTransferBuffer = 256 * 1024;
constexpr double kEarthRadiusKm = 6371.0;
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quillnet";
constexpr std::string_view kUploadPrefix = "content1=";

// The constructor calls this before the client creates a handle; call_once keeps clients built on
// several threads from running curl's global setup at the same time.
void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One HTTP exchange driven by a Multi loop.
struct Transfer {
  explicit Transfer(std::string target)
      : url(std::move(target)), easy(curl_easy_init(), &curl_easy_cleanup) {}

  std::string url;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy;
  // Owned here because curl keeps just a pointer to the list, which has to stay valid for the
  // whole transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                      &curl_slist_free_all};
  // Curl writes its message here. It can stay empty after a failure, and outcome then falls back
  // to the general text for the code.
  char errorText[CURL_ERROR_SIZE] = {};
  std::size_t index = 0;  // the caller's tag (server or plan position)
  // When false, onWrite counts the body and drops it, so large downloads are not held in memory.
  bool keepBody = false;
  std::string body;
  // Called with the number of payload bytes each time some arrive or leave.
  std::function<void(std::uint64_t)> onReceived;
  std::function<void(std::uint64_t)> onSent;
  std::size_t uploadSize = 0;
  std::size_t uploadOffset = 0;
  // Highest upload count already passed to onSent; probe also uses it to take back the bytes of a
  // refused upload.
  curl_off_t sentSeen = 0;
  // Sockets that curl opened for this transfer and has not closed yet.
  std::vector<curl_socket_t> sockets;
};

long responseStatus(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

// Returning less than was offered makes curl abort with a write error. outcome looks at the status
// before the curl code, so the caller still gets the http status.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // An error page is not payload: stop reading it and report the status instead.
  if (!isSuccess(responseStatus(t->easy.get()))) return 0;
  size_t length = size * count;
  if (t->keepBody) t->body.append(data, length);
  if (t->onReceived) t->onReceived(length);
  return length;
}

// Generates the body on the fly, so no buffer of the upload's size is needed. After the 9 bytes of
// the prefix the letters follow from the absolute position, however curl splits the reads: byte 9
// is 'J' and byte 26 is 'A'. Once uploadOffset reaches uploadSize the length is 0, which tells
// curl that the body has ended.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = std::min(size * count, t->uploadSize - t->uploadOffset);
  for (size_t i = 0; i < length; ++i) {
    size_t at = t->uploadOffset + i;
    buffer[i] = at < kUploadPrefix.size() ? kUploadPrefix[at] : static_cast<char>('A' + at % 26);
  }
  t->uploadOffset += length;
  return length;
}

// Upload bytes of `t` that the peer has acknowledged, of the `written` that curl has handed to
// its sockets.
curl_off_t acknowledged(const Transfer& t, curl_off_t written) {
  std::vector<SendCounters> counters;
  counters.reserve(t.sockets.size());
  // There can be several sockets at once while curl tries more than one address for the host.
  for (curl_socket_t socket : t.sockets) counters.push_back(sendCounters(socket));
  long head = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_REQUEST_SIZE, &head);
  // Clamped at 0 before the cast, because a negative value would turn into a huge unsigned count.
  auto acked = acknowledgedPayload(static_cast<std::uint64_t>(std::max<curl_off_t>(written, 0)),
                                   static_cast<std::uint64_t>(std::max(head, 0L)), counters);
  return static_cast<curl_off_t>(acked);
}

// Recording the socket is what lets acknowledged query it later. A failed open goes back to curl
// as CURL_SOCKET_BAD and is not recorded.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) static_cast<Transfer*>(user)->sockets.push_back(socket);
  return socket;
}

int onCloseSocket(void* user, curl_socket_t socket) {
  // Forgotten before it is closed, so that acknowledged does not query a descriptor that is gone
  // or already belongs to another socket.
  std::erase(static_cast<Transfer*>(user)->sockets, socket);
  return closeSocket(socket);
}

// Counts upload bytes once the peer has acknowledged them.
void noteSent(Transfer& t, curl_off_t sentNow) {
  // Only a rise counts, so a reading that falls back is ignored and no byte is reported twice:
  // readings of 3800, 3500 and 4000 report 3800, nothing and 200.
  if (sentNow > t.sentSeen) {
    auto moved = static_cast<std::uint64_t>(sentNow - t.sentSeen);
    t.sentSeen = sentNow;
    if (t.onSent) t.onSent(moved);
  }
}

// Curl also calls this while it has nothing new to write, so acknowledgements that arrive after
// the last write are still noticed.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t written) {
  auto* t = static_cast<Transfer*>(user);
  noteSent(*t, acknowledged(*t, written));
  return 0;
}

// The settings every request of the client shares. Addresses come from the service's replies,
// so only http and https may be used, also after a redirect.
void prepare(Transfer& t) {
  CURL* h = t.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  // Lets Multi::run get from the bare easy handle back to its Transfer. From here on curl holds
  // addresses inside `t`, so it must not move; callers keep it as a local or behind a unique_ptr.
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText);
  // Keeps curl from using signals for timeouts, which does not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
}

void prepareUpload(Transfer& t, std::size_t size) {
  CURL* h = t.easy.get();
  t.uploadSize = size;
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Announces the length up front; as no POSTFIELDS are set, curl pulls the body itself from
  // onRead.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
  // Curl leaves progress callbacks off by default. Without this, onProgress would not run and an
  // upload would report nothing until it finished.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Each upload on a connection of its own, so that its sockets are known and its
  // unacknowledged bytes can be told apart.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Closing the connection with its transfer also matters for the socket callbacks: they hold the
  // address of `t`, which a pooled connection could outlive.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
  // Send the body at once rather than waiting for "100 Continue".
  t.headers.reset(curl_slist_append(nullptr, "Expect:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
}

// The status is judged first because it says more than the write error that onWrite provokes on an
// error page. Status 0 means no response arrived, so the curl code decides. An empty result means
// success.
std::optional<Error> outcome(Transfer& t, CURLcode code) {
  long status = responseStatus(t.easy.get());
  if (status != 0 && !isSuccess(status)) return errorf("http status {}", status);
  if (code != CURLE_OK) return Error(t.errorText[0] ? t.errorText : curl_easy_strerror(code));
  return std::nullopt;
}

// Runs transfers side by side on the calling thread. Transfers must outlive the Multi (declare
// them first); finished ones are removed before they are handed back.
class Multi {
 public:
  Multi() : multi_(curl_multi_init(), &curl_multi_cleanup) {}
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  // Detaches transfers still running when the context ended. This has to happen before multi_ is
  // cleaned up and before the Transfers free their easy handles.
  ~Multi() {
    for (CURL* easy : active_) curl_multi_remove_handle(multi_.get(), easy);
  }

  void add(Transfer& t) {
    curl_multi_add_handle(multi_.get(), t.easy.get());
    active_.push_back(t.easy.get());
  }

  // Returns when no transfer is left or the context is done; onDone may add transfers.
  void run(const Context& ctx, const std::function<void(Transfer&, CURLcode)>& onDone) {
    while (!active_.empty() && !ctx.done()) {
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Copied out first, because the message is no longer valid once its handle has been
        // removed.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        // Removed before onDone runs, so the callback may destroy the Transfer, as the one in
        // probe does.
        curl_multi_remove_handle(multi_.get(), easy);
        std::erase(active_, easy);
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        onDone(*t, code);
      }
      // Checked again after the callbacks, which may have added transfers; with none left there is
      // nothing to wait for.
      if (active_.empty()) break;
      auto wait = std::min<steady_clock::duration>(kPollInterval, ctx.remaining());
      // Rounded up, so that 0.4 ms left waits 1 ms; rounding down to 0 would make the loop spin
      // until the deadline.
      int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(multi_.get(), nullptr, 0, waitMs, nullptr);
    }
  }

 private:
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
  std::vector<CURL*> active_;
};

// The folder of a server's "upload.php", where its other files live.
Result<std::string> folderOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.rfind('/');
  if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3) {
    return errorf("bad server url {}", url);
  }
  return url.substr(0, slash + 1);
}

// The whole text must be the number: "12" parses, but "12ms", " 12", empty text and a value too
// large for T give nothing.
template <typename T, typename... Base>
std::optional<T> parseNumber(std::string_view text, Base... base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base...);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The public service writes numbers as text; accept both forms.
template <typename T>
T jsonNumber(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return T{};
  if (it->is_number_float()) {
    // Converting a value the type cannot hold is undefined; such a value reads as absent.
    double d = it->get<double>();
    // For a 64-bit unsigned T the maximum rounds up to 2^64 as a double and adding 1 does not
    // change it, so the strict comparison keeps 2^64 itself out. The lower bound lets -0.5
    // through, which truncates to 0. NaN fails the comparisons and reads as absent.
    constexpr double kLow = static_cast<double>(std::numeric_limits<T>::lowest());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<T>::max());
    bool fits = std::is_integral_v<T> ? d > kLow - 1 && d < kHigh + 1 : d >= kLow && d <= kHigh;
    return fits ? static_cast<T>(d) : T{};
  }
  if (it->is_number()) return it->get<T>();
  if (it->is_string()) return parseNumber<T>(it->get_ref<const std::string&>()).value_or(T{});
  return T{};
}

// A missing key and a value that is not a string both come back as empty text.
std::string jsonText(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns the five named XML entities and numeric ones, decimal or hexadecimal, into UTF-8. A '&'
// with no ';' anywhere after it is plain text.
std::string decodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto semi = text.find(';', i);
    if (text[i] != '&' || semi == std::string_view::npos) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    std::optional<unsigned> code;
    if (name == "amp")
      code = '&';
    else if (name == "lt")
      code = '<';
    else if (name == "gt")
      code = '>';
    else if (name == "quot")
      code = '"';
    else if (name == "apos")
      code = '\'';
    else if (name.starts_with("#x"))
      code = parseNumber<unsigned>(name.substr(2), 16);
    else if (name.starts_with("#"))
      code = parseNumber<unsigned>(name.substr(1));
    // An entity that is unknown or beyond the Unicode range stays as written: just the '&' is
    // copied here, and scanning goes on with the character after it.
    if (!code || *code > 0x10FFFF) {
      out.push_back(text[i++]);
      continue;
    }
    unsigned c = *code;
    // The code point's size decides the number of UTF-8 bytes. "&#233;" is 0xE9, which takes two:
    // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    i = semi + 1;
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The attributes of the first element named `element`, or nothing when there is none.
std::optional<std::map<std::string, std::string>> elementAttributes(std::string_view xml,
                                                                    std::string_view element) {
  std::string open = "<" + std::string(element);
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    size_t i = at + open.size();
    // The name has to end here, so a search for "client" passes over "<clients>" and goes on
    // behind it.
    if (i < xml.size() && (isSpace(xml[i]) || xml[i] == '/' || xml[i] == '>')) break;
    at = i;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> attributes;
  size_t i = at + open.size();
  while (true) {
    while (i < xml.size() && isSpace(xml[i])) ++i;
    // Text that ends inside the tag is malformed, as is an attribute without '=' or without
    // matching quotes below. In these cases nothing is returned, not even the attributes already
    // read.
    if (i >= xml.size()) return std::nullopt;
    if (xml[i] == '/' || xml[i] == '>') return attributes;
    size_t nameStart = i;
    while (i < xml.size() && xml[i] != '=' && !isSpace(xml[i]) && xml[i] != '>') ++i;
    std::string name(xml.substr(nameStart, i - nameStart));
    while (i < xml.size() && isSpace(xml[i])) ++i;
    if (i >= xml.size() || xml[i] != '=') return std::nullopt;
    ++i;
    while (i < xml.size() && isSpace(xml[i])) ++i;
    if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
    char quote = xml[i++];
    size_t end = xml.find(quote, i);
    if (end == std::string_view::npos) return std::nullopt;
    // Decoded after the closing quote is found, so an encoded quote does not end the value early.
    // A repeated attribute replaces the earlier one.
    attributes[name] = decodeEntities(xml.substr(i, end - i));
    i = end + 1;
  }
}

std::chrono::nanoseconds elapsedSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start);
}

}  // namespace

// Haversine formula on a sphere. One degree of latitude comes to 6371 * pi / 180, about 111.2 km.
// Longitudes on either side of 180 degrees need no wrapping, since the squared sine repeats after
// a full turn.
double greatCircleKm(GeoPoint a, GeoPoint b) {
  constexpr double kRadians = std::numbers::pi / 180.0;
  double lat1 = a.Latitude * kRadians;
  double lat2 = b.Latitude * kRadians;
  double dLat = lat2 - lat1;
  double dLon = (b.Longitude - a.Longitude) * kRadians;
  double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
             std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can push the root slightly above 1 for opposite points, where asin would return NaN.
  return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(h)));
}

// Reorders `servers` in place, nearest first, and returns the distances in the same order, so
// entry i belongs to servers[i]. Servers at equal distance keep their order.
DistanceMap sortByDistance(std::vector<Server>& servers, GeoPoint from) {
  std::vector<std::pair<double, Server>> measured;
  measured.reserve(servers.size());
  // std::move is just a cast here, so the coordinates are still intact when the distance is
  // computed.
  for (Server& s : servers) measured.emplace_back(greatCircleKm(from, s.Coordinates), std::move(s));
  std::stable_sort(measured.begin(), measured.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  DistanceMap distances;
  distances.reserve(measured.size());
  for (size_t i = 0; i < measured.size(); ++i) {
    distances.push_back(measured[i].first);
    servers[i] = std::move(measured[i].second);
  }
  return distances;
}

Result<ClientConfig> parseClientConfig(std::string_view xml) {
  auto attributes = elementAttributes(xml, "client");
  if (!attributes) return Error("bad client configuration");
  auto& a = *attributes;
  // Looking up a missing attribute yields empty text. That fails to parse for the coordinates,
  // which are required, while a missing "ip" or "isp" simply stays empty.
  auto lat = parseNumber<float>(a["lat"]);
  auto lon = parseNumber<float>(a["lon"]);
  if (!lat || !lon) return Error("bad client configuration");
  return ClientConfig{.Coordinates = {*lat, *lon}, .IP = a["ip"], .ISP = a["isp"]};
}

Result<std::vector<Server>> parseServerList(std::string_view json) {
  // Parsing with exceptions off reports bad input as a discarded value, which the next line turns
  // into an Error.
  auto list = nlohmann::json::parse(json, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return Error("bad server list");
  std::vector<Server> servers;
  for (const auto& entry : list) {
    // Without a url a server cannot be tested, so the entry is skipped instead of failing the
    // whole list. Other missing fields become empty or 0.
    if (!entry.is_object() || jsonText(entry, "url").empty()) continue;
    servers.push_back(Server{
        .ID = jsonNumber<std::uint64_t>(entry, "id"),
        .Name = jsonText(entry, "name"),
        .Coordinates = {jsonNumber<float>(entry, "lat"), jsonNumber<float>(entry, "lon")},
        .URL = jsonText(entry, "url"),
        .URL2 = jsonText(entry, "url2"),
        .Country = jsonText(entry, "country"),
        .CC = jsonText(entry, "cc"),
        .Sponsor = jsonText(entry, "sponsor"),
        .Host = jsonText(entry, "host"),
    });
  }
  return servers;
}

ServiceClient::ServiceClient()
    : ServiceClient(Options{.base = std::string(settings::kSpeedTestBase)}) {}

// Trailing slashes are cut from the base because the request paths begin with one.
ServiceClient::ServiceClient(Options options) : options_(std::move(options)) {
  ensureCurl();
  while (!options_.base.empty() && options_.base.back() == '/') options_.base.pop_back();
  // With less than one parallel transfer, probe would launch nothing.
  options_.parallel = std::max(1, options_.parallel);
}

Result<std::string> ServiceClient::fetch(const std::string& url, const Context& ctx) const {
  Transfer t(url);
  prepare(t);
  t.keepBody = true;
  // Two levels: the outer optional stays empty when the context ended before the transfer did, and
  // the inner one is empty when the transfer succeeded.
  std::optional<std::optional<Error>> finished;
  Multi multi;
  multi.add(t);
  multi.run(ctx, [&](Transfer& done, CURLcode code) { finished = outcome(done, code); });
  if (!finished) return ctx.err().value_or(Error("cancelled"));
  if (*finished) return **finished;
  return std::move(t.body);
}

Result<std::vector<Server>> ServiceClient::loadServers(const Context& ctx) const {
  auto body = fetch(options_.base + "/api/js/servers?engine=js&limit=10", ctx);
  if (!body) return wrapError("load servers", body.error());
  auto servers = parseServerList(*body);
  if (!servers) return wrapError("load servers", servers.error());
  return servers;
}

Result<ClientConfig> ServiceClient::clientConfig(const Context& ctx) const {
  auto body = fetch(options_.base + "/speedtest-config.php", ctx);
  if (!body) return wrapError("client configuration", body.error());
  auto config = parseClientConfig(*body);
  if (!config) return wrapError("client configuration", config.error());
  return config;
}

// Times `samples` requests per server, with all servers side by side but each server's samples one
// after another. On an error `servers` is left as it was, since nothing is moved until at least
// one server has been measured.
Result<LatencyMap> ServiceClient::sortByLatency(std::span<Server> servers, const Context& ctx,
                                                int samples) const {
  if (servers.empty()) return Error("no servers");
  samples = std::max(1, samples);
  // Taken before the requests start, because it stands in as the latency of servers that could not
  // be measured.
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.remaining());
  struct Measure {
    std::chrono::nanoseconds total{0};
    int done = 0;
    std::optional<Error> error;
  };
  std::vector<Measure> measures(servers.size());
  std::vector<std::string> urls(servers.size());
  std::vector<std::unique_ptr<Transfer>> transfers;
  Multi multi;
  auto sample = [&](size_t i) {
    // Finished transfers stay in the vector until the function returns. The unique_ptr keeps their
    // addresses fixed when the vector grows, which curl's pointers rely on.
    auto& t = transfers.emplace_back(std::make_unique<Transfer>(urls[i]));
    t->index = i;
    prepare(*t);
    multi.add(*t);
  };
  for (size_t i = 0; i < servers.size(); ++i) {
    auto folder = folderOf(servers[i].URL);
    if (!folder) {
      measures[i].error = folder.error();
      continue;
    }
    urls[i] = *folder + "latency.txt";
    sample(i);
  }
  multi.run(ctx, [&](Transfer& t, CURLcode code) {
    Measure& m = measures[t.index];
    // One failure ends the server's chain: no further sample is started, and its earlier samples
    // are not used.
    if (auto error = outcome(t, code)) {
      m.error = std::move(error);
      return;
    }
    curl_off_t micros = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_TOTAL_TIME_T, &micros);
    m.total += std::chrono::microseconds(micros);
    // The next sample starts only when this one is done, so a server does not compete with itself.
    if (++m.done < samples && !ctx.done()) sample(t.index);
  });

  std::vector<std::chrono::nanoseconds> averages(servers.size());
  std::optional<Error> firstError;
  bool anyMeasured = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const Measure& m = measures[i];
    // Too few samples without an error means that the context ended first.
    if (m.error || m.done < samples) {
      if (!firstError) firstError = m.error ? *m.error : ctx.err().value_or(Error("cancelled"));
      averages[i] = budget;
    } else {
      // Three samples of 20, 30 and 40 ms average 30 ms.
      averages[i] = m.total / samples;
      anyMeasured = true;
    }
  }
  // firstError is set here: there is at least one server, and each unmeasured one either set it or
  // found it set.
  if (!anyMeasured) return wrapError("latency test", *firstError);

  // Sorting indices keeps the original positions, which become `place` in the result. Unmeasured
  // servers share one value, so the stable sort leaves them in their given order.
  std::vector<size_t> order(servers.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return averages[a] < averages[b]; });
  std::vector<Server> sorted;
  sorted.reserve(servers.size());
  LatencyMap latencies;
  latencies.reserve(servers.size());
  for (size_t i : order) {
    sorted.push_back(std::move(servers[i]));
    latencies.push_back({.place = i, .average = averages[i]});
  }
  std::move(sorted.begin(), sorted.end(), servers.begin());
  return latencies;
}

Result<double> ServiceClient::probeDownload(const Server& server, const Context& ctx,
                                            RateStream& progress) const {
  return probe(false, server, ctx, progress);
}

Result<double> ServiceClient::probeUpload(const Server& server, const Context& ctx,
                                          RateStream& progress) const {
  return probe(true, server, ctx, progress);
}

Result<double> ServiceClient::probe(bool upload, const Server& server, const Context& ctx,
                                    RateStream& progress) const {
  // Closes the stream on every return, the early error included. Being declared first, it is
  // destroyed last, after the Multi and its transfers.
  struct CloseOnReturn {
    RateStream& stream;
    ~CloseOnReturn() { stream.close(); }
  } closer{progress};
  const char* direction = upload ? "upload" : "download";
  auto folder = folderOf(server.URL);
  if (!folder) return wrapError(direction, folder.error());

  // Every size once per parallel transfer, smallest first.
  std::vector<std::string> urls;
  std::vector<std::size_t> sizes;
  if (upload) {
    // With two parallel transfers, sizes a and b queue as a, a, b, b. urls[i] and sizes[i]
    // describe the same upload.
    for (std::size_t size : options_.uploadSizes) {
      urls.insert(urls.end(), options_.parallel, *folder + "upload.php");
      sizes.insert(sizes.end(), options_.parallel, size);
    }
  } else {
    for (int n : options_.downloadSizes) {
      urls.insert(urls.end(), options_.parallel, fmt::format("{}random{}x{}.jpg", *folder, n, n));
    }
  }

  // The clock starts before the first connection, so connection setup counts towards the rate.
  const auto start = steady_clock::now();
  std::uint64_t moved = 0;
  // Reports the average since the start in bytes per second, not the current speed: 4,000,000
  // bytes after 2 seconds send 2,000,000.
  auto report = [&](std::uint64_t bytes) {
    moved += bytes;
    double seconds = std::chrono::duration<double>(elapsedSince(start)).count();
    if (seconds > 0) progress.send(static_cast<double>(moved) / seconds);
  };

  std::optional<Error> firstError;
  std::vector<std::unique_ptr<Transfer>> transfers;
  Multi multi;
  size_t next = 0;
  auto launch = [&] {
    size_t i = next++;
    auto& t = transfers.emplace_back(std::make_unique<Transfer>(urls[i]));
    t->index = i;
    prepare(*t);
    curl_easy_setopt(t->easy.get(), CURLOPT_BUFFERSIZE, kTransferBuffer);
    if (upload) {
      prepareUpload(*t, sizes[i]);
      t->onSent = report;
    } else {
      t->onReceived = report;
    }
    multi.add(*t);
  };
  while (next < urls.size() && next < static_cast<size_t>(options_.parallel)) launch();
  multi.run(ctx, [&](Transfer& t, CURLcode code) {
    // Has to be read before the transfer is erased below.
    auto error = outcome(t, code);
    if (upload && !error) {
      // A finished upload has been read in full.
      curl_off_t written = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_SIZE_UPLOAD_T, &written);
      // Adds what the last progress call had not yet seen as acknowledged. With 900 of 1000 bytes
      // already noted, this reports the remaining 100.
      noteSent(t, written);
    }
    if (error) {
      if (!firstError) firstError = std::move(error);
      // A refused upload did not reach the server: its bytes do not count.
      if (upload) moved -= std::min<std::uint64_t>(moved, static_cast<std::uint64_t>(t.sentSeen));
    }
    // Destroys `t`, so nothing after this may touch it. Dropping finished transfers here keeps no
    // more than `parallel` of them alive.
    std::erase_if(transfers, [&](const auto& p) { return p.get() == &t; });
    if (next < urls.size() && !ctx.done()) launch();
  });

  double seconds = std::chrono::duration<double>(elapsedSince(start)).count();
  // A failed transfer or an expired context is an error only when nothing was counted; otherwise
  // the bytes that did move still give a rate.
  if (moved == 0) {
    if (firstError) return wrapError(direction, *firstError);
    if (auto error = ctx.err()) return wrapError(direction, *error);
    return wrapError(direction, Error("nothing transferred"));
  }
  return static_cast<double>(moved) / seconds;
}

}  // namespace quillnet::speedtest
