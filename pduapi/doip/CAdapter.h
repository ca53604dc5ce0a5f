// Capture adapters of the DoIP trace: one CAdapter per capture device with an
// IPv4 address (its own capture thread), and the CAdapterManager that follows
// address changes (rtnetlink) and opens new adapters through the listener.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pduapi/doip/AWorkerThread.h"
#include "pduapi/doip/WinPcap.h"
#include "platform/UniqueFd.h"

namespace kr7 {

class CAdapter;

class IAdapterListener {
 public:
  virtual ~IAdapterListener() = default;
  // From the adapter's capture thread.
  virtual void packetReceived(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes) = 0;
  // From the manager's thread: open the adapter and start its capture.
  virtual void openAdapter(CAdapter& adapter) = 0;
};

class CAdapter : public AWorkerThread {
 public:
  CAdapter(WinPcap& pcap, std::string deviceName);
  ~CAdapter() override;

  const std::string& deviceName() const noexcept { return m_deviceName; }
  std::string displayText() const { return m_friendlyName + ": " + m_description; }
  const std::string& description() const noexcept { return m_description; }
  const std::array<std::uint8_t, 6>& mac() const noexcept { return m_mac; }
  std::uint16_t captureIndex() const noexcept { return m_captureIndex; }
  const std::vector<std::uint32_t>& ipv4() const noexcept { return m_ipv4; }  // network order
  bool isOpen() const noexcept { return m_handle != nullptr; }
  pcap_t* handle() const noexcept { return m_handle; }

  void describe(const std::string& description, const std::string& friendlyName, const std::array<std::uint8_t, 6>& mac,
                std::vector<std::uint32_t> ipv4, std::uint16_t captureIndex);
  // Opens the device live; empty on success, else the library's error text.
  std::string Open();
  // Applies a capture filter; empty on success, else the error text.
  std::string SetFilter(const std::string& filter);
  // Starts the capture thread that feeds the listener.
  bool startCapture(IAdapterListener& listener);
  // Ends the capture thread and closes the device.
  void Close();

 protected:
  void Execute(void* arg) override;

 private:
  WinPcap& m_pcap;
  const std::string m_deviceName;
  std::string m_description;
  std::string m_friendlyName;
  std::array<std::uint8_t, 6> m_mac{};
  std::vector<std::uint32_t> m_ipv4;
  std::uint16_t m_captureIndex = 0;
  std::atomic<pcap_t*> m_handle{nullptr};
  IAdapterListener* m_listener = nullptr;
};

class CAdapterManager : public AWorkerThread {
 public:
  CAdapterManager(WinPcap& pcap, IAdapterListener& listener);
  ~CAdapterManager() override;

  bool start();
  void stop();
  // The present adapters in capture index order (the pcapng file's interfaces).
  std::vector<std::shared_ptr<CAdapter>> presentAdapters();
  // Scans the devices now (also called on every address change).
  void rescan();

 protected:
  void Execute(void* arg) override;

 private:
  WinPcap& m_pcap;
  IAdapterListener& m_listener;
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<CAdapter>> m_adapters;
  std::map<unsigned, std::shared_ptr<CAdapter>> m_byIndex;
  platform::UniqueFd m_netlink;  // address-change notifications
};

}  // namespace kr7
