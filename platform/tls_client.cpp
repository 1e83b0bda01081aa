/*
 * Runs OpenSSL over two memory buffers, one for ciphertext that has arrived and one for ciphertext
 * to send, so nothing here touches a socket. Begin() must come first; Feed(), and Write() once the
 * handshake is through, then go through Advance(), which completes the handshake, encrypts queued
 * plaintext and decrypts what has arrived, in that order. Any of these can produce new ciphertext,
 * so the owner has to collect Outgoing() after each call.
 */
#include "platform/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/socket.h"

namespace {

std::string OpenSslErrors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

CTlsClient::~CTlsClient() {
  if (m_ssl) SSL_free(m_ssl);
  if (m_ctx) SSL_CTX_free(m_ctx);
}

bool CTlsClient::Begin(const std::string& host, std::string& error) {
  ERR_clear_error();
  // A context per session: it reads the trust store as it is now (announces
  // are minutes apart, so the few milliseconds do not matter).
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (!m_ctx) {
    error = "TLS unavailable: " + OpenSslErrors();
    return false;
  }
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
    error = "certificate not trusted: the system's trust store could not be read";
    return false;
  }
  m_ssl = SSL_new(m_ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Until SSL_set_bio() the two buffers belong to this function and must be freed here; m_ssl and
  // m_ctx are left to the destructor.
  if (!m_ssl || !in || !out) {
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    error = "TLS unavailable: " + OpenSslErrors();
    return false;
  }
  // From here m_ssl owns both buffers, and SSL_free() releases them with it.
  SSL_set_bio(m_ssl, in, out);
  X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
  // An address is checked against the certificate's addresses and sent no
  // SNI (which carries names only); a name is checked and sent as SNI.
  if (ZVParseIPv4(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      error = "TLS unavailable: " + OpenSslErrors();
      return false;
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(m_ssl, host.c_str()) != 1) {
      error = "TLS unavailable: " + OpenSslErrors();
      return false;
    }
  }
  SSL_set_connect_state(m_ssl);
  std::vector<uint8_t> none;
  // With no input yet, the handshake writes its first message and then wants to read, which
  // Advance() counts as success.
  return Advance(none, error);
}

void CTlsClient::Write(std::span<const uint8_t> plain) {
  m_pendingPlain.insert(m_pendingPlain.end(), plain.begin(), plain.end());
  // Before the handshake is done the bytes just wait in m_pendingPlain; the Feed() that completes
  // it sends them.
  if (m_handshakeDone && m_ssl) {
    std::vector<uint8_t> none;
    std::string ignored;
    (void)Advance(none, ignored);
  }
}

std::string CTlsClient::FailureText(int result) {
  // The verification result is asked first, because a refused certificate would otherwise appear
  // only as a general handshake failure.
  const long verify = SSL_get_verify_result(m_ssl);
  if (verify != X509_V_OK) return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
  const int kind = SSL_get_error(m_ssl, result);
  // SSL_get_error() looks at the error queue, and OpenSslErrors() empties it, so this order must
  // stay.
  const std::string detail = OpenSslErrors();
  if (kind == SSL_ERROR_ZERO_RETURN) return "TLS connection closed by the tracker";
  return "TLS handshake failed" + (detail.empty() ? std::string() : ": " + detail);
}

bool CTlsClient::Advance(std::vector<uint8_t>& plain, std::string& error) {
  // Entries left in this thread's queue by earlier OpenSSL calls could make SSL_get_error() report
  // a failure where the session merely needs more input.
  ERR_clear_error();
  if (!m_handshakeDone) {
    const int r = SSL_do_handshake(m_ssl);
    if (r != 1) {
      const int kind = SSL_get_error(m_ssl, r);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return true;
      error = FailureText(r);
      return false;
    }
    m_handshakeDone = true;
  }
  // The loop condition also keeps SSL_write() from being called with a length of 0, for which its
  // behaviour is undefined.
  while (!m_pendingPlain.empty()) {
    const int n = SSL_write(m_ssl, m_pendingPlain.data(), static_cast<int>(m_pendingPlain.size()));
    if (n <= 0) {
      const int kind = SSL_get_error(m_ssl, n);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;
      error = FailureText(n);
      return false;
    }
    m_pendingPlain.erase(m_pendingPlain.begin(), m_pendingPlain.begin() + n);
  }
  // Bounded by what has been fed: each read takes bytes out of the input.
  uint8_t buf[16384];
  for (;;) {
    const int n = SSL_read(m_ssl, buf, sizeof buf);
    if (n > 0) {
      plain.insert(plain.end(), buf, buf + n);
      continue;
    }
    const int kind = SSL_get_error(m_ssl, n);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return true;
    // Plaintext that came before the close is already in plain, so an orderly end counts as
    // success and is told through m_serverClosed.
    if (kind == SSL_ERROR_ZERO_RETURN) {
      m_serverClosed = true;
      return true;
    }
    error = FailureText(n);
    return false;
  }
}

bool CTlsClient::Feed(std::span<const uint8_t> cipher, std::vector<uint8_t>& plain, std::string& error) {
  if (!m_ssl) {
    error = "TLS session not started";
    return false;
  }
  // Empty input skips the write, since a zero-length write can return 0 and would be taken for an
  // error; Advance() still runs.
  if (!cipher.empty() && BIO_write(SSL_get_rbio(m_ssl), cipher.data(), static_cast<int>(cipher.size())) <= 0) {
    error = "TLS buffer full";
    return false;
  }
  return Advance(plain, error);
}

std::vector<uint8_t> CTlsClient::Outgoing() {
  std::vector<uint8_t> out;
  if (!m_ssl) return out;
  BIO* wbio = SSL_get_wbio(m_ssl);
  // Reading takes the bytes out of the buffer, so a second call straight after returns an empty
  // vector.
  const size_t pending = BIO_ctrl_pending(wbio);
  out.resize(pending);
  if (pending > 0) {
    const int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}
