/*
 * Adapts two callbacks to the directory interface that accepted connections use.
 * MakeTorrentDirectory moves them into a reference-counted object; each lookup or count then calls
 * the matching callback afresh, and an empty callback or a null result means no torrent or nothing
 * counted.
 */
#include "peer/engine_hooks.h"

#include <utility>

namespace {

class ZVTorrentDirectory final : public CRefCountT<>, public ITorrentDirectory {
 public:
  ZVTorrentDirectory(std::function<CRefCountPtrT<IWireTorrent>(const SInfoHash&)> find,
                     std::function<CRefCountPtrT<ZVStatsShort>()> stats)
      : m_find(std::move(find)), m_stats(std::move(stats)) {}
  // References taken through the interface land on the CRefCountT count, so both bases share one
  // lifetime.
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& info_hash) override {
    CRefCountPtrT<IWireTorrent> torrent = m_find ? m_find(info_hash) : CRefCountPtrT<IWireTorrent>();
    if (!torrent || torrent->IsClosed()) return {};
    return torrent;
  }
  void AddTraffic(int64_t sent, int64_t received) override {
    // The local pointer holds the statistics until the count is done.
    if (CRefCountPtrT<ZVStatsShort> stats = Stats()) stats->AddTraffic(sent, received);
  }
  void AddJunk(int64_t bytes) override {
    if (CRefCountPtrT<ZVStatsShort> stats = Stats()) stats->AddJunk(bytes, false);
  }

 private:
  CRefCountPtrT<ZVStatsShort> Stats() const { return m_stats ? m_stats() : CRefCountPtrT<ZVStatsShort>(); }

  const std::function<CRefCountPtrT<IWireTorrent>(const SInfoHash&)> m_find;
  const std::function<CRefCountPtrT<ZVStatsShort>()> m_stats;
};

}  // namespace

CRefCountPtrT<ITorrentDirectory> MakeTorrentDirectory(
    std::function<CRefCountPtrT<IWireTorrent>(const SInfoHash&)> find,
    std::function<CRefCountPtrT<ZVStatsShort>()> stats) {
  auto directory = MakeRef<ZVTorrentDirectory>(std::move(find), std::move(stats));
  // The local reference keeps the object alive until the returned interface pointer holds its own.
  return CRefCountPtrT<ITorrentDirectory>(directory.get());
}
