#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/orm.h"
#include "catalogue/records.h"
#include "common/error.h"
#include "provider/qcrypto.h"

namespace quillnet::catalogue {

// The local catalogue: servers (configurations stored sealed), operators, the links between
// them and per-network records, in one SQLite file. All methods may be called from several
// threads at once; each call uses a pooled connection of its own, and the file is in WAL mode,
// so a read during a refresh sees the previous catalogue whole and a read after the commit the
// new one.
class Database {
 public:
  // Opens (creating when missing) the database file, default "qn.db" in the current directory,
  // and creates or upgrades the tables. `codec` seals and opens the stored configurations and
  // must outlive the store. Only a failure to open is returned; a file that is not a database
  // opens and every later call reports the database's error.
  static Result<std::unique_ptr<Database>> NewDatabase(const provider::QCrypto& codec,
                                                       const std::string& path = "qn.db");

  // Every live server with its operators (link order) and its configuration opened, in
  // insertion order. A configuration that cannot be opened fails the whole call with the
  // codec's error.
  Result<std::vector<Server>> GetServers();
  // Every live operator, in insertion order.
  Result<std::vector<Operator>> GetOperators();
  // The live network record with this identifier; none for the empty text or no such row.
  Result<std::optional<ASN>> GetASNData(std::string_view id);

  // Replaces the whole catalogue with `list` in one transaction; any error rolls it all back
  // and is returned (database text, or the codec's when a configuration cannot be sealed).
  Status Update(const rUpdtServerList& list);

  // Called on the refreshing thread after each server is stored (done, total), inside the
  // transaction. Set before concurrent use.
  void setRefreshProgress(std::function<void(size_t done, size_t total)> progress) {
    progress_ = std::move(progress);
  }

 private:
  Database(const provider::QCrypto& codec, const std::string& path);

  const provider::QCrypto& codec_;
  orm::ConnectionPool pool_;
  std::function<void(size_t, size_t)> progress_;
};

}  // namespace quillnet::catalogue
