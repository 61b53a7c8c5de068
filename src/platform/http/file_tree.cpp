/*
 * Indexes files by path and answers lookups from two maps without copying file bytes. Each way of
 * building a tree adds the files first, which creates their folders, then calls Link once to build
 * the listings. After that the index is only read, so copies of a tree share it.
 */
#include "platform/http/file_tree.h"

namespace kopa::platform::http {

struct FileTree::Data {
  // Keyed by path relative to the root; "" is the root folder.
  std::map<std::string, Entry, std::less<>> entries;
  // Keyed by the parent folder; the pointers stay valid because a std::map does not move its
  // nodes.
  std::map<std::string, std::vector<const Entry*>, std::less<>> children;
  // Keeps the bytes alive for trees built from copies (or sub-trees of them).
  std::shared_ptr<const void> storage;

  // For "css/img/a.png" the loop adds "css" and "css/img", the latter named "img", and the file is
  // named "a.png".
  void AddFile(const std::string& path, std::string_view bytes) {
    std::string parent;
    size_t start = 0;
    // Create the folders on the way, then the file.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      std::string dir = path.substr(0, slash);
      if (!entries.count(dir)) entries[dir] = Entry{path.substr(start, slash - start), true, {}};
      start = slash + 1;
    }
    entries[path] = Entry{path.substr(start), false, bytes};
  }

  // Runs after the last AddFile, as later files would not be listed. Walking the map in path order
  // leaves each listing sorted by name.
  void Link() {
    entries[""] = Entry{".", true, {}};
    for (auto& [path, entry] : entries) {
      if (path.empty()) continue;
      size_t slash = path.rfind('/');
      children[slash == std::string::npos ? std::string() : path.substr(0, slash)].push_back(&entry);
    }
  }
};

FileTree::FileTree() : FileTree(FromViews({})) {}

FileTree FileTree::FromViews(const std::vector<std::pair<std::string, std::string_view>>& files) {
  auto data = std::make_shared<Data>();
  for (const auto& [path, bytes] : files) data->AddFile(path, bytes);
  data->Link();
  return FileTree(std::move(data));
}

FileTree FileTree::FromCopies(std::vector<std::pair<std::string, std::string>> files) {
  // The strings reach their final place before views of them are taken; moving them afterwards
  // could leave views dangling.
  auto storage = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(files));
  auto data = std::make_shared<Data>();
  for (const auto& [path, bytes] : *storage) data->AddFile(path, bytes);
  data->storage = storage;
  data->Link();
  return FileTree(std::move(data));
}

const FileTree::Entry* FileTree::Open(std::string_view path) const {
  if (path == ".") path = "";
  auto it = data_->entries.find(path);
  return it == data_->entries.end() ? nullptr : &it->second;
}

std::vector<const FileTree::Entry*> FileTree::ReadDir(std::string_view path) const {
  if (path == ".") path = "";
  auto it = data_->children.find(path);
  return it == data_->children.end() ? std::vector<const Entry*>{} : it->second;
}

FileTree FileTree::Sub(std::string_view dir) const {
  if (dir == "." || dir.empty()) return *this;
  const Entry* root = Open(dir);
  auto data = std::make_shared<Data>();
  // The new entries still view the parent's bytes, which must stay alive if the parent tree goes
  // first.
  data->storage = data_->storage;
  if (root != nullptr && root->is_dir) {
    // The slash keeps "css" from matching "css2/a.css".
    std::string prefix = std::string(dir) + "/";
    for (const auto& [path, entry] : data_->entries) {
      if (!entry.is_dir && path.starts_with(prefix)) data->AddFile(path.substr(prefix.size()), entry.data);
    }
  }
  data->Link();
  return FileTree(std::move(data));
}

}  // namespace kopa::platform::http
