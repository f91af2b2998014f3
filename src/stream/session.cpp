#include "stream/session.hpp"

#include <sys/epoll.h>

#include <string>
#include <utility>

#include "net/socket.hpp"
#include "util/thread.hpp"

namespace velmor::stream {

// Shared with the sources' handlers for the length of one call: `ended` may release the session.
struct StreamSession::State : std::enable_shared_from_this<StreamSession::State> {
    const util::Fd& link;
    StreamParams params;
    SessionSettings settings;
    Ended ended;
    util::SessionFlag flag;
    SendCounters counters;
    std::unique_ptr<net::LinkUpkeep> upkeep;
    util::EventSource tick;
    util::Wakeup sender_done;
    util::EventSource sender_done_source;
    util::Thread sender;
    StreamEnd end = StreamEnd::flag_cleared;  // written by the sender before it signals
    StatsLine stats;
    bool streaming = false;  // the sender ran: the end sends a BYE
    bool over = false;

    State(const util::Fd& l, StreamParams p, SessionSettings s, Ended e, util::Wakeup w)
        : link(l), params(std::move(p)), settings(std::move(s)), ended(std::move(e)), sender_done(std::move(w)) {}

    void write_stats() {
        if (!params.verbose) return;
        const std::uint64_t full = params.ring_full ? params.ring_full->load(std::memory_order_relaxed) : 0;
        const std::string line = stats.next(counters, full);
        // A closed standard output is no reason to stop streaming: write errors are ignored.
        (void)std::fwrite(line.data(), 1, line.size(), settings.stats_out);
        (void)std::fflush(settings.stats_out);
    }

    // The session end, in its order. Returns whether this call ended it.
    bool finish() {
        if (over) return false;
        over = true;
        flag.clear();
        params.capture.wake->interrupt();
        sender.join();  // the sender's duplicate closes as its thread ends
        if (streaming) (void)net::send_datagram(link.get(), net::encode_bye(params.session));  // a failure changes nothing
        sender_done_source.reset();
        tick.reset();
        upkeep.reset();
        return true;
    }

    void report(StreamEnd how) {
        Ended call = std::move(ended);
        ended = nullptr;
        if (call) call(how);
    }
};

StreamSession::StreamSession(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

StreamSession::~StreamSession() {
    if (state_) state_->finish();
}

void StreamSession::stop() {
    const auto keep = state_;
    if (keep->finish()) keep->report(StreamEnd::flag_cleared);
}

const SendCounters& StreamSession::counters() const noexcept { return state_->counters; }

util::Result<std::unique_ptr<StreamSession>> StreamSession::start(util::EventLoop& loop, const util::Fd& link,
                                                                   StreamParams params,
                                                                   std::vector<capture::SampleConsumer> consumers,
                                                                   SessionSettings settings, Ended ended) {
    auto wakeup = util::Wakeup::create();
    if (!wakeup) return util::fail(std::move(wakeup.error()));
    auto state = std::make_shared<State>(link, std::move(params), std::move(settings), std::move(ended), std::move(*wakeup));
    State* s = state.get();
    // Without a capture's wake, the session's end still has one to wake the sender with.
    if (!s->params.capture.wake) s->params.capture.wake = std::make_shared<capture::SenderWake>();
    std::unique_ptr<StreamSession> session(new StreamSession(state));  // ends what started on every way out

    auto upkeep = net::LinkUpkeep::start(loop, link.get(), s->params.session, s->settings.timing.link);
    if (!upkeep) return util::fail(std::move(upkeep.error()));
    s->upkeep = std::move(*upkeep);
    auto tick = loop.add_periodic(s->settings.timing.tick, [s] {
        const auto keep = s->shared_from_this();
        s->write_stats();
        if (s->settings.every_tick) s->settings.every_tick();
    });
    if (!tick) return util::fail(std::move(tick.error()));
    s->tick = std::move(*tick);
    auto done = loop.add_io(s->sender_done.fd(), EPOLLIN, [s](std::uint32_t) {
        const auto keep = s->shared_from_this();
        s->sender_done.drain();
        if (s->finish()) s->report(s->end);
    });
    if (!done) return util::fail(std::move(done.error()));
    s->sender_done_source = std::move(*done);

    auto tx = link.duplicate();
    if (!tx) return util::fail(std::move(tx.error()).context("clone socket for tx"));
    auto sender = util::Thread::start("sender", [s, tx = std::move(*tx), consumers = std::move(consumers)]() mutable {
        StreamParams& p = s->params;
        SendOptions options;
        if (p.on_sender_start) options.follow_cycle_cpu = p.on_sender_start();
        options.mixer_rate = p.mixer_rate;
        options.resampler = std::move(p.resampler);
        options.meter = p.meter;
        s->end = send_loop(tx.get(), p.session, p.channels, p.frames, std::move(consumers), s->flag, s->counters,
                           s->settings.timing.send, p.capture, std::move(options));
        tx.reset();
        // The loop joins this thread and ends the session, unless it is ending it already.
        s->sender_done.signal();
    });
    if (!sender) return util::fail(std::move(sender.error()));
    s->sender = std::move(*sender);
    s->streaming = true;
    return session;
}

}  // namespace velmor::stream
