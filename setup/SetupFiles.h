#pragma once
// Files the setup helpers write into the system's configuration folders,
// always below the machine root: written whole (temporary file, then
// rename) so a reader never sees half a file.

#include <filesystem>
#include <string>

namespace kr7::setup {

// <root>/<relative>
std::filesystem::path rootPath(const std::filesystem::path& relative);

// Creates missing folders (0755) and writes the file with mode 0644.
// Returns an empty string or the reason it failed.
std::string writeSystemFile(const std::filesystem::path& path, const std::string& text);

// Removes the file; one that is not there is fine. Returns an empty string or the reason.
std::string removeSystemFile(const std::filesystem::path& path);

// Whole contents, or nothing when unreadable.
bool readWholeFile(const std::filesystem::path& path, std::string& text);

}  // namespace kr7::setup
