#pragma once
// Machine-wide and per-user locations. Every machine-wide path lies below
// $KR7DVCI_ROOT (default "/"), so tests and portable installs can move the
// whole machine state into a folder of their own. The environment is read on
// every call, so a test may change it between calls.

#include <sys/types.h>
#include <filesystem>
#include <string>

namespace kr7::platform {

// $KR7DVCI_ROOT, or "/" when unset or empty.
std::filesystem::path machineRoot();

// Common application-data folder: <root>/var/lib.
std::filesystem::path commonAppDataDir();

// A user's application data: $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path userDataDir();

// A user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path userConfigDir();

// The user's home: $HOME, else the password database entry.
std::filesystem::path homeDir();

// Registry hive files.
std::filesystem::path machineHivePath();  // <root>/var/lib/kr7dvci/registry/machine.reg
std::filesystem::path userHivePath();     // <config>/kr7dvci/registry/user.reg

// Folder of mailslots, named events and mutexes: <root>/run/kr7dvci.
std::filesystem::path runDir();
std::filesystem::path lockDir();      // <run>/lock
std::filesystem::path mailslotDir();  // <run>/mailslot

// Temporary folder: $TMPDIR, else /tmp.
std::filesystem::path tempDir();

// Creates a folder and its missing parents with the given mode (umask
// applies). Returns 0 or an errno value.
int createDirectories(const std::filesystem::path& dir, mode_t mode = 0755);

// Path and folder of the shared object (or program) that contains the given
// address, found with dladdr; empty when unknown. Pass the address of a
// function or object of the module you ask about.
std::filesystem::path modulePathOf(const void* address);
std::filesystem::path moduleDirectoryOf(const void* address);

// Path of the running program (/proc/self/exe); empty when unknown.
std::filesystem::path programPath();

}  // namespace kr7::platform
