/*
 * Keeps the tag selected for each group in an SQLite table. The database opens on first use, under
 * the mutex that both calls take. The first exception sets failed_ and drops the database for
 * good: later loads find nothing and later stores do nothing, but no caller sees an error.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "engine/instance.h"

namespace quillnet::engine {

struct CacheFile::Db {
  explicit Db(const std::string& path)
      : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS selected (grp TEXT PRIMARY KEY NOT NULL, tag TEXT NOT NULL)");
  }
  SQLite::Database db;
};

CacheFile::CacheFile(std::string path) : path_(std::move(path)) {}
CacheFile::~CacheFile() = default;

std::optional<std::string> CacheFile::loadSelected(const std::string& group) {
  std::lock_guard lock(mu_);
  try {
    if (!db_ && !failed_) db_ = std::make_unique<Db>(path_);
    if (!db_) return std::nullopt;
    SQLite::Statement query(db_->db, "SELECT tag FROM selected WHERE grp = ?");
    query.bind(1, group);
    // A group without a row falls through to the empty result and is no failure.
    if (query.executeStep()) return query.getColumn(0).getString();
  } catch (const std::exception&) {
    failed_ = true;
    db_.reset();
  }
  return std::nullopt;
}

void CacheFile::storeSelected(const std::string& group, const std::string& tag) {
  std::lock_guard lock(mu_);
  try {
    if (!db_ && !failed_) db_ = std::make_unique<Db>(path_);
    if (!db_) return;
    // grp is the primary key, so a second store for a group replaces its row.
    SQLite::Statement stmt(db_->db, "INSERT OR REPLACE INTO selected (grp, tag) VALUES (?, ?)");
    stmt.bind(1, group);
    stmt.bind(2, tag);
    stmt.exec();
  } catch (const std::exception&) {
    failed_ = true;
    db_.reset();
  }
}

}  // namespace quillnet::engine
