/*
 * Sends a request over a non-blocking IPv4 socket and picks values out of the answer by plain text
 * search. One deadline is fixed at the start of a request, and connecting, sending and receiving
 * all draw on what is left of it. The JSON readers build on each other: the number reader converts
 * what the field reader returns. Failures are reported as a response that is not ok, an empty
 * optional or 0, not by exceptions of their own.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll takes a negative timeout as "wait for ever".
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    // The stored header block ends before the blank line, so its last line has no line break of
    // its own. The status line passes through the same scan.
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos && IEquals(line.substr(0, colon), name)) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end + 2;
  }
  return {};
}

HttpResponse HttpRequest(const std::string& host, uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body, const std::vector<std::string>& extra_headers, int timeout_ms) {
  HttpResponse resp;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return resp;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Takes numeric IPv4 addresses only; a host name such as "localhost" fails here.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    close(s);
    return resp;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return resp;
  }
  pollfd pfd{s, POLLOUT, 0};
  if (poll(&pfd, 1, MsLeft(deadline)) != 1) {
    close(s);
    return resp;
  }
  // A refused connection also makes the socket writable, so poll alone does not prove success;
  // SO_ERROR holds the real result.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    close(s);
    return resp;
  }
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (auto& h : extra_headers) req += h + "\r\n";
  // A POST with an empty body still announces a length of 0, so the server does not wait for one.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error code; SIGPIPE would end
    // the whole test process.
    ssize_t n = send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A send error leaves only this loop. The answer is still read, as a server may reply before
    // it closes.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pfd = {s, POLLOUT, 0};
    if (poll(&pfd, 1, MsLeft(deadline)) != 1) break;
  }
  std::string in;
  char buf[16384];
  for (;;) {
    // Stop early when Content-Length says the body is complete: some servers
    // keep the connection open despite "Connection: close".
    auto hdr_end = in.find("\r\n\r\n");
    if (hdr_end != std::string::npos) {
      resp.headers = in.substr(0, hdr_end);
      std::string cl = resp.Header("Content-Length");
      // With the blank line at offset 40 and "Content-Length: 5", reading stops once 49 bytes are
      // in: 40 + 4 + 5.
      if (!cl.empty() && in.size() - (hdr_end + 4) >= std::strtoull(cl.c_str(), nullptr, 10)) break;
    }
    pfd = {s, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0 || poll(&pfd, 1, left) != 1) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    // Zero bytes mean the server has closed, which is the normal end of an answer without a
    // length.
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  close(s);
  auto hdr_end = in.find("\r\n\r\n");
  // Without a full header block the response stays not ok. A body cut short by the deadline is
  // still handed back with ok set.
  if (in.compare(0, 5, "HTTP/") != 0 || hdr_end == std::string::npos) return resp;
  resp.headers = in.substr(0, hdr_end);
  resp.body = in.substr(hdr_end + 4);
  auto sp = in.find(' ');
  if (sp == std::string::npos || sp > hdr_end) return resp;
  // In "HTTP/1.1 200 OK" the first space is at 8; atoi reads from 9 and stops at the next space.
  resp.status = std::atoi(in.c_str() + sp + 1);
  resp.ok = resp.status > 0;
  return resp;
}

// The quotes are part of the search text, so looking for "done" does not hit "percentDone". A
// match counts only if a colon follows: in {"a":"status","status":3} the first "status" is passed
// over and 3 is returned.
std::optional<std::string> JsonField(const std::string& json, const std::string& key) {
  std::string needle = "\"" + key + "\"";
  size_t pos = 0;
  while ((pos = json.find(needle, pos)) != std::string::npos) {
    size_t p = pos + needle.size();
    while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
    if (p >= json.size() || json[p] != ':') {
      pos += needle.size();
      continue;  // the key text appeared as a value
    }
    ++p;
    while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
    if (p >= json.size()) return std::nullopt;
    std::string out;
    if (json[p] == '"') {
      for (++p; p < json.size() && json[p] != '"'; ++p) {
        if (json[p] == '\\' && p + 1 < json.size()) {
          ++p;
          char c = json[p];
          out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
          out += json[p];
        }
      }
      return out;
    }
    // A bare value ends at a comma, a closing bracket or white space, so the field reader does not
    // return a nested object whole.
    while (p < json.size() && json[p] != ',' && json[p] != '}' && json[p] != ']' &&
           !std::isspace(static_cast<unsigned char>(json[p])))
      out += json[p++];
    return out;
  }
  return std::nullopt;
}

double JsonNumber(const std::string& json, const std::string& key) {
  auto v = JsonField(json, key);
  if (!v || v->empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  // The whole text must be a number: "12" gives 12, "12abc" gives 0. strtod follows LC_NUMERIC,
  // which the shared main sets to "C".
  return end && *end == '\0' ? d : 0;
}

// The first call in a process gives Y.Z = 0.2, call 250 gives 0.251 and call 251 gives 1.2. After
// 62500 calls the addresses repeat. Process 1234 gets X = 1 + 234 = 235; two processes whose ids
// differ by a multiple of 250 share X.
std::string NextLoopbackAddress() {
  static std::atomic<unsigned> next{0};
  unsigned n = next++;
  unsigned x = 1 + static_cast<unsigned>(getpid()) % 250;
  // Last octet 2..251 so no address ends in .0, .1 or .255.
  unsigned y = (n / 250) % 250;
  unsigned z = 2 + n % 250;
  return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

}  // namespace zvtest
