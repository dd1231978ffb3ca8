// The field tables behind the records' reading, writing and log text: every
// member listed once, every field surviving a write and a read, and the
// index mappings naming exactly the records' keys.
#include "pipeline/record_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pipeline/indices.h"
#include "pipeline/records.h"

namespace {

namespace fields = pipeline::fields;

// Converts to any member type; counting how many of these a record's braces
// take gives its number of members.
struct AnyMember {
  template <class U>
  operator U() const;
};

template <class T, class... A>
constexpr std::size_t MemberCount() {
  if constexpr (requires { T{A{}..., AnyMember{}}; }) {
    return MemberCount<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}

// A table that leaves out a member, names one twice or repeats a key (also
// in another letter case, which the reader would take for the same key)
// fails here.
template <class T>
void ExpectEveryMemberOnce(std::string_view record) {
  SCOPED_TRACE(std::string(record));
  EXPECT_EQ(fields::kCount<T>, MemberCount<T>());
  std::set<std::string> keys;
  fields::ForEach<T>([&](const auto& a) {
    std::string folded(a.Key());
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(keys.insert(folded).second) << "key " << a.Key() << " repeated";
    fields::ForEach<T>([&](const auto& b) {
      if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
        if (static_cast<const void*>(&a) != static_cast<const void*>(&b)) {
          EXPECT_FALSE(a.member == b.member) << a.Key() << " and " << b.Key() << " share a member";
        }
      }
    });
  });
}

TEST(FieldTables, ListEveryMemberOnce) {
  ExpectEveryMemberOnce<pipeline::volumeInfo>("volumeInfo");
  ExpectEveryMemberOnce<pipeline::FileJSON>("FileJSON");
  ExpectEveryMemberOnce<pipeline::fileChunks>("fileChunks");
  ExpectEveryMemberOnce<pipeline::ScannerStatus>("ScannerStatus");
  ExpectEveryMemberOnce<pipeline::VolumeScanStatusUpdate>("VolumeScanStatusUpdate");
  ExpectEveryMemberOnce<pipeline::VolMetadataUpdate>("VolMetadataUpdate");
  ExpectEveryMemberOnce<pipeline::TotalStruct>("TotalStruct");
  ExpectEveryMemberOnce<pipeline::LatestFullRun::Hit>("LatestFullRun::Hit");
  ExpectEveryMemberOnce<pipeline::LatestFullRun::HitList>("LatestFullRun::HitList");
  ExpectEveryMemberOnce<pipeline::LatestFullRun::LatestAgg>("LatestFullRun::LatestAgg");
  ExpectEveryMemberOnce<pipeline::LatestFullRun::Aggs>("LatestFullRun::Aggs");
  ExpectEveryMemberOnce<pipeline::LatestFullRun>("LatestFullRun");
  ExpectEveryMemberOnce<pipeline::StatReponse::HitList>("StatReponse::HitList");
  ExpectEveryMemberOnce<pipeline::StatReponse::Sum>("StatReponse::Sum");
  ExpectEveryMemberOnce<pipeline::StatReponse::Aggs>("StatReponse::Aggs");
  ExpectEveryMemberOnce<pipeline::StatReponse>("StatReponse");
}

// A value other than the member type's empty one; numbers at the top of
// their range. The file mode stays below 2^31: above it the written signed
// reading does not read back into the unsigned mode.
template <class M>
M NonEmpty() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "v\"\\\xc3\xa9";
  } else if constexpr (std::is_same_v<M, bool>) {
    return true;
  } else if constexpr (std::is_same_v<M, pipeline::FileMode>) {
    return pipeline::FileMode{0x7fffffffu};
  } else if constexpr (std::is_same_v<M, std::array<std::int64_t, 3>>) {
    return {INT64_MIN, -1, INT64_MAX};
  } else if constexpr (std::is_same_v<M, std::vector<pipeline::FileJSON>>) {
    pipeline::FileJSON f;
    f.FileID = "1-2";
    f.Size = -1;
    return {f, pipeline::FileJSON{}};
  } else {
    static_assert(std::is_integral_v<M>);
    return std::numeric_limits<M>::max();
  }
}

// Each field alone, then all of them together, is written under its key
// and read back as it was.
template <class T>
void ExpectEachFieldRoundTrips(std::string_view record) {
  SCOPED_TRACE(std::string(record));
  T all{};
  fields::ForEach<T>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(all.*f.member)>;
    T one{};
    one.*f.member = NonEmpty<M>();
    all.*f.member = NonEmpty<M>();
    const std::string json = pipeline::ToJSON(one);
    EXPECT_NE(json.find("\"" + std::string(f.Key()) + "\":"), std::string::npos) << json;
    T back;
    ASSERT_EQ(pipeline::Decode(std::string_view(json), back), nullptr) << json;
    EXPECT_EQ(back, one) << f.Key() << ": " << json;
  });
  const std::string json = pipeline::ToJSON(all);
  T back;
  ASSERT_EQ(pipeline::Decode(std::string_view(json), back), nullptr) << json;
  EXPECT_EQ(back, all) << json;
}

TEST(FieldTables, EachFieldRoundTrips) {
  ExpectEachFieldRoundTrips<pipeline::volumeInfo>("volumeInfo");
  ExpectEachFieldRoundTrips<pipeline::FileJSON>("FileJSON");
  ExpectEachFieldRoundTrips<pipeline::fileChunks>("fileChunks");
  ExpectEachFieldRoundTrips<pipeline::ScannerStatus>("ScannerStatus");
  ExpectEachFieldRoundTrips<pipeline::VolumeScanStatusUpdate>("VolumeScanStatusUpdate");
  ExpectEachFieldRoundTrips<pipeline::VolMetadataUpdate>("VolMetadataUpdate");
}

// The mappings keep their own property order; their property names must be
// the keys of the records stored in the index.
template <class T>
void ExpectMappingNamesTheKeys(const std::string& mapping, std::string_view record) {
  SCOPED_TRACE(std::string(record));
  std::size_t properties = 0;
  for (std::size_t at = mapping.find(R"(":{"type":")"); at != std::string::npos;
       at = mapping.find(R"(":{"type":")", at + 1)) {
    ++properties;
  }
  EXPECT_EQ(properties, fields::kCount<T>) << mapping;
  fields::ForEach<T>([&](const auto& f) {
    const std::string property = "\"" + std::string(f.Key()) + R"(":{"type":")";
    EXPECT_NE(mapping.find(property), std::string::npos) << f.Key() << " missing in " << mapping;
  });
}

TEST(FieldTables, MappingsNameTheRecordKeys) {
  ExpectMappingNamesTheKeys<pipeline::volumeInfo>(pipeline::VolumeSummaryMapping(), "volumeInfo");
  ExpectMappingNamesTheKeys<pipeline::FileJSON>(pipeline::FileInfoMapping(), "FileJSON");
  ExpectMappingNamesTheKeys<pipeline::ScannerStatus>(pipeline::StatusSummaryMapping(),
                                                     "ScannerStatus");
}

}  // namespace
