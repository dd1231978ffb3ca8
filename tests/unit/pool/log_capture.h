// Captures the log lines written through clog during a test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clog/clog.h"

namespace pooltest {

struct Line {
  std::string level;
  std::string msg;  // as written: quotes and line feeds escaped
};

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    clog::ResetForTest(file_);
    // Initialise now: lines written by other threads while a first log call
    // is initialising would be filtered at the writer's initial level.
    clog::ClogInit({.OutputFile = nullptr, .Level = "debug"});
  }
  ~LogCapture() {
    clog::ResetForTest(nullptr);
    std::fclose(file_);
  }

  std::vector<Line> Lines() const {
    // pread leaves the stream's position alone: the logger may be writing
    // from another thread (it flushes after every line).
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (auto line = Parse(std::string_view(text).substr(start, end - start))) {
        out.push_back(*line);
      }
      start = end + 1;
    }
    return out;
  }

  // Number of lines whose message contains the text.
  std::size_t Count(std::string_view part) const {
    std::size_t n = 0;
    for (auto& l : Lines()) n += l.msg.find(part) != std::string::npos;
    return n;
  }

  // Messages of the lines matching a pattern.
  std::vector<std::string> Matching(const std::string& pattern) const {
    std::regex re(pattern);
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (std::regex_search(l.msg, re)) out.push_back(l.msg);
    }
    return out;
  }

  // Polls until the predicate holds; false after a generous deadline (a
  // safety net against hanging, not a statement about speed).
  template <class P>
  static bool Eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Polls until some line matches; false after a generous deadline (a
  // safety net against hanging, not a statement about speed).
  bool WaitFor(const std::string& pattern, std::size_t count = 1) const {
    return Eventually([&] { return Matching(pattern).size() >= count; });
  }

 private:
  // level="..." msg="..." (msg may be absent); values keep their escapes.
  static std::optional<Line> Parse(std::string_view line) {
    auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      line.remove_prefix(key.size());
      std::string value;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          value.append(line.substr(i, 2));
          ++i;
        } else if (line[i] == '"') {
          line.remove_prefix(i + 1);
          return value;
        } else {
          value.push_back(line[i]);
        }
      }
      return std::nullopt;
    };
    auto level = quoted("level=\"");
    if (!level) return std::nullopt;
    Line out{*level, ""};
    if (auto msg = quoted(" msg=\"")) out.msg = *msg;
    return out;
  }

  std::FILE* file_;
};

}  // namespace pooltest
