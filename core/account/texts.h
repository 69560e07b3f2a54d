#pragma once

#include <string_view>

// The account client's own messages. They are written in Ukrainian where the failure is found
// and translated only when they leave the core, by exact text.
namespace keln::account_text {

inline constexpr std::string_view unreadableRecord =
    "Не вдалося прочитати захищені налаштування. Відновіть файл з резервної копії або скиньте його вручну.";

inline constexpr std::string_view identityUnreachable = "Немає зв’язку із сервером входу. Перевірте інтернет.";
inline constexpr std::string_view invalidSignInAnswer = "Некоректна відповідь сервера входу.";
inline constexpr std::string_view tokenUnreachable = "Не вдалося оновити сесію. Перевірте інтернет.";
inline constexpr std::string_view sessionNotRenewed = "Не вдалося оновити сесію.";
inline constexpr std::string_view signInFirst = "Увійдіть в акаунт.";

inline constexpr std::string_view backendUnreachable =
    "Не вдалося з’єднатися з Keln. Перевірте інтернет і повторіть спробу.";
inline constexpr std::string_view unexpectedAnswer = "Сервер повернув неочікувану відповідь.";
inline constexpr std::string_view unreadableAnswer = "Помилка читання відповіді сервера.";

}  // namespace keln::account_text
