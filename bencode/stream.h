// Byte streams the bencode parser reads from and the writer writes to: a buffered
// disk file and two in-memory forms (an owning buffer that grows as it is written,
// and a read-only view on bytes someone else owns).
//
// A stream is a plain object used by one thread at a time; it is not reference
// counted because every use is scoped (a parse, a save, one tracker reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class IByteStream {
 public:
  virtual ~IByteStream() = default;

  // Reads up to n bytes at the current position; returns the number read, 0 at the
  // end of the data or on an error.
  virtual size_t Read(void* buf, size_t n) = 0;
  // The current position, an absolute offset from the start of the stream.
  virtual uint64_t Tell() const = 0;
  // Moves to an absolute position; false when the stream cannot seek there.
  [[nodiscard]] virtual bool Seek(uint64_t pos) = 0;
  // Writes all n bytes at the current position; false when any of them failed.
  [[nodiscard]] virtual bool Write(const void* buf, size_t n) = 0;
  // The whole content when it already lies in memory (position 0 at data()[0]), so
  // that the parser can work on it without copying; empty for other streams.
  virtual std::span<const uint8_t> View() const { return {}; }
};

// A read-only stream over bytes the caller owns and keeps alive.
class CByteViewStream final : public IByteStream {
 public:
  explicit CByteViewStream(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  CByteViewStream(const void* bytes, size_t n) : m_bytes(static_cast<const uint8_t*>(bytes), n) {}

  size_t Read(void* buf, size_t n) override;
  uint64_t Tell() const override { return m_pos; }
  [[nodiscard]] bool Seek(uint64_t pos) override;
  [[nodiscard]] bool Write(const void*, size_t) override { return false; }
  std::span<const uint8_t> View() const override { return m_bytes; }

 private:
  std::span<const uint8_t> m_bytes;
  uint64_t m_pos = 0;
};

// An owning in-memory stream: writes overwrite or extend the buffer at the current
// position (the tracker reply buffer, documents built before they go to disk).
class CMemoryStream final : public IByteStream {
 public:
  CMemoryStream() = default;
  explicit CMemoryStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  explicit CMemoryStream(std::string_view bytes) : m_bytes(bytes.begin(), bytes.end()) {}

  size_t Read(void* buf, size_t n) override;
  uint64_t Tell() const override { return m_pos; }
  [[nodiscard]] bool Seek(uint64_t pos) override;
  [[nodiscard]] bool Write(const void* buf, size_t n) override;
  std::span<const uint8_t> View() const override { return m_bytes; }

  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  std::string str() const { return std::string(m_bytes.begin(), m_bytes.end()); }

 private:
  std::vector<uint8_t> m_bytes;
  uint64_t m_pos = 0;
};

// A disk file with a read buffer and a write buffer, so that byte-by-byte use stays
// cheap. Errors are sticky: once a read, write, seek or flush failed, error() holds
// the errno value and every later write reports failure.
class CFileStream final : public IByteStream {
 public:
  enum class EMode {
    Read,       // existing file, read only
    Write,      // create or truncate, write only (mode 0600 when created)
    ReadWrite,  // create if missing, never truncate
  };

  CFileStream() = default;
  ~CFileStream() override;
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  // Opens path; false (with error() set) when it cannot be opened.
  [[nodiscard]] bool Open(const std::string& path, EMode mode);
  // Flushes pending writes and closes; false when a write failed at any point.
  [[nodiscard]] bool Close();
  bool IsOpen() const { return m_fd >= 0; }

  size_t Read(void* buf, size_t n) override;
  uint64_t Tell() const override;
  [[nodiscard]] bool Seek(uint64_t pos) override;
  [[nodiscard]] bool Write(const void* buf, size_t n) override;

  // Hands buffered writes to the kernel; Sync also waits until they are on disk.
  [[nodiscard]] bool Flush();
  [[nodiscard]] bool Sync();
  // The file's size as the kernel reports it (pending writes not counted); -1 on error.
  int64_t Size() const;

  int error() const { return m_error; }
  int fd() const { return m_fd; }

 private:
  bool FlushWrites();
  void Fail(int err);

  static constexpr size_t kBufferSize = 64 * 1024;

  int m_fd = -1;
  int m_error = 0;
  uint64_t m_pos = 0;  // logical position seen by the caller
  // Read buffer: m_rbuf[0, m_rlen) holds the file's bytes from offset m_rbase.
  std::vector<uint8_t> m_rbuf;
  uint64_t m_rbase = 0;
  size_t m_rlen = 0;
  // Pending writes: m_wbuf goes to the file at offset m_wbase.
  std::vector<uint8_t> m_wbuf;
  uint64_t m_wbase = 0;
};
