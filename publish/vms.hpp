#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "publish/control.hpp"
#include "publish/workers.hpp"
#include "readings/libvirt/libvirt.hpp"

namespace ombrin::publish {

// The family of virtual machines.
const Family& vm_family();

// The virtual machines through one libvirt session: their members for the two-minute cycle, and
// between cycles each change libvirt's lifecycle events tell, published at once (a state, a VM
// announced or withdrawn, a rename as both) through the ledger that the cycle shares. A library
// that cannot be loaded and a connection that fails or ends are said once for the outage, and
// once when it ends; the states of every VM are then published again at once, and the VMs that
// went meanwhile withdrawn.
class VmUpdates {
 public:
  VmUpdates(const Context& ctx, std::string uri,
            std::string library = std::string(readings::libvirt_default_library),
            std::chrono::milliseconds answer_limit = std::chrono::seconds(10));
  VmUpdates(const VmUpdates&) = delete;
  VmUpdates& operator=(const VmUpdates&) = delete;

  // For Sources::vms, in the two-minute worker: every domain with its readings. Not read, with
  // no cause, while there is no connection: its fault is said once, by the session.
  Members members();

  // The session, for the control's calls.
  readings::LibvirtSession& session() { return *session_; }

 private:
  void on_changes(std::vector<readings::DomainChange>& changes, bool every_domain);
  void on_link(const std::string& fault);
  Context ctx_;
  FaultLog faults_;  // the session thread's
  bool lost_ = false;
  // Processor time of each active domain at the last members(), by uuid; the worker's.
  std::map<std::string, std::pair<unsigned long long, double>> cpu_before_;
  std::unique_ptr<readings::LibvirtSession> session_;  // last: it calls the members above
};

// A VM's readings between cycles in `state`: the state; the processor share empty unless it
// runs, the memory empty unless it holds it, as the cycle gives them. Those it keeps are left to
// the cycle.
readings::Member vm_between_cycles(const std::string& name, const std::string& state);

// Start, shutdown, restart and forced stop of the VMs the owner named (Control, with libvirt as
// its back-end): the switch's ON and OFF on vm/<name>/set, the buttons' PRESS on vm/<name>/restart
// and vm/<name>/force_stop. libvirt is asked through `session` for the domain named exactly so at
// each action, and that domain is acted on by its uuid; each call waits `action_limit` at most.
// `session` outlives the control.
class VmControl : public Control {
 public:
  VmControl(const Context& ctx, readings::LibvirtSession& session,
            std::chrono::milliseconds action_limit = std::chrono::seconds(60));

  // The topics to subscribe to: those of the controls of each VM named in `ctx.controlled`.
  static std::vector<std::string> command_topics(const Context& ctx);
};

}  // namespace ombrin::publish
