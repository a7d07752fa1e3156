/*
 * Turns filter rules into objects of the Windows Filtering Platform. Session::open starts a
 * dynamic session, obtains this program's id and adds one sublayer; the session then owns the
 * engine handle and the id. Session::replace runs inside a transaction: it deletes the filters of
 * the last successful call, translates each rule through conditions() and adds the results. Since
 * the platform takes some condition values by pointer, a ConditionStore holds them until the
 * filter is added. The adapter LUID that replace() needs for tunnel rules has the form
 * interfaceLuid() returns, with 0 meaning no adapter.
 */
#include "engine/wfp.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <fmt/format.h>

#include <cstring>
#include <deque>

#include "common/win32.h"

namespace quillnet::engine::wfp {
namespace {

// Identifiers of the filtering platform that mingw-w64's headers do not declare, with the values
// of Windows' documentation.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;    // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kFilterFlagClearActionRight = 0x08;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr GUID kLayerConnectV4 = {                    // FWPM_LAYER_ALE_AUTH_CONNECT_V4
    0xc38d57d1,
    0x05a7,
    0x4c33,
    {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {  // FWPM_LAYER_ALE_AUTH_CONNECT_V6
    0x4a72393b,
    0x319f,
    0x44bc,
    {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerForwardV4 = {  // FWPM_LAYER_IPFORWARD_V4
    0xa82acc24,
    0x4ee1,
    0x4ee1,
    {0xb4, 0x65, 0xfd, 0x1d, 0x25, 0xcb, 0x10, 0xa4}};
constexpr GUID kLayerForwardV6 = {  // FWPM_LAYER_IPFORWARD_V6
    0x7b964818,
    0x19c7,
    0x493a,
    {0xb7, 0x1f, 0x83, 0x2c, 0x36, 0x84, 0xd2, 0x8c}};
constexpr GUID kConditionAppId = {  // FWPM_CONDITION_ALE_APP_ID
    0xd78e1e87,
    0x8644,
    0x4ea5,
    {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionRemoteAddress = {  // FWPM_CONDITION_IP_REMOTE_ADDRESS
    0xb235ae9a,
    0x1d64,
    0x49b8,
    {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionDestinationAddress = {  // FWPM_CONDITION_IP_DESTINATION_ADDRESS
    0x2d79133b,
    0xb390,
    0x45c6,
    {0x86, 0x99, 0xac, 0xac, 0xea, 0xaf, 0xed, 0x33}};
constexpr GUID kConditionLocalInterface = {  // FWPM_CONDITION_IP_LOCAL_INTERFACE
    0x4cd62a49,
    0x59c3,
    0x4969,
    {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionForwardInterface = {  // FWPM_CONDITION_IP_FORWARD_INTERFACE
    0x1076b8a5,
    0x6323,
    0x4c5e,
    {0x98, 0x10, 0xe8, 0xd3, 0xfc, 0x9e, 0x61, 0x36}};
constexpr GUID kConditionProtocol = {  // FWPM_CONDITION_IP_PROTOCOL
    0x3971ef2b,
    0x623e,
    0x4f9a,
    {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionLocalPort = {  // FWPM_CONDITION_IP_LOCAL_PORT
    0x0c1ba1af,
    0x5765,
    0x453f,
    {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionRemotePort = {  // FWPM_CONDITION_IP_REMOTE_PORT
    0xc35a604d,
    0xd22b,
    0x4e1a,
    {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionFlags = {  // FWPM_CONDITION_FLAGS
    0x632ce23b,
    0x5167,
    0x435c,
    {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// Forwarded packets are matched by other fields than connections (destination address and forward
// interface, and no program), so conditions() picks its keys by this.
bool forwardLayer(FilterLayer layer) {
  return layer == FilterLayer::ForwardV4 || layer == FilterLayer::ForwardV6;
}

const GUID& layerKey(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::ConnectV4:
      return kLayerConnectV4;
    case FilterLayer::ConnectV6:
      return kLayerConnectV6;
    case FilterLayer::ForwardV4:
      return kLayerForwardV4;
    case FilterLayer::ForwardV6:
      return kLayerForwardV6;
  }
  // Reached only by a value outside the four enumerators above.
  return kLayerConnectV4;
}

// The values one filter's conditions point at, kept alive until the filter is added.
struct ConditionStore {
  // Deques, because growing one at its end leaves references to its earlier elements valid, and
  // conditions keep such addresses.
  std::deque<UINT64> luids;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
};

// Fills all but the value itself: the caller must then set the member of the union that belongs to
// `type`.
FWPM_FILTER_CONDITION0 condition(const GUID& key, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = key;
  c.matchType = match;
  c.conditionValue.type = type;
  return c;
}

// Builds the list field by field; conditions on different fields must all hold, so each one
// narrows the rule, and a rule that sets none gives an empty list. The returned conditions point
// into `store` and at `appId`, so both must outlive the call that adds the filter.
Result<std::vector<FWPM_FILTER_CONDITION0>> conditions(const FilterRule& rule, uint64_t tunnelLuid,
                                                       FWP_BYTE_BLOB* appId,
                                                       ConditionStore& store) {
  std::vector<FWPM_FILTER_CONDITION0> list;
  bool forward = forwardLayer(rule.layer);
  if (rule.loopback) {
    auto c = condition(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    list.push_back(c);
  }
  if (rule.viaTunnel) {
    // Refused rather than left out: without this condition the rule would apply to every
    // interface.
    if (tunnelLuid == 0) return Error(fmt::format("\"{}\" needs the adapter", rule.name));
    auto c = condition(forward ? kConditionForwardInterface : kConditionLocalInterface,
                       FWP_MATCH_EQUAL, FWP_UINT64);
    // A 64-bit value does not fit inline in the platform's value type, which holds a pointer to it
    // instead.
    c.conditionValue.uint64 = &store.luids.emplace_back(tunnelLuid);
    list.push_back(c);
  }
  if (rule.ownProcess) {
    if (forward) return Error(fmt::format("\"{}\": forwarded traffic has no program", rule.name));
    auto c = condition(kConditionAppId, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
    // Borrowed from the session, which frees it only in its destructor.
    c.conditionValue.byteBlob = appId;
    list.push_back(c);
  }
  if (rule.remote) {
    const GUID& key = forward ? kConditionDestinationAddress : kConditionRemoteAddress;
    if (rule.remote->v6) {
      FWP_V6_ADDR_AND_MASK& value = store.v6.emplace_back();
      // IPv6 addresses stay in network byte order and take a prefix length, where IPv4 below takes
      // a number and a mask.
      std::memcpy(value.addr, rule.remote->bytes.data(), 16);
      value.prefixLength = static_cast<UINT8>(rule.remote->length);
      auto c = condition(key, FWP_MATCH_EQUAL, FWP_V6_ADDR_MASK);
      c.conditionValue.v6AddrMask = &value;
      list.push_back(c);
    } else {
      FWP_V4_ADDR_AND_MASK& value = store.v4.emplace_back();
      const auto& b = rule.remote->bytes;
      value.addr = (UINT32{b[0]} << 24) | (UINT32{b[1]} << 16) | (UINT32{b[2]} << 8) | b[3];
      // A /28 shifts by 4 and gives 0xfffffff0. A /0 is handled apart because shifting a 32-bit
      // value by 32 is undefined; its mask of 0 matches every address. The length must not exceed
      // 32.
      value.mask = rule.remote->length == 0 ? 0 : 0xffffffffU << (32 - rule.remote->length);
      auto c = condition(key, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK);
      c.conditionValue.v4AddrMask = &value;
      list.push_back(c);
    }
  }
  // Conditions on the same field are joined by "or".
  for (uint8_t protocol : rule.protocols) {
    // One condition for each protocol, so a rule listing 6 and 17 matches TCP or UDP.
    auto c = condition(kConditionProtocol, FWP_MATCH_EQUAL, FWP_UINT8);
    c.conditionValue.uint8 = protocol;
    list.push_back(c);
  }
  // Port 0 in a rule means any port and adds no condition. Ports are given in host byte order.
  if (rule.remotePort != 0) {
    auto c = condition(kConditionRemotePort, FWP_MATCH_EQUAL, FWP_UINT16);
    c.conditionValue.uint16 = rule.remotePort;
    list.push_back(c);
  }
  if (rule.localPort != 0) {
    auto c = condition(kConditionLocalPort, FWP_MATCH_EQUAL, FWP_UINT16);
    c.conditionValue.uint16 = rule.localPort;
    list.push_back(c);
  }
  return list;
}

}  // namespace

// Takes ownership of the handle and the blob; the destructor releases both.
Session::Session(HANDLE engine, const GUID& sublayer, FWP_BYTE_BLOB* appId)
    : engine_(engine), sublayer_(sublayer), appId_(appId) {}

Session::~Session() {
  // Closing the engine handle ends the dynamic session, which removes its sublayer and filters.
  if (appId_) FwpmFreeMemory0(reinterpret_cast<void**>(&appId_));
  FwpmEngineClose0(engine_);
}

// The order matters for cleanup: until the Session object exists, a failure has to close the
// engine by hand; afterwards its destructor does so on every return.
Result<std::unique_ptr<Session>> Session::open(const GUID& sublayer, const std::wstring& name) {
  FWPM_SESSION0 session{};
  // The display name field is a pointer to non-const characters, hence a writable copy, which also
  // serves the sublayer below.
  std::wstring displayName = name;
  session.displayData.name = displayName.data();
  session.flags = kSessionFlagDynamic;
  HANDLE engine = nullptr;
  if (DWORD status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
      status != ERROR_SUCCESS) {
    return Error("cannot open the filtering engine: " + win32::systemMessage(status));
  }
  // Room for the longest path Windows allows, so the name is not cut short.
  std::vector<wchar_t> module(32768);
  DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  FWP_BYTE_BLOB* appId = nullptr;
  if (DWORD status =
          length == 0 ? GetLastError() : FwpmGetAppIdFromFileName0(module.data(), &appId);
      status != ERROR_SUCCESS) {
    FwpmEngineClose0(engine);
    return Error("cannot name this program to the filtering engine: " +
                 win32::systemMessage(status));
  }
  // The constructor is private, which std::make_unique could not reach.
  auto owned = std::unique_ptr<Session>(new Session(engine, sublayer, appId));

  FWPM_SUBLAYER0 layer{};
  layer.subLayerKey = sublayer;
  layer.displayData.name = displayName.data();
  // The highest 16-bit weight, so this sublayer is evaluated ahead of those with lower weights.
  layer.weight = 0xffff;
  if (DWORD status = FwpmSubLayerAdd0(engine, &layer, nullptr); status != ERROR_SUCCESS) {
    return Error("cannot add the sublayer: " + win32::systemMessage(status));
  }
  return owned;
}

// Deletes and adds inside one transaction, so traffic never meets a half-replaced set. Each
// failure after the begin goes through `abort`, which rolls back both the deletions and the
// additions.
Status Session::replace(const std::vector<FilterRule>& rules, uint64_t tunnelLuid) {
  if (DWORD status = FwpmTransactionBegin0(engine_, 0); status != ERROR_SUCCESS) {
    return Error("cannot begin a transaction: " + win32::systemMessage(status));
  }
  auto abort = [&](Error error) -> Status {
    FwpmTransactionAbort0(engine_);
    return error;
  };
  for (UINT64 id : filterIds_) {
    // A filter that is already gone is no error, since its removal is what was wanted.
    if (DWORD status = FwpmFilterDeleteById0(engine_, id);
        status != ERROR_SUCCESS && status != static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) {
      return abort(Error("cannot remove a filter: " + win32::systemMessage(status)));
    }
  }
  std::vector<UINT64> added;
  for (const FilterRule& rule : rules) {
    // One store for each rule, declared in the loop body so that it lives past FwpmFilterAdd0,
    // which reads the values through the pointers in `list`.
    ConditionStore store;
    auto list = conditions(rule, tunnelLuid, appId_, store);
    if (!list.ok()) return abort(list.error());
    std::wstring name = win32::widen(rule.name);
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.layerKey = layerKey(rule.layer);
    filter.subLayerKey = sublayer_;
    filter.weight.type = FWP_UINT8;
    // As an FWP_UINT8 the weight is a class from 0 to 15, and the engine works out the finer order
    // within it. Within the sublayer, heavier filters are tried first.
    filter.weight.uint8 = rule.weight;
    filter.numFilterConditions = static_cast<UINT32>(list->size());
    // No conditions means the filter matches all traffic of its layer.
    filter.filterCondition = list->empty() ? nullptr : list->data();
    if (rule.action == FilterAction::Permit) {
      filter.action.type = FWP_ACTION_PERMIT;
    } else {
      filter.action.type = FWP_ACTION_BLOCK;
      // Makes the block final, so that a sublayer evaluated later cannot permit the traffic again.
      // A permit goes without the flag, which leaves other sublayers free to block.
      filter.flags = kFilterFlagClearActionRight;
    }
    UINT64 id = 0;
    if (DWORD status = FwpmFilterAdd0(engine_, &filter, nullptr, &id); status != ERROR_SUCCESS) {
      return abort(
          Error(fmt::format("cannot add \"{}\": {}", rule.name, win32::systemMessage(status))));
    }
    added.push_back(id);
  }
  if (DWORD status = FwpmTransactionCommit0(engine_); status != ERROR_SUCCESS) {
    return abort(Error("cannot commit the filters: " + win32::systemMessage(status)));
  }
  // Only after the commit: on every earlier return the old ids still name the filters in force,
  // and the next call can delete them.
  filterIds_ = std::move(added);
  return {};
}

// An empty alias and a failed lookup both give 0, which replace() refuses for rules with viaTunnel
// set.
uint64_t interfaceLuid(const std::string& alias) {
  if (alias.empty()) return 0;
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(win32::widen(alias).c_str(), &luid) != NO_ERROR) return 0;
  return luid.Value;
}

}  // namespace quillnet::engine::wfp
