/*
 * Keeps an etcd database below its space quota by compacting old revisions, and recovers it once a
 * space alarm stops writes. A background thread checks once per period: a raised alarm leads to
 * full compaction, defragmentation and disarming, while high use alone compacts only history older
 * than the kept span. The revision for that comes from samples recorded by earlier checks. mu_
 * guards the stop flag; the samples and the warning flag are used without it, so checks must not
 * run concurrently.
 */
#include "db/store_upkeep.h"

#include <algorithm>

#include "klog/klog.h"
#include "platform/etcd/errors.h"
#include "utils/panic.h"

namespace kopa::db {
namespace {

namespace etcdv3 = platform::etcd;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCallTimeout{20};
// A member's status, so that one member away does not hold up the others'.
constexpr std::chrono::seconds kMemberTimeout{5};

// The largest figures of the members: the quota applies to each one. A
// member that does not answer (stopped, say) writes nothing meanwhile and is
// left out; the error of the last one is returned when none answers.
struct StoreFigures {
  int64_t revision = 0;
  int64_t db_size = 0;
  int64_t in_use = 0;
};

Result<StoreFigures> ReadFigures(etcdv3::Client& client) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kCallTimeout);
  auto members = client.MemberList(ctx);
  if (!members.ok()) return members.error();
  StoreFigures figures;
  Error unanswered;
  bool answered = false;
  for (const etcdv3::Member& member : members->members) {
    // A member without client URLs has no address to ask, so it counts neither as answered nor as
    // failed.
    if (member.client_urls.empty()) continue;
    auto [memberCtx, memberCancel] = ctx.WithTimeout(kMemberTimeout);
    auto status = client.Status(memberCtx, member.client_urls.front());
    if (!status.ok()) {
      unanswered = status.error();
      continue;
    }
    answered = true;
    // Maxima are taken per field and may come from different members: 300 and 500 bytes in use
    // give 500.
    figures.revision = std::max(figures.revision, status->header.revision);
    figures.db_size = std::max(figures.db_size, status->db_size);
    figures.in_use = std::max(figures.in_use, status->db_size_in_use);
  }
  if (!answered && !unanswered.ok()) return unanswered;
  return figures;
}

Result<std::vector<etcdv3::AlarmMember>> ReadAlarms(etcdv3::Client& client) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kCallTimeout);
  return client.Alarms(ctx);
}

bool HasSpaceAlarm(const std::vector<etcdv3::AlarmMember>& alarms) {
  return std::any_of(alarms.begin(), alarms.end(),
                     [](const etcdv3::AlarmMember& a) { return a.alarm == etcdv3::AlarmType::kNoSpace; });
}

std::string AlarmName(etcdv3::AlarmType type) {
  switch (type) {
    case etcdv3::AlarmType::kNoSpace:
      return "NOSPACE";
    case etcdv3::AlarmType::kCorrupt:
      return "CORRUPT";
    case etcdv3::AlarmType::kNone:
      break;
  }
  return "NONE";
}

}  // namespace

Error StoreUpkeep::Check() {
  etcdv3::Client& client = *store_.client();
  auto alarms = ReadAlarms(client);
  if (!alarms.ok()) return alarms.error();
  if (HasSpaceAlarm(*alarms)) return ClearSpaceAlarm();
  auto figures = ReadFigures(client);
  if (!figures.ok()) return figures.error();
  // Called before the threshold test because it also records a sample; otherwise there would be no
  // old revision to compact to when use first rises.
  const int64_t keep = RevisionToKeep(figures->revision);
  // With a quota of 1000 bytes and high_water 0.75 the mark is 750; exactly 750 in use does not
  // trigger compaction.
  const auto mark = static_cast<int64_t>(static_cast<double>(settings_.quota_bytes) * settings_.high_water);
  if (figures->in_use <= mark) {
    above_high_water_ = false;
    return Error();
  }
  // Warns once per crossing: the flag is reset when use falls back to the mark, while compaction
  // is still tried on later checks.
  if (!above_high_water_) {
    klog::Warningf(
        "ETCD database has %d bytes in use (%d allocated), above %d bytes, %d%% of its quota of %d bytes: "
        "compacting its history older than %s",
        figures->in_use, figures->db_size, mark, static_cast<int64_t>(settings_.high_water * 100),
        settings_.quota_bytes, settings_.kept_history);
    above_high_water_ = true;
  }
  return keep > 0 ? CompactTo(keep) : Error();
}

Error StoreUpkeep::ClearSpaceAlarm() {
  etcdv3::Client& client = *store_.client();
  klog::Warning("ETCD space alarm raised, every write is refused: compacting, defragmenting and disarming it");
  auto figures = ReadFigures(client);
  if (!figures.ok()) return figures.error();
  // Gives up the kept history too. Compaction must come first: it only frees pages inside the
  // database file, which defragmentation then releases.
  if (Error err = CompactTo(figures->revision); !err.ok()) return err;
  if (Error err = store_.Defrag(); !err.ok()) return err;
  auto alarms = ReadAlarms(client);
  if (!alarms.ok()) return alarms.error();
  for (const etcdv3::AlarmMember& alarm : *alarms) {
    // The alarm is held per member, so each NOSPACE entry is disarmed separately; a CORRUPT one
    // stays raised.
    if (alarm.alarm != etcdv3::AlarmType::kNoSpace) continue;
    auto [ctx, cancel] = Context::Background().WithTimeout(kCallTimeout);
    if (Error err = client.Disarm(ctx, alarm); !err.ok()) return err;
    klog::Infof("ETCD space alarm of member %x disarmed", alarm.member_id);
  }
  return Error();
}

void StoreUpkeep::WaitUntilWritable(bool clear) {
  for (;;) {
    auto alarms = ReadAlarms(*store_.client());
    // An alarm of another kind also keeps the caller waiting. The return on stopping_ below does
    // not mean the store is writable.
    if (alarms.ok() && alarms->empty()) return;
    if (!alarms.ok()) {
      klog::Warningf("waiting for the ETCD store to list its alarms: %s", alarms.error());
    } else {
      for (const etcdv3::AlarmMember& alarm : *alarms) {
        klog::Warningf("ETCD alarm %s is raised on member %x: waiting until it is cleared%s",
                       AlarmName(alarm.alarm), alarm.member_id,
                       clear && alarm.alarm == etcdv3::AlarmType::kNoSpace
                           ? ""
                           : " (compact, defragment and disarm by hand)");
      }
      if (clear && HasSpaceAlarm(*alarms)) {
        Error err = ClearSpaceAlarm();
        // Reads the alarms again without the pause, since the list in hand predates the disarming.
        if (err.ok()) continue;
        klog::Errorf("ETCD space alarm not cleared: %s", err);
      }
    }
    std::unique_lock lock(mu_);
    if (stop_signal_.wait_for(lock, settings_.period, [this] { return stopping_; })) return;
  }
}

void StoreUpkeep::Start() {
  thread_ = std::thread([this] {
    utils::OutputPanicAndExit([this] {
      std::unique_lock lock(mu_);
      while (!stop_signal_.wait_for(lock, settings_.period, [this] { return stopping_; })) {
        // Released during the check, whose store calls can take seconds, so that Stop can set the
        // flag meanwhile.
        lock.unlock();
        if (Error err = Check(); !err.ok()) klog::Errorf("ETCD upkeep: %s", err);
        lock.lock();
      }
    });
  });
}

void StoreUpkeep::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a waiter cannot miss the notification between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Records the current revision and returns the newest sampled one at least kept_history old, or 0
// if there is none. With 60 minutes kept and samples aged 70, 65 and 10 minutes, the first is
// dropped and the second returned.
int64_t StoreUpkeep::RevisionToKeep(int64_t current) {
  const auto now = SteadyClock::now();
  seen_.emplace_back(now, current);
  int64_t keep = 0;
  // Drops the samples older than the one to keep: they are never needed again.
  while (!seen_.empty() && now - seen_.front().first >= settings_.kept_history) {
    keep = seen_.front().second;
    // The front sample goes only when its successor is old enough too, so the one returned stays
    // available to the next check.
    if (seen_.size() > 1 && now - seen_[1].first >= settings_.kept_history) {
      seen_.pop_front();
      continue;
    }
    break;
  }
  return keep;
}

// The same revision may be asked for on successive checks, so an already compacted one counts as
// success.
Error StoreUpkeep::CompactTo(int64_t revision) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kCallTimeout);
  Error err = store_.client()->Compact(ctx, revision);
  // Compacted already, by another controller or by the store itself.
  if (err.Is(platform::etcd::ErrCompacted())) return Error();
  if (!err.ok()) return err;
  klog::Infof("ETCD history compacted up to revision %d", revision);
  return Error();
}

}  // namespace kopa::db
