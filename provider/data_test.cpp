/*
 * Runs the provider client end to end against a simulator process: sign-in, account, catalogue
 * refresh, stored views and the network identity lookup. A test usually plants a fault in the
 * simulator, calls the client, then checks the returned value or the exact error text, and often
 * the opened payloads the simulator recorded. The simulator is shared by the whole suite, while
 * the client and its database folder are made afresh for each test. Faults and recorded requests
 * live in the simulator, so the reset at the start of each test is what keeps one test from
 * affecting the next.
 */
#include "provider/data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "common/testing/temp_dir.h"
#include "provider/asn.h"
#include "tools/provider_sim/provider_sim_process.h"

namespace quillnet::provider {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One simulator for the suite; each test resets its faults and uses its own database folder.
class DataTest : public ::testing::Test {
 protected:
  // A failed start returns before sim_ is assigned, so sim_ stays null and SetUp stops each test
  // with its null check. On success the suite owns the process through the raw pointer until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto started = tools::ProviderSimProcess::start({});
    ASSERT_TRUE(started) << started.error().message();
    sim_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // The folder must exist before makeData, which puts the database inside it. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->admin("reset"));
    dir_ = quillnet::testing::freshTempDir("data_test_");
    data_ = makeData(sim_->caFile());
  }
  void TearDown() override {
    // The client owns the database, so it goes first; the folder is removed once nothing holds the
    // store open.
    data_.reset();
    fs::remove_all(dir_);
  }

  // Builds a client on this test's qn.db, so a second client made in the same test opens the same
  // file as data_. The key is 32 hex digits for 16 bytes and the nonce 24 for 12 bytes. An empty
  // caFile adds no CA to the system roots.
  std::unique_ptr<Data> makeData(const std::string& caFile) {
    auto data = Data::NewData(DataOptions{.host = sim_->providerHost(),
                                          .keyHex = "000102030405060708090a0b0c0d0e0f",
                                          .nonceHex = "a0a1a2a3a4a5a6a7a8a9aaab",
                                          .extraCaFile = caFile,
                                          .dbPath = (dir_ / "qn.db").string()});
    EXPECT_TRUE(data) << data.error().message();
    return std::move(data).value();
  }

  // A fatal assertion leaves only the function it stands in: if the simulator refuses the fault,
  // the test is marked failed but the caller carries on.
  void fault(const json& f) { ASSERT_TRUE(sim_->admin("fault", f)); }

  // The opened payloads the simulator received, in order.
  std::vector<json> received() {
    std::vector<json> out;
    json state = sim_->state().value();
    for (const auto& r : state["requests"]) out.push_back(r["payload"]);
    return out;
  }

  // Signs in through data_ and stores the token there; another client must be given the returned
  // token itself. Each call adds a login payload to received(). It uses EXPECT because ASSERT
  // macros need a function returning void.
  std::string signIn() {
    auto token = data_->Login("demo", "demo-password");
    EXPECT_TRUE(token) << token.error().message();
    data_->SetToken(token.value());
    return token.value();
  }

  static tools::ProviderSimProcess* sim_;
  fs::path dir_;
  std::unique_ptr<Data> data_;
};

tools::ProviderSimProcess* DataTest::sim_ = nullptr;

TEST_F(DataTest, LoginReturnsTheTokenWithoutStoringIt) {
  auto token = data_->Login("demo", "demo-password");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->size(), 32u);
  // Login never stores the token: Me still goes without one.
  EXPECT_EQ(data_->Me().error().message(), "invalid token");

  auto state = sim_->state().value();
  const auto& login = state["requests"][0];
  EXPECT_EQ(login["path"], "/login/");
  EXPECT_EQ(login["content_type"], "application/x-www-form-urlencoded");
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(login["payload"], (json{{"username", "demo"}, {"password", "demo-password"}}));
  // With no stored token the payload is an empty object rather than one with an empty or null
  // token key.
  EXPECT_EQ(state["requests"][1]["payload"], json::object());
}

// Pins which failures keep the provider's own words and which become a fixed text. A sealed
// envelope keeps its msg even with status 500; a reply that cannot be opened, or that opens but
// has the wrong shape or types, gives "connection error"; an envelope with no msg gives "unknown
// server error", whether ok is true or false.
TEST_F(DataTest, LoginFailureRows) {
  struct Case {
    std::string name;
    json fault;
    std::string error;
  } cases[] = {
      {"wrong password", {{"mode", "none"}}, "wrong username or password"},
      {"ok false without msg",
       {{"mode", "reply"}, {"reply", {{"ok", false}}}},
       "unknown server error"},
      {"ok true without msg",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", nullptr}}}},
       "unknown server error"},
      {"html 502 page", {{"mode", "html502"}}, "connection error"},
      {"garbage reply", {{"mode", "garbage"}}, "connection error"},
      {"sealed envelope with status 500",
       {{"mode", "sealed500"}, {"msg", "under maintenance"}},
       "under maintenance"},
      {"reply of the wrong shape", {{"mode", "reply"}, {"reply", {1, 2}}}, "connection error"},
      {"msg of the wrong type",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", 5}}}},
       "connection error"},
  };
  for (const auto& tc : cases) {
    fault(tc.fault);
    // The wrong password matters in the "none" row, where the simulator judges the login itself;
    // the other rows dictate the reply.
    auto token = data_->Login("demo", "not-the-password");
    // Fatal, because the next line reads an error that a successful result does not hold.
    ASSERT_FALSE(token) << tc.name;
    EXPECT_EQ(token.error().message(), tc.error) << tc.name;
  }
}

TEST_F(DataTest, MeSendsTheStoredTokenAndReadsTheAccount) {
  // No token: a sealed empty object.
  EXPECT_EQ(data_->Me().error().message(), "invalid token");
  // An empty token is still a token.
  data_->SetToken("");
  EXPECT_EQ(data_->Me().error().message(), "invalid token");
  std::string token = signIn();
  auto me = data_->Me();
  ASSERT_TRUE(me) << me.error().message();
  // Multilogin is text, "2" and not the number 2.
  EXPECT_EQ(*me, (MUser{"demo", "2", "2030-12-31 23:59:59"}));
  EXPECT_EQ(
      json(*me),
      (json{{"username", "demo"}, {"multilogin", "2"}, {"expireDate", "2030-12-31 23:59:59"}}));
  // Removing the token differs from storing an empty one: nullopt sends an empty object, while ""
  // sends a token key with an empty value. The payload list below shows both.
  data_->SetToken(std::nullopt);
  EXPECT_EQ(data_->Me().error().message(), "invalid token");

  // Five requests in order: Me without a token, Me with the empty token, the login made by signIn,
  // Me with the real token, and Me after the token was removed.
  EXPECT_THAT(received(), ElementsAre(json::object(), json{{"token", ""}},
                                      json{{"username", "demo"}, {"password", "demo-password"}},
                                      json{{"token", token}}, json::object()));
}

// A reply lacking multilogin or expireDate fails even when ok is true, and the error text is then
// whatever msg holds. In the first two rows that is the user name, hence the expected error
// "demo".
TEST_F(DataTest, MeFailureRows) {
  // Must come before the loop: once a fault is set, the login would receive the planted reply too.
  signIn();
  struct Case {
    std::string name;
    json fault;
    std::string error;
  } cases[] = {
      {"missing multilogin",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", "demo"}, {"expireDate", "x"}}}},
       "demo"},
      {"missing expireDate",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", "demo"}, {"multilogin", "1"}}}},
       "demo"},
      {"ok false without msg",
       {{"mode", "reply"}, {"reply", {{"ok", false}}}},
       "unknown server error"},
      {"invalid token with status 500",
       {{"mode", "sealed500"}, {"msg", "invalid token"}},
       "invalid token"},
      {"html 502 page", {{"mode", "html502"}}, "connection error"},
      {"garbage reply", {{"mode", "garbage"}}, "connection error"},
  };
  for (const auto& tc : cases) {
    fault(tc.fault);
    auto me = data_->Me();
    ASSERT_FALSE(me) << tc.name;
    EXPECT_EQ(me.error().message(), tc.error) << tc.name;
  }
  // A sealed success with status 500 is handled exactly like one with status 200.
  fault({{"mode", "reply"},
         {"status", 500},
         {"reply", {{"ok", true}, {"msg", "demo"}, {"multilogin", "3"}, {"expireDate", "d"}}}});
  EXPECT_EQ(data_->Me().value(), (MUser{"demo", "3", "d"}));
}

TEST_F(DataTest, ProviderCertificateIsVerified) {
  // Without the test CA the provider's certificate is not trusted.
  auto untrusting = makeData("");
  EXPECT_EQ(untrusting->Login("demo", "demo-password").error().message(), "connection error");
  // The client gives up during the TLS handshake, before sending a request, so the credentials do
  // not reach the simulator.
  EXPECT_THAT(received(), IsEmpty());
}

// Follows one refresh from the reply through the store to the views, checking both the C++ records
// and the JSON keys the page receives.
TEST_F(DataTest, UpdateStoresTheCatalogueAndTheViewsReadIt) {
  std::string token = signIn();
  auto update = data_->Update();
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(*update, (MUpdate{true, "Special", true}));
  EXPECT_EQ(json(*update),
            (json{{"specialEnabled", true}, {"specialName", "Special"}, {"gool", true}}));

  auto servers = data_->GetServers();
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_THAT(*servers,
              ElementsAre(MServer{"local-ss", "de", "Local Shadowsocks", {"op-alpha", "op-beta"}},
                          MServer{"local-socks", "nl", "Local SOCKS", {"op-beta"}},
                          MServer{"local-direct", "us", "Direct (no proxy)", {}}));
  // A server without operators must give an empty array, not null or a missing key.
  EXPECT_EQ(json(*servers)[2], (json{{"id", "local-direct"},
                                     {"photo", "us"},
                                     {"title", "Direct (no proxy)"},
                                     {"operators", json::array()}}));
  EXPECT_EQ(json(data_->GetOperators().value()),
            (json{{{"id", "op-alpha"}, {"name", "Alpha Mobile"}},
                  {{"id", "op-beta"}, {"name", "Beta Fibre"}}}));

  // The engine documents arrive in the clear through the store.
  auto stored = data_->db().GetServers().value();
  // Config holds the engine document as JSON text, so it has to be parsed before a field can be
  // compared.
  EXPECT_EQ(json::parse(stored[0].Config)["outbounds"][0]["server_port"], 18388);
  EXPECT_EQ(data_->db().GetASNData("AS64501").value(),
            (catalogue::ASN{"AS64501", true, "127.0.0.1:2408,127.0.0.1:500", "op-alpha"}));
  // The refresh request carries the token and nothing else.
  EXPECT_EQ(received().back(), (json{{"token", token}}));
}

TEST_F(DataTest, UpdateFailureRowsLeaveTheStoreAlone) {
  signIn();
  ASSERT_TRUE(data_->Update());
  // Snapshot of the good catalogue; each failing row must leave the store equal to it.
  auto before = data_->GetServers().value();

  // Both servers have the id "x", so the reply decodes well and the failure comes from the
  // database while the new catalogue is being written. The single transaction is what keeps the
  // old one in place.
  json dup = {
      {"operators", {{"A", "Alpha"}}},
      {"servers",
       {{{"id", "x"}, {"config_document", "{}"}}, {{"id", "x"}, {"config_document", "{}"}}}}};
  // For a refresh, msg must be a catalogue, so a text msg does not fit the record and gives
  // "connection error", hiding the provider's words; Me reports the same "invalid token" envelope
  // as it stands. A reply that fits but has ok false, or no catalogue, gives "server error".
  struct Case {
    std::string name;
    json fault;
    std::string error;
  } cases[] = {
      {"invalid token envelope",
       {{"mode", "sealed500"}, {"msg", "invalid token"}},
       "connection error"},
      {"ok false with text msg",
       {{"mode", "reply"}, {"reply", {{"ok", false}, {"msg", "no"}}}},
       "connection error"},
      {"ok false", {{"mode", "reply"}, {"reply", {{"ok", false}}}}, "server error"},
      {"ok true without msg", {{"mode", "reply"}, {"reply", {{"ok", true}}}}, "server error"},
      {"html 502 page", {{"mode", "html502"}}, "connection error"},
      {"garbage reply", {{"mode", "garbage"}}, "connection error"},
      {"two servers with one id",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", dup}}}},
       "database error: UNIQUE constraint failed: servers.id"},
  };
  for (const auto& tc : cases) {
    fault(tc.fault);
    auto update = data_->Update();
    ASSERT_FALSE(update) << tc.name;
    EXPECT_EQ(update.error().message(), tc.error) << tc.name;
    EXPECT_EQ(data_->GetServers().value(), before) << tc.name;
  }
  // Without a token the provider refuses, which the page sees as a connection error.
  fault({{"mode", "none"}});
  data_->SetToken(std::nullopt);
  EXPECT_EQ(data_->Update().error().message(), "connection error");
  EXPECT_EQ(received().back(), json::object());

  // A sealed success with status 500 refreshes like one with status 200.
  json small = {{"operators", {{"A", "Alpha"}}},
                {"servers", {{{"id", "only"}, {"operators", {"A"}}, {"config_document", "{}"}}}}};
  fault({{"mode", "reply"}, {"status", 500}, {"reply", {{"ok", true}, {"msg", small}}}});
  ASSERT_TRUE(data_->Update());
  // The new catalogue replaces the old one entirely, so the earlier servers are gone. The missing
  // title and photo read as empty strings.
  EXPECT_THAT(data_->GetServers().value(), ElementsAre(MServer{"only", "", "", {"A"}}));
}

TEST_F(DataTest, UpdateReadsEachServersDocumentFromTheConfiguredField) {
  // The provider names the document's field; a server without that field keeps an empty
  // document, which the connection builders treat as unusable, and the refresh still succeeds.
  auto options = DataOptions{.host = sim_->providerHost(),
                             .keyHex = "000102030405060708090a0b0c0d0e0f",
                             .nonceHex = "a0a1a2a3a4a5a6a7a8a9aaab",
                             .extraCaFile = sim_->caFile(),
                             .documentField = "provider_doc",
                             .dbPath = (dir_ / "named.db").string()};
  auto data = Data::NewData(options).value();
  // The token comes from a login through data_ and is handed to this separate client, which has
  // its own token and database file.
  data->SetToken(signIn());
  json list = {{"operators", {{"A", "Alpha"}}},
               {"servers",
                {{{"id", "named"}, {"provider_doc", "{\"outbounds\":[]}"}},
                 {{"id", "other-name"}, {"config_document", "{\"outbounds\":[]}"}},
                 {{"id", "missing"}}}}};
  fault({{"mode", "reply"}, {"reply", {{"ok", true}, {"msg", list}}}});
  ASSERT_TRUE(data->Update());
  std::map<std::string, std::string> documents;
  auto stored = data->db().GetServers().value();
  // Keyed by id, so the comparison does not depend on the order in which the store returns the
  // servers.
  for (const auto& server : stored) documents[server.ID] = server.Config;
  // This client reads provider_doc, so the config_document of "other-name" is ignored and its
  // stored document is empty, just like that of "missing".
  EXPECT_EQ(documents, (std::map<std::string, std::string>{
                           {"named", "{\"outbounds\":[]}"}, {"other-name", ""}, {"missing", ""}}));
}

TEST_F(DataTest, ConcurrentUpdateFailsWithBusy) {
  signIn();
  fault({{"mode", "hold"}});
  // The async policy forces a separate thread. A deferred call would not start until get(), and no
  // request would ever be held.
  auto first = std::async(std::launch::async, [&] { return data_->Update(); });
  // Wait until the first refresh's request is parked at the simulator.
  for (int i = 0; i < 500 && sim_->state().value()["held"] != 1; ++i) {
    // Up to 500 polls 10 ms apart, so about five seconds plus the time of the queries before the
    // check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim_->state().value()["held"], 1);
  auto second = data_->Update();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "busy");
  // The other methods do not wait for the refresh.
  EXPECT_TRUE(data_->GetServers());
  // Must precede first.get(), which would otherwise wait on a reply the simulator is still
  // holding.
  ASSERT_TRUE(sim_->admin("release"));
  auto firstResult = first.get();
  ASSERT_TRUE(firstResult) << firstResult.error().message();
  // Once done, a refresh may run again.
  fault({{"mode", "none"}});
  // Succeeds only if the finished refresh cleared its busy mark. The hold is lifted just before,
  // or this call would be parked as well.
  EXPECT_TRUE(data_->Update());
}

TEST_F(DataTest, AddTokenMergesTheStoredToken) {
  // With no token stored the text comes back as given, key order included: b stays before a.
  EXPECT_EQ(data_->addToken(R"({"b":1,"a":2})").value(), R"({"b":1,"a":2})");
  data_->SetToken("t0k");
  // With a token the object is parsed and written out again, so the keys come out sorted and an
  // existing token value is overwritten: "old" becomes "t0k".
  EXPECT_EQ(data_->addToken(R"({"z":1,"token":"old","a":2})").value(),
            R"({"a":2,"token":"t0k","z":1})");
  EXPECT_EQ(data_->addToken("{}").value(), R"({"token":"t0k"})");
  EXPECT_EQ(data_->addToken("[1]").error().message(), "error unmarshaling data: not a json object");
}

// A backend that cuts a title inside a character, or sends a byte that is not UTF-8, costs that
// character: each bad sequence reads as U+FFFD, and sign-in, account, refresh and the network
// lookup all go on.
TEST_F(DataTest, BadTextInRepliesReadsAsReplacementCharacters) {
  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // The bytes travel to the simulator as hex because nlohmann::json refuses to serialize a string
  // that is not valid UTF-8. Looping over unsigned char makes 0xff print as "ff" and not as a
  // negative number.
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  auto reply = [&](std::string_view bytes) { fault({{"mode", "reply_hex"}, {"hex", hex(bytes)}}); };

  reply(R"({"ok":true,"msg":"tok\ud800en"})");
  auto token = data_->Login("demo", "demo-password");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok" + r + "en");

  data_->SetToken("t");
  // A \x escape swallows every hex digit after it; it ends here because "m" is not one.
  reply("{\"ok\":true,\"msg\":\"d\xffmo\",\"multilogin\":\"1\",\"expireDate\":\"x\"}");
  auto me = data_->Me();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->Username, "d" + r + "mo");

  reply(
      "{\"ok\":true,\"msg\":{\"servers\":[{\"id\":\"s1\",\"title\":\"cut \\ud83d|\xf0\x9f\","
      "\"config_document\":\"{}\"}]}}");
  auto updated = data_->Update();
  ASSERT_TRUE(updated) << updated.error().message();
  auto servers = data_->GetServers();
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->at(0).Title, "cut " + r + "|" + r);

  ASSERT_TRUE(sim_->admin("ipinfo", {{"body_hex", hex("{\"as\":\"AS1\xff X\"}")}}));
  auto asn = getASN(sim_->ipInfoHost());
  ASSERT_TRUE(asn) << asn.error().message();
  // The identity is the text up to the first space, so the bad byte stays and " X" is dropped.
  EXPECT_EQ(*asn, "AS1" + r);
}

// The result is the part of "as" before the first space: "AS9 X" gives "AS9". A missing or empty
// "as" is a success with an empty string, not an error. An empty error column marks a row that
// must succeed.
TEST_F(DataTest, NetworkIdentityLookup) {
  struct Case {
    std::string name;
    json reply;  // null: the default reply
    std::string want;
    std::string error;
  } cases[] = {
      {"default reply", nullptr, "AS64500", ""},
      {"no space", {{"body", R"({"as":"AS13335"})"}}, "AS13335", ""},
      {"missing as", {{"body", R"({"status":"fail","message":"reserved range"})"}}, "", ""},
      {"empty as", {{"body", R"({"as":""})"}}, "", ""},
      {"status not examined", {{"status", 503}, {"body", R"({"as":"AS9 X"})"}}, "AS9", ""},
      {"not json",
       {{"body", "<html>oops</html>"}},
       "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal"},
  };
  for (const auto& tc : cases) {
    // A null row sends a reset in place of a reply, so settings from an earlier row cannot linger.
    ASSERT_TRUE(sim_->admin("ipinfo", tc.reply.is_null() ? json{{"reset", true}} : tc.reply));
    auto asn = getASN(sim_->ipInfoHost());
    if (tc.error.empty()) {
      ASSERT_TRUE(asn) << tc.name << ": " << asn.error().message();
      EXPECT_EQ(*asn, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(asn) << tc.name;
      EXPECT_EQ(asn.error().message(), tc.error) << tc.name;
    }
  }
  // Nothing listening: the transport's error comes back.
  EXPECT_FALSE(getASN("127.0.0.1:1"));
}

TEST_F(DataTest, NewDataReportsBadSettingsAndUnopenableStores) {
  auto bad = Data::NewData(DataOptions{.host = "x", .keyHex = "00", .nonceHex = "00"});
  // "00" decodes to one byte. The nonce is too short as well, but the key is the one reported.
  EXPECT_EQ(bad.error().message(), "payload key: want 16 bytes, got 1");
  // The temporary stream closes at the end of the statement, leaving a regular file. Using it as
  // the parent folder of qn.db gives a path SQLite cannot open.
  std::ofstream(dir_ / "file") << "x";
  auto unopenable = Data::NewData(DataOptions{.host = "x",
                                              .keyHex = "000102030405060708090a0b0c0d0e0f",
                                              .nonceHex = "a0a1a2a3a4a5a6a7a8a9aaab",
                                              .dbPath = (dir_ / "file" / "qn.db").string()});
  EXPECT_EQ(unopenable.error().message(), "unable to open database file");
}

}  // namespace
}  // namespace quillnet::provider
