/*
 * Checks how the sample_record accessors read keys that are missing or hold another type: a null
 * buffer, a real sample rate and an int soloed flag read as absent or false, while a numeric name
 * is rendered as text.
 */
#include "integration/sample_record.h"

#include <gtest/gtest.h>

#include <optional>

namespace qiro {
namespace {

TEST(SampleRecord, AccessorsReadMissingAndMistypedKeysAsAbsent) {
  ValueMap record{{"audio_data", Value(AudioBufferPtr())}, {"sample_rate", 48000.0}, {"name", 7}, {"soloed", 1}};
  EXPECT_EQ(sample_record::audio_data(record), nullptr);
  EXPECT_EQ(sample_record::sample_rate(record), std::nullopt);
  EXPECT_EQ(sample_record::name_or(record, "id"), "7");
  EXPECT_FALSE(sample_record::is_soloed(record));
  EXPECT_EQ(sample_record::name_or(ValueMap{}, "id"), "id");

  // A value under modifications that is not a list does not block appending: both notes end up in
  // a list, in call order.
  record.set("modifications", "not a list");
  sample_record::append_modification(record, "first");
  sample_record::append_modification(record, "second");
  EXPECT_EQ(record.get("modifications")->repr(), "['first', 'second']");
}

}  // namespace
}  // namespace qiro
