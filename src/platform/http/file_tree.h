// A read-only tree of files: the files embedded into the program at build
// time (see cmake/KopaEmbed.cmake), or files held in memory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kopa::platform::http {

class FileTree {
 public:
  struct Entry {
    std::string name;  // the last path element; "." for the root
    bool is_dir = false;
    std::string_view data;  // a file's bytes
  };

  // An empty tree: only the root folder.
  FileTree();
  // Files by slash-separated path relative to the root ("css/site.css");
  // folders are implied. The bytes must outlive the tree (embedded data).
  static FileTree FromViews(const std::vector<std::pair<std::string, std::string_view>>& files);
  // The same, with the tree keeping its own copy of the bytes.
  static FileTree FromCopies(std::vector<std::pair<std::string, std::string>> files);

  // The entry at a clean relative path ("" or "." is the root), or null.
  const Entry* Open(std::string_view path) const;
  // A folder's entries sorted by name; empty for a file or a missing path.
  std::vector<const Entry*> ReadDir(std::string_view path) const;
  // The tree below a folder (Go's fs.Sub); empty when there is no such folder.
  FileTree Sub(std::string_view dir) const;

 private:
  struct Data;
  explicit FileTree(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace kopa::platform::http
