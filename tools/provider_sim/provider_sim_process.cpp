/*
 * Runs the provider simulator script as a child process and sends it admin requests. start()
 * creates the folder, launches the script and reads the hosts and the CA path from the values the
 * process reports; admin() and state() then use these to reach it over HTTPS.
 */
#include "tools/provider_sim/provider_sim_process.h"

namespace quillnet::tools {
namespace {

std::string afterScheme(const std::string& line, std::string_view cut) {
  std::string rest = line.substr(line.find("://") + 3);
  return rest.substr(0, rest.find(cut));
}

}  // namespace

Result<std::unique_ptr<ProviderSimProcess>> ProviderSimProcess::start(const Options& options) {
  auto folder = SimFolder::create("provider_sim");
  if (!folder) return folder.error();
  std::string script = std::string(QN_SOURCE_DIR) + "/tools/provider_sim/provider_sim.py";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   script,
                                   "--port",
                                   "0",
                                   "--ipinfo-port",
                                   "0",
                                   "--ca-dir",
                                   folder->path(),
                                   "--key-hex",
                                   options.keyHex,
                                   "--nonce-hex",
                                   options.nonceHex,
                                   "--exit-with-parent"};
  if (!options.catalogueFile.empty()) {
    args.push_back("--catalogue");
    args.push_back(options.catalogueFile);
  }
  auto process = SimProcess::start("provider sim", std::move(args));
  if (!process) return process.error();
  // The constructor is private, so make_unique cannot call it. The folder is moved only now, after
  // its path has gone into the arguments.
  std::unique_ptr<ProviderSimProcess> sim(
      new ProviderSimProcess(std::move(*folder), std::move(*process)));
  sim->providerHost_ = afterScheme(sim->process_.value("provider"), "/");
  sim->ipInfoHost_ = afterScheme(sim->process_.value("ipinfo"), "/");
  sim->caFile_ = sim->process_.pathValue("ca");
  return sim;
}

Status ProviderSimProcess::admin(std::string_view action, const nlohmann::json& body) {
  return process_.admin("https://" + providerHost_, action, body, caFile_);
}

Result<nlohmann::json> ProviderSimProcess::state() {
  return process_.state("https://" + providerHost_, caFile_);
}

}  // namespace quillnet::tools
