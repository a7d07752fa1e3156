#pragma once

// tcpdump writing the packets a filter picks into a file, for tests that prove what went on the
// wire; a native program (through the test launcher under Wine, whose Windows sockets are the
// host's). Started from a thread inside a network namespace, it captures there.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace quillnet::testing {

// A TCP segment or UDP datagram that carried bytes, as the capture saw it.
struct Packet {
  bool udp = false;
  uint16_t srcPort = 0, dstPort = 0;
  std::string payload;
};

class Capture {
 public:
  // `device` as tcpdump names it ("lo", "any"); `filter` a capture filter ("udp port 51820").
  Capture(const std::filesystem::path& dir, const std::string& device, const std::string& filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool listening() const { return listening_; }
  std::string log() const;
  // Stops the capture and reads the IPv4 packets that carry bytes, in order.
  std::vector<Packet> stop();

 private:
  std::filesystem::path file_, log_;
  std::unique_ptr<ChildProcess> child_;
  bool listening_ = false;
};

}  // namespace quillnet::testing
