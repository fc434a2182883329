/*
 * Pins the export defaults: the settings of a new export, the sample rate proposed from the
 * sources' rates (given as a list or read from stored sample records), the step that turns
 * requested export names into trimmed, unique, non-empty names or a titled error, and the progress
 * percentage and label shown per source.
 */
#include "core/export_settings.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(ExportSettings, DefaultsOfANewExport) {
  const ExportSettings settings;
  EXPECT_EQ(settings.filename, "untitled.qiro");
  EXPECT_EQ(settings.order, 3);
  EXPECT_TRUE(settings.normalize);
  EXPECT_FALSE(settings.distance_gain);
  EXPECT_EQ(settings.length_handling, "pad");
}

TEST(ExportSettings, DefaultSampleRateFollowsTheFastestSource) {
  struct Case {
    std::vector<std::optional<std::int64_t>> rates;
    int expected;
  };
  // Rates up to 44100, unknown rates and an empty list give 44100; 48000 stays 48000; here a
  // fastest rate above 48000, 88200 or 192000, gives 96000.
  const Case cases[] = {{{}, 44100},
                        {{22050}, 44100},
                        {{44100}, 44100},
                        {{48000}, 48000},
                        {{44100, 48000, 22050}, 48000},
                        {{88200}, 96000},
                        {{192000}, 96000},
                        {{std::nullopt}, 44100},
                        {{std::nullopt, 32000}, 44100}};
  for (const auto& c : cases) {
    const ExportSampleRateChoice choice = default_export_sample_rate(c.rates);
    EXPECT_EQ(choice.sample_rate, c.expected) << c.rates.size();
    // source_max_rate is present for every non-empty list here, even one holding only an unknown
    // rate.
    EXPECT_EQ(choice.source_max_rate.has_value(), !c.rates.empty());
  }
}

TEST(ExportSettings, DefaultSampleRateReadsTheStoredRecords) {
  OrderedMap<std::string, ValueMap> samples;
  samples.set("a", ValueMap{{"sample_rate", Value(48000)}});
  samples.set("b", ValueMap{{"name", Value("no rate")}});
  samples.set("c", ValueMap{{"sample_rate", Value(88200)}});
  // Record b has no sample_rate and is skipped; the fastest stored rate, 88200, is reported as is,
  // while the proposal rounds up to 96000.
  const ExportSampleRateChoice choice = default_export_sample_rate(samples);
  EXPECT_EQ(choice.sample_rate, 96000);
  EXPECT_EQ(choice.source_max_rate, 88200);
  EXPECT_EQ(default_export_sample_rate(OrderedMap<std::string, ValueMap>{}).sample_rate, 44100);
}

TEST(ExportSettings, ExportNamesAreTrimmedAndMustBeUniqueAndNonEmpty) {
  // Pairs of source name and requested name; spaces and tabs are trimmed, and Birds next to birds
  // passes, so names that differ only in case count as distinct.
  const ExportNames ok = resolve_export_names({{"Birds", "  Birds\t"}, {"birds", "birds"}, {"Rain", "Rain 2"}});
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.names, (std::vector<std::string>{"Birds", "birds", "Rain 2"}));

  const ExportNames empty = resolve_export_names({{"Birds", "Birds"}, {" Wind ", "   "}});
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->title, "Invalid Export Name");
  // The message quotes the source's name untouched, spaces included, and on error no names are
  // returned.
  EXPECT_EQ(empty.error->message, "Export name for ' Wind ' cannot be empty.");
  EXPECT_TRUE(empty.names.empty());

  // " Birds" trims to "Birds", so the clash is found only after trimming.
  const ExportNames duplicate = resolve_export_names({{"Birds", "Birds"}, {"Birds copy", " Birds"}});
  ASSERT_TRUE(duplicate.error);
  EXPECT_EQ(duplicate.error->title, "Duplicate Export Names");
  EXPECT_EQ(duplicate.error->message,
            "Export name 'Birds' is used by multiple sources. Each source must have a unique export name.");
}

TEST(ExportSettings, SourceProgress) {
  EXPECT_EQ(export_source_progress(0, 1), 30);
  const int four[] = {30, 46, 62, 78};
  // With four sources each source adds 16 points: 30 + 16 × index.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(export_source_progress(i, 4), four[i]);
  // The index is zero-based, so index 1 of 4 is shown as 2/4.
  EXPECT_EQ(export_source_progress_text("Resampling", "Birds", 1, 4), "Resampling: Birds (2/4)");
}

}  // namespace
}  // namespace qiro
