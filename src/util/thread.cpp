/*
 * start_body packs the name and the body into a Start record and hands it to pthread_create.
 * thread_main then owns the record, names the thread and runs the body. join and detach clear
 * joinable_ first, so each handle is joined or detached at most once. Destruction and move
 * assignment join first.
 */
#include "util/thread.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace velmor::util {

namespace {

struct Start {
    // Zero-filled 16 bytes: up to 15 name bytes plus the terminator that pthread_setname_np needs.
    std::array<char, 16> name{};
    std::unique_ptr<Thread::Body> body;
};

extern "C" void* thread_main(void* arg) {
    // Owning the record frees it, and the body with it, when the body returns.
    const std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Named from inside, so that the name is set before any work and never on a thread
    // that has already gone.
    ::pthread_setname_np(::pthread_self(), start->name.data());
    start->body->run();
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() { join(); }

Result<Thread> Thread::start_body(std::string_view name, std::unique_ptr<Body> body) {
    auto start = std::make_unique<Start>();
    const std::size_t n = name.size() < 15 ? name.size() : 15;
    std::memcpy(start->name.data(), name.data(), n);
    start->body = std::move(body);

    Thread thread;
    const int err = ::pthread_create(&thread.handle_, nullptr, thread_main, start.get());
    if (err != 0) return fail(Error::from_errno(err));
    (void)start.release();  // now owned by thread_main
    thread.joinable_ = true;
    return thread;
}

void Thread::join() noexcept {
    if (!std::exchange(joinable_, false)) return;
    ::pthread_join(handle_, nullptr);
}

void Thread::detach() noexcept {
    if (!std::exchange(joinable_, false)) return;
    ::pthread_detach(handle_);
}

}  // namespace velmor::util
