// Trust in the Windows ROOT store, under Wine: a test CA put into the prefix's store (and taken out
// again) is what lets the HTTP client and an OpenSSL store filled by addSystemRoots reach a
// loopback server signed by it; no extra-CA setting is given.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <sstream>

#include "common/http_client.h"
#include "common/system_roots.h"
#include "tools/provider_sim/provider_sim_process.h"

// The system headers last: <wincrypt.h> defines names (X509_NAME) that OpenSSL's headers use.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace quillnet::http {
namespace {

namespace asio = boost::asio;

// The DER bytes of the first certificate of a PEM file.
std::string derOf(const std::string& pemFile) {
  std::ifstream in(pemFile);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A certificate in the current user's ROOT store for as long as the object lives. It goes into
// the user's registry store: the ROOT view that CertOpenSystemStore opens includes it, but Wine
// keeps what is added through that view in memory only.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der)
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, L"Root")) {
    if (!store_) return;
    CertAddEncodedCertificateToStore(
        store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    // Written to the registry now, where other views of the store read it.
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~TrustedRoot() {
    // Deleted while its store is open (deleting frees the context too).
    if (added_) CertDeleteCertificateFromStore(added_);
    if (store_) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
  }
  bool ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_;
  const CERT_CONTEXT* added_ = nullptr;
};

// A TLS handshake with 127.0.0.1:`port` that trusts only what addSystemRoots put in the store;
// empty on success, else OpenSSL's reason.
std::string handshakeWithSystemRoots(uint16_t port) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  X509_STORE* store = X509_STORE_new();
  if (Status added = addSystemRoots(store); !added) {
    X509_STORE_free(store);
    return added.error().message();
  }
  SSL_CTX_set_cert_store(tls.native_handle(), store);  // the context owns it now
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  SSL_set1_host(stream.native_handle(), "127.0.0.1");
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect: " + ec.message();
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    long verify = SSL_get_verify_result(stream.native_handle());
    return verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
  }
  return {};
}

class SystemRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tools::ProviderSimProcess::start({});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    der_ = derOf(sim_->caFile());
    ASSERT_FALSE(der_.empty()) << "cannot read " << sim_->caFile();
  }
  std::string stateUrl() const { return "https://" + sim_->providerHost() + "/admin/state"; }
  uint16_t port() const {
    const std::string& host = sim_->providerHost();
    return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  }

  std::unique_ptr<tools::ProviderSimProcess> sim_;
  std::string der_;
};

TEST_F(SystemRootsTest, HttpClientTrustsTheRootStore) {
  auto before = send({.url = stateUrl()});
  ASSERT_FALSE(before.ok()) << "the test CA was trusted before it was added";
  EXPECT_NE(before.error().message().find("certificate"), std::string::npos)
      << before.error().message();
  {
    TrustedRoot root(der_);
    ASSERT_TRUE(root.ok()) << "cannot add to the ROOT store (error " << GetLastError() << ")";
    auto during = send({.url = stateUrl()});
    ASSERT_TRUE(during.ok()) << during.error().message();
    EXPECT_EQ(during->status, 200);
  }
  // Taken out again, it is no longer trusted.
  EXPECT_FALSE(send({.url = stateUrl()}).ok());
}

TEST_F(SystemRootsTest, OpensslStoreFilledFromTheRootStore) {
  EXPECT_EQ(handshakeWithSystemRoots(port()), "unable to get local issuer certificate");
  {
    TrustedRoot root(der_);
    ASSERT_TRUE(root.ok()) << "cannot add to the ROOT store (error " << GetLastError() << ")";
    EXPECT_EQ(handshakeWithSystemRoots(port()), "");
  }
  EXPECT_EQ(handshakeWithSystemRoots(port()), "unable to get local issuer certificate");
}

}  // namespace
}  // namespace quillnet::http
