/*
 * Runs the application on GTK and translates between GTK's signals and the delegate's calls. The
 * first activation launches the delegate and later ones are reopen requests, while menu choices
 * from the menu bar and the tray meet in one method that sends them to the delegate, the window or
 * the web view. Quitting passes through a small state machine: a request is refused, carried out,
 * or left pending until the delegate replies. The launched, pending and terminated flags keep
 * these paths from running too early, twice or after the end.
 */
#include "host/platform/linux/gtk_application.h"

#include <glib-unix.h>

#include <csignal>
#include <string>

#include "host/platform/linux/gobject_ptr.h"
#include "host/platform/linux/indicator_status_item.h"

namespace keln::host {
namespace {

struct NamedAction {
  MenuAction action;
  const char* name;
};

// The names serve both the registered actions and the menu items that refer to them. An action
// without a row here gets no menu item.
constexpr NamedAction namedActions[] = {
    {MenuAction::Show, "show"}, {MenuAction::About, "about"}, {MenuAction::Quit, "quit"},
    {MenuAction::Hide, "hide"}, {MenuAction::Undo, "undo"},   {MenuAction::Cut, "cut"},
    {MenuAction::Copy, "copy"}, {MenuAction::Paste, "paste"}, {MenuAction::SelectAll, "select-all"},
};

const char* nameOf(MenuAction action) {
  for (const auto& named : namedActions)
    if (named.action == action) return named.name;
  return nullptr;
}

// Null means that the action is not an editing command, and perform then does nothing with it.
const char* editingCommand(MenuAction action) {
  switch (action) {
    case MenuAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

void actionActivated(GSimpleAction*, GVariant*, gpointer data) {
  const auto& target = *static_cast<GtkApplicationAdapter::ActionTarget*>(data);
  target.application->perform(target.action);
}

// The platform's command modifier is Ctrl here.
void setAccelerator(GtkApplication* application, MenuAction action, const std::string& key) {
  const char* name = nameOf(action);
  if (!name || key.empty()) return;
  // Copy with the key "c" binds <Control>c to app.copy; the "app." prefix is how GTK finds actions
  // registered on the application.
  const std::string detailed = std::string("app.") + name;
  const std::string accelerator = "<Control>" + key;
  const char* accelerators[] = {accelerator.c_str(), nullptr};
  gtk_application_set_accels_for_action(application, detailed.c_str(), accelerators);
}

// Builds the model recursively and returns a reference that the caller must release. GMenu has no
// separator items: GTK draws a line between sections, so each separator ends one section and
// starts the next.
GMenu* gmenuOf(GtkApplication* application, const Menu& menu) {
  GMenu* result = g_menu_new();
  GMenu* section = g_menu_new();
  const auto closeSection = [&] {
    // Empty sections are dropped, so a separator at the start or two in a row add nothing to the
    // menu.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(result, nullptr, G_MENU_MODEL(section));
    // The parent menu holds its own reference to an appended section, so this one can go.
    g_object_unref(section);
  };
  for (const auto& item : menu.items) {
    if (item.separator) {
      closeSection();
      section = g_menu_new();
    } else if (item.submenu) {
      // The application's own menu has no title of its own on the Mac; here it is named after it.
      const auto title = item.title.empty() ? std::string("Keln") : item.title;
      GObjectPtr<GMenu> submenu(gmenuOf(application, *item.submenu));
      g_menu_append_submenu(section, title.c_str(), G_MENU_MODEL(submenu.get()));
    } else if (const char* name = nameOf(item.action)) {
      const std::string detailed = std::string("app.") + name;
      g_menu_append(section, item.title.c_str(), detailed.c_str());
      setAccelerator(application, item.action, item.keyEquivalent);
    }
  }
  closeSection();
  return result;
}

}  // namespace

GtkApplicationAdapter::GtkApplicationAdapter(std::filesystem::path resources)
    : resources_(std::move(resources)), application_(gtk_application_new(applicationId, G_APPLICATION_DEFAULT_FLAGS)) {
  // The signal handlers keep pointers to the elements of targets_. Without the reserved room, a
  // growing vector would move them and leave those pointers dangling.
  targets_.reserve(std::size(namedActions));
  g_signal_connect(application_, "activate", G_CALLBACK(activated), this);
  addActions();
}

GtkApplicationAdapter::~GtkApplicationAdapter() {
  for (const auto source : signalSources_)
    if (source) g_source_remove(source);
  // Others may still hold the GTK application after the unref below, so the handlers that carry
  // this object are cut off first.
  g_signal_handlers_disconnect_by_data(application_, this);
  g_object_unref(application_);
}

void GtkApplicationAdapter::addActions() {
  for (const auto& named : namedActions) {
    auto& target = targets_.emplace_back(ActionTarget{this, named.action});
    GObjectPtr<GSimpleAction> action(g_simple_action_new(named.name, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(actionActivated), &target);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action.get()));
  }
}

// Blocks until the application quits. The argument list is fixed, so GTK does not see the
// process's own command line.
int GtkApplicationAdapter::run() {
  // GLib calls quitSignal from the main loop and not inside the signal handler, so it may run the
  // delegate's ordinary code.
  signalSources_[0] = g_unix_signal_add(SIGTERM, quitSignal, this);
  signalSources_[1] = g_unix_signal_add(SIGINT, quitSignal, this);
  char name[] = "Keln";
  char* argv[] = {name, nullptr};
  return g_application_run(G_APPLICATION(application_), 1, argv);
}

gboolean GtkApplicationAdapter::quitSignal(gpointer self) {
  static_cast<GtkApplicationAdapter*>(self)->terminate();
  // Keeps the source installed, so another signal can ask again after the delegate has cancelled a
  // quit.
  return G_SOURCE_CONTINUE;
}

// Only stores the delegate; launching happens in activated. An activation that comes before this
// call is ignored and does not count as the first.
void GtkApplicationAdapter::launch(ApplicationDelegate& delegate) { delegate_ = &delegate; }

// The first activation finishes launching; each later one (Keln launched again) is a reopen.
void GtkApplicationAdapter::activated(GApplication*, gpointer self) {
  auto& adapter = *static_cast<GtkApplicationAdapter*>(self);
  if (!adapter.delegate_ || adapter.terminated_) return;
  if (!adapter.launched_) {
    adapter.launched_ = true;
    // The window may be hidden while Keln keeps running in the tray.
    g_application_hold(G_APPLICATION(adapter.application_));
    adapter.held_ = true;
    adapter.delegate_->applicationDidFinishLaunching();
    return;
  }
  adapter.delegate_->applicationShouldHandleReopen(adapter.window_ && adapter.window_->isVisible());
}

std::unique_ptr<WebView> GtkApplicationAdapter::makeWebView(const WebViewConfiguration& configuration,
                                                            NavigationDelegate& navigation) {
  return std::make_unique<GtkWebView>(configuration, navigation);
}

std::unique_ptr<Window> GtkApplicationAdapter::makeWindow(const WindowStyle& style, WebView& content,
                                                          WindowDelegate& delegate) {
  // The cast is unchecked, so the content must be a view made by makeWebView.
  auto window = std::make_unique<GtkWindowAdapter>(application_, style, static_cast<GtkWebView&>(content), delegate);
  window->registerIn(&window_);
  return window;
}

std::unique_ptr<StatusItem> GtkApplicationAdapter::makeStatusItem(const StatusItemButton& button, Menu menu) {
  // Choices in the tray menu take the same route through perform as those in the menu bar.
  auto item = std::make_unique<IndicatorStatusItem>(button, menu, resources_, iconName,
                                                    [this](MenuAction action) { perform(action); });
  item->registerIn(&statusItem_);
  return item;
}

void GtkApplicationAdapter::setMainMenu(Menu menu) {
  GObjectPtr<GMenu> bar(gmenuOf(application_, menu));
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar.get()));
}

void GtkApplicationAdapter::activate() {
  // Presenting a hidden window would show it, so activation leaves one alone.
  if (window_ && window_->isVisible()) gtk_window_present(window_->window());
}

void GtkApplicationAdapter::orderFrontAboutPanel(const AboutPanel& panel) {
  gtk_show_about_dialog(window_ ? window_->window() : nullptr, "program-name", panel.applicationName.c_str(), "version",
                        panel.applicationVersion.c_str(), "logo-icon-name", iconName, "title",
                        ("About " + panel.applicationName).c_str(), nullptr);
}

void GtkApplicationAdapter::terminate() {
  // Before launching has finished there is nothing to ask, and a request made while an answer is
  // pending must not ask the delegate twice.
  if (!delegate_ || !launched_ || terminated_ || awaitingReply_) return;
  switch (delegate_->applicationShouldTerminate()) {
    case TerminateReply::Now: return finishTerminating();
    // The flag is set after the delegate has returned, so a reply given from inside
    // applicationShouldTerminate is dropped.
    case TerminateReply::Later: awaitingReply_ = true; return;
    case TerminateReply::Cancel: return;
  }
}

void GtkApplicationAdapter::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!awaitingReply_) return;
  // Cleared for either answer: after a false, a new request can ask the delegate again.
  awaitingReply_ = false;
  if (shouldTerminate) finishTerminating();
}

void GtkApplicationAdapter::finishTerminating() {
  // Set before the delegate's last call, so a quit request or menu action that it triggers does
  // nothing.
  terminated_ = true;
  delegate_->applicationWillTerminate();
  // Balances the hold taken at the first activation.
  if (held_) g_application_release(G_APPLICATION(application_));
  held_ = false;
  g_application_quit(G_APPLICATION(application_));
}

void GtkApplicationAdapter::perform(MenuAction action) {
  if (terminated_) return;
  if (isDelegateAction(action)) {
    if (delegate_) delegate_->perform(action);
  } else if (action == MenuAction::Hide) {
    // The window is only taken off the screen; the hold keeps the application running without it.
    if (window_) window_->orderOut();
  } else if (const char* command = editingCommand(action); command && window_) {
    window_->content().executeEditingCommand(command);
  }
}

}  // namespace keln::host
