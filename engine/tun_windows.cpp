// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/win32.h"
#include "engine/tun.h"
#include "engine/tun_plan.h"
#include "engine/wfp.h"
#include "engine/wintun.h"

namespace quillnet::engine {
namespace {

// 8 MiB rings: room for a burst of full-size packets while the loop is busy.
constexpr DWORD kRingCapacity = 0x800000;
const wchar_t kTunnelType[] = L"Quillnet";

// The per-interface DNS settings of Windows 10 2004 and later (netioapi.h's
// DNS_INTERFACE_SETTINGS, version 1), which mingw-w64's headers do not declare.
// The function is looked up at run time so that an older system gets a clear
// error instead of failing to start.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

Error systemError(std::string_view context, DWORD code) {
  return Error(fmt::format("{}: {}", context, win32::systemMessage(code)));
}

// Copies the bytes in memory order, with no swapping. On a little-endian machine bytes 01 02 03 04
// at the front become Data1 = 0x04030201, so the printed GUID doesn't read like the array.
GUID toGuid(const std::array<uint8_t, 16>& bytes) {
  GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

// Writes the adapter's static DNS server list: `server`, or empty.
Status setAdapterDns(const NET_LUID& luid, std::optional<packet::Ipv4> server) {
  // Looked up once, on the first call, and kept for the life of the process. A null result is kept
  // too, so an older system gets the same error on every call.
  static auto set = reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), "SetInterfaceDnsSettings")));
  if (!set) return Error("setting the adapter's DNS server needs Windows 10 2004 or later");
  GUID guid;
  if (DWORD status = ConvertInterfaceLuidToGuid(&luid, &guid); status != NO_ERROR) {
    return systemError("the adapter's GUID", status);
  }
  // The string must outlive the call below, since settings only points into its buffer.
  std::wstring list = server ? win32::widen(packet::ipv4Text(*server)) : std::wstring();
  DnsInterfaceSettings settings{};
  settings.Version = kDnsInterfaceSettingsVersion1;
  // Flags says which fields count. Only the name server list is marked, so the zeroed fields, such
  // as Domain and SearchList, leave the adapter's other DNS settings alone.
  settings.Flags = kDnsSettingNameServer;
  settings.NameServer = list.data();
  if (DWORD status = set(guid, &settings); status != NO_ERROR) {
    return systemError("the adapter's DNS server", status);
  }
  return {};
}

// Gives the adapter its address first, then its MTU and metric, then an empty DNS list. It stops
// at the first failure and undoes nothing itself; the address goes when WintunDevice closes the
// adapter.
Status configureAdapter(const NET_LUID& luid, const AdapterPlan& plan) {
  MIB_UNICASTIPADDRESS_ROW address;
  InitializeUnicastIpAddressEntry(&address);
  address.InterfaceLuid = luid;
  address.Address.Ipv4.sin_family = AF_INET;
  address.Address.Ipv4.sin_addr.s_addr = htonl(plan.address);
  address.OnLinkPrefixLength = static_cast<UINT8>(plan.prefix);
  // Entered as already preferred, so that the address can be used at once instead of waiting for
  // duplicate address detection.
  address.DadState = IpDadStatePreferred;
  // An address that already exists counts as success, so configuring the same adapter again
  // doesn't fail here.
  if (DWORD status = CreateUnicastIpAddressEntry(&address);
      status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS) {
    return systemError("the adapter's address", status);
  }
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.InterfaceLuid = luid;
  row.Family = AF_INET;
  // The current settings are read first because the set call below writes a whole row. Fields not
  // changed here go back with the values they had.
  if (DWORD status = GetIpInterfaceEntry(&row); status != NO_ERROR) {
    return systemError("the adapter's IPv4 settings", status);
  }
  row.SitePrefixLength = 0;  // must be 0 for IPv4
  row.NlMtu = plan.mtu;
  // With the automatic metric on, Windows would work out its own value and the one set below would
  // not hold. Windows ranks a route by the sum of its own metric and its interface's, so this
  // affects every route on the adapter.
  row.UseAutomaticMetric = FALSE;
  row.Metric = kAdapterInterfaceMetric;
  if (DWORD status = SetIpInterfaceEntry(&row); status != NO_ERROR) {
    return systemError("the adapter's MTU and metric", status);
  }
  // What a dead instance left under the same GUID goes; auto_route writes its
  // own server.
  return setAdapterDns(luid, std::nullopt);
}

class WintunDevice final : public TunDevice {
 public:
  WintunDevice(asio::any_io_executor executor, const wintun::Api* api, std::string name)
      : api_(api), name_(std::move(name)), readable_(executor) {}
  // Takes things down in the reverse order of open(): the wait, then the session, then the adapter
  // it runs on. The null checks let it also clean up after an open() that failed halfway.
  ~WintunDevice() override {
    error_code ignored;
    readable_.close(ignored);  // ends a wait in progress with operation_aborted
    if (session_) api_->endSession(session_);
    if (adapter_) api_->closeAdapter(adapter_);  // removes the adapter, its address and routes
  }
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  // Must succeed before the device is used, since waitReadable(), read() and write() use ring_
  // without checking it. After an error the object is only fit to be destroyed, and its destructor
  // releases whatever was already made.
  Status open(const AdapterPlan& plan) {
    GUID guid = toGuid(plan.guid);
    adapter_ = api_->createAdapter(win32::widen(plan.name).c_str(), kTunnelType, &guid);
    if (!adapter_)
      return systemError("tun: cannot create the adapter " + plan.name, GetLastError());
    // The LUID identifies the adapter in the address, interface and DNS calls, so it is fetched
    // before any of them.
    api_->getAdapterLuid(adapter_, &luid_);
    if (Status configured = configureAdapter(luid_, plan); !configured.ok()) {
      return wrapError("tun", configured.error());
    }
    NET_IFINDEX index = 0;
    if (DWORD status = ConvertInterfaceLuidToIndex(&luid_, &index); status != NO_ERROR) {
      return systemError("tun: the adapter's index", status);
    }
    index_ = static_cast<int>(index);
    session_ = api_->startSession(adapter_, kRingCapacity);
    if (!session_) return systemError("tun: cannot start the adapter's session", GetLastError());
    ring_.emplace(api_, session_);
    // The event belongs to the session; the wait gets a handle of its own to
    // close.
    HANDLE own = nullptr;
    // readable_ closes the handle it is given. With the session's own handle that would close an
    // event the session still uses, so it gets a duplicate that refers to the same event.
    if (!DuplicateHandle(GetCurrentProcess(), api_->getReadWaitEvent(session_), GetCurrentProcess(),
                         &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return systemError("tun: the session's read event", GetLastError());
    }
    error_code ec;
    readable_.assign(own, ec);
    if (ec) {
      // A failed assign() does not take ownership, so the duplicate has to be closed by hand.
      CloseHandle(own);
      return Error("tun: the session's read event: " + ec.message());
    }
    return {};
  }

  // Has three outcomes: end of file once the ring has ended, success after one turn of the loop
  // while the ring isn't drained, and otherwise a real wait on the event. Success only means that
  // a read is worth trying; read() may still return nothing.
  awaitable<error_code> waitReadable() override {
    if (ring_->ended()) co_return asio::error::eof;
    if (!ring_->drained()) {
      // Packets may still wait, and the event would not say so: other work first, then read.
      co_await asio::post(readable_.get_executor(), asio::use_awaitable);
      co_return error_code();
    }
    auto [ec] = co_await readable_.async_wait(kUseAwaitable);
    co_return ec;
  }
  int index() const override { return index_; }
  const std::string& name() const override { return name_; }
  uint64_t luid() const { return luid_.Value; }

  // The packet returned is a view into the caller's buffer, so it lasts only until that buffer is
  // reused. Nothing here blocks: no packet gives nullopt, and the caller goes back to
  // waitReadable().
  std::optional<TunPacket> read(std::span<uint8_t> buffer) override {
    // Once the adapter has gone, the next wait says so.
    std::optional<size_t> length = ring_->receive(buffer);
    if (!length) return std::nullopt;
    return TunPacket{buffer.first(*length), packet::Checksum::Full};
  }

  void writeBack(const TunPacket& packet) override { write(packet.data); }

  void write(std::span<const uint8_t> packet) override { ring_->send(packet, kMaxAdapterMtu); }

 private:
  const wintun::Api* api_;
  std::string name_;
  asio::windows::object_handle readable_;
  wintun::Adapter adapter_ = nullptr;
  wintun::Session session_ = nullptr;
  std::optional<wintun::Ring> ring_;  // once the session has started
  NET_LUID luid_{};
  int index_ = 0;
};

// The IPv4 route table as the clean-up plan reads it, with the rows to delete
// by.
struct RouteTable {
  // The two vectors run in parallel: routes[i] describes rows[i]. Add to both or neither, because
  // clearLeftovers() finds the row to delete by the index of its route.
  std::vector<InstalledRoute> routes;
  std::vector<MIB_IPFORWARD_ROW2> rows;
};

Result<RouteTable> readRoutes() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (DWORD status = GetIpForwardTable2(AF_INET, &table); status != NO_ERROR) {
    return systemError("the route table", status);
  }
  RouteTable result;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    std::string name;
    // If the alias can't be found, the route is still listed, with an empty name, so one such
    // interface doesn't fail the whole reading.
    if (ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) ==
        NO_ERROR) {
      name = win32::narrow(alias);
    }
    result.routes.push_back(
        {IpPrefix::ipv4(ntohl(row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr),
                        row.DestinationPrefix.PrefixLength),
         row.InterfaceLuid.Value, row.Metric, name});
    result.rows.push_back(row);
  }
  // The table belongs to the system's allocator. The rows were copied by value above, so they stay
  // valid after this.
  FreeMibTable(table);
  return result;
}

// Reads the table once, lets leftoverRoutes() choose, then maps each choice back to its system row
// by comparing. The first deletion that really fails ends the work, with earlier ones already
// done.
Status clearLeftovers(const std::string& adapterName) {
  auto table = readRoutes();
  if (!table.ok()) return wrapError("leftover routes", table.error());
  for (const InstalledRoute& left : leftoverRoutes(table->routes, adapterName)) {
    for (size_t i = 0; i < table->routes.size(); ++i) {
      // There is no break after a match, so two rows that compare equal are both deleted.
      if (!(table->routes[i] == left)) continue;
      DWORD status = DeleteIpForwardEntry2(&table->rows[i]);
      // A route that has gone since the table was read is what was wanted anyway, so not found is
      // no error.
      if (status != NO_ERROR && status != ERROR_NOT_FOUND) {
        return systemError("leftover routes: " + left.destination.text(), status);
      }
    }
  }
  return {};
}

class WindowsAutoRoute final : public AutoRoute {
 public:
  explicit WindowsAutoRoute(NET_LUID luid) : luid_(luid) {}
  // Undoes install() in reverse: filters, then routes, then DNS. Results are ignored, as a
  // destructor has nobody to report to and a route may already be gone.
  ~WindowsAutoRoute() override {
    strict_.reset();
    for (MIB_IPFORWARD_ROW2& row : installed_) DeleteIpForwardEntry2(&row);
    if (dnsSet_) (void)setAdapterDns(luid_, std::nullopt);
  }
  WindowsAutoRoute(const WindowsAutoRoute&) = delete;
  WindowsAutoRoute& operator=(const WindowsAutoRoute&) = delete;

  // Adds routes, then DNS, then filters, noting each step in the members as it goes. On an error
  // it simply returns: installAutoRoute() drops the object, and the destructor takes back what was
  // noted.
  Status install(const AdapterPlan& plan) {
    for (const IpPrefix& route : plan.routes) {
      MIB_IPFORWARD_ROW2 row;
      InitializeIpForwardEntry(&row);
      row.InterfaceLuid = luid_;
      row.DestinationPrefix.Prefix.si_family = AF_INET;
      // The prefix bytes are already in network order, so the first four are copied as they are,
      // without htonl.
      std::memcpy(&row.DestinationPrefix.Prefix.Ipv4.sin_addr, route.bytes.data(), 4);
      row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.length);
      row.NextHop.si_family = AF_INET;  // on-link
      row.Metric = kCaptureRouteMetric;
      row.Protocol = RouteProtocolNetMgmt;
      DWORD status = CreateIpForwardEntry2(&row);
      if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS) {
        return systemError("auto route: " + route.text(), status);
      }
      // Reached for a route that already existed as well, so that one is also removed on
      // destruction.
      installed_.push_back(row);
    }
    // Set before the call, so that the destructor clears the DNS list even if the write below
    // reports an error.
    dnsSet_ = true;
    if (Status dns = setAdapterDns(luid_, plan.dnsServer); !dns.ok()) {
      return wrapError("auto route", dns.error());
    }
    if (!plan.filters.empty()) {
      auto session = wfp::Session::open(wfp::kStrictRouteSublayer, L"Quillnet strict routing");
      if (!session.ok()) return wrapError("strict route", session.error());
      strict_ = std::move(session).value();
      if (Status put = strict_->replace(plan.filters, luid_.Value); !put.ok()) {
        return wrapError("strict route", put.error());
      }
    }
    return {};
  }

 private:
  NET_LUID luid_;
  std::vector<MIB_IPFORWARD_ROW2> installed_;
  bool dnsSet_ = false;
  std::unique_ptr<wfp::Session> strict_;
};

// Binds the engine's sockets to the interface of the best default route other
// than the adapter's, so that they leave by it instead of the capture routes.
// Route and interface changes (on system threads) bring a new look at the table
// onto the loop.
class WindowsSocketProtector final : public SocketProtector,
                                     public std::enable_shared_from_this<WindowsSocketProtector> {
 public:
  WindowsSocketProtector(asio::any_io_executor executor, uint32_t adapterIndex)
      : executor_(std::move(executor)), adapterIndex_(adapterIndex) {}

  // Call it once the object is owned by a shared_ptr, since changed() relies on weak_from_this().
  // If the second registration fails, the first stays in routes_ and the destructor cancels it.
  Status start() {
    // Fills the uplinks before start() returns, so that protect() has them from the first socket
    // on. This is also why both registrations pass FALSE and ask for no initial notification.
    refresh();
    if (DWORD status = NotifyRouteChange2(AF_UNSPEC, &WindowsSocketProtector::routeChanged, this,
                                          FALSE, &routes_);
        status != NO_ERROR) {
      routes_ = nullptr;
      return systemError("socket protection: route changes", status);
    }
    if (DWORD status = NotifyIpInterfaceChange(AF_UNSPEC, &WindowsSocketProtector::interfaceChanged,
                                               this, FALSE, &interfaces_);
        status != NO_ERROR) {
      interfaces_ = nullptr;
      return systemError("socket protection: interface changes", status);
    }
    return {};
  }
  ~WindowsSocketProtector() override { close(); }

  Status protect(NativeSocket socket, const asio::ip::address& to) override {
    bool v6 = to.is_v6() && !to.to_v6().is_v4_mapped();
    // Zero stands for no uplink, as no real interface has index 0. It becomes nullopt, and
    // socketBinding() decides whether that is an error or, with index 0, a socket left unbound.
    uint32_t uplink = v6 ? uplink6_.load() : uplink4_.load();
    auto index = socketBinding(uplink ? std::optional(uplink) : std::nullopt, to);
    if (!index.ok()) return index.error();
    if (*index == 0) return {};
    // The two options differ in byte order: Windows takes the IPv4 index in network order and the
    // IPv6 one in host order. Index 5 is thus 0x05000000 for IPv4 on a little-endian machine and
    // plain 5 for IPv6, hence the family passed along.
    DWORD value = unicastInterfaceOption(v6, *index);
    if (setsockopt(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_IF : IP_UNICAST_IF,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return systemError("bind socket to the uplink", static_cast<DWORD>(WSAGetLastError()));
    }
    return {};
  }

  // Prefers the IPv4 uplink and falls back to the IPv6 one. With neither it returns an empty
  // string, and if the name can't be looked up it returns the number, such as "12".
  std::string boundInterface() const override {
    uint32_t index = uplink4_.load();
    if (index == 0) index = uplink6_.load();
    if (index == 0) return "";
    NET_LUID luid{};
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR ||
        ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) {
      return std::to_string(index);
    }
    return win32::narrow(alias);
  }

  // May be called repeatedly, as happens when a handle is closed and then destroyed: the handles
  // are nulled after the first call. It must not run inside one of the callbacks, because
  // cancelling would then wait for itself.
  void close() override {
    // Cancelling waits for a callback in progress, so none runs after this.
    if (routes_) CancelMibChangeNotify2(routes_);
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
    routes_ = interfaces_ = nullptr;
    // Stops refreshes that were posted before the cancelling but haven't run yet. It is a plain
    // bool read on the loop, so close() belongs there too.
    closed_ = true;
  }

 private:
  static void WINAPI routeChanged(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsSocketProtector*>(context)->changed();
  }
  static void WINAPI interfaceChanged(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsSocketProtector*>(context)->changed();
  }
  // Runs on a system thread, so it touches no state and only posts. The weak pointer keeps a
  // queued refresh from prolonging the object's life; if the object has gone by then, nothing
  // happens.
  void changed() {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->closed_) self->refresh();
    });
  }

  void refresh() {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    // If the table can't be read, the previous uplinks stay in force until the next change.
    if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return;
    std::vector<RouteRow> rows;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& route = table->Table[i];
      if (route.DestinationPrefix.PrefixLength != 0) continue;
      bool v6 = route.DestinationPrefix.Prefix.si_family == AF_INET6;
      MIB_IPINTERFACE_ROW ifRow;
      InitializeIpInterfaceEntry(&ifRow);
      ifRow.InterfaceLuid = route.InterfaceLuid;
      ifRow.Family = route.DestinationPrefix.Prefix.si_family;
      // Connection state and interface metric are kept per family, so the row is looked up with
      // the route's own family. A failed lookup counts as down; the route is still listed, but
      // marked so.
      bool up = GetIpInterfaceEntry(&ifRow) == NO_ERROR && ifRow.Connected;
      RouteRow row;
      row.destination.v6 = v6;
      row.destination.length = 0;
      row.interfaceIndex = route.InterfaceIndex;
      row.metric = route.Metric;
      row.interfaceMetric = up ? ifRow.Metric : 0;
      row.interfaceUp = up;
      rows.push_back(row);
    }
    FreeMibTable(table);
    // The adapter's own index is passed along to be left out; otherwise the engine's sockets could
    // be bound to the tunnel they feed. No candidate is stored as 0.
    uplink4_ = uplinkInterface(rows, false, adapterIndex_).value_or(0);
    uplink6_ = uplinkInterface(rows, true, adapterIndex_).value_or(0);
  }

  asio::any_io_executor executor_;
  uint32_t adapterIndex_;
  // Written on the loop, read by protect() on the loop and boundInterface()
  // from anywhere.
  std::atomic<uint32_t> uplink4_{0}, uplink6_{0};
  HANDLE routes_ = nullptr, interfaces_ = nullptr;
  bool closed_ = false;
};

// Lets the shared owner go through the unique_ptr that the interface hands out.
class ProtectorHandle final : public SocketProtector {
 public:
  explicit ProtectorHandle(std::shared_ptr<WindowsSocketProtector> inner)
      : inner_(std::move(inner)) {}
  // Closes explicitly instead of relying on the last reference, because a refresh running on the
  // loop may hold one for a moment longer.
  ~ProtectorHandle() override { inner_->close(); }
  Status protect(NativeSocket socket, const asio::ip::address& to) override {
    return inner_->protect(socket, to);
  }
  std::string boundInterface() const override { return inner_->boundInterface(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<WindowsSocketProtector> inner_;
};

}  // namespace

// Checks the plan and loads the library before anything is created, so those errors leave nothing
// behind. If open() fails, the device is destroyed on return and removes its adapter.
Result<std::unique_ptr<TunDevice>> openTun(asio::any_io_executor executor,
                                           const TunConfig& config) {
  auto plan = planAdapter(config);
  if (!plan.ok()) return plan.error();
  auto api = wintun::load();
  if (!api.ok()) return api.error();
  auto device = std::make_unique<WintunDevice>(std::move(executor), *api, plan->name);
  if (Status opened = device->open(*plan); !opened.ok()) return opened.error();
  return std::unique_ptr<TunDevice>(std::move(device));
}

// Works out the plan again, so it needs the same config that openTun() was given. The device must
// be open, as its index is 0 until then.
Result<std::unique_ptr<AutoRoute>> installAutoRoute(const TunDevice& device,
                                                    const TunConfig& config) {
  auto plan = planAdapter(config);
  if (!plan.ok()) return plan.error();
  NET_LUID luid{};
  if (DWORD status = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(device.index()), &luid);
      status != NO_ERROR) {
    return systemError("auto route: the adapter", status);
  }
  // Done before install(), so that the table read here doesn't yet hold the routes this run adds.
  if (Status cleared = clearLeftovers(plan->name); !cleared.ok()) return cleared.error();
  auto route = std::make_unique<WindowsAutoRoute>(luid);
  if (Status installed = route->install(*plan); !installed.ok()) {
    return installed.error();
  }
  return std::unique_ptr<AutoRoute>(std::move(route));
}

Status clearLeftoverRoutes() { return clearLeftovers(""); }

Result<std::unique_ptr<SocketProtector>> makeSocketProtector(asio::any_io_executor executor, bool,
                                                             int tunIndex) {
  // The only way out of the capture routes here is the binding, so sockets are
  // always bound.
  auto protector = std::make_shared<WindowsSocketProtector>(std::move(executor),
                                                            static_cast<uint32_t>(tunIndex));
  // On failure the last reference goes on return, and the destructor cancels any registration
  // already made.
  if (Status started = protector->start(); !started.ok()) return started.error();
  return std::unique_ptr<SocketProtector>(std::make_unique<ProtectorHandle>(std::move(protector)));
}

}  // namespace quillnet::engine
