#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/events.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/registry.h"

namespace quillnet::shell {

// The run-time context the shell hands to the lifecycle callbacks: the event channel to the page.
// Valid from start-up until the shell returns.
using Context = EventSink;

struct Colour {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

enum class WindowStartState { Normal, Maximised, Minimised, Fullscreen };

// The application options. Sizes are in pixels; 0 means "no limit" for the minimum and maximum.
struct Options {
  std::string title;
  int width = 1024;
  int height = 768;
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;
  bool resizable = true;
  bool fullscreen = false;
  bool frameless = false;
  bool startHidden = false;
  bool hideWindowOnClose = false;
  bool alwaysOnTop = false;
  WindowStartState windowStartState = WindowStartState::Normal;
  Colour background;
  // The page root; must be set. Served at "/" with history-path fallback to "index.html".
  const AssetTree* assets = nullptr;
  LogLevel logLevel = LogLevel::Error;
  // Where the page's web storage and cache live; empty: "quillnet" under the user's data folder.
  std::string dataDir;

  // Lifecycle, all on the shell's main thread. onBeforeClose returns true to keep the window.
  std::function<void(Context&)> onStartup;
  std::function<void(Context&)> onDomReady;
  std::function<bool(Context&)> onBeforeClose;
  std::function<void(Context&)> onShutdown;

  // The bound objects; the shell adds its own ("Secrets", "Shell") before running.
  Registry* bind = nullptr;
};

// Opens the window, serves the page and runs until the window closes. Returns an error when no
// window can be opened (no display, bad options). Must be called from the process's main thread.
Status run(const Options& options);

// The page's data folder: options.dataDir, or "quillnet" under the user's data folder.
std::string dataDirectory(const Options& options);

}  // namespace quillnet::shell
