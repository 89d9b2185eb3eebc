/*
 * Publishes libvirt's virtual machines and carries commands to them, over one session that
 * VmUpdates owns. The two-minute cycle pulls full readings through members(), while the session
 * pushes changes and link faults into the handlers set in the constructor. Pushed changes become
 * partial members, handed to the ledger functions that the cycle's steps share, and the client is
 * flushed after each batch. VmControl puts the same session behind a back-end that first finds a
 * domain, then acts on the identity found.
 */
#include "publish/vms.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "home_assistant/discovery.hpp"

namespace ombrin::publish {

// `families` must hold an entry named "vm": the search result is dereferenced as it is. The search
// runs once, on the first call.
const Family& vm_family() {
  static const Family& family = *std::find_if(families.begin(), families.end(),
                                              [](const Family& f) { return f.name == "vm"; });
  return family;
}

VmUpdates::VmUpdates(const Context& ctx, std::string uri, std::string library,
                     std::chrono::milliseconds answer_limit)
    : ctx_(ctx) {
  // Both handlers capture `this`, so the object must stay in place as long as the session can call
  // them.
  readings::LibvirtSession::Handlers handlers;
  handlers.changes = [this](std::vector<readings::DomainChange>& changes, bool every_domain) {
    on_changes(changes, every_domain);
  };
  handlers.link = [this](const std::string& fault) { on_link(fault); };
  session_ = std::make_unique<readings::LibvirtSession>(std::move(uri), std::move(handlers),
                                                        std::move(library), answer_limit);
}

Members VmUpdates::members() {
  Members m;
  const auto domains = session_->domains(m.error);
  // On null, `read` is not set, and family_step() returns before it touches the ledger: the VMs
  // already published stay as they are.
  if (!domains) {
    // libvirt's message, said by the cycle.
    m.error = printable(m.error);
    return m;
  }
  // A monotonic clock, so that setting the system time does not distort the span between two
  // calls; 2 s and 500000000 ns make 2.5.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // sysconf gives -1 when it cannot tell, which as unsigned would be 4294967295 cores: one is
  // taken instead.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  m.read = true;
  m.list = readings::vm_members(*domains, cpu_before_,
                                static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9,
                                cores > 0 ? static_cast<unsigned>(cores) : 1u);
  return m;
}

// For a VM already published, change() skips a reading left out, so its last value stands, but
// publishes an absent one as empty. A state that holds memory without running thus empties cpu and
// leaves memory alone.
readings::Member vm_between_cycles(const std::string& name, const std::string& state) {
  readings::Member member{name, {{"state", readings::Reading::text(state)}}};
  if (!readings::domain_runs(state)) member.values.emplace_back("cpu", readings::Reading::absent());
  if (!readings::domain_holds_memory(state)) {
    member.values.emplace_back("memory", readings::Reading::absent());
  }
  return member;
}

void VmUpdates::on_changes(std::vector<readings::DomainChange>& changes, bool every_domain) {
  if (every_domain) {
    // Undefined or renamed while nobody was told: withdrawn by the listing.
    std::vector<readings::Member> members;
    for (const readings::DomainChange& c : changes) {
      // Skipping the gone is enough: members_listed() withdraws each name held that the list
      // lacks, so an empty list withdraws every VM.
      if (!c.gone) members.push_back(vm_between_cycles(c.name, c.state));
    }
    members_listed(ctx_, vm_family(), members, faults_);
    ctx_.client->flush();
    return;
  }
  // Taken in the order given: a VM withdrawn first frees its name in topics for one that follows,
  // which would otherwise be turned away as a clash.
  for (const readings::DomainChange& c : changes) {
    if (c.gone) {
      member_gone(ctx_, vm_family(), c.name);
    } else {
      member_changed(ctx_, vm_family(), vm_between_cycles(c.name, c.state), faults_);
    }
  }
  ctx_.client->flush();
}

void VmUpdates::on_link(const std::string& fault) {
  // A daemon going away ends the connection one way, then the attempts to connect again fail
  // another: one line for the outage, and one when it ends.
  if (!fault.empty() && lost_) return;
  say_on_change(faults_, "libvirt", printable(fault));
  // Given "a", "b", then "": the first sets lost_, the second returns above, the third clears it,
  // so a later fault is said again.
  lost_ = !fault.empty();
}

namespace {

// libvirt as the control's back-end: a domain is found by its exact name, and acted on by its
// uuid.
class LibvirtControl : public ControlBackend {
 public:
  LibvirtControl(readings::LibvirtSession& session, std::chrono::milliseconds action_limit)
      : session_(session), action_limit_(action_limit) {}

  Found find(const std::string& name) override {
    readings::LibvirtSession::Found found = session_.find(name);
    return {std::move(found.uuid), std::move(found.fault)};
  }

  Outcome act(const std::string& identity, std::string_view action) override {
    const readings::LibvirtSession::Acted acted = session_.act(identity, action, action_limit_);
    using Kind = Outcome::Kind;
    switch (acted.kind) {
      case readings::LibvirtSession::Acted::Kind::done:
        return {Kind::done, {}};
      case readings::LibvirtSession::Acted::Kind::refused:
        return {Kind::refused, "by libvirt: " + printable(acted.message)};
      case readings::LibvirtSession::Acted::Kind::failed:
        break;
    }
    return {Kind::failed, printable(acted.message)};
  }

 private:
  readings::LibvirtSession& session_;
  std::chrono::milliseconds action_limit_;
};

}  // namespace

VmControl::VmControl(const Context& ctx, readings::LibvirtSession& session,
                     std::chrono::milliseconds action_limit)
    : Control(ctx, vm_family(), controlled_members(ctx, vm_family()),
              std::make_unique<LibvirtControl>(session, action_limit)) {}

// Uses the same set of names as the constructor, and needs no session.
std::vector<std::string> VmControl::command_topics(const Context& ctx) {
  return Control::command_topics(ctx, vm_family(), controlled_members(ctx, vm_family()));
}

}  // namespace ombrin::publish
