/*
 * Builds and runs the SQL the catalogue needs for its schema, its link rows and its transactions,
 * and keeps a pool of connections. Exceptions from the SQLite wrapper stop at guard and go on as
 * Status or Result. A caller takes a Lease, begins a Transaction on its connection and must end
 * that transaction before the Lease returns the connection, since release resets nothing.
 */
#include "catalogue/orm.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <set>

namespace quillnet::catalogue::orm {

// Catches what derives from std::exception, as the wrapper's own exception does, and keeps its
// what() text as the message; an empty Status means success.
Status guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

Result<std::unique_ptr<Connection>> open(const std::string& path, int busyTimeoutMs) {
  std::unique_ptr<Connection> conn;
  Status status = guard([&] {
    // OPEN_NOMUTEX leaves out SQLite's own lock per connection, so one connection may serve one
    // thread at a time; the pool's leases keep to that.
    conn = std::make_unique<Connection>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, busyTimeoutMs);
  });
  if (!status) return status.error();
  // A file that is not a database still opens; its reads and writes report the fault later.
  (void)guard([&] { conn->exec("PRAGMA journal_mode=WAL"); });
  return conn;
}

Status migrateTable(Connection& db, std::string_view name, std::string_view keyColumn,
                    const std::vector<std::pair<std::string, std::string>>& columns,
                    const std::vector<std::pair<std::string, std::string>>& references) {
  return guard([&] {
    std::vector<std::pair<std::string, std::string>> all = {{std::string(keyColumn), "text"},
                                                            {"created_at", "datetime"},
                                                            {"updated_at", "datetime"},
                                                            {"deleted_at", "datetime"}};
    all.insert(all.end(), columns.begin(), columns.end());
    std::string body;
    for (const auto& [column, type] : all) {
      body += fmt::format("{}`{}` {}", body.empty() ? "" : ",", column, type);
    }
    body += fmt::format(",PRIMARY KEY (`{}`)", keyColumn);
    for (const auto& [column, target] : references) {
      body += fmt::format(",CONSTRAINT `fk_{}_{}` FOREIGN KEY (`{}`) REFERENCES {}", name, column,
                          column, target);
    }
    // An existing table is left as it is, which is why missing columns are looked up and added
    // further down.
    db.exec(fmt::format("CREATE TABLE IF NOT EXISTS `{}` ({})", name, body));
    db.exec(fmt::format("CREATE INDEX IF NOT EXISTS `idx_{}_deleted_at` ON `{}`(`deleted_at`)",
                        name, name));
    // Upgrade: columns that an older file lacks are added.
    std::set<std::string> present;
    SQLite::Statement info(db, fmt::format("PRAGMA table_info(`{}`)", name));
    while (info.executeStep()) present.insert(info.getColumn(1).getString());
    for (const auto& [column, type] : all) {
      if (!present.count(column)) {
        db.exec(fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", name, column, type));
      }
    }
  });
}

Status migrateLink(Connection& db, const LinkTable& link) {
  return guard([&] {
    // The pair is the primary key, and LinkInserter's OR IGNORE relies on it to drop a repeated
    // link.
    db.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS `{0}` (`{1}` text,`{3}` text,PRIMARY KEY (`{1}`,`{3}`),"
        "CONSTRAINT `fk_{0}_{2}` FOREIGN KEY (`{1}`) REFERENCES `{2}`(`id`),"
        "CONSTRAINT `fk_{0}_{4}` FOREIGN KEY (`{3}`) REFERENCES `{4}`(`id`))",
        link.name, link.leftColumn, link.leftTable, link.rightColumn, link.rightTable));
  });
}

Status deleteAll(Connection& db, std::string_view table) {
  return guard([&] { db.exec(fmt::format("DELETE FROM `{}`", table)); });
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  // Only the fraction of the second, zero-padded to six digits below: 4250 microseconds print as
  // .004250.
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}+00:00", buf, micros);
}

LinkInserter::LinkInserter(Connection& db, const LinkTable& link) : db_(db), link_(link) {}

LinkInserter::~LinkInserter() = default;

Status LinkInserter::insert(const std::string& left, const std::string& right) {
  return guard([&] {
    if (!stmt_) {
      stmt_ = std::make_unique<SQLite::Statement>(
          db_, fmt::format("INSERT OR IGNORE INTO `{}` (`{}`, `{}`) VALUES (?, ?)", link_.name,
                           link_.leftColumn, link_.rightColumn));
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
    // before the binds.
    stmt_->reset();
    stmt_->bind(1, left);
    stmt_->bind(2, right);
    stmt_->exec();
  });
}

Result<std::unique_ptr<Transaction>> Transaction::begin(Connection& db, bool immediate) {
  // IMMEDIATE takes the write lock now, so a wait for another writer happens here and not at the
  // first write; plain BEGIN takes no lock until the database is first used.
  Status status = guard([&] { db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); });
  if (!status) return status.error();
  return std::unique_ptr<Transaction>(new Transaction(db));
}

Transaction::~Transaction() {
  if (!done_) (void)guard([&] { db_.exec("ROLLBACK"); });
}

Status Transaction::commit() {
  Status status = guard([&] { db_.exec("COMMIT"); });
  // A failed COMMIT leaves done_ false, so the destructor still rolls back.
  if (status) done_ = true;
  return status;
}

ConnectionPool::ConnectionPool(std::string path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}

ConnectionPool::Lease::~Lease() {
  // A moved-from Lease has an empty conn_ and returns nothing.
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  {
    // The lock covers only the idle list; opening a file happens outside it, so a slow open holds
    // up no other caller.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  auto conn = open(path_, busyTimeoutMs_);
  if (!conn) return conn.error();
  return Lease(this, std::move(*conn));
}

void ConnectionPool::add(std::unique_ptr<Connection> conn) { release(std::move(conn)); }

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

}  // namespace quillnet::catalogue::orm
