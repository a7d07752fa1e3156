#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "speedtest/context.h"
#include "speedtest/rate_stream.h"

namespace quillnet::speedtest {

// Latitude and longitude in degrees.
struct GeoPoint {
  float Latitude = 0;
  float Longitude = 0;
};

// One server of the public speed-test service. URL ends in the server's "upload.php"; the
// latency and download files live beside it.
struct Server {
  std::uint64_t ID = 0;
  std::string Name;  // the server's place
  GeoPoint Coordinates;
  std::string URL;
  std::string URL2;
  std::string Country;
  std::string CC;
  std::string Sponsor;  // who runs the server
  std::string Host;
};

// What the service says about the client.
struct ClientConfig {
  GeoPoint Coordinates;
  std::string IP;
  std::string ISP;
};

// Figures are kept by a server's place in a list, not by its ID: the service may list servers
// without an ID, and those must not share one figure.
// Distances in kilometres, in the order of the sorted list.
using DistanceMap = std::vector<double>;
// One server's average latency and its place in the list before sorting.
struct Latency {
  std::size_t place = 0;
  std::chrono::nanoseconds average{0};
};
// In the order of the sorted list.
using LatencyMap = std::vector<Latency>;

// Great-circle distance between two points, in kilometres.
double greatCircleKm(GeoPoint a, GeoPoint b);

// Sorts servers by ascending great-circle distance from `from` (stable) and returns every
// server's distance in the new order.
DistanceMap sortByDistance(std::vector<Server>& servers, GeoPoint from);

// Reads the client configuration document (XML with a `client` element).
Result<ClientConfig> parseClientConfig(std::string_view xml);

// Reads the server list (a JSON array). Entries without a URL are skipped.
Result<std::vector<Server>> parseServerList(std::string_view json);

// Our client for the public speed-test service, over libcurl. Stateless apart from its options:
// any number of calls may run at once from different threads. Every call stops soon after its
// context is cancelled or its deadline passes.
class ServiceClient {
 public:
  struct Options {
    // Base address of the service, without a trailing slash.
    std::string base;
    // Parallel transfers of the download and upload probes.
    int parallel = 4;
    // Image sizes that the download probe fetches ("random{N}x{N}.jpg"), in order.
    std::vector<int> downloadSizes = {350, 500, 750, 1000, 1500, 2000, 2500, 3000, 3500, 4000};
    // Body sizes that the upload probe posts, in order.
    std::vector<std::size_t> uploadSizes = {256 << 10, 512 << 10, 1 << 20,
                                            2 << 20,   4 << 20,   8 << 20};
  };

  // The deployment settings' service address.
  ServiceClient();
  explicit ServiceClient(Options options);

  // The server list ("/api/js/servers?engine=js&limit=10").
  Result<std::vector<Server>> loadServers(const Context& ctx) const;
  // The client configuration ("/speedtest-config.php").
  Result<ClientConfig> clientConfig(const Context& ctx) const;

  // Measures all given servers at once, each with `samples` GETs of "latency.txt" in a row, and
  // stably sorts them by average; the averages come back in the new order, each with the
  // server's place before sorting. A server whose sample
  // fails counts as the time that was left until the deadline when measuring began. Fails only
  // when every server failed.
  Result<LatencyMap> sortByLatency(std::span<Server> servers, const Context& ctx,
                                   int samples) const;

  // Download and upload probes: several parallel transfers until the plan is done or the context
  // ends. Each time bytes move, the running average rate (bytes so far / seconds elapsed) goes to
  // `progress`; the stream is closed when the probe returns. The result is the overall rate in
  // bytes per second; an error only when nothing moved.
  Result<double> probeDownload(const Server& server, const Context& ctx,
                               RateStream& progress) const;
  Result<double> probeUpload(const Server& server, const Context& ctx, RateStream& progress) const;

  const Options& options() const { return options_; }

 private:
  Result<std::string> fetch(const std::string& url, const Context& ctx) const;
  Result<double> probe(bool upload, const Server& server, const Context& ctx,
                       RateStream& progress) const;

  Options options_;
};

}  // namespace quillnet::speedtest
