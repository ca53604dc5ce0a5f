/*
 * Builds a fresh directory tree with mkdtemp and points the process environment into it; set
 * records each old value before overwriting it, and the destructor restores them in reverse order
 * and then removes the tree.
 */
#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kr7::test {

namespace {
std::filesystem::path makeBase() {
  // In the TMPDIR in force (a nested TempRoot lands inside the outer one,
  // which outlives it), else /tmp.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path; an empty TMPDIR
  // counts as unset.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kr7-root.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return pattern;
}
}  // namespace

TempRoot::TempRoot() : m_base(makeBase()) {
  for (const auto& dir : {path(), configHome(), dataHome(), tmp()}) std::filesystem::create_directories(dir);
  set("KR7DVCI_ROOT", path());
  set("HOME", home());
  set("XDG_CONFIG_HOME", configHome());
  set("XDG_DATA_HOME", dataHome());
  set("TMPDIR", tmp());
}

TempRoot::~TempRoot() {
  // Reverse order restores the earliest saved value last, so a variable set twice ends at its
  // original value.
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->value)
      ::setenv(it->name.c_str(), it->value->c_str(), 1);
    else
      ::unsetenv(it->name.c_str());
  }
  std::error_code ec;
  // Removal errors go into ec, so the destructor does not throw.
  std::filesystem::remove_all(m_base, ec);
}

void TempRoot::set(const char* name, const std::filesystem::path& value) {
  const char* old = std::getenv(name);
  m_saved.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
  ::setenv(name, value.c_str(), 1);
}

}  // namespace kr7::test
