// Bulk TCP throughput through each proxy protocol and transport, both directions, side by side in
// one run: a local client writes through a SOCKS5 client (our engine's socks inbound and protocol
// outbound, ss-local, or v2ray as the local client) to the real server and on to a local peer
// that counts what arrives (upload), or asks that peer for N bytes and reads them back
// (download); against a direct loopback transfer with the same peer. The clients of a case run at
// the same time and take their turns interleaved, run by run, so that a shared machine's load
// falls on all of them alike. Prints rates, ratios and the client's CPU seconds per GiB, each the
// median of the runs.
//
//   proxy_bench [MiB per transfer = 1024] [runs = 1] [case name filter] [up | down (both)]

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"
#include "engine/options.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace quillnet::engine;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "bench-pw";
// The "http" transport's request: a host the server checks and a path.
constexpr const char* kH2Host = "bench.test";
constexpr const char* kPath = "/bench";
constexpr const char* kGunService = "quill.Tunnel";
// Debian's Python, which has the gRPC library (a python3 earlier on PATH may not).
constexpr const char* kGunPeer = QN_SOURCE_DIR "/tests/integration/grpc_gun_peer.py";
// A transfer that moves no byte for this long has failed.
constexpr auto kStall = 30s;

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool waitForPort(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Until a UDP socket is bound to 127.0.0.1:port, as /proc/net/udp lists them.
bool waitForUdpPort(uint16_t port) {
  std::string local = fmt::format("0100007F:{:04X}", port);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, address;
      if (fields >> slot >> address && address == local) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // User plus system CPU seconds of the process (all its threads) so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(f);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Children end with the bench, also when it is interrupted.
void endWithParent() { prctl(PR_SET_PDEATHSIG, SIGTERM); }

Child spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    endWithParent();
    std::FILE* out = std::fopen(log.c_str(), "w");
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return Child(pid);
}

// Our engine in a child process: a socks inbound on `port` and the outbound under test.
Child spawnEngine(uint16_t port, json outbound) {
  pid_t pid = fork();
  if (pid == 0) {
    endWithParent();
    outbound["tag"] = "proxy";
    json doc = {
        {"log", {{"level", "error"}}},
        {"inbounds",
         {{{"type", "socks"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
        {"outbounds", {outbound}}};
    auto options = readOptions(doc.dump());
    if (!options.ok()) {
      std::cerr << options.error().message() << "\n";
      _exit(1);
    }
    auto instance = Instance::create(std::move(*options), nullptr);
    if (!instance.ok() || !(*instance)->start().ok()) _exit(1);
    for (;;) pause();
  }
  return Child(pid);
}

// The far end of every transfer. A connection's first byte says what it wants: 'U' (upload):
// the peer counts what arrives; 'D' (download): eight bytes of length follow, and the peer
// writes that many bytes, ends its side and waits for the client to close. One thread per
// connection; all are joined when the peer goes, after every client and server has stopped.
class Peer {
 public:
  Peer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Peer() {
    stopping_ = true;
    error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Starts counting uploaded bytes anew.
  void expect() {
    std::lock_guard lock(mu_);
    received_ = 0;
  }
  // Until `bytes` have arrived since expect(); false when none arrived for kStall.
  bool wait(uint64_t bytes) {
    std::unique_lock lock(mu_);
    for (;;) {
      uint64_t before = received_;
      if (cv_.wait_for(lock, kStall, [&] { return received_ >= bytes; })) return true;
      if (received_ == before) return false;
    }
  }

 private:
  void loop() {
    while (!stopping_) {
      error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) continue;
      connections_.emplace_back([this, s = std::move(s)]() mutable { serve(s); });
    }
  }
  void serve(tcp::socket& s) {
    std::vector<char> buffer(256 * 1024);
    error_code ec;
    char kind = 0;
    asio::read(s, asio::buffer(&kind, 1), ec);
    if (!ec && kind == 'D') {
      std::array<uint8_t, 8> length{};
      asio::read(s, asio::buffer(length), ec);
      uint64_t left = 0;
      for (uint8_t b : length) left = left << 8 | b;
      std::fill(buffer.begin(), buffer.end(), 'y');
      while (!ec && left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), left));
        asio::write(s, asio::buffer(buffer.data(), n), ec);
        left -= n;
      }
      s.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec) s.read_some(asio::buffer(buffer), ec);
      return;
    }
    while (!ec) {
      std::size_t n = s.read_some(asio::buffer(buffer), ec);
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_ += n;
        cv_.notify_all();
      }
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the accepting thread adds to it
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards received_
  std::condition_variable cv_;
  uint64_t received_ = 0;
};

enum class Direction { Up, Down };

const char* dirName(Direction d) { return d == Direction::Up ? "up" : "down"; }

// Moves `bytes` between the client and the peer, through a SOCKS5 client on `socksPort` when it
// is not 0. Seconds from the request until the last byte arrived; nothing when it failed.
std::optional<double> transfer(Peer& peer, uint16_t socksPort, uint64_t bytes, Direction dir) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  peer.expect();
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), socksPort ? socksPort : peer.port()),
            ec);
  if (ec) return std::nullopt;
  if (socksPort) {
    std::array<uint8_t, 3> hello = {5, 1, 0};
    std::array<uint8_t, 2> choice{};
    asio::write(s, asio::buffer(hello), ec);
    if (!ec) asio::read(s, asio::buffer(choice), ec);
    std::array<uint8_t, 10> request = {
        5, 1, 0, 1, 127, 0, 0, 1, uint8_t(peer.port() >> 8), uint8_t(peer.port())};
    std::array<uint8_t, 10> reply{};
    if (!ec) asio::write(s, asio::buffer(request), ec);
    if (!ec) asio::read(s, asio::buffer(reply), ec);
    if (ec || reply[1] != 0) return std::nullopt;
  }
  std::vector<char> chunk(256 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  if (dir == Direction::Up) {
    asio::write(s, asio::buffer("U", 1), ec);
    for (uint64_t sent = 0; !ec && sent < bytes;) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(64 * 1024, bytes - sent));
      sent += asio::write(s, asio::buffer(chunk.data(), n), ec);
    }
    if (ec || !peer.wait(bytes)) return std::nullopt;
  } else {
    std::array<uint8_t, 9> request{'D'};
    for (int i = 0; i < 8; ++i) request[8 - i] = uint8_t(bytes >> (8 * i));
    asio::write(s, asio::buffer(request), ec);
    for (uint64_t got = 0; !ec && got < bytes;) {
      pollfd ready{s.native_handle(), POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kStall).count())) <= 0) {
        return std::nullopt;
      }
      got += s.read_some(asio::buffer(chunk), ec);
    }
    if (ec) return std::nullopt;
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.close();
  return seconds;
}

// One row group of the table: a protocol over a stream.
struct Case {
  std::string protocol;  // "shadowsocks", "vmess", "vless" or "trojan"
  std::string stream;    // "tcp", "tls", "ws+tls", "http+tls" (HTTP/2), "grpc+tls" or "quic"
  std::string method;    // shadowsocks and vmess
  std::string name() const {
    bool plain = protocol == "shadowsocks";
    return protocol + (method.empty() ? "" : " " + method) + (plain ? "" : " " + stream);
  }
  bool tls() const { return stream.ends_with("tls") || stream == "quic"; }
  bool grpc() const { return stream.starts_with("grpc"); }
};

// v2ray's streamSettings. The gun stream is served by the gRPC peer in front of v2ray's plain
// TCP inbound, since this v2ray has no "grpc" network.
json v2rayStream(const Case& c, const fs::path& dir, bool server) {
  if (c.grpc()) return {{"network", "tcp"}};
  json stream = {{"network", c.stream.starts_with("ws")     ? "ws"
                             : c.stream.starts_with("http") ? "http"
                             : c.stream == "quic"           ? "quic"
                                                            : "tcp"}};
  if (c.tls()) {
    stream["security"] = "tls";
    if (server) {
      stream["tlsSettings"] = {{"certificates",
                                {{{"certificateFile", (dir / "server.pem").string()},
                                  {"keyFile", (dir / "server.key").string()}}}}};
    } else {
      stream["tlsSettings"] = {{"serverName", "127.0.0.1"}, {"allowInsecure", true}};
    }
  }
  if (c.stream.starts_with("ws")) stream["wsSettings"] = {{"path", kPath}};
  if (c.stream.starts_with("http")) stream["httpSettings"] = {{"host", {kH2Host}}, {"path", kPath}};
  if (c.stream == "quic") {
    stream["quicSettings"] = {{"security", "none"}, {"key", ""}, {"header", {{"type", "none"}}}};
  }
  return stream;
}

// Our outbound to the server on `port`.
json oursOutbound(const Case& c, uint16_t port) {
  json out = {{"type", c.protocol}, {"server", "127.0.0.1"}, {"server_port", port}};
  if (c.protocol == "shadowsocks") {
    out["method"] = c.method;
    out["password"] = kPassword;
  } else if (c.protocol == "vmess") {
    out["uuid"] = kUuid;
    out["security"] = c.method;
  } else if (c.protocol == "vless") {
    out["uuid"] = kUuid;
  } else {
    out["password"] = kPassword;
  }
  if (c.tls()) out["tls"] = {{"enabled", true}, {"server_name", "127.0.0.1"}, {"insecure", true}};
  if (c.stream.starts_with("ws")) out["transport"] = {{"type", "ws"}, {"path", kPath}};
  if (c.stream.starts_with("http")) {
    out["transport"] = {{"type", "http"}, {"host", kH2Host}, {"path", kPath}};
  }
  if (c.grpc()) out["transport"] = {{"type", "grpc"}, {"service_name", kGunService}};
  if (c.stream == "quic") out["transport"] = {{"type", "quic"}};
  return out;
}

// v2ray's inbound serving the case on `port` (not shadowsocks: ss-server serves it).
json v2rayInbound(const Case& c, uint16_t port, const fs::path& dir) {
  json settings;
  if (c.protocol == "vmess") {
    settings = {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}};
  } else if (c.protocol == "vless") {
    settings = {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}};
  } else {
    settings = {{"clients", {{{"password", kPassword}}}}};
  }
  return {{"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", c.protocol},
          {"settings", settings},
          {"streamSettings", v2rayStream(c, dir, true)}};
}

// v2ray's outbound as the local client of the server on `port`.
json v2rayOutbound(const Case& c, uint16_t port, const fs::path& dir) {
  json settings;
  if (c.protocol == "shadowsocks") {
    settings = {{"servers",
                 {{{"address", "127.0.0.1"},
                   {"port", port},
                   {"method", c.method},
                   {"password", kPassword}}}}};
  } else if (c.protocol == "vmess" || c.protocol == "vless") {
    json user = c.protocol == "vmess" ? json{{"id", kUuid}, {"alterId", 0}, {"security", c.method}}
                                      : json{{"id", kUuid}, {"encryption", "none"}};
    settings = {{"vnext", {{{"address", "127.0.0.1"}, {"port", port}, {"users", {user}}}}}};
  } else {
    settings = {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"password", kPassword}}}}};
  }
  return {{"protocol", c.protocol},
          {"settings", settings},
          {"streamSettings", v2rayStream(c, dir, false)}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Row {
  std::string name, client;
  Direction dir = Direction::Up;
  double mbps = 0, cpuPerGiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int runs = argc > 2 ? std::stoi(argv[2]) : 1;
  std::string filter = argc > 3 ? argv[3] : "";
  std::vector<Direction> directions = {Direction::Up, Direction::Down};
  if (argc > 4) {
    std::string only = argv[4];
    if (only != "up" && only != "down") {
      std::cerr << "the direction is up or down\n";
      return 1;
    }
    directions = {only == "up" ? Direction::Up : Direction::Down};
  }
  uint64_t bytes = mib << 20;
  fs::path dir = fs::temp_directory_path() / ("qn-proxy-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cert = "cd '" + dir.string() +
                     "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                     "-nodes -keyout server.key -out server.pem -days 2 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  if (std::system(cert.c_str()) != 0) {
    std::cerr << "openssl failed\n";
    return 1;
  }

  const std::vector<Case> cases = {{"shadowsocks", "tcp", "aes-128-gcm"},
                                   {"shadowsocks", "tcp", "chacha20-ietf-poly1305"},
                                   {"vmess", "tcp", "aes-128-gcm"},
                                   {"vmess", "ws+tls", "aes-128-gcm"},
                                   {"vmess", "http+tls", "aes-128-gcm"},
                                   {"vmess", "grpc+tls", "aes-128-gcm"},
                                   {"vless", "tcp", ""},
                                   {"vless", "tls", ""},
                                   {"vless", "ws+tls", ""},
                                   {"vless", "http+tls", ""},
                                   {"vless", "grpc+tls", ""},
                                   // One protocol over QUIC: v2ray's client carries about
                                   // 15 MiB/s here, a transfer takes a minute.
                                   {"vless", "quic", ""},
                                   {"trojan", "tls", ""},
                                   {"trojan", "ws+tls", ""},
                                   {"trojan", "http+tls", ""},
                                   {"trojan", "grpc+tls", ""}};

  std::cerr << "load average at the start: " << loadAverage() << "\n";
  Peer peer;
  std::vector<Row> rows;
  // A client under test: its SOCKS port and process (none for the direct transfer).
  struct Client {
    std::string name;
    uint16_t port = 0;
    const Child* process = nullptr;
  };
  // Every client in turn, both directions, run after run; then the medians.
  auto measure = [&](const std::string& name, const std::vector<Client>& clients) {
    std::map<std::pair<std::string, Direction>, std::pair<std::vector<double>, std::vector<double>>>
        figures;
    std::set<std::string> failed;
    for (int r = 0; r < runs; ++r) {
      for (const auto& c : clients) {
        for (Direction d : directions) {
          if (failed.count(c.name)) continue;
          double before = c.process ? c.process->cpuSeconds() : 0;
          auto seconds = transfer(peer, c.port, bytes, d);
          if (!seconds) {
            std::cerr << name << " / " << c.name << " " << dirName(d) << ": transfer failed\n";
            failed.insert(c.name);
            continue;
          }
          auto& [rates, cpus] = figures[{c.name, d}];
          rates.push_back(double(bytes) / (1 << 20) / *seconds);
          cpus.push_back(
              c.process ? (c.process->cpuSeconds() - before) / (double(bytes) / (1 << 30)) : 0);
          std::cerr << fmt::format("{} / {} {}: {:.0f} MiB/s, {:.2f} CPU s/GiB\n", name, c.name,
                                   dirName(d), rates.back(), cpus.back());
        }
      }
    }
    for (const auto& c : clients) {
      for (Direction d : directions) {
        auto it = figures.find({c.name, d});
        if (failed.count(c.name) || it == figures.end()) continue;
        rows.push_back({name, c.name, d, median(it->second.first), median(it->second.second)});
      }
    }
  };

  measure("direct", {{"direct", 0, nullptr}});
  for (const auto& c : cases) {
    if (c.name().find(filter) == std::string::npos) continue;
    // The server, and for the gun stream the gRPC peer in front of it, which clients dial.
    std::vector<Child> servers;
    uint16_t serverPort = freePort();
    if (c.protocol == "shadowsocks") {
      servers.push_back(spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort),
                               "-k", kPassword, "-m", c.method},
                              dir / "ss-server.log"));
    } else {
      json config = {{"log", {{"loglevel", "warning"}}},
                     {"inbounds", {v2rayInbound(c, serverPort, dir)}},
                     {"outbounds", {{{"protocol", "freedom"}}}}};
      std::ofstream(dir / "server.json") << config.dump();
      servers.push_back(
          spawn({"v2ray", "-config", (dir / "server.json").string()}, dir / "server.log"));
    }
    if (!(c.stream == "quic" ? waitForUdpPort(serverPort) : waitForPort(serverPort))) {
      std::cerr << c.name() << ": server did not start\n";
      continue;
    }
    if (c.grpc()) {
      uint16_t front = freePort();
      servers.push_back(
          spawn({"/usr/bin/python3", kGunPeer, "--port", std::to_string(front), "--service",
                 kGunService, "--forward", "127.0.0.1:" + std::to_string(serverPort), "--cert",
                 (dir / "server.pem").string(), "--key", (dir / "server.key").string()},
                dir / "gun.log"));
      serverPort = front;
      if (!waitForPort(serverPort)) {
        std::cerr << c.name() << ": the gRPC peer did not start\n";
        continue;
      }
    }
    std::vector<Client> clients;
    uint16_t oursPort = freePort();
    Child ours = spawnEngine(oursPort, oursOutbound(c, serverPort));
    if (waitForPort(oursPort)) clients.push_back({"ours", oursPort, &ours});
    Child ssLocal;
    if (c.protocol == "shadowsocks") {
      uint16_t port = freePort();
      ssLocal = spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k",
                       kPassword, "-m", c.method, "-b", "127.0.0.1", "-l", std::to_string(port)},
                      dir / "ss-local.log");
      if (waitForPort(port)) clients.push_back({"ss-local", port, &ssLocal});
    }
    // v2ray's own client where it has the stream.
    Child v2rayClient;
    if (!c.grpc()) {
      uint16_t port = freePort();
      json config = {{"log", {{"loglevel", "warning"}}},
                     {"inbounds",
                      {{{"listen", "127.0.0.1"},
                        {"port", port},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}}}}}},
                     {"outbounds", {v2rayOutbound(c, serverPort, dir)}}};
      std::ofstream(dir / "client.json") << config.dump();
      v2rayClient = spawn({"v2ray", "-config", (dir / "client.json").string()}, dir / "client.log");
      if (waitForPort(port)) clients.push_back({"v2ray", port, &v2rayClient});
    }
    measure(c.name(), clients);
  }
  std::cerr << "load average at the end: " << loadAverage() << "\n";

  auto find = [&](const Row& like, const std::string& client) -> const Row* {
    for (const auto& other : rows) {
      if (other.name == like.name && other.dir == like.dir && other.client == client) return &other;
    }
    return nullptr;
  };
  auto ratio = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : ""; };
  std::printf("%-36s %-5s %-9s %8s %10s %8s %17s %17s\n", "case", "dir", "client", "MiB/s",
              "CPU s/GiB", "/direct", "ours/ss rate,cpu", "ours/v2 rate,cpu");
  for (const auto& row : rows) {
    const Row* direct = find({"direct", "", row.dir}, "direct");
    std::string ss, v2;
    if (row.client == "ours") {
      if (const Row* o = find(row, "ss-local")) {
        ss = ratio(row.mbps, o->mbps) + "," + ratio(row.cpuPerGiB, o->cpuPerGiB);
      }
      if (const Row* o = find(row, "v2ray")) {
        v2 = ratio(row.mbps, o->mbps) + "," + ratio(row.cpuPerGiB, o->cpuPerGiB);
      }
    }
    std::printf("%-36s %-5s %-9s %8.0f %10.2f %8.2f %17s %17s\n", row.name.c_str(),
                dirName(row.dir), row.client.c_str(), row.mbps, row.cpuPerGiB,
                direct && direct->mbps > 0 ? row.mbps / direct->mbps : 0, ss.c_str(), v2.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
