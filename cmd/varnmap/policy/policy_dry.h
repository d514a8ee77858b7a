// A dry run of the throttle rules, for `policy --test`: each throttle rule
// is evaluated by the core's own arithmetic (throttle_eval.h) on a copy of
// its table, as `explain --dry-run` evaluates one call, so that rehearsing a
// request never counts it.  A shared table is copied from its map file,
// read under its semaphore (throttle_inspect.h); a table that is not there,
// and every private table (a new process starts with every slot free), is a
// table of free slots.  Nothing is written, created or held.
//
// The copies live as long as the dry run, one per table (shared or private,
// and context), so two rules of one request on one table count against each
// other as they would for real.  A dry run belongs to one thread.
#ifndef VARNMAP_POLICY_DRY_H
#define VARNMAP_POLICY_DRY_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "policy/policy_eval.h"
#include "policy/policy_rules.h"
#include "throttle_map.h"

namespace varnmap {

class PolicyDryRun {
  public:
    // Evaluates the throttle `rule` on the call's argument `arg` (the value,
    // ';' and the rule's parameters) on the copy of its table: rejected,
    // or accepted (detail "would hold N s" for a hold, capped as the
    // library caps it).
    RuleOutcome throttle(const PolicyRule &rule, const std::string &arg);

  private:
    // The copies, by (shared, context).
    std::map<std::pair<bool, int>, std::vector<throttle_t>> tables_;
};

} // namespace varnmap

#endif
