/*
 * Moves bytes between a caller and one of three backings: borrowed memory, a growing memory buffer
 * or a disk file. The file form keeps its own position and passes explicit offsets to pread and
 * pwrite, so it does not rely on the kernel's file offset. Small reads are served from a block
 * buffer, while writes gather in a second buffer until it fills or a read, seek, flush or close
 * pushes them out. The first error is kept until the next Open and makes later reads, seeks and
 * writes fail.
 */
#include "bencode/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

size_t CByteViewStream::Read(void* buf, size_t n) {
  // Seek allows a position equal to the size, where a read yields 0. The test also keeps the
  // subtraction below from wrapping.
  if (m_pos >= m_bytes.size()) return 0;
  size_t k = std::min<uint64_t>(n, m_bytes.size() - m_pos);
  std::memcpy(buf, m_bytes.data() + m_pos, k);
  m_pos += k;
  return k;
}

bool CByteViewStream::Seek(uint64_t pos) {
  if (pos > m_bytes.size()) return false;
  m_pos = pos;
  return true;
}

size_t CMemoryStream::Read(void* buf, size_t n) {
  if (m_pos >= m_bytes.size()) return 0;
  size_t k = std::min<uint64_t>(n, m_bytes.size() - m_pos);
  std::memcpy(buf, m_bytes.data() + m_pos, k);
  m_pos += k;
  return k;
}

bool CMemoryStream::Seek(uint64_t pos) {
  if (pos > m_bytes.size()) return false;
  m_pos = pos;
  return true;
}

bool CMemoryStream::Write(const void* buf, size_t n) {
  if (n == 0) return true;
  // Grows only past the end: with 10 bytes held, writing 5 at position 8 gives 13, while writing 2
  // at position 0 keeps the size.
  if (m_pos + n > m_bytes.size()) m_bytes.resize(m_pos + n);
  std::memcpy(m_bytes.data() + m_pos, buf, n);
  m_pos += n;
  return true;
}

CFileStream::~CFileStream() { (void)Close(); }

bool CFileStream::Open(const std::string& path, EMode mode) {
  (void)Close();
  m_error = 0;
  int flags = O_CLOEXEC;
  switch (mode) {
    case EMode::Read: flags |= O_RDONLY; break;
    case EMode::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case EMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    m_error = errno;
    return false;
  }
  m_fd = fd;
  m_pos = 0;
  m_rlen = 0;
  m_rbase = 0;
  m_wbuf.clear();
  return true;
}

bool CFileStream::Close() {
  // A repeated Close still reports an earlier failure, because the error outlives the descriptor.
  if (m_fd < 0) return m_error == 0;
  bool ok = FlushWrites();
  // Linux releases the descriptor even when close reports EINTR, so that case is neither retried
  // nor counted as a failure.
  if (::close(m_fd) != 0 && errno != EINTR) {
    Fail(errno);
    ok = false;
  }
  m_fd = -1;
  m_rlen = 0;
  m_rbuf.clear();
  m_rbuf.shrink_to_fit();
  m_wbuf.clear();
  m_wbuf.shrink_to_fit();
  return ok && m_error == 0;
}

void CFileStream::Fail(int err) {
  // The first cause wins over its follow-ups, and a zero errno becomes EIO so that a failure never
  // looks like success.
  if (m_error == 0) m_error = err ? err : EIO;
}

size_t CFileStream::Read(void* buf, size_t n) {
  if (m_fd < 0 || n == 0) return 0;
  // Buffered writes must reach the file first, or pread would return the old bytes.
  if (!FlushWrites()) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    // With m_rbase 1000, m_rlen 500 and m_pos 1200, off is 200 and at most 300 bytes are copied
    // before a refill.
    if (m_pos >= m_rbase && m_pos < m_rbase + m_rlen) {
      size_t off = m_pos - m_rbase;
      size_t k = std::min(n - done, m_rlen - off);
      std::memcpy(out + done, m_rbuf.data() + off, k);
      done += k;
      m_pos += k;
      continue;
    }
    size_t want = n - done;
    if (want >= kBufferSize) {
      // Large reads (string bodies) go straight to the caller's buffer.
      ssize_t r = ::pread(m_fd, out + done, want, static_cast<off_t>(m_pos));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Fail(errno);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
      m_pos += static_cast<uint64_t>(r);
      continue;
    }
    if (m_rbuf.size() != kBufferSize) m_rbuf.resize(kBufferSize);
    ssize_t r = ::pread(m_fd, m_rbuf.data(), kBufferSize, static_cast<off_t>(m_pos));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail(errno);
    if (r <= 0) {
      m_rlen = 0;
      break;
    }
    // The next pass of the loop copies out of the refilled buffer.
    m_rbase = m_pos;
    m_rlen = static_cast<size_t>(r);
  }
  return done;
}

uint64_t CFileStream::Tell() const { return m_pos; }

bool CFileStream::Seek(uint64_t pos) {
  if (m_fd < 0) return false;
  if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
  if (!FlushWrites()) return false;
  m_pos = pos;
  return true;
}

bool CFileStream::Write(const void* buf, size_t n) {
  if (m_fd < 0 || m_error != 0) return false;
  if (n == 0) return true;
  m_rlen = 0;  // the read buffer may now be stale
  // Pending bytes must form one unbroken run, since FlushWrites sends them from a single start
  // offset.
  if (!m_wbuf.empty() && m_wbase + m_wbuf.size() != m_pos) {
    if (!FlushWrites()) return false;
  }
  if (m_wbuf.empty()) m_wbase = m_pos;
  const auto* in = static_cast<const uint8_t*>(buf);
  m_wbuf.insert(m_wbuf.end(), in, in + n);
  m_pos += n;
  if (m_wbuf.size() >= kBufferSize) return FlushWrites();
  return true;
}

bool CFileStream::FlushWrites() {
  if (m_wbuf.empty()) return m_error == 0;
  size_t done = 0;
  while (done < m_wbuf.size()) {
    // A short write resumes where it stopped: done advances the source and the file offset
    // together.
    ssize_t w = ::pwrite(m_fd, m_wbuf.data() + done, m_wbuf.size() - done, static_cast<off_t>(m_wbase + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      Fail(w < 0 ? errno : EIO);
      // Dropping the bytes keeps a later Close from retrying them; the kept error still makes it
      // return false.
      m_wbuf.clear();
      return false;
    }
    done += static_cast<size_t>(w);
  }
  m_wbuf.clear();
  return m_error == 0;
}

bool CFileStream::Flush() { return m_fd >= 0 && FlushWrites(); }

bool CFileStream::Sync() {
  if (!Flush()) return false;
  if (::fsync(m_fd) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

int64_t CFileStream::Size() const {
  if (m_fd < 0) return -1;
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
