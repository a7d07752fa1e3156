#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/events.h"
#include "shell/registry.h"

namespace quillnet::shell {

// Trace logs every event name; Debug every call name and, once a minute, how many events of each
// name went out (never arguments, results or payloads, which may hold the token); Error logs only
// the shell's own failures. Each level includes the ones after it.
enum class LogLevel { Trace, Debug, Error };

// Writes a shell diagnostic line when `level` is enabled under `threshold`.
void shellLog(LogLevel threshold, LogLevel level, std::string_view line);

// JSON text for the page: ASCII only, invalid UTF-8 from the backend replaced rather than thrown.
std::string dumpJson(const json& value);

// One call from the page: {"id": number, "object": text, "method": text, "args": [...]}.
struct CallMessage {
  json id;
  std::string object;
  std::string method;
  json args;
};

// Reads a call message; the error says what is malformed.
Result<CallMessage> parseCall(std::string_view text);
// {"id": id, "result": value} or {"id": id, "error": text}.
std::string replyMessage(const json& id, const Result<json>& result);
// {"event": name, "payload": value}.
std::string eventMessage(std::string_view name, const json& payload);

// Runs each job on a thread of its own. The destructor waits for the jobs still running.
class CallRunner {
 public:
  CallRunner() = default;
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;
  ~CallRunner();

  void submit(std::function<void()> job);
  // Waits until no job runs.
  void wait();
  // Waits up to `timeout`; true when no job runs.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  void reapLocked();

  std::mutex mu_;  // guards threads_, finished_, running_
  std::condition_variable idle_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  int running_ = 0;
};

// Named events to every attached transport. emit may be called from any thread and never waits
// for the page; listeners must only queue the message.
class EventHub : public EventSink {
 public:
  using Listener = std::function<void(const std::string& message)>;
  using Clock = std::chrono::steady_clock;

  // `now` is the clock of the per-minute event counts; tests pass their own.
  explicit EventHub(LogLevel logLevel = LogLevel::Error,
                    std::function<Clock::time_point()> now = &Clock::now)
      : logLevel_(logLevel), now_(std::move(now)), countsSince_(now_()) {}

  void setLogLevel(LogLevel level) { logLevel_ = level; }

  // The listener receives each event as an event message text; returns a handle for detach.
  int attach(Listener listener);
  void detach(int handle);

  void emit(std::string_view name, const json& payload) override;

 private:
  // Counts the event; once a minute has passed, returns the line of the counts so far.
  std::optional<std::string> count(std::string_view name);

  std::atomic<LogLevel> logLevel_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards listeners_, next_, counts_ and countsSince_
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int next_ = 1;
  std::map<std::string, std::uint64_t, std::less<>> counts_;  // events by name since countsSince_
  Clock::time_point countsSince_;
};

// Handles call messages for one transport: parses, runs each call on a task of its own against
// the registry and hands the reply text to `reply` on that task.
class Dispatcher {
 public:
  using Reply = std::function<void(std::string message)>;

  Dispatcher(const Registry& registry, LogLevel logLevel)
      : registry_(registry), logLevel_(logLevel) {}

  // Malformed messages without a usable id are dropped with a log line.
  void dispatch(std::string_view text, Reply reply);
  // Waits for every running call.
  void wait() { runner_.wait(); }
  bool waitFor(std::chrono::milliseconds timeout) { return runner_.waitFor(timeout); }

 private:
  const Registry& registry_;
  const LogLevel logLevel_;
  CallRunner runner_;
};

}  // namespace quillnet::shell
