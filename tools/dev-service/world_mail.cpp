/*
 * Redeems the single-use codes sent by mail: one call confirms an address, one tells whose
 * password a code would reset, and one sets the new password. Each holds mu_ throughout, looks up
 * the unused mail first and then the user by that mail's address. A code is spent only after every
 * check has passed.
 */
#include <algorithm>

#include "tools/dev-service/secret_hash.h"
#include "tools/dev-service/world.h"

// What the links in the identity service's mails do.

namespace keln::dev {

// The caller must hold mu_, because the result points into mails_. An empty code matches nothing,
// even a mail whose own code is empty.
Mail* World::unusedMailLocked(std::string_view oobCode, std::string_view requestType) {
  const auto it = std::ranges::find_if(mails_, [&](const Mail& mail) {
    return !oobCode.empty() && mail.oobCode == oobCode && mail.requestType == requestType && !mail.used;
  });
  return it == mails_.end() ? nullptr : &*it;
}

IdentityResult<std::string> World::verifyEmailWithCode(std::string_view oobCode) {
  std::lock_guard lock(mu_);
  Mail* mail = unusedMailLocked(oobCode, "VERIFY_EMAIL");
  if (!mail) return refuse("INVALID_OOB_CODE");
  User* user = userByEmailLocked(mail->email);
  if (!user) return refuse("INVALID_OOB_CODE");
  if (user->disabled) return refuse("USER_DISABLED");
  mail->used = true;
  user->emailVerified = true;
  changedLocked();
  return user->email;
}

// Spends nothing, so the same code still works in resetPasswordWithCode afterwards.
IdentityResult<std::string> World::passwordResetEmail(std::string_view oobCode) {
  std::lock_guard lock(mu_);
  const Mail* mail = unusedMailLocked(oobCode, "PASSWORD_RESET");
  if (!mail) return refuse("INVALID_OOB_CODE");
  const User* user = userByEmailLocked(mail->email);
  if (!user) return refuse("INVALID_OOB_CODE");
  if (user->disabled) return refuse("USER_DISABLED");
  return user->email;
}

IdentityResult<std::string> World::resetPasswordWithCode(std::string_view oobCode, std::string_view newPassword) {
  std::lock_guard lock(mu_);
  Mail* mail = unusedMailLocked(oobCode, "PASSWORD_RESET");
  if (!mail) return refuse("INVALID_OOB_CODE");
  User* user = userByEmailLocked(mail->email);
  if (!user) return refuse("INVALID_OOB_CODE");
  if (user->disabled) return refuse("USER_DISABLED");
  if (newPassword.size() < minimumPasswordLength)
    return refuse("WEAK_PASSWORD : Password should be at least 6 characters");
  // Hashing can fail, so it runs before the code is marked used: after a weak password or a failed
  // hash the same code can be tried again.
  auto hash = hashPassword(newPassword);
  if (!hash) return std::unexpected(IdentityFailure{500, "INTERNAL_ERROR"});
  mail->used = true;
  user->passwordHash = std::move(*hash);
  revokeTokensLocked(user->localId);
  changedLocked();
  return user->email;
}

}  // namespace keln::dev
