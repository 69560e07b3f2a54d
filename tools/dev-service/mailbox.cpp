/*
 * Turns stored mails into the JSON a developer reads. The request type alone decides a mail's
 * mode, subject and text; mailLink puts the mode into the link, mailRecord wraps the link with the
 * stored fields, and mailboxList adds the wording to that record. Nothing here keeps state or
 * changes a mail.
 */
#include "tools/dev-service/mailbox.h"

#include <ranges>

#include "core/base/time.h"

namespace keln::dev {
namespace {

struct MailKind {
  std::string_view mode;
  std::string_view subject;
};

// Any request type other than PASSWORD_RESET counts as address verification. textOf must keep the
// same split, or a mail's subject and text would disagree.
MailKind kindOf(const Mail& mail) {
  if (mail.requestType == "PASSWORD_RESET") return {"resetPassword", "Reset your password for Keln"};
  return {"verifyEmail", "Verify your email for Keln"};
}

std::string textOf(const Mail& mail) {
  if (mail.requestType == "PASSWORD_RESET") {
    return "Follow this link to reset your Keln password for your " + mail.email + " account.";
  }
  return "Follow this link to verify your email address.";
}

}  // namespace

std::string mailLink(const Mail& mail) {
  // Codes are base64url: nothing in them needs escaping in a query.
  return std::string(authDomainOrigin) + std::string(mailActionPath) + "?mode=" + std::string(kindOf(mail).mode) +
         "&oobCode=" + mail.oobCode;
}

nlohmann::json mailRecord(const Mail& mail) {
  const auto sent = SystemClock::time_point(std::chrono::milliseconds(mail.sentAtMs));
  return {{"email", mail.email},
          {"requestType", mail.requestType},
          {"oobCode", mail.oobCode},
          {"link", mailLink(mail)},
          {"sentAt", formatRfc3339(Time::fromSystem(sent))},
          {"used", mail.used}};
}

nlohmann::json mailboxList(const std::vector<Mail>& mails) {
  auto list = nlohmann::json::array();
  // Reversing gives newest first only if the vector is in sending order; nothing here sorts by
  // sentAtMs.
  for (const auto& mail : mails | std::views::reverse) {
    auto record = mailRecord(mail);
    record["subject"] = kindOf(mail).subject;
    record["text"] = textOf(mail);
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace keln::dev
