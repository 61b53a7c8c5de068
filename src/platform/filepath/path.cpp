/*
 * Normalises slash-separated paths purely as text, without consulting the file system. Clean reads
 * the input once and uses its output string as a stack of elements, and Join glues two parts with
 * a slash and leaves every oddity to Clean.
 */
#include "platform/filepath/path.h"

namespace kopa::platform::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer remove an element
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Only text past dotdot may be removed. For "a/../.." the first ".." empties out, and the
      // second is kept and moves dotdot to 2.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator before the removed element, as Go's writer index does.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out already ends in its slash while its size is 1.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : Clean(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

}  // namespace kopa::platform::filepath
