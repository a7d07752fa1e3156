/*
 * Builds a small two-namespace network with a wireguard-go device and a Python HTTP server at its
 * far end, by running ip, wg and other commands. The constructor works in a fixed order:
 * namespaces, veth pair, device, keys, tunnel address, HTTP server, and last the calling thread's
 * move into the client namespace. A step that fails stores its reason in error_ and leaves ok_
 * false, and the destructor then clears away whatever had been made.
 */
#include "tests/integration/wireguard_peer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillnet::testing {
namespace {

// Runs a command without a shell; true on exit status 0.
bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
  // A command that could not be run counts as failed and leaves `out` untouched; one that ran
  // fills `out` even when its status is not 0.
  auto finished = runToEnd(args);
  if (!finished) return false;
  if (out) *out = finished->output;
  return finished->status == 0;
}

std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args) {
  auto child = ChildProcess::start(
      {.argv = args, .output = ChildOptions::Output::Discard, .quietErrors = true});
  return child ? std::move(*child) : nullptr;
}

// Arguments are the address, the port and a file to create once the socket is listening, so that
// file's existence means clients can connect. For "/bytes" the block is 251 * 261 = 65511 bytes, a
// whole number of periods, so byte i of the body is i % 251 even where the block repeats.
// "/slow/3" makes 60 steps of 16384 bytes, 50 ms apart.
constexpr const char* kServerScript = R"(import http.server, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "delay":
            time.sleep(0.2)
            body = b"ok"
            self.send_response(200); self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close"); self.end_headers(); self.wfile.write(body)
        elif parts[0] == "bytes":
            n = int(parts[1])
            self.send_response(200); self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close"); self.end_headers()
            block = bytes(i % 251 for i in range(251 * 261))
            sent = 0
            while sent < n:
                k = min(len(block), n - sent)
                self.wfile.write(block[:k]); sent += k
        elif parts[0] == "slow":
            seconds = float(parts[1]); chunk = 16384; steps = int(seconds * 20)
            self.send_response(200); self.send_header("Content-Length", str(chunk * steps))
            self.send_header("Connection", "close"); self.end_headers()
            for _ in range(steps):
                self.wfile.write(b"s" * chunk); self.wfile.flush(); time.sleep(0.05)
        else:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
s = S((sys.argv[1], int(sys.argv[2])), H)
open(sys.argv[3], "w").write("ready")
s.serve_forever()
)";

}  // namespace

bool WireGuardPeerWorld::runCommand(const std::vector<std::string>& args, std::string* out) {
  return run(args, out);
}

std::unique_ptr<ChildProcess> WireGuardPeerWorld::spawnCommand(
    const std::vector<std::string>& args) {
  return spawn(args);
}

std::string WireGuardPeerWorld::unavailable() {
  // The first need not met is the one reported. Tools not looked for here, such as ip or python3,
  // show up as error() of a constructed world instead.
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (!run({"which", "wireguard-go"}) || !run({"which", "wg"})) {
    return "needs wireguard-go and wg (wireguard-tools)";
  }
  return {};
}

// A failed command returns early and does not throw, so the object counts as constructed and its
// destructor still runs. Callers must check ok() before using the world.
WireGuardPeerWorld::WireGuardPeerWorld(const std::vector<std::string>& clientPublicKeys) {
  // The process id keeps worlds of different processes apart; within one process a second world
  // needs the first to be gone, as the names would be the same.
  suffix_ = std::to_string(getpid());
  client_ = "qnwgc" + suffix_;
  peer_ = "qnwgp" + suffix_;
  // wireguard-go's control socket is named after the interface in a folder shared by every
  // namespace, so each world needs its own name.
  ifname_ = "qwg" + suffix_;
  dir_ = (std::filesystem::temp_directory_path() / ("qnwg" + suffix_)).string();
  std::filesystem::create_directories(dir_);
  auto fail = [&](std::string what) { error_ = std::move(what); };
  if (!run({"ip", "netns", "add", client_}) || !run({"ip", "netns", "add", peer_})) {
    {
      fail("ip netns add failed");
      return;
    }
  }
  const std::string c = client_, p = peer_;
  // The pair is created with its far end already inside the peer's namespace. Interfaces in a new
  // namespace start down, loopback included, so each is brought up. Both addresses share one /24,
  // so the ends reach each other without a further route.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", c, "link", "add", "qwc", "type", "veth", "peer", "name", "qwp", "netns", p},
           {"ip", "-n", c, "addr", "add", "198.18.0.1/24", "dev", "qwc"},
           {"ip", "-n", c, "link", "set", "qwc", "up"},
           {"ip", "-n", c, "link", "set", "lo", "up"},
           {"ip", "-n", p, "addr", "add", "198.18.0.2/24", "dev", "qwp"},
           {"ip", "-n", p, "link", "set", "qwp", "up"},
           {"ip", "-n", p, "link", "set", "lo", "up"},
       }) {
    if (!run(cmd)) {
      fail(fmt::format("setup command failed: {}", fmt::join(cmd, " ")));
      return;
    }
  }
  // "-f" keeps wireguard-go in the foreground, so wg_ holds the running process. The loop waits
  // for its interface, 100 tries with 50 ms between them; if it does not appear, the commands
  // below that need it fail and report.
  wg_ = spawn({"ip", "netns", "exec", p, "wireguard-go", "-f", ifname_});
  for (int i = 0; i < 100 && !run({"ip", "-n", p, "link", "show", ifname_}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string priv;
  if (!run({"wg", "genkey"}, &priv)) {
    fail("wg genkey failed");
    return;
  }
  // With nothing but newlines in the output, find_last_not_of gives npos, npos + 1 wraps to 0 and
  // the whole string is cleared.
  priv.erase(priv.find_last_not_of("\n") + 1);
  std::string keyFile = dir_ + "/peer.key";
  std::ofstream(keyFile) << priv << "\n";
  // wg pubkey reads stdin: feed it through a file.
  std::string pubOut;
  if (!run({"sh", "-c", "wg pubkey < " + keyFile}, &pubOut)) {
    fail("wg pubkey failed");
    return;
  }
  publicKey_ = pubOut.substr(0, pubOut.find('\n'));
  std::vector<std::string> set = {"ip",
                                  "netns",
                                  "exec",
                                  p,
                                  "wg",
                                  "set",
                                  ifname_,
                                  "private-key",
                                  keyFile,
                                  "listen-port",
                                  std::to_string(kEndpointPort)};
  // All the peers go into a single wg command. Each key is tied to one address, so packets from a
  // client that uses another client's address are dropped.
  for (size_t i = 0; i < clientPublicKeys.size(); ++i) {
    set.insert(set.end(),
               {"peer", clientPublicKeys[i], "allowed-ips", fmt::format("100.96.0.{}/32", 2 + i)});
  }
  if (!run(set)) {
    fail("wg set failed");
    return;
  }
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", p, "addr", "add", "100.96.0.1/24", "dev", ifname_},
           {"ip", "-n", p, "link", "set", ifname_, "mtu", "1420", "up"},
       }) {
    if (!run(cmd)) {
      fail(fmt::format("setup command failed: {}", fmt::join(cmd, " ")));
      return;
    }
  }
  std::string script = dir_ + "/server.py", ready = dir_ + "/ready";
  std::ofstream(script) << kServerScript;
  http_ = spawn({"ip", "netns", "exec", p, "/usr/bin/python3", script, kServer,
                 std::to_string(kHttpPort), ready});
  // Waits up to about 5 s; the check after the loop tells a late start from none.
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!std::filesystem::exists(ready)) {
    fail("http server did not start");
    return;
  }
  // Saved before the move, because the destructor needs it to bring the thread back.
  originalNs_ = open("/proc/self/ns/net", O_RDONLY);
  int ns = open(("/run/netns/" + c).c_str(), O_RDONLY);
  // setns moves only the calling thread, so the world must be destroyed on the thread that built
  // it.
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    fail("setns failed");
    return;
  }
  close(ns);
  ok_ = true;
}

WireGuardPeerWorld::~WireGuardPeerWorld() {
  // Still -1 when construction stopped before the move, and then there is nothing to go back from.
  if (originalNs_ >= 0) {
    setns(originalNs_, CLONE_NEWNET);
    close(originalNs_);
  }
  // The processes end before the namespaces are deleted, since a process inside one would keep it
  // alive after its name is gone.
  http_.reset();
  wg_.reset();
  run({"ip", "netns", "del", client_});
  run({"ip", "netns", "del", peer_});
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quillnet::testing
