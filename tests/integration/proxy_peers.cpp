#include "tests/integration/proxy_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillnet::engine::testing {

using namespace std::chrono_literals;

uint16_t freePort() {
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t port = acceptor.local_endpoint().port();
    udp::socket socket(io);
    error_code ec;
    socket.open(udp::v4(), ec);
    socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return port;
  }
  return 0;
}

bool haveBinary(const std::string& name) {
  std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::filesystem::path logFile,
                         uint16_t port)
    : logFile_(logFile), port_(port) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  asio::io_context io;
  for (int i = 0; i < 250 && !started_; ++i) {
    tcp::socket probe(io);
    error_code ec;
    probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (!ec) {
      started_ = true;
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string PeerProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PeerProcess::waitForLog(const std::string& needle) const {
  for (int i = 0; i < 150; ++i) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

awaitable<void> echoStream(tcp::socket socket) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseAwaitable);
    if (n > 0) {
      auto [wec, w] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kUseAwaitable);
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

awaitable<void> acceptEchoes(tcp::acceptor& acceptor, std::atomic<int>& count) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    ++count;
    asio::co_spawn(acceptor.get_executor(), echoStream(std::move(socket)), asio::detached);
  }
}

awaitable<void> echoDatagrams(udp::socket& socket, std::atomic<int>& count) {
  std::array<char, 65536> buffer;
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, kUseAwaitable);
    if (ec) co_return;
    ++count;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), peer, kUseAwaitable);
  }
}

}  // namespace

EchoServer::EchoServer() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  socket_.open(udp::v4());
  socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), port_));
  asio::co_spawn(io_, acceptEchoes(acceptor_, tcp_), asio::detached);
  asio::co_spawn(io_, echoDatagrams(socket_, udp_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  io_.stop();
  thread_.join();
}

SilentServer::SilentServer() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

}  // namespace quillnet::engine::testing
