/*
 * Starts the Python WARP simulator with its CA directory inside a fresh temporary folder, then
 * copies the API port, admin address and CA file from the values it printed at startup. admin and
 * state pass that stored address to the shared process wrapper.
 */
#include "tools/warp_sim/warp_sim_process.h"

namespace quillnet::tools {

Result<std::unique_ptr<WarpSimProcess>> WarpSimProcess::start(const Options& options) {
  auto folder = SimFolder::create("warp_sim");
  if (!folder) return folder.error();
  std::vector<std::string> args = {
      "/usr/bin/python3",  std::string(QN_SOURCE_DIR) + "/tools/warp_sim/warp_sim.py",
      "--api-host",        options.apiHost,
      "--ca-dir",          folder->path() + "/ca",
      "--exit-with-parent"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  auto process = SimProcess::start("warp sim", std::move(args));
  if (!process) return process.error();
  // Folder and process move in together; process_ is declared last and so destroyed first, which
  // ends the simulator before its folder is removed.
  std::unique_ptr<WarpSimProcess> sim(new WarpSimProcess(std::move(*folder), std::move(*process)));
  sim->apiPort_ = static_cast<uint16_t>(std::stoi(sim->process_.value("api")));
  sim->adminBase_ = sim->process_.value("admin");
  sim->caFile_ = sim->process_.value("ca");
  return sim;
}

Status WarpSimProcess::admin(std::string_view action, const nlohmann::json& body) {
  return process_.admin(adminBase_, action, body);
}

Result<nlohmann::json> WarpSimProcess::state() { return process_.state(adminBase_); }

}  // namespace quillnet::tools
