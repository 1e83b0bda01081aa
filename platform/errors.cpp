/*
 * Translates errno values into fixed socket error numbers and turns either kind of number into
 * text. One constant table serves both directions: ZVMapErrno searches it by errno,
 * FormatSystemError by socket number. The table is never written, so neither function needs a
 * lock.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct SErrnoMap {
  int errnoValue;
  int code;
};

// errno -> socket error number. Where several errno values share a number the
// first entry for that number gives its text.
constexpr SErrnoMap kErrnoMap[] = {
    {EINTR, ZV_EINTR},
    {EBADF, ZV_EBADF},
    {EACCES, ZV_EACCES},
    {EPERM, ZV_EACCES},
    {EFAULT, ZV_EFAULT},
    {EINVAL, ZV_EINVAL},
    {EMFILE, ZV_EMFILE},
    {ENFILE, ZV_EMFILE},
    {EWOULDBLOCK, ZV_EWOULDBLOCK},
    {EAGAIN, ZV_EWOULDBLOCK},
    {EINPROGRESS, ZV_EWOULDBLOCK},
    {EALREADY, ZV_EALREADY},
    {ENOTSOCK, ZV_ENOTSOCK},
    {EDESTADDRREQ, ZV_EDESTADDRREQ},
    {EMSGSIZE, ZV_EMSGSIZE},
    {EPROTOTYPE, ZV_EPROTOTYPE},
    {ENOPROTOOPT, ZV_ENOPROTOOPT},
    {EPROTONOSUPPORT, ZV_EPROTONOSUPPORT},
    {EOPNOTSUPP, ZV_EOPNOTSUPP},
    {EAFNOSUPPORT, ZV_EAFNOSUPPORT},
    {EADDRINUSE, ZV_EADDRINUSE},
    {EADDRNOTAVAIL, ZV_EADDRNOTAVAIL},
    {ENETDOWN, ZV_ENETDOWN},
    {ENETUNREACH, ZV_ENETUNREACH},
    {ENETRESET, ZV_ENETRESET},
    {ECONNABORTED, ZV_ECONNABORTED},
    {ECONNRESET, ZV_ECONNRESET},
    {ENOBUFS, ZV_ENOBUFS},
    {ENOMEM, ZV_ENOBUFS},
    {EISCONN, ZV_EISCONN},
    {ENOTCONN, ZV_ENOTCONN},
    {ESHUTDOWN, ZV_ESHUTDOWN},
    {EPIPE, ZV_ESHUTDOWN},
    {ETIMEDOUT, ZV_ETIMEDOUT},
    {ECONNREFUSED, ZV_ECONNREFUSED},
    {ENAMETOOLONG, ZV_ENAMETOOLONG},
    {EHOSTDOWN, ZV_EHOSTDOWN},
    {EHOSTUNREACH, ZV_EHOSTUNREACH},
};

}  // namespace

// A linear scan; with EPIPE it stops at that row and returns 10058.
int ZVMapErrno(int errno_value) {
  for (const auto& m : kErrnoMap)
    if (m.errnoValue == errno_value) return m.code;
  // A number that is already a socket error, such as 10054, matches no errno in the table and also
  // comes back unchanged.
  return errno_value;
}

std::string FormatSystemError(unsigned code) {
  const char* text = nullptr;
  // Name lookup failure has no row in the table, so its text is given here.
  if (code == static_cast<unsigned>(ZV_HOST_NOT_FOUND)) {
    text = "Host not found";
  } else {
    // Assumes a plain errno until a row matches; 0, or a code that turns negative here, gets no
    // text.
    int errnoValue = static_cast<int>(code);
    // Stopping at the first match makes row order matter: 10013 takes the text of EACCES, not
    // EPERM.
    for (const auto& m : kErrnoMap) {
      if (static_cast<unsigned>(m.code) == code) {
        errnoValue = m.errnoValue;
        break;
      }
    }
    // The description alone, never "Unknown error N": an unknown code has no
    // text. Independent of the locale and thread-safe.
    if (errnoValue > 0) text = strerrordesc_np(errnoValue);
  }
  char buf[1100];
  std::snprintf(buf, sizeof buf, "Error #%u - %s", code, text ? text : "");
  return buf;
}
