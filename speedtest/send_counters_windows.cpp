// TCP_INFO_v0 and SIO_TCP_INFO are declared for Windows 10 version 1703 and later; the program
// asks at run time and falls back where the system does not answer.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include "speedtest/send_counters.h"

namespace quillnet::speedtest {

// SIO_TCP_INFO rather than the extended statistics (GetPerTcpConnectionEStats, whose
// ThruBytesAcked is the exact count even when segments are resent): those must be switched on per
// connection with SetPerTcpConnectionEStats, which only an elevated process may call, and are
// looked up by address and port. TCP_INFO asks the socket itself, for any user.
SendCounters sendCounters(curl_socket_t socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
               nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return {};
  }
  return AckedBytes{acknowledgedFromTcpInfo(info.BytesOut, info.BytesRetrans, info.BytesInFlight)};
}

int closeSocket(curl_socket_t socket) { return closesocket(socket); }

}  // namespace quillnet::speedtest
