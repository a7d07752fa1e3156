#include "tls/test_peers.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace quillnet::tls::testing {

namespace asio = boost::asio;

struct TcpStream::Socket {
  asio::io_context context;
  asio::ip::tcp::socket socket{context};
};

TcpStream::TcpStream(uint16_t port) : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  socket_->socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  connected_ = !ec;
}

TcpStream::~TcpStream() = default;

Result<size_t> TcpStream::readSome(uint8_t* buffer, size_t length) {
  boost::system::error_code ec;
  size_t n = socket_->socket.read_some(asio::buffer(buffer, length), ec);
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return Error(ec.message());
  return n;
}

Status TcpStream::writeAll(const uint8_t* data, size_t length) {
  boost::system::error_code ec;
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
    if (n == "ec") request.insert(request.begin() + 4, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    ok_ = ok_ && run(request) &&
          run({"openssl", "x509", "-req", "-in", path(n + ".csr"), "-CA", path("ca.pem"), "-CAkey",
               path("ca-key.pem"), "-CAcreateserial", "-days", "30", "-extfile", path("server.ext"),
               "-out", path(n + ".pem")});
  }
}

TestCerts::~TestCerts() { std::filesystem::remove_all(folder_); }

OpensslServer::OpensslServer(const TestCerts& certs, const std::string& key,
                             const std::vector<std::string>& options) {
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

}  // namespace quillnet::tls::testing
