#pragma once
// Socket and system error numbers. The engine compares error numbers against
// these fixed values (the classic socket error numbering); the socket layer
// maps errno onto them with ZVMapErrno(), and FormatSystemError() turns either
// kind of number back into the system's text.
#include <string>

constexpr int ZV_EINTR = 10004;
constexpr int ZV_EBADF = 10009;
constexpr int ZV_EACCES = 10013;
constexpr int ZV_EFAULT = 10014;
constexpr int ZV_EINVAL = 10022;
constexpr int ZV_EMFILE = 10024;       // too many open files
constexpr int ZV_EWOULDBLOCK = 10035;  // would block / in progress
constexpr int ZV_EINPROGRESS = 10036;
constexpr int ZV_EALREADY = 10037;
constexpr int ZV_ENOTSOCK = 10038;
constexpr int ZV_EDESTADDRREQ = 10039;
constexpr int ZV_EMSGSIZE = 10040;
constexpr int ZV_EPROTOTYPE = 10041;
constexpr int ZV_ENOPROTOOPT = 10042;
constexpr int ZV_EPROTONOSUPPORT = 10043;
constexpr int ZV_EOPNOTSUPP = 10045;
constexpr int ZV_EAFNOSUPPORT = 10047;
constexpr int ZV_EADDRINUSE = 10048;  // address in use
constexpr int ZV_EADDRNOTAVAIL = 10049;
constexpr int ZV_ENETDOWN = 10050;
constexpr int ZV_ENETUNREACH = 10051;  // network unreachable
constexpr int ZV_ENETRESET = 10052;
constexpr int ZV_ECONNABORTED = 10053;  // connection aborted
constexpr int ZV_ECONNRESET = 10054;    // reset by peer
constexpr int ZV_ENOBUFS = 10055;
constexpr int ZV_EISCONN = 10056;
constexpr int ZV_ENOTCONN = 10057;      // not connected
constexpr int ZV_ESHUTDOWN = 10058;     // sent after shutdown / broken pipe
constexpr int ZV_ETIMEDOUT = 10060;     // timed out
constexpr int ZV_ECONNREFUSED = 10061;  // refused
constexpr int ZV_ENAMETOOLONG = 10063;
constexpr int ZV_EHOSTDOWN = 10064;
constexpr int ZV_EHOSTUNREACH = 10065;    // host unreachable
constexpr int ZV_HOST_NOT_FOUND = 11001;  // name lookup failed

// The socket error number for an errno value. EAGAIN and EINPROGRESS both map
// to ZV_EWOULDBLOCK (a non-blocking connect "in progress" is a would-block to
// the engine), EPIPE to ZV_ESHUTDOWN. An errno without an entry is returned
// unchanged; 0 stays 0.
int ZVMapErrno(int errno_value);

// "Error #%u - %s": the code, then the system's text for it. A socket error
// number takes the text of the errno that maps to it, any other number is read
// as an errno; a number the system has no text for leaves the text empty.
std::string FormatSystemError(unsigned code);
