/*
 * Fills the shell's registry with pairs of an object name and a method name, each tied to a member
 * function of one live object. The strings are separate from the C++ identifiers, so renaming a
 * method here does not change the name it is bound under.
 */
#include "app/bindings.h"

namespace quillnet::app {

void bindObjects(shell::Registry& registry, App& /*app*/, provider::Data& data,
                 tunnel::VPNService& vpn, speedtest::SpeedTest& speedTest) {
  // Adds the name alone, which is why the app parameter stays unused.
  registry.addObject("App");

  registry.bind("Data", "Login", &data, &provider::Data::Login);
  registry.bind("Data", "SetToken", &data, &provider::Data::SetToken);
  registry.bind("Data", "Me", &data, &provider::Data::Me);
  registry.bind("Data", "Update", &data, &provider::Data::Update);
  registry.bind("Data", "GetServers", &data, &provider::Data::GetServers);
  registry.bind("Data", "GetOperators", &data, &provider::Data::GetOperators);

  registry.bind("VPNService", "Start", &vpn, &tunnel::VPNService::Start);
  registry.bind("VPNService", "Stop", &vpn, &tunnel::VPNService::Stop);
  registry.bind("VPNService", "SetOptions", &vpn, &tunnel::VPNService::SetOptions);
  registry.bind("VPNService", "ReadPing", &vpn, &tunnel::VPNService::ReadPing);
  registry.bind("VPNService", "CheckBusy", &vpn, &tunnel::VPNService::CheckBusy);
  registry.bind("VPNService", "DisableColors", &vpn, &tunnel::VPNService::DisableColors);
  registry.bind("VPNService", "WriteMessage", &vpn, &tunnel::VPNService::WriteMessage);

  // Start and Stop are also bound for VPNService; the object name keeps the two pairs apart.
  registry.bind("SpeedTest", "Start", &speedTest, &speedtest::SpeedTest::Start);
  registry.bind("SpeedTest", "Stop", &speedTest, &speedtest::SpeedTest::Stop);
}

}  // namespace quillnet::app
