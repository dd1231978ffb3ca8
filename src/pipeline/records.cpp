// Writing the insight records as JSON, and their text form for log lines.
#include "pipeline/records.h"

#include <charconv>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pipeline/record_fields.h"
#include "search_store/jsontext.h"

namespace pipeline {
namespace {

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Room for one number.
constexpr std::size_t kNumberBound = 24;

// Writes into memory reserved beforehand for the worst case, so that no
// step checks for room: literals are fixed-size copies the compiler inlines.
class Sink {
 public:
  explicit Sink(char* p) : p_(p) {}

  template <std::size_t N>
  void Lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  template <class I>
  void Int(I v) {
    p_ = std::to_chars(p_, p_ + kNumberBound, v).ptr;
  }
  void Bool(bool v) {
    if (v) {
      Lit("true");
    } else {
      Lit("false");
    }
  }
  // An array holding a literal and its closing NUL.
  template <std::size_t N>
  void Lit(const std::array<char, N>& s) {
    std::memcpy(p_, s.data(), N - 1);
    p_ += N - 1;
  }
  void Str(std::string_view s) { p_ = search_store::json::WriteString(p_, s); }
  char* end() const { return p_; }

 private:
  char* p_;
};

// Grows out by at most `bound` bytes and lets write fill them.
template <class Fn>
void AppendBounded(std::string& out, std::size_t bound, Fn&& write) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, std::size_t) {
    Sink sink(buf + old);
    write(sink);
    return static_cast<std::size_t>(sink.end() - buf);
  });
}

// %v of the three-number file id: [1 2 3].
struct EFLIDText {
  const std::array<std::int64_t, 3>& ids;
};
void FormatValue(logging::Out& out, const EFLIDText& v, bool) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.ids.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendInt(out, v.ids[i]);
  }
  out.push_back(']');
}

}  // namespace

std::uint64_t ClampToU64(double v) {
  // 2^64 is exact as a double; every double below it converts.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(v > 0)) return 0;  // also NaN
  if (v >= kTwoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

void AppendJSONString(std::string& out, std::string_view s) {
  search_store::json::AppendString(out, s);
}

void AppendJSON(std::string& out, FileMode mode) {
  AppendInt(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(mode)));
}

std::string MarshalJSON(FileMode mode) {
  std::string out;
  AppendJSON(out, mode);
  return out;
}

// ---- Writing ----------------------------------------------------------------

namespace {

using fields::IsVector;
using fields::Table;

// Room for the value of a field of type M.
template <class M>
std::size_t ValueBound(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return search_store::json::StringBound(m.size());
  } else if constexpr (std::is_same_v<M, std::array<std::int64_t, 3>>) {
    return 3 * kNumberBound + 4;
  } else {
    return kNumberBound;  // numbers, true and false
  }
}

// A field's value taken before writing: the writes go through char* and
// could alias the record, so a value read once stays in a register.
template <class M>
[[gnu::always_inline]] inline auto Load(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return std::string_view(m);
  } else {
    return m;
  }
}

template <class V>
[[gnu::always_inline]] inline bool IsEmpty(const V& m) {
  if constexpr (std::is_same_v<V, std::string_view>) {
    return m.empty();
  } else {
    return m == V{};
  }
}

template <class M>
[[gnu::always_inline]] inline void WriteValue(Sink& w, const M& m) {
  if constexpr (std::is_same_v<M, std::string_view>) {
    w.Str(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(m);
  } else if constexpr (std::is_same_v<M, FileMode>) {
    // The mode's bits as a signed 32-bit number, to fit an "integer" field.
    w.Int(static_cast<std::int32_t>(static_cast<std::uint32_t>(m)));
  } else if constexpr (std::is_same_v<M, std::array<std::int64_t, 3>>) {
    w.Lit("[");
    w.Int(m[0]);
    w.Lit(",");
    w.Int(m[1]);
    w.Lit(",");
    w.Int(m[2]);
    w.Lit("]");
  } else {
    static_assert(std::is_integral_v<M>, "no JSON form for this field type");
    w.Int(m);
  }
}

// The index of the first list field at or after I, or the field count.
template <class T, std::size_t I>
constexpr std::size_t NextList() {
  if constexpr (I == fields::kCount<T>) {
    return I;
  } else {
    using M =
        typename std::tuple_element_t<I, std::remove_cvref_t<decltype(Table<T>::fields)>>::Member;
    if constexpr (IsVector<M>::value) {
      return I;
    } else {
      return NextList<T, I + 1>();
    }
  }
}

// Field I's key as written, with the comma before it unless it comes first,
// as a plain character array: the compiler turns copying it into stores of
// constants.
template <class T, std::size_t I>
inline constexpr auto kKeyLit = [] {
  constexpr std::string_view lit = std::get<I>(Table<T>::fields).Lit(I > 0);
  std::array<char, lit.size() + 1> a{};
  for (std::size_t i = 0; i < lit.size(); ++i) a[i] = lit[i];
  return a;
}();

// Writes the plain fields [I, L) of v. Inlined into one function so that
// the write position stays in a register.
template <class T, std::size_t I, std::size_t L>
[[gnu::always_inline]] inline void WriteFields(Sink& w, const T& v) {
  if constexpr (I < L) {
    constexpr auto& f = std::get<I>(Table<T>::fields);
    const auto m = Load(v.*f.member);
    static_assert(I > 0 || !f.omitEmpty, "the first field is always written");
    // Most fields of a file are set: keep their path straight.
    if (!f.omitEmpty || !IsEmpty(m)) [[likely]] {
      w.Lit(kKeyLit<T, I>);
      WriteValue(w, m);
    }
    WriteFields<T, I + 1, L>(w, v);
  }
}

// Room for the plain fields [I, L) of v.
template <class T, std::size_t I, std::size_t L>
std::size_t FieldsBound(const T& v) {
  if constexpr (I < L) {
    constexpr auto& f = std::get<I>(Table<T>::fields);
    return f.Lit(true).size() + ValueBound(v.*f.member) + FieldsBound<T, I + 1, L>(v);
  } else {
    return 0;
  }
}

// Writes the fields [I, N) of v; the first field opens the object with its
// key. Plain fields go into one reserved run of memory; a list field is
// written element by element in between.
template <class T, std::size_t I = 0>
void AppendFields(std::string& out, const T& v) {
  constexpr std::size_t L = NextList<T, I>();
  if constexpr (L > I) {
    AppendBounded(out, 2 + FieldsBound<T, I, L>(v), [&](Sink& w) {
      if constexpr (I == 0) w.Lit("{");
      WriteFields<T, I, L>(w, v);
    });
  }
  if constexpr (L < fields::kCount<T>) {
    constexpr auto& f = std::get<L>(Table<T>::fields);
    static_assert(!f.omitEmpty && L > 0);
    out.append(f.Lit(true));
    out.push_back('[');
    const auto& list = v.*f.member;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSON(out, list[i]);
    }
    out.push_back(']');
    AppendFields<T, L + 1>(out, v);
  } else {
    out.push_back('}');
  }
}

// The %v and %+v text: {a b c} or {A:a B:b C:c}.
template <class T>
void FormatRecord(logging::Out& out, const T& v, bool plus) {
  logging::RecordWriter w(out, plus);
  fields::ForEach<T>([&](const auto& f) {
    const auto& m = v.*f.member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::array<std::int64_t, 3>>) {
      w.Field(f.name, EFLIDText{m});
    } else {
      w.Field(f.name, m);
    }
  });
  w.Close();
}

}  // namespace

void AppendJSON(std::string& out, const volumeInfo& v) { AppendFields(out, v); }
void AppendJSON(std::string& out, const FileJSON& v) { AppendFields(out, v); }
void AppendJSON(std::string& out, const fileChunks& v) { AppendFields(out, v); }
void AppendJSON(std::string& out, const ScannerStatus& v) { AppendFields(out, v); }
void AppendJSON(std::string& out, const VolumeScanStatusUpdate& v) { AppendFields(out, v); }
void AppendJSON(std::string& out, const VolMetadataUpdate& v) { AppendFields(out, v); }

// ---- Text form --------------------------------------------------------------

void FormatValue(logging::Out& out, const volumeInfo& v, bool plus) { FormatRecord(out, v, plus); }
void FormatValue(logging::Out& out, const FileJSON& v, bool plus) { FormatRecord(out, v, plus); }
void FormatValue(logging::Out& out, const fileChunks& v, bool plus) { FormatRecord(out, v, plus); }
void FormatValue(logging::Out& out, const ScannerStatus& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const VolumeScanStatusUpdate& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const VolMetadataUpdate& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const TotalStruct& v, bool plus) { FormatRecord(out, v, plus); }
void FormatValue(logging::Out& out, const LatestFullRun::Hit& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const LatestFullRun::HitList& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const LatestFullRun::LatestAgg& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const LatestFullRun::Aggs& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const LatestFullRun& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const StatReponse::HitList& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const StatReponse::Sum& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const StatReponse::Aggs& v, bool plus) {
  FormatRecord(out, v, plus);
}
void FormatValue(logging::Out& out, const StatReponse& v, bool plus) { FormatRecord(out, v, plus); }

}  // namespace pipeline
