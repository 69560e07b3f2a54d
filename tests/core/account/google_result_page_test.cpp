// The page the browser tab shows after the callback.
#include <gtest/gtest.h>

#include "core/account/google_result_page.h"
#include "core/i18n/i18n.h"

namespace keln {
namespace {

class ResultPage : public ::testing::Test {
 protected:
  // The expected small print is read through i18n::T, so the catalogues must be there first.
  static void SetUpTestSuite() { ASSERT_TRUE(i18n::loadCatalogs()); }
};

bool contains(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

TEST_F(ResultPage, SuccessAndFailureCarryTheirCatalogueTextsInTheResolvedLanguage) {
  // language is what the caller asks for, lang what the page must resolve it to: here both
  // "system" and the unsupported "fr" end up as "en". copy may be just the start of the sentence,
  // since it is searched for as a substring.
  const struct {
    GoogleOutcome outcome;
    std::string language;
    std::string lang;
    std::string heading;
    std::string copy;
  } cases[] = {
      {GoogleOutcome::SignedIn, "en", "en", "Done — you are signed in", "You can close this tab and return to Keln."},
      {GoogleOutcome::NotSignedIn, "en", "en", "Return to Keln",
       "Sign-in did not finish. You can try again in the app."},
      {GoogleOutcome::SignedIn, "uk", "uk", "Готово — ви ввійшли", "Можна закрити цю вкладку й повернутися до Keln."},
      {GoogleOutcome::NotSignedIn, "system", "en", "Return to Keln", "Sign-in did not finish."},
      {GoogleOutcome::NotSignedIn, "fr", "en", "Return to Keln", "Sign-in did not finish."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto page = googleResultHTML(c.outcome, c.language);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"" + c.lang + "\">"));
    EXPECT_TRUE(contains(page, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(contains(page, "<title>Keln</title>"));
    EXPECT_TRUE(contains(page, "Keln®"));
    EXPECT_TRUE(contains(page, "<h1>" + c.heading + "</h1>"));
    EXPECT_TRUE(contains(page, c.copy));
    // Looked up under the resolved language, so a page that mixes two languages fails.
    EXPECT_TRUE(contains(page, "<p class=\"en\">" + i18n::T(c.lang, "sameAccount") + "</p>"));
    EXPECT_TRUE(contains(page, "<p class=\"small\">" + i18n::T(c.lang, "googleLogin") + "</p>"));
    // The page has to work without scripts; the policy sent with the callback's answers would
    // block them anyway.
    EXPECT_FALSE(contains(page, "<script"));
    // The heading comes after the brand, the copy after the heading.
    EXPECT_LT(page.find("Keln®"), page.find("<h1>"));
    EXPECT_LT(page.find("<h1>"), page.find(c.copy));
  }
}

TEST_F(ResultPage, EscapingCoversTheFiveSpecialCharacters) {
  // The apostrophe and the quote become the numeric references 39 and 34, while the dash and the
  // Cyrillic letter pass unchanged.
  EXPECT_EQ(htmlEscape(R"(a&b'c<d>e"f — ж)"), "a&amp;b&#39;c&lt;d&gt;e&#34;f — ж");
  // Text that is already escaped is escaped again, so the function must be applied once to raw
  // text.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace keln
