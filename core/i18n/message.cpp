// Catalogs::Message: turns any text that may reach the user into the user's language.
#include "core/bridge/host_texts.h"
#include "core/i18n/catalogs.h"

namespace keln::i18n {
namespace {

// The host's fixed English error texts and their Ukrainian versions. The host compares
// nothing; the core recognises these byte for byte.
struct NativeText {
  std::string_view english;
  std::string_view ukrainian;
};

constexpr std::array<NativeText, 12> nativeTexts{{
    {bridge::hostText::keychain, "Не вдалося відкрити Keychain. Розблокуй в’язку ключів входу й спробуй ще раз."},
    {bridge::hostText::approval,
     "Дозволь Keln у Системних параметрах → Загальні → Об’єкти входу та розширення → Мережеві "
     "розширення, тоді підключись знову."},
    {bridge::hostText::reboot, "Перезапусти Mac, щоб завершити встановлення мережевого розширення Keln."},
    {bridge::hostText::startup, "Дозволь Keln у Системних параметрах → Загальні → Об’єкти входу та розширення."},
    {bridge::hostText::unavailable, "Перемісти Keln у Програми й запусти звідти перед підключенням."},
    {bridge::hostText::failed, "macOS не вдалося виконати дію з VPN. Спробуй ще раз."},
    {bridge::linuxHostText::keychain,
     "Не вдалося відкрити в’язку ключів. Розблокуй в’язку ключів входу й спробуй ще раз."},
    {bridge::linuxHostText::approval,
     "Keln ще не може користуватися своїм VPN-помічником. Приєднайся до групи keln (sudo usermod --append "
     "--groups keln $USER), тоді вийди із сеансу й увійди знову."},
    {bridge::linuxHostText::reboot, "Перезапусти комп’ютер, щоб завершити встановлення VPN-помічника Keln."},
    {bridge::linuxHostText::startup, "Keln не вдалося додати себе до програм, що запускаються після входу."},
    {bridge::linuxHostText::unavailable,
     "Встанови Keln з його пакета й запусти з меню застосунків перед підключенням."},
    {bridge::linuxHostText::failed, "Linux не вдалося виконати дію з VPN. Спробуй ще раз."},
}};
static_assert(nativeTexts.size() == bridge::hostText::all.size() + bridge::linuxHostText::all.size(),
              "every host text has its translation");

std::optional<std::string> translateNative(std::string_view language, std::string_view text) {
  for (const auto& native : nativeTexts) {
    if (native.english == text) return std::string(language == "uk" ? native.ukrainian : native.english);
  }
  return std::nullopt;
}

// The answer decoder's text for an unexpected HTTP status: this prefix, decimal digits, this
// suffix. Matched without a regular expression so the cost stays linear in the text.
constexpr std::string_view requestFailedPrefix = "Не вдалося виконати запит (HTTP ";
constexpr std::string_view requestFailedSuffix = "). Спробуйте ще раз.";

std::optional<std::string> requestFailureStatus(std::string_view text) {
  if (text.size() <= requestFailedPrefix.size() + requestFailedSuffix.size()) return std::nullopt;
  if (!text.starts_with(requestFailedPrefix) || !text.ends_with(requestFailedSuffix)) return std::nullopt;
  const auto status =
      text.substr(requestFailedPrefix.size(), text.size() - requestFailedPrefix.size() - requestFailedSuffix.size());
  for (const char c : status) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(status);
}

}  // namespace

std::string Catalogs::Message(std::string_view preference, std::string_view text) const {
  if (text.empty()) return {};
  const auto language = Resolve(preference);
  if (auto native = translateNative(language, text)) return *native;
  if (const auto it = messages_.find(text); it != messages_.end()) {
    // The core writes its messages in Ukrainian: a Ukrainian user sees them as written.
    return language == "uk" ? std::string(text) : T(language, it->second);
  }
  if (auto status = requestFailureStatus(text)) return Format(language, "requestFailed", {{"code", *status}});
  if (auto key = keyOfCatalogueText(text)) return T(language, *key);
  if (auto notice = translateUpdateNotice(language, text)) return *notice;
  return T(language, "operationFailed");
}

}  // namespace keln::i18n
