#include "pipeline/ordering.h"

#include <simdjson.h>

#include <algorithm>

#include "pipeline/event_kinds.h"
#include "pipeline/jsontext.h"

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

// The text of a JSON string as the handlers' decoder reads it: an escaped
// surrogate that does not pair up is U+FFFD (the parser's own unescaping
// refuses it, which would leave a claim unread where the decoder reads one).
// raw starts after the opening quote of a string the parser has checked.
// `text` views the payload itself when the string holds no escape (the
// common case: nothing is copied), else `scratch`.
bool Unescaped(simdjson::ondemand::raw_json_string raw, std::string& scratch,
               std::string_view& text) {
  const char* s = raw.raw();
  std::size_t n = 0;
  bool escaped = false;
  while (s[n] != '"') {
    if (s[n] == '\\') {
      escaped = true;
      ++n;
    }
    ++n;
  }
  if (!escaped) {
    text = std::string_view(s, n);
    return true;
  }
  scratch.clear();
  if (!jsontext::Unescape(std::string_view(s, n), scratch)) return false;
  text = scratch;
  return true;
}

bool Unescaped(simdjson::ondemand::raw_json_string raw, std::string& out) {
  std::string_view text;
  if (!Unescaped(raw, out, text)) return false;
  if (text.data() != out.data()) out.assign(text);
  return true;
}

// A string value; false for any other value.
bool StringOf(simdjson::ondemand::value v, std::string& out) {
  simdjson::ondemand::raw_json_string raw;
  return !v.get_raw_json_string().get(raw) && Unescaped(raw, out);
}

// A null value leaves the field as an earlier key set it, as the handlers'
// decoder reads it; the key still counts for the letter-case rule.
bool IsNull(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type t;
  return !v.type().get(t) && t == simdjson::ondemand::json_type::null;
}

// The scanner run of a chunk's files, when they all name the same one.
struct FilesRun {
  bool sawRun = false;     // a file was read
  bool mixedRuns = false;  // files of several runs, or a file that cannot be read
  std::uint64_t run = 0;   // the run of the files read
};

FilesRun RunOfFiles(simdjson::ondemand::array& files) {
  FilesRun out;
  std::string key;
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
      if (std::move(fresult).get(ff) || !Unescaped(ff.key(), key, fk)) {
        out.mixedRuns = true;
        break;
      }
      if (int m = Match(fk, "scannerrunid"); m > 0 && m >= runMatch) {
        runMatch = m;
        if (IsNull(ff.value())) continue;
        std::uint64_t v = 0;
        if (ff.value().get_uint64().get(v)) v = 0;
        fileRun = v;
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

// An update names no volume: it is ordered on its run's lane alone.
Lanes LanesOf(std::string_view kind) {
  if (kind == kVolumeSummary || kind == kFileInfo) return Lanes::kVolume;
  if (kind == kStatus) return Lanes::kVolumeAndRun;
  if (kind == kStatusUpdate) return Lanes::kRun;
  return Lanes::kNone;
}

}  // namespace

Claim ClaimOf(std::string_view kind, const std::string& payload) {
  Claim claim;
  claim.lanes = LanesOf(kind);
  if (claim.lanes == Lanes::kNone) return claim;  // unknown kinds write nothing
  const bool runLane = OnRunLane(claim.lanes);
  const bool volumeLane = OnVolumeLane(claim.lanes);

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
  auto err = parser.iterate(text, payload.size(), capacity).get(doc);
  std::string repaired;  // rare, and not kept: events can be large
  if (err == simdjson::UTF8_ERROR) {
    // The handlers' decoder reads bytes that are not UTF-8 as U+FFFD, so the
    // claim is read from the same text (a chunk with one such file name
    // still names its volume).
    repaired.reserve(payload.size() + payload.size() / 2 + simdjson::SIMDJSON_PADDING);
    jsontext::ReplaceInvalidUtf8(payload, repaired);
    repaired.reserve(repaired.size() + simdjson::SIMDJSON_PADDING);
    err = parser.iterate(repaired.data(), repaired.size(), repaired.capacity()).get(doc);
  }
  if (err) return claim;  // volume "": the handler reports the payload

  // Statuses of one agent's scanner run are applied in offset order; those
  // of other runs (other volumes, other agents) never wait for them.
  const auto lane = [](std::string_view agent, std::uint64_t run) {
    return std::string(agent) + '\x1f' + std::to_string(run);
  };
  simdjson::ondemand::json_type top;
  if (doc.type().get(top)) return claim;
  if (top == simdjson::ondemand::json_type::null) {
    // Decoded as an empty record: no volume, the lane of scanner run 0.
    if (runLane) claim.run = lane("", 0);
    return claim;
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return claim;
  int volumeMatch = 0, agentMatch = 0, statusRunMatch = 0, filesMatch = 0;
  std::string agent;
  std::uint64_t statusRun = 0;
  FilesRun filesRun;
  std::string keyText;
  for (auto result : obj) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(result).get(field) || !Unescaped(field.key(), keyText, key)) {
      Claim unread;
      unread.lanes = claim.lanes;
      return unread;
    }
    if (runLane) {
      if (int m = Match(key, "agentName"); m > 0 && m >= agentMatch) {
        agentMatch = m;
        if (IsNull(field.value())) continue;
        if (!StringOf(field.value(), agent)) agent.clear();
        continue;
      }
      if (int m = Match(key, "scannerrunid"); m > 0 && m >= statusRunMatch) {
        statusRunMatch = m;
        if (IsNull(field.value())) continue;
        std::uint64_t v = 0;
        if (field.value().get_uint64().get(v)) v = 0;
        statusRun = v;
        continue;
      }
    }
    if (volumeLane && Match(key, "volumeID") > 0) {
      const int m = Match(key, "volumeID");
      if (m < volumeMatch) continue;
      volumeMatch = m;
      if (IsNull(field.value())) continue;
      // Not a string: the handler refuses it.
      if (!StringOf(field.value(), claim.volume)) claim.volume.clear();
      continue;
    }
    if (kind != kFileInfo) continue;
    const int m = Match(key, "files");
    if (m == 0 || m < filesMatch) continue;
    filesMatch = m;
    filesRun = {};  // a null list is an empty one
    simdjson::ondemand::array files;
    if (field.value().get_array().get(files)) continue;
    filesRun = RunOfFiles(files);
  }
  // Chunks of one scanner run never list the same file twice, so they may be
  // written side by side; anything else of the volume waits its turn.
  if (kind == kFileInfo && filesRun.sawRun && !filesRun.mixedRuns) {
    claim.shared = filesRun.run + 1;
  }
  if (runLane) claim.run = lane(agent, statusRun);
  return claim;
}

// ---- Sequencer ---------------------------------------------------------------------

bool Sequencer::Enqueue(Ticket ticket, const Claim& claim) {
  Waiting& w = tickets_[ticket];
  // Volume lanes start with "v", scanner run lanes with "s": the names of
  // one kind never meet the other's.
  if (OnVolumeLane(claim.lanes)) w.lanes.push_back("v" + claim.volume);
  if (OnRunLane(claim.lanes)) w.lanes.push_back("s" + claim.run);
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
