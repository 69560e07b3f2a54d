/*
 * Converts the methods' parameters, and the results of "languages" and "load", to JSON and back.
 * Required texts are read through textMember, whose error the decoders pass up, while flags of a
 * wrong type fall back to a default. Stored bytes travel as base64, since a JSON string cannot
 * hold arbitrary bytes. The result decoders take an optional, so that a missing result is an error
 * while a null one reads as empty.
 */
#include "core/bridge/records.h"

#include "core/base/encoding.h"

namespace keln::bridge {
namespace {

using Json = nlohmann::json;

// Null for an absent name and for a value that is not an object. The pointer refers into the
// object, so it must not outlive it.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Missing and mistyped members give the same error, for example "url" is not a string, with the
// name in quotes.
Result<std::string> textMember(const Json& params, std::string_view name) {
  const auto* value = member(params, name);
  if (!value || !value->is_string()) return fail("\"" + std::string(name) + "\" is not a string");
  return value->get<std::string>();
}

// True when missing or of another type.
bool flagOrTrue(const Json& params, std::string_view name) {
  // Only a Boolean false gives false: both {"killSwitch": 0} and {"killSwitch": null} read as
  // true.
  const auto* value = member(params, name);
  return !value || !value->is_boolean() || value->get<bool>();
}

}  // namespace

Json encodeParams(const ConnectParams& params) {
  return {{"config", params.config},
          {"location", params.location},
          {"killSwitch", params.killSwitch},
          {"autoReconnect", params.autoReconnect}};
}

// "config" is checked first, so when both texts are bad the error names only that one.
Result<ConnectParams> decodeConnectParams(const Json& params) {
  auto config = textMember(params, "config");
  if (!config) return errorOf(config);
  auto location = textMember(params, "location");
  if (!location) return errorOf(location);
  return ConnectParams{.config = std::move(*config),
                       .location = std::move(*location),
                       .killSwitch = flagOrTrue(params, "killSwitch"),
                       .autoReconnect = flagOrTrue(params, "autoReconnect")};
}

Json encodeParams(const SaveParams& params) { return {{"data", base64Encode(params.data)}}; }

// Fails in two ways: the member is not a string, or its text does not decode. The decoder's error
// is passed on in the second case.
Result<SaveParams> decodeSaveParams(const Json& params) {
  auto text = textMember(params, "data");
  if (!text) return errorOf(text);
  auto bytes = base64Decode(*text);
  if (!bytes) return errorOf(bytes);
  return SaveParams{std::move(*bytes)};
}

Json encodeParams(const OpenParams& params) { return {{"url", params.url}}; }

Result<OpenParams> decodeOpenParams(const Json& params) {
  auto url = textMember(params, "url");
  if (!url) return errorOf(url);
  return OpenParams{std::move(*url)};
}

Json encodeParams(const ReadyParams& params) { return {{"url", params.url}}; }

Result<ReadyParams> decodeReadyParams(const Json& params) {
  auto url = textMember(params, "url");
  if (!url) return errorOf(url);
  return ReadyParams{std::move(*url)};
}

Json encodeParams(const StartupParams& params) { return {{"enabled", params.enabled}}; }

StartupParams decodeStartupParams(const Json& params) {
  const auto* enabled = member(params, "enabled");
  // The opposite default to flagOrTrue: missing, null and 1 all read as false. The order of the
  // tests matters, since get<bool> throws on any other type.
  return {enabled && enabled->is_boolean() && enabled->get<bool>()};
}

Json encodeParams(const RecoveryParams& params) { return {{"enabled", params.enabled}}; }

RecoveryParams decodeRecoveryParams(const Json& params) { return {flagOrTrue(params, "enabled")}; }

// The vector converts to a JSON array, so an empty list is written as [] and not as null.
Json encodeLanguagesResult(const std::vector<std::string>& languages) { return languages; }

Result<std::vector<std::string>> decodeLanguagesResult(const std::optional<Json>& result) {
  if (!result) return fail("unexpected end of JSON input");
  std::vector<std::string> languages;
  if (result->is_null()) return languages;
  if (!result->is_array()) return fail("cannot decode languages: expected an array of strings");
  for (const auto& element : *result) {
    // The empty text keeps the later elements in their places: ["en", null, "de"] gives three
    // entries.
    if (element.is_null()) {
      languages.emplace_back();
    } else if (element.is_string()) {
      languages.push_back(element.get<std::string>());
    } else {
      // One bad element refuses the whole list, including the elements already read.
      return fail("cannot decode languages: expected an array of strings");
    }
  }
  return languages;
}

Json encodeLoadResult(std::string_view bytes) { return base64Encode(bytes); }

Result<std::string> decodeLoadResult(const std::optional<Json>& result) {
  if (!result) return fail("unexpected end of JSON input");
  if (result->is_null()) return std::string();
  if (!result->is_string()) return fail("cannot decode stored data: expected base64 text");
  // get_ref borrows the text without copying it and throws on another type, so the string check
  // above must come first.
  return base64Decode(result->get_ref<const std::string&>());
}

}  // namespace keln::bridge
