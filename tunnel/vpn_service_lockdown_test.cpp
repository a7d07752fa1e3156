// The VPN service against real engine instances that capture: a Stop that overtakes a Start,
// and when the lockdown is held. The binary moves itself into a network namespace of its own
// before anything else runs, so capture never touches the host's traffic.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "engine/test_support.h"
#include "tunnel/test_store.h"
#include "tunnel/vpn_service.h"

namespace quillnet::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace et = engine::testing;

// True when this process now runs in a fresh network namespace with its loopback up.
const bool kOwnNamespace = [] {
  // unshare moves only the calling thread, and threads created later inherit its namespace.
  // Running this in a static initialiser, before main, therefore puts the engine's threads inside
  // too. Without root it yields false and the tests skip.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The structure is zeroed and one byte is left over, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that adding IFF_UP keeps the others. Loopback starts out down in a
  // new namespace, and these tests rely on 127.0.0.1.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}();

// if_nametoindex gives 0 when no interface has the name, and it looks only in this process's
// namespace.
bool tunnelDeviceExists() { return ::if_nametoindex("quillnet-tun") != 0; }

class NullEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

// A gate that a slow preparation step waits at until the test opens it.
class Gate {
 public:
  // Also forgets earlier visits, so the next waitEntered answers only for a step that arrives
  // after this call.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Records the arrival before waiting, so waitEntered can return while the step is still held.
  // With the gate open it goes straight through.
  void pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // False after five seconds without an arrival, so a step that is never reached fails the test
  // instead of hanging it here.
  bool waitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [this] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Open from the start, so only a test that closes the gate has its steps held.
  bool open_ = true;
  bool entered_ = false;
};

// Stands in for the platform's block and records what it was asked.
struct LockdownRecord {
  std::mutex mu;
  // Blocks in force now: raised when one begins and lowered by its destructor, so 1 means held and
  // 2 would mean two overlap.
  int held = 0;
  // Blocks begun so far. It never falls, and a plan applied to a held block does not raise it.
  int begun = 0;
  std::vector<LockdownPlan> plans;  // every plan put in force, in order
  // When set, beginning a block fails with this text.
  std::optional<std::string> refuse;
};

class RecordedLockdown : public Lockdown {
 public:
  explicit RecordedLockdown(LockdownRecord& record) : record_(record) {}
  ~RecordedLockdown() override {
    std::lock_guard lock(record_.mu);
    --record_.held;
  }
  Status apply(const LockdownPlan& plan) override {
    std::lock_guard lock(record_.mu);
    record_.plans.push_back(plan);
    return {};
  }

 private:
  LockdownRecord& record_;
};

class VPNServiceLockdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNamespace) GTEST_SKIP() << "needs root for a network namespace of its own";
    catalogue::rUpdtServerList list;
    list.Servers = {{.ID = "near",
                     .Config = json{{"outbounds", json::array({{{"type", "socks"},
                                                                {"tag", "x"},
                                                                {"server", "127.0.0.1"},
                                                                {"server_port", 1}}})}}
                                   .dump()},
                    {.ID = "here", .Config = R"({"outbounds": [{"type": "direct", "tag": "x"}]})"}};
    ASSERT_NO_FATAL_FAILURE(store_.fill(list));

    VPNService::Options options;
    options.baseDir = store_.dir().string();
    // Counts each real lookup before the gate, so a test can tell a fresh answer from the one the
    // service kept.
    options.lookupAsn = [this]() -> Result<std::string> {
      lookups_.fetch_add(1);
      gate_.pass();
      return std::string("64500");
    };
    options.templateSettings = {.probeUrl = probe_.url(), .plainResolver = "127.0.0.1"};
    options.groupClientDelay = 20ms;
    options.statusClientDelay = 30ms;
    options.warp = {
        .setup =
            [this] {
              gate_.pass();
              return Status{};
            },
        .outbounds = [](const std::string& tag, const std::string&, bool) -> Result<std::string> {
          return json::array({{{"type", "direct"}, {"tag", tag}}}).dump();
        },
        .resolve = [](const std::string&) -> Result<std::vector<std::string>> {
          return std::vector<std::string>{"127.0.0.9"};
        },
        .endpointHost = "engage.warp.test",
        .directories = {(store_.dir() / "warp-secondary").string(),
                        (store_.dir() / "warp-primary").string()},
        .nowSeconds = [] { return int64_t{0}; },
    };
    options.beginLockdown = [this](const LockdownPlan& plan) -> Result<std::unique_ptr<Lockdown>> {
      std::lock_guard lock(lockdown_.mu);
      if (lockdown_.refuse) return Error(*lockdown_.refuse);
      ++lockdown_.held;
      ++lockdown_.begun;
      lockdown_.plans.push_back(plan);
      return std::unique_ptr<Lockdown>(std::make_unique<RecordedLockdown>(lockdown_));
    };
    auto service = VPNService::NewVPNService(*store_, events_, options);
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(service).value();
  }

  // The gate opens first, so a step still waiting at it can finish before the service goes. This
  // also runs after a skip, when service_ is null.
  void TearDown() override {
    gate_.open();
    service_.reset();
  }

  int held() {
    std::lock_guard lock(lockdown_.mu);
    return lockdown_.held;
  }

  // A connect that the engine refuses: the chosen server is not in the catalogue.
  Status failedConnect() { return service_->Start(0, false, false, "missing", true, {}); }
  // Without connect, Start ends a held lockdown before it does anything else.
  Status idleProbe() { return service_->Start(0, false, false, "", false, {}); }

  testing::TestStore store_;
  et::ProbeServer probe_{false, 10ms};
  NullEvents events_;
  Gate gate_;
  std::atomic<int> lookups_{0};
  LockdownRecord lockdown_;
  std::unique_ptr<VPNService> service_;
};

// The gate holds Start inside its document build, before it takes lifecycleMu_. Stop can therefore
// return at once, and Start finds the changed stop count when it goes on.
TEST_F(VPNServiceLockdownTest, StopDuringPreparationWins) {
  struct Case {
    const char* step;
    int mode;
  };
  for (const Case& c : {Case{"network lookup", 1}, Case{"WARP set-up", 2}}) {
    SCOPED_TRACE(c.step);
    gate_.close();
    auto start = std::async(std::launch::async, [&] {
      return service_->Start(c.mode, true, false, "", true, {"127.0.0.53"});
    });
    ASSERT_TRUE(gate_.waitEntered());
    auto before = std::chrono::steady_clock::now();
    service_->Stop();
    // The gate is still closed here, so a Stop that waited for the build could not return in time.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    gate_.open();
    Status overtaken = start.get();
    ASSERT_FALSE(overtaken.ok());
    EXPECT_EQ(overtaken.error().message(), "start overtaken by stop");
    EXPECT_FALSE(tunnelDeviceExists());
    EXPECT_FALSE(service_->CheckBusy());
    // The service is usable again: the same connect goes through, and Stop takes it down.
    ASSERT_TRUE(service_->Start(c.mode, true, false, "", true, {"127.0.0.53"}).ok());
    EXPECT_TRUE(tunnelDeviceExists());
    service_->Stop();
    EXPECT_FALSE(tunnelDeviceExists());
  }
}

// Each step acts on the service; `held` is whether the lockdown is held after it.
TEST_F(VPNServiceLockdownTest, LockdownIsHeldFromAStrictConnectUntilOneOfItsThreeEnds) {
  enum Action { kStrictOn, kStrictOff, kConnect, kStop, kIdle };
  struct Step {
    Action action;
    bool held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Every case begins with strict off and nothing held, because the loop resets both at its end.
  const Case cases[] = {
      {"strict off: a connect holds nothing", {{kStrictOff, false}, {kConnect, false}}},
      {"strict alone holds nothing", {{kStrictOn, false}, {kStop, false}}},
      {"held through failed attempts and their Stops, ended by the idle probe",
       {{kStrictOn, false},
        {kStop, false},
        {kConnect, true},
        {kStop, true},
        {kConnect, true},
        {kStop, true},
        {kIdle, false}}},
      {"ended by strict off", {{kStrictOn, false}, {kConnect, true}, {kStrictOff, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      switch (step.action) {
        case kStrictOn:
          service_->SetOptions(false, true);
          break;
        case kStrictOff:
          service_->SetOptions(false, false);
          break;
        case kConnect: {
          Status s = failedConnect();
          ASSERT_FALSE(s.ok());
          // Finding the prefix at position 0 shows that the connect got past the build and the
          // lockdown and failed only when the instance was created. That is why the block is
          // already held.
          EXPECT_EQ(s.error().message().rfind("create service: ", 0), 0u) << s.error().message();
          break;
        }
        case kStop:
          service_->Stop();
          break;
        case kIdle:
          ASSERT_TRUE(idleProbe().ok());
          break;
      }
      EXPECT_EQ(held(), step.held ? 1 : 0) << "after step " << int(step.action);
    }
    service_->SetOptions(false, false);
  }
  // One block through the whole held stretch, its rules replaced on each attempt: the catalogue's
  // server by address and the capture device.
  std::lock_guard lock(lockdown_.mu);
  // The third case begins one block and gives it a second plan on its second connect; the fourth
  // begins another. The first two cases begin none, so two blocks carry three plans.
  EXPECT_EQ(lockdown_.begun, 2);
  ASSERT_FALSE(lockdown_.plans.empty());
  for (const LockdownPlan& plan : lockdown_.plans) {
    EXPECT_EQ(plan.tunInterface, "quillnet-tun");
    // The catalogue's address is in the plan even though the connect named a server that is not
    // there.
    EXPECT_EQ(plan.servers, (std::vector<LockdownEndpoint>{{"127.0.0.1", 1}}));
  }
}

TEST_F(VPNServiceLockdownTest, ABlockThatCannotBeHeldFailsTheConnect) {
  {
    std::lock_guard lock(lockdown_.mu);
    lockdown_.refuse = "lockdown: not available in this build";
  }
  service_->SetOptions(false, true);
  // Not ISP-based, so this start needs no network lookup and the refused block is what fails it.
  Status s = service_->Start(1, false, false, "", true, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "lockdown: not available in this build");
  EXPECT_FALSE(tunnelDeviceExists());
}

TEST_F(VPNServiceLockdownTest, WhileHeldTheLastNetworkLookupStands) {
  service_->SetOptions(false, true);
  ASSERT_TRUE(service_->Start(1, true, false, "", true, {}).ok());
  // The first connect builds its document before it holds the lockdown, so this lookup is a real
  // one.
  EXPECT_EQ(lookups_.load(), 1);
  service_->Stop();
  // Stop closes the instance but keeps the block, which is what makes the next connect use the
  // stored answer.
  ASSERT_EQ(held(), 1);
  // The lookup could not leave the machine now; the Smart connect still builds.
  ASSERT_TRUE(service_->Start(1, true, false, "", true, {}).ok());
  EXPECT_EQ(lookups_.load(), 1);
  service_->Stop();
  // Ends the lockdown without a lookup of its own, so the count of 2 below comes from the last
  // connect alone.
  ASSERT_TRUE(idleProbe().ok());
  EXPECT_EQ(held(), 0);
  ASSERT_TRUE(service_->Start(1, true, false, "", true, {}).ok());
  EXPECT_EQ(lookups_.load(), 2);
  service_->Stop();
}

}  // namespace
}  // namespace quillnet::tunnel
