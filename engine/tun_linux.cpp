/*
 * Opens a TUN interface through /dev/net/tun, then steers the host's traffic into it with
 * rtnetlink routes and policy rules. openTun must come first, because installAutoRoute needs the
 * index of a device whose link is already up. Traffic reaches the device through a default route
 * in the separate table kRouteTable, while sockets marked with kSocketMark by the protector match
 * an earlier rule and keep using the main table. The mark, the table and the priority range are
 * the shared state that ties the rules, the cleanup and the protector together.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/tun.h"

namespace quillnet::engine {
namespace {

std::string sysError(int error) { return std::strerror(error); }

// One rtnetlink socket for requests that want an acknowledgement, and for dumps.
class Netlink {
 public:
  Netlink() : socket_(mnl_socket_open(NETLINK_ROUTE)) {
    if (socket_ && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(socket_);
      socket_ = nullptr;
    }
    // mnl_cb_run compares this id and the sequence number with those in each reply, so an answer
    // meant for another request is rejected.
    if (socket_) portId_ = mnl_socket_get_portid(socket_);
  }
  ~Netlink() {
    if (socket_) mnl_socket_close(socket_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  bool ok() const { return socket_ != nullptr; }

  // The returned pointer aims into buffer_ and is valid until the next begin(). Zero-filling
  // matters: fields that callers leave alone, such as a route's destination length, are sent as 0.
  nlmsghdr* begin(uint16_t type, uint16_t flags) {
    buffer_.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr* h = mnl_nlmsg_put_header(buffer_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    h->nlmsg_seq = ++seq_;
    return h;
  }

  // Sends the message and waits for its acknowledgement; the error is the kernel's errno.
  int request(nlmsghdr* h) {
    h->nlmsg_flags |= NLM_F_ACK;
    return run(h, nullptr, nullptr);
  }

  // The callback runs once per dumped object, on this thread, before dump() returns, so data may
  // point to a local of the caller.
  int dump(nlmsghdr* h, mnl_cb_t callback, void* data) {
    h->nlmsg_flags |= NLM_F_DUMP;
    return run(h, callback, data);
  }

 private:
  // Returns 0 on success or a positive errno. A dump can span several datagrams, so the loop reads
  // until libmnl reports MNL_CB_STOP, which it does for an acknowledgement without error and for
  // the end of a dump. A kernel error arrives as a negative result with errno set.
  int run(nlmsghdr* h, mnl_cb_t callback, void* data) {
    if (!socket_) return EPROTO;
    if (mnl_socket_sendto(socket_, h, h->nlmsg_len) < 0) return errno;
    std::vector<char> reply(MNL_SOCKET_BUFFER_SIZE * 4);
    uint32_t seq = h->nlmsg_seq;
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(socket_, reply.data(), reply.size());
      if (n < 0) return errno;
      int r = mnl_cb_run(reply.data(), size_t(n), seq, portId_, callback, data);
      if (r < 0) return errno;
      if (r == MNL_CB_STOP) return 0;
    }
  }

  mnl_socket* socket_;
  unsigned portId_ = 0;
  uint32_t seq_ = 0;
  std::vector<char> buffer_;
};

Status linkUp(Netlink& nl, int index, uint32_t mtu) {
  nlmsghdr* h = nl.begin(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to modify; with IFF_UP alone the link's other flags keep their
  // values.
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(h, IFLA_MTU, mtu);
  if (int e = nl.request(h)) return errorf("set link up: {}", sysError(e));
  return Status();
}

// Takes the address in host byte order and converts it. With NLM_F_REPLACE, an address that is
// already present is updated and does not fail the call.
Status addAddress(Netlink& nl, int index, packet::Ipv4 address, int prefix) {
  nlmsghdr* h = nl.begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa->ifa_index = static_cast<uint32_t>(index);
  uint32_t be = htonl(address);
  mnl_attr_put(h, IFA_LOCAL, 4, &be);
  // Local and peer address are the same, so the prefix describes a subnet on the link and not a
  // point-to-point peer.
  mnl_attr_put(h, IFA_ADDRESS, 4, &be);
  if (int e = nl.request(h)) return errorf("set address: {}", sysError(e));
  return Status();
}

// Adds or deletes the default route through one device in kRouteTable, returning 0 or an errno.
// What makes it a default route is what is absent: no RTA_DST and a destination length of 0. There
// is no gateway either, hence link scope.
int defaultRoute(Netlink& nl, uint16_t type, int family, int index) {
  nlmsghdr* h = nl.begin(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  // The header field has only 8 bits, so the table number travels in RTA_TABLE.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(h, RTA_TABLE, kRouteTable);
  mnl_attr_put_u32(h, RTA_OIF, static_cast<uint32_t>(index));
  return nl.request(h);
}

// The attributes of a message after its fixed header.
std::vector<const nlattr*> attributes(const nlmsghdr* h, size_t headerSize) {
  std::vector<const nlattr*> out;
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, headerSize));
  auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(h));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    out.push_back(attr);
    attr = mnl_attr_next(attr);
  }
  return out;
}

// One policy rule, in the same form for adding, listing and deleting, so a rule found by
// ruleCallback can be passed straight back to ruleRequest for removal.
struct Rule {
  int family = AF_INET;
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t mark = 0;      // 0: no fwmark match
  bool suppress = false;  // suppress_prefixlength 0
};

int ruleRequest(Netlink& nl, uint16_t type, const Rule& rule) {
  // NLM_F_EXCL makes an identical existing rule fail with EEXIST and prevents a second copy. This
  // is why leftovers are cleared before installing.
  nlmsghdr* h = nl.begin(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = static_cast<uint8_t>(rule.family);
  fr->action = FR_ACT_TO_TBL;
  // A table number above 255 would be cut off here: 1000 would become 232, a different table. Such
  // numbers leave the header unspecified and rely on FRA_TABLE.
  fr->table = static_cast<uint8_t>(rule.table < 256 ? rule.table : uint32_t(RT_TABLE_UNSPEC));
  mnl_attr_put_u32(h, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(h, FRA_TABLE, rule.table);
  if (rule.mark) {
    mnl_attr_put_u32(h, FRA_FWMARK, rule.mark);
    // Using the mark as its own mask tests only the mark's bits. With a mark of 0x5, a packet
    // marked 0x15 matches too, since 0x15 & 0x5 is 0x5.
    mnl_attr_put_u32(h, FRA_FWMASK, rule.mark);
  }
  if (rule.suppress) mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, 0);
  return nl.request(h);
}

// The rules this engine installs, in priority order.
std::vector<Rule> ourRules(int family, bool strict) {
  // Lookup tries these in turn. A marked socket resolves in the main table at the first rule.
  // Otherwise, without strict routing, a destination covered by a /24 in main uses that route, but
  // one that matches only main's default (length 0) is suppressed and falls through to the last
  // rule, which sends it to kRouteTable.
  std::vector<Rule> rules;
  rules.push_back({family, kRulePriority, RT_TABLE_MAIN, kSocketMark, false});
  // Without strict routing, routes more specific than the default (local networks) stay direct.
  if (!strict) rules.push_back({family, kRulePriority + 1, RT_TABLE_MAIN, 0, true});
  rules.push_back({family, kRulePriority + 2, kRouteTable, 0, false});
  return rules;
}

int ruleCallback(const nlmsghdr* h, void* data) {
  auto* found = static_cast<std::vector<Rule>*>(data);
  auto* fr = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(h));
  Rule rule;
  rule.family = fr->family;
  // Provisional value; FRA_TABLE overrides it below with the full 32-bit number.
  rule.table = fr->table;
  bool suppress = false;
  for (const nlattr* attr : attributes(h, sizeof(*fr))) {
    switch (mnl_attr_get_type(attr)) {
      case FRA_PRIORITY:
        rule.priority = mnl_attr_get_u32(attr);
        break;
      case FRA_TABLE:
        rule.table = mnl_attr_get_u32(attr);
        break;
      case FRA_FWMARK:
        rule.mark = mnl_attr_get_u32(attr);
        break;
      case FRA_SUPPRESS_PREFIXLEN:
        // The value decides, not the attribute's presence: a rule that suppresses some other
        // length is not one of ours.
        suppress = mnl_attr_get_u32(attr) == 0;
        break;
      default:
        break;
    }
  }
  rule.suppress = suppress;
  // Priority alone is not enough, since other software may use the same range. A rule must also
  // point to kRouteTable, or to the main table with our mark or the suppressor; a plain main-table
  // rule in the range is left alone.
  bool ours = rule.priority >= kRulePriority && rule.priority <= kRulePriority + 2 &&
              (rule.table == kRouteTable ||
               (rule.table == RT_TABLE_MAIN && (rule.mark == kSocketMark || rule.suppress)));
  if (ours) found->push_back(rule);
  return MNL_CB_OK;
}

struct RouteEntry {
  int family = 0;
  uint32_t table = 0;
  uint8_t dstLen = 0;
  int oif = 0;
  uint32_t metric = 0;
  uint8_t type = 0;
};

// Collects routes unfiltered, because clearLeftovers and refresh() select by different tables. A
// route without RTA_OIF keeps oif 0, and one without RTA_PRIORITY keeps metric 0.
int routeCallback(const nlmsghdr* h, void* data) {
  auto* found = static_cast<std::vector<RouteEntry>*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
  RouteEntry entry{rt->rtm_family, rt->rtm_table, rt->rtm_dst_len, 0, 0, rt->rtm_type};
  for (const nlattr* attr : attributes(h, sizeof(*rt))) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        entry.table = mnl_attr_get_u32(attr);
        break;
      case RTA_OIF:
        entry.oif = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case RTA_PRIORITY:
        entry.metric = mnl_attr_get_u32(attr);
        break;
      default:
        break;
    }
  }
  found->push_back(entry);
  return MNL_CB_OK;
}

std::vector<RouteEntry> dumpRoutes(Netlink& nl, int family) {
  std::vector<RouteEntry> routes;
  nlmsghdr* h = nl.begin(RTM_GETROUTE, 0);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  nl.dump(h, routeCallback, &routes);
  return routes;
}

// Removes rules and default routes that an earlier run left behind. Both families are covered
// whatever the current strict setting, since the earlier run may have used the other one.
Status clearLeftovers(Netlink& nl) {
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<Rule> rules;
    nlmsghdr* h = nl.begin(RTM_GETRULE, 0);
    auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    fr->family = static_cast<uint8_t>(family);
    // EAFNOSUPPORT means the host lacks this family, so there is nothing to remove.
    if (int e = nl.dump(h, ruleCallback, &rules); e && e != EAFNOSUPPORT) {
      return errorf("list rules: {}", sysError(e));
    }
    // Deletion starts only after the dump has finished, because both use the same socket and
    // message buffer. ENOENT is accepted: the rule is already gone, which is the goal.
    for (const auto& rule : rules) {
      int e = ruleRequest(nl, RTM_DELRULE, rule);
      if (e && e != ENOENT) return errorf("remove rule {}: {}", rule.priority, sysError(e));
    }
    for (const auto& route : dumpRoutes(nl, family)) {
      if (route.table != kRouteTable || route.dstLen != 0 || route.oif == 0) continue;
      defaultRoute(nl, RTM_DELROUTE, family, route.oif);
    }
  }
  return Status();
}

// The device runs with a virtio-net header in front of every packet, so that the kernel can hand
// over and take back TCP super-packets with their checksum left undone: rewriting a 64 KiB
// packet costs what rewriting a small one does.
//
// The header's layout is the kernel's ABI; <linux/virtio_net.h> does not compile as C++.
struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t headerLength, gsoSize, checksumStart, checksumOffset;
};
// read and writeBack step over the header by this size, so padding would shift the start of the
// packet.
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;

class LinuxTun final : public TunDevice {
 public:
  // `watch` holds the device's descriptor and closes it.
  LinuxTun(asio::posix::stream_descriptor watch, int index, std::string name)
      : fd_(watch.native_handle()),
        index_(index),
        name_(std::move(name)),
        watch_(std::move(watch)) {}
  awaitable<error_code> waitReadable() override {
    auto [ec] =
        co_await watch_.async_wait(asio::posix::stream_descriptor::wait_read, kUseAwaitable);
    co_return ec;
  }
  int index() const override { return index_; }
  const std::string& name() const override { return name_; }

  // Does not block: nullopt means that nothing could be read now, while an empty TunPacket means a
  // read too short to hold the header. The result is a view into buffer, so it lives only as long
  // as that does. A read of 1510 bytes gives a 1500-byte packet starting at offset 10.
  std::optional<TunPacket> read(std::span<uint8_t> buffer) override {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (size_t(n) < sizeof(VnetHeader)) return TunPacket{};
    VnetHeader header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    TunPacket packet;
    packet.data = buffer.subspan(sizeof(header), size_t(n) - sizeof(header));
    // The kernel left the TCP or UDP checksum unfinished, so code that rewrites the packet must
    // treat that field as partial.
    if (header.flags & kNeedsChecksum) packet.checksum = packet::Checksum::Partial;
    return packet;
  }

  // Only for packets returned by read, still in place in their buffer: it steps back 10 bytes to
  // send the original header again, which keeps the segmentation and checksum details. A span from
  // elsewhere would have unrelated memory in front of it.
  void writeBack(const TunPacket& packet) override {
    [[maybe_unused]] auto n = ::write(fd_, packet.data.data() - sizeof(VnetHeader),
                                      packet.data.size() + sizeof(VnetHeader));
  }

  // For packets built by the engine, which have no header in front. writev joins the two parts
  // into a single write, as the device takes one packet per write.
  void write(std::span<const uint8_t> packet) override {
    VnetHeader header{};  // complete checksums, no segmentation
    iovec parts[2] = {{&header, sizeof(header)},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
    [[maybe_unused]] auto n = ::writev(fd_, parts, 2);
  }

 private:
  // Declared before watch_ on purpose: members are initialized in this order, and fd_ must be read
  // from the constructor's argument before that is moved from.
  int fd_, index_;
  std::string name_;
  asio::posix::stream_descriptor watch_;
};

// Holds the capture for as long as it lives. Each route and rule is recorded only once the kernel
// has accepted it, so the destructor undoes exactly what was added, even after an install() that
// stopped halfway.
class LinuxAutoRoute final : public AutoRoute {
 public:
  LinuxAutoRoute(int index, bool strict) : index_(index), strict_(strict) {}
  ~LinuxAutoRoute() override {
    Netlink nl;
    for (const auto& rule : installed_) ruleRequest(nl, RTM_DELRULE, rule);
    for (int family : routes_) defaultRoute(nl, RTM_DELROUTE, family, index_);
  }

  Status install(Netlink& nl) {
    std::vector<int> families = {AF_INET};
    // Without strict routing IPv6 gets neither route nor rules and follows the host's own routing.
    if (strict_) families.push_back(AF_INET6);
    for (int family : families) {
      int e = defaultRoute(nl, RTM_NEWROUTE, family, index_);
      if (e && family == AF_INET6 && (e == EAFNOSUPPORT || e == EACCES || e == EPERM)) {
        // A host without IPv6 has no IPv6 traffic to capture.
        continue;
      }
      if (e) return errorf("add {} route: {}", family == AF_INET ? "ipv4" : "ipv6", sysError(e));
      routes_.push_back(family);
      // The order counts: the rule for marked sockets is in place before the one that captures
      // traffic, so the engine's own connections are not pulled into the tunnel in between.
      for (const auto& rule : ourRules(family, strict_)) {
        if (int re = ruleRequest(nl, RTM_NEWRULE, rule)) {
          return errorf("add rule {}: {}", rule.priority, sysError(re));
        }
        installed_.push_back(rule);
      }
    }
    return Status();
  }

 private:
  int index_;
  bool strict_;
  std::vector<Rule> installed_;
  std::vector<int> routes_;
};

// Keeps the engine's own sockets out of the tunnel. With bind_ set it also tracks the interface of
// the main table's default route; without it interface_ stays empty and protect() only sets the
// mark.
class LinuxProtector final : public SocketProtector {
 public:
  LinuxProtector(asio::any_io_executor executor, bool bind, int tunIndex)
      : bind_(bind), tunIndex_(tunIndex), monitor_(executor) {}

  Status start() {
    if (!bind_) return Status();
    refresh();
    // Route and link changes move the default interface; follow them.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return errorf("watch routes: {}", sysError(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return errorf("watch routes: {}", sysError(e));
    }
    monitor_.assign(fd);
    watch();
    return Status();
  }

  // The binding uses the interface known at the time of the call; a later change affects only
  // sockets protected after it. Loopback destinations are not bound, since they are not reachable
  // through an outside interface.
  Status protect(NativeSocket fd, const asio::ip::address& to) override {
    uint32_t mark = kSocketMark;
    // Needs CAP_NET_ADMIN, which capture has anyway. The mark alone keeps the socket out of the
    // capture; the binding only picks the interface.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
      return errorf("mark socket: {}", sysError(errno));
    }
    if (bind_ && !interface_.empty() && !to.is_loopback() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface_.c_str(),
                     static_cast<socklen_t>(interface_.size())) < 0) {
      return errorf("bind socket to {}: {}", interface_, sysError(errno));
    }
    return Status();
  }
  std::string boundInterface() const override { return interface_; }
  void close() override {
    error_code ignored;
    monitor_.close(ignored);
  }

 private:
  // Picks the IPv4 default route with the lowest metric in the main table, leaving out the tunnel
  // itself. Of two routes with metrics 600 and 100 the second wins; on a tie the first one listed
  // stays. With no candidate, interface_ becomes empty and sockets are no longer bound.
  void refresh() {
    Netlink nl;
    const RouteEntry* best = nullptr;
    auto routes = dumpRoutes(nl, AF_INET);
    for (const auto& r : routes) {
      if (r.table != RT_TABLE_MAIN || r.dstLen != 0 || r.oif == 0 || r.oif == tunIndex_ ||
          r.type != RTN_UNICAST) {
        continue;
      }
      if (!best || r.metric < best->metric) best = &r;
    }
    char name[IF_NAMESIZE] = {};
    std::string found = best && if_indextoname(unsigned(best->oif), name) ? name : "";
    interface_ = found;
  }

  void watch() {
    monitor_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      // Closing the monitor cancels the wait with an error, which ends the chain here.
      if (ec) return;
      std::array<char, 8192> drain;
      // The messages serve only as a signal, as refresh() reads the whole state again. They must
      // still be drained until the non-blocking recv finds nothing, or the next wait would
      // complete at once.
      while (::recv(monitor_.native_handle(), drain.data(), drain.size(), 0) > 0) {
      }
      refresh();
      watch();
    });
  }

  bool bind_;
  int tunIndex_;
  std::string interface_;
  asio::posix::stream_descriptor monitor_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> openTun(asio::any_io_executor executor,
                                           const TunConfig& config) {
  // IFNAMSIZ counts the terminating zero, so 15 characters is the limit. The zeroed ifreq supplies
  // that terminator after the memcpy.
  if (config.name.empty() || config.name.size() >= IFNAMSIZ) {
    return errorf("invalid interface name: {}", config.name);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errorf("open /dev/net/tun: {}", sysError(errno));
  ifreq request{};
  // IFF_NO_PI drops the protocol prefix, leaving the VnetHeader as the only thing in front of a
  // packet.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, config.name.c_str(), config.name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    int e = errno;
    ::close(fd);
    return errorf("create interface {}: {}", config.name, sysError(e));
  }
  // Checksum and IPv4 segmentation offload. A kernel without them still hands over every packet
  // with the header, only smaller and with complete checksums.
  ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  int index = static_cast<int>(if_nametoindex(config.name.c_str()));
  // Kept now because the calls below may change errno before the index is checked.
  int indexError = errno;
  asio::posix::stream_descriptor watch(executor);
  error_code ec;
  watch.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return errorf("watch device: {}", ec.message());
  }
  // From here the device owns the descriptor, so each error return below closes it.
  auto device = std::make_unique<LinuxTun>(std::move(watch), index, config.name);
  if (index == 0) return errorf("interface {}: {}", config.name, sysError(indexError));
  Netlink nl;
  if (!nl.ok()) return Error("netlink: cannot open socket");
  if (auto s = addAddress(nl, index, config.address, config.prefix); !s.ok()) return s.error();
  if (auto s = linkUp(nl, index, config.mtu); !s.ok()) return s.error();
  return std::unique_ptr<TunDevice>(std::move(device));
}

// The caller keeps the returned object for as long as traffic should be captured; destroying it
// removes the rules and routes.
Result<std::unique_ptr<AutoRoute>> installAutoRoute(const TunDevice& device,
                                                    const TunConfig& config) {
  Netlink nl;
  if (!nl.ok()) return Error("netlink: cannot open socket");
  if (auto s = clearLeftovers(nl); !s.ok()) return wrapError("clear leftovers", s.error());
  auto route = std::make_unique<LinuxAutoRoute>(device.index(), config.strictRoute);
  // On failure the destructor removes what was added.
  if (auto s = route->install(nl); !s.ok()) return s.error();
  return std::unique_ptr<AutoRoute>(std::move(route));
}

// Cleans up without a device or a new capture, for use after a run that did not get to undo its
// own changes.
Status clearLeftoverRoutes() {
  Netlink nl;
  if (!nl.ok()) return Error("netlink: cannot open socket");
  return clearLeftovers(nl);
}

Result<std::unique_ptr<SocketProtector>> makeSocketProtector(asio::any_io_executor executor,
                                                             bool bindInterface, int tunIndex) {
  auto protector = std::make_unique<LinuxProtector>(std::move(executor), bindInterface, tunIndex);
  if (auto s = protector->start(); !s.ok()) return s.error();
  return std::unique_ptr<SocketProtector>(std::move(protector));
}

}  // namespace quillnet::engine
