#include "peer/engine_hooks.h"

#include <utility>

#include "peer/torrent_peers.h"
#include "tracker/tracker.h"

namespace {

class ZVTorrentTracker final : public ITorrentTracker {
 public:
  explicit ZVTorrentTracker(CRefCountPtrT<ZVTracker> tracker) : m_tracker(std::move(tracker)) {}
  void CheckAnnounce() override { (void)m_tracker->CheckAnnounce(); }
  void Stop() override { m_tracker->Stop(); }

 private:
  const CRefCountPtrT<ZVTracker> m_tracker;
};

class ZVTorrentDirectory final : public CRefCountT<>, public ITorrentDirectory {
 public:
  ZVTorrentDirectory(std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> find,
                     CRefCountPtrT<ZVStatsShort> stats)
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
    if (m_stats) m_stats->AddTraffic(sent, received);
  }
  void AddJunk(int64_t bytes) override {
    if (m_stats) m_stats->AddJunk(bytes, false);
  }

 private:
  const std::function<CRefCountPtrT<ZVTorrent>(const SInfoHash&)> m_find;
  const CRefCountPtrT<ZVStatsShort> m_stats;
};

}  // namespace

CRefCountPtrT<ITorrentTracker> MakeTorrentTracker(ZVTorrent& torrent, const CBEncode& doc,
                                                  std::function<uint16_t()> listen_port) {
  auto tracker = MakeRef<ZVTracker>(MakeTrackerHost(torrent, std::move(listen_port)), &doc);
  return MakeRef<ZVTorrentTracker>(std::move(tracker));
}

STorrentEnv PeerLayerHooks(std::function<uint16_t()> listen_port) {
  STorrentEnv env;
  env.make_tracker = [listen_port](ZVTorrent& torrent, const CBEncode& doc) {
    return MakeTorrentTracker(torrent, doc, listen_port);
  };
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
    CRefCountPtrT<ZVStatsShort> stats) {
  auto directory = MakeRef<ZVTorrentDirectory>(std::move(find), std::move(stats));
  return CRefCountPtrT<ITorrentDirectory>(directory.get());
}
