#include "desktop/shell/context.hpp"

#include <utility>

#include "desktop/shell/page_api.hpp"

namespace ostrel::desktop {

AppContext build_app_context(const ProgramInfo& program, PageTable pages, PageTable icons) {
  AppContext context;
  context.product_name = program.product_name;
  context.version = program.version;
  context.identifier = program.identifier;
  context.window = program.window;
  context.start_uri = page_uri(program.start_page);
  context.pages = std::move(pages);
  context.page_api_script = page_api_script();
  // Only the main page listens to the agent's lines, and it keeps the latest of them.
  context.event_bounds = {EventBound{"agent-log", kLogViewLines}};
  if (auto icon = icons.serve(kIconKey)) context.icon_png = std::move(*icon);
  return context;
}

}  // namespace ostrel::desktop
