#pragma once

// The engine's command channel: a server on 127.0.0.1 at the set-up command port that streams
// status and group reports, selects outbounds and runs latency tests for the attached instance,
// and the client side of it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillnet::engine {

class EngineService;

enum class Command : uint8_t { Status = 1, Group = 5, SelectOutbound = 6, URLTest = 7 };

struct StatusReport {
  int64_t memory = 0;      // resident bytes of the process
  int32_t goroutines = 0;  // engine threads
  int32_t connectionsIn = 0;
  int32_t connectionsOut = 0;
  bool trafficAvailable = false;
  int64_t uplink = 0, downlink = 0;            // bytes during the last whole second
  int64_t uplinkTotal = 0, downlinkTotal = 0;  // bytes since the attached instance started
  bool operator==(const StatusReport&) const = default;
};

struct GroupItem {
  std::string tag, type;
  int64_t urlTestTime = 0;   // unix seconds of the last test, 0 when none
  int32_t urlTestDelay = 0;  // ms, 0 when never tested or the last test failed
  bool operator==(const GroupItem&) const = default;
};

struct OutboundGroup {
  std::string tag, type;
  bool selectable = false;
  std::string selected;
  bool isExpand = true;
  std::vector<GroupItem> items;
  bool operator==(const OutboundGroup&) const = default;
};

struct SystemProxyStatus {
  bool available = false, enabled = false;
};

// Answers the server's service callbacks. Called from the command server's thread.
class CommandServerHandler {
 public:
  virtual ~CommandServerHandler() = default;
  virtual Status ServiceReload() = 0;
  virtual void PostServiceClose() = 0;
  virtual SystemProxyStatus GetSystemProxyStatus() = 0;
  virtual Status SetSystemProxyEnabled(bool enabled) = 0;
};

class CommandServerImpl;

// Serves command connections on 127.0.0.1:commandPort() on a thread of its own; every connection
// first presents the per-process secret, or it is dropped.
class CommandServer {
 public:
  // handler must outlive the server. logLimit bounds the kept log lines (the engine's log goes
  // to the instance's EngineLogSink, so none are kept today).
  CommandServer(CommandServerHandler* handler, int logLimit);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Binds and starts serving. When set-up asked for port 0, the bound port becomes commandPort().
  Status start();
  // Stops serving and drops every connection. Idempotent.
  void close();
  // Attaches an instance (nullptr detaches). Triggers a group report to group streams.
  void setService(std::shared_ptr<EngineService> service);

 private:
  std::shared_ptr<CommandServerImpl> impl_;
};

// Receives a command client's callbacks, one at a time, on the client's own reading thread.
// Callbacks may make fresh command connections (selectOutbound, urlTest).
class CommandClientHandler {
 public:
  virtual ~CommandClientHandler() = default;
  virtual void Connected() = 0;
  virtual void Disconnected(std::string message) = 0;
  virtual void ClearLog() = 0;
  virtual void WriteLog(std::string message) = 0;
  virtual void WriteStatus(const StatusReport& report) = 0;
  virtual void WriteGroups(const std::vector<OutboundGroup>& groups) = 0;
  virtual void InitializeRouteMode(std::vector<std::string> modes, std::string current) = 0;
  virtual void UpdateRouteMode(std::string mode) = 0;
};

struct CommandClientOptions {
  Command command = Command::Status;
  int64_t statusIntervalNs = 0;
};

class CommandClientImpl;

// A long-lived report stream (Status or Group). Never reconnects by itself.
class CommandClient {
 public:
  // handler must outlive the client.
  CommandClient(CommandClientHandler* handler, CommandClientOptions options);
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Up to 10 attempts to reach the server, waiting 100 ms + 50 ms × attempt index after each
  // failure; then sends the request, calls Connected and starts the reading thread. Blocks.
  Status connect();
  // Closes the connection and joins the reading thread. Not from a callback of this client.
  void disconnect();

 private:
  std::unique_ptr<CommandClientImpl> impl_;
};

// One request over a fresh connection; the server's error text comes back as the error.
Status selectOutbound(std::string_view groupTag, std::string_view outboundTag);
// Starts a latency test of a group; the server answers at once and tests in the background.
Status urlTest(std::string_view groupTag);

}  // namespace quillnet::engine
