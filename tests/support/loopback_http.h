// Small tools for talking to reference programs on loopback: a blocking HTTP
// request with a deadline, a flat JSON field reader, and loopback addresses for
// test peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

struct HttpResponse {
  bool ok = false;  // a complete status line arrived
  int status = 0;   // 200, 409, ...
  std::string headers;
  std::string body;
  // The value of the first header with this name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

// Sends one HTTP/1.0-style request ("Connection: close") to host:port and reads
// the whole answer, giving up after timeout_ms. extra_headers: "Name: value".
HttpResponse HttpRequest(const std::string& host, uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body = {}, const std::vector<std::string>& extra_headers = {},
                         int timeout_ms = 5000);

// The raw value of the first "key": value pair anywhere in a JSON text: string
// values unquoted (\" \\ \/ escapes undone), numbers / true / false / null as
// written. Nested objects are not walked: the first occurrence wins, which is
// enough for the status answers of the reference clients.
std::optional<std::string> JsonField(const std::string& json, const std::string& key);
// JsonField as a number (0 when absent or not a number; quoted numbers accepted,
// as aria2 quotes every number).
double JsonNumber(const std::string& json, const std::string& key);

// A fresh loopback address for one test peer, "127.X.Y.Z", never 127.0.0.1 (our
// client and the tracker use that one). X comes from the process id so that
// parallel test executables use different addresses; the rest counts up.
// Transmission treats all connections from one address as one peer, so every
// client of a swarm needs its own address.
std::string NextLoopbackAddress();

}  // namespace zvtest
