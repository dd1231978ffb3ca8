/*
 * Builds an invented volume from a seed and plays scanner runs over it, turning its entries into
 * pipeline records. The VolumeModel constructor draws the volume's identity and grows the tree;
 * BeginRun then sets up the current run and, for an incremental one, changes the tree at once,
 * before anything is reported. NextChunk walks that run with a cursor, so it yields nothing until
 * BeginRun has been called. Choices come from one Rng, so adding or moving a draw changes what a
 * seed gives from there on. Deleted entries are only marked, which keeps indices into entries_
 * valid.
 */
#include "scangen/scangen.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace scangen {
namespace {

// Advances x itself, so repeated calls on one variable give a sequence. The mixing is reversible,
// so different values of x give different results.
std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must be 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit value.
std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Returns a reference into the table, so the table has to outlive the result. N is the table's
// length, so growing or shrinking a table changes what a seed picks.
template <class T, std::size_t N>
const T& Pick(Rng& rng, const std::array<T, N>& items) {
  return items[rng.Below(N)];
}

template <class I>
void AppendNumber(std::string& out, I v, int base = 10) {
  // 24 characters hold any 64-bit value in the bases used here: at most 20 in base 10 with the
  // sign, 16 in base 16. A base as small as 2 would need up to 64.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, res.ptr);
}

// Keeps only the last two decimal digits and pads with a zero: 7 gives "07", 123 would give "23".
void AppendTwoDigits(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

struct User {
  std::uint32_t uid;
  std::uint32_t gid;
  std::string_view name;
};
// Entry::owner is an index into this table, and AddEntry picks index 0 on purpose to favour root,
// so root has to stay first.
constexpr std::array<User, 12> kUsers = {{
    {0, 0, "root"},
    {1001, 1000, "asmith"},
    {1002, 1000, "bjones"},
    {1003, 1000, "cwong"},
    {1004, 1000, "dpatel"},
    {1005, 1000, "egarcia"},
    {1006, 1000, "fmuller"},
    {1007, 1000, "gkim"},
    {1008, 1000, "hnguyen"},
    {2001, 2000, "svc_backup"},
    {2002, 2000, "svc_build"},
    {3001, 3000, "jenkins"},
}};

constexpr std::array<std::string_view, 12> kTopDirs = {
    "projects",  "home",  "shared",  "archive", "finance",  "engineering",
    "marketing", "media", "backups", "scratch", "datasets", "legal"};

constexpr std::array<std::string_view, 36> kDirWords = {
    "src",      "docs",    "reports", "build",   "assets",   "images",
    "2021",     "2022",    "2023",    "2024",    "q1",       "q2",
    "q3",       "q4",      "drafts",  "final",   "old",      "tmp",
    "config",   "scripts", "tests",   "results", "meetings", "contracts",
    "invoices", "photos",  "video",   "exports", "logs",     "data",
    "models",   "clients", "release", "vendor",  "alpha",    "customer-portal"};

// One entry contains a space and one accented letters, so generated paths can contain both.
constexpr std::array<std::string_view, 32> kNameWords = {"report",
                                                         "summary",
                                                         "budget",
                                                         "invoice",
                                                         "notes",
                                                         "design",
                                                         "memo",
                                                         "plan",
                                                         "minutes",
                                                         "draft",
                                                         "analysis",
                                                         "forecast",
                                                         "backup",
                                                         "image",
                                                         "photo",
                                                         "clip",
                                                         "main",
                                                         "util",
                                                         "config",
                                                         "readme",
                                                         "results",
                                                         "dataset",
                                                         "export",
                                                         "customer",
                                                         "sales",
                                                         "inventory",
                                                         "schedule",
                                                         "proposal",
                                                         "review",
                                                         "log",
                                                         "Quarterly Review",
                                                         "Résumé"};

struct FileKind {
  std::string_view ext;
  int sizeExp;      // log2 of the typical size
  unsigned weight;  // relative frequency
  bool executable;
};
// ext has no leading dot; FileName adds it. The weights need not add up to a round number, as
// PickKind sums them itself (now 97, so "pdf" with 9 is about 9% of the picks).
constexpr std::array<FileKind, 22> kKinds = {{
    {"docx", 15, 8, false},   {"xlsx", 14, 6, false}, {"pdf", 17, 9, false}, {"txt", 11, 6, false},
    {"log", 16, 5, false},    {"csv", 15, 5, false},  {"jpg", 20, 8, false}, {"png", 17, 5, false},
    {"mp4", 26, 2, false},    {"c", 13, 6, false},    {"h", 11, 5, false},   {"py", 12, 5, true},
    {"go", 13, 4, false},     {"json", 12, 5, false}, {"xml", 13, 3, false}, {"zip", 22, 2, false},
    {"tar.gz", 24, 1, false}, {"bak", 21, 1, false},  {"iso", 31, 1, false}, {"pptx", 21, 3, false},
    {"md", 11, 4, false},     {"sh", 10, 3, true},
}};

// File type bits of a POSIX st_mode, in octal. Compare them under the mask 0170000: the symlink
// value contains the regular file's bit, so testing that bit alone would take a link for a regular
// file.
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 040000;
constexpr std::uint32_t kSymlink = 0120000;

// Weighted pick: r falls somewhere in the weights laid end to end, and each kind passed takes its
// weight off r. With r = 10, "docx" (8) leaves 2, which is below the 6 of "xlsx", so "xlsx" is
// returned.
const FileKind& PickKind(Rng& rng) {
  static const unsigned total = [] {
    unsigned t = 0;
    for (const auto& k : kKinds) t += k.weight;
    return t;
  }();
  unsigned r = static_cast<unsigned>(rng.Below(total));
  for (const auto& k : kKinds) {
    if (r < k.weight) return k;
    r -= k.weight;
  }
  // Not reached while r is below the sum of the weights; it gives the function a result on every
  // path.
  return kKinds[0];
}

// A size around 2^exp: the exponent varies by a roughly normal amount
// (sum of three uniform steps), then the mantissa uniformly: log-normal-ish.
std::int64_t PickSize(Rng& rng, int exp) {
  if (rng.Chance(20)) return 0;  // empty files exist
  int e = exp + static_cast<int>(rng.Between(-2, 2) + rng.Between(-2, 2) + rng.Between(-1, 1));
  // The steps add up to -5 to 5, so exp 15 gives an exponent of 10 to 20. The clamp keeps the
  // shift below valid whatever exp is passed.
  e = std::clamp(e, 0, 40);
  const std::int64_t base = std::int64_t{1} << e;
  // The result lies in [2^e, 2^(e+1)): for e = 15, from 32768 to 65535.
  return base + static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(base)));
}

}  // namespace

// ---- Rng ----------------------------------------------------------------------

Rng::Rng(std::uint64_t seed) {
  std::uint64_t x = seed;
  // The four words come from different values of x and therefore differ, so the state cannot be
  // all zero, from which the generator would never leave zero.
  for (auto& s : s_) s = SplitMix(x);
}

std::uint64_t Rng::Next() {
  // The result and t are both taken from the old state, so they have to be computed before the
  // xors change s_[1].
  const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

std::uint64_t Rng::Below(std::uint64_t n) {
  // Rejection sampling keeps the result unbiased and portable.
  const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % n);
  // limit is a multiple of n, so each remainder is equally frequent below it. For n = 1000 the top
  // 616 of the 2^64 values are drawn again. n = 0 would divide by zero.
  std::uint64_t x;
  do {
    x = Next();
  } while (x >= limit);
  return x % n;
}

// Needs lo <= hi and a difference that fits in a signed 64-bit value. Between(-2, 2) takes
// Below(5), 0 to 4, and shifts it to -2 to 2.
std::int64_t Rng::Between(std::int64_t lo, std::int64_t hi) {
  return lo + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(hi - lo) + 1));
}

// 0 is never true and 1000 or more always is, but a number is drawn in either case, so changing a
// chance does not by itself shift the draws that follow.
bool Rng::Chance(unsigned perMille) { return Below(1000) < perMille; }

// ---- VolumeModel ----------------------------------------------------------------

VolumeModel::VolumeModel(std::uint64_t seed, Options options) : rng_(seed), options_(options) {
  static constexpr std::array<std::string_view, 8> kVolumePrefixes = {
      "eng", "fin", "hr", "media", "home", "build", "research", "ops"};
  static constexpr std::array<std::string_view, 6> kSites = {"fra1", "ams2", "iad1",
                                                             "sfo3", "sin1", "lon4"};
  volume_.Number = rng_.Between(1, 99'999);
  volume_.ID = std::to_string(volume_.Number);
  volume_.Name.append(Pick(rng_, kVolumePrefixes)).append("-vol-");
  AppendTwoDigits(volume_.Name, rng_.Below(100));
  volume_.ServerName = "nas";
  AppendTwoDigits(volume_.ServerName, rng_.Below(100));
  volume_.ServerName.append(".").append(Pick(rng_, kSites)).append(".example.net");
  volume_.PoolName = "pool-";
  volume_.PoolName.push_back(static_cast<char>('a' + rng_.Below(6)));
  AppendNumber(volume_.PoolName, rng_.Between(1, 9));
  volume_.AgentName = "scan-agent-";
  AppendTwoDigits(volume_.AgentName, rng_.Below(100));
  volume_.DeviceID = 0x800 + rng_.Below(0x100);
  // Shifting by 40 makes this 1 to 64 TiB in bytes.
  volume_.Capacity = static_cast<std::uint64_t>(rng_.Between(1, 64)) << 40;

  // The root is the first entry added and so gets inode 2, the usual root inode of ext file
  // systems.
  nextInode_ = 2;
  nextScannerRunID_ = static_cast<std::uint32_t>(rng_.Between(100, 999));
  const std::int64_t created = 1'500'000'000 + rng_.Between(0, 100'000'000);
  // Sets the model's present one to about four years after the volume's creation. It has to be set
  // before BuildTree, which uses it as the upper bound of file times.
  clock_ = created + 86'400 * rng_.Between(365, 1'500);
  // At least the root must exist: Summary reads entries_[0], and an incremental run needs a
  // directory to create files in.
  BuildTree(std::max<std::size_t>(options.files, 1));
}

// Volume number in decimal, then the inode in hex: volume 12345 and inode 255 give "12345-ff".
// Inodes only grow, so an ID is not used again within the volume, even after a deletion.
std::string VolumeModel::FileID(std::uint64_t inode) const {
  std::string id = volume_.ID;
  id.push_back('-');
  AppendNumber(id, inode, 16);
  return id;
}

// Draws one path component, not a whole path, and sets mode and size to match it. A file name
// looks like "report_budget-17.pdf"; the second word and the number are optional.
std::string VolumeModel::FileName(bool dir, std::uint32_t& mode, std::int64_t& size) {
  std::string name;
  if (dir) {
    name.append(Pick(rng_, kDirWords));
    if (rng_.Chance(300)) {
      name.push_back('_');
      AppendTwoDigits(name, rng_.Below(100));
    }
    mode = kDirectory | (rng_.Chance(100) ? 0750u : 0755u);
    size = 4096;
    return name;
  }
  const FileKind& kind = PickKind(rng_);
  name.append(Pick(rng_, kNameWords));
  if (rng_.Chance(500)) name.append("_").append(Pick(rng_, kNameWords));
  if (rng_.Chance(600)) {
    name.push_back(rng_.Chance(500) ? '_' : '-');
    AppendNumber(name, rng_.Between(1, 2'024));
  }
  name.append(".").append(kind.ext);
  // A link keeps the name and extension drawn for a file, but its size is that of the target's
  // text and does not follow the kind.
  if (rng_.Chance(30)) {
    mode = kSymlink | 0777u;
    size = rng_.Between(12, 80);  // length of the link's target
  } else {
    mode = kRegular | (kind.executable ? 0755u : (rng_.Chance(100) ? 0600u : 0644u));
    size = PickSize(rng_, kind.sizeExp);
  }
  return name;
}

// The first call creates the root and ignores parent and dir; later calls need the index of an
// existing directory. now is the latest time the entry may carry. Appending can move entries_, so
// references to entries held across a call become invalid.
std::uint32_t VolumeModel::AddEntry(std::uint32_t parent, bool dir, std::int64_t now) {
  Entry e{};
  const auto index = static_cast<std::uint32_t>(entries_.size());
  std::string name;
  if (entries_.empty()) {
    e.path = "/mnt/" + volume_.Name;
    e.parent = index;
    e.mode = kDirectory | 0755u;
    e.size = 4096;
  } else if (dir && parent == 0) {
    // Directories directly under the root take their names from a list of their own; files there
    // go through FileName like those deeper down.
    name = Pick(rng_, kTopDirs);
    if (rng_.Chance(300)) {
      name.push_back('-');
      AppendTwoDigits(name, rng_.Below(100));
    }
    e.mode = kDirectory | 0755u;
    e.size = 4096;
  } else {
    name = FileName(dir, e.mode, e.size);
  }
  if (!entries_.empty()) {
    e.path = entries_[parent].path + "/" + name;
    e.parent = parent;
  }
  e.dir = dir || entries_.empty();
  e.inode = nextInode_;
  // Inodes rise by 1 to 4, or in a tenth of the cases by 1 to 64, so they have gaps but no
  // repeats.
  nextInode_ += 1 + rng_.Below(rng_.Chance(900) ? 4 : 64);
  // Root owns about 17.5% of the entries: 10% directly, plus a twelfth of the other 90%.
  const User& user = kUsers[rng_.Chance(100) ? 0 : rng_.Below(kUsers.size())];
  e.owner = static_cast<std::uint32_t>(&user - kUsers.data());
  // A directory starts with two links, its name in the parent and its own "."; each subdirectory
  // adds one below. The root is its own parent and must not count itself.
  e.nlink = e.dir ? 2 : (rng_.Chance(10) ? 2 : 1);
  if (e.dir && index != e.parent) ++entries_[parent].nlink;  // the child's ".."
  const std::int64_t oldest = now - 86'400 * 365 * 3;
  // The draws keep mtime <= ctime <= now and mtime <= atime <= now; ctime is capped because up to
  // 30 days are added to mtime.
  e.mtime = rng_.Between(oldest, now);
  e.ctime = rng_.Chance(300) ? std::min(now, e.mtime + rng_.Between(0, 86'400 * 30)) : e.mtime;
  e.atime = rng_.Between(e.mtime, now);
  entries_.push_back(std::move(e));
  return index;
}

void VolumeModel::BuildTree(std::size_t files) {
  // A directory being filled, with the files and subdirectories it still has to get.
  struct Open {
    std::uint32_t dir;
    std::uint32_t files;
    std::uint32_t dirs;
    int depth;
  };
  entries_.reserve(files);
  std::vector<Open> stack;
  // A braced list is evaluated from left to right, so the root is added before its two counts are
  // drawn. The same expressions as arguments of an ordinary call would have no fixed order.
  stack.push_back({AddEntry(0, true, clock_), static_cast<std::uint32_t>(rng_.Below(3)),
                   static_cast<std::uint32_t>(rng_.Between(3, 8)), 0});
  // Depth-first, the order in which a scanner walks the tree.
  while (entries_.size() < files) {
    // The planned tree ran out before reaching the wanted size, so the root is opened again for 1
    // to 4 more directories. With one entry added at a time, the tree ends at exactly the
    // requested number.
    if (stack.empty()) {
      stack.push_back({0, 0, static_cast<std::uint32_t>(rng_.Between(1, 4)), 0});
    }
    Open& top = stack.back();
    // A directory's files come before its subdirectories, and a new subdirectory is filled
    // completely before its next sibling starts.
    if (top.files > 0) {
      --top.files;
      AddEntry(top.dir, false, clock_);
    } else if (top.dirs > 0) {
      --top.dirs;
      const int depth = top.depth + 1;
      const std::uint32_t d = AddEntry(top.dir, true, clock_);
      const auto nfiles =
          static_cast<std::uint32_t>(rng_.Chance(250) ? rng_.Below(4) : rng_.Below(40));
      // Up to 5 subdirectories at depths 1 and 2, up to 3 at depths 3 to 6 and none at depth 7,
      // which bounds the paths' length.
      const auto ndirs = static_cast<std::uint32_t>(depth < 7 ? rng_.Below(depth < 3 ? 6 : 4) : 0);
      stack.push_back({d, nfiles, ndirs, depth});  // invalidates top
    } else {
      stack.pop_back();
    }
  }
}

std::size_t VolumeModel::LiveEntries() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.deleted; }));
}

// Makes this the current run and drops whatever NextChunk had not yet reported of the previous
// one. changes has no effect on a full run.
Run VolumeModel::BeginRun(bool incremental, std::size_t changes) {
  if (runs_ == 0) incremental = false;  // nothing to compare with yet
  ++runs_;
  run_ = Run{};
  run_.RunID = runs_;
  nextScannerRunID_ += static_cast<std::uint32_t>(rng_.Between(1, 3));
  run_.ScannerRunID = nextScannerRunID_;
  run_.Incremental = incremental;
  run_.StartTime = clock_ + 3'600 * rng_.Between(6, 48);
  changes_.clear();
  cursor_ = 0;
  chunkNo_ = 0;
  if (!incremental) {
    lastFullRunID_ = run_.RunID;
    run_.LastFullRunID = run_.RunID;
    run_.EndTime = run_.StartTime + 60 + static_cast<std::int64_t>(entries_.size() / 500);
  } else {
    run_.LastFullRunID = lastFullRunID_;
    const std::int64_t from = clock_;
    const std::int64_t to = run_.StartTime;
    // Collected once, before the changes: these add only files and delete no directory, so the
    // list stays right throughout the loop.
    std::vector<std::uint32_t> dirs;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].dir) dirs.push_back(i);
    }
    // A random file that existed before the run and has not changed in it
    // yet (a scanner reports each file once per run), or none after a few
    // misses.
    const std::size_t existing = entries_.size();
    std::vector<bool> touched(existing, false);
    auto liveFile = [&]() -> std::int64_t {
      // The limit on tries keeps the loop finite when few or no files qualify.
      for (int tries = 0; tries < 16; ++tries) {
        const auto i = rng_.Below(existing);
        if (!entries_[i].dir && !entries_[i].deleted && !touched[i]) {
          touched[i] = true;
          return static_cast<std::int64_t>(i);
        }
      }
      return -1;
    };
    for (std::size_t k = 0; k < changes; ++k) {
      // One draw decides the kind of change. With the default options, 0 to 249 creates, 250 to
      // 399 deletes and 400 to 999 updates.
      const auto r = static_cast<unsigned>(rng_.Below(1000));
      const std::int64_t when = rng_.Between(from, to);
      std::int64_t target = -1;
      if (r >= options_.createPerMille) target = liveFile();
      // Also reached when an update or delete found no file, so the run still gets exactly the
      // requested number of changes, with more creations.
      if (target < 0) {
        const std::uint32_t parent = dirs[rng_.Below(dirs.size())];
        const std::uint32_t index = AddEntry(parent, false, when);
        // Taken only after AddEntry, which may have moved the entries.
        Entry& e = entries_[index];
        e.mtime = e.ctime = e.atime = when;
        changes_.push_back({index, "Create"});
      } else if (r < options_.createPerMille + options_.deletePerMille) {
        // Only marked, since the change list still needs the entry's data for its "Delete" record
        // and later full runs skip it.
        entries_[target].deleted = true;
        changes_.push_back({static_cast<std::uint32_t>(target), "Delete"});
      } else {
        Entry& e = entries_[target];
        // Links and other non-regular entries get new times but keep their size. A file of 4000
        // bytes ends between 3000 and 6512; an empty one can grow to 512.
        if ((e.mode & 0170000) == kRegular) {
          e.size = std::max<std::int64_t>(0, e.size + rng_.Between(-e.size / 4, e.size / 2 + 512));
        }
        e.mtime = e.ctime = std::max(e.mtime, when);
        e.atime = std::max(e.atime, e.mtime);
        changes_.push_back({static_cast<std::uint32_t>(target), "Update"});
      }
    }
    run_.EndTime = run_.StartTime + 30 + static_cast<std::int64_t>(changes / 200);
  }
  // The next run starts 6 to 48 hours after this, and its changes fall between this time and that
  // start.
  clock_ = run_.EndTime;
  return run_;
}

// Takes the run numbers from the current run, so an entry's record differs from run to run even if
// the file did not change.
void VolumeModel::FillFile(const Entry& e, const char* action, pipeline::FileJSON& f) const {
  const User& user = kUsers[e.owner];
  f = pipeline::FileJSON{};
  f.EFLID = {volume_.Number, static_cast<std::int64_t>(run_.ScannerRunID),
             static_cast<std::int64_t>(e.inode)};
  f.FileID = FileID(e.inode);
  const Entry& parent = entries_[e.parent];
  // Compares addresses to recognise the root, which is its own parent; its ParentID keeps the
  // default value.
  if (&parent != &e) f.ParentID = FileID(parent.inode);
  f.VolumeID = volume_.ID;
  f.LastFullRunID = run_.LastFullRunID;
  f.ScannerRunID = run_.ScannerRunID;
  f.RunID = run_.RunID;
  f.Name = e.path;
  f.IsDir = e.dir;
  f.DeviceID = volume_.DeviceID;
  f.Inode = e.inode;
  f.NumLink = e.nlink;
  f.Mode = pipeline::FileMode{e.mode};
  f.UID = std::to_string(user.uid);
  f.UserName = std::string(user.name);
  f.GID = user.gid;
  f.Size = e.size;
  f.BlockSize = 4096;
  const bool link = (e.mode & 0170000) == kSymlink;
  // 5000 bytes round up to two 4 KiB blocks, which gives 16.
  f.Blocks = link ? 0 : (e.size + 4095) / 4096 * 8;  // 512-byte units of whole 4 KiB blocks
  f.Type = e.dir ? "dir" : (link ? "symlink" : "file");
  f.AccessTime = e.atime;
  f.ModifiedTime = e.mtime;
  f.CTime = e.ctime;
  f.Action = action;
}

bool VolumeModel::NextChunk(std::size_t maxFiles, pipeline::fileChunks& out) {
  // For a full run this counts deleted entries too, as the cursor passes over them.
  const std::size_t total = run_.Incremental ? changes_.size() : entries_.size();
  if (run_.RunID == 0 || cursor_ >= total || maxFiles == 0) return false;
  out.VolumeID = volume_.ID;
  out.ChunkNo = ++chunkNo_;
  out.Files.clear();
  while (cursor_ < total && out.Files.size() < maxFiles) {
    if (run_.Incremental) {
      const Change& c = changes_[cursor_++];
      FillFile(entries_[c.entry], c.action, out.Files.emplace_back());
    } else {
      const Entry& e = entries_[cursor_++];
      // A skipped entry does not count towards maxFiles, so the chunk is filled up with live
      // entries further on.
      if (!e.deleted) FillFile(e, "Create", out.Files.emplace_back());
    }
  }
  if (out.Files.empty()) return false;  // only deleted entries were left
  return true;
}

// Walks the tree as it is now and takes only times and numbers from run. After a later incremental
// run, an older Run would be paired with the newer sizes.
pipeline::volumeInfo VolumeModel::Summary(const Run& run) const {
  pipeline::volumeInfo v;
  v.ID = volume_.ID;
  v.FileID = FileID(entries_[0].inode);
  v.ServerName = volume_.ServerName;
  v.Name = volume_.Name;
  v.PoolName = volume_.PoolName;
  std::uint64_t used = 0;
  for (const Entry& e : entries_) {
    if (e.deleted || e.dir) continue;
    ++v.Files;
    used += static_cast<std::uint64_t>(e.size);
  }
  v.Size = volume_.Capacity;
  v.UsedSize = used;
  // Both values are unsigned, so without the test a volume filled beyond its capacity would wrap
  // round to a huge free size.
  v.NotInUseSize = volume_.Capacity > used ? volume_.Capacity - used : 0;
  v.LastScannedTime = run.EndTime;
  v.IsIncr = run.Incremental;
  v.ScannerRunID = run.ScannerRunID;
  v.RunID = run.RunID;
  return v;
}

pipeline::ScannerStatus VolumeModel::Status(const Run& run, std::string_view status) const {
  pipeline::ScannerStatus s;
  s.AgentName = volume_.AgentName;
  s.VolumeID = volume_.ID;
  s.VolumeName = volume_.Name;
  s.LastScannedTime = run.StartTime;
  s.RunID = run.RunID;
  s.ScannerRunID = run.ScannerRunID;
  // Times not yet known in a status are 0: "queued" has neither, "running" only the start and
  // "completed" both.
  s.StartTime = status == "queued" ? 0 : run.StartTime;
  s.EndTime = status == "completed" ? run.EndTime : 0;
  s.Status = std::string(status);
  s.Description = (run.Incremental ? "Incremental scan " : "Full scan ") + std::string(status);
  return s;
}

pipeline::VolumeScanStatusUpdate VolumeModel::StatusUpdate(const Run& run,
                                                           std::string_view status) const {
  pipeline::VolumeScanStatusUpdate u;
  u.AgentName = volume_.AgentName;
  u.ScannerRunID = run.ScannerRunID;
  u.EndTime = run.EndTime;
  u.Status = std::string(status);
  u.Description = (run.Incremental ? "Incremental scan " : "Full scan ") + std::string(status);
  return u;
}

pipeline::fileChunks FullRunChunk(std::uint64_t seed, std::size_t files) {
  VolumeModel model(seed, Options{.files = files});
  model.BeginRun(false);
  pipeline::fileChunks chunk;
  // The tree has exactly files entries and none is deleted yet, so one chunk holds the whole run.
  // With files = 0 NextChunk returns false and the chunk stays as constructed.
  model.NextChunk(files, chunk);
  return chunk;
}

}  // namespace scangen
