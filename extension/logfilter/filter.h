// The log filter adapter: plugs a Desensitizer into the process-wide logging facility
// (platform/log) so that every message is masked after it is formatted and before it is
// written.
//
// Installed once at start-up:
//   log::SetMessageFilter(std::make_unique<logfilter::Filter>(security::NewDesensitizer()));
//
// A C++ class cannot have a member function named like itself, and the facility's print
// hook is called Filter, so the class is DesensitizingFilter and Filter names it.
//
// Thread-safety: the facility calls the hooks from any thread at once; they keep no
// state between calls and use the desensitizer read-only.
#ifndef ARKVALE_EXTENSION_LOGFILTER_FILTER_H_
#define ARKVALE_EXTENSION_LOGFILTER_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "security/log/desensitizer.h"

namespace arkvale::logfilter {

class DesensitizingFilter final : public log::MessageFilter {
 public:
  // `desensitizer` may be null: every hook then passes its input through.
  explicit DesensitizingFilter(std::shared_ptr<security::Desensitizer> desensitizer)
      : Desensitizer(std::move(desensitizer)) {}

  // Print style: joins the values' texts with single blanks into one text, masks it and
  // returns it as the only value. An empty list is returned unchanged.
  std::vector<log::Value> Filter(std::vector<log::Value> values) const override;
  // Format style: the formatted, masked text ('%' and braces in it are written as they are).
  std::string FilterF(std::string_view format, fmt::format_args args) const override;
  // Structured style: for each key that is exactly a sensitive word, masks key and value
  // together and keeps the value's part; returns the masked message.
  std::string FilterS(std::string_view message, std::vector<log::Value>& keys_and_values) const override;

  const std::shared_ptr<security::Desensitizer> Desensitizer;
};

using Filter = DesensitizingFilter;

}  // namespace arkvale::logfilter

#endif  // ARKVALE_EXTENSION_LOGFILTER_FILTER_H_
