// One field table per insight record: for every field its JSON key, its name
// in log lines, the member it lives in and whether the writer leaves it out
// when empty. The reader (decode.cpp), the writer and the log text
// (records.cpp) and the reset before decoding are all driven by these
// tables, so a field is described once.
//
// Field order is the order of the keys on output and of the fields in log
// lines. How a field is read and written follows from its member type:
// strings, numbers and bools as themselves, FileMode as an unsigned 32-bit
// number on input and its signed reading on output, the three-number file id
// as a JSON array, vectors as lists of records and other members as nested
// records.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pipeline/records.h"

namespace pipeline::fields {

// One field of record T, of member type M, with a JSON key of N - 1 bytes.
template <class T, class M, std::size_t N>
struct Field {
  using Record = T;
  using Member = M;

  // The key as the writer puts it after an earlier field: ,"key":
  std::array<char, N + 3> lit{};
  // The name in %+v log text.
  std::string_view name;
  M T::*member;
  // Left out of the JSON when zero, false or empty.
  bool omitEmpty = false;

  constexpr std::string_view Key() const { return {lit.data() + 2, N - 1}; }
  // With the leading comma (every field but the first) or without it.
  constexpr std::string_view Lit(bool comma) const {
    return comma ? std::string_view(lit.data(), N + 3) : std::string_view(lit.data() + 1, N + 2);
  }
};

template <class T, class M, std::size_t N>
constexpr Field<T, M, N> F(const char (&key)[N], std::string_view name, M T::*member,
                           bool omitEmpty = false) {
  Field<T, M, N> f{};
  f.lit[0] = ',';
  f.lit[1] = '"';
  for (std::size_t i = 0; i + 1 < N; ++i) f.lit[2 + i] = key[i];
  f.lit[N + 1] = '"';
  f.lit[N + 2] = ':';
  f.name = name;
  f.member = member;
  f.omitEmpty = omitEmpty;
  return f;
}

// A field left out of the JSON when empty.
template <class T, class M, std::size_t N>
constexpr Field<T, M, N> Opt(const char (&key)[N], std::string_view name, M T::*member) {
  return F(key, name, member, true);
}

// Table<T>: name (the record in error messages), type (its type name in
// error messages) and fields (a tuple of Field).
template <class T>
struct Table;

template <class T>
concept Record = requires {
  Table<T>::fields;
};

template <>
struct Table<volumeInfo> {
  using R = volumeInfo;
  static constexpr std::string_view name = "volumeInfo";
  static constexpr std::string_view type = "aggrest.volumeInfo";
  static constexpr auto fields = std::tuple{
      F("volumeID", "ID", &R::ID),
      F("fileID", "FileID", &R::FileID),
      F("serverName", "ServerName", &R::ServerName),
      F("volumeName", "Name", &R::Name),
      F("poolName", "PoolName", &R::PoolName),
      F("files", "Files", &R::Files),
      F("size", "Size", &R::Size),
      F("notInUseSize", "NotInUseSize", &R::NotInUseSize),
      F("usedSize", "UsedSize", &R::UsedSize),
      F("lastScannedTime", "LastScannedTime", &R::LastScannedTime),
      F("is_incremental", "IsIncr", &R::IsIncr),
      F("scannerrunid", "ScannerRunID", &R::ScannerRunID),
      Opt("runid", "RunID", &R::RunID),
  };
};

template <>
struct Table<FileJSON> {
  using R = FileJSON;
  static constexpr std::string_view name = "FileJSON";
  static constexpr std::string_view type = "aggrest.FileJSON";
  static constexpr auto fields = std::tuple{
      F("efl_id", "EFLID", &R::EFLID),
      Opt("fileid", "FileID", &R::FileID),
      Opt("parentid", "ParentID", &R::ParentID),
      Opt("volid", "VolumeID", &R::VolumeID),
      Opt("lastfullrunid", "LastFullRunID", &R::LastFullRunID),
      Opt("scannerrunid", "ScannerRunID", &R::ScannerRunID),
      Opt("runid", "RunID", &R::RunID),
      Opt("fileName", "Name", &R::Name),
      Opt("isDir", "IsDir", &R::IsDir),
      Opt("dev", "DeviceID", &R::DeviceID),
      Opt("inode", "Inode", &R::Inode),
      Opt("num_link", "NumLink", &R::NumLink),
      Opt("filemode", "Mode", &R::Mode),
      Opt("uid", "UID", &R::UID),
      Opt("user_name", "UserName", &R::UserName),
      Opt("gid", "GID", &R::GID),
      Opt("rdev", "RDeviceID", &R::RDeviceID),
      Opt("size", "Size", &R::Size),
      Opt("blksize", "BlockSize", &R::BlockSize),
      Opt("blocks", "Blocks", &R::Blocks),
      Opt("fileType", "Type", &R::Type),
      Opt("accessTime", "AccessTime", &R::AccessTime),
      Opt("modifiedTime", "ModifiedTime", &R::ModifiedTime),
      Opt("ctime", "CTime", &R::CTime),
      Opt("action", "Action", &R::Action),
  };
};

template <>
struct Table<fileChunks> {
  using R = fileChunks;
  static constexpr std::string_view name = "fileChunks";
  static constexpr std::string_view type = "aggrest.fileChunks";
  static constexpr auto fields = std::tuple{
      F("volumeID", "VolumeID", &R::VolumeID),
      F("chunkNo", "ChunkNo", &R::ChunkNo),
      F("files", "Files", &R::Files),
  };
};

template <>
struct Table<ScannerStatus> {
  using R = ScannerStatus;
  static constexpr std::string_view name = "ScannerStatus";
  static constexpr std::string_view type = "aggrest.ScannerStatus";
  static constexpr auto fields = std::tuple{
      F("agentName", "AgentName", &R::AgentName),
      F("volumeID", "VolumeID", &R::VolumeID),
      F("volumeName", "VolumeName", &R::VolumeName),
      F("lastScannedTime", "LastScannedTime", &R::LastScannedTime),
      F("runid", "RunID", &R::RunID),
      F("scannerrunid", "ScannerRunID", &R::ScannerRunID),
      F("startTime", "StartTime", &R::StartTime),
      F("endTime", "EndTime", &R::EndTime),
      F("status", "Status", &R::Status),
      F("description", "Description", &R::Description),
  };
};

template <>
struct Table<VolumeScanStatusUpdate> {
  using R = VolumeScanStatusUpdate;
  static constexpr std::string_view name = "VolumeScanStatusUpdate";
  static constexpr std::string_view type = "aggrest.VolumeScanStatusUpdate";
  static constexpr auto fields = std::tuple{
      F("agentName", "AgentName", &R::AgentName),
      F("scannerrunid", "ScannerRunID", &R::ScannerRunID),
      F("endTime", "EndTime", &R::EndTime),
      F("status", "Status", &R::Status),
      F("description", "Description", &R::Description),
  };
};

template <>
struct Table<VolMetadataUpdate> {
  using R = VolMetadataUpdate;
  static constexpr std::string_view name = "VolMetadataUpdate";
  static constexpr std::string_view type = "aggrest.VolMetadataUpdate";
  static constexpr auto fields = std::tuple{
      F("volumeID", "ID", &R::ID),
      F("serverName", "ServerName", &R::ServerName),
      F("volumeName", "Name", &R::Name),
      F("poolName", "PoolName", &R::PoolName),
      F("files", "Files", &R::Files),
      F("usedSize", "Size", &R::Size),
      F("scannerrunid", "ScannerRunID", &R::ScannerRunID),
      F("runid", "RunID", &R::RunID),
  };
};

template <>
struct Table<TotalStruct> {
  using R = TotalStruct;
  static constexpr std::string_view name = "TotalStruct";
  static constexpr std::string_view type = "aggrest.TotalStruct";
  static constexpr auto fields = std::tuple{
      F("value", "Value", &R::Value),
      F("relation", "Relation", &R::Relation),
  };
};

// The search answers' inner objects are anonymous in error messages: their
// type reads "struct" and their name is the field that holds them.

template <>
struct Table<LatestFullRun::Hit> {
  using R = LatestFullRun::Hit;
  static constexpr std::string_view name = "Hit";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("_source", "Source", &R::Source)};
};

template <>
struct Table<LatestFullRun::HitList> {
  using R = LatestFullRun::HitList;
  static constexpr std::string_view name = "Hits";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{
      F("total", "Total", &R::Total),
      F("hits", "Hits", &R::Hits),
  };
};

template <>
struct Table<LatestFullRun::LatestAgg> {
  using R = LatestFullRun::LatestAgg;
  static constexpr std::string_view name = "Latest";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("hits", "Hits", &R::Hits)};
};

template <>
struct Table<LatestFullRun::Aggs> {
  using R = LatestFullRun::Aggs;
  static constexpr std::string_view name = "Aggregations";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("latest", "Latest", &R::Latest)};
};

template <>
struct Table<LatestFullRun> {
  using R = LatestFullRun;
  static constexpr std::string_view name = "LatestFullRun";
  static constexpr std::string_view type = "aggrest.LatestFullRun";
  static constexpr auto fields = std::tuple{F("aggregations", "Aggregations", &R::Aggregations)};
};

template <>
struct Table<StatReponse::HitList> {
  using R = StatReponse::HitList;
  static constexpr std::string_view name = "Hits";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("total", "Total", &R::Total)};
};

template <>
struct Table<StatReponse::Sum> {
  using R = StatReponse::Sum;
  static constexpr std::string_view name = "Usedsize";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("value", "Value", &R::Value)};
};

template <>
struct Table<StatReponse::Aggs> {
  using R = StatReponse::Aggs;
  static constexpr std::string_view name = "Aggregations";
  static constexpr std::string_view type = "struct";
  static constexpr auto fields = std::tuple{F("usedsize", "UsedSize", &R::UsedSize)};
};

template <>
struct Table<StatReponse> {
  using R = StatReponse;
  static constexpr std::string_view name = "StatReponse";
  static constexpr std::string_view type = "aggrest.StatReponse";
  static constexpr auto fields = std::tuple{
      F("hits", "Hits", &R::Hits),
      F("aggregations", "Aggregations", &R::Aggregations),
  };
};

// ---- Visitors ---------------------------------------------------------------

template <class T>
inline constexpr std::size_t kCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Table<T>::fields)>>;

// Calls fn(field) for every field of T in order; field is a constant
// expression inside fn when taken as `auto` and used through std::get.
template <class T, class Fn>
constexpr void ForEach(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Table<T>::fields);
}

// The JSON keys of T in order.
template <class T>
inline constexpr std::array<std::string_view, kCount<T>> kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.Key()...}; },
    Table<T>::fields);

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

// Sets every field of v to its empty value before a decode. Strings are
// cleared rather than replaced, so their buffers are kept; lists are kept
// too (the reader reuses their elements and empties a list whose key did
// not come).
template <class T>
void Reset(T& v) {
  ForEach<T>([&v](const auto& f) {
    auto& m = v.*f.member;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::string>) {
      m.clear();
    } else if constexpr (!IsVector<M>::value) {
      m = M{};
    }
  });
}

}  // namespace pipeline::fields
