/*
 * Registers a device with the WARP API and turns the replies into two local files, a JSON identity
 * and a WireGuard profile. LoadOrCreateIdentity drives the flow: it registers or loads the
 * account, fetches the configuration, looks up the device's active flag, enables what is off and
 * writes the profile last. The HTTP steps share request, which sends through one client whose
 * connections come from the module's dialer. CheckProfileExists belongs before that flow, since it
 * deletes a pair of files that cannot be reused and so makes the next run register anew.
 */
#include "enginebridge/internal/warp/warp.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/log.h"
#include "common/owner_only.h"
#include "common/settings.h"

namespace quillnet::enginebridge::warp {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
// getWireguardConfig indexes this with a count modulo 2, so the modulus there and the number of
// entries here must change together.
const std::string kDNSServers[] = {"8.8.8.8", "8.8.4.4"};

// Keeps the parser's exceptions from leaving this file: callers see an Error with the library's
// text. An empty body is a parse error too.
Result<Json> decodeJson(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

// Whether text holds a control character (C0, DEL, or C1 in UTF-8). Values from the API go into
// the profile's lines, where a line break would add lines of the sender's choosing.
bool hasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The member at `path` as a `T`, or an error naming the path.
template <typename T>
Result<T> member(const Json& root, std::initializer_list<const char*> path) {
  // Walks down from root one key at a time, with `name` growing alongside for the error text. For
  // {"account", "warp_plus"}, a missing account is reported as "account" and a missing flag as
  // "account.warp_plus".
  const Json* node = &root;
  std::string name;
  for (const char* key : path) {
    name += (name.empty() ? "" : ".") + std::string(key);
    // The const operator[] below has no defined result for an absent key, so presence is checked
    // before the step down.
    if (!node->is_object() || !node->contains(key)) {
      return errorf("configuration response lacks \"{}\"", name);
    }
    node = &(*node)[key];
  }
  // Any T other than bool is handled as text, and the control character check applies to text
  // alone.
  if constexpr (std::is_same_v<T, bool>) {
    if (!node->is_boolean()) return errorf("configuration member \"{}\" is not a bool", name);
  } else {
    if (!node->is_string()) return errorf("configuration member \"{}\" is not a text", name);
    if (hasControl(node->get_ref<const std::string&>())) {
      return errorf("configuration member \"{}\" holds a control character", name);
    }
  }
  return node->get<T>();
}

namespace fs = std::filesystem;

// The C runtime's descriptor calls: not inherited by child processes, binary on Windows.
#ifdef _WIN32
int openForWriting(const fs::path& path) {
  // Without _O_BINARY the runtime would write each "\n" as "\r\n".
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int writeSome(int fd, const char* data, size_t length) {
  // _write takes an unsigned count and returns an int, so one call is capped at 1 GiB, which fits
  // both. The caller's loop writes the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(length, 1u << 30)));
}
int syncToDisk(int fd) { return ::_commit(fd); }
int closeFile(int fd) { return ::_close(fd); }
#else
int openForWriting(const fs::path& path) {
  // The mode 0600 takes effect when this call creates the file; a file already there keeps its own
  // mode.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
ssize_t writeSome(int fd, const char* data, size_t length) { return ::write(fd, data, length); }
int syncToDisk(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
#endif

// Writes `text` to `path`, readable and writable by the owner only. The text goes to a file beside
// it first and takes the place of `path` in one rename, so that an interrupted write (a killed
// process, a full disk) leaves the previous file whole instead of a cut one. Errors name `path`.
Status writePrivateFile(const std::string& path, const std::string& text) {
  // The same folder means the same file system, which a rename needs: it cannot move a file from
  // one file system to another.
  fs::path temp = fs::path(path + ".tmp");
  int fd = openForWriting(temp);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  // errno is copied first because closing and removing may overwrite it. `opened` is false once
  // the descriptor has been given to closeFile, so that it is not closed twice.
  auto fail = [&](std::string_view step, bool opened = true) {
    int code = errno;
    if (opened) closeFile(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return errorf("{} {}: {}", step, path, std::strerror(code));
  };
  // A file left over from an earlier attempt keeps its access on truncation; the owner's alone
  // before a byte of the text goes in.
  if (Status s = files::restrictToOwner(temp); !s.ok()) {
    // restrictToOwner reports through its own Status and not errno, so this branch cleans up by
    // itself instead of calling fail.
    closeFile(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return s;
  }
  const char* data = text.data();
  size_t left = text.size();
  // One call may take fewer bytes than asked: if 100 of 300 are taken, the next round starts at
  // byte 100 with 200 left. An empty text skips the loop and still produces an empty file.
  while (left > 0) {
    auto n = writeSome(fd, data, left);
    if (n < 0) {
      // A signal that arrives before anything was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return fail("write");
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a power cut could keep the new name but
  // lose the contents.
  if (syncToDisk(fd) != 0) return fail("write");
  // Closing can still report a delayed write error, so it is checked. It also has to come before
  // the rename, as Windows refuses to rename a file that this process holds open.
  if (closeFile(fd) != 0) return fail("close", false);
  std::error_code renamed;
  // This replaces an existing file at `path`. On failure the old file stays and the temporary one
  // is removed.
  fs::rename(temp, fs::path(path), renamed);
  if (renamed) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return errorf("rename {}: {}", path, renamed.message());
  }
  return {};
}

// An empty file gives an empty text and no error: inserting nothing sets the fail bit on `text`,
// while the test below looks at `in`.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errorf("read {}: {}", path, std::strerror(errno));
  return text.str();
}

// The device list's "active" for the account, false when no entry matches.
Result<bool> activeOf(const AccountData& account, const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value. That, or a body
  // that is no array, counts as "not active" and not as an error.
  Json list = Json::parse(body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return false;
  // The first entry whose id equals the AccountID decides. Entries that are no objects or have no
  // text id are passed over.
  for (const Json& device : list) {
    if (!device.is_object() || !device.contains("id") || !device["id"].is_string() ||
        device["id"].get<std::string>() != account.AccountID) {
      continue;
    }
    // The account's own entry without a usable flag is an error, unlike an absent entry, which
    // means false.
    if (!device.contains("active") || !device["active"].is_boolean()) {
      return Error("device entry has no bool \"active\"");
    }
    return device["active"].get<bool>();
  }
  return false;
}

}  // namespace

Settings defaultSettings() {
  return Settings{.apiHost = std::string(settings::kWarpApiHost),
                  .dialer = DialerSettings{.dialRange = std::string(settings::kWarpDialRange),
                                           .port = 443,
                                           .systemRoots = true,
                                           .extraCaFile = std::string(settings::kExtraCaBundle)}};
}

// Members are initialized in the order the class declares them, so the dialer can take settings_,
// random_ and print_, which are ready by then; the parameters have been moved from. The client's
// callback captures `this`, so a module must stay at its address while in use.
Module::Module(Settings settings, LineSink print, RandomSource random, RandomIp& randomIp)
    : settings_(std::move(settings)),
      print_(print ? std::move(print) : LineSink([](std::string_view l) { logLine(l); })),
      random_(std::move(random)),
      randomIp_(randomIp),
      dialer_(settings_.dialer, randomIp_, random_, print_),
      client_([this](std::string_view network, std::string_view address) {
        return dialer_.TLSDial(network, address);
      }),
      clock_([] { return std::chrono::system_clock::now(); }) {}

void Module::print(std::string_view line) const { print_(line); }

std::string Module::apiBaseURL() const { return "https://" + settings_.apiHost + "/v0a1922/reg"; }
std::string Module::getAccountURL(const std::string& id) const {
  return fmt::format("{}/{}/account", apiBaseURL(), id);
}
std::string Module::getDevicesURL(const std::string& id) const {
  return getAccountURL(id) + "/devices";
}
std::string Module::getAccountRegURL(const std::string& id, const std::string& deviceId) const {
  return fmt::format("{}/reg/{}", getAccountURL(id), deviceId);
}

// Sends one API call. Errors come in two stages: the Result fails when there is no response, and
// bodyError is set when the body could not be read. The HTTP status is left to the caller.
Result<HttpResponse> Module::request(const std::string& method, const std::string& url,
                                     Headers headers, std::string body) {
  Headers all;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"User-Agent", "okhttp/3.12.1"}, {"CF-Client-Version", "a-6.3-1922"}}) {
    bool overridden = false;
    // A default gives way to a header of the same name from the caller, so the name is not sent
    // twice. The comparison is exact, letter case included.
    for (const auto& own : headers) overridden = overridden || own.first == name;
    if (!overridden) all.emplace_back(name, value);
  }
  all.insert(all.end(), headers.begin(), headers.end());
  return client_.send(
      {.method = method, .url = url, .headers = std::move(all), .body = std::move(body)});
}

Result<KeyPair> Module::genKeyPair() {
  auto privateKey = GeneratePrivateKey(random_);
  // A failed private key hands its error on to publicKey, so the one check below covers both
  // steps, and *privateKey is valid whenever publicKey is.
  Result<Key> publicKey = privateKey.ok() ? publicKeyOf(*privateKey) : privateKey.error();
  if (!publicKey.ok()) {
    print("Error generating private key: " + publicKey.error().message());
    return publicKey.error();
  }
  return KeyPair{.privateKey = keyText(*privateKey), .publicKey = keyText(*publicKey)};
}

std::string rfc3339Nano(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  // Rounding down keeps the fraction from going negative before 1970: -0.5 s becomes second -1
  // plus 500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  long nanos = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  // Uses the process's time zone, and the offset computed further down comes from this same
  // result, so the two agree.
  localtime_r(&t, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  // Padding to nine digits keeps the place value: 5 ns gives "000000005", and 120 ms gives
  // "120000000", trimmed to "12". A whole second gets no point at all.
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  // The offset from UTC: the local calendar time read as UTC, less the instant.
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0. Instant 1700000000 is 22:13:20 UTC; five hours
  // west the clock shows 17:13:20, which read as UTC is 1699982000, so the offset is -18000.
  sys_days day = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  auto asUtc =
      day + hours(local.tm_hour) + minutes(local.tm_min) + std::chrono::seconds(local.tm_sec);
  long offset = static_cast<long>(asUtc.time_since_epoch().count() - t);
  if (offset == 0) return out + "Z";
  // The sign is taken off first so that the divisions work on a positive number: -12600 becomes
  // "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string Module::getTimestamp() const { return rfc3339Nano(clock_()); }

// Makes a new key pair on each call. The public key goes to the API, and the private key is put
// into the returned account. The HTTP status is not examined: the reply counts if it carries an id
// and a token.
Result<AccountData> Module::doRegister() {
  std::string timestamp = getTimestamp();
  auto keys = genKeyPair();
  if (!keys.ok()) return keys.error();
  // The ordered type writes members in the order given here; plain Json would sort them by name.
  OrderedJson body = {{"fcm_token", ""},   {"install_id", ""}, {"key", keys->publicKey},
                      {"locale", "en_US"}, {"model", "PC"},    {"tos", timestamp},
                      {"type", "Android"}};
  auto response =
      request("POST", apiBaseURL(), {{"Content-Type", std::string(kJsonContentType)}}, body.dump());
  if (!response.ok()) {
    print("sending request to remote server " + response.error().message());
    return response.error();
  }
  if (response->bodyError) {
    print("reading response body " + response->bodyError->message());
    return *response->bodyError;
  }
  auto decoded = decodeJson(response->body);
  if (!decoded.ok()) {
    print("Error: " + decoded.error().message());
    return decoded.error();
  }
  const Json& reply = *decoded;
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string() ||
      !reply.contains("token") || !reply["token"].is_string()) {
    return Error("registration response has no text \"id\" and \"token\"");
  }
  // Later requests put the id into the URL path and the token into the Authorization header, where
  // a line break would end the header line.
  for (const char* key : {"id", "token"}) {
    if (hasControl(reply[key].get_ref<const std::string&>())) {
      return errorf("registration response \"{}\" holds a control character", key);
    }
  }
  return AccountData{.AccountID = reply["id"].get<std::string>(),
                     .AccessToken = reply["token"].get<std::string>(),
                     .PrivateKey = keys->privateKey};
}

Status Module::saveIdentity(const AccountData& account, const std::string& path) {
  // The member names must match those that loadIdentity and CheckProfileExists look for.
  OrderedJson identity = {{"account_id", account.AccountID},
                          {"access_token", account.AccessToken},
                          {"private_key", account.PrivateKey}};
  Status written = writePrivateFile(path, identity.dump(4) + "\n");
  if (!written.ok()) print("Error: " + written.error().message());
  return written;
}

Result<AccountData> Module::loadIdentity(const std::string& path) {
  auto text = readFile(path);
  // `decoded` carries the first error of reading, parsing or checking, so the single exit below
  // prints it once.
  Result<Json> decoded = text.ok() ? decodeJson(*text) : text.error();
  AccountData account;
  if (decoded.ok() && !decoded->is_object()) {
    decoded = Error("identity file does not hold a JSON object");
  }
  if (decoded.ok()) {
    for (auto [key, field] : {std::pair{"account_id", &account.AccountID},
                              std::pair{"access_token", &account.AccessToken},
                              std::pair{"private_key", &account.PrivateKey}}) {
      // A missing member leaves its field empty and is no error; a member of another type is.
      // CheckProfileExists applies the same rule.
      if (!decoded->contains(key)) continue;
      const Json& value = (*decoded)[key];
      if (!value.is_string()) {
        // This replaces the JSON that `value` refers into, so the loop must end without touching
        // it again.
        decoded = errorf("identity member \"{}\" is not a text", key);
        break;
      }
      *field = value.get<std::string>();
    }
  }
  if (!decoded.ok()) {
    print("Error: " + decoded.error().message());
    return decoded.error();
  }
  return account;
}

Result<ConfigurationData> Module::getServerConf(const AccountData& account) {
  auto response = request("GET", apiBaseURL() + "/" + account.AccountID,
                          {{"Content-Type", std::string(kJsonContentType)},
                           {"Authorization", "Bearer " + account.AccessToken}},
                          "");
  if (!response.ok()) return response.error();
  // The status is tested before bodyError, so a refused request is reported by its status even
  // when its body was cut short.
  if (response->status != 200) return errorf("error getting config, status {}", response->status);
  if (response->bodyError) return *response->bodyError;
  auto decoded = decodeJson(response->body);
  if (!decoded.ok()) return decoded.error();
  const Json& root = *decoded;
  const Json* peer = nullptr;
  // The conditions run left to right, each making the next lookup valid, and the non-empty test
  // guards index 0. Further peers are ignored.
  if (root.is_object() && root.contains("config") && root["config"].is_object() &&
      root["config"].contains("peers") && root["config"]["peers"].is_array() &&
      !root["config"]["peers"].empty()) {
    peer = &root["config"]["peers"][0];
  }
  if (!peer) return Error("configuration response has no \"config.peers\" entry");

  ConfigurationData config;
  struct TextField {
    std::string* field;
    const Json* from;
    std::initializer_list<const char*> path;
  };
  // Paths are relative to the node they start from, so a peer without a host is reported as
  // "endpoint.host". The first failure returns, which means the texts are judged before the two
  // flags below.
  for (const TextField& f : std::initializer_list<TextField>{
           {&config.LocalAddressIPv4, &root, {"config", "interface", "addresses", "v4"}},
           {&config.LocalAddressIPv6, &root, {"config", "interface", "addresses", "v6"}},
           {&config.EndpointAddressHost, peer, {"endpoint", "host"}},
           {&config.EndpointAddressIPv4, peer, {"endpoint", "v4"}},
           {&config.EndpointAddressIPv6, peer, {"endpoint", "v6"}},
           {&config.EndpointPublicKey, peer, {"public_key"}},
           {&config.AccountType, &root, {"account", "account_type"}}}) {
    auto value = member<std::string>(*f.from, f.path);
    if (!value.ok()) return value.error();
    *f.field = *value;
  }
  auto enabled = member<bool>(root, {"warp_enabled"});
  if (!enabled.ok()) return enabled.error();
  auto plus = member<bool>(root, {"account", "warp_plus"});
  if (!plus.ok()) return plus.error();
  config.WarpEnabled = *enabled;
  config.WarpPlusEnabled = *plus;
  return config;
}

Status Module::enableWarp(const AccountData& account) {
  auto response = request("PATCH", apiBaseURL() + "/" + account.AccountID,
                          {{"Content-Type", std::string(kJsonContentType)},
                           {"Authorization", "Bearer " + account.AccessToken}},
                          R"({"warp_enabled":true})");
  if (!response.ok()) return response.error();
  if (response->status != 200) return errorf("error enabling WARP, status {}", response->status);
  if (response->bodyError) return *response->bodyError;
  auto decoded = decodeJson(response->body);
  if (!decoded.ok()) return decoded.error();
  // Status 200 is not enough: the reply itself must say that WARP is now on.
  if (!decoded->is_object() || !decoded->contains("warp_enabled") ||
      !(*decoded)["warp_enabled"].is_boolean() || !(*decoded)["warp_enabled"].get<bool>()) {
    return Error("warp not enabled");
  }
  return {};
}

Result<bool> Module::getDeviceActive(const AccountData& account) {
  auto response = request(
      "GET", getDevicesURL(account.AccountID),
      {{"Accept", "application/json"}, {"Authorization", "Bearer " + account.AccessToken}}, "");
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return errorf("error getting devices, status {}", response->status);
  }
  if (response->bodyError) return *response->bodyError;
  return activeOf(account, response->body);
}

Result<bool> Module::setDeviceActive(const AccountData& account, bool active) {
  // The registration id stands for both the account and the device in this path, just as activeOf
  // looks for the AccountID among the device ids.
  auto response =
      request("PATCH", getAccountRegURL(account.AccountID, account.AccountID),
              {{"Accept", "application/json"}, {"Authorization", "Bearer " + account.AccessToken}},
              Json{{"active", active}}.dump());
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return errorf("error setting active status, status {}", response->status);
  }
  if (response->bodyError) return *response->bodyError;
  // The reply is read as a device list, so the result is the state the API reports and not the one
  // asked for.
  return activeOf(account, response->body);
}

std::string Module::getWireguardConfig(const std::string& privateKey, const std::string& ipv4,
                                       const std::string& ipv6, const std::string& publicKey,
                                       const std::string& endpoint) {
  const std::string& dns = kDNSServers[profilesWritten_ % 2];
  ++profilesWritten_;
  // The arguments fill the braces by position. The two AllowedIPs lines cover all IPv4 and IPv6
  // addresses, so the tunnel takes all traffic.
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nDNS = {}\nAddress = {}/24\nAddress = {}/128\n[Peer]\n"
      "PublicKey = {}\nAllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0\nEndpoint = {}\n",
      privateKey, dns, ipv4, ipv6, publicKey, endpoint);
}

// The endpoint is the host text from the API, which must already include the port, since none is
// added here.
Status Module::createConf(const AccountData& account, const ConfigurationData& config) {
  return writePrivateFile(
      ProfileFile,
      getWireguardConfig(account.PrivateKey, config.LocalAddressIPv4, config.LocalAddressIPv6,
                         config.EndpointPublicKey, config.EndpointAddressHost));
}

// Anything but a missing path counts, as a path that cannot be examined is not known missing.
bool fileExist(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path behind a locked folder gives permission_denied and counts as present.
  // LoadOrCreateIdentity then tries to load it and fails, instead of registering another device.
  return !ec || ec != std::errc::no_such_file_or_directory;
}

Status removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A file that is already gone is the wanted outcome, so it is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errorf("remove {}: {}", path, ec.message());
  }
  return {};
}

Result<bool> Module::CheckProfileExists() {
  if (fileExist(IdentityFile) && fileExist(ProfileFile)) {
    auto text = readFile(IdentityFile);
    if (text.ok()) {
      // Text that does not parse gives a discarded value, which is no object, so it needs no
      // separate test.
      Json decoded = Json::parse(*text, nullptr, false);
      bool readable = decoded.is_object();
      for (const char* key : {"account_id", "access_token", "private_key"}) {
        if (readable && decoded.contains(key) && !decoded[key].is_string()) readable = false;
      }
      // checkProfile runs after the identity has passed, and its error text is dropped: a rejected
      // profile leads to deletion and false.
      if (readable && (!checkProfile || checkProfile(ProfileFile).ok())) return true;
    }
  }
  // If this fails, the function returns before the identity is touched, so the registration is
  // kept.
  if (Status s = removeFile(ProfileFile); !s.ok()) return s.error();
  if (Status s = removeFile(IdentityFile); !s.ok()) return s.error();
  return false;
}

Status Module::LoadOrCreateIdentity() {
  AccountData account;
  // Presence alone decides. An identity file that exists but does not load ends the flow with an
  // error and is not replaced here.
  if (!fileExist(IdentityFile)) {
    print("Creating new identity...");
    auto registered = doRegister();
    if (!registered.ok()) return registered.error();
    account = *registered;
    // A failure to save has been printed; the flow goes on with the account in memory.
    (void)saveIdentity(account, IdentityFile);
  } else {
    print("Loading existing identity...");
    auto loaded = loadIdentity(IdentityFile);
    if (!loaded.ok()) return loaded.error();
    account = *loaded;
  }

  print("Getting configuration...");
  auto config = getServerConf(account);
  if (!config.ok()) return config.error();

  auto active = getDeviceActive(account);
  if (!active.ok()) return active.error();
  bool deviceActive = *active;
  if (!deviceActive) print("This device is not registered to the account!");

  // Activation is tried for Warp+ accounts alone, and its failure just leaves the device shown as
  // inactive. Failing to enable WARP below ends the flow before a profile is written.
  if (config->WarpPlusEnabled && !deviceActive) {
    print("Enabling device...");
    auto set = setDeviceActive(account, true);
    deviceActive = set.ok() && *set;
  }

  if (!config->WarpEnabled) {
    print("Enabling Warp...");
    if (Status s = enableWarp(account); !s.ok()) return s;
    config->WarpEnabled = true;
  }

  print(fmt::format("Warp+ enabled: {}", config->WarpPlusEnabled));
  print(fmt::format("Device activated: {}", deviceActive));
  print(fmt::format("Account type: {}", config->AccountType));

  print("Creating WireGuard configuration...");
  if (Status s = createConf(account, *config); !s.ok()) {
    return errorf("unable to enable write config file, Error: {}", s.error().message());
  }

  print("All done! Find your files here:");
  // Relative paths are shown against the current folder, with "." and ".." parts folded away.
  print(std::filesystem::absolute(IdentityFile).lexically_normal().string());
  print(std::filesystem::absolute(ProfileFile).lexically_normal().string());
  return {};
}

}  // namespace quillnet::enginebridge::warp
