/*
 * Runs tcpdump as a child process that writes a pcap file, then parses that file by hand into TCP
 * and UDP payloads. The constructor returns once the child's log reports that it listens, the
 * child exits or about 5 s pass; listening() tells whether the first happened. stop() ends the
 * child before it reads the file, and the destructor goes through stop() too.
 */
#include "tests/integration/capture.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace quillnet::testing {

using namespace std::chrono_literals;

Capture::Capture(const std::filesystem::path& dir, const std::string& device,
                 const std::string& filter)
    : file_(dir / "capture.pcap"), log_(dir / "tcpdump.log") {
  auto child = ChildProcess::start({.argv = {"tcpdump", "-i", device, "-n", "-U",
                                             "--immediate-mode", "-w", file_.string(), filter},
                                    .output = ChildOptions::Output::LogFile,
                                    .logFile = log_});
  if (!child) return;
  child_ = std::move(*child);
  // Packets count from the moment it says it listens.
  for (int i = 0; i < 500 && !listening_ && child_->running(); ++i) {
    listening_ = log().find("listening on") != std::string::npos;
    if (!listening_) std::this_thread::sleep_for(10ms);
  }
}

Capture::~Capture() { stop(); }

std::string Capture::log() const {
  std::ifstream in(log_);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<Packet> Capture::stop() {
  if (child_) child_->stop();
  std::ifstream in(file_, std::ios::binary);
  std::string pcap((std::istreambuf_iterator<char>(in)), {});
  std::vector<Packet> out;
  if (pcap.size() < 24) return out;
  auto u8 = [&](std::size_t at) { return uint8_t(pcap[at]); };
  // Pcap header fields are read as little-endian, while the fields inside packets are in network
  // order and go through be16.
  auto le32 = [&](std::size_t at) {
    return uint32_t(u8(at)) | uint32_t(u8(at + 1)) << 8 | uint32_t(u8(at + 2)) << 16 |
           uint32_t(u8(at + 3)) << 24;
  };
  auto be16 = [&](std::size_t at) { return uint16_t(u8(at) << 8 | u8(at + 1)); };
  // An Ethernet header on a device of its own, a cooked one on "any" (or loopback on some
  // systems).
  const uint32_t link = le32(20);
  // Any other link type gives 0, which makes the loop skip every record.
  const std::size_t linkHeader = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : 0;
  for (std::size_t at = 24; at + 16 <= pcap.size();) {
    const std::size_t length = le32(at + 8), ip = at + 16 + linkHeader;
    const std::size_t end = at + 16 + length;
    // Advances before the checks, so that each continue below moves on to the next record.
    at = end;
    if (linkHeader == 0 || end > pcap.size() || ip + 20 > end || (u8(ip) >> 4) != 4) continue;
    const uint8_t protocol = u8(ip + 9);
    const std::size_t ipHeader = (u8(ip) & 15) * 4, l4 = ip + ipHeader;
    const std::size_t l4Header = protocol == 17 ? 8 : protocol == 6 ? (u8(l4 + 12) >> 4) * 4 : 0;
    if (l4Header == 0 || be16(ip + 2) < ipHeader + l4Header) continue;
    // Counted from the IP total length, because short Ethernet frames are padded: total 41 less 20
    // and 20 leaves 1 byte, whatever the frame's size.
    const std::size_t payload = be16(ip + 2) - ipHeader - l4Header;
    if (payload == 0 || l4 + l4Header + payload > end) continue;
    out.push_back({protocol == 17, be16(l4), be16(l4 + 2), pcap.substr(l4 + l4Header, payload)});
  }
  return out;
}

}  // namespace quillnet::testing
