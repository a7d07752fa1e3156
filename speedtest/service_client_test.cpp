/*
 * Checks the parsers, the distance and latency sorting and the transfer probes of ServiceClient.
 * The parser and distance tests work on literals. The client tests, apart from those on bad
 * addresses, start a simulator in a child process, point a client at its loopback address and
 * compare the results, and often the simulator's request counts, with what was asked for. In a
 * probe test the probe runs on the test's thread while a second thread drains the RateStream. That
 * thread ends only when the probe closes the stream, so it is joined after the probe returns and
 * before its data is read.
 */
#include "speedtest/service_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "speedtest/runner.h"
#include "speedtest/testing/acknowledged_counts.h"
#include "speedtest/testing/fake_service.h"

namespace quillnet::speedtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ADD_FAILURE records the failure but does not leave the function, so a failed start comes back as
// null. Callers must stop with ASSERT_TRUE before they dereference it.
std::unique_ptr<FakeService> startFake(const std::vector<std::string>& args = {}) {
  auto fake = FakeService::start(args);
  if (!fake) ADD_FAILURE() << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

// Only the base address is set, so the default plan applies: four parallel transfers and the
// default lists of sizes.
ServiceClient clientFor(const FakeService& fake) { return ServiceClient({.base = fake.base()}); }

// Collects what a probe reports, as the runner's printer thread would.
class RateCollector {
 public:
  // The thread holds a reference to the stream, so the stream must outlive it. Declare the stream
  // before the collector.
  explicit RateCollector(RateStream& stream)
      : thread_([this, &stream] {
          while (auto rate = stream.receive()) rates.push_back(*rate);
        }) {}
  // Returns once the probe has closed the stream.
  void join() { thread_.join(); }

  // Filled by the thread without a lock, so read it only after join().
  std::vector<double> rates;

 private:
  // Declared after `rates` on purpose: members are built in this order, and the thread may push a
  // rate as soon as it starts.
  std::thread thread_;
};

TEST(ParseClientConfig, ReadsTheClientElement) {
  // `clientx` comes first and shares its first letters with `client`, so a search by prefix would
  // give 1.1.1.1. The real element mixes both kinds of quotes and holds a named and a hexadecimal
  // character reference.
  auto config = parseClientConfig(
      R"(<?xml version="1.0"?><settings><clientx ip="1.1.1.1"/>)"
      R"(<client ip="127.0.0.9" lat="52.5" lon='-13.25' isp="Cats &amp; Dogs &#x263A;"/>)"
      R"(</settings>)");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->IP, "127.0.0.9");
  EXPECT_EQ(config->ISP, "Cats & Dogs \u263A");
  EXPECT_FLOAT_EQ(config->Coordinates.Latitude, 52.5f);
  EXPECT_FLOAT_EQ(config->Coordinates.Longitude, -13.25f);
}

TEST(ParseClientConfig, RejectsDocumentsWithoutUsableClient) {
  // In turn: an empty document, no client element, a missing longitude, a latitude that is not a
  // number, and an attribute that is cut off. All give the same message.
  for (const char* xml : {"", "<settings></settings>", R"(<client ip="x" lat="1"/>)",
                          R"(<client ip="x" lat="north" lon="1"/>)", R"(<client ip="x)"}) {
    auto config = parseClientConfig(xml);
    ASSERT_FALSE(config) << xml;
    EXPECT_EQ(config.error().message(), "bad client configuration") << xml;
  }
}

TEST(ParseServerList, AcceptsTextAndNumbersAndSkipsEntriesWithoutUrl) {
  // The first entry writes its numbers as text, the third as JSON numbers. The second has no URL
  // and is dropped, so three entries give two servers and index 1 holds the one with ID 12.
  auto servers = parseServerList(R"([
    {"url": "http://a.test:8080/speedtest/upload.php", "lat": "40.5", "lon": "-73.25",
     "name": "New Town", "country": "Testland", "cc": "TL", "sponsor": "Net Co", "id": "4711",
     "host": "a.test:8080"},
    {"lat": "1", "lon": "1", "id": "5"},
    {"url": "https://b.test/upload.php", "lat": 1.5, "lon": 2, "id": 12}
  ])");
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 2u);
  const Server& a = (*servers)[0];
  EXPECT_EQ(a.ID, 4711u);
  EXPECT_EQ(a.Name, "New Town");
  EXPECT_EQ(a.Sponsor, "Net Co");
  EXPECT_EQ(a.Country, "Testland");
  EXPECT_EQ(a.CC, "TL");
  EXPECT_EQ(a.Host, "a.test:8080");
  EXPECT_EQ(a.URL, "http://a.test:8080/speedtest/upload.php");
  EXPECT_FLOAT_EQ(a.Coordinates.Latitude, 40.5f);
  EXPECT_FLOAT_EQ(a.Coordinates.Longitude, -73.25f);
  EXPECT_EQ((*servers)[1].ID, 12u);
  EXPECT_FLOAT_EQ((*servers)[1].Coordinates.Latitude, 1.5f);

  // "{}" is well-formed JSON but not an array, so it must fail like the broken texts.
  for (const char* bad : {"", "{}", "[1", "not json"}) {
    auto list = parseServerList(bad);
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error().message(), "bad server list");
  }
}

TEST(Distance, SortsByGreatCircleDistanceAndFormatsKilometres) {
  // One degree of longitude on the equator is 111.19 km on a 6371 km sphere.
  EXPECT_NEAR(greatCircleKm({0, 0}, {0, 1}), 111.19, 0.01);
  // Across the 180th meridian the points are one degree apart, although their longitudes differ by
  // 359.
  EXPECT_NEAR(greatCircleKm({0, 179.5f}, {0, -179.5f}), 111.19, 0.01);
  // From the origin these lie 3, 1, 2 and 1 degrees away. The farthest, ID 1, ends up last at 3 x
  // 111.19, about 333.58 km.
  std::vector<Server> servers = {{.ID = 1, .Coordinates = {0, 3}},
                                 {.ID = 2, .Coordinates = {0, -1}},
                                 {.ID = 3, .Coordinates = {2, 0}},
                                 {.ID = 4, .Coordinates = {0, 1}}};
  DistanceMap distances = sortByDistance(servers, {0, 0});
  std::vector<std::uint64_t> ids;
  for (const auto& s : servers) ids.push_back(s.ID);
  EXPECT_THAT(ids, ElementsAre(2, 4, 3, 1));  // 2 and 4 tie: list order is kept
  ASSERT_EQ(distances.size(), 4u);
  EXPECT_NEAR(distances[3], 333.58, 0.01);
  EXPECT_EQ(distanceText(12.5), "12.50 km");
  EXPECT_EQ(distanceText(distances[3]), "333.58 km");
  EXPECT_EQ(distanceText(0), "0.00 km");
}

TEST(Distance, ServersWithoutAnIdKeepTheirOwnDistance) {
  // All three IDs stay 0, so distances keyed by ID would collapse into one. The names tell the
  // servers apart instead.
  std::vector<Server> servers = {{.Name = "far", .Coordinates = {0, 3}},
                                 {.Name = "near", .Coordinates = {0, 1}},
                                 {.Name = "middle", .Coordinates = {0, 2}}};
  DistanceMap distances = sortByDistance(servers, {0, 0});
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("near", "middle", "far"));
  std::vector<std::string> texts;
  for (double km : distances) texts.push_back(distanceText(km));
  EXPECT_THAT(texts, ElementsAre("111.19 km", "222.39 km", "333.58 km"));
}

TEST(ServiceClient, LoadsServersAndClientConfigurationFromTheService) {
  // The entry gives no URL; the check below expects the simulator to supply one under its own base
  // address. The angle brackets in the ISP name are markup characters in XML, so the name must
  // come back decoded.
  auto fake = startFake({"--servers", R"([{"id": 7, "name": "Here", "sponsor": "Us",
      "lat": 1.5, "lon": 2.5}])",
                         "--client-isp", "Tele <One>", "--client-ip", "127.0.0.5"});
  ASSERT_TRUE(fake);
  ServiceClient client = clientFor(*fake);
  Context ctx(10s);
  auto servers = client.loadServers(ctx);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].ID, 7u);
  EXPECT_EQ((*servers)[0].URL, fake->base() + "/srv/7/upload.php");
  auto config = client.clientConfig(ctx);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->ISP, "Tele <One>");
  EXPECT_EQ(config->IP, "127.0.0.5");
  // Exactly one request shows that a single call neither repeats nor splits the fetch.
  EXPECT_EQ(fake->hits()["/api/js/servers"], 1);
}

TEST(ServiceClient, ReportsServiceFailures) {
  auto fake = startFake({"--fail-servers", "--fail-config"});
  ASSERT_TRUE(fake);
  ServiceClient client = clientFor(*fake);
  Context ctx(10s);
  auto servers = client.loadServers(ctx);
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(), "load servers: http status 500");
  auto config = client.clientConfig(ctx);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "client configuration: http status 500");

  auto slow = startFake({"--servers-delay", "30"});
  ASSERT_TRUE(slow);
  // Much shorter than the simulator's delay, so the call has to give up on its own deadline rather
  // than wait for the reply.
  Context short_(200ms);
  servers = clientFor(*slow).loadServers(short_);
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(), "load servers: deadline exceeded");

  // Cancelled before the call with its 10 s hardly touched, so the error must name the
  // cancellation and not the deadline.
  Context cancelled(10s);
  cancelled.cancel();
  config = clientFor(*slow).clientConfig(cancelled);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "client configuration: cancelled");
}

TEST(ServiceClient, OnlyFollowsHttpAddresses) {
  ServiceClient client({.base = "file:///etc"});
  Context ctx(10s);
  auto servers = client.loadServers(ctx);
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().message(), StartsWith("load servers: "));
  // Only the prefix and the mention of the scheme are checked, which leaves the rest of the
  // wording free.
  EXPECT_THAT(servers.error().message(), HasSubstr("file"));
}

// Builds the simulator's server list. With {{1, 0}, {2, 30}} and `failing` 1, server 1 is marked
// to fail and server 2 gets a latency of 30 ms. The default of -1 matches none of the IDs used
// here, so no server fails.
std::string latencyServers(const std::vector<std::pair<int, int>>& idAndMs, int failing = -1) {
  nlohmann::json list = nlohmann::json::array();
  for (auto [id, ms] : idAndMs) {
    list.push_back(
        {{"id", id}, {"name", "s"}, {"latency_ms", ms}, {"latency_fail", id == failing}});
  }
  return list.dump();
}

// Uses a context of its own, so loading the list takes nothing from the deadline a test measures
// against. ASSERT macros need a void function, hence EXPECT and an empty list on failure.
std::vector<Server> serversOf(const FakeService& fake) {
  Context ctx(10s);
  auto servers = clientFor(fake).loadServers(ctx);
  EXPECT_TRUE(servers) << servers.error().message();
  return servers ? *servers : std::vector<Server>{};
}

std::vector<std::uint64_t> idsOf(const std::vector<Server>& servers) {
  std::vector<std::uint64_t> ids;
  for (const auto& s : servers) ids.push_back(s.ID);
  return ids;
}

// Averages in the sorted order and the places the servers had before.
std::vector<std::chrono::nanoseconds> averagesOf(const LatencyMap& latencies) {
  std::vector<std::chrono::nanoseconds> out;
  for (const Latency& l : latencies) out.push_back(l.average);
  return out;
}
std::vector<std::size_t> placesOf(const LatencyMap& latencies) {
  std::vector<std::size_t> out;
  for (const Latency& l : latencies) out.push_back(l.place);
  return out;
}

TEST(ServiceClient, SortsByAverageLatencyOfConcurrentSamples) {
  auto fake = startFake({"--servers", latencyServers({{1, 120}, {2, 20}, {3, 60}})});
  ASSERT_TRUE(fake);
  std::vector<Server> servers = serversOf(*fake);
  Context ctx(5s);
  auto latencies = clientFor(*fake).sortByLatency(servers, ctx, 4);
  ASSERT_TRUE(latencies) << latencies.error().message();
  EXPECT_THAT(idsOf(servers), ElementsAre(2, 3, 1));
  // Server 2 stood at place 1, server 3 at place 2 and server 1 at place 0.
  EXPECT_THAT(placesOf(*latencies), ElementsAre(1, 2, 0));
  auto averages = averagesOf(*latencies);
  ASSERT_EQ(averages.size(), 3u);
  // The configured latency is only a lower bound, since the request itself adds time. The order is
  // checked separately below.
  EXPECT_GE(averages[0], 20ms);
  EXPECT_GE(averages[1], 60ms);
  EXPECT_GE(averages[2], 120ms);
  EXPECT_LT(averages[0], averages[1]);
  EXPECT_LT(averages[1], averages[2]);
  // Servers side by side, the samples of each one after another.
  auto hits = fake->hits();
  // Three servers with four samples each make twelve requests. A maximum of 3 in flight means one
  // per server at a time.
  EXPECT_EQ(hits["latency_in_flight_max"], 3);
  for (const char* path : {"/srv/1/latency.txt", "/srv/2/latency.txt", "/srv/3/latency.txt"}) {
    EXPECT_EQ(hits[path], 4) << path;
  }
}

TEST(ServiceClient, ServersWithoutAnIdKeepTheirOwnLatency) {
  // Hidden IDs are read as 0 for both servers, so the URL is what shows that the faster one moved
  // to the front.
  auto fake = startFake({"--servers", R"([{"id": 1, "latency_ms": 90, "hide_id": true},
                                          {"id": 2, "latency_ms": 10, "hide_id": true}])"});
  ASSERT_TRUE(fake);
  std::vector<Server> servers = serversOf(*fake);
  EXPECT_THAT(idsOf(servers), ElementsAre(0, 0));
  Context ctx(5s);
  auto latencies = clientFor(*fake).sortByLatency(servers, ctx, 2);
  ASSERT_TRUE(latencies) << latencies.error().message();
  EXPECT_EQ(servers[0].URL, fake->base() + "/srv/2/upload.php");
  EXPECT_THAT(placesOf(*latencies), ElementsAre(1, 0));
  auto averages = averagesOf(*latencies);
  EXPECT_GE(averages[0], 10ms);
  EXPECT_LT(averages[0], 90ms);
  EXPECT_GE(averages[1], 90ms);
}

TEST(ServiceClient, FailedLatencySampleCountsAsTheTimeThatWasLeft) {
  // The failing server has the lower configured latency, 0 ms. It would sort first if its failed
  // request counted as a measurement.
  auto fake = startFake({"--servers", latencyServers({{1, 0}, {2, 30}}, 1)});
  ASSERT_TRUE(fake);
  std::vector<Server> servers = serversOf(*fake);
  Context ctx(3s);
  auto latencies = clientFor(*fake).sortByLatency(servers, ctx, 4);
  ASSERT_TRUE(latencies) << latencies.error().message();
  EXPECT_THAT(idsOf(servers), ElementsAre(2, 1));
  EXPECT_THAT(placesOf(*latencies), ElementsAre(1, 0));
  // Almost the whole 3 s were left when measuring began, and that remainder becomes the average.
  // The lower limit allows 100 ms for the start.
  EXPECT_GT(latencies->back().average, 2900ms);
  EXPECT_LE(latencies->back().average, 3s);
  EXPECT_EQ(fake->hits()["/srv/1/latency.txt"], 1);  // no more samples after a failure

  auto allFail = startFake({"--servers", latencyServers({{1, 0}}, 1)});
  ASSERT_TRUE(allFail);
  servers = serversOf(*allFail);
  // Shares the context with the first measurement, which should need little more than 4 x 30 ms,
  // so enough time remains for the HTTP error to come before the deadline.
  latencies = clientFor(*allFail).sortByLatency(servers, ctx, 4);
  ASSERT_FALSE(latencies);
  EXPECT_EQ(latencies.error().message(), "latency test: http status 500");
}

// Gives the first listed server, or an empty one when loading failed; serversOf has already
// recorded that failure.
Server onlyServer(const FakeService& fake) {
  auto servers = serversOf(fake);
  return servers.empty() ? Server{} : servers.front();
}

struct RateCase {
  bool upload;
  std::string rateFlag;
  // GoogleTest finds this by argument type and prints the flag instead of the raw bytes of the
  // struct.
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rateFlag; }
};

class ProbeRate : public ::testing::TestWithParam<RateCase> {};

// Four connections shaped to 500 kB/s each move about 2 MB/s; the running rates approach it.
TEST_P(ProbeRate, MatchesTheShapedBandwidthUntilTheDeadline) {
  if (GetParam().upload && !testing::systemCountsAcknowledgedBytes()) {
    GTEST_SKIP() << testing::kNoAcknowledgedCounts;
  }
  auto fake = startFake({GetParam().rateFlag, "500000"});
  ASSERT_TRUE(fake);
  ServiceClient client = clientFor(*fake);
  Server server = onlyServer(*fake);
  // At 2 MB/s about 3 MB move in 1.5 s, while the default upload bodies add up to 15.75 MiB. The
  // deadline therefore ends the upload, not the plan.
  Context ctx(1500ms);
  RateStream stream;
  RateCollector collector(stream);
  auto rate = GetParam().upload ? client.probeUpload(server, ctx, stream)
                                : client.probeDownload(server, ctx, stream);
  // Must come before the first ASSERT after the probe: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  collector.join();
  ASSERT_TRUE(rate) << rate.error().message();
  // Four times 500,000 bytes per second, with a tolerance of 20 percent.
  EXPECT_NEAR(*rate, 2'000'000, 400'000);
  ASSERT_GT(collector.rates.size(), 10u);
  // Each report is an average since the start, not a momentary rate, so the last one must lie
  // close to the overall result.
  EXPECT_NEAR(collector.rates.back(), *rate, 0.1 * *rate);
  EXPECT_GT(fake->hitsEndingWith(GetParam().upload ? "upload.php" : ".jpg"), 3);
}

INSTANTIATE_TEST_SUITE_P(Directions, ProbeRate,
                         ::testing::Values(RateCase{false, "--down-rate"},
                                           RateCase{true, "--up-rate"}),
                         [](const auto& info) {
                           // Test names may not contain dashes, so the flag itself cannot serve as
                           // the name.
                           return info.param.upload ? "Upload" : "Download";
                         });

TEST(ServiceClient, ProbeEndsWhenThePlanIsDone) {
  auto fake = startFake({"--down-rate", "0"});
  ASSERT_TRUE(fake);
  ServiceClient client({.base = fake->base(), .parallel = 2, .downloadSizes = {100, 200}});
  Server server = onlyServer(*fake);
  Context ctx(30s);
  RateStream stream;
  RateCollector collector(stream);
  auto rate = client.probeDownload(server, ctx, stream);
  collector.join();
  ASSERT_TRUE(rate) << rate.error().message();
  // Time left on the context proves that the finished plan ended the probe.
  EXPECT_FALSE(ctx.done());
  auto hits = fake->hits();
  // Each of the two parallel transfers fetches every size once, so each image is requested twice.
  EXPECT_EQ(hits["/srv/1/random100x100.jpg"], 2);
  EXPECT_EQ(hits["/srv/1/random200x200.jpg"], 2);
}

TEST(ServiceClient, CancelledProbeGivesTheRateOfWhatMoved) {
  auto fake = startFake({"--down-rate", "200000"});
  ASSERT_TRUE(fake);
  ServiceClient client = clientFor(*fake);
  Server server = onlyServer(*fake);
  Context ctx(60s);
  RateStream stream;
  // Needs no atomic: only the reader changes it, and the test reads it after join().
  int seen = 0;
  std::thread reader([&] {
    while (stream.receive()) {
      // Cancels once, at the fifth report, then keeps receiving until the stream closes. More
      // reports may arrive before the transfers stop, so the count below is a minimum.
      if (++seen == 5) ctx.cancel();
    }
  });
  auto rate = client.probeDownload(server, ctx, stream);
  reader.join();
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_GT(*rate, 0);
  EXPECT_GE(seen, 5);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  bool upload;
  const char* error;
  // The stalled download can end only by its deadline, so that one is short. The HTTP errors get
  // ample time, so that a deadline message cannot take their place.
  std::chrono::milliseconds deadline;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProbeFailure, FailsOnlyWhenNothingMoved) {
  auto fake = startFake(GetParam().args);
  ASSERT_TRUE(fake);
  ServiceClient client = clientFor(*fake);
  Server server = onlyServer(*fake);
  Context ctx(GetParam().deadline);
  RateStream stream;
  RateCollector collector(stream);
  auto rate = GetParam().upload ? client.probeUpload(server, ctx, stream)
                                : client.probeDownload(server, ctx, stream);
  collector.join();
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), GetParam().error);
  // A refused upload may have reached the server's socket buffer before the refusal came back,
  // so running rates can precede its error; a download of nothing reports none.
  if (!GetParam().upload) {
    EXPECT_TRUE(collector.rates.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProbeFailure,
    ::testing::Values(
        FailureCase{
            "DownloadError", {"--download", "error"}, false, "download: http status 500", 10s},
        FailureCase{
            "DownloadStall", {"--download", "stall"}, false, "download: deadline exceeded", 500ms},
        // Every upload is refused once read: what reached the server does not count.
        FailureCase{"UploadError", {"--upload", "error"}, true, "upload: http status 500", 30s}),
    [](const auto& info) { return info.param.name; });

TEST(ServiceClient, ProbeOfAnUnreachableServerFails) {
  // Relies on nothing listening on loopback port 1, so that connections are refused at once.
  ServiceClient client({.base = "http://127.0.0.1:1"});
  Server server{.ID = 1, .URL = "http://127.0.0.1:1/speedtest/upload.php"};
  Context ctx(5s);
  RateStream stream;
  RateCollector collector(stream);
  auto rate = client.probeDownload(server, ctx, stream);
  collector.join();
  ASSERT_FALSE(rate);
  EXPECT_THAT(rate.error().message(), StartsWith("download: "));
  EXPECT_FALSE(ctx.done());  // every planned transfer failed at once; no wait for the deadline

  server.URL = "no-scheme";
  // The first probe has closed its stream, so the second needs a new stream and a new collector.
  // The join below also shows that the stream is closed when the URL is rejected.
  RateStream other;
  RateCollector otherCollector(other);
  rate = client.probeUpload(server, ctx, other);
  otherCollector.join();
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), "upload: bad server url no-scheme");
}

}  // namespace
}  // namespace quillnet::speedtest
