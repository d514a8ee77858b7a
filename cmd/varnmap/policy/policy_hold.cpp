// The watch over throttle calls (policy_hold.h): one thread that looks, every
// tick while a conversation is inside a throttle call, at how long the call
// has lasted and whether its client is still there, and signals the
// conversation's thread until a call it has cut has returned.
#include "policy/policy_hold.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

namespace varnmap {

namespace {

// How often the watcher looks: a gone client's hold ends within about this
// long, and a cut call is signalled again this often until it returns.
constexpr auto policy_hold_tick = std::chrono::milliseconds(50);

thread_local PolicyHoldSlot *policy_hold_current = nullptr;

// Does nothing: its only work is to end the hold's poll() with EINTR.
void policy_hold_woken(int) {}

} // namespace

// SIGURG is ignored by default, so one sent to the process from outside
// (out-of-band data on a socket set to signal) harms nothing; the simulation
// engine uses it the same way, in other runs of the command.
const int PolicyHolds::wake_signal = SIGURG;

const char *policy_hold_cut_words(HoldCut why) {
    switch (why) {
    case HoldCut::none:
        return "not cut";
    case HoldCut::client_gone:
        return "the client has gone";
    case HoldCut::max_hold:
        return "--max-hold reached";
    case HoldCut::stopping:
        return "the server is stopping";
    case HoldCut::shadow:
        return "the rule is in shadow mode";
    }
    return "?";
}

void PolicyHoldSlot::begin(bool shadow) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_call_ = true;
    shadow_ = shadow;
    call_++;
    began_ = std::chrono::steady_clock::now();
    cut_ = HoldCut::none;
    if (watch_ != nullptr)
        watch_->calls_.fetch_add(1, std::memory_order_relaxed);
}

HoldCut PolicyHoldSlot::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    in_call_ = false;
    if (watch_ != nullptr)
        watch_->calls_.fetch_sub(1, std::memory_order_relaxed);
    return cut_;
}

PolicyHolds::~PolicyHolds() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool PolicyHolds::start(std::string *error) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = policy_hold_woken;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the hold's poll() must end
    if (sigaction(wake_signal, &action, nullptr) != 0) {
        *error = std::string("policy: cannot set up the hold watch: ") + strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception &e) {
        *error = std::string("policy: cannot set up the hold watch: ") + e.what();
        return false;
    }
    return true;
}

void PolicyHolds::enter(PolicyHoldSlot *slot, int in_fd, int out_fd) {
    slot->watch_ = this;
    slot->thread_ = pthread_self();
    slot->in_fd_ = in_fd;
    slot->out_fd_ = out_fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(slot);
    }
    wake_.notify_one();
}

void PolicyHolds::leave(PolicyHoldSlot *slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

void PolicyHolds::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    look_locked();
}

void PolicyHolds::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (slots_.empty()) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_for(lock, policy_hold_tick);
        if (!quit_ && calls_.load(std::memory_order_relaxed) > 0)
            look_locked();
    }
}

// Cuts the calls that are past --max-hold (or all, when stopping), signals
// again those already cut, and asks the others' clients whether they are
// still there.
void PolicyHolds::look_locked() {
    auto now = std::chrono::steady_clock::now();
    std::vector<target> under_way;
    for (PolicyHoldSlot *s : slots_) {
        std::lock_guard<std::mutex> lock(s->mutex_);
        if (!s->in_call_)
            continue;
        HoldCut why = s->cut_;
        if (why == HoldCut::none && stopping_)
            why = HoldCut::stopping;
        if (why == HoldCut::none && s->shadow_)
            why = HoldCut::shadow;
        if (why == HoldCut::none && now - s->began_ >= std::chrono::seconds(max_hold_))
            why = HoldCut::max_hold;
        if (why == HoldCut::none) {
            under_way.push_back({s, s->call_, HoldCut::client_gone});
            continue;
        }
        s->cut_ = why;
        pthread_kill(s->thread_, wake_signal);
    }
    for (const target &t : gone_locked(under_way))
        cut(t);
}

// The calls of `under_way` whose client has closed or half-closed the
// connection (or whose output is broken).  The watch's mutex keeps the
// slots, and so their descriptors, open.
std::vector<PolicyHolds::target> PolicyHolds::gone_locked(const std::vector<target> &under_way) {
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    for (size_t i = 0; i < under_way.size(); i++) {
        const PolicyHoldSlot *s = under_way[i].slot;
        fds.push_back({s->in_fd_, POLLRDHUP, 0});
        owner.push_back(i);
        if (s->out_fd_ != s->in_fd_) {
            fds.push_back({s->out_fd_, 0, 0}); // POLLERR and POLLHUP are always told
            owner.push_back(i);
        }
    }
    std::vector<target> gone;
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
        return gone;
    for (size_t j = 0; j < fds.size(); j++) {
        bool left = (fds[j].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (left && (gone.empty() || gone.back().slot != under_way[owner[j]].slot))
            gone.push_back(under_way[owner[j]]);
    }
    return gone;
}

// Cuts `t`'s call, unless it has returned (or another has begun) since it
// was seen.
void PolicyHolds::cut(const target &t) {
    std::lock_guard<std::mutex> lock(t.slot->mutex_);
    if (!t.slot->in_call_ || t.slot->call_ != t.call || t.slot->cut_ != HoldCut::none)
        return;
    t.slot->cut_ = t.why;
    pthread_kill(t.slot->thread_, wake_signal);
}

PolicyHoldSlot *policy_hold_slot() {
    return policy_hold_current;
}

PolicyHoldScope::PolicyHoldScope(PolicyHolds *watch, int in_fd, int out_fd) : watch_(watch) {
    if (watch_ == nullptr)
        return;
    watch_->enter(&slot_, in_fd, out_fd);
    policy_hold_current = &slot_;
}

PolicyHoldScope::~PolicyHoldScope() {
    if (watch_ == nullptr)
        return;
    policy_hold_current = nullptr;
    watch_->leave(&slot_);
}

} // namespace varnmap
