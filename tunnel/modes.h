#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "common/error.h"
#include "tunnel/config_template.h"
#include "tunnel/warp_deps.h"

namespace quillnet::tunnel {

// Connection modes shared with the page.
enum Mode : int { kManual = 0, kSmart = 1, kSpecial = 2 };

// Bounds on what a caller of Start can make us hold: far beyond any real server id or resolver
// list, far below what would grow the process.
inline constexpr size_t kMaxServerIdBytes = 256;
inline constexpr size_t kMaxDnsServers = 32;
inline constexpr size_t kMaxDnsServerBytes = 255;  // the longest host name

// Refuses arguments beyond those bounds: "server id longer than 256 bytes", "more than 32 dns
// servers", "dns server longer than 255 bytes".
Status checkStartArguments(const std::string& serverId, const std::vector<std::string>& dnsServers);

// Looks up the user's network identifier (autonomous-system number as text).
using AsnLookup = std::function<Result<std::string>()>;

// Turns the user's choices into the engine document of one start. Reads the catalogue on every
// call; holds no other state, so calls may run on several threads at once.
class ConfigBuilder {
 public:
  // `store` must outlive the builder. `warp` serves the Special mode.
  ConfigBuilder(catalogue::Database& store, AsnLookup lookupAsn, TemplateSettings settings,
                WarpModeDeps warp = defaultWarpModeDeps());

  // connect false: the latency-only document whatever the mode; otherwise 0 Manual, 1 Smart,
  // 2 Special, anything else "unknown vpn mode". Errors go to the page: the server ids in them
  // are replaced by the aliases of the printed document.
  Result<std::string> getConfig(int mode, bool ispBased, bool gool, const std::string& serverId,
                                bool connect, const std::vector<std::string>& dnsServers) const;

  Result<std::string> getConfigPing() const;
  Result<std::string> getConfigManual(const std::string& serverId,
                                      const std::vector<std::string>& dnsServers) const;
  Result<std::string> getConfigSmart(bool ispBased,
                                     const std::vector<std::string>& dnsServers) const;
  Result<std::string> getConfigWARP(bool gool, const std::vector<std::string>& dnsServers) const;

 private:
  Result<std::string> buildConfig(int mode, bool ispBased, bool gool, const std::string& serverId,
                                  bool connect, const std::vector<std::string>& dnsServers) const;
  // The Smart member list: the servers of the user's operator when `ispBased` finds one,
  // otherwise every server.
  Result<std::vector<std::string>> smartMembers(const std::vector<catalogue::Server>& servers,
                                                bool ispBased) const;

  catalogue::Database& store_;
  AsnLookup lookupAsn_;
  TemplateSettings settings_;
  WarpModeDeps warp_;
};

}  // namespace quillnet::tunnel
