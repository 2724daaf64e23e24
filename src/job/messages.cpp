/*
 * Fills a message's `%s` places with arguments, in order, for either kind of argument list; a `%s`
 * past the last argument, and any other `%`, is copied unchanged.
 */
#include "job/messages.hpp"

namespace niblo {

namespace {

template <typename Args>
std::string fill_in(const message& m, const Args& args) {
  std::string text;
  const std::string_view format = m.text;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Extra arguments are never used: "%s" with {"x","y"} gives "x".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != args.end()) {
      text.append(*next++);
      ++i;
    } else {
      text.push_back(format[i]);
    }
  }
  return text;
}

}  // namespace

std::string fill(const message& m, std::initializer_list<std::string_view> args) {
  return fill_in(m, args);
}

std::string fill(const message& m, const std::vector<std::string>& args) {
  return fill_in(m, args);
}

}  // namespace niblo
