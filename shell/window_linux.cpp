// The Linux transport: a GTK 3 window holding a WebKitGTK view that loads the embedded page
// through the "quillnet" URI scheme and talks to the bound objects through script messages.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>

#include "shell/bridge.h"
#include "shell/links.h"
#include "shell/page_host_script.h"
#include "shell/secrets.h"
#include "shell/shell.h"
#include "shell/window_run.h"

namespace quillnet::shell {
namespace {

constexpr const char* kScheme = "quillnet";
constexpr const char* kPageUrl = "quillnet://app/";
constexpr const char* kChannel = "quillnet";

// State shared between the main loop and the call and event threads. Messages are posted to the
// main loop only while `open` is true; after the loop ends the pending ones are drained.
struct Window {
  const Options* options = nullptr;
  EventHub* hub = nullptr;
  Dispatcher* dispatcher = nullptr;
  GtkWidget* window = nullptr;
  // Used on the main loop's thread alone, so it needs no lock. onDestroy sets it to null, and
  // callbacks that can run after that check it first.
  WebKitWebView* view = nullptr;

  std::mutex mu;  // guards open
  bool open = true;
};

// One queued script. It is allocated by postToPage and freed by runPosted, so each queued source
// must run once.
struct Posted {
  Window* window;
  std::string script;
};

// Takes ownership before looking at the view, so the script is freed even when the window is
// already gone.
gboolean runPosted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  Window* w = posted->window;
  if (w->view) {
    webkit_web_view_evaluate_javascript(w->view, posted->script.data(),
                                        static_cast<gssize>(posted->script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Hands a message for the page to the main loop; safe from any thread, never waits.
void postToPage(Window* w, const std::string& message) {
  std::lock_guard lock(w->mu);
  // The lock covers both this check and g_idle_add. Once run has set open to false, no further
  // source can appear, and its drain at the end finds them all.
  if (!w->open) return;
  // The message goes in unquoted as a JavaScript expression, so it must be JSON: {"id":1} becomes
  // window.__quillnetReceive({"id":1});
  auto* posted = new Posted{w, fmt::format("window.__quillnetReceive({});", message)};
  g_idle_add(runPosted, posted);
}

bool isPageUri(const char* uri) { return uri && g_str_has_prefix(uri, "quillnet://app/"); }

// Answers each request exactly once, with an error or with a stream. The user data is the Window,
// whose options hold the embedded files.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto served = resolveAsset(*w->options->assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded data is static: the stream reads it in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      served->data.data(), static_cast<gssize>(served->data.size()), nullptr);
  // Passes on the bare type: "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // find gives npos and substr keeps the whole text.
  std::string mime(served->mime.substr(0, served->mime.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(served->data.size()),
                                   mime.c_str());
  // The request holds its own reference to the stream while WebKit reads it.
  g_object_unref(stream);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only our own page may call the backend.
  if (!isPageUri(webkit_web_view_get_uri(w->view))) {
    shellLog(w->options->logLevel, LogLevel::Error, "refused a call from a foreign page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A message that is not a string is dropped with no reply.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  // The reply may come from a call thread, where WebKit must not be touched, so it goes back
  // through postToPage, which drops it once the window has closed.
  w->dispatcher->dispatch(message, [w](std::string reply) { postToPage(w, reply); });
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling. The
  // navigations below are decided here and return TRUE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(
      webkit_navigation_policy_decision_get_navigation_action(navigation));
  const char* uri = webkit_uri_request_get_uri(request);
  LinkAction action =
      decideLink(uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  if (action == LinkAction::Show) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Ignored before anything else is tried, so the view stays where it is whether or not the link
  // can be handed on.
  webkit_policy_decision_ignore(decision);
  // Only our own page may send the user elsewhere.
  if (action == LinkAction::Hand && isPageUri(webkit_web_view_get_uri(w->view))) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      shellLog(w->options->logLevel, LogLevel::Error,
               fmt::format("no handler opened the link: {}", error ? error->message : "unknown"));
      g_clear_error(&error);
    }
    return TRUE;
  }
  shellLog(w->options->logLevel, LogLevel::Error, "refused to leave the page");
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Fires for every finished load, so reloading the page calls onDomReady again.
  if (event == WEBKIT_LOAD_FINISHED && w->options->onDomReady) w->options->onDomReady(*w->hub);
}

// TRUE keeps the window; FALSE lets GTK destroy it, which leads to onDestroy and the end of the
// loop. onBeforeClose is asked first, so it can stop the hiding as well.
gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->options->onBeforeClose && w->options->onBeforeClose(*w->hub)) return TRUE;
  if (w->options->hideWindowOnClose) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Must be cleared here: the view goes with its window, while run still drains queued scripts
  // after the loop has ended.
  w->view = nullptr;
  gtk_main_quit();
}

// Runs as an idle callback because the bound function may be called on another thread, and GTK
// belongs to the main one. Frees the string it was handed.
gboolean setClipboard(gpointer data) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                         static_cast<gint>(text->size()));
  return G_SOURCE_REMOVE;
}

// A polite stop (log-out, kill) closes the window the way the user would, so the page's web
// storage is written out.
gboolean onStopSignal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Goes through the delete event, so onDelete still has its say.
  if (w->view) gtk_window_close(GTK_WINDOW(w->window));
  // The source stays installed, so a later signal is handled too and run can remove it by its id.
  return G_SOURCE_CONTINUE;
}

// The caller owns the returned context. Web storage goes under dataDir, while the cache has its
// own folder in the user's cache directory.
WebKitWebContext* newWebContext(const std::string& dataDir) {
  std::string cacheDir = fmt::format("{}/quillnet", g_get_user_cache_dir());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  return context;
}

void configureWindow(GtkWindow* window, const Options& o) {
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (o.minWidth > 0 || o.minHeight > 0) {
    geometry.min_width = o.minWidth;
    geometry.min_height = o.minHeight;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (o.maxWidth > 0 || o.maxHeight > 0) {
    // GDK_HINT_MAX_SIZE makes GTK read both fields, so a side without a limit needs a huge one:
    // maxWidth 800 with maxHeight 0 gives 800 by G_MAXINT.
    geometry.max_width = o.maxWidth > 0 ? o.maxWidth : G_MAXINT;
    geometry.max_height = o.maxHeight > 0 ? o.maxHeight : G_MAXINT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(window, o.resizable);
  gtk_window_set_decorated(window, !o.frameless);
  gtk_window_set_keep_above(window, o.alwaysOnTop);
  // The fullscreen flag wins over whatever windowStartState says.
  if (o.fullscreen || o.windowStartState == WindowStartState::Fullscreen) {
    gtk_window_fullscreen(window);
  } else if (o.windowStartState == WindowStartState::Maximised) {
    gtk_window_maximize(window);
  } else if (o.windowStartState == WindowStartState::Minimised) {
    gtk_window_iconify(window);
  }
}

}  // namespace

// An explicit dataDir is used as it stands; otherwise the folder sits below the user's data
// directory, commonly ~/.local/share/quillnet.
std::string dataDirectory(const Options& options) {
  if (!options.dataDir.empty()) return options.dataDir;
  return fmt::format("{}/quillnet", g_get_user_data_dir());
}

// Sets everything up, blocks in gtk_main until onDestroy quits it, then takes things down.
// Callbacks and call threads hold the address of w, a local, so the function returns only after
// endWindowRun has seen the running calls finish.
Status run(const Options& options) {
  if (Status ok = checkWindowOptions(options); !ok) return ok;
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");

  Window w;
  w.options = &options;
  // Lives for the whole process: the backend keeps the context and may emit after the loop ends.
  static EventHub hub;
  hub.setLogLevel(options.logLevel);
  w.hub = &hub;

  // The page's own objects beside the application's.
  Registry registry = *options.bind;
  Secrets secrets(newLibsecretBackend());
  secrets.bindTo(registry);
  registry.bindFn("Shell", "ClipboardSetText",
                  std::function<void(std::string)>([&w](std::string text) {
                    // The same rule as in postToPage: check and queue under one lock, so nothing
                    // is added after the drain.
                    std::lock_guard lock(w.mu);
                    if (w.open) g_idle_add(setClipboard, new std::string(std::move(text)));
                  }));
  auto dispatcher = std::make_unique<Dispatcher>(registry, options.logLevel);
  w.dispatcher = dispatcher.get();

  WebKitWebContext* context = newWebContext(dataDirectory(options));
  // Has to be in place before the view loads kPageUrl, which only this handler can answer.
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Module scripts and web storage need a secure, CORS-enabled origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so it runs before the page's own scripts. Only the top frame gets
  // it, not frames embedded in the page.
  WebKitUserScript* script =
      webkit_user_script_new(kPageHostScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // "::" must equal kChannel.
  g_signal_connect(content, "script-message-received::quillnet", G_CALLBACK(onScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler(content, kChannel);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference from here on.
  g_object_unref(content);
  w.view = view;
  // GdkRGBA wants fractions: a channel of 51 becomes 0.2 and 255 becomes 1.0.
  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0,
                     options.background.b / 255.0, options.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  configureWindow(GTK_WINDOW(w.window), options);
  // The container takes over the view's floating reference, so destroying the window lets go of
  // the view as well.
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(onDestroy), &w);

  guint term = g_unix_signal_add(SIGTERM, onStopSignal, &w);
  guint interrupt = g_unix_signal_add(SIGINT, onStopSignal, &w);
  // Attached before onStartup, so events emitted there already have a listener.
  int events = hub.attach([&w](const std::string& message) { postToPage(&w, message); });
  if (options.onStartup) options.onStartup(hub);
  webkit_web_view_load_uri(view, kPageUrl);
  if (!options.startHidden) gtk_widget_show_all(w.window);
  shellLog(options.logLevel, LogLevel::Debug, "window open");

  gtk_main();
  // Both signal sources hold the address of w and must go before it does.
  g_source_remove(term);
  g_source_remove(interrupt);

  // The loop has ended: no message reaches the page any more; running calls finish first.
  {
    std::lock_guard lock(w.mu);
    w.open = false;
  }
  endWindowRun(options, hub, events, *dispatcher);
  // Turns the loop without blocking until nothing is ready. Leftover runPosted callbacks free
  // their scripts and, with view null, evaluate nothing. It follows endWindowRun, whose onShutdown
  // may still need the Window.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  dispatcher.reset();
  g_object_unref(context);
  return {};
}

}  // namespace quillnet::shell
