// The shell's test program: the real shell over the test pages, with a command table of its
// own and a control channel on standard input, so a test can drive what a person, the core
// and a hostile page would. Not part of the product.
//
//   ostrel-shell-test-app PAGE [FOREIGN_BASE]
//   ostrel-shell-test-app --program
//
// With --program it shows the program's own pages with the program's own commands (the agent
// is found as the program finds it, OSTREL_AGENT_BIN first) and the agent's output relayed as
// the program relays it: ostrel-desktop, with the control lines below to look into the page.
//
// Commands the test pages may run:
//   hub_endpoint                 the real command
//   test_report {...}            prints "report: <the arguments as JSON>" on standard error
//   test_config                  {"foreign": FOREIGN_BASE}
//   test_fail {text}             fails with that text
//   test_throw                   throws, as a broken command would
// Lines on standard input:
//   tray TEXT                    activates the tray menu item with that text, as a click does
//   menu                         prints "menu: " and the tray items' texts, joined by "|"
//   emit EVENT JSON              emits the event from a thread of its own
//   burst EVENT N                emits the numbers 0 to N-1 as that event, from one thread
//   eval ID SCRIPT               runs the script in the page; prints "eval ID: " and the value as
//                                JSON, or "eval ID failed: " and the error
//   navigate URI                 asks the view to load the address, through the shell's policy
//   foreign URI                  loads the address with the shell's policy set aside, to put a
//                                page of another origin into the view
// The tray's quit prints "stop-agent" where the program stops its agent.

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/program/assets.hpp"
#include "desktop/program/program.hpp"
#include "desktop/commands.hpp"
#include "desktop/hub.hpp"
#include "desktop/shell/shell_linux.hpp"
#include "desktop/shell/startup_thread.hpp"

namespace ostrel::desktop {
std::span<const EmbeddedFile> test_pages();
}

namespace {

using namespace ostrel;
using namespace ostrel::desktop;

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Emits from another thread, as the agent's output relays do.
void emit_from_thread(const std::shared_ptr<EventSink>& events, const std::string& event,
                      const std::vector<Json>& payloads) {
  std::thread relay([&] {
    for (const Json& payload : payloads) events->emit(event, payload);
  });
  relay.join();
}

struct Control {
  std::shared_ptr<EventSink> events;
  std::string pending;
  gulong committed = 0;
  std::vector<gulong> blocked;  // the shell's policy handlers while a foreign page loads
};

void unblock_policy_once_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* control = static_cast<Control*>(data);
  for (gulong handler : control->blocked) g_signal_handler_unblock(view, handler);
  control->blocked.clear();
  g_signal_handler_disconnect(view, control->committed);
  control->committed = 0;
}

struct Evaluation {
  std::string id;
};

void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    print_line(fmt::format("eval {} failed: {}", evaluation->id, error ? error->message : "no value"));
    g_clear_error(&error);
    return;
  }
  gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  print_line(fmt::format("eval {}: {}", evaluation->id, json ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

void run_control_line(Control& control, const std::string& line) {
  ShellWidgets widgets = shell_widgets();
  auto space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "tray" || verb == "menu") {
    std::string texts;
    GList* items = gtk_container_get_children(GTK_CONTAINER(widgets.tray_menu));
    GtkMenuItem* chosen = nullptr;
    for (GList* item = items; item; item = item->next) {
      std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
      texts += (texts.empty() ? "" : "|") + label;
      if (label == rest) chosen = GTK_MENU_ITEM(item->data);
    }
    g_list_free(items);
    if (verb == "menu") print_line("menu: " + texts);
    if (chosen) gtk_menu_item_activate(chosen);
  } else if (verb == "emit") {
    auto split = rest.find(' ');
    auto payload = parse_json(split == std::string::npos ? "null" : rest.substr(split + 1));
    if (payload) emit_from_thread(control.events, rest.substr(0, split), {*payload});
  } else if (verb == "burst") {
    auto split = rest.find(' ');
    std::vector<Json> numbers;
    int count = split == std::string::npos ? 0 : std::atoi(rest.c_str() + split + 1);
    for (int i = 0; i < count; ++i) numbers.emplace_back(i);
    emit_from_thread(control.events, rest.substr(0, split), numbers);
  } else if (verb == "eval") {
    auto split = rest.find(' ');
    std::string script = split == std::string::npos ? "" : rest.substr(split + 1);
    webkit_web_view_evaluate_javascript(widgets.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, evaluated, new Evaluation{rest.substr(0, split)});
  } else if (verb == "navigate") {
    webkit_web_view_load_uri(widgets.view, rest.c_str());
  } else if (verb == "foreign") {
    // Matching by signal alone finds handlers one at a time (blocking by match needs more).
    guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    while (gulong handler = g_signal_handler_find(
               widgets.view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), decide, 0,
               nullptr, nullptr, nullptr)) {
      g_signal_handler_block(widgets.view, handler);
      control.blocked.push_back(handler);
    }
    control.committed =
        g_signal_connect(widgets.view, "load-changed", G_CALLBACK(unblock_policy_once_committed), &control);
    webkit_web_view_load_uri(widgets.view, rest.c_str());
  }
}

gboolean read_control(gint fd, GIOCondition, gpointer data) {
  auto* control = static_cast<Control*>(data);
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return G_SOURCE_REMOVE;
  control->pending.append(buffer, static_cast<std::size_t>(n));
  for (auto end = control->pending.find('\n'); end != std::string::npos; end = control->pending.find('\n')) {
    std::string line = control->pending.substr(0, end);
    control->pending.erase(0, end + 1);
    run_control_line(*control, line);
  }
  return G_SOURCE_CONTINUE;
}

CommandHandler test_commands(std::string foreign) {
  return [foreign](std::string_view name, const Json& args) -> HandlerReply {
    if (name == "hub_endpoint") {
      HubAddr hub = hub_endpoint();
      return Json{{"base", hub.base}, {"ws", hub.ws}};
    }
    if (name == "test_report") {
      print_line("report: " + to_compact(args));
      return Json(nullptr);
    }
    if (name == "test_config") return Json{{"foreign", foreign}};
    if (name == "test_fail") return std::unexpected(args.value("text", ""));
    if (name == "test_throw") throw std::runtime_error("thrown inside");
    return std::nullopt;
  };
}

// The program's own table, as ostrel-desktop wires it.
ShellHooks test_program_hooks(const std::shared_ptr<EventSink>& events) {
  static App& app = *new App;  // never destroyed: a relay thread may outlive main()
  ShellHooks hooks = program_hooks(app, events);
  hooks.stop_agent = [stop = std::move(hooks.stop_agent)] {
    stop();
    print_line("stop-agent");
  };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: ostrel-shell-test-app PAGE [FOREIGN_BASE]\n", stderr);
    return 2;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  std::string page = argv[1];
  std::string foreign = argc > 2 ? argv[2] : "";
  const bool program = page == "--program";

  auto context = run_on_startup_thread<AppContext>([&] {
    AppContext built = program_context(PageTable(program ? program_pages() : test_pages()), PageTable(program_icon()));
    if (!program) built.start_uri = page_uri(page);
    return built;
  });
  if (!context) return 1;

  Shell shell(std::move(*context));
  Control control{shell.events(), {}, 0, {}};
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, read_control, &control);

  ShellHooks hooks;
  if (program) {
    hooks = test_program_hooks(control.events);
  } else {
    hooks.commands = test_commands(foreign);
    hooks.stop_agent = [] { print_line("stop-agent"); };
  }
  auto status = shell.run(std::move(hooks));
  if (!status) {
    fmt::print(stderr, "{}: {}\n", kStartupFailedText, status.error().message());
    return 1;
  }
  return *status;
}
