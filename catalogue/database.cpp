#include "catalogue/database.h"

#include <algorithm>
#include <unordered_map>

#include "common/log.h"

namespace quillnet::catalogue {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Stored form of a server; Config holds the sealed text. When read, Config points into the
// statement's row, so a whole catalogue of sealed texts is never copied out.
struct ServerRow {
  std::string ID, Title, Photo;
  std::string_view Config;
  std::string Protocol;
};

const orm::Table<ASN>& asnTable() {
  static const orm::Table<ASN> table{
      "asns",
      &ASN::ID,
      {{"gool", "numeric", &ASN::Gool, ""},
       {"ips", "text", &ASN::IPs, ""},
       {"operator_id", "text", &ASN::OperatorID, "`operators`(`id`)"}}};
  return table;
}

const orm::Table<Operator>& operatorTable() {
  static const orm::Table<Operator> table{
      "operators", &Operator::ID, {{"name", "text", &Operator::Name, ""}}};
  return table;
}

const orm::Table<ServerRow>& serverTable() {
  static const orm::Table<ServerRow> table{"servers",
                                           &ServerRow::ID,
                                           {{"title", "text", &ServerRow::Title, ""},
                                            {"photo", "text", &ServerRow::Photo, ""},
                                            {"config", "text", &ServerRow::Config, ""},
                                            {"protocol", "text", &ServerRow::Protocol, ""}}};
  return table;
}

const orm::LinkTable& serverOperatorLink() {
  static const orm::LinkTable link{"server_operator", "server_id", "servers", "operator_id",
                                   "operators"};
  return link;
}

// Splits at every separator; an empty text gives one empty piece.
std::vector<std::string> splitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string trimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The network map of a refresh: operator networks first, then the per-network WARP settings
// ("-e" flags removed, "-gool" marker read) laid over them.
std::vector<ASN> buildNetworks(const rUpdtServerList& list) {
  std::vector<ASN> networks;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](ASN asn) {
    auto [it, added] = index.emplace(asn.ID, networks.size());
    if (added) {
      networks.push_back(std::move(asn));
    } else {
      networks[it->second] = std::move(asn);
    }
  };
  for (const auto& [operatorId, ids] : list.ASNs) {
    for (auto& piece : splitAll(ids, ',')) {
      put(ASN{.ID = piece, .Gool = false, .IPs = "", .OperatorID = operatorId});
    }
  }
  for (const auto& special : list.Special.ASNBased) {
    std::string endpoints;
    for (size_t i = 0; i < special.IPList.size(); ++i) {
      std::string item = special.IPList[i];
      if (size_t at = item.find("-e"); at != std::string::npos) item.erase(at, 2);
      if (i > 0) endpoints += ',';
      endpoints += trimSpace(item);
    }
    bool gool = special.CMD.find("-gool") != std::string::npos;
    for (auto& piece : splitAll(special.ASNs, ',')) {
      if (auto it = index.find(piece); it != index.end()) {
        networks[it->second].IPs = endpoints;
        networks[it->second].Gool = gool;
      } else {
        put(ASN{.ID = piece, .Gool = gool, .IPs = endpoints, .OperatorID = std::nullopt});
      }
    }
  }
  return networks;
}

}  // namespace

Database::Database(const provider::QCrypto& codec, const std::string& path)
    : codec_(codec), pool_(path, kBusyTimeoutMs) {}

Result<std::unique_ptr<Database>> Database::NewDatabase(const provider::QCrypto& codec,
                                                        const std::string& path) {
  auto conn = orm::open(path, kBusyTimeoutMs);
  if (!conn) return conn.error();
  // Tables come after the tables they refer to. A failure here is not fatal: the store is
  // returned and later calls report the database's error.
  Status migrated = orm::migrate(**conn, operatorTable());
  if (migrated) migrated = orm::migrate(**conn, asnTable());
  if (migrated) migrated = orm::migrate(**conn, serverTable());
  if (migrated) migrated = orm::migrateLink(**conn, serverOperatorLink());
  if (!migrated) logLine("catalogue: cannot prepare tables: " + migrated.error().message());
  std::unique_ptr<Database> db(new Database(codec, path));
  db->pool_.add(std::move(*conn));
  return db;
}

Result<std::vector<Server>> Database::GetServers() {
  auto conn = pool_.acquire();
  if (!conn) return conn.error();
  // One read transaction, so servers and links come from the same committed state.
  auto tx = orm::Transaction::begin(**conn, false);
  if (!tx) return tx.error();
  // Configurations are opened as rows arrive, so the sealed texts are never all held at once.
  provider::QCrypto::Opener opener(codec_);
  std::vector<Server> servers;
  Status read = orm::forEachLive<ServerRow>(**conn, serverTable(), [&](ServerRow&& row) -> Status {
    auto config = opener.Decrypt(row.Config);
    if (!config) return config.error();
    servers.push_back(Server{.ID = std::move(row.ID),
                             .Title = std::move(row.Title),
                             .Photo = std::move(row.Photo),
                             .Config = std::move(*config),
                             .Protocol = std::move(row.Protocol)});
    return {};
  });
  if (!read) return read.error();
  // Operators are attached after the servers are read: an index by ID into the final list
  // instead of a map holding every server's operators in between.
  std::unordered_map<std::string_view, size_t> byId;
  byId.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) byId.emplace(servers[i].ID, i);
  Status linked =
      orm::forEachLinked<Operator>(**conn, serverOperatorLink(), operatorTable(),
                                   [&](std::string_view serverId, Operator&& op) -> Status {
                                     if (auto it = byId.find(serverId); it != byId.end()) {
                                       servers[it->second].Operators.push_back(std::move(op));
                                     }
                                     return {};
                                   });
  if (!linked) return linked.error();
  return servers;
}

Result<std::vector<Operator>> Database::GetOperators() {
  auto conn = pool_.acquire();
  if (!conn) return conn.error();
  return orm::selectLive(**conn, operatorTable());
}

Result<std::optional<ASN>> Database::GetASNData(std::string_view id) {
  if (id.empty()) return std::optional<ASN>();
  auto conn = pool_.acquire();
  if (!conn) return conn.error();
  auto rows = orm::selectLive(**conn, asnTable(), std::string(id), true);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<ASN>();
  return std::optional<ASN>(std::move(rows->front()));
}

Status Database::Update(const rUpdtServerList& list) {
  auto conn = pool_.acquire();
  if (!conn) return conn.error();
  auto& db = **conn;
  auto tx = orm::Transaction::begin(db, true);
  if (!tx) return tx.error();

  for (const char* table : {"server_operator", "asns", "operators", "servers"}) {
    if (Status s = orm::deleteAll(db, table); !s) return s;
  }
  const std::string now = orm::nowText();
  orm::Inserter<Operator> operators(db, operatorTable(), now);
  for (const auto& [id, name] : list.Operators) {
    if (Status s = operators.insert(Operator{id, name}); !s) return s;
  }
  orm::Inserter<ASN> networks(db, asnTable(), now);
  for (const auto& asn : buildNetworks(list)) {
    if (Status s = networks.insert(asn); !s) return s;
  }
  orm::Inserter<ServerRow> servers(db, serverTable(), now);
  orm::LinkInserter links(db, serverOperatorLink());
  size_t done = 0;
  for (const auto& server : list.Servers) {
    // A server without an id could stand in no document (its id is its tag); the rest of the
    // catalogue is stored.
    if (!server.ID.empty()) {
      auto sealed = codec_.Encrypt(server.Config);
      if (!sealed) return sealed.error();
      ServerRow row{server.ID, server.Title, server.Photo, *sealed, server.Protocol};
      if (Status s = servers.insert(row); !s) return s;
      for (const auto& operatorId : server.Operators) {
        if (!list.Operators.count(operatorId)) continue;
        if (Status s = links.insert(server.ID, operatorId); !s) return s;
      }
    }
    if (progress_) progress_(++done, list.Servers.size());
  }
  return (*tx)->commit();
}

}  // namespace quillnet::catalogue
