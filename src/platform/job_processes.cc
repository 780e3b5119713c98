/*
 * Works out which processes in a table belong to a job, and keeps the live jobs with their start
 * ticks. A claim begins with the processes already known and the orphans that fit, then walks down
 * to their descendants. EarliestOther yields the bound for otherJobStart; one mutex guards the job
 * list and the token counter.
 */
#include <algorithm>
#include <map>

#include "platform/job_processes.h"

namespace brindle::platform {

std::vector<ProcessRecord> ClaimJobMembers(const std::vector<ProcessRecord>& table, long long self,
                                           const std::set<ProcessIdentity>& roots,
                                           const std::set<ProcessIdentity>& known,
                                           unsigned long long jobStart,
                                           std::optional<unsigned long long> otherJobStart) {
  std::multimap<long long, const ProcessRecord*> children;  // by parent PID
  std::vector<const ProcessRecord*> pending;
  for (const ProcessRecord& p : table) {
    // The runner is never a member, so its other children are not claimed just for being below it.
    if (p.pid == self) continue;
    children.emplace(p.ppid, &p);
    const ProcessIdentity id{p.pid, p.start};
    // Matching PID and start together keeps a reused PID out.
    const bool ours = roots.count(id) || known.count(id);
    // An orphan handed to the runner: this job's when no other live job had begun
    // by the time it started (that one could have started it as well).
    const bool orphan =
        p.ppid == self && p.start >= jobStart && (!otherJobStart || p.start < *otherJobStart);
    // With jobStart 100 and otherJobStart 150, an orphan started at 120 is taken; one from 90 or
    // 150 is not.
    if (ours || orphan) pending.push_back(&p);
  }
  std::vector<ProcessRecord> members;
  std::set<long long> seen;
  while (!pending.empty()) {
    const ProcessRecord* p = pending.back();
    pending.pop_back();
    // A process can be queued twice, as a root and as another member's child.
    if (!seen.insert(p->pid).second) continue;
    members.push_back(*p);
    auto [from, to] = children.equal_range(p->pid);
    for (auto it = from; it != to; ++it) pending.push_back(it->second);
  }
  std::sort(members.begin(), members.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
  return members;
}

std::uint64_t JobProcessRegistry::Enter(unsigned long long start) {
  MutexLock lock(mu_);
  jobs_.emplace_back(++last_token_, start);
  return last_token_;
}

void JobProcessRegistry::Leave(std::uint64_t token) {
  MutexLock lock(mu_);
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [&](const auto& job) { return job.first == token; }),
              jobs_.end());
}

std::optional<unsigned long long> JobProcessRegistry::EarliestOther(std::uint64_t token) const {
  MutexLock lock(mu_);
  std::optional<unsigned long long> earliest;
  for (const auto& [t, start] : jobs_) {
    // The list is in order of entering, not necessarily of start, so the whole of it is scanned.
    if (t != token && (!earliest || start < *earliest)) earliest = start;
  }
  return earliest;
}

}  // namespace brindle::platform
