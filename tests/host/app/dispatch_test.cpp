// The core's requests as the host answers them: one answer per valid request, the methods of
// the table with their parameter rules, and the texts of failures.
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "tests/host/app/app_fixture.h"
#include "tests/host/vpn/vpn_peer.h"

namespace keln::host {
namespace {

struct Dispatch : AppFixture {};

TEST_F(Dispatch, HideWithoutParamsHidesTheWindowAndAnswersItsId) {
  ASSERT_TRUE(window().isVisible());
  sendLine(R"({"id":7,"method":"hide"})");
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(window().closed());
  ASSERT_EQ(launcher.record->written.size(), 1u);
  EXPECT_EQ(launcher.record->written[0], "{\"id\":7,\"result\":null}\n");
}

TEST_F(Dispatch, UnknownMethodsGetTheGenericText) {
  for (const auto* method : {"Hide", "ping", "", "ready "}) {
    const auto answer = call(method);
    EXPECT_EQ(answer["result"], nullptr) << method;
    EXPECT_EQ(answer["error"], genericText) << method;
  }
  EXPECT_TRUE(window().isVisible());
}

TEST_F(Dispatch, LinesThatAreNotRequestsGetNoAnswerAtAll) {
  for (const auto* line :
       {R"({"id":-1,"method":"hide"})", R"({"id":1.5,"method":"hide"})", R"({"id":"7","method":"hide"})", R"({"id":7})",
        R"({"id":7,"method":null})", R"({"method":"hide"})", "", "   ", "[1,2]", "null", "{\"id\":7,", "hide",
        R"({"id":18446744073709551616,"method":"hide"})"}) {
    sendLine(line);
  }
  EXPECT_TRUE(launcher.record->written.empty());
  EXPECT_TRUE(window().isVisible());
  // The channel stays usable.
  EXPECT_EQ(call("recovery")["result"], nullptr);
}

TEST_F(Dispatch, IdsAreCopiedExactly) {
  sendLine(R"({"id":18446744073709551615,"method":"recovery","params":null})");
  sendLine(R"({"id":0,"method":"recovery"})");
  sendLine(R"({"id":9.0,"method":"recovery"})");
  ASSERT_EQ(launcher.record->written.size(), 3u);
  EXPECT_EQ(launcher.record->written[0], "{\"id\":18446744073709551615,\"result\":null}\n");
  EXPECT_EQ(replies()[1]["id"], 0);
  EXPECT_EQ(replies()[2]["id"], 9);
}

TEST_F(Dispatch, LanguagesAreTheSystemsListInOrder) {
  sim.languages.languages = {"uk-UA", "en_GB", "de"};
  EXPECT_EQ(call("languages")["result"], Json({"uk-UA", "en_GB", "de"}));
}

TEST_F(Dispatch, LoadWithNothingStoredAnswersTheEmptyString) {
  const auto answer = call("load");
  EXPECT_EQ(answer["result"], "");
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_TRUE(state.vpn().minimize());
}

TEST_F(Dispatch, SavedBytesLoadUnchangedAndSetTheWindowPreference) {
  const std::string blob = "{\"preferences\":{\"minimizeToTray\":false},\"x\":\"<&>\xc3\xa9\\u0000\"}";
  EXPECT_EQ(call("save", {{"data", base64Encode(blob)}})["result"], nullptr);
  EXPECT_FALSE(state.vpn().minimize());
  ASSERT_EQ(sim.keychain.items().size(), 1u);
  EXPECT_EQ(sim.keychain.items()[0].data, blob);
  EXPECT_EQ(call("load")["result"], base64Encode(blob));
}

TEST_F(Dispatch, SaveTakesStrictBase64OfFewerThanAMebibyte) {
  struct Case {
    Json params;
    bool stored;
  };
  const Case cases[] = {
      {{{"data", base64Encode(std::string(1'048'575, 'a'))}}, true},
      {{{"data", base64Encode(std::string(1'048'576, 'a'))}}, false},
      {{{"data", ""}}, true},
      {{{"data", "YWJj\nZGVm"}}, false},
      {{{"data", "YWJj ZGVm"}}, false},
      {{{"data", "YWJj*GVm"}}, false},
      {{{"data", "YWJjZA"}}, false},  // padding missing
      {{{"data", "YWJjZA==="}}, false},
      {{{"data", 12}}, false},
      {Json::object(), false},
  };
  for (const auto& [params, stored] : cases) {
    const int adds = sim.keychain.addCount() + sim.keychain.updateCount();
    const auto answer = call("save", params);
    const auto shown = params.dump().substr(0, 60);
    if (stored) {
      EXPECT_EQ(answer["result"], nullptr) << shown;
      EXPECT_FALSE(answer.contains("error")) << shown;
      EXPECT_EQ(sim.keychain.items().at(0).data, base64Decode(params["data"].get<std::string>()).value()) << shown;
    } else {
      EXPECT_EQ(answer["error"], genericText) << shown;
      EXPECT_EQ(sim.keychain.addCount() + sim.keychain.updateCount(), adds) << shown;
    }
  }
}

TEST_F(Dispatch, AnEmptyItemLoadsAsTheEmptyStringAndLeavesThePreference) {
  ASSERT_EQ(call("save", {{"data", base64Encode(R"({"preferences":{"minimizeToTray":false}})")}})["result"], nullptr);
  ASSERT_EQ(call("save", {{"data", ""}})["result"], nullptr);
  EXPECT_EQ(call("load")["result"], "");
  EXPECT_FALSE(state.vpn().minimize());
}

TEST_F(Dispatch, AKeychainFailureIsTheKeychainText) {
  sim.keychain.script.failure = SimKeychain::interactionNotAllowed;
  EXPECT_EQ(call("load")["error"], keychainText);
  EXPECT_EQ(call("save", {{"data", base64Encode(R"({"preferences":{"minimizeToTray":false}})")}})["error"],
            keychainText);
  EXPECT_TRUE(state.vpn().minimize());
}

TEST_F(Dispatch, RecoveryIsOnUnlessSwitchedOffWithABoolean) {
  const std::pair<Json, bool> cases[] = {
      {Json::object(), true},        {{{"enabled", false}}, false},  {{{"enabled", true}}, true},
      {{{"enabled", false}}, false}, {{{"enabled", "false"}}, true}, {nullptr, true},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(call("recovery", params)["result"], nullptr);
    EXPECT_EQ(VpnPeer(state.vpn()).recovery(), expected) << params;
  }
}

TEST_F(Dispatch, StartupRegistersOnlyForTrue) {
  EXPECT_EQ(call("startup", {{"enabled", true}})["result"], nullptr);
  EXPECT_EQ(sim.loginItems.status(), LoginItemStatus::Enabled);
  for (const auto& params : {Json{{"enabled", false}}, Json::object(), Json{{"enabled", nullptr}},
                             Json{{"enabled", "true"}}, Json(nullptr)}) {
    ASSERT_EQ(call("startup", {{"enabled", true}})["result"], nullptr);
    const auto answer = call("startup", params, 1s);
    EXPECT_EQ(answer["result"], nullptr) << params;
    EXPECT_FALSE(answer.contains("error")) << params;
    EXPECT_EQ(sim.loginItems.status(), LoginItemStatus::NotRegistered) << params;
  }
  EXPECT_EQ(sim.loginItems.registerCount(), 6);
  EXPECT_EQ(sim.loginItems.unregisterCount(), 5);
}

TEST_F(Dispatch, StartupWaitingForApprovalHasItsOwnText) {
  const std::string approvalText = "Allow Keln in System Settings \u2192 General \u2192 Login Items & Extensions.";
  sim.loginItems.script.needsApproval = true;
  EXPECT_EQ(call("startup", {{"enabled", true}})["error"], approvalText);
  sim.loginItems.script.approvalStaysAfterUnregister = true;
  EXPECT_EQ(call("startup", {{"enabled", false}}, 1s)["error"], approvalText);
  sim.loginItems.script.unregisterFailure = SystemError{"SMAppServiceErrorDomain", 3, "Operation not permitted"};
  EXPECT_EQ(call("startup", {{"enabled", false}}, 1s)["error"], genericText);
  sim.loginItems.script.registerFailure = SystemError{"SMAppServiceErrorDomain", 1, "Operation not permitted"};
  EXPECT_EQ(call("startup", {{"enabled", true}})["error"], genericText);
}

TEST_F(Dispatch, UnregisteringGivesUpTheMainThreadMeanwhile) {
  sim.loginItems.script.completionDelay = 500ms;
  send({{"id", 1}, {"method", "startup"}, {"params", {{"enabled", false}}}});
  send({{"id", 2}, {"method", "hide"}, {"params", nullptr}});
  run(1s);
  const auto answers = replies();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 2);
  EXPECT_EQ(answers[1]["id"], 1);
}

TEST_F(Dispatch, OpenHandsOnlyTheWebsitesPagesToTheSystem) {
  const std::pair<std::string, bool> cases[] = {
      {"https://keln.net/account/topup?pack=basic&from=app#x", true},
      {"https://www.keln.net/", true},
      {"https://keln.net", true},
      {"http://keln.net/account", false},
      {"HTTPS://keln.net/account", false},
      {"https://user@keln.net/account", false},
      {"https://user:secret@keln.net/account", false},
      {"https://@keln.net/account", false},
      {"https://keln.net:443/account", false},
      {"https://keln.net:8443/account", false},
      {"https://evil.example/account", false},
      {"https://keln.net.evil.example/", false},
      {"https://KELN.net/", false},
      {"https://keln.net./", false},
      {"https://evil.example\\@keln.net/", false},
      {"https://keln.net\\@evil.example/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"keln.net/account", false},
      {"", false},
  };
  for (const auto& [url, opened] : cases) {
    const auto before = sim.workspace.opened().size();
    const auto answer = call("open", {{"url", url}});
    if (opened) {
      EXPECT_EQ(answer["result"], nullptr) << url;
      ASSERT_EQ(sim.workspace.opened().size(), before + 1) << url;
      EXPECT_EQ(parseUrl(sim.workspace.opened().back())->host, parseUrl(url)->host);
    } else {
      EXPECT_EQ(answer["error"], genericText) << url;
      EXPECT_EQ(sim.workspace.opened().size(), before) << url;
    }
  }
  EXPECT_EQ(sim.workspace.opened().front(), "https://keln.net/account/topup?pack=basic&from=app#x");
  EXPECT_EQ(call("open", {{"url", 42}})["error"], genericText);
  EXPECT_EQ(call("open")["error"], genericText);
}

TEST_F(Dispatch, AURLTheSystemRefusesToOpenIsUnavailable) {
  sim.workspace.refuses = true;
  EXPECT_EQ(call("open", {{"url", "https://keln.net/terms/"}})["error"],
            "Move Keln to Applications and launch it there before connecting.");
}

// The Linux edition says what went wrong, in the English catalogue's words, which the core
// translates; every other failure keeps the edition's texts.
struct LinuxDispatch : AppFixture {
  LinuxDispatch() : AppFixture(Edition::Linux) {}
};

TEST_F(LinuxDispatch, ALinkTheDesktopRefusesSaysTheBrowserDidNotOpen) {
  sim.workspace.refuses = true;
  EXPECT_EQ(call("open", {{"url", "https://keln.net/account/#help"}})["error"], "Could not open the browser.");
  EXPECT_EQ(call("open", {{"url", "https://evil.example/"}})["error"],
            "Linux could not complete the VPN operation. Please try again.");
  sim.workspace.refuses = false;
  EXPECT_EQ(call("open", {{"url", "https://keln.net/account/#help"}})["result"], nullptr);
}

const std::string secret(64, 'a');

TEST_F(Dispatch, ReadyStoresThePageAddressAndLoadsIt) {
  const std::string url = "http://127.0.0.1:41234/" + secret + "/";
  EXPECT_EQ(call("ready", {{"url", url}})["result"], nullptr);
  ASSERT_TRUE(state.baseURL());
  EXPECT_EQ(state.baseURL()->text, url);
  const auto& loads = sim.application.webView()->loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].url, url);
  EXPECT_EQ(loads[0].timeout, 60s);
  EXPECT_EQ(loads[0].cachePolicy, CachePolicy::UseProtocolCachePolicy);

  // A later valid one replaces it.
  const std::string next = "http://127.0.0.1:41235/" + std::string(64, 'b') + "/";
  EXPECT_EQ(call("ready", {{"url", next}})["result"], nullptr);
  EXPECT_EQ(state.baseURL()->text, next);
  EXPECT_EQ(sim.application.webView()->loads().size(), 2u);
}

TEST_F(Dispatch, AnInvalidReadyChangesNothing) {
  const std::string good = "http://127.0.0.1:41234/" + secret + "/";
  ASSERT_EQ(call("ready", {{"url", good}})["result"], nullptr);
  for (const auto& url : std::vector<std::string>{
           "http://localhost:41234/" + secret + "/",
           "http://127.0.0.1/" + secret + "/",
           "http://127.0.0.1:41234/" + secret,
           "http://127.0.0.1:41234/" + std::string(63, 'a') + "/",
           "http://127.0.0.1:41234/" + std::string(65, 'a') + "/",
           "https://127.0.0.1:41234/" + secret + "/",
           "HTTP://127.0.0.1:41234/" + secret + "/",
           "http://127.0.0.2:41234/" + secret + "/",
           "http://[::1]:41234/" + secret + "/",
           "http://127.0.0.1:41234/",
           "not a url",
       }) {
    EXPECT_EQ(call("ready", {{"url", url}})["error"], genericText) << url;
  }
  EXPECT_EQ(call("ready", {{"url", 1}})["error"], genericText);
  EXPECT_EQ(call("ready")["error"], genericText);
  EXPECT_EQ(state.baseURL()->text, good);
  EXPECT_EQ(sim.application.webView()->loads().size(), 1u);
}

TEST_F(Dispatch, TheSecretPathMayHoldInnerSlashes) {
  const std::string url = "http://127.0.0.1:41234/" + std::string(31, 'a') + "/" + std::string(32, 'b') + "/";
  EXPECT_EQ(call("ready", {{"url", url}})["result"], nullptr);
}

TEST_F(Dispatch, StatusIsTheControllersReport) {
  const auto answer = call("status");
  ASSERT_TRUE(answer["result"].is_object()) << answer;
  EXPECT_EQ(answer["result"]["running"], false);
  EXPECT_EQ(answer["result"]["handshake"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(answer["result"]["started"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(answer["result"].size(), 8u);
}

TEST_F(Dispatch, ConnectInstallAndDisconnectGoToTheController) {
  EXPECT_EQ(call("connect", {{"config", "[Interface]"}})["error"], genericText);  // no location

  send({{"id", 50}, {"method", "install"}, {"params", nullptr}});
  EXPECT_EQ(replies().size(), 1u);  // waits for the system
  completeActivation();
  EXPECT_EQ(replies().at(1), Json({{"id", 50}, {"result", nullptr}}));

  const Json params = {{"autoReconnect", true},
                       {"config", "[Interface]\nPrivateKey = k\n"},
                       {"killSwitch", false},
                       {"location", "de-fra"}};
  EXPECT_EQ(call("connect", params, 1s)["result"], nullptr);
  run(1s);
  const auto status = call("status", nullptr, 2s)["result"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["location"], "de-fra");
  EXPECT_EQ(status["killSwitch"], false);
  EXPECT_EQ(call("disconnect", nullptr, 2s)["result"], nullptr);
  EXPECT_EQ(call("status", nullptr, 2s)["result"]["running"], false);
}

TEST_F(Dispatch, AnswersComeInTheOrderTheActionsEnd) {
  send({{"id", 1}, {"method", "install"}, {"params", nullptr}});
  send({{"id", 2}, {"method", "languages"}, {"params", nullptr}});
  completeActivation();
  const auto answers = replies();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 2);
  EXPECT_EQ(answers[1]["id"], 1);
}

}  // namespace
}  // namespace keln::host
