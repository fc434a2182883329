/*
 * Reads and extends single keys of a sample record without trusting what is stored: the buffer,
 * rate and solo getters check the Value's kind and fall back to nullptr, none or false, while
 * name_or takes str() of any kind.
 */
#include "integration/sample_record.h"

#include <utility>

namespace qiro::sample_record {

AudioBufferPtr audio_data(const ValueMap& record) {
  const Value* data = record.get(kAudioData);
  return data != nullptr && data->is_audio() ? data->as_audio() : nullptr;
}

std::optional<std::int64_t> sample_rate(const ValueMap& record) {
  const Value* rate = record.get(kSampleRate);
  if (rate == nullptr || !rate->is_int()) return std::nullopt;
  return rate->as_int();
}

std::string name_or(const ValueMap& record, const std::string& fallback) {
  const Value* name = record.get(kName);
  return name != nullptr ? name->str() : fallback;
}

bool is_soloed(const ValueMap& record) {
  const Value* soloed = record.get(kSoloed);
  return soloed != nullptr && soloed->is_bool() && soloed->as_bool();
}

void append_modification(ValueMap& record, std::string note) {
  Value& notes = record[kModifications];
  // Replacing a value of another kind discards it, so a stray text under modifications becomes a
  // fresh one-note list.
  if (!notes.is_list()) notes = Value::list();
  notes.as_list().emplace_back(std::move(note));
}

}  // namespace qiro::sample_record
