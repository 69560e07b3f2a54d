// Message over the built-in data: each kind of text it recognises, in each step's order.
#include <gtest/gtest.h>

#include <string>

#include "core/i18n/i18n.h"

namespace keln::i18n {
namespace {

// Message, T and Format read the shared catalogues, so loading must succeed before a body runs.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loadCatalogs()) << loadCatalogs().error().text; }
};

// Used as input and also as expected output: a language without a list of its own for host texts,
// such as Russian, gets the English back unchanged.
constexpr const char* keychainEnglish = "Could not access macOS Keychain. Unlock your login keychain and try again.";
constexpr const char* keychainUkrainian =
    "Не вдалося відкрити Keychain. Розблокуй в’язку ключів входу й спробуй ще раз.";
// The arrows are multi-byte UTF-8, and a host text has to match byte for byte to be recognised.
constexpr const char* approvalEnglish =
    "Allow Keln in System Settings → General → Login Items & Extensions → Network Extensions, then connect again.";
constexpr const char* approvalUkrainian =
    "Дозволь Keln у Системних параметрах → Загальні → Об’єкти входу та розширення → Мережеві розширення, "
    "тоді підключись знову.";

// A recognised text is traced back to its meaning and written again in the target language. What
// matches nothing gives the general failure text of that language, so an unknown text is not shown
// as it came. An empty text stays empty.
TEST_F(MessageTest, TranslatesEachKindOfText) {
  const struct {
    const char* kind;
    // Preferences as well as codes are passed: "system" and the unsupported "fr" both give English
    // here.
    const char* language;
    // One altered byte, as in the text about moving to Applications, leads to the general failure.
    // In a request failure the status is carried over, so 503 and 418 reappear, but an empty
    // status or "5x3" is not accepted and the whole text counts as unknown.
    std::string text;
    // Catalogue texts are recognised from languages other than English too: a Chinese sentence
    // gives its English counterpart. In an update notice the version is taken out and put into the
    // target text, so 0.1.10 survives the move from Chinese to English, while "1.2" has too few
    // groups and its notice is not recognised.
    std::string expected;
  } cases[] = {
      {"empty", "de", "", ""},
      {"host text, Ukrainian list", "uk", keychainEnglish, keychainUkrainian},
      {"host text with arrows", "uk", approvalEnglish, approvalUkrainian},
      {"host text, language without a list", "ru", keychainEnglish, keychainEnglish},
      {"host text, English", "system", approvalEnglish, approvalEnglish},
      {"Linux host text, Ukrainian list", "uk", "Linux could not complete the VPN operation. Please try again.",
       "Linux не вдалося виконати дію з VPN. Спробуй ще раз."},
      {"Linux host text, English", "en", "Could not access the keyring. Unlock your login keyring and try again.",
       "Could not access the keyring. Unlock your login keyring and try again."},
      {"host text altered by one byte", "uk", "Move Keln to Applications and launch it there before connecting",
       "Не вдалося виконати дію. Перезапустіть Keln і спробуйте ще раз."},
      {"core text", "de", "Невідома локація.", "Wählen Sie einen verfügbaren Standort."},
      {"core text, Chinese", "zh", "Забагато запитів. Зачекайте трохи.", "尝试次数过多，请稍后重试。"},
      {"core text stays as written in Ukrainian", "uk", "Невідома локація.", "Невідома локація."},
      {"core text with an English-language mention", "en",
       "Встановлення скасовано або Windows відхилила дозвіл адміністратора.",
       "Installation was canceled, or Windows denied administrator permission."},
      {"request failure", "en", "Не вдалося виконати запит (HTTP 503). Спробуйте ще раз.",
       "Request failed (HTTP 503). Try again."},
      {"request failure, Czech", "cs", "Не вдалося виконати запит (HTTP 418). Спробуйте ще раз.",
       "Požadavek selhal (HTTP 418). Zkuste to znovu."},
      {"request failure without a status", "en", "Не вдалося виконати запит (HTTP ). Спробуйте ще раз.",
       "Could not complete this action. Restart Keln and try again."},
      {"request failure with a non-numeric status", "en", "Не вдалося виконати запит (HTTP 5x3). Спробуйте ще раз.",
       "Could not complete this action. Restart Keln and try again."},
      {"English catalogue text", "de", "Choose an available location.", "Wählen Sie einen verfügbaren Standort."},
      {"catalogue text of another language", "en", "请先退出当前账户。", "Sign out of the current account first."},
      {"catalogue text, same language", "es", "Demasiados intentos. Inténtalo más tarde.",
       "Demasiados intentos. Inténtalo más tarde."},
      {"update notice", "uk",
       "Version 1.2.3 is available. Opening the official installer; close Keln before installing.",
       "Доступна версія 1.2.3. Відкриваємо офіційний інсталятор; перед встановленням закрийте Keln."},
      {"update notice from Chinese", "en", "您使用的已是最新版本：0.1.10。", "You have the latest version: 0.1.10."},
      {"update notice from Ukrainian", "id",
       "Автоматична перевірка оновлень зараз недоступна. Встановлена версія: 0.1.2.",
       "Pemeriksaan pembaruan otomatis sedang tidak tersedia. Versi terinstal: 0.1.2."},
      {"install prompt", "es",
       "Keln 2.0.0 für Windows installieren?\n\nDie App und der VPN-Dienst werden unter Program Files installiert. "
       "Windows fragt nach der Administratorberechtigung.",
       "¿Instalar Keln 2.0.0 para Windows?\n\nLa app y el servicio VPN se instalarán en Program Files. "
       "Windows pedirá permiso de administrador."},
      {"update notice with a two-part version", "en",
       "Version 1.2 is available. Opening the official installer; close Keln before installing.",
       "Could not complete this action. Restart Keln and try again."},
      {"bridge end of input", "de", "EOF",
       "Die Aktion konnte nicht ausgeführt werden. Starten Sie Keln neu und versuchen Sie es erneut."},
      {"unknown action", "en", "Невідома дія: locations",
       "Could not complete this action. Restart Keln and try again."},
      {"settings text without a key", "zh", "Invalid language preference", "无法完成此操作。请重启 Keln 后重试。"},
      {"unsupported preference", "fr", "EOF", "Could not complete this action. Restart Keln and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(c.language, c.text), c.expected) << c.kind;
}

TEST_F(MessageTest, EveryCoreTextReachesItsKeyInEveryLanguage) {
  for (const auto& [text, key] : catalogs().messages()) {
    for (auto language : supportedLanguages) {
      // For Ukrainian the text itself must come back, not the catalogue's wording for the key,
      // which may differ. For the other languages the key has to lead to the same text as a direct
      // lookup.
      const auto expected = language == "uk" ? text : T(language, key);
      EXPECT_EQ(Message(language, text), expected) << language << ": " << text;
    }
  }
}

TEST_F(MessageTest, EveryUpdateNoticeFollowsALaterLanguageChange) {
  for (const auto* key : {"updateCurrent", "updateUnpublished", "updateAvailable", "installPrompt"}) {
    for (auto from : supportedLanguages) {
      // The groups of 12.0.345 have different lengths, so a version cut to single digits would
      // show.
      const auto notice = Format(from, key, {{"version", "12.0.345"}});
      for (auto to : supportedLanguages) {
        // The pairs include from equal to to, where the notice must come back unchanged. If two of
        // the keys had texts that match the same notice in one language, the wrong one could be
        // picked and show up here.
        EXPECT_EQ(Message(to, notice), Format(to, key, {{"version", "12.0.345"}})) << key << ' ' << from << "→" << to;
      }
    }
  }
}

}  // namespace
}  // namespace keln::i18n
