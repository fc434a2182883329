// A project file as a load reads it. A project that loads is saved and
// loaded again: the second save must equal the first (nothing drifts or is
// lost across save and reload).

#include <string>

#include "core/base/json.h"
#include "core/project.h"
#include "fuzz_support.h"

namespace {

std::string saved_form(const qiro::QIROProject& project) {
  return qiro::json_dumps(project.to_dict(), qiro::JsonLayout::Indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro;
  qiro::fuzz::run_refusals_allowed([&] {
    QIROProject loaded;
    loaded.from_dict(json_loads(qiro::fuzz::as_text(data, size)));
    const std::string saved = saved_form(loaded);
    QIROProject reloaded;
    try {
      reloaded.from_dict(json_loads(saved));
    } catch (const std::exception&) {
      qiro::fuzz::finding("a saved project does not load");
    }
    qiro::fuzz::check(saved_form(reloaded) == saved, "saving a reloaded project changes the file");
  });
  return 0;
}
