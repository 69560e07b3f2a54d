#include "core/i18n/mac_wording.h"

namespace keln::i18n {

// Order of each row: en, uk, es, ru, cs, de, id, zh.
const std::array<MacWording, 7> macWording{{
    {"secureLogin",
     {"Secure sign-in · Stored in Keychain", "Захищений вхід · Збережено у Keychain",
      "Acceso seguro · Guardado en Keychain", "Защищённый вход · Сохранено в Keychain",
      "Bezpečné přihlášení · Uloženo v Klíčence", "Sichere Anmeldung · Im Schlüsselbund gespeichert",
      "Login aman · Disimpan di Keychain", "安全登录 · 存储于钥匙串"}},
    {"startup",
     {"Start with macOS", "Запускати з macOS", "Iniciar con macOS", "Запускать с macOS", "Spustit s macOS",
      "Mit macOS starten", "Mulai bersama macOS", "随 macOS 启动"}},
    {"startupHint",
     {"Open Keln after signing in to your Mac.", "Відкривати Keln після входу на Mac.",
      "Abrir Keln al iniciar sesión en el Mac.", "Открывать Keln после входа на Mac.",
      "Otevřít Keln po přihlášení k Macu.", "Keln nach der Anmeldung am Mac öffnen.", "Buka Keln setelah masuk ke Mac.",
      "登录 Mac 后打开 Keln。"}},
    {"minimizeToTray",
     {"Keep running in menu bar", "Залишати в рядку меню", "Mantener en la barra de menús", "Оставлять в строке меню",
      "Ponechat v řádku nabídek", "In der Menüleiste weiterlaufen", "Tetap berjalan di bar menu", "在菜单栏继续运行"}},
    {"minimizeHint",
     {"Closing the window keeps the VPN and app running.", "Закриття вікна залишає VPN і застосунок активними.",
      "Cerrar la ventana mantiene activos la VPN y Keln.", "Закрытие окна оставляет VPN и приложение активными.",
      "Zavření okna ponechá VPN i aplikaci spuštěné.", "Beim Schließen des Fensters bleiben VPN und App aktiv.",
      "Menutup jendela membuat VPN dan aplikasi tetap aktif.", "关闭窗口后，VPN 和应用仍继续运行。"}},
    {"autoReconnectHint",
     {"Restore the tunnel after a failure while Keln is open. WireGuard handles network changes.",
      "Відновлювати тунель після збою, поки Keln відкритий. Зміну мережі обробляє WireGuard.",
      "Restaurar el túnel tras un fallo mientras Keln está abierto. WireGuard gestiona los cambios de red.",
      "Восстанавливать туннель после сбоя, пока Keln открыт. Смену сети обрабатывает WireGuard.",
      "Obnovit tunel po chybě, dokud je Keln otevřený. Změny sítě řeší WireGuard.",
      "Tunnel nach einem Fehler wiederherstellen, solange Keln geöffnet ist. WireGuard verarbeitet "
      "Netzwerkwechsel.",
      "Pulihkan tunnel setelah gagal saat Keln terbuka. WireGuard menangani perubahan jaringan.",
      "Keln 打开时在故障后恢复隧道。WireGuard 处理网络变化。"}},
    {"killSwitchHint",
     {"Block traffic outside the tunnel while VPN is active. Disconnecting removes the block.",
      "Блокувати трафік поза тунелем, поки VPN активний. Відключення знімає блокування.",
      "Bloquear el tráfico fuera del túnel mientras la VPN está activa. Desconectar elimina el bloqueo.",
      "Блокировать трафик вне туннеля, пока VPN активен. Отключение снимает блокировку.",
      "Blokovat provoz mimo tunel, dokud je VPN aktivní. Odpojení blokování zruší.",
      "Datenverkehr außerhalb des Tunnels blockieren, solange VPN aktiv ist. Trennen hebt die Sperre auf.",
      "Blokir trafik di luar tunnel saat VPN aktif. Memutus VPN menghapus blokir.",
      "VPN 启用时阻止隧道外的流量。断开连接后解除阻止。"}},
}};

}  // namespace keln::i18n
