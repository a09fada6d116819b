#include "desktop/shell/shell_linux.hpp"

#include <gdk/gdk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/allocator.hpp"
#include "base/text.hpp"
#include "desktop/shell/log.hpp"
#include "desktop/shell/page_events.hpp"
#include "desktop/shell/tray_linux.hpp"

namespace ostrel::desktop {
namespace {

// What the event sink needs of the shell: the view, on the main thread only, and the events
// waiting for it. The sink, an arranged delivery and a batch in the page each hold it, so an
// event that arrives after the shell has gone finds no view rather than freed memory.
struct Bridge {
  explicit Bridge(std::vector<EventBound> bounds) : queue(std::move(bounds)) {}

  WebKitWebView* view = nullptr;
  PageEventQueue queue;
  // Main thread only: what went to the page since the free memory was last handed back, and the
  // timer that hands it back once the events have been quiet a while.
  std::size_t delivered_bytes = 0;
  guint release_timer = 0;
};

// Main-loop sources and calls into the page hold the bridge through one of these.
void delete_bridge_ref(gpointer data) { delete static_cast<std::shared_ptr<Bridge>*>(data); }

// A flood of events leaves its freed buffers with the allocator (the relays' lines, the batches,
// their copies on the way to the web process), and glibc keeps them. Once a flood has been
// quiet for a second they are handed back, once (a trickle of lines: once per MiB of them).
constexpr std::size_t kFloodBytes = 1024 * 1024;
constexpr guint kQuietSeconds = 1;

gboolean release_after_flood(gpointer data) {
  Bridge* bridge = static_cast<std::shared_ptr<Bridge>*>(data)->get();
  bridge->release_timer = 0;
  bridge->delivered_bytes = 0;
  release_free_memory();
  return G_SOURCE_REMOVE;
}

void note_delivered(const std::shared_ptr<Bridge>& bridge, std::size_t bytes) {
  bridge->delivered_bytes += bytes;
  if (bridge->delivered_bytes < kFloodBytes) return;
  if (bridge->release_timer != 0) g_source_remove(bridge->release_timer);
  // The timer holds the bridge: it is never destroyed before it.
  bridge->release_timer = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kQuietSeconds, release_after_flood, new std::shared_ptr<Bridge>(bridge), delete_bridge_ref);
}

void deliver_next(const std::shared_ptr<Bridge>& bridge);

gboolean deliver_arranged(gpointer data) {
  deliver_next(*static_cast<const std::shared_ptr<Bridge>*>(data));
  return G_SOURCE_REMOVE;
}

// Batches in a row are a tenth of a second apart: ten updates a second keep a flood's newest
// line close behind, and every call into the page costs both processes the same whatever it
// carries. A flood of calls a frame apart left some 20 MiB in the web view's side of the
// program long after it; a tenth of a second apart, under 5.
constexpr guint kBatchSpacingMs = 100;

// The page has run the batch (or can't any more: the call failed, the page went): the next one,
// which holds whatever came meanwhile, a tenth of a second later.
void batch_ran(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  g_clear_error(&error);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kBatchSpacingMs, deliver_arranged, data, delete_bridge_ref);
}

// On the main loop: the pending events to the page in one call, and nothing more until the page
// has run it, so the page never has more than one batch of events ahead of a command's answer.
// The batch reaches the page as the value of a local of a fixed function body, never as part of
// a script's text. Without an own page to take them, the events are dropped.
void deliver_next(const std::shared_ptr<Bridge>& bridge) {
  while (auto batch = bridge->queue.take()) {
    note_delivered(bridge, batch->size());
    WebKitWebView* view = bridge->view;
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !is_own_page(uri)) continue;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_string(batch->c_str()));
    std::string_view body = event_delivery_script();
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                   batch_ran, new std::shared_ptr<Bridge>(bridge));
    return;
  }
}

class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}

  void emit(std::string_view event, const Json& payload) override {
    // GVariant strings must be UTF-8 without NUL; the writer repairs the payload, the name is
    // the core's own.
    std::string name(event);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
    if (!bridge_->queue.push(std::move(name), to_compact(payload))) return;  // a delivery is under way
    // Always a source on the main context, never g_main_context_invoke: that runs the function
    // at once on the calling thread whenever the main thread does not hold the context just
    // then, which between two iterations of the application's loop it does not.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_arranged, new std::shared_ptr<Bridge>(bridge_), delete_bridge_ref);
  }

 private:
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace

struct Shell::Impl {
  AppContext context;
  ShellHooks hooks;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<ShellEvents> events;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  int exit_status = 0;

  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static void on_shutdown(GApplication* app, gpointer self);
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer self);

  void set_default_icon();
  void build_window();
  void show_main_window();
};

namespace {

// The shell inside g_application_run, read by shell_widgets on the main thread.
const Shell::Impl* running_shell = nullptr;

}  // namespace

void Shell::Impl::on_startup(GApplication*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->set_default_icon();

  WebKitWebContext* web = webkit_web_context_get_default();
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_page, impl, nullptr);
  // Secure, so the pages count as a secure context (fetch to an https hub is no mixed content);
  // CORS-enabled, so the main page's fetch calls to the hub are cross-origin requests the hub
  // can allow, rather than refused outright.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  TrayActions actions;
  actions.show_window = [impl] { impl->show_main_window(); };
  actions.stop_agent = [impl] {
    if (impl->hooks.stop_agent) impl->hooks.stop_agent();
  };
  actions.exit = [impl](int status) {
    impl->exit_status = status;
    g_application_quit(G_APPLICATION(impl->app));
  };
  impl->tray = std::make_unique<Tray>(std::move(actions), impl->context.icon_png, impl->context.identifier);
}

// The first activation builds the window; a later one (a second start of the program, which
// hands over to this one and ends) shows it again.
void Shell::Impl::on_activate(GApplication*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (!impl->window) impl->build_window();
  impl->show_main_window();
}

void Shell::Impl::on_shutdown(GApplication*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->bridge->view = nullptr;
  impl->tray.reset();
  if (impl->window) gtk_widget_destroy(impl->window);
  impl->window = nullptr;
  impl->view = nullptr;
}

void Shell::Impl::set_default_icon() {
  if (!context.icon_png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const auto* bytes = reinterpret_cast<const guchar*>(context.icon_png->data());
  bool written = gdk_pixbuf_loader_write(loader, bytes, context.icon_png->size(), &error);
  // Closed in any case; its error counts only when the bytes went in.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (written && closed) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    shell_log(fmt::format("没有窗口图标：{}", error ? error->message : "图片无法读取"));
  }
  g_clear_error(&error);
  g_object_unref(loader);
}

void Shell::Impl::build_window() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string channel(kMessageChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);

  // The page API goes into the top frame of the program's own pages only; a frame or page of
  // another origin (which the policy below keeps out anyway) would not get it.
  std::string own_pages = fmt::format("{}://{}/*", kPageScheme, kPageHost);
  const char* allow[] = {own_pages.c_str(), nullptr};
  std::string source(context.page_api_script);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  bridge->view = view;

  window = gtk_application_window_new(app);
  std::string label(context.window.label);
  std::string title(context.window.title);
  gtk_widget_set_name(window, label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, context.start_uri.c_str());
  gtk_widget_show_all(window);
}

void Shell::Impl::show_main_window() {
  if (!window) return;
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

void Shell::Impl::serve_page(WebKitURISchemeRequest* request, gpointer self) {
  const auto* impl = static_cast<const Impl*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = uri && is_own_page(uri) && path
                  ? impl->context.pages.serve(path)
                  : std::unexpected(PageError{PageError::Kind::NotFound, path ? path : ""});
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::size_t size = page->size();
  auto* owned = new std::string(std::move(*page));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  std::string type(content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Commands run here, on the main thread, one at a time. The sender is judged by the address of
// the page the view shows when the message arrives: only the program's own pages get answers.
gboolean Shell::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  std::string page = uri ? uri : "";
  std::expected<std::string, std::string> answer = std::unexpected(std::string(kRefusedText));
  if (is_own_page(page) && !jsc_value_is_string(value)) {
    answer = std::unexpected(std::string("命令请求格式不对：不是文本"));
  } else if (is_own_page(page)) {
    gchar* message = jsc_value_to_string(value);
    answer = answer_page_message(impl->hooks.commands, page, message);
    g_free(message);
  }
  if (answer) {
    GBytes* bytes = g_bytes_new(answer->data(), answer->size());
    JSCValue* text = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
  }
  return TRUE;
}

// Nothing of another origin is ever shown: the pages can run every command, and some of
// them read the login token or start programs.
gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  shell_log(fmt::format("{} {}", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "拒绝打开新窗口" : "拒绝加载",
                        debug_quoted(target)));
  return TRUE;
}

// window.open from a person's click arrives here without a policy decision first.
GtkWidget* Shell::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  shell_log(fmt::format("拒绝打开新窗口 {}", debug_quoted(uri ? uri : "")));
  return nullptr;
}

// Closing only hides: the page, its log and the agent it started live on until the tray's quit.
gboolean Shell::Impl::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

std::string ShellFailure::message() const {
  switch (kind) {
    case Kind::NoDisplay:
      return detail.empty() ? "无法打开显示器（没有设置 DISPLAY）" : "无法打开显示器 " + detail;
    case Kind::Startup:
      return detail;
  }
  return detail;
}

Shell::Shell(AppContext context) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::move(context);
  impl_->bridge = std::make_shared<Bridge>(impl_->context.event_bounds);
  impl_->events = std::make_shared<ShellEvents>(impl_->bridge);
}

Shell::~Shell() = default;

std::shared_ptr<EventSink> Shell::events() const { return impl_->events; }

std::expected<int, ShellFailure> Shell::run(ShellHooks hooks) {
  impl_->hooks = std::move(hooks);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(ShellFailure{ShellFailure::Kind::NoDisplay,
                                        display && *display ? debug_quoted(display) : ""});
  }

  std::string identifier(impl_->context.identifier);
  impl_->app = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(Impl::on_shutdown), impl_.get());

  // Registering finds a copy already running in this session (then run() only asks it to show
  // its window); without a session bus the application runs alone.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    ShellFailure failure{ShellFailure::Kind::Startup, error->message};
    g_error_free(error);
    g_clear_object(&impl_->app);
    return std::unexpected(std::move(failure));
  }
  running_shell = impl_.get();
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  running_shell = nullptr;
  g_clear_object(&impl_->app);
  if (status != 0)
    return std::unexpected(ShellFailure{ShellFailure::Kind::Startup, fmt::format("退出状态 {}", status)});
  return impl_->exit_status;
}

ShellWidgets shell_widgets() {
  if (!running_shell) return {};
  const Shell::Impl& impl = *running_shell;
  return ShellWidgets{impl.window ? GTK_WINDOW(impl.window) : nullptr, impl.view,
                      impl.tray ? impl.tray->menu() : nullptr};
}

}  // namespace ostrel::desktop
