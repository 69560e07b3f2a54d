/*
 * Drives the app from a 50 ms timer on its own main loop: the timer works through the steps and
 * asks for the quit once they are done or late, and the outcome is read after the loop has
 * returned.
 */
#include "tests/desktop/steps.h"

namespace keln::host {

Outcome runDesktopSteps(DesktopApp& app, std::vector<std::function<bool()>> steps, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  struct Run {
    DesktopApp* app;
    std::vector<std::function<bool()>> steps;
    std::size_t next = 0;
    std::chrono::steady_clock::time_point deadline;
    bool quitting = false;
  } run{&app, std::move(steps), 0, std::chrono::steady_clock::now() + limit};
  const auto poll = [](gpointer data) -> gboolean {
    auto& state = *static_cast<Run*>(data);
    if (state.quitting) {
      // Counted from the deadline, not from the quit: with a 30 s limit, 45 s after the start.
      if (std::chrono::steady_clock::now() > state.deadline + 15s)
        g_application_quit(G_APPLICATION(state.app->desktop().application.gtkApplication()));
      return G_SOURCE_CONTINUE;
    }
    while (state.next < state.steps.size() && state.steps[state.next]()) ++state.next;
    if (state.next == state.steps.size() || std::chrono::steady_clock::now() > state.deadline) {
      state.quitting = true;
      state.app->desktop().application.perform(MenuAction::Quit);
    }
    return G_SOURCE_CONTINUE;
  };
  const auto source = g_timeout_add(50, poll, &run);
  app.run();
  // The source points at `run` on this stack frame.
  g_source_remove(source);
  return {run.next == run.steps.size(), !run.quitting};
}

}  // namespace keln::host
