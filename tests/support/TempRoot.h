#pragma once
// A temporary machine root for one test: creates a fresh folder, points
// KR7DVCI_ROOT, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR into it,
// and on destruction restores the previous values and removes the folder.
//
//   kr7::test::TempRoot root;           // in the test or the fixture
//   root.path() / "var/lib/..."

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kr7::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The temporary folder itself (parent of everything below).
  const std::filesystem::path& base() const { return m_base; }
  // $KR7DVCI_ROOT: <base>/root
  std::filesystem::path path() const { return m_base / "root"; }
  // $HOME: <base>/home
  std::filesystem::path home() const { return m_base / "home"; }
  // $XDG_CONFIG_HOME: <base>/home/.config
  std::filesystem::path configHome() const { return home() / ".config"; }
  // $XDG_DATA_HOME: <base>/home/.local/share
  std::filesystem::path dataHome() const { return home() / ".local/share"; }
  // $TMPDIR: <base>/tmp
  std::filesystem::path tmp() const { return m_base / "tmp"; }

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  void set(const char* name, const std::filesystem::path& value);

  std::filesystem::path m_base;
  std::vector<Saved> m_saved;
};

}  // namespace kr7::test
