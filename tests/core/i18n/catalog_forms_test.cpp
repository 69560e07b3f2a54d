// The catalogue forms handed to the front end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/i18n/edition_wording.h"
#include "core/i18n/i18n.h"

namespace keln::i18n {
namespace {

// Loads the catalogues before each test, since the bodies reach them through catalogs(), T and the
// form builders and hold no data of their own.
class CatalogForms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loadCatalogs()) << loadCatalogs().error().text; }

  // Replaces each "Windows" in place: in "Start with Windows" it is found at 11, and the text
  // becomes "Start with macOS". The match is case-sensitive, so "WINDOWS" is left as it is, and
  // the search can resume at the same position because "macOS" does not contain the name.
  static std::string withMacName(std::string text) {
    for (auto at = text.find("Windows"); at != std::string::npos; at = text.find("Windows", at)) {
      text.replace(at, 7, "macOS");
    }
    return text;
  }
};

TEST_F(CatalogForms, PlainFormIsTheCataloguesSortedAndEscaped) {
  const auto text = CatalogsJSON();
  // ordered_json keeps the members as written. Plain json would sort them itself, and the order
  // checks below could then never fail.
  const auto form = nlohmann::ordered_json::parse(text);
  std::vector<std::string> languages;
  for (const auto& [language, catalogue] : form.items()) {
    languages.push_back(language);
    std::vector<std::string> keys;
    for (const auto& [key, value] : catalogue.items()) {
      keys.push_back(key);
      EXPECT_EQ(value.get<std::string>(), catalogs().catalogue(language).at(key)) << language << ' ' << key;
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << language;
    EXPECT_EQ(keys.size(), catalogs().catalogue(language).size()) << language;
  }
  EXPECT_EQ(languages, (std::vector<std::string>{"cs", "de", "en", "es", "id", "ru", "uk", "zh"}));
  EXPECT_EQ(form["en"]["windowsEdition"], "WINDOWS EDITION");
  EXPECT_EQ(form["uk"]["windowsEdition"], "ВЕРСІЯ ДЛЯ WINDOWS");
  // The form is served inside a script: markup must not appear raw.
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find(R"(\u003cbr\u003e)"), std::string::npos);
}

TEST_F(CatalogForms, MacFormRewritesThePlatformWording) {
  const auto mac = nlohmann::json::parse(MacCatalogsJSON());
  ASSERT_EQ(mac.size(), supportedLanguages.size());
  // The index matters: texts[i] in a wording entry belongs to supportedLanguages[i], so the two
  // orders have to stay in step.
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    const auto language = std::string(supportedLanguages[i]);
    const auto& plain = catalogs().catalogue(language);
    const auto& rewritten = mac.at(language);
    ASSERT_EQ(rewritten.size(), plain.size()) << language;
    EXPECT_EQ(rewritten.at("windowsEdition"), "MACOS EDITION") << language;
    for (const auto& wording : macWording) {
      EXPECT_EQ(rewritten.at(std::string(wording.key)), wording.texts[i]) << language << ' ' << wording.key;
    }
    for (const auto& [key, text] : plain) {
      const auto& value = rewritten.at(key).get_ref<const std::string&>();
      EXPECT_EQ(value.find("Windows"), std::string::npos) << language << ' ' << key;
      // Its value is the same English text in every language, which swapping the name in the
      // translation would not give.
      if (key == "windowsEdition") continue;
      const bool replacedOutright =
          std::any_of(macWording.begin(), macWording.end(), [&](const auto& wording) { return wording.key == key; });
      // A key listed in macWording was compared with its table text already; the remaining ones
      // may differ from the plain text by the system name alone.
      if (!replacedOutright) {
        EXPECT_EQ(value, withMacName(text)) << language << ' ' << key;
      }
    }
  }
  // The loops read macWording itself, so a wrong entry there would pass them. These literals hold
  // two texts independently of the table.
  EXPECT_EQ(mac["en"]["storeError"], "macOS could not access Keln's protected storage. Restart Keln and try again.");
  EXPECT_EQ(mac["en"]["startup"], "Start with macOS");
}

// Nothing of another system's name or facilities is left in any language of the Linux form.
TEST_F(CatalogForms, LinuxFormSpeaksOfLinuxInEveryLanguage) {
  const auto linuxForm = nlohmann::json::parse(LinuxCatalogsJSON());
  ASSERT_EQ(linuxForm.size(), supportedLanguages.size());
  // Matching is by substring and case-sensitive, so both spellings of Windows are needed, and
  // "Mac" does not cover "macOS".
  const std::vector<std::string> otherSystems = {"Windows", "WINDOWS", "macOS", "Mac", "Keychain"};
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    const auto language = std::string(supportedLanguages[i]);
    const auto& rewritten = linuxForm.at(language);
    ASSERT_EQ(rewritten.size(), catalogs().catalogue(language).size()) << language;
    for (const auto& wording : linuxWording) {
      EXPECT_EQ(rewritten.at(std::string(wording.key)), wording.texts[i]) << language << ' ' << wording.key;
    }
    EXPECT_NE(rewritten.at("windowsEdition").get_ref<const std::string&>().find("LINUX"), std::string::npos)
        << language;
    for (const auto& [key, value] : rewritten.items()) {
      for (const auto& other : otherSystems) {
        EXPECT_EQ(value.get_ref<const std::string&>().find(other), std::string::npos)
            << language << ' ' << key << ": " << value;
      }
    }
  }
  EXPECT_EQ(linuxForm["en"]["windowsEdition"], "LINUX EDITION");
  EXPECT_EQ(linuxForm["uk"]["windowsEdition"], "ВЕРСІЯ ДЛЯ LINUX");
  EXPECT_EQ(linuxForm["en"]["startup"], "Start when I log in");
  EXPECT_EQ(linuxForm["en"]["minimizeToTray"], "Keep running in the system tray");  // as on Windows
}

// Builds the Mac form and discards it, then reads the core texts. A builder that edited the shared
// catalogues in place would make T return "Start with macOS".
TEST_F(CatalogForms, MacFormLeavesTheCoreTranslationsAlone) {
  (void)MacCatalogsJSON();
  EXPECT_EQ(T("en", "startup"), "Start with Windows");
  EXPECT_EQ(T("uk", "windowsEdition"), "ВЕРСІЯ ДЛЯ WINDOWS");
}

TEST_F(CatalogForms, RepeatedCallsGiveIdenticalBytes) {
  EXPECT_EQ(CatalogsJSON(), CatalogsJSON());
  EXPECT_EQ(MacCatalogsJSON(), MacCatalogsJSON());
  EXPECT_EQ(LinuxCatalogsJSON(), LinuxCatalogsJSON());
  EXPECT_NE(CatalogsJSON(), MacCatalogsJSON());
  EXPECT_NE(LinuxCatalogsJSON(), MacCatalogsJSON());
}

TEST_F(CatalogForms, LocalesScriptWrapsTheFormOfThePlatform) {
  const std::string prefix = "window.KELN_I18N=";
  // With Edition::Mac the platform string decides: "macos_wireguard" gives the Mac form, while
  // "windows_wireguard" and an empty string give the plain one. With Edition::Linux the Linux form
  // is expected even for "macos_wireguard".
  const struct {
    const char* platform;
    bridge::Edition edition;
    std::string json;
  } cases[] = {
      {"macos_wireguard", bridge::Edition::Mac, MacCatalogsJSON()},
      {"windows_wireguard", bridge::Edition::Mac, CatalogsJSON()},
      {"", bridge::Edition::Mac, CatalogsJSON()},
      {"macos_wireguard", bridge::Edition::Linux, LinuxCatalogsJSON()},
  };
  for (const auto& c : cases) {
    const auto script = LocalesScript(c.platform, c.edition);
    EXPECT_EQ(script, prefix + c.json + ";") << c.platform;
    EXPECT_TRUE(script.starts_with(prefix) && script.ends_with(";")) << c.platform;
    EXPECT_EQ(script.find('\n'), std::string::npos) << c.platform;
  }
}

}  // namespace
}  // namespace keln::i18n
