/*
 * Writes whole lines to standard output or standard error through one helper, which guards both
 * streams with the same mutex and flushes after each line.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quillnet {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeLine(std::FILE* stream, std::string_view prefix, std::string_view line) {
  // The text is complete before the lock is taken, so one write covers it; a line already ending
  // in a newline gets no second one.
  std::string text;
  text.reserve(prefix.size() + line.size() + 1);
  text.append(prefix).append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(outputMutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void logLine(std::string_view line) { writeLine(stdout, {}, line); }

void fatalLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  writeLine(stderr, std::string_view(prefix, n), line);
}

}  // namespace quillnet
