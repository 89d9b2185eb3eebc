#include "publish/vms.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "publish/discovery.hpp"

namespace ombrin::publish {

const Family& vm_family() {
  static const Family& family = *std::find_if(families.begin(), families.end(),
                                              [](const Family& f) { return f.name == "vm"; });
  return family;
}

VmUpdates::VmUpdates(const Context& ctx, std::string uri, std::string library,
                     std::chrono::milliseconds answer_limit)
    : ctx_(ctx) {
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
  if (!domains) {
    // libvirt's message, said by the cycle.
    m.error = printable(m.error);
    return m;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  m.read = true;
  m.list = readings::vm_members(*domains, cpu_before_,
                                static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9,
                                cores > 0 ? static_cast<unsigned>(cores) : 1u);
  return m;
}

namespace {

// The members of `family` in the ledger of `ctx`, as their names stand in topics.
std::set<std::string> published_members(const Context& ctx, const Family& family) {
  std::set<std::string> names;
  if (!ctx.ledger) return names;
  const std::string prefix = ctx.topics.state_topic(std::string(family.name) + "/");
  std::lock_guard lock(ctx.ledger->mutex);
  const auto found = ctx.ledger->published.find(family.name);
  if (found == ctx.ledger->published.end()) return names;
  for (const auto& entry : found->second) {
    const std::string_view topic = entry.first;
    if (!topic.starts_with(prefix)) continue;
    const std::string_view rest = topic.substr(prefix.size());
    names.emplace(rest.substr(0, rest.find('/')));
  }
  return names;
}

}  // namespace

void VmUpdates::on_changes(std::vector<readings::DomainChange>& changes, bool every_domain) {
  if (every_domain) {
    // Undefined or renamed while nobody was told: gone now. A name as it stands in topics is its
    // own.
    std::set<std::string> gone = published_members(ctx_, vm_family());
    for (const readings::DomainChange& c : changes) gone.erase(member_topic_name(c.name));
    for (const std::string& name : gone) member_gone(ctx_, vm_family(), name);
  }
  for (const readings::DomainChange& c : changes) {
    if (c.gone) {
      member_gone(ctx_, vm_family(), c.name);
    } else {
      const readings::Member member{c.name, {{"state", readings::Reading::text(c.state)}}};
      member_changed(ctx_, vm_family(), member, faults_);
    }
  }
  ctx_.client->flush();
}

void VmUpdates::on_link(const std::string& fault) {
  // A daemon going away ends the connection one way, then the attempts to connect again fail
  // another: one line for the outage, and one when it ends.
  if (!fault.empty() && lost_) return;
  say_on_change(faults_, "libvirt", printable(fault));
  lost_ = !fault.empty();
}

}  // namespace ombrin::publish
