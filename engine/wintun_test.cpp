#include "engine/wintun.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/win32.h"

namespace quillnet::engine::wintun {
namespace {

// The build never ships wintun.dll beside the tests, so the start of a TUN device must say which
// file it wanted and where.
TEST(WintunTest, MissingLibraryNamesTheFile) {
  auto api = load();
  ASSERT_FALSE(api.ok());
  std::string expected =
      "tun: wintun.dll is missing: " + win32::narrow(win32::executableFolder()) + "\\wintun.dll";
  EXPECT_EQ(api.error().message(), expected);
  // Asking again gives the same answer (nothing half-loaded is kept).
  auto again = load();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), expected);
}

TEST(WintunTest, LibraryWithoutTheFunctionsIsRefused) {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring path = std::wstring(system, length) + L"\\kernel32.dll";
  auto api = loadFrom(path);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().message(), "tun: " + win32::narrow(path) + " lacks WintunCreateAdapter");
}

TEST(WintunTest, FileThatIsNoLibraryIsRefused) {
  std::wstring path = win32::executableFolder() + L"\\wintun_test_not_a_dll.dll";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "not a library", 13, &written, nullptr));
  CloseHandle(file);
  auto api = loadFrom(path);
  DeleteFileW(path.c_str());
  ASSERT_FALSE(api.ok());
  std::string prefix = "tun: cannot load " + win32::narrow(path) + ": ";
  EXPECT_EQ(api.error().message().substr(0, prefix.size()), prefix);
}

// A session's rings as Wintun's functions show them, for Ring.
struct FakeRings {
  std::deque<std::vector<BYTE>> incoming;
  DWORD emptyError = ERROR_NO_MORE_ITEMS;  // what a read of an empty ring reports
  std::vector<const BYTE*> released;
  std::vector<std::vector<BYTE>> sent;
  bool full = false;
  int allocations = 0;
  std::vector<BYTE> current, slot;
};
FakeRings* gRings = nullptr;

BYTE* WINAPI fakeReceive(Session, DWORD* size) {
  if (gRings->incoming.empty()) {
    SetLastError(gRings->emptyError);
    return nullptr;
  }
  gRings->current = std::move(gRings->incoming.front());
  gRings->incoming.pop_front();
  *size = static_cast<DWORD>(gRings->current.size());
  return gRings->current.data();
}
void WINAPI fakeRelease(Session, const BYTE* packet) { gRings->released.push_back(packet); }
BYTE* WINAPI fakeAllocate(Session, DWORD size) {
  ++gRings->allocations;
  if (gRings->full) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  gRings->slot.assign(size, 0);
  return gRings->slot.data();
}
void WINAPI fakeSend(Session, const BYTE* packet) {
  gRings->sent.emplace_back(packet, packet + gRings->slot.size());
}

class RingTest : public ::testing::Test {
 protected:
  RingTest() {
    gRings = &rings_;
    api_.receivePacket = fakeReceive;
    api_.releaseReceivePacket = fakeRelease;
    api_.allocateSendPacket = fakeAllocate;
    api_.sendPacket = fakeSend;
  }
  ~RingTest() override { gRings = nullptr; }

  FakeRings rings_;
  Api api_{};
  Ring ring_{&api_, reinterpret_cast<Session>(&rings_)};
};

// Reading: each packet copied out and its slot given back at once; one that does not fit comes
// back empty (and its slot goes back too); the event is to be waited for only after a read found
// the ring empty, and never again once the adapter has gone.
TEST_F(RingTest, ReadsUntilEmptyBeforeWaiting) {
  EXPECT_FALSE(ring_.drained());  // packets may wait before the first read
  rings_.incoming = {{1, 2, 3}, std::vector<BYTE>(9, 7), {4}};
  std::vector<uint8_t> buffer(8);
  struct Step {
    std::optional<size_t> size;
    std::vector<uint8_t> bytes;
    bool drained;
  } steps[] = {
      {3, {1, 2, 3}, false},
      {0, {}, false},  // 9 bytes for a buffer of 8
      {1, {4}, false},
      {std::nullopt, {}, true},
  };
  for (const Step& step : steps) {
    std::optional<size_t> size = ring_.receive(buffer);
    ASSERT_EQ(size, step.size);
    if (size) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *size), step.bytes);
    }
    EXPECT_EQ(ring_.drained(), step.drained);
    EXPECT_FALSE(ring_.ended());
  }
  EXPECT_EQ(rings_.released.size(), 3u);

  // A packet after the wait: read, and no longer drained until the ring is empty again.
  rings_.incoming = {{5, 6}};
  EXPECT_EQ(ring_.receive(buffer), 2u);
  EXPECT_FALSE(ring_.drained());

  // The adapter goes away: the read says nothing more comes, and nothing is read after it.
  rings_.emptyError = ERROR_HANDLE_EOF;
  EXPECT_EQ(ring_.receive(buffer), std::nullopt);
  EXPECT_TRUE(ring_.ended());
  rings_.incoming = {{8}};
  EXPECT_EQ(ring_.receive(buffer), std::nullopt);
  EXPECT_EQ(rings_.incoming.size(), 1u);
}

TEST_F(RingTest, SendsWhatFitsAndDropsTheRest) {
  const std::vector<uint8_t> packet = {0x45, 0, 0, 20};
  EXPECT_TRUE(ring_.send(packet, 1500));
  ASSERT_EQ(rings_.sent.size(), 1u);
  EXPECT_EQ(rings_.sent[0], std::vector<BYTE>(packet.begin(), packet.end()));

  // Refused before a slot is asked for.
  EXPECT_FALSE(ring_.send({}, 1500));
  EXPECT_FALSE(ring_.send(std::vector<uint8_t>(1501), 1500));
  EXPECT_EQ(rings_.allocations, 1);

  // A full ring drops the packet, as a congested link would.
  rings_.full = true;
  EXPECT_FALSE(ring_.send(packet, 1500));
  EXPECT_EQ(rings_.sent.size(), 1u);
}

}  // namespace
}  // namespace quillnet::engine::wintun
