#pragma once
// The client side of a TLS connection, run over bytes rather than a socket:
// the owner feeds it what the network delivered and sends what it hands back,
// so the same asynchronous socket carries http and https alike.
//
// The server's certificate must chain to the system's trust store (the
// ca-certificates bundle; the SSL_CERT_FILE and SSL_CERT_DIR variables name
// another one) and name the host asked for (a name, or an IPv4 address in
// the certificate's addresses). A failed check is a failed connection, never
// a connection without the check. The host name goes out as SNI.
//
// Threads: one session belongs to one thread at a time (the main thread for
// the tracker client).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

class CTlsClient {
 public:
  CTlsClient() = default;
  CTlsClient(const CTlsClient&) = delete;
  CTlsClient& operator=(const CTlsClient&) = delete;
  ~CTlsClient();

  // Sets the session up for host and starts the handshake; Outgoing() then
  // holds the first flight. False with error set when it cannot start.
  [[nodiscard]] bool Begin(const std::string& host, std::string& error);

  // Queues plaintext; it is encrypted once the handshake is through.
  void Write(std::span<const uint8_t> plain);

  // Takes ciphertext from the network; the plaintext it carried is appended
  // to plain. False with error set when the connection failed (a certificate
  // that is not trusted: error is "certificate not trusted: <reason>").
  [[nodiscard]] bool Feed(std::span<const uint8_t> cipher, std::vector<uint8_t>& plain, std::string& error);

  // Ciphertext waiting to be sent (and forgotten here).
  std::vector<uint8_t> Outgoing();

  bool HandshakeDone() const { return m_handshakeDone; }
  // The server ended the session properly (close_notify).
  bool ServerClosed() const { return m_serverClosed; }

 private:
  bool Advance(std::vector<uint8_t>& plain, std::string& error);
  std::string FailureText(int result);

  ssl_ctx_st* m_ctx = nullptr;
  ssl_st* m_ssl = nullptr;
  std::vector<uint8_t> m_pendingPlain;
  bool m_handshakeDone = false;
  bool m_serverClosed = false;
};
