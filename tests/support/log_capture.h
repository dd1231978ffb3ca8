// Test support: the lines the logger writes during a test, read back.
//
// LogFile is only the temporary file (for tests that set the logger up
// themselves); LogCapture points the logger at one, at debug level, in the
// text layout: level="..." msg="..." source="...".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A temporary file, removed when closed. Text() may be called while other
// threads write through the logger (it flushes after every line).
class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::FILE* file() const { return file_; }
  // Everything written so far.
  std::string Text() const;

 private:
  std::FILE* file_;
};

struct LogLine {
  std::string level;
  std::string msg;  // as written: quotes, backslashes and line feeds escaped
  // The message with its escapes undone.
  std::string Message() const;
};

// Sends the logger's lines into a LogFile at debug level for the life of the
// capture; afterwards the logger is reset to standard output. One capture at
// a time: the logger is process-wide.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return file_.Text(); }
  // Every line written so far; lines that are not in the text layout are
  // left out.
  std::vector<LogLine> Lines() const;

  // Whether a line at that level carries exactly that message (escapes
  // undone), or one that starts with prefix.
  bool Has(std::string_view level, std::string_view msg) const;
  bool HasPrefix(std::string_view level, std::string_view prefix) const;
  // Lines at any level whose message (escapes undone) starts with prefix.
  int CountPrefix(std::string_view prefix) const;
  // Lines whose message as written (a line feed is \n) is exactly msg.
  int Count(std::string_view msg) const;
  // Lines whose message as written contains part.
  std::size_t CountContaining(std::string_view part) const;
  // Messages as written of the lines that match an ECMAScript pattern.
  std::vector<std::string> Matching(const std::string& pattern) const;

  // Polls until count lines match the pattern; false after a generous
  // deadline (a safety net against hanging, not a statement about speed).
  bool WaitFor(const std::string& pattern, std::size_t count = 1) const;

  // Polls until pred() holds; false after the same deadline.
  template <class P>
  static bool Eventually(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  LogFile file_;
};

}  // namespace testsupport
