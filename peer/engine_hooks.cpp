#include "peer/engine_hooks.h"

#include <utility>

#include "peer/torrent_peers.h"

namespace {

class ZVTorrentDirectory final : public CRefCountT<>, public ITorrentDirectory {
 public:
  ZVTorrentDirectory(std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> find,
                     std::function<CRefCountPtrT<ZVStatsShort>()> stats)
      : m_find(std::move(find)), m_stats(std::move(stats)) {}
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& info_hash) override {
    CRefCountPtrT<ZVTorrent> torrent = m_find ? m_find(info_hash) : CRefCountPtrT<ZVTorrent>();
    if (!torrent || torrent->IsClosed()) return {};
    CRefCountPtrT<ZVTorrentPeers> peers = ZVTorrentPeers::Of(*torrent);
    return CRefCountPtrT<IWireTorrent>(peers.get());
  }
  void AddTraffic(int64_t sent, int64_t received) override {
    if (CRefCountPtrT<ZVStatsShort> stats = Stats()) stats->AddTraffic(sent, received);
  }
  void AddJunk(int64_t bytes) override {
    if (CRefCountPtrT<ZVStatsShort> stats = Stats()) stats->AddJunk(bytes, false);
  }

 private:
  CRefCountPtrT<ZVStatsShort> Stats() const { return m_stats ? m_stats() : CRefCountPtrT<ZVStatsShort>(); }

  const std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> m_find;
  const std::function<CRefCountPtrT<ZVStatsShort>()> m_stats;
};

}  // namespace

STorrentEnv PeerLayerHooks() {
  STorrentEnv env;
  env.make_peers = [](ZVTorrent& torrent) { return MakeTorrentPeers(torrent); };
  env.update_selection = [](ZVTorrent& torrent, bool retired, bool availability_changed) {
    UpdateTorrentSelection(torrent, retired, availability_changed);
  };
  env.sort_active = [](ZVTorrent& torrent, std::vector<CRefCountPtrT<ZVPiece>>& active) {
    if (auto peers = ZVTorrentPeers::Of(torrent))
      peers->Selection().SortActivePieces(active, [](const CRefCountPtrT<ZVPiece>& p) {
        return p->Index();
      });
  };
  return env;
}

CRefCountPtrT<ITorrentDirectory> MakeTorrentDirectory(
    std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> find,
    std::function<CRefCountPtrT<ZVStatsShort>()> stats) {
  auto directory = MakeRef<ZVTorrentDirectory>(std::move(find), std::move(stats));
  return CRefCountPtrT<ITorrentDirectory>(directory.get());
}
