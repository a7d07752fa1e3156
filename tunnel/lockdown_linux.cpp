#include <nftables/libnftables.h>

#include "tunnel/lockdown.h"

namespace quillnet::tunnel {
namespace {

// The block as an nftables table owned by this context's netlink socket: the kernel removes it
// when the socket closes, which the end of the process does in every way, kill -9 included.
class NftLockdown final : public Lockdown {
 public:
  NftLockdown() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~NftLockdown() override {
    if (!ctx_) return;
    // Closing the socket would drop the table too; deleting it first says so plainly.
    (void)run("delete table inet quillnet-lockdown\n");
    nft_ctx_free(ctx_);
  }
  NftLockdown(const NftLockdown&) = delete;
  NftLockdown& operator=(const NftLockdown&) = delete;

  Status begin(const LockdownPlan& plan) { return run(lockdownRuleset(plan, true)); }
  Status apply(const LockdownPlan& plan) override { return run(lockdownRuleset(plan, false)); }

 private:
  // Runs the commands as one transaction; the error is nftables' first line.
  Status run(const std::string& commands) {
    if (!ctx_) return Error("lockdown: no nftables context");
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return {};
    std::string error = nft_ctx_get_error_buffer(ctx_);
    error = error.substr(0, error.find('\n'));
    return Error("lockdown: " + (error.empty() ? std::string("refused") : error));
  }

  nft_ctx* ctx_;
};

}  // namespace

Result<std::unique_ptr<Lockdown>> beginLockdown(const LockdownPlan& plan) {
  auto lockdown = std::make_unique<NftLockdown>();
  if (Status begun = lockdown->begin(plan); !begun.ok()) return begun.error();
  return std::unique_ptr<Lockdown>(std::move(lockdown));
}

}  // namespace quillnet::tunnel
