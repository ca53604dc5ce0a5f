#pragma once
// RAII owner of a dlopen handle.
//
// A path with "/" must be absolute: a relative one is refused, so nothing is
// ever loaded from the current directory by accident. A bare file name goes
// through the system's library search (LD_LIBRARY_PATH, the cache, the
// default folders), which never includes the current directory.

#include <filesystem>
#include <string>

namespace kr7::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() noexcept = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads the library (RTLD_NOW | RTLD_LOCAL). On failure returns false and
  // errorText() tells why (dlerror's text, or the refusal).
  bool open(const std::filesystem::path& path) noexcept;
  // Loads `fileName` from the folder of the module that contains `address`
  // (see Paths.h modulePathOf), e.g. a helper library beside our own.
  bool openBeside(const void* address, const std::string& fileName) noexcept;
  void close() noexcept;

  bool isOpen() const noexcept { return m_handle != nullptr; }
  const std::string& errorText() const noexcept { return m_error; }
  const std::filesystem::path& path() const noexcept { return m_path; }

  // Address of a symbol, or nullptr (errorText() then tells why).
  void* symbol(const char* name) noexcept;

  // Typed form: lib.function<int (*)(int)>("name").
  template <typename F>
  F function(const char* name) noexcept {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* m_handle = nullptr;
  std::filesystem::path m_path;
  std::string m_error;
};

}  // namespace kr7::platform
