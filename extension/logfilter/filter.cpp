/*
 * Masks log output for the three calling styles of the logging facility. Print and format styles
 * build their whole text first and mask it in place, so a keyword in one argument also covers what
 * follows in the next. The structured style works pair by pair in the caller's vector, then masks
 * the message.
 */
#include "extension/logfilter/filter.h"

#include <utility>

#include <fmt/format.h>

namespace arkvale::logfilter {

std::vector<log::Value> DesensitizingFilter::Filter(std::vector<log::Value> values) const {
  if (Desensitizer == nullptr || values.empty()) return values;
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ' ';
    text += values[i].text;
  }
  Desensitizer->DesensitizeStringUnsafe(text);
  std::vector<log::Value> out;
  out.push_back(log::Value{std::move(text), true});
  return out;
}

std::string DesensitizingFilter::FilterF(std::string_view format, fmt::format_args args) const {
  std::string text;
  try {
    text = fmt::vformat(fmt::string_view(format.data(), format.size()), args);
  } catch (const fmt::format_error& e) {
    // Format texts are checked at compile time; a run-time one that is wrong is still logged.
    text = fmt::format("{} (bad format: {})", format, e.what());
  }
  if (Desensitizer != nullptr) Desensitizer->DesensitizeStringUnsafe(text);
  return text;
}

std::string DesensitizingFilter::FilterS(std::string_view message, std::vector<log::Value>& keys_and_values) const {
  if (Desensitizer == nullptr) return std::string(message);
  // A last key without a value fails this bound and stays as it is.
  for (std::size_t i = 0; i + 1 < keys_and_values.size(); i += 2) {
    const std::string& key = keys_and_values[i].text;
    if (!Desensitizer->Contains(key)) continue;
    std::string joined = key + keys_and_values[i + 1].text;
    Desensitizer->DesensitizeStringUnsafe(joined);
    // Masking keeps the length, so the value starts at key.size(): "passwordabc123" becomes
    // "password******", cut at 8.
    keys_and_values[i + 1] = log::Value{joined.substr(key.size()), true};
  }
  return Desensitizer->DesensitizeString(message);
}

}  // namespace arkvale::logfilter
