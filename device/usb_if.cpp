/*
 * Searches the listed interfaces for the adapter and keeps its path, from which the pipe paths are
 * built, so a successful FindDevice must come before OpenPipe.
 */
#include "device/usb_if.h"

#include <cstring>

CUsbIF::CUsbIF(IDeviceBackend& backend) : m_backend(backend) {}

void CUsbIF::SetGuid(GUID guid) { m_Guid = guid; }

BOOL CUsbIF::FindDevice() {
  if (!m_backend.ListInterfaces(m_Guid, m_paths)) return FALSE;
  BOOL found = FALSE;
  const std::size_t count = m_paths.size() < kMaxInterfaces ? m_paths.size() : kMaxInterfaces;
  for (std::size_t i = 0; i < count; ++i) {
    // Without a match the last path examined stays here, so only a TRUE result makes it usable.
    m_strDevicePath = m_paths[i];
    if (m_strDevicePath.find(NIMBREL_HARDWARE_ID) != std::string::npos) {
      found = TRUE;
      break;
    }
  }
  return found;
}

HANDLE CUsbIF::OpenPipe(const char* name) {
  std::string path = m_strDevicePath;
  path += '/';
  path += name;
  const PipeAccess access = std::strcmp(name, "PIPE00") == 0 ? PipeAccess::Read : PipeAccess::Write;
  return m_backend.OpenPipe(path, access);
}

void CUsbIF::ClosePipe(HANDLE handle) { m_backend.ClosePipe(handle); }
