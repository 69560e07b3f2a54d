// Keln's real window under a virtual display, with the real core: what appears on the screen,
// and the navigation rule inside the real web view.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "host/desktop/desktop_run.h"
#include "host/platform/linux/gtk_alerts.h"
#include "host/unique_fd.h"
#include "keln/version.h"
#include "tests/desktop/steps.h"
#include "tests/host/app/app_delegate_peer.h"
#include "tests/support/eventually.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;
using keln::testing::patience;

// A site on another origin of this machine: answers every request with `page`, and keeps the
// request lines.
class ForeignSite {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back for url(). The thread starts last, once the socket listens and port_ is set. When
  // listening fails, port_ stays 0 and no thread exists, which is why the destructor asks
  // joinable() first.
  explicit ForeignSite(std::string page = "<title>foreign</title>")
      : page_(std::move(page)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join has to end before the members are destroyed, since serve() uses the socket, the mutex
  // and the page. It may take up to a second when a client has connected but sends nothing.
  ~ForeignSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/foreign"; }
  // The request lines received, such as "GET /foreign?link HTTP/1.1".
  std::vector<std::string> requests() const {
    // serve() appends from its own thread, so the list is copied under the lock and the caller
    // gets a snapshot.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time on the site's thread, until the destructor sets stop_.
  void serve() {
    while (!stop_) {
      pollfd waiting{fd_.get(), POLLIN, 0};
      // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // The engine may open connections ahead of a load it has not been allowed to make: only a
      // request counts.
      char request[512] = {};
      pollfd readable{client.get(), POLLIN, 0};
      if (::poll(&readable, 1, 1000) <= 0 || ::read(client.get(), request, sizeof request - 1) <= 0) continue;
      // The buffer starts zeroed and read() may fill at most 511 of its 512 bytes, so a
      // terminating zero is left for this view to stop at. A request beginning "GET /foreign?link
      // HTTP/1.1\r\nHost:" is kept as "GET /foreign?link HTTP/1.1".
      const std::string_view line(request);
      std::lock_guard lock(mu_);
      requests_.emplace_back(line.substr(0, line.find('\r')));
      const auto answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
          "\r\nConnection: close\r\n\r\n" + page_;
      (void)!::write(client.get(), answer.data(), answer.size());
    }
  }

  std::string page_;
  UniqueFd fd_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test a DesktopApp of its own, with its files in a temporary folder named after the
// process. The tests describe their work as steps that are polled on the main loop. A step that
// returns false is run again, so one with a side effect has to return true as soon as it has
// acted, and its effect is looked for in the step after it.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::filesystem::temp_directory_path() / ("keln-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state_);
    app_ = std::make_unique<DesktopApp>(DesktopSettings{
        .bundle = bundleOfExecutable(std::filesystem::path(KELN_TEST_BUNDLE) / "Contents/MacOS/Keln"),
        .autostartFolder = state_ / "autostart",
        .websiteHosts = {"keln.invalid", "www.keln.invalid"},
        .tunnelSocket = state_ / "no-helper-here",
    });
  }
  // The app goes first, since the paths it was given lie in the folder removed next.
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(state_);
  }

  Outcome runUntilQuit(std::vector<std::function<bool()>> steps, std::chrono::seconds limit = patience) {
    return runDesktopSteps(*app_, std::move(steps), limit);
  }

  // For tests that need just the steps to finish; a test that cares how Keln ended uses
  // runUntilQuit and reads endedByItself.
  bool runSteps(std::vector<std::function<bool()>> steps) { return runUntilQuit(std::move(steps)).allSteps; }

  WebKitWebView* webView() {
    auto* window = app_->desktop().application.window();
    return window ? window->content().view() : nullptr;
  }

  // The core's page is on the screen, loaded and not loading anything else.
  bool showsTheCoresPage() {
    // Early polls may find no base URL or no window yet. That counts as "not yet" and not as a
    // failure, so this can be the first step of a run.
    const auto& base = AppDelegatePeer(app_->delegate()).baseURL();
    auto* view = webView();
    if (!base || !view || webkit_web_view_is_loading(view)) return false;
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(base->text);
  }

  // Waits `delay` from the first call on.
  static std::function<bool()> pause(std::chrono::milliseconds delay) {
    // The deadline lives in the closure and is set by the first poll, not when the list of steps
    // is built, so time spent in earlier steps is not taken from the pause. A 2000 ms pause first
    // polled 3 s into a run ends at 5 s.
    return [delay, until = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
      if (!until) until = std::chrono::steady_clock::now() + delay;
      return std::chrono::steady_clock::now() >= *until;
    };
  }

  void runScript(const std::string& script) {
    // Evaluation is asynchronous and no callback is given, so nothing reports that the script ran
    // or failed. A caller has to look for a visible effect in a later step, such as a changed
    // title. The length -1 means the script is zero-terminated.
    webkit_web_view_evaluate_javascript(webView(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::filesystem::path state_;
  std::unique_ptr<DesktopApp> app_;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  // Packed as 0xRRGGBB, without any alpha.
  std::set<std::uint32_t> colours;
  double largestShare = 1;  // of the most frequent colour
};

// What the display shows of the window, read back from the X server.
std::optional<Screenshot> screenshotOf(GtkWindow* window, const std::filesystem::path& file) {
  // Null until the widget is realized; the caller then gets no screenshot and can try again.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface) return std::nullopt;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
  if (!pixels) return std::nullopt;
  // Written on every attempt, so after a test that gave up the file holds the last look at the
  // window. A failed save is ignored, as the checks use the pixels in memory.
  gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  Screenshot shot{gdk_pixbuf_get_width(pixels), gdk_pixbuf_get_height(pixels), {}, 1};
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  // Rows may be padded, so a row starts at y * stride, which can be more than y * width *
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  std::map<std::uint32_t, int> counts;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const guchar* pixel = data + y * stride + x * channels;
      // Red 255, green 128, blue 0 becomes 0xFF8000.
      ++counts[(std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2]];
    }
  }
  int largest = 0;
  for (const auto& [colour, count] : counts) {
    shot.colours.insert(colour);
    largest = std::max(largest, count);
  }
  // The cast comes before the division, which would otherwise be done in integers and give 0 for
  // all but a single-coloured window. For 1180 by 820, or 967,600 pixels, looksLikeAPage's limit
  // of 0.97 means the most frequent colour must cover fewer than 938,572.
  shot.largestShare = static_cast<double>(largest) / (shot.width * shot.height);
  g_object_unref(pixels);
  return shot;
}

// A page with text and controls, not an empty or single-coloured window.
bool looksLikeAPage(const Screenshot& shot) { return shot.colours.size() > 64 && shot.largestShare < 0.97; }

TEST_F(DesktopWindow, AppearsWithItsTitleAndSizeShowingTheCoresPage) {
  std::optional<Screenshot> shot;
  const auto file =
      std::filesystem::path(std::getenv("KELN_DESKTOP_SCREENSHOT") ? std::getenv("KELN_DESKTOP_SCREENSHOT")
                                                                   : (state_ / "window.png").string());
  int width = 0, height = 0;
  std::string title;
  ASSERT_TRUE(runSteps({
      [this] { return showsTheCoresPage(); },
      // The page paints some time after its load: looked at again until it shows, or the time is up.
      [&] {
        // The window exists by now, because the step before found a web view in it. Title, size
        // and shot are overwritten by each poll, so the checks after the run see the values of the
        // last one.
        auto* window = app_->desktop().application.window()->window();
        title = gtk_window_get_title(window);
        gtk_window_get_size(window, &width, &height);
        shot = screenshotOf(window, file);
        return shot && looksLikeAPage(*shot);
      },
  })) << "the core's page never showed: "
      << file;
  EXPECT_EQ(title, "Keln");
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 820);
  // Has to be an ASSERT, since the lines below dereference the shot.
  ASSERT_TRUE(shot) << "nothing of the window on the display";
  EXPECT_EQ(shot->width, 1180);
  // The surface read back may include decorations GTK draws itself, which gtk_window_get_size
  // leaves out, so the shot may be taller than 820.
  EXPECT_GE(shot->height, 820);
  EXPECT_TRUE(looksLikeAPage(*shot)) << file;
}

TEST_F(DesktopWindow, ForeignNavigationsAreIgnoredInTheWebView) {
  ForeignSite foreign;
  std::string pageUri;
  std::string titleAfterScript;
  ASSERT_TRUE(runSteps({
      [this] { return showsTheCoresPage(); },
      [&] {
        // Copied before the script runs, so it is the address of the page that makes the two
        // attempts.
        pageUri = webkit_web_view_get_uri(webView());
        // The title marks that the script ran; then a link and a frame to the other origin.
        const auto url = foreign.url();
        runScript(
            "document.title = 'asked';"
            "const a = document.createElement('a'); a.href = '" +
            url +
            "?link';"
            "document.body.appendChild(a); a.click();"
            "const f = document.createElement('iframe'); f.src = '" +
            url +
            "?frame';"
            "document.body.appendChild(f);");
        return true;
      },
      [&] {
        // The title may be null, and a std::string must not be built from a null pointer.
        titleAfterScript = webkit_web_view_get_title(webView()) ? webkit_web_view_get_title(webView()) : "";
        return titleAfterScript == "asked";
      },
      // The link and the frame have had their chance to reach the other origin.
      pause(2000ms),
  }));
  EXPECT_EQ(titleAfterScript, "asked") << "the script never ran";
  // Connections without a request are not recorded by the site, so an engine that merely connects
  // ahead does not fail this.
  EXPECT_EQ(foreign.requests(), std::vector<std::string>{}) << "the web view reached the other origin";
  // With position 0, rfind can match only at the very start, so a result of 0 means the address
  // begins with the base URL.
  EXPECT_EQ(pageUri.rfind(AppDelegatePeer(app_->delegate()).baseURL()->text, 0), 0u) << pageUri;
}

TEST_F(DesktopWindow, CloseButtonHidesTheWindowAndLaunchingAgainShowsIt) {
  // Assigned inside the step that waits for the hiding, and the assigned value is also what that
  // step returns.
  bool hidden = false;
  ASSERT_TRUE(runSteps({
      [this] { return showsTheCoresPage(); },
      [this] {
        // What the window manager sends for the close button.
        gtk_window_close(app_->desktop().application.window()->window());
        // GTK delivers the close from a later turn of the main loop, so the next step polls for
        // the hidden window.
        return true;
      },
      [&] { return hidden = !app_->desktop().application.window()->isVisible(); },
      [this] {
        // What a second launch of Keln makes the running one do.
        g_application_activate(G_APPLICATION(app_->desktop().application.gtkApplication()));
        return true;
      },
      [this] { return app_->desktop().application.window()->isVisible(); },
  })) << "the window did not come back";
  EXPECT_TRUE(hidden) << "closing hid the window, and Keln kept running";
}

// The About panel names the version the page, the update check and the package name.
TEST_F(DesktopWindow, AboutNamesThisBuildsVersion) {
  std::string version;
  ASSERT_TRUE(runSteps({
      [this] { return showsTheCoresPage(); },
      [this] {
        app_->delegate().about();
        return true;
      },
      [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window; window = window->next) {
          if (GTK_IS_ABOUT_DIALOG(window->data)) {
            // Copied into the string before the dialog is destroyed, because the getter returns
            // text the dialog owns. The loop is left right after, so the list is not walked
            // further once a window in it is gone.
            version = gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(window->data));
            gtk_widget_destroy(GTK_WIDGET(window->data));
            break;
          }
        }
        g_list_free(windows);
        return !version.empty();
      },
  })) << "no About panel appeared";
  EXPECT_EQ(version, keln::build::version);
}

TEST_F(DesktopWindow, DisconnectAndQuitFromTheTrayMenuEndsKeln) {
  std::vector<std::string> titles;
  // The last step never returns true, so the run ends when Keln quits or the time is up. allSteps
  // is therefore of no use here, and endedByItself tells the two apart.
  const auto outcome = runUntilQuit(
      {
          [this] { return showsTheCoresPage(); },
          [&] {
            auto* item = app_->desktop().application.statusItem();
            // Returns before titles is touched, so repeated polls while there is no tray item add
            // no duplicates.
            if (!item) return false;
            GList* children = gtk_container_get_children(GTK_CONTAINER(item->menu()));
            for (GList* child = children; child; child = child->next) {
              titles.emplace_back(
                  GTK_IS_SEPARATOR_MENU_ITEM(child->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)));
            }
            // The last entry is the one that quits, as the check of titles below confirms. An
            // empty menu gives a null list, which has no last element to read.
            if (children) gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(children)->data));
            g_list_free(children);
            return true;
          },
          [] { return false; },  // waits for Keln to end by itself
      },
      patience);
  EXPECT_EQ(titles, (std::vector<std::string>{"Open Keln", "-", "Disconnect and Quit"}));
  EXPECT_TRUE(outcome.endedByItself) << "Keln was still running when the test gave up";
  EXPECT_TRUE(AppDelegatePeer(app_->delegate()).terminating()) << "it quit through the quit sequence";
}

TEST(GtkAlertsDialog, ModalWarningWithOneButtonThenTheCallerGoesOn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Each object is built on an earlier one and they are destroyed in reverse, so the queue
  // outlives both the source and the alerts that were given it.
  RealClock clock;
  MainQueue queue(clock);
  GlibQueueSource source(queue);
  GtkAlerts alerts(queue, [] { return static_cast<GtkWindow*>(nullptr); });
  bool dismissed = false;
  alerts.present({.messageText = "Keln", .informativeText = "Could not connect.", .buttons = {"OK"}},
                 [&dismissed] { dismissed = true; });

  // present() has returned without the main loop being run here, so the dialog is expected among
  // the toplevels already.
  GtkMessageDialog* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next)
    if (GTK_IS_MESSAGE_DIALOG(window->data)) dialog = GTK_MESSAGE_DIALOG(window->data);
  g_list_free(windows);
  ASSERT_NE(dialog, nullptr);
  GtkMessageType type{};
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out copies of string properties, which is why both are freed below.
  g_object_get(dialog, "message-type", &type, "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(text, "Keln");
  EXPECT_STREQ(secondary, "Could not connect.");
  g_free(text);
  g_free(secondary);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // The response number is the button's index in the list passed to present(): 0 is "OK", and 1
  // must find nothing.
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1), nullptr) << "one button only";
  EXPECT_FALSE(dismissed) << "the caller waits for the user";

  gtk_button_clicked(GTK_BUTTON(ok));
  // The callback is awaited by turning the main loop for up to 5 s. An iteration that must not
  // block returns false when it had nothing to do, and then the right-hand side sleeps 10 ms to
  // avoid spinning; the comma just gives it a boolean value.
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       !dismissed && std::chrono::steady_clock::now() < until;)
    g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(10ms), true);
  EXPECT_TRUE(dismissed);
}

// Allows the one page it is given, and keeps what it was asked.
class OnePageRule : public NavigationDelegate {
 public:
  explicit OnePageRule(std::string allowed) : allowed_(std::move(allowed)) {}
  // An action without a URL compares unequal to the allowed one and is cancelled. Actions are
  // recorded before the decision, so allowed and refused ones both show up in asked.
  NavigationPolicy decidePolicy(const NavigationAction& action) override {
    asked.push_back(action);
    return action.url == allowed_ ? NavigationPolicy::Allow : NavigationPolicy::Cancel;
  }
  std::vector<NavigationAction> asked;

 private:
  std::string allowed_;
};

TEST(GtkWebViewRule, EveryNavigationIsPutToTheDelegateAndRefusedOnesNeverLoad) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The site serves this page for every path, and the frame and the link stay on its own origin.
  // What stops them is thus the delegate's answer, not a difference of origin. The page clicks its
  // link itself, so no input is needed.
  ForeignSite site(
      "<title>start</title><iframe name='inner' src='/refused-frame'></iframe><a id='l' href='/refused-link'>x</a>"
      "<script>document.getElementById('l').click();</script>");
  const auto base = site.url();  // http://127.0.0.1:PORT/foreign
  // Drops the 8 characters of "/foreign", leaving scheme, host and port.
  const auto origin = base.substr(0, base.size() - std::string_view("/foreign").size());
  // Declared before the view, so that it is still there while the view is being destroyed.
  OnePageRule rule(origin + "/start");
  GtkWebView view({.persistentWebsiteData = false, .drawsBackground = false}, rule);
  view.load({.url = origin + "/start"});

  // One deadline for both questions. If it passes, the loop just ends and the expectations below
  // report which path was never asked about.
  const auto until = std::chrono::steady_clock::now() + patience;
  const auto askedFor = [&rule](std::string_view path) {
    return std::ranges::any_of(rule.asked,
                               [path](const auto& action) { return action.url && action.url->ends_with(path); });
  };
  while (std::chrono::steady_clock::now() < until && !(askedFor("/refused-frame") && askedFor("/refused-link")))
    g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(10ms), true);
  // Anything the engine would still load after the refusals has had its chance.
  for (const auto settle = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < settle;)
    g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(10ms), true);

  // Comparing the whole list rules out a second load of /start as well as any load of the refused
  // paths, which the site would have answered and recorded.
  EXPECT_EQ(site.requests(), std::vector<std::string>{"GET /start HTTP/1.1"});
  EXPECT_TRUE(askedFor("/refused-frame"));
  EXPECT_TRUE(askedFor("/refused-link"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view.view())), origin + "/start");
}

}  // namespace
}  // namespace keln::host
