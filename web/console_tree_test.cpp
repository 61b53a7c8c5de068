// The console as the program embeds it: the build's title and brand are in
// its page, and every module that a script imports is in the tree.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "kopa_console.h"

namespace kopa {
namespace {

using platform::http::FileTree;

// A missing path, a folder and an empty file all read as an empty string, so callers that need the
// file must check for that.
std::string Read(const FileTree& tree, const std::string& path) {
  const auto* entry = tree.Open(path);
  return entry && !entry->is_dir ? std::string(entry->data) : std::string();
}

// Every file below dir, by path.
void Walk(const FileTree& tree, const std::string& dir, std::set<std::string>& out) {
  for (const auto* entry : tree.ReadDir(dir)) {
    // The root is the empty string and adds no slash, so paths come out as "js/main.js", the same
    // form that Clean produces and the lookups below compare.
    std::string path = dir.empty() ? entry->name : dir + "/" + entry->name;
    if (entry->is_dir) {
      Walk(tree, path, out);
    } else {
      out.insert(path);
    }
  }
}

// "js/pages/../ui.js" -> "js/ui.js"
std::string Clean(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A ".." with nothing left to remove is dropped, so "../x.js" becomes "x.js". Empty parts and
    // "." vanish too: "js/./a//b.js" gives "js/a/b.js".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

TEST(ConsoleTree, PageCarriesTheBuildsTitleAndBrand) {
  const auto& tree = embedded::ConsoleFiles();
  std::string index = Read(tree, "index.html");
  ASSERT_FALSE(index.empty());
  // The title and brand macros must be string literals, as they are joined to their neighbours at
  // compile time.
  EXPECT_NE(index.find("<title>" KOPA_CONSOLE_TITLE_HTML "</title>"), std::string::npos) << index;
  EXPECT_NE(index.find("name=\"kopa-brand\" content=\"" KOPA_CONSOLE_BRAND_HTML "\""), std::string::npos) << index;
  // Any '@' counts as an unfilled setting, so the page, title and brand included, cannot contain
  // one for another purpose.
  EXPECT_EQ(index.find('@'), std::string::npos) << "a setting was left unfilled:\n" << index;
}

TEST(ConsoleTree, EveryImportedModuleAndLinkedFileIsEmbedded) {
  const auto& tree = embedded::ConsoleFiles();
  std::set<std::string> files;
  Walk(tree, "", files);
  // The listing of "assets/" is served as a folder listing: no index there.
  EXPECT_EQ(files.count("assets/index.html"), 0u);
  for (const char* needed : {"index.html", "style.css", "favicon.svg", "assets/logo.svg", "js/main.js"}) {
    EXPECT_EQ(files.count(needed), 1u) << needed;
  }
  // Matches only relative paths in single quotes after "from". Double quotes, imports without
  // "from" and import() calls are not checked.
  std::regex import(R"(from\s+'(\.[^']+)')");
  int imports = 0;
  for (const auto& file : files) {
    if (!file.ends_with(".js")) continue;
    std::string text = Read(tree, file);
    std::string dir = file.substr(0, file.rfind('/'));
    for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it) {
      // An import is relative to the folder of the script that names it, so the joined path is
      // cleaned before the lookup.
      std::string target = Clean(dir + "/" + (*it)[1].str());
      EXPECT_EQ(files.count(target), 1u) << file << " imports " << (*it)[1] << ", which is not embedded";
      ++imports;
    }
  }
  // Guards the loop itself: if the pattern stopped matching the scripts' style, the test would
  // otherwise pass without checking a single import.
  EXPECT_GT(imports, 20);
}

}  // namespace
}  // namespace kopa
