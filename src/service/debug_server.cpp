#include "service/debug_server.h"

#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "locking/mutex.h"
#include "logging/format.h"
#include "service/http_routing.h"
#include "service/symbolizer.h"

namespace service {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr long long kDefaultProfileSeconds = 30;
// A longer request is cut to this: a profile holds the profiler (one at a
// time) and a connection for its whole length.
constexpr long long kMaxProfileSeconds = 300;

const char* const kTextPlain = "text/plain; charset=utf-8";

// pprof's symbol lookups post every address of a profile in one body, far
// more than the liveness server's 4 KiB; a few people profile at once, all
// from loopback by default, so one address may hold every slot. No slot is
// reserved: nothing probes this server.
const ServerLimits kDebugLimits{
    .maxBody = 1 << 20, .maxConnections = 8, .maxPerAddress = 8, .reservedSlots = 0};

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command line with its arguments separated by NUL bytes.
std::string CommandLine() {
  std::string raw = ReadFile("/proc/self/cmdline");
  // The kernel ends the last argument with NUL as well; dropping that one leaves NULs only as
  // separators, so "a\0b\0" becomes "a\0b".
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

// A port after the host: digits only.
bool PortText(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The request names loopback in exactly one Host header. A request without
// one is refused too, HTTP/1.0 included: every tool that reads this server
// (pprof, curl, a browser) sends it, and the check stays one rule.
bool AddressedToLoopback(const httplib::Request& req) {
  return req.get_header_value_count("Host") == 1 && LoopbackHost(req.get_header_value("Host"));
}

void NoSniff(httplib::Response& res) { res.set_header("X-Content-Type-Options", "nosniff"); }

struct Profile {
  const char* name;
  const char* description;
};

// Feeds the index page only. Serve compares the names itself, so a new handler needs an entry here
// and a branch there.
constexpr Profile kProfiles[] = {
    {"cmdline", "The command line invocation of the current program"},
    {"profile",
     "CPU profile. You can specify the duration in the seconds GET parameter. After you get the "
     "profile file, use the google-pprof tool to analyze it."},
    {"symbol", "Maps code addresses to function names (for pprof)."},
    {"trace", "Not available in this service."},
};

std::string IndexPage() {
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Profile</td></thead>\n";
  for (const auto& p : kProfiles) {
    page += logging::Sprintf("<tr><td><a href='%s'>%s</a></td></tr>\n", p.name, p.name);
  }
  page += "</table>\n<br>\n<p>\n<ul>\n";
  for (const auto& p : kProfiles) {
    page +=
        logging::Sprintf("<li><div class=profile-name>%s: </div> %s</li>\n", p.name, p.description);
  }
  page += "</ul>\n</p>\n</body>\n</html>\n";
  return page;
}

// Addresses separated by '+', each decimal, octal or 0x-hex as C reads them.
std::string SymbolAnswer(std::string_view request) {
  // The count is fixed at 1 however many addresses follow or resolve: pprof only looks at whether
  // it is zero.
  std::string out = "num_symbols: 1\n";
  Symbolizer symbolizer;
  while (!request.empty()) {
    auto plus = request.find('+');
    std::string word(request.substr(0, plus));
    request = plus == std::string_view::npos ? std::string_view() : request.substr(plus + 1);
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale value would reject a good
    // address.
    errno = 0;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // Skips zero, overflowing and non-numeric words without ending the loop: "0x10+zz++20" looks
    // up 16 and 20.
    if (pc == 0 || errno != 0 || end == word.c_str()) continue;
    if (auto name = symbolizer.Lookup(static_cast<std::uintptr_t>(pc))) {
      out += logging::Sprintf("0x%x\t%s\n", pc, *name);
    }
  }
  return out;
}

// The handlers' shared state: one CPU profile at a time.
class Handlers : public std::enable_shared_from_this<Handlers> {
 public:
  void Install(httplib::Server& server);
  // The flag is never reset: after this call a later profile ends at once too. Setting it under
  // waitMu_ keeps a waiter from missing the wake-up between its test and its sleep.
  void Interrupt() {
    locking::MutexLock lk(waitMu_);
    interrupted_ = true;
    waitCv_.notify_all();
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void Profile(const httplib::Request& req, httplib::Response& res);

  // Kept apart from waitMu_, which the wait releases, so Interrupt does not block behind a running
  // profile.
  locking::Mutex profileMu_;  // held while a profile runs
  locking::Mutex waitMu_;
  std::condition_variable waitCv_;
  bool interrupted_ AGG_GUARDED_BY(waitMu_) = false;
};

void Handlers::Profile(const httplib::Request& req, httplib::Response& res) {
  long long seconds = kDefaultProfileSeconds;
  if (req.has_param("seconds")) {
    std::string v = req.get_param_value("seconds");
    long long parsed = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    // The whole value must be a positive number, else the default stays: "10" gives 10, "900"
    // gives 300, while "10s", "0" and "-5" give 30.
    if (ec == std::errc() && end == v.data() + v.size() && parsed > 0) {
      seconds = std::min(parsed, kMaxProfileSeconds);
    }
  }
  NoSniff(res);
  // A second request is refused at once instead of queueing for up to 300 seconds.
  if (!profileMu_.try_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kTextPlain);
    return;
  }
  // Adopts the mutex locked above, so every return below releases it.
  locking::MutexLock busy(profileMu_, std::adopt_lock);
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/aggregator-cpu-XXXXXX";
  // mkstemp replaces the XXXXXX inside path, which from here on names the created file. The
  // profiler opens it by name, so the descriptor is not needed.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cannot create a temporary file\n", kTextPlain);
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kTextPlain);
    return;
  }
  {
    // The predicate keeps a spurious wake-up from ending the profile early. An interrupted profile
    // is still sent, with the samples taken so far.
    locking::UniqueLock lk(waitMu_);
    waitCv_.wait_for(lk.native(), std::chrono::seconds(seconds),
                     [&]() AGG_REQUIRES(waitMu_) { return interrupted_; });
  }
  // Stopping writes the remaining samples to the file, so it must come before the read.
  ProfilerStop();
  std::string profile = ReadFile(path);
  unlink(path.c_str());
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(profile), "application/octet-stream");
}

void Handlers::Install(httplib::Server& server) {
  // Like the platform's default handler table, these answer by path alone.
  RouteEverything(server,
                  [self = shared_from_this()](const httplib::Request& req, httplib::Response& res) {
                    self->Serve(req, res);
                  });
}

void Handlers::Serve(const httplib::Request& req, httplib::Response& res) {
  if (!AddressedToLoopback(req)) {
    NoSniff(res);
    res.status = 403;
    res.set_content(
        "403 Forbidden: the debug server answers requests addressed to loopback only (Host: "
        "localhost, 127.0.0.1 or [::1], with or without a port)\n",
        kTextPlain);
    return;
  }
  const std::string& path = req.path;
  if (path == "/debug/pprof") {
    res.set_redirect("/debug/pprof/", 301);
    return;
  }
  if (!path.starts_with(kPrefix)) {
    res.status = 404;
    res.set_content("404 page not found\n", kTextPlain);
    return;
  }
  const std::string_view name = std::string_view(path).substr(kPrefix.size());
  if (name.empty()) {
    res.set_content(IndexPage(), "text/html; charset=utf-8");
  } else if (name == "cmdline") {
    NoSniff(res);
    res.set_content(CommandLine(), kTextPlain);
  } else if (name == "profile") {
    Profile(req, res);
  } else if (name == "symbol") {
    NoSniff(res);
    if (req.method == "POST") {
      res.set_content(SymbolAnswer(req.body), kTextPlain);
    } else {
      // A GET carries the addresses, if any, as the raw query.
      std::string query;
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      res.set_content(SymbolAnswer(query), kTextPlain);
    }
  } else if (name == "trace") {
    res.status = 501;
    res.set_content(
        "execution traces are not available in this service; /debug/pprof/profile gives a CPU "
        "profile\n",
        kTextPlain);
  } else {
    NoSniff(res);
    res.status = 404;
    res.set_content("Unknown profile\n", kTextPlain);
  }
}

}  // namespace

bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!PortText(port)) return false;
    }
    bracketed = true;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!PortText(port)) return false;  // also a second ':' (IPv6 without brackets)
  }
  const std::string text(name);
  if (bracketed) {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (text.size() == 9 && std::equal(text.begin(), text.end(), "localhost", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

DebugServer NewDebugServer() {
  auto handlers = std::make_shared<Handlers>();
  auto server = NewHeldServer(kDebugLimits);
  handlers->Install(*server);
  // The interrupt function holds its own reference, so calling it stays valid even after the
  // server is destroyed.
  return DebugServer{std::move(server), [handlers] { handlers->Interrupt(); }};
}

}  // namespace service
