/*
 * Runs the catalogue store against a real SQLite file in a fresh temporary directory. A typical
 * test opens a store, refreshes it with a small list built here and compares what the reads
 * return; where the stored form matters, a separate raw connection looks into the file or changes
 * its rows. Several stores can be open on one file, each with its own codec, which is how a wrong
 * or unusable key is tried on an existing catalogue. A store keeps a reference to its codec, so
 * the codec has to be declared first.
 */
#include "catalogue/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/temp_dir.h"

namespace quillnet::catalogue {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The inputs are fixed so that equal text seals to equal text in every run, which the stored-form
// check in RefreshStoresTheCatalogueAsGiven relies on.
provider::QCrypto testCodec() {
  return provider::QCrypto::fromHex("000102030405060708090a0b0c0d0e0f", "a0a3a59b0b76bea19c347505")
      .value();
}

// GoogleTest builds a new fixture for each test, so no catalogue carries over. Stores are locals
// of the test bodies and are gone, with their connections, before TearDown removes the directory.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quillnet::testing::freshTempDir("catalogue_test_");
    path_ = (dir_ / "qn.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed open is recorded by EXPECT_TRUE but does not stop the test, so a path that must fail
  // goes to NewDatabase directly.
  std::unique_ptr<Database> open(const provider::QCrypto& codec) {
    auto db = Database::NewDatabase(codec, path_);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(db).value();
  }

  // Every row of the table as "col=value|..." texts, for whole-table comparisons.
  std::vector<std::string> dump(const std::string& sql) {
    // A connection of its own sees committed rows only, and soft-deleted ones too, as no filter of
    // the store applies.
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    SQLite::Statement stmt(raw, sql);
    std::vector<std::string> rows;
    while (stmt.executeStep()) {
      std::string row;
      for (int i = 0; i < stmt.getColumnCount(); ++i) {
        auto col = stmt.getColumn(i);
        // NULL is spelled out to keep it apart from an empty text: an empty id with operator A
        // gives "|A".
        row += (i ? "|" : "") + (col.isNull() ? std::string("NULL") : col.getString());
      }
      rows.push_back(row);
    }
    return rows;
  }

  fs::path dir_;
  std::string path_;
  provider::QCrypto codec_ = testCodec();
};

rUpdtServer server(std::string id, std::vector<std::string> operators) {
  return rUpdtServer{.ID = id,
                     .Protocol = "shadowsocks",
                     .Photo = "de.png",
                     .Title = "Server " + id,
                     .Config = R"({"outbounds":[{"type":"direct","tag":")" + id + R"("}]})",
                     .Operators = std::move(operators)};
}

// Operators A and B, networks N1,N2 (A) and N3 (B), WARP settings for N2 and N5.
rUpdtServerList sampleCatalogue() {
  rUpdtServerList list;
  list.Operators = {{"A", "Alpha"}, {"B", "Beta"}};
  list.ASNs = {{"A", "N1,N2"}, {"B", "N3"}};
  list.Special.Enabled = true;
  // N2 also belongs to A and N5 to no operator, so one record is merged and one is new. "--gool"
  // contains "-gool" and sets the flag; the items lose "-e" and outer spaces and join to "E1,E2".
  list.Special.ASNBased = {
      {.ASNs = "N2,N5", .CMD = "--gool", .IPList = {"-e E1", "  E2  "}},
  };
  list.Servers = {server("s1", {"A", "B"}), server("s2", {})};
  return list;
}

TEST_F(DatabaseTest, FirstStartCreatesTheTablesAndReturnsEmptyLists) {
  auto db = open(codec_);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_THAT(dump("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              ElementsAre("asns", "operators", "server_operator", "servers"));
  // The last number is the column's place in the primary key, 0 for none. SQLite reports the type
  // text in upper case, while datetime and numeric keep the spelling of the CREATE TABLE.
  EXPECT_THAT(
      dump("SELECT name || ':' || type || ':' || pk FROM pragma_table_info('asns')"),
      ElementsAre("id:TEXT:1", "created_at:datetime:0", "updated_at:datetime:0",
                  "deleted_at:datetime:0", "gool:numeric:0", "ips:TEXT:0", "operator_id:TEXT:0"));
  EXPECT_THAT(dump("SELECT name || ':' || pk FROM pragma_table_info('server_operator')"),
              ElementsAre("server_id:1", "operator_id:2"));
  EXPECT_THAT(
      dump("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
           "ORDER BY name"),
      ElementsAre("idx_asns_deleted_at", "idx_operators_deleted_at", "idx_servers_deleted_at"));
  EXPECT_THAT(db->GetServers().value(), IsEmpty());
  EXPECT_THAT(db->GetOperators().value(), IsEmpty());
  // Reopening an existing file keeps working.
  db.reset();
  EXPECT_THAT(open(codec_)->GetServers().value(), IsEmpty());
}

TEST_F(DatabaseTest, RefreshStoresTheCatalogueAsGiven) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));

  auto servers = db->GetServers().value();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].ID, "s1");
  EXPECT_EQ(servers[0].Config, R"({"outbounds":[{"type":"direct","tag":"s1"}]})");
  EXPECT_EQ(servers[0].Protocol, "shadowsocks");
  EXPECT_THAT(servers[0].Operators, ElementsAre(Operator{"A", "Alpha"}, Operator{"B", "Beta"}));
  EXPECT_EQ(servers[1].ID, "s2");
  EXPECT_THAT(servers[1].Operators, IsEmpty());
  EXPECT_THAT(db->GetOperators().value(),
              ElementsAre(Operator{"A", "Alpha"}, Operator{"B", "Beta"}));

  // The configuration is stored sealed, not in the clear.
  auto stored = dump("SELECT config FROM servers WHERE id='s1'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], codec_.Encrypt(servers[0].Config).value());

  struct Case {
    std::string id;
    std::optional<ASN> want;
  } cases[] = {
      {"N1", ASN{"N1", false, "", "A"}},
      {"N2", ASN{"N2", true, "E1,E2", "A"}},
      {"N3", ASN{"N3", false, "", "B"}},
      {"N5", ASN{"N5", true, "E1,E2", std::nullopt}},
      {"N4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = db->GetASNData(tc.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.id;
  }
}

TEST_F(DatabaseTest, RefreshEdgeCases) {
  auto db = open(codec_);
  rUpdtServerList list;
  list.Operators = {{"A", "Alpha"}};
  list.ASNs = {{"A", ""}};  // one empty piece
  // Only the first "-e" of an item is cut, wherever it stands: the first item keeps its last "-e"
  // and "x-ey" becomes "xy". The second N8 element overwrites both fields of the first, so "-gool"
  // with no endpoints ends as a false flag and "E9".
  list.Special.ASNBased = {
      {.ASNs = "N7", .CMD = "plain", .IPList = {" -e 1.1.1.1 -e ", "x-ey"}},
      {.ASNs = "N8", .CMD = "-gool", .IPList = {}},
      {.ASNs = "N8", .CMD = "later", .IPList = {"E9"}},  // later element wins
  };
  list.Servers = {server("s1", {"A", "ghost", "A"})};
  ASSERT_TRUE(db->Update(list));

  EXPECT_EQ(db->GetASNData("N7").value(), (ASN{"N7", false, "1.1.1.1 -e,xy", std::nullopt}));
  EXPECT_EQ(db->GetASNData("N8").value(), (ASN{"N8", false, "E9", std::nullopt}));
  // GetASNData answers the empty id without a query, so this row can be seen only through raw SQL.
  EXPECT_THAT(dump("SELECT id, operator_id FROM asns WHERE id=''"), ElementsAre("|A"));
  // Unknown operator skipped, the duplicate linked once.
  EXPECT_THAT(dump("SELECT server_id, operator_id FROM server_operator"), ElementsAre("s1|A"));

  // A later refresh where s1 no longer lists A drops the link.
  list.Servers = {server("s1", {})};
  ASSERT_TRUE(db->Update(list));
  EXPECT_THAT(db->GetServers().value()[0].Operators, IsEmpty());
}

TEST_F(DatabaseTest, FailedRefreshLeavesThePreviousCatalogue) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  auto before = db->GetServers().value();
  // SELECT * takes in the time columns, so the later comparison would also catch rows rewritten
  // with equal contents.
  auto tablesBefore = dump("SELECT * FROM asns ORDER BY id");

  rUpdtServerList broken = sampleCatalogue();
  broken.Operators["C"] = "Gamma";
  // The first x1 is stored and linked, the second breaks the primary key. By then all four tables
  // have been emptied and written to again, so the rollback has real work to undo.
  broken.Servers = {server("x1", {"C"}), server("x1", {"C"})};
  auto status = db->Update(broken);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "UNIQUE constraint failed: servers.id");

  // A codec that cannot seal fails the refresh with the codec's text.
  provider::QCrypto badCodec(std::string(12, 'n'), "short");
  auto sameFile = open(badCodec);
  status = sameFile->Update(sampleCatalogue());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "cipher: invalid key size 5");

  EXPECT_EQ(db->GetServers().value(), before);
  EXPECT_EQ(dump("SELECT * FROM asns ORDER BY id"), tablesBefore);
  EXPECT_THAT(db->GetOperators().value(),
              ElementsAre(Operator{"A", "Alpha"}, Operator{"B", "Beta"}));
  // The connection the failed refresh used takes the next one cleanly.
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  EXPECT_EQ(db->GetServers().value(), before);
}

TEST_F(DatabaseTest, ReadsDuringARefreshSeeTheOldCatalogueWhole) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  auto before = db->GetServers().value();

  rUpdtServerList next;
  next.Operators = {{"Z", "Zeta"}};
  for (int i = 0; i < 5; ++i) next.Servers.push_back(server("n" + std::to_string(i), {"Z"}));
  size_t checks = 0;
  // Update calls this on its own thread while holding its leased connection, so the reads inside
  // get a different one from the pool.
  db->setRefreshProgress([&](size_t done, size_t total) {
    EXPECT_EQ(total, 5u);
    if (done == 3) {
      // Mid-refresh: old rows deleted and new ones written on the refresh's connection, but
      // not committed. Other connections still read the previous catalogue.
      EXPECT_EQ(db->GetServers().value(), before);
      EXPECT_THAT(db->GetOperators().value(),
                  ElementsAre(Operator{"A", "Alpha"}, Operator{"B", "Beta"}));
      EXPECT_TRUE(db->GetASNData("N1").value().has_value());
      ++checks;
    }
  });
  ASSERT_TRUE(db->Update(next));
  EXPECT_EQ(checks, 1u);
  auto after = db->GetServers().value();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_THAT(after[4].Operators, ElementsAre(Operator{"Z", "Zeta"}));
  EXPECT_FALSE(db->GetASNData("N1").value().has_value());
}

TEST_F(DatabaseTest, ConcurrentReadersSeeOneWholeCatalogueOrTheOther) {
  auto db = open(codec_);
  rUpdtServerList a = sampleCatalogue();
  rUpdtServerList b;
  b.Operators = {{"Z", "Zeta"}};
  for (int i = 0; i < 30; ++i) b.Servers.push_back(server("b" + std::to_string(i), {"Z"}));
  ASSERT_TRUE(db->Update(a));
  // Both expected results are read back before any thread starts; with 2 servers against 30 and
  // different operators, a blend of the two equals neither.
  auto wantA = db->GetServers().value();
  ASSERT_TRUE(db->Update(b));
  auto wantB = db->GetServers().value();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mixed{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto got = db->GetServers();
        if (!got) {
          ++failed;
        } else if (*got != wantA && *got != wantB) {
          ++mixed;
        }
        ++reads;
      }
    });
  }
  // The file holds b at this point, so starting with a makes each of the six refreshes switch the
  // catalogue.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(db->Update(i % 2 ? b : a));
  while (reads < 20) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(failed, 0);
}

TEST_F(DatabaseTest, HostileNetworkIdentifiersFindNothingAndChangeNothing) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  // Each text is close to N1 or to SQL syntax, yet must be compared as a plain whole text: quotes,
  // % and _ mean nothing special and spaces are not trimmed.
  for (const std::string id : {"N1' OR '1'='1", "N1\" OR \"1\"=\"1", "x'; DROP TABLE asns; --",
                               "N1 ", " N1", "%", "N_", "1 UNION SELECT * FROM servers"}) {
    auto got = db->GetASNData(id);
    ASSERT_TRUE(got) << id << ": " << got.error().message();
    EXPECT_FALSE(got->has_value()) << id;
  }
  // N1, N2 and N3 come from the operators' lists and N5 from the special settings.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM asns"), std::vector<std::string>{"4"});
  EXPECT_TRUE(db->GetASNData("N1").value().has_value());
}

TEST_F(DatabaseTest, SoftDeletedRowsAreNotRead) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    raw.exec("UPDATE operators SET deleted_at = '2024-01-01' WHERE id = 'A'");
    raw.exec("UPDATE servers SET deleted_at = '2024-01-01' WHERE id = 's2'");
    raw.exec("UPDATE asns SET deleted_at = '2024-01-01' WHERE id = 'N1'");
  }
  auto servers = db->GetServers().value();
  ASSERT_EQ(servers.size(), 1u);
  // The link from s1 to A is still in its table, but a link to a soft-deleted operator is passed
  // over.
  EXPECT_THAT(servers[0].Operators, ElementsAre(Operator{"B", "Beta"}));
  EXPECT_THAT(db->GetOperators().value(), ElementsAre(Operator{"B", "Beta"}));
  EXPECT_FALSE(db->GetASNData("N1").value().has_value());
}

TEST_F(DatabaseTest, OperatorsGoToTheirOwnServerInLinkOrder) {
  auto db = open(codec_);
  rUpdtServerList list = sampleCatalogue();
  // The refresh writes the links s1-B, s2-A and s3-A. With the rows added below, s1 reads B then A
  // and s3 reads A then B, so the order is that of the links and not of the operator ids.
  list.Servers = {server("s1", {"B"}), server("s2", {"A"}), server("s3", {"A"})};
  ASSERT_TRUE(db->Update(list));
  {
    // Links added later and out of server order; links to a soft-deleted server, to a server
    // that is not there and to an operator that is not there lead nowhere.
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    raw.exec("UPDATE servers SET deleted_at = '2024-01-01' WHERE id = 's2'");
    // Rows with no matching server or operator are accepted because this connection does not
    // enforce foreign keys.
    raw.exec(
        "INSERT INTO server_operator VALUES ('s3', 'B'), ('nobody', 'A'), ('s1', 'ghost'), "
        "('s2', 'B'), ('s1', 'A')");
  }
  auto servers = db->GetServers().value();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].ID, "s1");
  EXPECT_THAT(servers[0].Operators, ElementsAre(Operator{"B", "Beta"}, Operator{"A", "Alpha"}));
  EXPECT_EQ(servers[1].ID, "s3");
  EXPECT_THAT(servers[1].Operators, ElementsAre(Operator{"A", "Alpha"}, Operator{"B", "Beta"}));
}

TEST_F(DatabaseTest, StoredConfigurationThatCannotBeOpenedFailsTheRead) {
  auto db = open(codec_);
  ASSERT_TRUE(db->Update(sampleCatalogue()));
  // This key has a usable length but differs from the one that sealed the rows, so opening fails
  // at authentication and not at the key size. Operators are stored unsealed and stay readable.
  provider::QCrypto otherKey(std::string(12, 'n'), std::string(16, 'k'));
  auto other = open(otherKey);
  auto servers = other->GetServers();
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(other->GetOperators().value().size(), 2u);
}

TEST_F(DatabaseTest, FileThatIsNotADatabaseOpensButEveryCallFails) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the store opens it. NewDatabase only logs the failed migration, which leaves the error to the
  // later calls.
  std::ofstream(path_) << std::string(4096, 'g');
  auto db = open(codec_);
  ASSERT_TRUE(db);
  const std::string want = "file is not a database";
  EXPECT_EQ(db->GetServers().error().message(), want);
  EXPECT_EQ(db->GetOperators().error().message(), want);
  EXPECT_EQ(db->GetASNData("N1").error().message(), want);
  EXPECT_EQ(db->Update(sampleCatalogue()).error().message(), want);
}

TEST_F(DatabaseTest, FolderThatCannotHoldTheFileFailsToOpen) {
  // A path under a regular file fails for every user, root included.
  std::ofstream(dir_ / "plain") << "x";
  auto db = Database::NewDatabase(codec_, (dir_ / "plain" / "qn.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

// A row without an id cannot stand in any document: it is left out, the rest is stored, and the
// progress still counts every row.
TEST_F(DatabaseTest, ServerWithoutAnIdIsNotStored) {
  auto db = open(codec_);
  std::vector<size_t> progress;
  db->setRefreshProgress([&](size_t done, size_t) { progress.push_back(done); });
  rUpdtServerList list;
  list.Operators = {{"A", "Alpha"}};
  list.Servers = {server("s1", {"A"}), server("", {"A"}), server("s2", {})};
  ASSERT_TRUE(db->Update(list));
  auto servers = db->GetServers().value();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].ID, "s1");
  EXPECT_EQ(servers[1].ID, "s2");
  // The server without an id lists A as well, and its link is left out with it.
  EXPECT_THAT(dump("SELECT server_id FROM server_operator"), ElementsAre("s1"));
  EXPECT_THAT(progress, ElementsAre(1u, 2u, 3u));
}

}  // namespace
}  // namespace quillnet::catalogue
