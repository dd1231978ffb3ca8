// printf-style formatting with the verbs the service's message texts use:
//   %s, %d  the value's text / decimal form
//   %v      the value's default text form (a record as its field values in
//           braces separated by blanks, a list in brackets, an error as its
//           text, a duration such as 1m0s)
//   %+v     the same with each record field's name and a colon before it
//   %q      a double-quoted string, %x lower-case hex, %% a percent sign
// Records join in by defining, next to the type (found by argument-dependent
// lookup):   void FormatValue(logging::Out& out, const T& value, bool plus);
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"

namespace logging {

using Out = std::string;

// Go-style duration text: 1h2m3.5s, 1.5ms, 250µs, 80ns, 0s.
std::string DurationString(std::chrono::nanoseconds d);
// Shortest decimal form of a float, switching to exponent form as %v does.
void AppendFloat(Out& out, double v);
// Double-quoted with backslash escapes (control characters, quotes, invalid UTF-8).
void AppendQuoted(Out& out, std::string_view s);
// A JSON string: quotes and backslashes escaped, control characters as \n,
// \t... or \u00XX, each byte that is not part of valid UTF-8 replaced by
// U+FFFD, so that any text gives a string every JSON reader accepts.
void AppendJsonString(Out& out, std::string_view s);

namespace detail {

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept ErrorPointer = requires(const T& p) {
  { p.get() } -> std::convertible_to<const errors::error*>;
};

template <class T>
concept HasFormatValue = requires(Out& o, const T& v) {
  FormatValue(o, v, true);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void AppendInt(Out& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace detail

// Writes one value in its %v (plus=false) or %+v (plus=true) form.
template <class T>
void WriteValue(Out& out, const T& v, bool plus) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out.push_back(v);
  } else if constexpr (detail::TextLike<D>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    if constexpr (std::is_enum_v<D>) {
      detail::AppendInt(out, static_cast<std::underlying_type_t<D>>(v));
    } else {
      detail::AppendInt(out, v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (detail::ErrorPointer<D>) {
    out += v ? v->Error() : std::string("<nil>");
  } else if constexpr (detail::IsDuration<D>::value) {
    out += DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::HasFormatValue<D>) {
    FormatValue(out, v, plus);
  } else if constexpr (detail::IsVector<D>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      WriteValue(out, e, plus);
    }
    out.push_back(']');
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v) {
      WriteValue(out, *v, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<D> || requires { v.get(); }) {
    const void* p;
    if constexpr (std::is_pointer_v<D>) {
      p = static_cast<const void*>(v);
    } else {
      p = static_cast<const void*>(v.get());
    }
    if (p == nullptr) {
      out += "<nil>";
    } else {
      char buf[20];
      auto res = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
      out += "0x";
      out.append(buf, res.ptr);
    }
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type: define FormatValue");
  }
}

// Whether a value counts as text for Sprint's spacing rule.
template <class T>
constexpr bool IsText() {
  using D = std::remove_cvref_t<T>;
  return detail::TextLike<D> && !std::is_same_v<D, std::nullptr_t>;
}

// A type-erased reference to one formatting argument.
struct Arg {
  const void* ptr;
  void (*write)(Out&, const void*, char verb, bool plus);
  bool text;

  template <class T>
  static Arg Of(const T& v) {
    return Arg{static_cast<const void*>(&v),
               [](Out& out, const void* p, char verb, bool plus) {
                 const T& value = *static_cast<const T*>(p);
                 if (verb == 'q') {
                   if constexpr (detail::TextLike<T>) {
                     AppendQuoted(out, std::string_view(value));
                     return;
                   }
                 }
                 if (verb == 'x') {
                   if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                     char buf[24];
                     auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
                     out.append(buf, res.ptr);
                     return;
                   }
                 }
                 WriteValue(out, value, plus);
               },
               IsText<T>()};
  }
};

// Appends the formatted text to out.
void FormatInto(Out& out, std::string_view format, const Arg* args, std::size_t n);
// Appends values printed plainly: a blank between two neighbours only when neither is text.
void PrintInto(Out& out, const Arg* args, std::size_t n);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FormatInto(out, format, nullptr, 0);
  } else {
    const Arg list[] = {Arg::Of(args)...};
    FormatInto(out, format, list, sizeof...(A));
  }
  return out;
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg list[] = {Arg::Of(args)...};
    PrintInto(out, list, sizeof...(A));
  }
  return out;
}

// A long text (a request or answer body) as a log line shows it: at most
// `limit` bytes of it, cut at a character boundary, followed by
// "… (cut, N bytes in all)" when it was longer. Formatted only when the line
// is written, so a debug call that is dropped copies nothing.
inline constexpr std::size_t kExcerptBytes = 4096;
struct Excerpt {
  std::string_view text;
  std::size_t limit = kExcerptBytes;
};
void FormatValue(Out& out, const Excerpt& e, bool plus);

// Helper for FormatValue implementations of records: writes "{a b c}" or
// "{A:a B:b C:c}". Usage: RecordWriter w(out, plus); w.Field("A", a); w.Close();
class RecordWriter {
 public:
  RecordWriter(Out& out, bool plus) : out_(out), plus_(plus) { out_.push_back('{'); }
  template <class T>
  RecordWriter& Field(std::string_view name, const T& v) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    if (plus_) {
      out_ += name;
      out_.push_back(':');
    }
    WriteValue(out_, v, plus_);
    return *this;
  }
  void Close() { out_.push_back('}'); }

 private:
  Out& out_;
  bool plus_;
  bool first_ = true;
};

}  // namespace logging
