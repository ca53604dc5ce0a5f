/*
 * Wraps dlopen, dlsym and dlclose for one library handle that the object owns and closes on
 * destruction or reassignment. open and openBeside refuse doubtful paths before calling dlopen,
 * and each failure leaves its reason in m_error for errorText(); close clears the path but keeps
 * the last error text.
 */
#include "platform/DynamicLibrary.h"

#include "platform/Paths.h"

#include <dlfcn.h>

namespace kr7::platform {

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(other.m_handle), m_path(std::move(other.m_path)), m_error(std::move(other.m_error)) {
  // Nulling the source's handle keeps its destructor from calling dlclose on the library now owned
  // here.
  other.m_handle = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The current library is released first; the self check above keeps a self-move from closing
    // the handle it would then take over.
    close();
    m_handle = other.m_handle;
    m_path = std::move(other.m_path);
    m_error = std::move(other.m_error);
    other.m_handle = nullptr;
  }
  return *this;
}

bool DynamicLibrary::open(const std::filesystem::path& path) noexcept {
  try {
    close();
    m_error.clear();
    const std::string text = path.string();
    if (text.empty()) {
      m_error = "empty library path";
      return false;
    }
    // A bare name like "libz.so" goes to dlopen's own search; "lib/libz.so" is refused,
    // "/usr/lib/libz.so" is accepted.
    if (text.find('/') != std::string::npos && !path.is_absolute()) {
      m_error = "relative library path refused: " + text;
      return false;
    }
    ::dlerror();
    // dlerror was just called to clear any older message, so the text read on failure belongs to
    // this dlopen.
    m_handle = ::dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
      const char* err = ::dlerror();
      m_error = err != nullptr ? err : "dlopen failed: " + text;
      return false;
    }
    m_path = path;
    return true;
  } catch (...) {
    m_error = "out of memory";
    return false;
  }
}

bool DynamicLibrary::openBeside(const void* address, const std::string& fileName) noexcept {
  try {
    const auto dir = moduleDirectoryOf(address);
    if (dir.empty() || !dir.is_absolute()) {
      close();
      m_error = "folder of the calling module unknown";
      return false;
    }
    if (fileName.empty() || fileName.find('/') != std::string::npos) {
      close();
      m_error = "bad library file name: " + fileName;
      return false;
    }
    return open(dir / fileName);
  } catch (...) {
    m_error = "out of memory";
    return false;
  }
}

void DynamicLibrary::close() noexcept {
  if (m_handle != nullptr) {
    ::dlclose(m_handle);
    m_handle = nullptr;
  }
  m_path.clear();
}

void* DynamicLibrary::symbol(const char* name) noexcept {
  if (m_handle == nullptr || name == nullptr) {
    m_error = "library not loaded";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(m_handle, name);
  if (address == nullptr) {
    const char* err = ::dlerror();
    try {
      // dlsym can succeed with a null value; then dlerror returns null and this message tells that
      // case apart.
      m_error = err != nullptr ? err : std::string("symbol is null: ") + name;
    } catch (...) {
    }
  }
  return address;
}

}  // namespace kr7::platform
