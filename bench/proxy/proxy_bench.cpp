// Bulk TCP throughput through each proxy protocol, side by side in one run: a local sender
// writes through a SOCKS5 client (our engine's socks inbound and protocol outbound, ss-local,
// or v2ray as the local client) to the real server and on to a local sink, against a direct
// loopback transfer to the same sink. Prints rates, ratios and the client's CPU seconds per GiB,
// each the median of the runs (a shared machine moves single figures a lot).
//
//   proxy_bench [MiB per transfer = 1024] [runs = 1] [protocol name filter]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
  // User plus system CPU seconds of the process so far.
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

Child spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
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

// Counts what arrives; wakes the waiter once `target` bytes came in.
class Sink {
 public:
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Sink() {
    stopping_ = true;
    error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void expect(uint64_t bytes) {
    std::lock_guard lock(mu_);
    received_ = 0;
    target_ = bytes;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= target_; });
  }

 private:
  void loop() {
    while (!stopping_) {
      error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::thread([this, s = std::move(s)]() mutable {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
          error_code rec;
          std::size_t n = s.read_some(asio::buffer(buffer), rec);
          if (n > 0) {
            std::lock_guard lock(mu_);
            received_ += n;
            if (received_ >= target_) cv_.notify_all();
          }
          if (rec) break;
        }
      }).detach();
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t received_ = 0, target_ = 0;
};

// Sends `bytes` to the sink, through a SOCKS5 client on `socksPort` when it is not 0. Seconds
// from the first byte written until the sink has them all.
std::optional<double> transfer(Sink& sink, uint16_t socksPort, uint64_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  sink.expect(bytes);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), socksPort ? socksPort : sink.port()),
            ec);
  if (ec) return std::nullopt;
  if (socksPort) {
    std::array<uint8_t, 3> hello = {5, 1, 0};
    std::array<uint8_t, 2> choice{};
    asio::write(s, asio::buffer(hello), ec);
    if (!ec) asio::read(s, asio::buffer(choice), ec);
    std::array<uint8_t, 10> request = {
        5, 1, 0, 1, 127, 0, 0, 1, uint8_t(sink.port() >> 8), uint8_t(sink.port())};
    std::array<uint8_t, 10> reply{};
    if (!ec) asio::write(s, asio::buffer(request), ec);
    if (!ec) asio::read(s, asio::buffer(reply), ec);
    if (ec || reply[1] != 0) return std::nullopt;
  }
  std::vector<char> chunk(64 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    asio::write(s, asio::buffer(chunk.data(), n), ec);
    if (ec) return std::nullopt;
    sent += n;
  }
  sink.wait();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.close();
  return seconds;
}

struct Protocol {
  std::string name;
  json ours;           // our outbound, without server and port
  json v2rayOutbound;  // v2ray client outbound settings + streamSettings (null: not shared)
  json v2rayServer;    // v2ray server inbound (null: ss-server serves)
  std::string ssMethod;
};

json v2rayStream(const std::string& kind, const fs::path& dir, bool server) {
  json stream = {{"network", kind.starts_with("ws") ? "ws" : "tcp"}};
  if (kind.ends_with("tls")) {
    stream["security"] = "tls";
    if (server) {
      stream["tlsSettings"] = {{"certificates",
                                {{{"certificateFile", (dir / "server.pem").string()},
                                  {"keyFile", (dir / "server.key").string()}}}}};
    } else {
      stream["tlsSettings"] = {{"serverName", "127.0.0.1"}, {"allowInsecure", true}};
    }
  }
  if (kind.starts_with("ws")) stream["wsSettings"] = {{"path", "/bench"}};
  return stream;
}

json oursTransport(json out, const std::string& kind) {
  if (kind.ends_with("tls")) {
    out["tls"] = {{"enabled", true}, {"server_name", "127.0.0.1"}, {"insecure", true}};
  }
  if (kind.starts_with("ws")) out["transport"] = {{"type", "ws"}, {"path", "/bench"}};
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Row {
  std::string name, client;
  double mbps = 0, cpuPerGiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int runs = argc > 2 ? std::stoi(argv[2]) : 1;
  std::string filter = argc > 3 ? argv[3] : "";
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

  std::vector<std::pair<std::string, std::string>> v2rayKinds = {
      {"vmess aes-128-gcm tcp", "tcp"},
      {"vmess aes-128-gcm ws+tls", "ws+tls"},
      {"vless tcp", "tcp"},
      {"vless tls", "tls"},
      {"trojan tls", "tls"}};
  std::vector<Protocol> protocols;
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    Protocol p;
    p.name = std::string("shadowsocks ") + method;
    p.ours = {{"type", "shadowsocks"}, {"method", method}, {"password", "bench-pw"}};
    json server = {{"address", "127.0.0.1"}, {"method", method}, {"password", "bench-pw"}};
    p.v2rayOutbound = {{"protocol", "shadowsocks"},
                       {"settings", {{"servers", json::array({server})}}}};
    p.ssMethod = method;
    protocols.push_back(std::move(p));
  }
  for (const auto& [name, kind] : v2rayKinds) {
    Protocol p;
    p.name = name;
    json stream = v2rayStream(kind, dir, false);
    if (name.starts_with("vmess")) {
      p.ours =
          oursTransport({{"type", "vmess"}, {"uuid", kUuid}, {"security", "aes-128-gcm"}}, kind);
      p.v2rayOutbound = {
          {"protocol", "vmess"},
          {"settings",
           {{"vnext",
             {{{"address", "127.0.0.1"},
               {"users", {{{"id", kUuid}, {"alterId", 0}, {"security", "aes-128-gcm"}}}}}}}}},
          {"streamSettings", stream}};
      p.v2rayServer = {{"protocol", "vmess"},
                       {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}};
    } else if (name.starts_with("vless")) {
      p.ours = oursTransport({{"type", "vless"}, {"uuid", kUuid}}, kind);
      p.v2rayOutbound = {
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "127.0.0.1"}, {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
          {"streamSettings", stream}};
      p.v2rayServer = {{"protocol", "vless"},
                       {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}};
    } else {
      p.ours = oursTransport({{"type", "trojan"}, {"password", "bench-pw"}}, kind);
      p.v2rayOutbound = {
          {"protocol", "trojan"},
          {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"password", "bench-pw"}}}}}},
          {"streamSettings", stream}};
      p.v2rayServer = {{"protocol", "trojan"},
                       {"settings", {{"clients", {{{"password", "bench-pw"}}}}}}};
    }
    p.v2rayServer["streamSettings"] = v2rayStream(kind, dir, true);
    protocols.push_back(std::move(p));
  }

  Sink sink;
  std::vector<Row> rows;
  auto measure = [&](const std::string& name, const std::string& client, uint16_t socksPort,
                     const Child* process) {
    std::vector<double> rates, cpus;
    for (int r = 0; r < runs; ++r) {
      double before = process ? process->cpuSeconds() : 0;
      auto seconds = transfer(sink, socksPort, bytes);
      if (!seconds) {
        std::cerr << name << " / " << client << ": transfer failed\n";
        return;
      }
      rates.push_back(double(bytes) / (1 << 20) / *seconds);
      cpus.push_back(process ? (process->cpuSeconds() - before) / (double(bytes) / (1 << 30)) : 0);
    }
    double rate = median(rates), cpu = median(cpus);
    rows.push_back({name, client, rate, cpu});
    std::cerr << name << " / " << client << ": " << rate << " MiB/s\n";
  };

  measure("direct", "direct", 0, nullptr);
  for (const auto& p : protocols) {
    if (p.name.find(filter) == std::string::npos) continue;
    uint16_t serverPort = freePort();
    Child server;
    if (p.v2rayServer.is_null()) {
      server = spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k",
                      "bench-pw", "-m", p.ssMethod},
                     dir / "ss-server.log");
    } else {
      json in = p.v2rayServer;
      in["listen"] = "127.0.0.1";
      in["port"] = serverPort;
      json config = {{"log", {{"loglevel", "warning"}}},
                     {"inbounds", {in}},
                     {"outbounds", {{{"protocol", "freedom"}}}}};
      std::ofstream(dir / "server.json") << config.dump();
      server = spawn({"v2ray", "-config", (dir / "server.json").string()}, dir / "server.log");
    }
    if (!waitForPort(serverPort)) {
      std::cerr << p.name << ": server did not start\n";
      continue;
    }
    {
      uint16_t port = freePort();
      json out = p.ours;
      out["server"] = "127.0.0.1";
      out["server_port"] = serverPort;
      Child ours = spawnEngine(port, out);
      if (waitForPort(port)) measure(p.name, "ours", port, &ours);
    }
    if (!p.ssMethod.empty()) {
      uint16_t port = freePort();
      Child ssLocal =
          spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", "bench-pw",
                 "-m", p.ssMethod, "-b", "127.0.0.1", "-l", std::to_string(port)},
                dir / "ss-local.log");
      if (waitForPort(port)) measure(p.name, "ss-local", port, &ssLocal);
    }
    {
      uint16_t port = freePort();
      json out = p.v2rayOutbound;
      auto& servers =
          out["settings"].contains("vnext") ? out["settings"]["vnext"] : out["settings"]["servers"];
      servers[0]["port"] = serverPort;
      json config = {{"log", {{"loglevel", "warning"}}},
                     {"inbounds",
                      {{{"listen", "127.0.0.1"},
                        {"port", port},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}}}}}},
                     {"outbounds", {out}}};
      std::ofstream(dir / "client.json") << config.dump();
      Child client =
          spawn({"v2ray", "-config", (dir / "client.json").string()}, dir / "client.log");
      if (waitForPort(port)) measure(p.name, "v2ray", port, &client);
    }
  }

  double direct = rows.empty() ? 0 : rows.front().mbps;
  std::printf("%-28s %-9s %10s %12s %10s %10s %12s\n", "protocol", "client", "MiB/s", "CPU s/GiB",
              "/direct", "ours/ss", "ours/v2ray");
  for (const auto& row : rows) {
    double ours = 0, ss = 0, v2 = 0;
    for (const auto& other : rows) {
      if (other.name != row.name) continue;
      if (other.client == "ours") ours = other.mbps;
      if (other.client == "ss-local") ss = other.mbps;
      if (other.client == "v2ray") v2 = other.mbps;
    }
    bool isOurs = row.client == "ours";
    std::printf("%-28s %-9s %10.0f %12.2f %10.2f %10s %12s\n", row.name.c_str(), row.client.c_str(),
                row.mbps, row.cpuPerGiB, direct > 0 ? row.mbps / direct : 0,
                isOurs && ss > 0 ? std::to_string(ours / ss).substr(0, 4).c_str() : "",
                isOurs && v2 > 0 ? std::to_string(ours / v2).substr(0, 4).c_str() : "");
  }
  fs::remove_all(dir);
  return 0;
}
