#pragma once
// The simulated VCI's settings: values by form and key, as its web forms
// read and write them, with a VCI's plausible defaults. Optionally backed by
// a file ("FORM.key=value" lines, values URL-encoded), rewritten after every
// write so a restarted simulator keeps what a test set. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kr7::vcisim {

struct FormStoreIdentity {
  std::string serial = "1234567";
  std::string firmware = "3.5.8";  // VersionSystem
};

class CFormStore {
 public:
  explicit CFormStore(FormStoreIdentity identity = {});

  // Reads the file when it exists and keeps writing to it; false when it
  // exists but cannot be read, or cannot be created.
  bool attachFile(const std::string& path, std::string& error);

  bool knowsForm(const std::string& form) const;
  std::optional<std::string> get(const std::string& form, const std::string& key) const;
  // False for a form the VCI does not have.
  bool set(const std::string& form, const std::string& key, const std::string& value);
  void resetToDefaults();

 private:
  void fillDefaults();
  void saveLocked() const;

  FormStoreIdentity m_identity;
  mutable std::mutex m_mutex;
  std::map<std::string, std::map<std::string, std::string>> m_values;
  std::string m_file;
};

}  // namespace kr7::vcisim
