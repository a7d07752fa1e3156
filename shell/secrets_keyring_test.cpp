// The token vault against a real secret service: gnome-keyring-daemon on a private session bus,
// with a keyring in a fresh home folder. The binary runs itself again inside dbus-run-session.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/secrets.h"

namespace quillnet::shell {
namespace {

bool keyringStarted = false;

// The real service, whose first load fails as a service that is not up yet does.
class FirstLoadFails : public SecretBackend {
 public:
  Result<std::optional<std::string>> load() override {
    if (!failed_) {
      failed_ = true;
      return Error("read secret: service not up");
    }
    return real_->load();
  }
  Status store(const std::string& secret) override { return real_->store(secret); }
  Status clear() override { return real_->clear(); }

 private:
  std::unique_ptr<SecretBackend> real_ = newLibsecretBackend();
  bool failed_ = false;
};

class SecretsKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyringStarted) GTEST_SKIP() << "no gnome-keyring-daemon on a session bus";
  }
};

TEST_F(SecretsKeyringTest, SignOutAfterAServiceFailureClearsTheTokenOfAnEarlierRun) {
  // An earlier run signed in.
  ASSERT_TRUE(newLibsecretBackend()->store("earlier-token").ok());

  // A start finds it.
  Secrets start(newLibsecretBackend());
  auto loaded = start.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, "earlier-token");

  // A run whose first read fails keeps the token in memory, then the user signs out.
  Secrets run(std::make_unique<FirstLoadFails>());
  ASSERT_TRUE(run.Load().ok());
  ASSERT_TRUE(run.inMemory());
  Status cleared = run.Clear();
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();

  // The next start finds no token.
  Secrets next(newLibsecretBackend());
  auto after = next.Load();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, std::nullopt);
}

TEST_F(SecretsKeyringTest, ClearThatTheServiceRefusesIsReported) {
  ASSERT_TRUE(newLibsecretBackend()->store("kept-token").ok());

  // Lock the default collection: deleting its item needs an unlock prompt, which no one answers.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");

  Secrets secrets(newLibsecretBackend());
  Status cleared = secrets.Clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().message(),
            "clear secret: the token is still stored (the keyring is locked)");
}

// Starts an unlocked keyring in a fresh home on this session bus; false when it cannot.
bool startKeyring() {
  char home[] = "/tmp/qn-keyring-XXXXXX";
  if (!mkdtemp(home)) return false;
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  FILE* out = popen(
      "echo fixture-password | gnome-keyring-daemon --unlock --components=secrets --daemonize",
      "r");
  if (!out) return false;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto eq = text.find('=');
    if (eq != std::string::npos) setenv(text.substr(0, eq).c_str(), text.substr(eq + 1).c_str(), 1);
  }
  return pclose(out) == 0;
}

}  // namespace
}  // namespace quillnet::shell

// libsecret keeps a few bytes of the item objects it makes while searching and deleting; they
// are the library's, not ours. Full stacks at allocation, so that the rule can see its frame.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:secret_item_new_for_dbus_path\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
  if (!listing && !getenv("QN_KEYRING_TEST_SESSION") &&
      system("command -v dbus-run-session >/dev/null") == 0 &&
      system("command -v gnome-keyring-daemon >/dev/null") == 0) {
    setenv("QN_KEYRING_TEST_SESSION", "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
  }
  if (getenv("QN_KEYRING_TEST_SESSION") && getenv("DBUS_SESSION_BUS_ADDRESS")) {
    quillnet::shell::keyringStarted = quillnet::shell::startKeyring();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
