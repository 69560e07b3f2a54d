// Properties of the built-in language data that the code relies on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/i18n/i18n.h"

namespace keln::i18n {
namespace {

// The key set of every catalogue, in the order the files list it.
// clang-format off
const std::vector<std::string> catalogueKeys = {
    "googleLogin", "googleWaiting", "orEmail", "authHero", "authDescription", "sharedBalance",
    "welcome", "signIn", "createAccount", "email", "password", "forgot", "passwordHint", "agree",
    "terms", "and", "privacy", "sameAccount", "needHelp", "secureLogin", "connection", "locations",
    "myData", "settings", "remaining", "topUp", "support", "oneTouch", "yourSpace",
    "chooseAndConnect", "connectionStatus", "selectedLocation", "privateConnection", "vpnLocation",
    "exitIp", "sessionTime", "sessionTraffic", "thisConnection", "privacyNote", "openWorld",
    "chooseLocation", "locationsDescription", "allLocations", "favorites", "locationSwitchNote",
    "dataFreedom", "yourData", "dataDescription", "refresh", "availableTraffic", "usedTraffic",
    "walletTraffic", "moreData", "secureTopUp", "topUpDescription", "makeItYours",
    "settingsDescription", "autoConnect", "autoConnectHint", "autoReconnect", "autoReconnectHint",
    "killSwitchHint", "protocol", "protocolHint", "application", "startup", "startupHint",
    "minimizeToTray", "minimizeHint", "language", "account", "verifyEmail", "manageAccount",
    "checkUpdates", "quit", "cancel", "continue", "welcomeBack", "joinKeln", "signInSubtitle",
    "registerSubtitle", "ready", "readyDescription", "protected", "protectedDescription",
    "connectingTitle", "connectingDescription", "reconnectingTitle", "reconnectingDescription",
    "errorTitle", "errorDescription", "connect", "disconnect", "connectingButton", "disconnected",
    "connected", "connecting", "reconnecting", "error", "select", "selected", "recommended",
    "search", "emptyFavorites", "emptySearch", "emptyLocations", "emptyPacks", "updated", "stale",
    "noSync", "killOn", "killOff", "signingIn", "confirmLogout", "logoutCopy", "confirmQuit",
    "quitCopy", "confirmConnect", "connectCopy", "acceptTerms", "enterEmail", "lostApp",
    "addFavorite", "removeFavorite", "wait", "unavailableIp", "installing", "systemLanguage",
    "showPassword", "hidePassword", "logout", "navigation", "killSwitch", "loading", "boot",
    "privateByDesign", "windowsEdition", "privateSpace", "dataPack", "trayShow", "trayTooltip",
    "operationFailed", "networkError", "invalidResponse", "storeError", "emailExists",
    "invalidCredentials", "weakPassword", "sessionExpired", "tooManyAttempts", "quotaEnded",
    "verifyRequired", "accountDeleted", "accessDenied", "requestFailed", "partialRefresh",
    "replacedSession", "previousEnded", "signOutFirst", "accountCreated", "verificationSent",
    "resetSent", "serviceReady", "chooseAvailable", "disconnectFirst", "configError",
    "serviceError", "pathError", "adminRequired", "installCanceled", "installFailed",
    "x64Required", "closeBeforeUpdate", "shortcutError", "uninstallFailed", "webviewRequired",
    "linkDenied", "browserError", "updateError", "updateUnpublished", "updateCurrent",
    "updateAvailable", "googleCanceled", "googleExpired", "googleConflict", "googleUnavailable",
    "bridgeTitle", "bridgeDescription", "bridgeReady", "bridgeLoading", "bridgeSending",
    "bridgeInvalid", "bridgePopup", "bridgeClosed", "bridgeReturn", "bridgeTerms", "browserDone",
    "browserDoneCopy", "browserReturn", "browserReturnCopy", "installPrompt", "uninstallPrompt",
    "uninstallDone", "webviewPrompt", "previewNotice", "analytics", "analyticsHint",
    "productAnalytics", "productAnalyticsHint"
};
// clang-format on

class CatalogData : public ::testing::Test {
 protected:
  // Runs before each test in this fixture, so loadCatalogs() may be called many times in one
  // process. A failed assertion here keeps the test body from running against catalogues that did
  // not load. The second call is evaluated only on failure, to fetch the error text.
  void SetUp() override { ASSERT_TRUE(loadCatalogs()) << loadCatalogs().error().text; }
};

// Collects the {name} parts of a text, braces included: "Request failed (HTTP {code}). Try again."
// gives one entry, "{code}". A multiset ignores order, so a translation may move its placeholders
// around, but it still notices one that is dropped or used twice.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> names;
  for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const auto close = text.find('}', open);
    // With no closing brace after this point, no later opening brace can be closed either, so the
    // scan can stop.
    if (close == std::string::npos) break;
    names.insert(text.substr(open, close - open + 1));
  }
  return names;
}

// Counts matches that do not overlap. The search resumes after the whole match, so "\n\n\n" holds
// "\n\n" once: a match at 0, then nothing from 2 on. part must not be empty, or the search would
// never move forward.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(CatalogData, EveryLanguageHasExactlyTheKeySetInOrderWithNoEmptyText) {
  // This counts distinct keys, so a key repeated in the list adds nothing to it. Adding or
  // removing a catalogue key means changing this number along with the list and every language
  // file.
  ASSERT_EQ(std::set<std::string>(catalogueKeys.begin(), catalogueKeys.end()).size(), 209u);
  for (auto language : supportedLanguages) {
    // For "en" this reads locales/en.json from the embedded data itself, so the test sees the
    // order in the file and does not depend on how the loaded catalogue iterates.
    const auto file = embedded::i18n().file("locales/" + std::string(language) + ".json");
    ASSERT_TRUE(file) << language;
    // ordered_json keeps keys in file order, while the plain json type would sort them and make
    // the order check below meaningless. Malformed text throws, which the test framework reports
    // as a failure.
    const auto json = nlohmann::ordered_json::parse(*file);
    std::vector<std::string> listed;
    for (const auto& [key, text] : json.items()) {
      listed.push_back(key);
      // get throws if the value is not a string, so a number or a nested object under a key fails
      // the test as well.
      EXPECT_FALSE(text.get<std::string>().empty()) << language << ' ' << key;
    }
    // Comparing the vectors checks missing keys, extra keys and order in one step. A new key must
    // therefore be put at the same place in every language file and in the list above.
    EXPECT_EQ(listed, catalogueKeys) << language;
  }
}

TEST_F(CatalogData, TranslationsKeepPlaceholdersLineBreaksMarkupAndPlatformName) {
  // The macOS form only rewrites the exact word "Windows"; a translation that spelled the
  // platform otherwise would keep naming Windows on a Mac.
  const auto& english = catalogs().catalogue("en");
  for (auto language : supportedLanguages) {
    for (const auto& [key, text] : catalogs().catalogue(language)) {
      // English is the reference for the checks below, and this lookup relies on the languages
      // sharing one key set, which the previous test enforces.
      const auto& source = english.at(key);
      EXPECT_EQ(placeholders(text), placeholders(source)) << language << ' ' << key;
      // Only the number of breaks has to agree with English, not their position, since word order
      // differs between languages.
      EXPECT_EQ(count(text, "\n"), count(source, "\n")) << language << ' ' << key;
      EXPECT_EQ(count(text, "<br>"), count(source, "<br>")) << language << ' ' << key;
      // The English text of this key is "WINDOWS EDITION" in capitals, so the case-sensitive count
      // finds "Windows" zero times there. A translation in ordinary case would count one and fail,
      // hence the exception.
      if (key != "windowsEdition") {
        EXPECT_EQ(count(text, "Windows"), count(source, "Windows")) << language << ' ' << key;
      }
    }
  }
  // Each prompt has exactly one blank line in English, as in "Install Keln {version} for
  // Windows?\n\nThe app and...". The loop above carries the number of line breaks over to the
  // translations.
  for (const auto* prompt : {"installPrompt", "uninstallPrompt", "webviewPrompt"}) {
    EXPECT_EQ(count(english.at(prompt), "\n\n"), 1u) << prompt;
  }
  EXPECT_EQ(count(english.at("authHero"), "<br>"), 1u);
}

TEST_F(CatalogData, NoTextBelongsToTwoKeys) {
  // Message recognises catalogue texts of any language; a text shared by two keys would
  // translate to whichever key is found first.
  std::map<std::string, std::string> owner;
  // owner is shared by all languages, so a text used under one key in one language and under
  // another key in a second language is caught too.
  for (auto language : supportedLanguages) {
    for (const auto& [key, text] : catalogs().catalogue(language)) {
      // emplace leaves an existing entry alone and returns it, so it->second is the first key seen
      // with this text. Two languages that spell the same key identically pass, because the stored
      // key equals the current one.
      const auto [it, inserted] = owner.emplace(text, key);
      EXPECT_EQ(it->second, key) << language << ": \"" << text << '"';
    }
  }
}

TEST_F(CatalogData, MessageTableMapsEveryCoreTextToAKnownKey) {
  const auto& messages = catalogs().messages();
  // The exact sizes here and below catch an entry that is lost or added unnoticed. Several texts
  // may share a key, which is how 92 texts come down to 41 keys. A new message changes the first
  // number, and the second only if its key was not used before.
  EXPECT_EQ(messages.size(), 92u);
  std::set<std::string> messageKeys;
  for (const auto& [text, key] : messages) {
    // Checking the English catalogue is enough, as the other languages are held to the same keys.
    EXPECT_TRUE(catalogs().catalogue("en").contains(key)) << text << " → " << key;
    messageKeys.insert(key);
  }
  EXPECT_EQ(messageKeys.size(), 41u);
  // Spot checks of texts that must match the raising code byte for byte.
  EXPECT_EQ(messages.at("Невідома локація."), "chooseAvailable");
  // The apostrophe here is the typographic ’, so code that raised this text with a straight one
  // would not match the entry.
  EXPECT_EQ(messages.at("Не вдалося з’єднатися з Keln. Перевірте інтернет і повторіть спробу."), "networkError");
  // The doubled backslashes are C++ escapes; the message itself has single ones in the path.
  EXPECT_EQ(
      messages.at("Keln встановлено, але ярлик меню «Пуск» не створено. Запустіть Program Files\\Keln\\Keln.exe."),
      "shortcutError");
  EXPECT_EQ(messages.at("Служба не відповіла. Перезапустіть Keln."), "serviceError");
}

TEST_F(CatalogData, EnglishTextsFixedByTheProductAreExact) {
  // Rewording one of these texts in the English catalogue requires the same edit here. Keys that
  // are not in the table are not held to a wording by this test. Neighbouring literals join
  // without a separator, so the space at the end of a split line is part of the expected text.
  const std::map<std::string, std::string> fixed = {
      {"operationFailed", "Could not complete this action. Restart Keln and try again."},
      {"requestFailed", "Request failed (HTTP {code}). Try again."},
      {"updateCurrent", "You have the latest version: {version}."},
      {"updateUnpublished", "Automatic update checks are currently unavailable. Installed version: {version}."},
      {"updateAvailable",
       "Version {version} is available. Opening the official installer; close Keln before installing."},
      {"installPrompt",
       "Install Keln {version} for Windows?\n\nThe app and VPN service will be installed in Program Files. "
       "Windows will request administrator permission."},
      {"browserDone", "Done — you are signed in"},
      {"browserDoneCopy", "You can close this tab and return to Keln."},
      {"browserReturn", "Return to Keln"},
      {"browserReturnCopy", "Sign-in did not finish. You can try again in the app."},
      {"googleLogin", "Continue with Google"},
      {"sameAccount", "The same account and balance as the website and Android app."},
      {"windowsEdition", "WINDOWS EDITION"},
      {"wait", "Wait for the current action to finish."},
      {"sessionExpired", "Your session has ended. Please sign in again."},
      {"chooseAvailable", "Choose an available location."},
      {"disconnectFirst", "Disconnect the current VPN session first."},
      {"configError",
       "The VPN configuration is invalid or unavailable. Try connecting again to request a new profile."},
      {"previousEnded", "The previous active session on another device has ended."},
      {"serviceReady", "The VPN service is installed. You can connect."},
      {"signOutFirst", "Sign out of the current account first."},
      {"resetSent", "If the account exists, you will receive an email to reset your password."},
      {"verificationSent", "Verification email sent. Check your inbox."},
      {"accountCreated", "Account created. You can send the verification email from Settings."},
      {"quotaEnded", "You have no data remaining. Top up your balance to connect."},
      {"replacedSession", "This session ended on another device. Click Connect to start a new one."},
      {"partialRefresh", "Some data could not be refreshed and may be out of date. Try refreshing again."},
      {"networkError", "Could not reach the server. Check your internet connection and try again."},
      {"invalidResponse", "The server returned an invalid response. Try again later."},
      {"emailExists", "An account with this email already exists."},
      {"weakPassword", "The password must contain at least 6 characters."},
      {"accountDeleted", "This account has been deleted."},
      {"invalidCredentials", "Check your email and password."},
      {"verifyRequired", "Verify your email and refresh your account."},
      {"tooManyAttempts", "Too many attempts. Try again later."},
      {"accessDenied", "Access is restricted. Check your account and balance on the website."},
      {"googleExpired", "Sign-in timed out. Return to Keln and click Google again."},
      {"googleCanceled", "Google sign-in canceled. You can try again."},
      {"googleConflict",
       "This email uses another sign-in method. Use your previous method; accounts will not be merged automatically."},
      {"googleUnavailable", "Google sign-in is unavailable right now. Try again or sign in with email."},
      {"updateError", "Could not check for updates. Try again later."},
  };
  // No values are passed for the placeholders, so {version} and {code} are expected back unfilled.
  // EXPECT_EQ carries on after a mismatch, so one run lists every text that differs, each with its
  // key.
  for (const auto& [key, text] : fixed) EXPECT_EQ(T("en", key), text) << key;
}

}  // namespace
}  // namespace keln::i18n
