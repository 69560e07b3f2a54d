#pragma once

#include <string_view>

// The Google sign-in's own messages, in Ukrainian like the rest of the client's; translated
// only when they leave the core.
namespace keln::google_text {

inline constexpr std::string_view canceled = "Google-вхід скасовано. Можна спробувати ще раз.";
inline constexpr std::string_view expired = "Час Google-входу минув. Натисніть кнопку Google ще раз.";
inline constexpr std::string_view noListener = "Не вдалося підготувати повернення з браузера. Спробуйте ще раз.";
inline constexpr std::string_view conflict =
    "Для цієї пошти використовується інший спосіб входу. Увійдіть ним; акаунти не об’єднуватимуться автоматично.";
inline constexpr std::string_view notConfirmed = "Google-вхід не підтверджено. Спробуйте ще раз.";

// The provider identifier of Google at the identity service.
inline constexpr std::string_view providerId = "google.com";

}  // namespace keln::google_text
