#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillnet::catalogue {

// Stored records. The audit columns (created_at, updated_at, deleted_at) are kept by the mapping
// layer and are not carried in these structs; reads return live rows only.

// One network operator (table "operators").
struct Operator {
  std::string ID;
  std::string Name;
  bool operator==(const Operator&) const = default;
};

// One server (table "servers"); Config is the opened engine document, Operators come through
// the "server_operator" link table in link order.
struct Server {
  std::string ID;
  std::string Title;
  std::string Photo;
  std::string Config;
  std::string Protocol;
  std::vector<Operator> Operators;
  bool operator==(const Server&) const = default;
};

// Per-network settings (table "asns"); OperatorID is absent for networks that only carry WARP
// settings.
struct ASN {
  std::string ID;
  bool Gool = false;
  std::string IPs;
  std::optional<std::string> OperatorID;
  bool operator==(const ASN&) const = default;
};

// The provider's catalogue, as read from the "/getServers/" reply ("msg" of the envelope).
struct rUpdtSpecialSettings {
  std::string CMD;    // "config"; "-gool" anywhere turns WARP-in-WARP on by default
  std::string Title;  // "title"
};

struct rUpdtSpecialASNSettings {
  std::string ASNs;                 // "asns", comma-separated
  std::string CMD;                  // "cmd"
  std::vector<std::string> IPList;  // "iplist", items may carry the flag "-e"
};

struct rUpdtSpecial {
  bool Enabled = false;                           // "enabled"
  rUpdtSpecialSettings Settings;                  // "settings"
  std::vector<rUpdtSpecialASNSettings> ASNBased;  // "asn_based"
};

struct rUpdtServer {
  std::string ID;                      // "id"
  std::string Protocol;                // "protocol"
  std::string Photo;                   // "photo"
  std::string Title;                   // "title"
  std::string Config;                  // the engine document in the clear
  std::vector<std::string> Operators;  // "operators"
};

struct rUpdtServerList {
  std::map<std::string, std::string> Operators;  // "operators": ID -> name
  std::map<std::string, std::string> ASNs;       // "asns": operator ID -> "N1,N2"
  rUpdtSpecial Special;                          // "special_setting"
  std::vector<rUpdtServer> Servers;              // "servers", provider order
};

}  // namespace quillnet::catalogue
