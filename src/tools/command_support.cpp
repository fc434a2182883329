/*
 * Shared by the subcommands: run_reporting_failures runs a command body and turns any escaping
 * exception into one line on standard error through report_failure, with single_line flattening
 * multi-line messages first.
 */
#include "tools/command_support.h"

#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>

#include "core/base/failure_reasons.h"

namespace qiro::tools {

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      // Each run of breaks becomes one blank, and leading breaks none: "\nab\r\n\ncd" gives "ab
      // cd".
      if (!in_break && !out.empty()) out.push_back(' ');
      in_break = true;
      continue;
    }
    in_break = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int report_failure(std::string_view command, std::string_view message) {
  std::cerr << "qiro " << command << ": " << single_line(message) << std::endl;
  return kExitFailure;
}

int run_reporting_failures(std::string_view command, const std::function<void()>& body) {
  return run_reporting_failures(command, body, {});
}

int run_reporting_failures(std::string_view command, const std::function<void()>& body, std::string_view context) {
  try {
    body();
    return kExitOk;
  } catch (const std::bad_alloc& e) {
    // Only memory and length failures get the context, since their reason names no file or step;
    // other exceptions report their own reason alone.
    return report_failure(command, reason::with_reason(context, reason::of_exception(e)));
  } catch (const std::length_error& e) {
    return report_failure(command, reason::with_reason(context, reason::of_exception(e)));
  } catch (const std::exception& e) {
    return report_failure(command, reason::of_exception(e));
  } catch (...) {
    // Exceptions not derived from std::exception have no reason to give.
    return report_failure(command, "unknown error");
  }
}

}  // namespace qiro::tools
