#pragma once

// A thin record-mapping layer over SQLiteCpp: tables described from records, inserts with audit
// columns, live-row selects (soft deletion through deleted_at), many-to-many preload through a
// link table, transactions and a small connection pool. SQLiteCpp throws; every function here
// returns the database's text as an Error instead.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quillnet::catalogue::orm {

// One mapped field of record T: column name, SQLite type and the member it maps to. A
// std::string_view member is read without a copy: it points into the statement's row and is
// valid only inside a forEachLive callback.
template <typename T>
struct Column {
  std::string name;
  std::string type;
  std::variant<std::string T::*, bool T::*, std::optional<std::string> T::*, std::string_view T::*>
      field;
  // "table(column)" this column refers to, or empty.
  std::string references;
};

// A table built from record T. `key` is the text primary key member ("id" column); every table
// also gets created_at, updated_at and an indexed deleted_at.
template <typename T>
struct Table {
  std::string name;
  std::string T::*key;
  std::vector<Column<T>> columns;
};

// A many-to-many link table whose pair of columns is its primary key.
struct LinkTable {
  std::string name;
  std::string leftColumn, leftTable;
  std::string rightColumn, rightTable;
};

using Connection = SQLite::Database;

// Opens (creating when missing) a database file with a lock wait, in WAL mode so readers on
// other connections keep seeing the last committed state while a writer works.
Result<std::unique_ptr<Connection>> open(const std::string& path, int busyTimeoutMs);

// Runs fn and turns any SQLite exception into an Error carrying the database's text.
Status guard(const std::function<void()>& fn);

// Creates the table and its deleted_at index when missing, and adds missing columns.
Status migrateTable(Connection& db, std::string_view name, std::string_view keyColumn,
                    const std::vector<std::pair<std::string, std::string>>& columns,
                    const std::vector<std::pair<std::string, std::string>>& references);
Status migrateLink(Connection& db, const LinkTable& link);

template <typename T>
Status migrate(Connection& db, const Table<T>& table) {
  std::vector<std::pair<std::string, std::string>> columns, references;
  for (const auto& c : table.columns) {
    columns.emplace_back(c.name, c.type);
    if (!c.references.empty()) references.emplace_back(c.name, c.references);
  }
  return migrateTable(db, table.name, "id", columns, references);
}

// Deletes every row outright (no soft deletion).
Status deleteAll(Connection& db, std::string_view table);

// The timestamp the audit columns get, as UTC text with microseconds.
std::string nowText();

// Inserts records of one table with the given audit time, through one statement prepared at
// the first insert: a refresh writes thousands of rows, and parsing the same INSERT for each
// would cost more than writing it. For one caller at a time, inside the caller's transaction.
template <typename T>
class Inserter {
 public:
  Inserter(Connection& db, const Table<T>& table, std::string now)
      : db_(db), table_(table), now_(std::move(now)) {}
  Status insert(const T& record);

 private:
  Connection& db_;
  const Table<T>& table_;
  const std::string now_;
  std::unique_ptr<SQLite::Statement> stmt_;
};

// Calls fn for every live row, in insertion order, as it is read; an error from fn stops the
// scan and is returned.
template <typename T>
Status forEachLive(Connection& db, const Table<T>& table, const std::function<Status(T&&)>& fn);

template <typename T>
Result<std::vector<T>> selectLive(Connection& db, const Table<T>& table,
                                  const std::string& keyEquals = {}, bool byKey = false);

// Inserts link pairs through one prepared statement; a pair that is already there is left
// alone. For one caller at a time, inside the caller's transaction.
class LinkInserter {
 public:
  LinkInserter(Connection& db, const LinkTable& link);
  ~LinkInserter();
  Status insert(const std::string& left, const std::string& right);

 private:
  Connection& db_;
  const LinkTable& link_;
  std::unique_ptr<SQLite::Statement> stmt_;
};

// Preloads a many-to-many link in one query: calls fn(left key, right record) for every link
// pair, in link insertion order, as rows are read. Right records that are soft-deleted or
// missing are skipped. The key is valid only during the call; an error from fn stops the scan.
template <typename R>
Status forEachLinked(Connection& db, const LinkTable& link, const Table<R>& right,
                     const std::function<Status(std::string_view, R&&)>& fn);

// An explicit transaction: rolls back on destruction unless committed. `immediate` takes the
// write lock at the start so two writers never deadlock on lock upgrade.
class Transaction {
 public:
  static Result<std::unique_ptr<Transaction>> begin(Connection& db, bool immediate);
  ~Transaction();
  Status commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  explicit Transaction(Connection& db) : db_(db) {}
  Connection& db_;
  bool done_ = false;
};

// Hands out connections to one file, one caller at a time per connection, opening more as
// needed. Thread-safe. Connections go back to the pool when the lease ends.
class ConnectionPool {
 public:
  ConnectionPool(std::string path, int busyTimeoutMs);

  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> acquire();
  // Puts an already opened connection in the pool.
  void add(std::unique_ptr<Connection> conn);

 private:
  void release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const int busyTimeoutMs_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
};

}  // namespace quillnet::catalogue::orm

#include "catalogue/orm_impl.h"
