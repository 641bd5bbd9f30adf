/*
 * Builds manifest text in memory, feeds it to CFileHashList::LoadFromJson and checks the records,
 * their order, the thrown error or the posted events. Element starts from a complete, valid object
 * and applies a test's changes, Array joins such objects, and Load or LoadFailure runs the result,
 * so a case spells out only what differs from a good manifest. Paths become keys through
 * MakeFileName, outside the list, and the tests expect keys to compare in the order in which their
 * paths were first passed to it. That is why some tests call MakeFileName before they load, and
 * why most use a path prefix of their own.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

constexpr const char* kUrl = "https://cdn.test/builds/1/manifest.json";
// 64 digits for 32 bytes. The second half repeats the first 16 bytes with upper-case letters, so
// one decode covers both cases.
const std::string kSha256Hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Byte i of the signature has the value i, from 00 to 7f, which gives 256 digits and lets a
// decoded signature be checked against its own index.
std::string SignatureHex() {
  std::string s;
  for (int i = 0; i < 128; ++i) {
    char sz[3];
    snprintf(sz, sizeof sz, "%02x", i);
    s += sz;
  }
  return s;
}

// One manifest element as (key, JSON text) pairs; a change with an empty text removes the key.
using Changes = std::vector<std::pair<std::string, std::string>>;
// Values are raw JSON text, so a string needs its own quotes: "1" gives an integer and "\"1\"" a
// string. sName is inserted unescaped. Each element carries unknown_key, so any successful load
// also shows that extra keys are tolerated, and loose_file is absent unless a change adds it.
std::string Element(const std::string& sName, const Changes& changes = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"crc32", "1"},
      {"compression_method", "8"},
      {"compressed_size", "10"},
      {"uncompressed_size", "20"},
      {"last_mod_file_time", "30"},
      {"last_mod_file_date", "40"},
      {"encryption", "0"},
      {"sha256", "\"" + kSha256Hex + "\""},
      {"signature", "\"" + SignatureHex() + "\""},
      {"file_name", "\"" + sName + "\""},
      {"unknown_key", "[1, 2]"},
  };
  for (const auto& [sKey, sValue] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == sKey; });
    // Reached for keys without a default, such as loose_file. An empty text added here is dropped
    // again below, so {"loose_file", ""} leaves the key absent.
    if (it == fields.end()) fields.push_back({sKey, sValue});
    else it->second = sValue;
  }
  std::string s = "{";
  for (const auto& [sKey, sValue] : fields) {
    if (sValue.empty()) continue;
    // The size exceeds 1 once a field follows the brace. Testing that instead of the loop position
    // keeps the JSON valid when the first field, crc32, is removed.
    s += (s.size() > 1 ? ", \"" : "\"") + sKey + "\": " + sValue;
  }
  return s + "}";
}

// Elements are joined unchecked, which lets a test put "5" or "[]" where an object belongs. No
// elements give "[]".
std::string Array(const std::vector<std::string>& arrElements) {
  std::string s = "[";
  for (size_t i = 0; i < arrElements.size(); ++i) s += (i ? ", " : "") + arrElements[i];
  return s + "]";
}

void Load(CFileHashList& list, const std::string& sJson) {
  test::CRecordingListener listener;
  listener.bApproveRecoverable = false;
  list.LoadFromJson(sJson.data(), sJson.size(), kUrl, listener);
}

// The failure of loading sJson; a load that succeeds fails the test.
SErrorEvent LoadFailure(const std::string& sJson, CFileHashList* pList = nullptr) {
  // Used when the caller passes no list. A caller that passes one can look at what the failed load
  // left in it.
  CFileHashList own;
  try {
    Load(pList ? *pList : own, sJson);
  } catch (const SErrorEvent& error) {
    return error;
  }
  // The text is cut to 200 characters because one case holds a name of 65536. ADD_FAILURE does not
  // leave the function, so an event of another type is returned and the caller's own checks fail
  // as well.
  ADD_FAILURE() << "loaded without error: " << sJson.substr(0, 200);
  return MakeErrorEvent(ERROR_NONE, "none");
}

TEST(LoadFromJson, EveryMalformedDocumentHasItsMessage) {
  // The good element takes index 0 and the changed one index 1, so "entry 1" in the messages shows
  // that the index is counted from zero and belongs to the failing element.
  const std::string sValid = Element("Json/Messages/ok.dds");
  auto second = [&](const Changes& changes) {
    return Array({sValid, Element("Json/Messages/second.dds", changes)});
  };
  // Messages are compared whole, so the wording counts, including "filename" for the key
  // file_name. Rows with two faults fix the order of checks: a missing file_name is reported
  // before a sha256 of "00", so presence and type of all keys come before digest lengths. Decoding
  // stops at the first character that is no hex digit: 63 digits yield 31 bytes, a "g" at offset
  // 20 leaves 10, and a leading space leaves none.
  const struct {
    std::string sJson;
    const char* pszMessage;
  } cases[] = {
      {"  {\"a\": 1}  ", "Outer container must contain be an array"},
      {Array({sValid, "5"}), "Each entry must be an object"},
      {Array({sValid, "[]"}), "Each entry must be an object"},
      {second({{"crc32", ""}}), "no \"crc32\" inside entry 1"},
      {second({{"crc32", "\"1\""}}), "\"crc32\" inside entry 1 is not an integer"},
      {second({{"compression_method", ""}}), "no \"compression_method\" inside entry 1"},
      {second({{"compression_method", "null"}}), "\"compression_method\" inside entry 1 is not an integer"},
      {second({{"compressed_size", ""}}), "no \"compressed_size\" inside entry 1"},
      {second({{"compressed_size", "1.5"}}), "\"compressed_size\" inside entry 1 is not an integer"},
      {second({{"uncompressed_size", ""}}), "no \"uncompressed_size\" inside entry 1"},
      {second({{"uncompressed_size", "true"}}), "\"uncompressed_size\" inside entry 1 is not an integer"},
      {second({{"last_mod_file_time", ""}}), "no \"last_mod_file_time\" inside entry 1"},
      {second({{"last_mod_file_time", "[]"}}), "\"last_mod_file_time\" inside entry 1 is not an integer"},
      {second({{"last_mod_file_date", ""}}), "no \"last_mod_file_date\" inside entry 1"},
      {second({{"last_mod_file_date", "{}"}}), "\"last_mod_file_date\" inside entry 1 is not an integer"},
      {second({{"encryption", ""}}), "no \"encryption\" inside entry 1"},
      {second({{"encryption", "2.0"}}), "\"encryption\" inside entry 1 is not an integer"},
      {second({{"sha256", ""}}), "no \"sha256\" inside entry 1"},
      {second({{"sha256", "5"}}), "\"sha256\" inside entry 1 is not an string"},
      {second({{"signature", ""}}), "no \"signature\" inside entry 1"},
      {second({{"signature", "null"}}), "\"signature\" inside entry 1 is not an string"},
      {second({{"file_name", ""}}), "no \"filename\" inside entry 1"},
      {second({{"file_name", "7"}}), "\"filename\" inside entry 1 is not an string"},
      {second({{"loose_file", "true"}}), "\"loose_file\" inside entry 1 is not an integer"},
      {second({{"loose_file", "null"}}), "\"loose_file\" inside entry 1 is not an integer"},
      {second({{"loose_file", "0.5"}}), "\"loose_file\" inside entry 1 is not an integer"},
      // The first failing key in table order decides.
      {second({{"crc32", ""}, {"sha256", ""}}), "no \"crc32\" inside entry 1"},
      {second({{"encryption", "\"x\""}, {"compressed_size", ""}}), "no \"compressed_size\" inside entry 1"},
      {second({{"file_name", ""}, {"sha256", "\"00\""}}), "no \"filename\" inside entry 1"},
      {second({{"loose_file", "false"}, {"signature", "\"zz\""}}), "\"loose_file\" inside entry 1 is not an integer"},
      // Digests that do not yield their full size.
      {second({{"sha256", "\"" + kSha256Hex.substr(0, 63) + "\""}}), "\"sha256\" inside entry 1 is shorter than 32 bytes"},
      {second({{"sha256", "\"\""}}), "\"sha256\" inside entry 1 is shorter than 32 bytes"},
      {second({{"sha256", "\"" + kSha256Hex.substr(0, 20) + "g" + kSha256Hex.substr(21) + "\""}}),
       "\"sha256\" inside entry 1 is shorter than 32 bytes"},
      {second({{"signature", "\"" + SignatureHex().substr(0, 255) + "\""}}), "\"signature\" inside entry 1 is shorter than 128 bytes"},
      {second({{"signature", "\" " + SignatureHex() + "\""}}), "\"signature\" inside entry 1 is shorter than 128 bytes"},
      // Names that cannot be interned or would be written outside the installation.
      {second({{"file_name", "\"" + std::string(65536, 'n') + "\""}}), "\"filename\" inside entry 1 is too long"},
      {second({{"file_name", "\"../outside.txt\""}, {"loose_file", "1"}}), "\"filename\" inside entry 1 (\"../outside.txt\") leaves the installation directory"},
      {second({{"file_name", "\"/etc/x\""}, {"loose_file", "3"}}), "\"filename\" inside entry 1 (\"/etc/x\") leaves the installation directory"},
  };
  for (const auto& c : cases) {
    const SErrorEvent error = LoadFailure(c.sJson);
    EXPECT_EQ(error.nType, ERROR_JSON) << c.pszMessage;
    EXPECT_EQ(std::string(error.szMessage), std::string("Meta data is corrupted - ") + c.pszMessage);
    EXPECT_STREQ(error.szDetail, kUrl);
  }
}

TEST(LoadFromJson, ParserErrorsCarryTheParsersText) {
  for (const std::string sJson : {"[1,", "[] []", "", "\"a bare text\"", "[\"a\\u0000b\"]", "[99999999999999999999]"}) {
    // The expected text comes from jansson itself, run on the same bytes, so the test does not
    // depend on the wording of the installed library.
    json_error_t expected;
    // Fills expected and also proves that jansson refuses the input. With flags of 0 it rejects a
    // top-level string, text after the first value and an escaped NUL, so LoadFromJson must not
    // parse more leniently.
    ASSERT_EQ(json_loadb(sJson.data(), sJson.size(), 0, &expected), nullptr) << sJson;
    const SErrorEvent error = LoadFailure(sJson);
    EXPECT_EQ(error.nType, ERROR_JSON);
    EXPECT_EQ(std::string(error.szMessage), std::string("Meta data is corrupted - ") + expected.text);
    EXPECT_STREQ(error.szDetail, kUrl);
  }
}

TEST(LoadFromJson, IntegersAreTruncatedToTheirFieldsAndHexIsDecoded) {
  // The values overflow their fields on purpose, and the low bits must survive: 2^32 + 1 becomes 1
  // in 32 bits, and in 16 bits 65636 becomes 100, 0x12345 becomes 0x2345, -2 becomes 0xFFFE and
  // 65537 becomes 1. The text behind the 64th digit of sha256 is ignored, since 32 bytes are
  // complete by then.
  CFileHashList list;
  Load(list, Array({Element("Json/Values/a.dds",
                            {{"crc32", "4294967297"},            // 2^32 + 1
                             {"compression_method", "65636"},    // 0x10064
                             {"compressed_size", "9223372036854763520"},  // 2^63 - 3 * 4096
                             {"uncompressed_size", "1099511627776"},
                             {"last_mod_file_time", "74565"},    // 0x12345
                             {"last_mod_file_date", "-2"},
                             {"encryption", "65537"},
                             {"sha256", "\"" + kSha256Hex + "trailing text\""}})}));
  ASSERT_EQ(list.Size(), 1u);
  const SFileHashEntry& r = list[0].record;
  EXPECT_EQ(r.crc32, 1u);
  EXPECT_EQ(r.compression_method, 100u);
  // 2^63 - 12288 must arrive unchanged; one more stored byte would be refused as too large for any
  // file.
  EXPECT_EQ(r.compressed_size, 0x7FFFFFFFFFFFD000ull);
  // 2^40 does not fit 32 bits, so this fails if the size passes through a narrower type.
  EXPECT_EQ(r.uncompressed_size, 1ull << 40);
  EXPECT_EQ(r.last_mod_file_time, 0x2345u);
  EXPECT_EQ(r.last_mod_file_date, 0xFFFEu);
  EXPECT_EQ(r.encryption, 1u);
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.loose_file, 0u);
  const uint8_t expectedSha[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                   0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                   0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(0, memcmp(r.sha256, expectedSha, 32)) << "upper and lower case digits";
  for (int i = 0; i < 128; ++i) ASSERT_EQ(r.signature[i], i);
  // Left uninitialised, so the encoder has to write the padding bytes checked below itself.
  uint8_t bytes[200];
  ASSERT_TRUE(EncodeFileHashEntry(r, bytes, bytes + 200));
  for (size_t at : {42, 43, 44, 45, 46, 47, 198, 199}) EXPECT_EQ(bytes[at], 0) << "padding " << at;
  EXPECT_STREQ(list[0].key.pszPath, "Json/Values/a.dds");
}

TEST(LoadFromJson, LooseFileIsZeroWhenAbsentAndOneForAnyNonZeroInteger) {
  // 4294967296 is the telling row: its low 32 bits are all zero, so narrowing the integer before
  // testing it for zero would give 0 instead of 1.
  const struct {
    const char* pszValue;  // "" = absent
    uint16_t nExpected;
  } cases[] = {{"", 0}, {"0", 0}, {"1", 1}, {"5", 1}, {"-1", 1}, {"4294967296", 1}};
  std::vector<std::string> arrElements;
  // The index in the name keeps the paths distinct; with equal paths only the first record would
  // be kept.
  for (size_t i = 0; i < std::size(cases); ++i)
    arrElements.push_back(Element("Json/Loose/" + std::to_string(i), {{"loose_file", cases[i].pszValue}}));
  CFileHashList list;
  Load(list, Array(arrElements));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SFileHashEntry* pRecord = list.Find(MakeFileName("Json/Loose/" + std::to_string(i)));
    ASSERT_NE(pRecord, nullptr);
    EXPECT_EQ(pRecord->loose_file, cases[i].nExpected) << "loose_file " << cases[i].pszValue;
  }
  EXPECT_EQ(list.Find(MakeFileName("Json/Loose/0"))->loose_file, 0u);
}

TEST(LoadFromJson, FirstOccurrenceOfAPathWinsWhateverTheHandleOrder) {
  // Interned early first, while the document names late first, so key order and document order
  // disagree. The elements carry crc32 1 for late, 1 for early, then 2 and 3 for the repeats; both
  // repeats must be dropped, even though sorting brings equal keys together.
  const SFileName early = MakeFileName("Json/Dup/early.dds");
  const SFileName late = MakeFileName("Json/Dup/late.dds");
  CFileHashList list;
  Load(list, Array({Element("Json/Dup/late.dds", {{"crc32", "1"}}), Element("Json/Dup/early.dds"),
                    Element("Json/Dup/late.dds", {{"crc32", "2"}}),
                    Element("Json/Dup/early.dds", {{"crc32", "3"}})}));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].key, early);
  EXPECT_EQ(list[1].key, late);
  EXPECT_EQ(list.Find(late)->crc32, 1u);
  EXPECT_EQ(list.Find(early)->crc32, 1u) << "the default crc32 of the first early element";
}

TEST(LoadFromJson, ItemsInAnyOrderComeOutSortedAndFindable) {
  std::vector<std::string> arrNames;
  for (int i = 0; i < 300; ++i) arrNames.push_back("Json/Any/folder_" + std::to_string(i % 7) + "/f" + std::to_string(i));
  // A fixed seed makes a failure repeatable. The generator runs on between the two shuffles, so
  // interning order and document order differ from each other.
  std::mt19937 rng(5);
  std::vector<std::string> arrInternOrder = arrNames;
  std::shuffle(arrInternOrder.begin(), arrInternOrder.end(), rng);
  for (const std::string& s : arrInternOrder) MakeFileName(s);
  std::shuffle(arrNames.begin(), arrNames.end(), rng);
  std::vector<std::string> arrElements;
  // crc32 holds the element's position in the document, which later shows that each record stayed
  // with its own path through the sort.
  for (size_t i = 0; i < arrNames.size(); ++i)
    arrElements.push_back(Element(arrNames[i], {{"crc32", std::to_string(i)}}));

  CFileHashList list;
  Load(list, Array(arrElements));
  ASSERT_EQ(list.Size(), arrNames.size());
  // Strictly less, so this rules out equal neighbours as well as a wrong order.
  for (size_t i = 1; i < list.Size(); ++i) ASSERT_LT(list[i - 1].key, list[i].key);
  for (size_t i = 0; i < arrNames.size(); ++i) {
    const SFileHashEntry* pRecord = list.Find(MakeFileName(arrNames[i]));
    ASSERT_NE(pRecord, nullptr) << arrNames[i];
    EXPECT_EQ(pRecord->crc32, i);
  }
}

TEST(LoadFromJson, AnEmptyArrayGivesAnEmptyList) {
  CFileHashList list;
  // Load keeps its listener to itself, so this test makes its own in order to see that no event is
  // posted. Blanks around the array are accepted, whereas an entirely empty text is a parser
  // error.
  test::CRecordingListener listener;
  listener.bApproveRecoverable = false;
  const std::string sJson = "   [ ]    ";
  list.LoadFromJson(sJson.data(), sJson.size(), kUrl, listener);
  EXPECT_TRUE(list.Empty());
  EXPECT_TRUE(listener.arrEvents.empty());
}

TEST(LoadFromJson, AFailedLoadLeavesItsItemsSorted) {
  const SFileName first = MakeFileName("Json/Partial/first.dds");
  const SFileName second = MakeFileName("Json/Partial/second.dds");
  CFileHashList list;
  // The third element is no object, so the load throws after two good ones. Those two stay in the
  // list, sorted by key: a failed load is not rolled back, and a list with items is no proof of a
  // complete manifest.
  LoadFailure(Array({Element("Json/Partial/second.dds"), Element("Json/Partial/first.dds"), "0"}), &list);
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].key, first);
  EXPECT_EQ(list[1].key, second);
}

TEST(LoadFromJson, ProgressNamesTheElementCountAndTheIndexOfAnAddedElement) {
  CFileHashList list;
  // Makes element 0 a duplicate, so the first element really added has index 1.
  list.InsertUnique(MakeFileName("Json/Progress/known.dds"), {});
  test::CRecordingListener listener;
  listener.bApproveRecoverable = false;
  listener.NotifyThrottled(SStageEvent{});  // starts the listener's throttle window
  // The window must have run out before the load starts, or the event for index 1 would be held
  // back and none recorded.
  platform::SleepMilliseconds(105);
  listener.arrEvents.clear();
  const std::string sJson = Array({Element("Json/Progress/known.dds"), Element("Json/Progress/a.dds"),
                                   Element("Json/Progress/b.dds")});
  list.LoadFromJson(sJson.data(), sJson.size(), kUrl, listener);
  // Adding index 1 posts an event and opens a new window; index 2 follows within it and is held
  // back. The event's first word counts all three elements, the duplicate included.
  ASSERT_EQ(listener.arrEvents.size(), 1u) << "one event per window";
  EXPECT_EQ(listener.arrEvents[0].nEventId, STAGE_EVENT_METADATA_PARSING);
  EXPECT_EQ(listener.arrEvents[0].nWords[0], 3u);
  EXPECT_EQ(listener.arrEvents[0].nWords[1], 1u) << "the duplicate at index 0 posts nothing";
  EXPECT_EQ(list.Size(), 3u);
}

}  // namespace
}  // namespace zyr
