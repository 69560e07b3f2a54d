/*
 * Fills a string from getrandom, calling it again after a short read until all the bytes are in.
 */
#include "core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace keln {

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      // A signal interrupted the call; nothing was added, so it is repeated.
      if (errno == EINTR) continue;
      return fail(std::string("reading random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace keln
