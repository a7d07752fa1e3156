/*
 * Carries calls and events between the page and the backend as JSON text. Dispatcher parses a
 * call, runs it against the registry on a CallRunner thread and passes the reply text to the
 * transport's callback; EventHub turns an emitted event into one message for the attached
 * listeners. CallRunner and EventHub keep their changing state under a mutex but run jobs and
 * listeners outside it.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "common/log.h"

namespace quillnet::shell {

void shellLog(LogLevel threshold, LogLevel level, std::string_view line) {
  if (level < threshold) return;
  logLine(fmt::format("shell: {}", line));
}

std::string dumpJson(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

Result<CallMessage> parseCall(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("malformed call: not a JSON object");
  CallMessage call;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number()) return Error("malformed call: no numeric id");
  // Kept as JSON rather than converted, so the reply returns the number in the form it came.
  call.id = *id;
  auto object = j.find("object");
  auto method = j.find("method");
  if (object == j.end() || !object->is_string() || method == j.end() || !method->is_string()) {
    return Error("malformed call: object and method must be text");
  }
  call.object = object->get<std::string>();
  call.method = method->get<std::string>();
  auto args = j.find("args");
  call.args = args == j.end() ? json::array() : *args;
  return call;
}

std::string replyMessage(const json& id, const Result<json>& result) {
  json reply = {{"id", id}};
  if (result) {
    reply["result"] = *result;
  } else {
    reply["error"] = result.error().message();
  }
  return dumpJson(reply);
}

std::string eventMessage(std::string_view name, const json& payload) {
  return dumpJson(json{{"event", name}, {"payload", payload}});
}

CallRunner::~CallRunner() {
  wait();
  // Once running_ is zero, each job's thread has put itself in finished_, so this reap joins all
  // threads left in the list.
  std::lock_guard lock(mu_);
  reapLocked();
}

void CallRunner::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  reapLocked();
  // Counted before the thread starts, so a wait right after submit already sees the job.
  ++running_;
  // The iterator is set before the thread can look at it: the thread takes mu_ first.
  auto slot = threads_.emplace(threads_.end());
  *slot = std::thread([this, slot, job = std::move(job)]() mutable {
    // The job and its captures are destroyed at the end of this statement, before running_ drops,
    // so wait does not return while the runner still holds them.
    std::exchange(job, nullptr)();
    std::lock_guard lock(mu_);
    finished_.push_back(slot);
    if (--running_ == 0) idle_.notify_all();
  });
}

void CallRunner::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool CallRunner::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void CallRunner::reapLocked() {
  for (auto it : finished_) {
    // Joining under mu_ does not deadlock: an entry is visible here only after its thread has
    // released mu_, its last use of the runner.
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

int EventHub::attach(Listener listener) {
  std::lock_guard lock(mu_);
  int handle = next_++;
  listeners_[handle] = std::make_shared<Listener>(std::move(listener));
  return handle;
}

void EventHub::detach(int handle) {
  std::lock_guard lock(mu_);
  listeners_.erase(handle);
}

std::optional<std::string> EventHub::count(std::string_view name) {
  // Needs mu_ held by the caller.
  auto it = counts_.find(name);
  if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
  ++it->second;
  Clock::time_point now = now_();
  // Checked only when an event arrives, and that event is already counted. With the window opened
  // at 0 s, events at 1, 30 and 60 s give a line with 3 at 60 s, and the next window opens there.
  if (now - countsSince_ < std::chrono::minutes(1)) return std::nullopt;
  std::string line = "events in the last minute:";
  const char* separator = " ";
  for (const auto& [event, n] : counts_) {
    line += fmt::format("{}{} {}", separator, event, n);
    separator = ", ";
  }
  counts_.clear();
  countsSince_ = now;
  return line;
}

void EventHub::emit(std::string_view name, const json& payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  std::optional<std::string> counts;
  {
    std::lock_guard lock(mu_);
    // Copied so that listeners run without mu_ and may attach or detach themselves; the shared_ptr
    // keeps a listener alive if it is detached meanwhile.
    for (const auto& [handle, listener] : listeners_) targets.push_back(listener);
    counts = count(name);
  }
  shellLog(logLevel_, LogLevel::Trace, fmt::format("event {}", name));
  if (counts) shellLog(logLevel_, LogLevel::Debug, *counts);
  if (targets.empty()) return;
  std::string message = eventMessage(name, payload);
  for (const auto& listener : targets) (*listener)(message);
}

void Dispatcher::dispatch(std::string_view text, Reply reply) {
  auto call = parseCall(text);
  // The parse error carries no id to answer with, so `reply` is not called.
  if (!call) {
    shellLog(logLevel_, LogLevel::Error, call.error().message());
    return;
  }
  shellLog(logLevel_, LogLevel::Debug, fmt::format("call {}.{}", call->object, call->method));
  runner_.submit([this, call = std::move(*call), reply = std::move(reply)] {
    Result<json> result = registry_.call(call.object, call.method, call.args);
    if (!result) {
      shellLog(
          logLevel_, LogLevel::Debug,
          fmt::format("call {}.{} failed: {}", call.object, call.method, result.error().message()));
    }
    reply(replyMessage(call.id, result));
  });
}

}  // namespace quillnet::shell
