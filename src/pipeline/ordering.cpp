#include "pipeline/ordering.h"

#include <simdjson.h>

#include <algorithm>

#include "pipeline/dispatch.h"

namespace pipeline {

// ---- claims --------------------------------------------------------------------

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// How well a key names a field: exact beats any letter case.
int Match(std::string_view key, std::string_view name) {
  if (key == name) return 2;
  return EqualFold(key, name) ? 1 : 0;
}

// The scanner run of a chunk's files, when they all name the same one.
struct FilesRun {
  bool sawRun = false;     // a file was read
  bool mixedRuns = false;  // files of several runs, or a file that cannot be read
  std::uint64_t run = 0;   // the run of the files read
};

FilesRun RunOfFiles(simdjson::ondemand::array& files) {
  FilesRun out;
  for (auto f : files) {
    simdjson::ondemand::object file;
    if (f.get_object().get(file)) {
      out.mixedRuns = true;
      break;
    }
    std::uint64_t fileRun = 0;
    int runMatch = 0;
    for (auto fresult : file) {
      simdjson::ondemand::field ff;
      std::string_view fk;
      if (std::move(fresult).get(ff) || ff.unescaped_key().get(fk)) {
        out.mixedRuns = true;
        break;
      }
      if (int m = Match(fk, "scannerrunid"); m > 0 && m >= runMatch) {
        std::uint64_t v = 0;
        if (ff.value().get_uint64().get(v)) v = 0;
        fileRun = v;
        runMatch = m;
      }
    }
    if (out.mixedRuns) break;
    if (out.sawRun && fileRun != out.run) {
      out.mixedRuns = true;
      break;
    }
    out.sawRun = true;
    out.run = fileRun;
  }
  return out;
}

}  // namespace

Claim ClaimOf(std::string_view kind, const std::string& payload) {
  const bool statusLane = kind == kStatus || kind == kStatusUpdate;
  const bool hasVolume = kind == kVolumeSummary || kind == kFileInfo || kind == kStatus;
  Claim claim;
  if (!statusLane && !hasVolume) return claim;  // unknown kinds write nothing
  claim.none = false;
  claim.statusLane = statusLane;
  // An update names no volume: it is ordered on its run's lane alone.
  claim.noVolume = !hasVolume;

  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string copy;
  const char* text = payload.data();
  std::size_t capacity = payload.capacity();
  if (capacity < payload.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(payload.data(), payload.size());
    text = copy.data();
    capacity = payload.size() + simdjson::SIMDJSON_PADDING;
  }
  simdjson::ondemand::document doc;
  if (parser.iterate(text, payload.size(), capacity).get(doc)) {
    return claim;  // volume "": the handler reports the payload
  }

  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return claim;
  int volumeMatch = 0, agentMatch = 0, statusRunMatch = 0;
  std::string agent;
  std::uint64_t statusRun = 0;
  FilesRun filesRun;
  for (auto result : obj) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(result).get(field) || field.unescaped_key().get(key)) {
      Claim unread;
      unread.none = false;
      unread.statusLane = statusLane;
      unread.noVolume = !hasVolume;
      return unread;
    }
    if (statusLane) {
      if (int m = Match(key, "agentName"); m > 0 && m >= agentMatch) {
        std::string_view v;
        if (field.value().get_string().get(v)) v = {};
        agent.assign(v);
        agentMatch = m;
        continue;
      }
      if (int m = Match(key, "scannerrunid"); m > 0 && m >= statusRunMatch) {
        std::uint64_t v = 0;
        if (field.value().get_uint64().get(v)) v = 0;
        statusRun = v;
        statusRunMatch = m;
        continue;
      }
    }
    if (hasVolume && Match(key, "volumeID") > 0) {
      const int m = Match(key, "volumeID");
      if (m < volumeMatch) continue;
      std::string_view v;
      if (field.value().get_string().get(v)) {
        claim.volume.clear();  // not a string: the handler refuses it
      } else {
        claim.volume.assign(v);
      }
      volumeMatch = m;
      continue;
    }
    if (kind != kFileInfo || Match(key, "files") == 0) continue;
    simdjson::ondemand::array files;
    if (field.value().get_array().get(files)) continue;
    filesRun = RunOfFiles(files);
  }
  // Chunks of one scanner run never list the same file twice, so they may be
  // written side by side; anything else of the volume waits its turn.
  if (kind == kFileInfo && filesRun.sawRun && !filesRun.mixedRuns) {
    claim.shared = filesRun.run + 1;
  }
  // Statuses of one agent's scanner run are applied in offset order; those
  // of other runs (other volumes, other agents) never wait for them.
  if (statusLane) claim.run = agent + '\x1f' + std::to_string(statusRun);
  return claim;
}

// ---- Sequencer ---------------------------------------------------------------------

bool Sequencer::Enqueue(Ticket ticket, const Claim& claim) {
  Waiting& w = tickets_[ticket];
  if (!claim.none) {
    // Volume lanes start with "v", scanner run lanes with "s": the names of
    // one kind never meet the other's.
    if (!claim.noVolume) w.lanes.push_back("v" + claim.volume);
    if (claim.statusLane) w.lanes.push_back("s" + claim.run);
  }
  for (const std::string& name : w.lanes) {
    std::deque<Entry>& lane = lanes_[name];
    // Admitted when nothing is ahead, or everything ahead is running and
    // shares this event's group (admitted entries always form a prefix).
    bool admitted = lane.empty() || (claim.shared != 0 && lane.back().admitted &&
                                     lane.back().shared == claim.shared);
    lane.push_back({ticket, claim.shared, admitted});
    if (!admitted) ++w.blocked;
  }
  return w.blocked == 0;
}

void Sequencer::Admit(std::deque<Entry>& lane, std::vector<Ticket>& ready) {
  if (lane.empty()) return;
  const std::uint64_t group = lane.front().shared;
  for (std::size_t i = 0; i < lane.size(); ++i) {
    Entry& e = lane[i];
    if (i > 0 && (group == 0 || e.shared != group)) break;
    if (e.admitted) continue;
    e.admitted = true;
    Waiting& w = tickets_[e.ticket];
    if (--w.blocked == 0) ready.push_back(e.ticket);
  }
}

std::vector<Sequencer::Ticket> Sequencer::Release(Ticket ticket) {
  std::vector<Ticket> ready;
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return ready;
  const std::vector<std::string> names = std::move(it->second.lanes);
  tickets_.erase(it);
  for (const std::string& name : names) {
    auto lit = lanes_.find(name);
    if (lit == lanes_.end()) continue;
    std::deque<Entry>& lane = lit->second;
    auto e =
        std::find_if(lane.begin(), lane.end(), [&](const Entry& x) { return x.ticket == ticket; });
    if (e != lane.end()) lane.erase(e);
    if (lane.empty()) {
      lanes_.erase(lit);
    } else {
      Admit(lane, ready);
    }
  }
  std::sort(ready.begin(), ready.end());
  return ready;
}

}  // namespace pipeline
