/*
 * Walks a folder tree with an explicit stack instead of recursion, and supplies the path and name
 * tests that decide what to do with the files found. A caller gets the root's resolved form from
 * canonical_root once, then hands it to inside_root for each path the walk yields. Listing errors
 * become skipped folders, not exceptions.
 */
#include "tools/tree_walk.h"

#include <algorithm>
#include <deque>
#include <system_error>

namespace vq9::tools {
namespace fs = std::filesystem;

void walk_tree(const fs::path& root,
               const std::function<void(const fs::path&, const std::vector<std::string>&)>& visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  // Depth first: a folder's subfolders are walked, in listing order, before
  // its next sibling.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> names;
    std::vector<fs::path> subdirs;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& e = *it;
      std::error_code ec2;
      if (e.is_directory(ec2)) {
        // is_directory follows links, so a linked folder lands here and is dropped from both
        // lists; entering it could loop forever.
        if (!e.is_symlink(ec2)) subdirs.push_back(e.path());
      } else {
        names.push_back(e.path().filename().string());
      }
    }
    // A failed increment makes the iterator equal to the end, so the loop stops and the error
    // shows here. The partly listed folder is dropped whole, subfolders included.
    if (ec) {
      ec.clear();
      continue;
    }
    std::sort(names.begin(), names.end());
    visit(dir, names);
    // Pushed in reverse because the stack pops from the back: with subfolders a and b, a comes off
    // first.
    for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) stack.push_back(*r);
  }
}

fs::path canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return ec ? fs::absolute(root).lexically_normal() : c;
}

bool inside_root(const fs::path& path, const fs::path& croot) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return true;
  fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  // Under /data, a target /data/x gives "x" and /etc gives "../etc". Comparing the whole first
  // component still accepts a name such as "..x".
  auto rel = target.lexically_relative(croot);
  return !rel.empty() && *rel.begin() != "..";
}

std::string name_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // For ".bashrc" the first other character is at 1, past the dot at 0, so there is no extension;
  // "a.tar.gz" gives ".gz".
  if (name.find_first_not_of('.') > dot) return "";  // only leading dots
  return name.substr(dot);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vq9::tools
