/*
 * Checks both sniffing entry points against input whose protocol and name are known. clientHello
 * assembles a TLS record from the inside out, since each outer length depends on the finished
 * inner part, while DNS input comes from the engine's own message builder. The stream cases sit in
 * one table and run through one loop, which adds the case name to a failure so that the row can be
 * told.
 */
#include "engine/sniff.h"

#include <gtest/gtest.h>

#include "engine/dns_message.h"

namespace quillnet::engine {
namespace {

using State = sniff::Sniffed::State;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A ClientHello record naming `host`, with one extension before the server name.
std::vector<uint8_t> clientHello(const std::string& host) {
  // Gives sniffTls an extension to step over before it reaches the name.
  std::vector<uint8_t> ext = {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00};  // ec_point_formats
  uint16_t nameLen = uint16_t(host.size());
  // Three lengths nest here: for a 16-byte host the name counts 16, the list 19 with the name's
  // type and length, and the extension 21 with the list length.
  std::vector<uint8_t> sni = {0x00,
                              0x00,
                              uint8_t((nameLen + 5) >> 8),
                              uint8_t(nameLen + 5),
                              uint8_t((nameLen + 3) >> 8),
                              uint8_t(nameLen + 3),
                              0x00,
                              uint8_t(nameLen >> 8),
                              uint8_t(nameLen)};
  sni.insert(sni.end(), host.begin(), host.end());
  ext.insert(ext.end(), sni.begin(), sni.end());
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x11);                // random
  body.push_back(0);                                  // session id
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // cipher suites
  body.insert(body.end(), {0x01, 0x00});              // compression
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake length has three bytes; the first is fixed at 0, so the body must stay below
  // 65536 bytes.
  std::vector<uint8_t> hs = {0x01, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> record = {0x16, 0x03, 0x01, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

TEST(SniffTest, Streams) {
  auto hello = clientHello("Web.Example.TEST");
  auto dnsQuery = dns::buildQuery(7, "name.test", dns::kTypeA);
  // The high length byte is fixed at 0, so the query must stay below 256 bytes.
  std::vector<uint8_t> dnsTcp = {0, uint8_t(dnsQuery.size())};
  dnsTcp.insert(dnsTcp.end(), dnsQuery.begin(), dnsQuery.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    State state;
    std::string protocol, domain;
  };
  // The hello is 83 bytes long; cut to 60, it ends right after the type of the server name
  // extension. The binary case opens with a DNS length of 0, too short for a header, so no sniffer
  // asks for more.
  std::vector<Case> cases = {
      {"tls with server name", hello, State::Found, "tls", "web.example.test"},
      {"tls cut short", {hello.begin(), hello.begin() + 60}, State::NeedMore, "", ""},
      {"http host with port", bytes("GET / HTTP/1.1\r\nUser-Agent: x\r\nHOST: a.test:8080\r\n\r\n"),
       State::Found, "http", "a.test"},
      {"http host not yet complete", bytes("GET / HTTP/1.1\r\nHost: a.te"), State::NeedMore, "",
       ""},
      {"http without host", bytes("GET / HTTP/1.0\r\n\r\n"), State::Found, "http", ""},
      {"method prefix", bytes("PO"), State::NeedMore, "", ""},
      {"dns over tcp", dnsTcp, State::Found, "dns", "name.test"},
      {"ssh banner", bytes("SSH-2.0-OpenSSH\r\n"), State::Unknown, "", ""},
      {"binary",
       {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8},
       State::Unknown,
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto s = sniff::sniffStream(c.data);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.protocol, c.protocol) << c.name;
    EXPECT_EQ(s.domain, c.domain) << c.name;
  }
}

TEST(SniffTest, Packets) {
  auto query = dns::buildQuery(7, "Name.TEST", dns::kTypeAaaa);
  auto s = sniff::sniffPacket(query);
  EXPECT_EQ(s.state, State::Found);
  EXPECT_EQ(s.protocol, "dns");
  // sniffDnsMessage passes the name on as parsed, so this checks the lower casing done by the dns
  // functions.
  EXPECT_EQ(s.domain, "name.test");
  // A reply is not a query; random bytes are nothing.
  auto reply = dns::buildEmptyReply(*dns::parse(query), 0);
  EXPECT_EQ(sniff::sniffPacket(reply).state, State::Unknown);
  EXPECT_EQ(sniff::sniffPacket(bytes("hello world, not dns")).state, State::Unknown);
}

}  // namespace
}  // namespace quillnet::engine
