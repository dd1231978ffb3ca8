/*
 * Captures what the process-wide logger writes in a temporary file and answers questions about it.
 * Every query goes through Lines, which reads the whole file afresh and parses it line by line, so
 * a query sees what has been written up to that moment. LogLine keeps the message in its escaped
 * form. Has, HasPrefix and CountPrefix compare the decoded text from Message, whereas Count,
 * CountContaining and Matching work on the escaped form, so the same line feed has to be written
 * differently for the two groups.
 */
#include "log_capture.h"

#include <unistd.h>

#include <optional>
#include <regex>

#include "logging/logging.h"

namespace testsupport {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// level="..." [msg="..."] ...: the two values as written, or nothing when
// the line does not start that way.
std::optional<LogLine> Parse(std::string_view line) {
  // Takes key and the quoted value after it off the front of line, so calls must follow the order
  // of the layout. When key is not there, line stays untouched. An escape pair is copied whole so
  // that an escaped quote does not end the value: a\"b stays one value, backslash included.
  // Without a closing quote the result is nothing.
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
  LogLine out{*level, ""};
  // A line with no msg, or with one that lacks its closing quote, is still returned, with an empty
  // message.
  if (auto msg = quoted(" msg=\"")) out.msg = *msg;
  return out;
}

}  // namespace

LogFile::LogFile() : file_(std::tmpfile()) {}

LogFile::~LogFile() { std::fclose(file_); }

std::string LogFile::Text() const {
  // pread leaves the stream's position alone: the logger may be writing from
  // another thread.
  std::fflush(file_);
  std::string text;
  char buf[4096];
  off_t at = 0;
  ssize_t n;
  // Ends at the end of the file or on a read error; either way the text read so far is returned.
  while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::string LogLine::Message() const {
  std::string out;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept.
    if (msg[i] != '\\' || i + 1 == msg.size()) {
      out.push_back(msg[i]);
      continue;
    }
    const char c = msg[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
        // Needs two hex digits: \x1b gives 1 * 16 + 11 = 27. Otherwise the backslash is dropped,
        // the x is kept and the characters after it are read as usual.
        if (i + 2 < msg.size() && HexDigit(msg[i + 1]) >= 0 && HexDigit(msg[i + 2]) >= 0) {
          out.push_back(static_cast<char>(HexDigit(msg[i + 1]) * 16 + HexDigit(msg[i + 2])));
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);  // \" and \\ stand for themselves
    }
  }
  return out;
}

LogCapture::LogCapture() {
  logging::ResetForTest(file_.file());
  // Initialise now: lines written by other threads while a first log call
  // is initialising would be filtered at the writer's initial level.
  logging::ClogInit({.OutputFile = nullptr, .Level = "debug"});
}

// The logger has to let go of the file here, because file_ is closed right after this body.
LogCapture::~LogCapture() { logging::ResetForTest(nullptr); }

std::vector<LogLine> LogCapture::Lines() const {
  const std::string text = Text();
  std::vector<LogLine> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line feed is parsed too; start then lands past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    if (auto line = Parse(std::string_view(text).substr(start, end - start))) {
      out.push_back(std::move(*line));
    }
    start = end + 1;
  }
  return out;
}

bool LogCapture::Has(std::string_view level, std::string_view msg) const {
  for (const auto& l : Lines()) {
    if (l.level == level && l.Message() == msg) return true;
  }
  return false;
}

bool LogCapture::HasPrefix(std::string_view level, std::string_view prefix) const {
  for (const auto& l : Lines()) {
    if (l.level == level && l.Message().starts_with(prefix)) return true;
  }
  return false;
}

int LogCapture::CountPrefix(std::string_view prefix) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.Message().starts_with(prefix) ? 1 : 0;
  return n;
}

int LogCapture::Count(std::string_view msg) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.msg == msg ? 1 : 0;
  return n;
}

std::size_t LogCapture::CountContaining(std::string_view part) const {
  std::size_t n = 0;
  for (const auto& l : Lines()) n += l.msg.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::Matching(const std::string& pattern) const {
  const std::regex re(pattern);
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    // The pattern may match anywhere in the escaped message; use anchors to match the whole of it.
    if (std::regex_search(l.msg, re)) out.push_back(l.msg);
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& pattern, std::size_t count) const {
  return Eventually([&] { return Matching(pattern).size() >= count; });
}

}  // namespace testsupport
