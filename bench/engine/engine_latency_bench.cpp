// Latency-tests a "urltest" group of 1,000 members against a local probe server that runs in a
// child process, and reports the wall time of the run and the engine process's peak memory.
// Usage: engine_latency_bench [members] [probe delay ms]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/asio.h"
#include "engine/instance.h"
#include "engine/service.h"

using namespace quillnet::engine;

namespace {

// Serves one request: reads up to the blank line that ends the headers, waits out the delay, then
// replies. The coroutine owns the socket, so it closes on each way out.
awaitable<void> answer(tcp::socket socket, std::chrono::milliseconds delay) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 kUseAwaitable);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), delay);
  co_await timer.async_wait(kUseAwaitable);
  const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(reply), kUseAwaitable);
}

awaitable<void> serve(tcp::acceptor& acceptor, std::chrono::milliseconds delay) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    // Each connection gets its own coroutine, so the delays run side by side and a slow answer
    // does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), delay), asio::detached);
  }
}

long peakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; stol passes over the blanks and stops before the
    // unit. The result is -1 when no such line exists.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int members = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 0);

  // The probe listens before the fork so the port is known; it serves in the child only.
  asio::io_context probeIo;
  // Port 0 lets the system choose a free one, read back below for the test URL.
  tcp::acceptor acceptor(probeIo, {asio::ip::address_v4::loopback(), 0});
  // A long queue, since many members may connect at nearly the same time.
  acceptor.listen(4096);
  uint16_t port = acceptor.local_endpoint().port();
  pid_t child = fork();
  if (child == 0) {
    asio::co_spawn(probeIo, serve(acceptor, delay), asio::detached);
    probeIo.run();
    _exit(0);
  }
  // Closes only the parent's copy; the child's inherited descriptor goes on listening.
  acceptor.close();

  auto dir = std::filesystem::temp_directory_path() / ("qn-bench-" + std::to_string(getpid()));
  SetupOptions options;
  options.workingPath = (dir / "Working").string();
  if (!setup(options).ok()) return 1;

  // Starting with this entry lets each member below begin with a comma. Two members give block,
  // s0, s1 here and "s0", "s1" in the list.
  std::string outbounds = R"({"type": "block", "tag": "block"})";
  std::string list;
  for (int i = 0; i < members; ++i) {
    outbounds += R"(, {"type": "direct", "tag": "s)" + std::to_string(i) + R"("})";
    list += (i ? ", " : "") + std::string("\"s") + std::to_string(i) + "\"";
  }
  std::string document = R"({"outbounds": [)" + outbounds +
                         R"(, {"type": "urltest", "tag": "auto", "outbounds": [)" + list +
                         R"(], "url": "http://127.0.0.1:)" + std::to_string(port) + R"(/"}]})";

  // Starts before create, so the wall time includes reading the document and building the
  // outbounds.
  auto begin = std::chrono::steady_clock::now();
  auto service = EngineService::create(document, nullptr);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.error().message().c_str());
    return 1;
  }
  if (!(*service)->start().ok()) return 1;
  // Waits for the test that starting began.
  (void)(*service)->instance().urlTestGroupAndWait("auto");
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  int tested = 0;
  for (int i = 0; i < members; ++i) {
    // A member counts as tested when the history holds a result under its tag.
    if ((*service)->instance().history().load("s" + std::to_string(i))) ++tested;
  }
  (*service)->close();
  std::printf("members=%d tested=%d probe_delay_ms=%lld wall_s=%.3f peak_rss_mb=%.1f\n", members,
              tested, static_cast<long long>(delay.count()), wall, peakKb() / 1024.0);
  // The accept loop has no end of its own, so the child is stopped by signal and then reaped.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  // One untested member is enough to make the exit status 1.
  return tested == members ? 0 : 1;
}
