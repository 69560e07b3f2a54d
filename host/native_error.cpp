/*
 * Turns a host failure into a fixed text in two steps: the error picks a text, and the text's
 * position picks the wording from the edition's table. A system error skips the first step and
 * gets the general failure wording, whatever it reported.
 */
#include "host/native_error.h"

#include "core/bridge/host_texts.h"

namespace keln::host {
namespace {

// The texts in the order of bridge::hostText::all and bridge::linuxHostText::all.
enum class Text : std::size_t { Keychain, Approval, Reboot, Startup, Unavailable, Failed };

Text textOf(NativeError error) {
  switch (error) {
    case NativeError::Keychain: return Text::Keychain;
    case NativeError::InvalidRequest: return Text::Failed;
    case NativeError::Unavailable: return Text::Unavailable;
    case NativeError::Approval: return Text::Approval;
    case NativeError::Reboot: return Text::Reboot;
    case NativeError::Tunnel: return Text::Failed;
    case NativeError::Startup: return Text::Startup;
  }
  return Text::Failed;
}

std::string_view wordsOf(Text text, Edition edition) {
  // Reboot has the value 2, so it reads the third entry; reordering Text or either table alone
  // would mix up the wordings.
  const auto index = static_cast<std::size_t>(text);
  return edition == Edition::Linux ? bridge::linuxHostText::all[index] : bridge::hostText::all[index];
}

}  // namespace

std::string_view errorText(NativeError error, Edition edition) { return wordsOf(textOf(error), edition); }

std::string_view errorText(const HostError& error, Edition edition) {
  if (const auto* native = std::get_if<NativeError>(&error)) return errorText(*native, edition);
  return wordsOf(Text::Failed, edition);
}

}  // namespace keln::host
