// See policy_dry.h.  The steps are explain's dry run (explain_throttle.cpp):
// the core parses the argument (nothing evaluated), the slots are read,
// _throttle_evaluate_slots evaluates the copy at the throttle clock's time
// and _throttle_decision_of caps a hold as the callout would; the event and
// trace lines the evaluation writes are dropped, since nothing happened.
#include "policy/policy_dry.h"

#include "throttle/throttle_inspect.h"
#include "throttle_attach.h"
#include "throttle_eval.h"
#include "varn_core.h"
#include "varn_stand_in.h"

namespace varnmap {

RuleOutcome PolicyDryRun::throttle(const PolicyRule &rule, const std::string &arg) {
    throttle_probe_t probe;
    throttle_address_t address;
    int context = -1;
    if (!_throttle_parse_arg(arg.data(), static_cast<int>(arg.size()), &probe, &context, &address,
                             nullptr))
        return {RuleResult::accepted, "no address in the argument: no table is asked"};
    bool shared = rule.routine == "vnthrottle" || rule.routine == "vnthrottle_debug";
    auto found = tables_.find({shared, context});
    if (found == tables_.end()) {
        std::vector<throttle_t> slots;
        const char *tmp = _throttle_map_dir();
        std::string err;
        if (!shared || tmp == nullptr || !throttle_read_table(tmp, context, &slots, &err))
            slots.assign(_throttle_hash_size, throttle_t{});
        found = tables_.emplace(std::make_pair(shared, context), std::move(slots)).first;
    }
    varnhost::record(true);
    int wait = _throttle_evaluate_slots(found->second.data(), &probe, _throttle_time());
    wait = _throttle_decision_of(probe.ip, wait, nullptr);
    varnhost::record(false);
    varnhost::clear_recorded();
    if (wait < 0)
        return {RuleResult::rejected, ""};
    return {RuleResult::accepted, wait > 0 ? "would hold " + std::to_string(wait) + " s" : ""};
}

} // namespace varnmap
