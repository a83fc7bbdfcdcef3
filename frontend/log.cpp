#include <cstdio>

#include "frontend/frontend_internal.h"

namespace Frontend {

std::string FormatLog(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next < args.size()) {
      out += args[next++];
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

void WriteLog(const std::string& line) {
  // One write per line, so lines of the display, probe and touch threads never mix.
  std::string text = "[second-display] " + line + "\n";
  fputs(text.c_str(), stderr);
}

}  // namespace Frontend
