#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "enginebridge/internal/warp/dialer.h"
#include "enginebridge/internal/warp/http.h"
#include "enginebridge/internal/warp/keys.h"
#include "enginebridge/internal/warp/random_ip.h"

namespace quillnet::enginebridge::warp {

// The identity of one registered device, as kept in the identity file.
struct AccountData {
  std::string AccountID;
  std::string AccessToken;
  std::string PrivateKey;
};

// The device configuration as the API returns it.
struct ConfigurationData {
  std::string LocalAddressIPv4;
  std::string LocalAddressIPv6;
  std::string EndpointAddressHost;
  std::string EndpointAddressIPv4;
  std::string EndpointAddressIPv6;
  std::string EndpointPublicKey;
  bool WarpEnabled = false;
  std::string AccountType;
  bool WarpPlusEnabled = false;
};

struct Settings {
  std::string apiHost;  // the registration API host (the TLS server name)
  DialerSettings dialer;
};

// The deployment's settings: the WARP API host, the dial range on port 443, the system roots
// (plus the development CA bundle where one is configured).
Settings defaultSettings();

using LineSink = std::function<void(std::string_view)>;

// One WARP registration client with its path settings and profile counter. Not safe for
// concurrent use: callers run it from one task at a time (the VPN service's start).
class Module {
 public:
  // `print` takes the progress lines (standard output by default); `randomIp` must outlive the
  // module and is shared with the profile reader.
  explicit Module(Settings settings = defaultSettings(), LineSink print = nullptr,
                  RandomSource random = systemRandom(), RandomIp& randomIp = processRandomIp());

  // Path settings; every file operation uses their current values.
  std::string IdentityFile = "wgcf-identity.json";
  std::string ProfileFile = "wgcf-profile.ini";
  // Judges whether an existing profile can still bring the device up (its error says why not).
  // Unset, a profile that exists is taken as it is.
  std::function<Status(const std::string& path)> checkProfile;

  // True when both files exist, the identity reads and the profile passes checkProfile.
  // Otherwise the profile and then the identity are deleted and false is returned; a deletion
  // that fails is an error.
  Result<bool> CheckProfileExists();
  // Registers (or loads) the device at IdentityFile and writes the profile at ProfileFile.
  Status LoadOrCreateIdentity();
  Result<std::string> RandomIPFromRange(std::string_view cidr) {
    return randomIp_.RandomIPFromRange(cidr);
  }

  // The steps, exposed for tests.
  Result<KeyPair> genKeyPair();
  std::string getTimestamp() const;
  Result<AccountData> doRegister();
  Status saveIdentity(const AccountData& account, const std::string& path);
  Result<AccountData> loadIdentity(const std::string& path);
  Result<ConfigurationData> getServerConf(const AccountData& account);
  Status enableWarp(const AccountData& account);
  Result<bool> getDeviceActive(const AccountData& account);
  Result<bool> setDeviceActive(const AccountData& account, bool active);
  std::string getWireguardConfig(const std::string& privateKey, const std::string& ipv4,
                                 const std::string& ipv6, const std::string& publicKey,
                                 const std::string& endpoint);
  Status createConf(const AccountData& account, const ConfigurationData& config);

  std::string apiBaseURL() const;
  std::string getAccountURL(const std::string& id) const;
  std::string getDevicesURL(const std::string& id) const;
  std::string getAccountRegURL(const std::string& id, const std::string& deviceId) const;

  // Replaces the clock that getTimestamp reads (tests).
  void setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_ = std::move(clock);
  }

 private:
  Result<HttpResponse> request(const std::string& method, const std::string& url, Headers headers,
                               std::string body);
  void print(std::string_view line) const;

  Settings settings_;
  LineSink print_;
  RandomSource random_;
  RandomIp& randomIp_;
  Dialer dialer_;
  ApiClient client_;
  int profilesWritten_ = 0;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

// Formats a time as RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// local zone offset, or Z in UTC.
std::string rfc3339Nano(std::chrono::system_clock::time_point time);

bool fileExist(const std::string& path);
// Deletes the file if it exists.
Status removeFile(const std::string& path);

}  // namespace quillnet::enginebridge::warp
