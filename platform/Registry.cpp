/*
 * Keeps registry keys and values in text hive files. A RegistryKey holds only a hive file and a
 * backslash-joined key path (m_file, m_path), and every call looks the key up again. Reads go
 * through loadHive, which caches parsed hives per path and checks them against the file's identity
 * with fstat. Writes go through modifyHive: an exclusive flock on "<hive>.lock", a fresh load, a
 * change on a private copy, then an fsync'd temporary file renamed over the hive. Every public
 * method runs inside guarded, which turns exceptions into statuses; failure text goes to a
 * thread-local string read by registryErrorText.
 */
#include "platform/Registry.h"

#include "platform/Paths.h"
#include "platform/RegistryHive.h"
#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include "platform/UniqueFd.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>

namespace kr7::platform {

namespace fs = std::filesystem;

namespace {

// guarded clears this at the start of each call, so registryErrorText reports only this thread's
// latest failure.
thread_local std::string t_error;

// Records the text and passes the status through, so call sites can return fail(...) directly.
RegStatus fail(RegStatus status, std::string text) {
  t_error = std::move(text);
  return status;
}

// Only permission errors map to AccessDenied; any other errno, ENOSPC included, is IoError.
RegStatus statusFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return RegStatus::AccessDenied;
    default:
      return RegStatus::IoError;
  }
}

RegStatus failErrno(const fs::path& file, const char* what, int err) {
  return fail(statusFromErrno(err), file.string() + ": " + what + ": " + systemErrorText(err));
}

int retryFlock(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// A parsed hive, with the file it came from kept open: a hive file is never
// changed in place (writers rename a new file over it), so while we hold the
// descriptor its inode cannot be reused, and the same inode at the path means
// the same content. Size and modification time catch hand edits in place.
struct CachedHive {
  // Keeps the inode alive so its number cannot be reused while the entry exists.
  UniqueFd fd;
  struct stat st {};
  // Shared with readers, so a hive handed out stays valid after its entry is evicted or replaced.
  std::shared_ptr<const RegistryHive> hive;
};

// Guards g_cache only; reading and parsing run outside it.
std::mutex g_cacheMutex;
std::map<fs::path, CachedHive> g_cache;

// Device, inode, size and nanosecond mtime must all match; any difference forces a reparse.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

RegStatus readAll(int fd, const fs::path& file, std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno(file, "fstat", errno);
  // Checked both before and during reading, because the file may grow between fstat and read.
  if (static_cast<uint64_t>(st.st_size) > kRegMaxHiveSize)
    return fail(RegStatus::BadHive, file.string() + ": hive larger than the maximum");
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(file, "read", errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kRegMaxHiveSize)
      return fail(RegStatus::BadHive, file.string() + ": hive larger than the maximum");
  }
  return RegStatus::Ok;
}

RegStatus parseText(const fs::path& file, std::string_view text, RegistryHive& hive) {
  size_t line = 0;
  std::string error;
  if (!hive.parse(text, line, error))
    return fail(RegStatus::BadHive, file.string() + ":" + std::to_string(line) + ": " + error);
  return RegStatus::Ok;
}

const std::shared_ptr<const RegistryHive>& emptyHive() {
  // A missing hive parses as this one shared empty hive; const, so no caller can change it.
  static const std::shared_ptr<const RegistryHive> empty = std::make_shared<RegistryHive>();
  return empty;
}

// The current content of a hive file (shared, read-only).
RegStatus loadHive(const fs::path& file, std::shared_ptr<const RegistryHive>& out) {
  // O_CLOEXEC keeps cached descriptors out of spawned programs.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file or missing parent folder reads as an empty hive, not an error, so lookups
    // then report NotFound.
    if (errno == ENOENT || errno == ENOTDIR) {
      out = emptyHive();
      return RegStatus::Ok;
    }
    return failErrno(file, "open", errno);
  }
  struct stat st {};
  // fstat on the open descriptor, not the path, ties the identity to the file actually read even
  // if a writer renames a new one in meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failErrno(file, "fstat", errno);
  {
    // Held only for the lookup: two threads that miss together both parse, and the later insert
    // wins.
    std::lock_guard lock(g_cacheMutex);
    auto it = g_cache.find(file);
    if (it != g_cache.end() && sameFile(it->second.st, st)) {
      out = it->second.hive;
      return RegStatus::Ok;
    }
  }
  std::string text;
  if (RegStatus s = readAll(fd.get(), file, text); s != RegStatus::Ok) return s;
  auto hive = std::make_shared<RegistryHive>();
  if (RegStatus s = parseText(file, text, *hive); s != RegStatus::Ok) return s;
  out = hive;
  std::lock_guard lock(g_cacheMutex);
  // A process uses few hives; tests use many short-lived ones. Keep a few.
  constexpr size_t kMaxCached = 8;
  // Eviction drops the smallest path in map order, not the least recently used; a stale entry for
  // the same path is replaced without evicting anything.
  if (g_cache.size() >= kMaxCached && g_cache.find(file) == g_cache.end()) g_cache.erase(g_cache.begin());
  CachedHive& entry = g_cache[file];
  // Assigning over an existing entry closes its old descriptor.
  entry.fd = std::move(fd);
  entry.st = st;
  entry.hive = std::move(hive);
  return RegStatus::Ok;
}

// Decides permissions: the user hive gets a 0700 folder and 0600 files, any other hive 0755 and
// 0644.
bool isUserHive(const fs::path& file) { return file == userHivePath(); }

RegStatus writeFileAtomically(const fs::path& file, const std::string& text, mode_t mode) {
  // The temporary sits next to the hive so rename stays on one filesystem and replaces the hive in
  // one step.
  const fs::path tmp = file.string() + ".tmp";
  // O_NOFOLLOW makes the open fail when the .tmp path is a symlink.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return failErrno(tmp, "create", errno);
  ::fchmod(fd.get(), mode);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO instead of looping forever; every failure removes the
    // temporary.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return failErrno(tmp, "write", err);
    }
    done += static_cast<size_t>(n);
  }
  // Data reaches disk before the rename makes it the hive.
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failErrno(tmp, "fsync", err);
  }
  fd.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failErrno(file, "rename", err);
  }
  return RegStatus::Ok;
}

// Runs `change` on a private copy of the hive under the hive's write lock and
// stores the result when `change` reports a modification.
RegStatus modifyHive(const fs::path& file, const std::function<RegStatus(RegistryHive&, bool&)>& change) {
  const bool user = isUserHive(file);
  // A separate lock file is needed because the hive itself is replaced by rename, and a lock on
  // its old inode would not cover the new file.
  if (int err = createDirectories(file.parent_path(), user ? 0700 : 0755))
    return failErrno(file.parent_path(), "create folder", err);
  const fs::path lockPath = file.string() + ".lock";
  UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, user ? 0600 : 0644));
  if (lockFd.get() < 0) return failErrno(lockPath, "open", errno);
  if (retryFlock(lockFd.get(), LOCK_EX) != 0) return failErrno(lockPath, "flock", errno);

  std::shared_ptr<const RegistryHive> current;
  // Loaded only after locking, so changes from other writers are seen and not lost.
  if (RegStatus s = loadHive(file, current); s != RegStatus::Ok) return s;
  RegistryHive copy;
  // The cached hive is shared and const, so the change works on a copy of its root.
  copy.root = RegistryHiveKey(current->root);
  bool changed = false;
  // A failing change, or one that reports nothing changed, returns here and leaves the file
  // untouched.
  if (RegStatus s = change(copy, changed); s != RegStatus::Ok || !changed) return s;

  mode_t mode = user ? 0600 : 0644;
  struct stat st {};
  // An existing hive keeps its permission bits.
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // lockFd closes only after the rename, so the next writer loads the new file.
  return writeFileAtomically(file, copy.serialize(), mode);
  // The lock is released when lockFd closes.
}

// Joins with backslashes; e.g. {"Software","App"} gives "Software\App", and no parts give "".
std::string joinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// Runs f and turns exceptions (allocation failure, filesystem errors) into statuses.
template <typename F>
RegStatus guarded(F&& f) noexcept {
  try {
    t_error.clear();
    return f();
  } catch (const std::bad_alloc&) {
    return fail(RegStatus::IoError, "out of memory");
  } catch (const std::exception& e) {
    return fail(RegStatus::IoError, e.what());
  } catch (...) {
    return fail(RegStatus::IoError, "unexpected error");
  }
}

RegStatus openImpl(const fs::path& file, std::string_view path, RegistryKey& out, bool create, bool* created,
                   fs::path& outFile, std::string& outPath) {
  // Existence is checked on the cached hive; the write lock is taken only when the key is missing
  // and create is set.
  std::vector<std::string> parts;
  if (splitKeyPath(path, parts) != RegStatus::Ok) return fail(RegStatus::InvalidName, "invalid key path");
  std::shared_ptr<const RegistryHive> hive;
  if (RegStatus s = loadHive(file, hive); s != RegStatus::Ok) return s;
  if (created != nullptr) *created = false;
  if (hive->findKey(parts) == nullptr) {
    if (!create) return fail(RegStatus::NotFound, "key not found");
    RegStatus s = modifyHive(file, [&](RegistryHive& h, bool& changed) {
      RegistryHiveKey* k = &h.root;
      for (const auto& part : parts) {
        bool added = false;
        // Each missing component is added, so a deep path is created in one write.
        k = &k->findOrAdd(part, &added);
        changed = changed || added;
      }
      // False when another process created the key between the check and the lock.
      if (created != nullptr) *created = changed;
      return RegStatus::Ok;
    });
    if (s != RegStatus::Ok) return s;
  }
  (void)out;
  // Set only on success, so a failed open leaves out as it was; the path is stored re-joined from
  // its parts.
  outFile = file;
  outPath = joinPath(parts);
  return RegStatus::Ok;
}

RegStatus deleteImpl(const fs::path& file, std::string_view path, bool recursive) {
  std::vector<std::string> parts;
  // No parts would mean the hive root, which cannot be deleted.
  if (splitKeyPath(path, parts) != RegStatus::Ok || parts.empty())
    return fail(RegStatus::InvalidName, "invalid key path");
  return modifyHive(file, [&](RegistryHive& h, bool& changed) {
    const std::string leaf = parts.back();
    parts.pop_back();
    RegistryHiveKey* parent = h.findKey(parts);
    RegistryHiveKey* key = parent != nullptr ? parent->find(leaf) : nullptr;
    if (key == nullptr) return fail(RegStatus::NotFound, "key not found");
    // Without recursive, only a key with no subkeys may go.
    if (!recursive && !key->subkeys.empty()) return fail(RegStatus::NotEmpty, "key has subkeys");
    parent->subkeys.erase(leaf);
    changed = true;
    return RegStatus::Ok;
  });
}

}  // namespace

const char* regStatusName(RegStatus status) noexcept {
  switch (status) {
    case RegStatus::Ok:
      return "Ok";
    case RegStatus::NotFound:
      return "NotFound";
    case RegStatus::WrongType:
      return "WrongType";
    case RegStatus::BadHive:
      return "BadHive";
    case RegStatus::IoError:
      return "IoError";
    case RegStatus::AccessDenied:
      return "AccessDenied";
    case RegStatus::InvalidName:
      return "InvalidName";
    case RegStatus::TooLarge:
      return "TooLarge";
    case RegStatus::NotEmpty:
      return "NotEmpty";
  }
  // Reached for values outside the enumeration.
  return "Unknown";
}

std::string registryErrorText() { return t_error; }

// LocalMachine picks the machine hive; any other value the user hive.
fs::path hivePath(Hive hive) { return hive == Hive::LocalMachine ? machineHivePath() : userHivePath(); }

RegStatus RegistryKey::open(Hive hive, std::string_view path, RegistryKey& out) noexcept {
  // The key being filled passes its own members, which openImpl sets only on success.
  return guarded([&] { return openImpl(hivePath(hive), path, out, false, nullptr, out.m_file, out.m_path); });
}

RegStatus RegistryKey::create(Hive hive, std::string_view path, RegistryKey& out, bool* created) noexcept {
  return guarded([&] { return openImpl(hivePath(hive), path, out, true, created, out.m_file, out.m_path); });
}

RegStatus RegistryKey::open(const fs::path& hiveFile, std::string_view path, RegistryKey& out) noexcept {
  return guarded([&] { return openImpl(hiveFile, path, out, false, nullptr, out.m_file, out.m_path); });
}

RegStatus RegistryKey::create(const fs::path& hiveFile, std::string_view path, RegistryKey& out,
                              bool* created) noexcept {
  return guarded([&] { return openImpl(hiveFile, path, out, true, created, out.m_file, out.m_path); });
}

RegStatus RegistryKey::deleteKey(Hive hive, std::string_view path, bool recursive) noexcept {
  return guarded([&] { return deleteImpl(hivePath(hive), path, recursive); });
}

RegStatus RegistryKey::deleteKey(const fs::path& hiveFile, std::string_view path, bool recursive) noexcept {
  return guarded([&] { return deleteImpl(hiveFile, path, recursive); });
}

namespace {
// An empty base gives the name alone; e.g. "" and "Run" give "Run", while "Software" and "Run"
// give "Software\Run".
std::string childPath(const std::string& base, std::string_view name) {
  std::string path = base;
  if (!path.empty()) path += '\\';
  path += name;
  return path;
}

// Reads the key's node; NotFound when it no longer exists.
template <typename F>
RegStatus withKey(const fs::path& file, const std::string& path, F&& f) {
  // An empty file means the RegistryKey was never opened. The path is resolved again each call, so
  // a key deleted after opening gives NotFound.
  if (file.empty()) return fail(RegStatus::InvalidName, "key not open");
  std::vector<std::string> parts;
  if (splitKeyPath(path, parts) != RegStatus::Ok) return fail(RegStatus::InvalidName, "invalid key path");
  std::shared_ptr<const RegistryHive> hive;
  if (RegStatus s = loadHive(file, hive); s != RegStatus::Ok) return s;
  const RegistryHiveKey* key = hive->findKey(parts);
  if (key == nullptr) return fail(RegStatus::NotFound, "key not found");
  return f(*key);
}

template <typename F>
RegStatus modifyKey(const fs::path& file, const std::string& path, F&& f) {
  if (file.empty()) return fail(RegStatus::InvalidName, "key not open");
  std::vector<std::string> parts;
  if (splitKeyPath(path, parts) != RegStatus::Ok) return fail(RegStatus::InvalidName, "invalid key path");
  return modifyHive(file, [&](RegistryHive& h, bool& changed) {
    RegistryHiveKey* key = h.findKey(parts);
    if (key == nullptr) return fail(RegStatus::NotFound, "key not found");
    return f(*key, changed);
  });
}
}  // namespace

RegStatus RegistryKey::openSubKey(std::string_view name, RegistryKey& out) const noexcept {
  return guarded([&] {
    if (!isOpen()) return fail(RegStatus::InvalidName, "key not open");
    return openImpl(m_file, childPath(m_path, name), out, false, nullptr, out.m_file, out.m_path);
  });
}

RegStatus RegistryKey::createSubKey(std::string_view name, RegistryKey& out, bool* created) const noexcept {
  return guarded([&] {
    if (!isOpen()) return fail(RegStatus::InvalidName, "key not open");
    return openImpl(m_file, childPath(m_path, name), out, true, created, out.m_file, out.m_path);
  });
}

RegStatus RegistryKey::deleteSubKey(std::string_view name, bool recursive) const noexcept {
  return guarded([&] {
    if (!isOpen()) return fail(RegStatus::InvalidName, "key not open");
    // The name is checked as a single key name before it is joined onto this key's path.
    if (!validKeyName(name)) return fail(RegStatus::InvalidName, "invalid key name");
    return deleteImpl(m_file, childPath(m_path, name), recursive);
  });
}

RegStatus RegistryKey::getValue(std::string_view name, RegValue& out) const noexcept {
  return guarded([&] {
    return withKey(m_file, m_path, [&](const RegistryHiveKey& key) {
      auto it = key.values.find(std::string(name));
      if (it == key.values.end()) return fail(RegStatus::NotFound, "value not found");
      out = it->second;
      return RegStatus::Ok;
    });
  });
}

// getValue already copied the value, so the checks below run on the copy.
RegStatus RegistryKey::getString(std::string_view name, std::string& out) const noexcept {
  RegValue v;
  RegStatus s = getValue(name, v);
  if (s != RegStatus::Ok) return s;
  if (v.type != RegType::String) return fail(RegStatus::WrongType, "value is not a string");
  return guarded([&] {
    // A string ends at its first NUL, as Windows string readers see it.
    auto end = std::find(v.data.begin(), v.data.end(), uint8_t{0});
    out.assign(v.data.begin(), end);
    return RegStatus::Ok;
  });
}

RegStatus RegistryKey::getDword(std::string_view name, uint32_t& out) const noexcept {
  RegValue v;
  RegStatus s = getValue(name, v);
  if (s != RegStatus::Ok) return s;
  // A DWORD must hold exactly 4 bytes, read in host byte order.
  if (v.type != RegType::Dword || v.data.size() != 4) return fail(RegStatus::WrongType, "value is not a DWORD");
  std::memcpy(&out, v.data.data(), 4);
  return RegStatus::Ok;
}

RegStatus RegistryKey::getBinary(std::string_view name, std::vector<uint8_t>& out) const noexcept {
  RegValue v;
  RegStatus s = getValue(name, v);
  if (s != RegStatus::Ok) return s;
  if (v.type != RegType::Binary) return fail(RegStatus::WrongType, "value is not binary");
  // Swapping hands over the local copy without copying again.
  out.swap(v.data);
  return RegStatus::Ok;
}

RegStatus RegistryKey::setValue(const RegValue& value) const noexcept {
  return guarded([&] {
    // All checks run before the write lock is taken.
    if (!validValueName(value.name)) return fail(RegStatus::InvalidName, "value name too long");
    if (value.data.size() > kRegMaxValueSize) return fail(RegStatus::TooLarge, "value data too large");
    if (value.type != RegType::String && value.type != RegType::Binary && value.type != RegType::Dword)
      return fail(RegStatus::WrongType, "unsupported value type");
    if (value.type == RegType::Dword && value.data.size() != 4)
      return fail(RegStatus::WrongType, "a DWORD has 4 bytes");
    return modifyKey(m_file, m_path, [&](RegistryHiveKey& key, bool& changed) {
      auto it = key.values.find(value.name);
      // An identical value reports no change, so the hive is not rewritten.
      if (it != key.values.end() && it->second.type == value.type && it->second.data == value.data)
        return RegStatus::Ok;
      if (it != key.values.end()) {
        // Keep the name's existing spelling, as Windows does.
        it->second.type = value.type;
        it->second.data = value.data;
      } else {
        key.values.emplace(value.name, value);
      }
      changed = true;
      return RegStatus::Ok;
    });
  });
}

RegStatus RegistryKey::setString(std::string_view name, std::string_view value) const noexcept {
  return guarded([&] {
    RegValue v;
    v.name = std::string(name);
    v.type = RegType::String;
    // The string's bytes are stored as given, without an added terminating NUL.
    v.data.assign(value.begin(), value.end());
    return setValue(v);
  });
}

RegStatus RegistryKey::setDword(std::string_view name, uint32_t value) const noexcept {
  return guarded([&] {
    RegValue v;
    v.name = std::string(name);
    v.type = RegType::Dword;
    v.data.resize(4);
    // Stored in host byte order, as getDword reads it back.
    std::memcpy(v.data.data(), &value, 4);
    return setValue(v);
  });
}

RegStatus RegistryKey::setBinary(std::string_view name, const void* data, size_t size) const noexcept {
  return guarded([&] {
    // Checked before copying so an oversized buffer is never duplicated; size 0 leaves data empty
    // and never reads through data.
    if (size > kRegMaxValueSize) return fail(RegStatus::TooLarge, "value data too large");
    RegValue v;
    v.name = std::string(name);
    v.type = RegType::Binary;
    const auto* p = static_cast<const uint8_t*>(data);
    if (size != 0) v.data.assign(p, p + size);
    return setValue(v);
  });
}

RegStatus RegistryKey::deleteValue(std::string_view name) const noexcept {
  return guarded([&] {
    return modifyKey(m_file, m_path, [&](RegistryHiveKey& key, bool& changed) {
      // A missing value gives NotFound and no write.
      if (key.values.erase(std::string(name)) == 0) return fail(RegStatus::NotFound, "value not found");
      changed = true;
      return RegStatus::Ok;
    });
  });
}

RegStatus RegistryKey::enumSubKeys(std::vector<std::string>& names) const noexcept {
  return guarded([&] {
    return withKey(m_file, m_path, [&](const RegistryHiveKey& key) {
      // Cleared only once the key is found, so on failure names keeps its previous content.
      names.clear();
      for (const auto& [n, sub] : key.subkeys) names.push_back(sub->name);
      return RegStatus::Ok;
    });
  });
}

RegStatus RegistryKey::enumValues(std::vector<RegValue>& values) const noexcept {
  return guarded([&] {
    return withKey(m_file, m_path, [&](const RegistryHiveKey& key) {
      // As in enumSubKeys, values is left as it was on failure.
      values.clear();
      for (const auto& [n, v] : key.values) values.push_back(v);
      return RegStatus::Ok;
    });
  });
}

RegStatus exportHive(const fs::path& hiveFile, std::string_view path, std::string& text) noexcept {
  return guarded([&] {
    std::vector<std::string> parts;
    if (splitKeyPath(path, parts) != RegStatus::Ok) return fail(RegStatus::InvalidName, "invalid key path");
    std::shared_ptr<const RegistryHive> hive;
    if (RegStatus s = loadHive(hiveFile, hive); s != RegStatus::Ok) return s;
    const RegistryHiveKey* key = hive->findKey(parts);
    if (key == nullptr) return fail(RegStatus::NotFound, "key not found");
    // Only the subtree at path is serialized, under its backslash-joined path.
    text = RegistryHive::serializeKey(*key, joinPath(parts));
    return RegStatus::Ok;
  });
}

}  // namespace kr7::platform
