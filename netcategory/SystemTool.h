#pragma once
// The system tools the services and setup helpers drive (systemctl, nft,
// firewall-cmd, ufw, udevadm). A tool is looked up only in the system's own
// program folders, never through PATH or the working folder; an environment
// variable may name another program (tests point it at a fake) or "none",
// which makes the tool count as absent. While $KR7DVCI_ROOT is not "/" (tests,
// portable installs) a tool that would change the real machine runs only
// when its variable names it. Tools run with an argument vector, never
// through a shell.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kr7::netcategory {

struct SystemTool {
  std::string_view name;     // program name, e.g. "nft"
  std::string_view envVar;   // e.g. "KR7DVCI_NFT"
  bool followsRoot = false;  // acts below $KR7DVCI_ROOT when given --root
};

inline constexpr SystemTool kSystemctl{"systemctl", "KR7DVCI_SYSTEMCTL", true};
inline constexpr SystemTool kNft{"nft", "KR7DVCI_NFT"};
inline constexpr SystemTool kFirewallCmd{"firewall-cmd", "KR7DVCI_FIREWALL_CMD"};
inline constexpr SystemTool kUfw{"ufw", "KR7DVCI_UFW"};
inline constexpr SystemTool kUdevadm{"udevadm", "KR7DVCI_UDEVADM"};

// Where the tool is; empty when absent, switched off or the variable names a
// relative path.
std::filesystem::path findTool(const SystemTool& tool);

// The result of one run: the exit code (-1 when it could not start or ended
// by a signal) and what it wrote to stdout and stderr.
struct ToolResult {
  int exitCode = -1;
  std::string output;
  bool ok() const { return exitCode == 0; }
  // The output without its closing newlines and spaces (for messages and
  // one-word answers).
  std::string trimmedOutput() const;
};

// Runs the tool with the given arguments and waits for it (at most
// timeoutMs; it is killed after that). An absent tool gives exitCode -1 and
// the output "<name>: not found".
ToolResult runTool(const SystemTool& tool, const std::vector<std::string>& args, int timeoutMs = 60000);

// Same for a program given by path.
ToolResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      int timeoutMs = 60000);

}  // namespace kr7::netcategory
