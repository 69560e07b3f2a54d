#pragma once

// The account views the page shows: only what it needs of three backend answers. Members of
// unexpected types are left out; nested objects are always there, empty when the answer
// lacks them.
#include "core/app/values.h"

namespace keln {

Json quotaView(const Json& answer);
Json billingView(const Json& answer);
Json sessionView(const Json& answer);

}  // namespace keln
