#include "tls/fingerprints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "tls/client.h"
#include "tls/test_peers.h"

namespace quillnet::tls {
namespace {

using testing::kHost;

const char* const kFingerprints[] = {"chrome", "firefox", "safari", "edge", "ios", "randomized"};

bool isGrease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }
uint16_t norm(uint16_t v) { return isGrease(v) ? kGrease : v; }

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A hello taken apart, with what is drawn per hello taken out: the random, the session id's
// bytes (not its length), every GREASE value (each becomes kGrease) and the key shares' keys
// (their lengths stay).
struct Hello {
  uint16_t version = 0;
  size_t sessionIdLength = 0;
  std::vector<uint16_t> suites;
  Bytes compression;
  std::vector<std::pair<uint16_t, Bytes>> extensions;

  bool operator==(const Hello&) const = default;
};

struct Cursor {
  const Bytes& b;
  size_t pos = 0;
  bool bad = false;
  size_t u8() { return take(1); }
  size_t u16() { return take(2); }
  size_t take(size_t n) {
    if (pos + n > b.size()) {
      bad = true;
      pos = b.size();
      return 0;
    }
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[pos++];
    return v;
  }
  Bytes bytes(size_t n) {
    if (pos + n > b.size()) {
      bad = true;
      n = b.size() - pos;
    }
    Bytes out(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return out;
  }
};

void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// GREASE values in a list of codes after a length prefix of `prefix` bytes become kGrease.
Bytes normCodes(const Bytes& body, size_t prefix) {
  Bytes out(body.begin(), body.begin() + static_cast<long>(std::min(prefix, body.size())));
  for (size_t i = prefix; i + 1 < body.size(); i += 2) put16(out, norm(body[i] << 8 | body[i + 1]));
  return out;
}

// A key share list with the keys zeroed.
Bytes normShares(const Bytes& body) {
  Cursor c{body};
  Bytes out;
  put16(out, c.u16());
  while (c.pos < body.size() && !c.bad) {
    put16(out, norm(static_cast<uint16_t>(c.u16())));
    size_t n = c.u16();
    put16(out, n);
    Bytes key = c.bytes(n);
    out.insert(out.end(), key.size(), 0);
  }
  return out;
}

Hello parse(const Bytes& message) {
  Cursor c{message};
  Hello h;
  EXPECT_EQ(c.u8(), 1u);
  EXPECT_EQ(c.take(3), message.size() - 4);
  h.version = static_cast<uint16_t>(c.u16());
  c.bytes(32);
  h.sessionIdLength = c.u8();
  c.bytes(h.sessionIdLength);
  for (size_t n = c.u16() / 2; n > 0; --n) h.suites.push_back(norm(static_cast<uint16_t>(c.u16())));
  h.compression = c.bytes(c.u8());
  size_t end = c.u16() + c.pos;
  EXPECT_EQ(end, message.size());
  while (c.pos < end && !c.bad) {
    uint16_t type = norm(static_cast<uint16_t>(c.u16()));
    Bytes body = c.bytes(c.u16());
    if (type == kExtSupportedGroups) body = normCodes(body, 2);
    if (type == kExtSupportedVersions) body = normCodes(body, 1);
    if (type == kExtKeyShare) body = normShares(body);
    h.extensions.emplace_back(type, std::move(body));
  }
  EXPECT_FALSE(c.bad) << "malformed hello";
  return h;
}

// The hellos of Go's uTLS for a fingerprint name.
std::vector<Bytes> referenceHellos(const std::string& name, int count) {
  auto done = quillnet::testing::runToEnd(
      {QN_UTLS_REFERENCE, "-sni", kHost, "-n", std::to_string(count), name});
  EXPECT_TRUE(done.ok() && done->status == 0) << "the uTLS reference did not run";
  std::vector<Bytes> hellos;
  if (!done.ok()) return hellos;
  std::istringstream lines(done->output);
  std::string fingerprint, hex;
  while (lines >> fingerprint >> hex) hellos.push_back(fromHex(hex));
  return hellos;
}

// Records what the client writes and ends the connection at its first read.
class CaptureStream : public Stream {
 public:
  explicit CaptureStream(Bytes& written) : written_(written) {}
  Result<size_t> readSome(uint8_t*, size_t) override { return size_t{0}; }
  Status writeAll(const uint8_t* data, size_t length) override {
    written_.insert(written_.end(), data, data + length);
    return {};
  }

 private:
  Bytes& written_;
};

// The hello our client sends for a fingerprint, taken off the wire: its record's version and
// the handshake message.
std::pair<uint16_t, Bytes> ourHello(const std::string& name) {
  auto description = fingerprintHello(name, systemRandom());
  EXPECT_TRUE(description.ok()) << description.error().message();
  Bytes written;
  auto connection = Connection::handshake(
      std::make_unique<CaptureStream>(written),
      {.serverName = kHost, .systemRoots = false, .hello = *description}, systemRandom());
  EXPECT_FALSE(connection.ok());
  EXPECT_GE(written.size(), 5u);
  if (written.size() < 5) return {};
  return {static_cast<uint16_t>(written[1] << 8 | written[2]),
          Bytes(written.begin() + 5, written.end())};
}

// The extension list with the extensions that the fingerprint shuffles put in one order, so
// that two hellos compare equal when they differ only there. Chrome keeps GREASE and padding in
// place; a randomized hello moves everything.
Hello unshuffled(Hello h, const std::string& name) {
  if (name != "chrome") return h;
  std::vector<std::pair<uint16_t, Bytes>> movable;
  for (const auto& e : h.extensions) {
    if (e.first != kGrease && e.first != kExtPadding) movable.push_back(e);
  }
  std::sort(movable.begin(), movable.end());
  auto next = movable.begin();
  for (auto& e : h.extensions) {
    if (e.first != kGrease && e.first != kExtPadding) e = *next++;
  }
  return h;
}

TEST(FingerprintNames, KnownAndUnknown) {
  for (const char* name : kFingerprints) EXPECT_TRUE(isFingerprint(name)) << name;
  EXPECT_FALSE(isFingerprint("opera"));
  auto unknown = fingerprintHello("opera", systemRandom());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown tls fingerprint: opera");
}

// Every field of the reference hello: suites, extensions in order with their contents, groups,
// key shares, signature algorithms, ALPN and GREASE positions, and the padding's length.
TEST(FingerprintReference, SameHelloAsGoUtls) {
  for (std::string name : {"chrome", "firefox", "safari", "edge", "ios"}) {
    SCOPED_TRACE(name);
    auto reference = referenceHellos(name, 1);
    ASSERT_EQ(reference.size(), 1u);
    auto [recordVersion, ours] = ourHello(name);
    EXPECT_EQ(recordVersion, 0x0301);
    Hello want = unshuffled(parse(reference[0]), name);
    Hello got = unshuffled(parse(ours), name);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.sessionIdLength, want.sessionIdLength);
    EXPECT_EQ(got.suites, want.suites);
    EXPECT_EQ(got.compression, want.compression);
    ASSERT_EQ(got.extensions.size(), want.extensions.size());
    for (size_t i = 0; i < want.extensions.size(); ++i) {
      EXPECT_EQ(got.extensions[i].first, want.extensions[i].first) << "extension " << i;
      EXPECT_EQ(got.extensions[i].second, want.extensions[i].second)
          << "extension " << i << " (type " << want.extensions[i].first << ")";
    }
  }
}

// Chrome's order of extensions is drawn per hello, as the reference's is.
TEST(FingerprintReference, ChromeShufflesItsExtensions) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    Hello h = parse(ourHello("chrome").second);
    std::vector<uint16_t> order;
    for (const auto& e : h.extensions) order.push_back(e.first);
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

// A randomized hello draws only from what the reference's randomized hellos draw from, and
// two of them differ.
TEST(FingerprintReference, RandomizedDrawsFromTheReferencesChoices) {
  std::set<uint16_t> suites, types;
  std::map<uint16_t, std::set<Bytes>> bodies;  // of the extensions whose body varies little
  for (const Bytes& raw : referenceHellos("randomized", 300)) {
    Hello h = parse(raw);
    suites.insert(h.suites.begin(), h.suites.end());
    for (const auto& [type, body] : h.extensions) {
      types.insert(type);
      if (type != kExtServerName && type != kExtPadding) bodies[type].insert(body);
    }
  }
  ASSERT_FALSE(suites.empty());
  std::set<std::pair<std::vector<uint16_t>, std::vector<std::pair<uint16_t, Bytes>>>> seen;
  for (int i = 0; i < 40; ++i) {
    Hello h = parse(ourHello("randomized").second);
    for (uint16_t suite : h.suites) EXPECT_TRUE(suites.count(suite)) << "suite " << suite;
    for (const auto& [type, body] : h.extensions) {
      EXPECT_TRUE(types.count(type)) << "extension " << type;
      if (type == kExtSupportedGroups || type == kExtSignatureAlgorithms) continue;
      if (type != kExtServerName && type != kExtPadding) {
        EXPECT_TRUE(bodies[type].count(body)) << "body of extension " << type;
      }
    }
    seen.emplace(h.suites, h.extensions);
  }
  EXPECT_GT(seen.size(), 1u);
}

// Each fingerprint completes the handshake with TLS 1.3 and, where the server goes no higher,
// TLS 1.2; randomized hellos differ from connection to connection and each completes.
class FingerprintHandshakeTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { certs_ = new testing::TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static testing::TestCerts* certs_;
};

testing::TestCerts* FingerprintHandshakeTest::certs_ = nullptr;

TEST_P(FingerprintHandshakeTest, CompletesWithTls13AndTls12) {
  ASSERT_TRUE(certs_->ok());
  std::string name = GetParam();
  std::vector<std::pair<std::string, uint16_t>> versions = {{"-tls1_3", kVersionTls13}};
  // A randomized hello may leave out every suite of a TLS 1.2 server.
  if (name != "randomized") versions.emplace_back("-tls1_2", kVersionTls12);
  for (const auto& [option, version] : versions) {
    for (const char* key : {"ec", "rsa"}) {
      SCOPED_TRACE(option + " " + key);
      testing::OpensslServer server(*certs_, key, {option});
      ASSERT_NE(server.port(), 0);
      for (int attempt = 0; attempt < (name == "randomized" ? 3 : 1); ++attempt) {
        auto description = fingerprintHello(name, systemRandom());
        ASSERT_TRUE(description.ok());
        auto stream = std::make_unique<testing::TcpStream>(server.port());
        ASSERT_TRUE(stream->connected());
        auto tls = Connection::handshake(std::move(stream),
                                         {.serverName = kHost,
                                          .systemRoots = false,
                                          .extraCaFile = certs_->path("ca.pem"),
                                          .hello = *description},
                                         systemRandom());
        ASSERT_TRUE(tls.ok()) << tls.error().message();
        EXPECT_EQ((*tls)->version(), version);
      }
    }
  }
}

// Go's TLS server, as v2ray's TLS inbound, completes the handshake too, and what we send comes
// back exactly.
TEST_P(FingerprintHandshakeTest, CompletesWithV2raysTlsInbound) {
  ASSERT_TRUE(certs_->ok());
  std::string name = GetParam();
  testing::V2rayTlsEcho v2ray(*certs_);
  ASSERT_NE(v2ray.port(), 0) << "v2ray did not start";
  std::string sent(40000, 'v');
  for (size_t i = 0; i < sent.size(); i += 101) sent[i] = static_cast<char>('a' + i % 26);
  for (int attempt = 0; attempt < (name == "randomized" ? 3 : 1); ++attempt) {
    auto description = fingerprintHello(name, systemRandom());
    ASSERT_TRUE(description.ok());
    auto stream = std::make_unique<testing::TcpStream>(v2ray.port());
    ASSERT_TRUE(stream->connected());
    auto tls = Connection::handshake(std::move(stream),
                                     {.serverName = kHost,
                                      .systemRoots = false,
                                      .extraCaFile = certs_->path("ca.pem"),
                                      .hello = *description},
                                     systemRandom());
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    EXPECT_EQ((*tls)->version(), kVersionTls13);
    EXPECT_EQ((*tls)->alpn(), description->alpn.empty() ? "" : "h2");
    ASSERT_TRUE((*tls)->write(sent).ok());
    std::string got;
    uint8_t buffer[8192];
    while (got.size() < sent.size()) {
      auto n = (*tls)->read(buffer, sizeof buffer);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_NE(*n, 0u) << "closed after " << got.size() << " bytes";
      got.append(reinterpret_cast<char*>(buffer), *n);
    }
    EXPECT_EQ(got, sent);
  }
}

// Some browsers offer suites that we do not run (iOS's AES-CBC with SHA-256); a server that
// picks one gets a clear refusal.
TEST_F(FingerprintHandshakeTest, AnOfferedSuiteWeCannotRunIsRefused) {
  ASSERT_TRUE(certs_->ok());
  testing::OpensslServer server(*certs_, "ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"});
  ASSERT_NE(server.port(), 0);
  auto description = fingerprintHello("ios", systemRandom());
  ASSERT_TRUE(description.ok());
  auto stream = std::make_unique<testing::TcpStream>(server.port());
  ASSERT_TRUE(stream->connected());
  auto tls = Connection::handshake(std::move(stream),
                                   {.serverName = kHost,
                                    .systemRoots = false,
                                    .extraCaFile = certs_->path("ca.pem"),
                                    .hello = *description},
                                   systemRandom());
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), "tls: server chose cipher suite 0xc023, which we cannot run");
}

INSTANTIATE_TEST_SUITE_P(Names, FingerprintHandshakeTest, ::testing::ValuesIn(kFingerprints),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillnet::tls
