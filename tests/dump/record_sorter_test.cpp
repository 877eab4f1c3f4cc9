// The merge's sorter: records come back in date order, those of one date in
// the order they were added, with every field and text as they were, both
// when all fit in memory and when sorted runs went to the temporary file.
#include "record_sorter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace etabul::testing {
namespace {

// Pairs what goes into the sorter with what comes out; `when` is the sort key on the way in and
// the record's own date on the way out, as Next hands back no key.
struct Added {
  uint32_t file;
  uint64_t when;
  std::string text;
  bool isError;
};

// Adds all of the input before the first Next, then drains the sorter. Fields that Added lacks get
// fixed values, so they are checked in here, and a caller compares just file, date, text and kind.
std::vector<Added> SortedBack(size_t memoryBytes, const std::vector<Added>& input, size_t* runs) {
  dump::RecordSorter sorter(memoryBytes);
  std::string error;
  for (size_t i = 0; i < input.size(); ++i) {
    dump::Record r;
    r.isError = input[i].isError;
    if (r.isError) {
      r.error.offset = i;
      r.error.date = static_cast<uint32_t>(input[i].when);
      r.error.id = 3;
      r.error.kind = 1;
      r.error.text1 = input[i].text;
      r.error.text3 = "third";
      // The length is given because the data starts with a zero byte; built from the bare literal
      // the view would be empty.
      r.error.data = std::string_view("\0\1\2", 3);
    } else {
      r.log.offset = i;
      r.log.date = static_cast<uint32_t>(input[i].when);
      r.log.id = -7;
      r.log.value = 42;
      r.log.usage = 0xFFFE;
      r.log.contextKey = 29311;
      r.log.text = input[i].text;
    }
    EXPECT_TRUE(sorter.Add(input[i].file, input[i].when, r, &error)) << error;
  }
  std::vector<Added> output;
  uint32_t file = 0;
  dump::Record r;
  while (sorter.Next(&file, &r, &error)) {
    if (r.isError) {
      EXPECT_EQ(r.error.id, 3);
      EXPECT_EQ(r.error.kind, 1);
      EXPECT_EQ(r.error.text3, "third");
      EXPECT_EQ(r.error.data, std::string_view("\0\1\2", 3));
      // The text is copied into a string of its own, since the next call of Next overwrites r.
      output.push_back({file, r.error.date, std::string(r.error.text1), true});
    } else {
      EXPECT_EQ(r.log.id, -7);
      EXPECT_EQ(r.log.value, 42u);
      EXPECT_EQ(r.log.usage, 0xFFFE);
      EXPECT_EQ(r.log.contextKey, 29311);
      output.push_back({file, r.log.date, std::string(r.log.text), false});
    }
  }
  // Next returning false ends the loop; the empty error shows that the records ran out and nothing
  // failed.
  EXPECT_TRUE(error.empty()) << error;
  *runs = sorter.runs();
  return output;
}

TEST(RecordSorterTest, DateOrderInMemoryAndThroughSpilledRuns) {
  // A fixed seed gives the same input on each run, so a failing index can be looked at again.
  std::mt19937 random(7);
  std::vector<Added> input;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t when = random() % 300;  // many records share a date
    // Braces evaluate their items from left to right, which keeps the sequence of random draws
    // defined. The number i makes each text unique, so two records of one date that changed places
    // are noticed.
    input.push_back({static_cast<uint32_t>(random() % 40), when,
                     "record " + std::to_string(i) + std::string(random() % 200, 'x'),
                     random() % 5 == 0});
  }
  std::vector<Added> expected = input;
  // Comparing by date alone in a stable sort leaves equal dates in input order, which is the order
  // asked of the sorter.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Added& a, const Added& b) { return a.when < b.when; });
  // 64 MiB holds all 5000 records; 16 KiB is far less than their texts, about 100 bytes each on
  // average; one byte is the extreme.
  for (const size_t memory : {size_t{64} << 20, size_t{16} << 10, size_t{1}}) {
    SCOPED_TRACE(memory);
    size_t runs = 0;
    const std::vector<Added> output = SortedBack(memory, input, &runs);
    ASSERT_EQ(output.size(), expected.size());
    for (size_t i = 0; i < output.size(); ++i) {
      EXPECT_EQ(output[i].when, expected[i].when) << i;
      EXPECT_EQ(output[i].text, expected[i].text) << i;
      EXPECT_EQ(output[i].file, expected[i].file) << i;
      EXPECT_EQ(output[i].isError, expected[i].isError) << i;
    }
    if (memory > (size_t{1} << 20)) {
      EXPECT_EQ(runs, 0u);
    } else {
      EXPECT_GT(runs, 1u);
    }
  }
  // With no input the first Next returns false and must leave the error empty.
  size_t runs = 0;
  EXPECT_TRUE(SortedBack(1024, {}, &runs).empty());
}

}  // namespace
}  // namespace etabul::testing
