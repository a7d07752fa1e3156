/*
 * Supplies what the TLS client's tests connect with and to: a blocking loopback stream,
 * certificates made by running openssl, and two servers run as child processes. TestCerts comes
 * first and has to outlive the servers, which are given paths inside its folder. Set-up results
 * show in connected(), ok() and a non-zero port(), so a test checks those before it goes on.
 */
#include "tls/test_peers.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/testing/temp_dir.h"

namespace quillnet::tls::testing {

namespace asio = boost::asio;

// The context is declared first because the socket needs it when built and must be destroyed
// before it.
struct TcpStream::Socket {
  asio::io_context context;
  asio::ip::tcp::socket socket{context};
};

TcpStream::TcpStream(uint16_t port) : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  socket_->socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  connected_ = !ec;
}

// Defined here, where Socket is complete, since unique_ptr needs the full type to delete it.
TcpStream::~TcpStream() = default;

Result<size_t> TcpStream::readSome(uint8_t* buffer, size_t length) {
  boost::system::error_code ec;
  size_t n = socket_->socket.read_some(asio::buffer(buffer, length), ec);
  // The peer's close is reported as a successful read of 0 bytes, which sets it apart from a
  // failure.
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return Error(ec.message());
  return n;
}

Status TcpStream::writeAll(const uint8_t* data, size_t length) {
  boost::system::error_code ec;
  // asio::write repeats until all bytes are sent or an error comes up, so success means the whole
  // buffer was written.
  asio::write(socket_->socket, asio::buffer(data, length), ec);
  if (ec) return Error(ec.message());
  return {};
}

namespace {

bool run(const std::vector<std::string>& argv) {
  auto done = quillnet::testing::runToEnd(argv);
  return done.ok() && done->status == 0;
}

}  // namespace

TestCerts::TestCerts() : folder_(quillnet::testing::freshTempDir("qn-tls-")) {
  // The CA is made before the loop below, where each server certificate is signed with ca.pem and
  // ca-key.pem.
  ok_ = run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             path("ca-key.pem"),
             "-out",
             path("ca.pem"),
             "-days",
             "30",
             "-subj",
             "/CN=Quillnet TLS test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"});
  // `openssl x509 -req` does not copy extensions from a request by default, so the host name is
  // passed in this file. The temporary stream closes at the end of the statement, which puts the
  // text on disk before openssl reads it.
  std::ofstream(folder_ / "server.ext")
      << "subjectAltName=DNS:" << kHost << "\nextendedKeyUsage=serverAuth\n";
  for (auto [name, key] : {std::pair{"ec", "ec"}, {"rsa", "rsa:2048"}, {"ed25519", "ed25519"}}) {
    std::string n = name;
    std::vector<std::string> request = {"openssl",
                                        "req",
                                        "-newkey",
                                        key,
                                        "-nodes",
                                        "-keyout",
                                        path(n + "-key.pem"),
                                        "-out",
                                        path(n + ".csr"),
                                        "-subj",
                                        std::string("/CN=") + kHost};
    // Position 4 is right after the value of -newkey. An EC key needs its curve named; the other
    // two key types are complete as given.
    if (n == "ec") request.insert(request.begin() + 4, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    // Once a step fails, ok_ stays false and the remaining commands are not run.
    ok_ = ok_ && run(request) &&
          run({"openssl", "x509", "-req", "-in", path(n + ".csr"), "-CA", path("ca.pem"), "-CAkey",
               path("ca-key.pem"), "-CAcreateserial", "-days", "30", "-extfile", path("server.ext"),
               "-out", path(n + ".pem")});
  }
}

TestCerts::~TestCerts() { std::filesystem::remove_all(folder_); }

OpensslServer::OpensslServer(const TestCerts& certs, const std::string& key,
                             const std::vector<std::string>& options) {
  // Port 0 lets the system pick a free port, which is then read from the server's output.
  std::vector<std::string> argv = {"openssl",
                                   "s_server",
                                   "-WWW",
                                   "-accept",
                                   "127.0.0.1:0",
                                   "-cert",
                                   certs.path(key + ".pem"),
                                   "-key",
                                   certs.path(key + "-key.pem")};
  argv.insert(argv.end(), options.begin(), options.end());
  auto child = quillnet::testing::ChildProcess::start(
      {.argv = argv, .quietErrors = true, .workDir = certs.folder()});
  if (!child.ok()) return;
  child_ = std::move(*child);
  // "ACCEPT 127.0.0.1:<port>" once it listens.
  while (auto line = child_->readLine(std::chrono::seconds(10))) {
    if (line->starts_with("ACCEPT 127.0.0.1:")) {
      port_ = static_cast<uint16_t>(std::stoi(line->substr(17)));
      break;
    }
  }
}

// Echoes every connection on a port of 127.0.0.1, each on a thread of its own.
struct V2rayTlsEcho::Echo {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::thread> workers;  // guarded by mutex
  // Declared last because the thread starts as soon as this member is built and uses the ones
  // above it.
  std::thread accepting{[this] {
    while (true) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(context);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // The flag is checked after accept returns, so the destructor's wake-up connection ends the
      // loop and gets no worker.
      if (ec || stopping) return;
      std::lock_guard lock(mutex);
      // The worker holds its own reference to the socket, which therefore stays open until the
      // echo loop returns.
      workers.emplace_back([socket] {
        uint8_t buffer[16384];
        boost::system::error_code ec;
        while (true) {
          size_t n = socket->read_some(asio::buffer(buffer), ec);
          if (ec || asio::write(*socket, asio::buffer(buffer, n), ec) != n) return;
        }
      });
    }
  }};

  // Its peers have gone by now, so every worker ends.
  ~Echo() {
    // The flag must be set before the connection below: that connection is what gets the thread
    // out of its blocking accept.
    stopping = true;
    asio::ip::tcp::socket wake(context);
    boost::system::error_code ec;
    wake.connect(acceptor.local_endpoint(), ec);
    accepting.join();
    // No lock is taken, since the accepting thread has been joined and nothing adds workers any
    // more.
    for (std::thread& t : workers) t.join();
  }
};

namespace {

// A port of 127.0.0.1 that was free a moment ago.
uint16_t freePort() {
  asio::io_context context;
  // v2ray takes its port from the configuration, so the number has to be known before it starts.
  // The probe closes on return and gives the port up.
  asio::ip::tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

}  // namespace

V2rayTlsEcho::V2rayTlsEcho(const TestCerts& certs) : echo_(std::make_unique<Echo>()) {
  uint16_t port = freePort();
  // Clients reach v2ray's TLS inbound on `port`, and dokodemo-door forwards the decrypted stream
  // to the echo server. The echo server already listens, as echo_ is built in the initialiser
  // list, so its port can be written here.
  std::string config = R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1",
    "port": )" + std::to_string(port) +
                       R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1",
    "port": )" + std::to_string(echo_->acceptor.local_endpoint().port()) +
                       R"(, "network": "tcp"}, "streamSettings": {"network": "tcp",
    "security": "tls", "tlsSettings": {"alpn": ["h2", "http/1.1"], "certificates": [
    {"certificateFile": ")" +
                       quillnet::testing::hostPath(certs.path("ec.pem")) + R"(", "keyFile": ")" +
                       quillnet::testing::hostPath(certs.path("ec-key.pem")) +
                       R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})";
  std::ofstream(certs.folder() / "v2ray.json") << config;
  auto child = quillnet::testing::ChildProcess::start(
      {.argv = {"v2ray", "-config", certs.path("v2ray.json")},
       .output = quillnet::testing::ChildOptions::Output::Discard,
       .quietErrors = true});
  if (!child.ok()) return;
  child_ = std::move(*child);
  // Ready once it takes connections.
  for (int i = 0; i < 100 && child_->running(); ++i) {
    asio::io_context context;
    asio::ip::tcp::socket probe(context);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// v2ray goes first, so that the echo server's connections end.
V2rayTlsEcho::~V2rayTlsEcho() { child_.reset(); }

}  // namespace quillnet::tls::testing
