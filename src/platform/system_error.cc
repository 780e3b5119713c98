/*
 * Formats failed operations as one line of text, with errno values put into words on POSIX hosts.
 */
#include "platform/system_error.h"

#include <cstring>
#include <string>

namespace brindle::platform {

Error PathError(std::string_view op, std::string_view path, std::string_view why) {
  std::string text;
  // The extra 3 covers the space and the ": " between the parts.
  text.reserve(op.size() + path.size() + why.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(why);
  return Error(std::move(text));
}

#ifndef _WIN32
Error PathErrno(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, std::strerror(err));
}
#endif

}  // namespace brindle::platform
