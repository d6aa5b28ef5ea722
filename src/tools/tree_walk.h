// The directory walk the folder tools share: top-down, each folder's
// entries before its subfolders, subfolders in the order the file system
// lists them, links to folders never entered, folders that cannot be listed
// skipped.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vq9::tools {

// Calls visit(folder, names) once per folder, names being the entries that
// are not folders (a link to a folder counts as a folder), sorted by code
// point. A root that is not a folder visits nothing.
void walk_tree(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::path&, const std::vector<std::string>&)>& visit);

// The canonical form of `root` (links resolved), for inside_root.
std::filesystem::path canonical_root(const std::filesystem::path& root);

// True when `path` is no symbolic link, or one whose target (all links
// resolved) lies inside `canonical_root`: the tools never read or replace
// anything through a link that leads out of the folder they were given.
bool inside_root(const std::filesystem::path& path, const std::filesystem::path& canonical_root);

// The extension of a file name as the tools compare it: from the last "."
// to the end, empty when the only dots are leading ones; not lower-cased.
std::string name_extension(const std::string& name);

std::string ascii_lower(std::string s);

// Text with & < > " ' written as character references, for HTML reports.
std::string html_escape(std::string_view text);

}  // namespace vq9::tools
