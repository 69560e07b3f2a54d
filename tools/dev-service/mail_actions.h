#pragma once

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// auth.keln.test: the action page the mails link to. Opening a verification link verifies the
// address; a password-reset link shows a form that sets the new password. "/" only names the
// domain; every other path is 404.
http::Response handleAuthDomain(World& world, const http::Request& request);

}  // namespace keln::dev
