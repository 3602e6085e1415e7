// One simulated adapter: its device directory with the two FIFOs, and its answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/adapter_ids.h"
#include "tools/common/driver_namespace.h"
#include "tools/sim/sim_command.h"

// The hardware-id text that makes a device directory a Nimbrel adapter's.
inline constexpr const char* kSimHardwareId = kAdapterHardwareId;

class CSimAdapter {
 public:
  // A foreign adapter is an interface of the class that is not a Nimbrel: its directory name
  // carries another hardware id, and it sorts before every Nimbrel of the same instance.
  CSimAdapter(std::string instance, bool foreign, SimAdapterState state);
  ~CSimAdapter() { Unplug(); }
  CSimAdapter(const CSimAdapter&) = delete;
  CSimAdapter& operator=(const CSimAdapter&) = delete;

  const std::string& Instance() const { return m_instance; }
  bool Foreign() const { return m_foreign; }
  std::string DirName() const;
  bool Plugged() const { return m_dir.Published(); }
  unsigned long Requests() const { return m_requests; }
  SimAdapterState& State() { return m_state; }

  // Builds the device directory in `classDir` under a '.' name, opens both FIFOs read-write so
  // that no open on either side blocks and neither ever sees a lone peer, then renames it into
  // view: a monitor never finds a half-built interface.
  bool Plug(const std::string& classDir, std::string& error);
  // Takes the directory out of view first, then closes and removes: a monitor holding the pipes
  // then gets EPIPE on writing and end of file on reading.
  void Unplug();

  // Brings PIPE01 of a plugged adapter in line with the state's PIPE01 fault.
  bool ApplyPipe01(std::string& error);

  // The descriptor to wait on for requests; -1 when none can arrive.
  int RequestFd() const { return m_dir.Pipe01().Get(); }

  // Reads whatever has arrived on PIPE01 and answers each complete 64-byte request (requests
  // may come in pieces). `onRequest` hears what each request got: "report", "short N",
  // "split N", "extra N", "stall" or "dropped" (PIPE00 full: nobody has read the earlier
  // reports).
  void Serve(const std::function<void(const std::string& answer)>& onRequest);

 private:
  bool ApplyPipe01At(const std::string& dir, std::string& error);
  std::string Answer();
  bool WriteReport(const unsigned char* data, std::size_t size);

  std::string m_instance;
  bool m_foreign;
  SimAdapterState m_state;
  CDeviceDir m_dir;
  std::vector<unsigned char> m_pending;  // the part of a request read so far
  std::vector<unsigned char> m_tail;     // the rest of a split report, owed to the next answer
  unsigned long m_requests = 0;
};
