// Captures the log lines written during a test, at debug level.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"

namespace analytics_test {

struct LogLine {
  std::string level;
  std::string msg;  // unescaped
};

// Owns a temporary file that the process-wide logger writes to while the object lives. The queries
// parse that file afresh on each call, so they see what has been logged up to then.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { clog::ClogInit(clog::LogSettings{file_, "debug"}); }
  ~LogCapture() {
    // The logger must let go of the file before it is closed, or a later log line would be written
    // to a closed stream.
    clog::ResetForTest(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::fflush(file_);
    // Reading moves the position that the logger's writes share, so it is put back at the end
    // afterwards. C also requires a repositioning between reading a stream and writing to it.
    std::rewind(file_);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    std::vector<LogLine> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // A last line without a newline still counts; end + 1 then lies past the text and ends the
      // loop.
      if (end == std::string::npos) end = text.size();
      out.push_back(Parse(std::string_view(text).substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }

  // Whether a line at that level carries exactly that message.
  bool Has(std::string_view level, std::string_view msg) const {
    for (const auto& l : Lines()) {
      if (l.level == level && l.msg == msg) return true;
    }
    return false;
  }

  // Whether a line at that level has a message that starts with prefix.
  bool HasPrefix(std::string_view level, std::string_view prefix) const {
    for (const auto& l : Lines()) {
      if (l.level == level && l.msg.starts_with(prefix)) return true;
    }
    return false;
  }

  // Counts at whatever level, unlike HasPrefix.
  int CountPrefix(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.msg.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  static std::string Value(std::string_view line, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    std::size_t at = 0;
    while ((at = line.find(needle, at)) != std::string_view::npos) {
      // Accepts the key only at the start of the line or after a space, so looking for msg does
      // not stop at xmsg=. A missing key gives an empty string.
      if (at == 0 || line[at - 1] == ' ') break;
      at += needle.size();
    }
    if (at == std::string_view::npos) return {};
    std::size_t i = at + needle.size();
    std::string out;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value, and the two characters \n become one newline.
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char c = line[++i];
          out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
        } else {
          out.push_back(line[i]);
        }
      }
    } else {
      while (i < line.size() && line[i] != ' ') out.push_back(line[i++]);
    }
    return out;
  }
  static LogLine Parse(std::string_view line) {
    return LogLine{Value(line, "level"), Value(line, "msg")};
  }

  std::FILE* file_;
};

}  // namespace analytics_test
