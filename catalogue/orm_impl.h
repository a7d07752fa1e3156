/*
 * Turns a Table's column list into SQL text and moves values between record members and statement
 * parameters or result columns. Inserts and selects share one column order, the key first and then
 * table.columns as listed, so a position in the statement is enough to find the member. Each read
 * or write runs inside guard, which brings database exceptions back as a Status. The callback
 * readers keep the callback's own error in a second Status and stop stepping once it is set.
 */
#pragma once

// Template bodies of catalogue/orm.h; include that header instead.

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace quillnet::catalogue::orm {
namespace detail {

// A whole-table read: a walk of the deleted_at index (where nearly every row is live) and a
// lookup per row would cost several times a plain scan.
inline constexpr const char* kLiveScan = "NOT INDEXED WHERE deleted_at IS NULL";

// The variant in column.field holds the member pointer, so its type picks the conversion at
// compile time. Parameter indexes count from 1, unlike the result columns in readField.
template <typename T>
void bindField(SQLite::Statement& stmt, int index, const T& record, const Column<T>& column) {
  std::visit(
      [&](auto member) {
        const auto& value = record.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, bool>) {
          stmt.bind(index, value ? 1 : 0);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // The temporary string may die right after the call because SQLiteCpp has SQLite copy
          // bound text.
          stmt.bind(index, std::string(value));
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          if (value) {
            stmt.bind(index, *value);
          } else {
            // Binding an index without a value stores NULL, which keeps an absent optional apart
            // from an empty string.
            stmt.bind(index);
          }
        } else {
          stmt.bind(index, value);
        }
      },
      column.field);
}

template <typename T>
void readField(SQLite::Statement& stmt, int index, T& record, const Column<T>& column) {
  SQLite::Column value = stmt.getColumn(index);
  std::visit(
      [&](auto member) {
        auto& target = record.*member;
        using V = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<V, bool>) {
          // A NULL column reads as 0 and so becomes false.
          target = value.getInt64() != 0;
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // The view needs the statement to stay on this row. selectLive steps on while it keeps
          // its records, so a record with such a member belongs with the callback readers.
          target = std::string_view(value.getText(), static_cast<size_t>(value.getBytes()));
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          if (value.isNull()) {
            target.reset();
          } else {
            target = value.getString();
          }
        } else {
          target = value.getString();
        }
      },
      column.field);
}

// With prefix "r." and columns a and b this gives "r.id, r.a, r.b". Names go into the SQL
// unquoted, so they must be plain identifiers.
template <typename T>
std::string columnList(const Table<T>& table, std::string_view prefix) {
  std::string out = fmt::format("{}id", prefix);
  for (const auto& c : table.columns) out += fmt::format(", {}{}", prefix, c.name);
  return out;
}

// Reads the key and the mapped columns starting at column `first`.
template <typename T>
T readRecord(SQLite::Statement& stmt, const Table<T>& table, int first) {
  T record{};
  record.*table.key = stmt.getColumn(first).getString();
  for (size_t i = 0; i < table.columns.size(); ++i) {
    // With first = 1 the key is result column 1 and columns[0] is result column 2.
    readField(stmt, first + 1 + static_cast<int>(i), record, table.columns[i]);
  }
  return record;
}

}  // namespace detail

template <typename T>
Status Inserter<T>::insert(const T& record) {
  return guard([&] {
    if (!stmt_) {
      // The three marks stand for id, created_at and updated_at; two mapped columns make five
      // marks in all.
      std::string placeholders = "?, ?, ?";
      for (size_t i = 0; i < table_.columns.size(); ++i) placeholders += ", ?";
      // Preparing here rather than in the constructor lets guard report a bad table or column as
      // this insert's Error.
      stmt_ = std::make_unique<SQLite::Statement>(
          db_, fmt::format("INSERT INTO {} ({}, created_at, updated_at) VALUES ({})", table_.name,
                           detail::columnList(table_, ""), placeholders));
    }
    SQLite::Statement& stmt = *stmt_;
    // Every parameter is bound again below; reset only rewinds after the previous row.
    stmt.reset();
    stmt.bind(1, record.*table_.key);
    // With two mapped columns the key is 1, the columns are 2 and 3, and the same time goes to 4
    // and 5.
    int index = 2;
    for (const auto& c : table_.columns) detail::bindField(stmt, index++, record, c);
    stmt.bind(index++, now_);
    stmt.bind(index, now_);
    stmt.exec();
  });
}

template <typename T>
Status forEachLive(Connection& db, const Table<T>& table, const std::function<Status(T&&)>& fn) {
  Status result;
  Status status = guard([&] {
    SQLite::Statement stmt(
        db, fmt::format("SELECT {} FROM {} {} ORDER BY rowid", detail::columnList(table, ""),
                        table.name, detail::kLiveScan));
    while (result && stmt.executeStep()) result = fn(detail::readRecord(stmt, table, 0));
  });
  // After a database failure result is still good, so returning it alone would make a broken scan
  // look complete.
  if (!status) return status;
  return result;
}

// byKey is separate from keyEquals so that an empty key can be looked up as a value. An id that is
// absent or soft-deleted gives an empty vector, not an Error.
template <typename T>
Result<std::vector<T>> selectLive(Connection& db, const Table<T>& table,
                                  const std::string& keyEquals, bool byKey) {
  std::vector<T> rows;
  Status status = guard([&] {
    // The key lookup leaves out NOT INDEXED, which would also bar the index behind the text
    // primary key.
    std::string sql =
        fmt::format("SELECT {} FROM {} {}", detail::columnList(table, ""), table.name,
                    byKey ? "WHERE deleted_at IS NULL AND id = ?" : detail::kLiveScan);
    sql += " ORDER BY rowid";
    SQLite::Statement stmt(db, sql);
    if (byKey) stmt.bind(1, keyEquals);
    while (stmt.executeStep()) rows.push_back(detail::readRecord(stmt, table, 0));
  });
  if (!status) return status.error();
  return rows;
}

// A left key whose right records are all gone gets no call at all, so callers can't count on
// hearing of every left key.
template <typename R>
Status forEachLinked(Connection& db, const LinkTable& link, const Table<R>& right,
                     const std::function<Status(std::string_view, R&&)>& fn) {
  Status result;
  Status status = guard([&] {
    SQLite::Statement stmt(
        db, fmt::format("SELECT l.{}, {} FROM {} l JOIN {} r ON r.id = l.{} AND r.deleted_at IS "
                        "NULL ORDER BY l.rowid",
                        link.leftColumn, detail::columnList(right, "r."), link.name, right.name,
                        link.rightColumn));
    while (result && stmt.executeStep()) {
      // The text first, then its length, as SQLite asks.
      SQLite::Column key = stmt.getColumn(0);
      const char* text = key.getText();
      std::string_view keyText(text, static_cast<size_t>(key.getBytes()));
      // The left key took result column 0, so the right record starts at 1. fn runs before the
      // next step, while the key still points at valid row memory.
      result = fn(keyText, detail::readRecord(stmt, right, 1));
    }
  });
  if (!status) return status;
  return result;
}

}  // namespace quillnet::catalogue::orm
