// Scoped threads with explicit stacks and the balanced split rule.
#include "exec/parallel.h"

namespace dravik {

// Cuts a count of work into near-equal parts, and runs a borrowed body on its own pthread, holding
// an escaped exception in the object until join hands it out.
std::vector<uint64_t> split_balanced(uint64_t n, uint64_t k) {
    uint64_t parts = k == 0 ? 1 : (k < (n > 1 ? n : 1) ? k : (n > 1 ? n : 1));
    uint64_t q = n / parts, r = n % parts;
    std::vector<uint64_t> sizes;
    sizes.reserve(parts);
    for (uint64_t i = 0; i < parts; ++i) {
        // For n = 10 and k = 4, q = 2 and r = 2 give sizes 3, 3, 2, 2.
        uint64_t size = q + (i < r ? 1 : 0);
        if (size != 0) sizes.push_back(size);
    }
    return sizes;
}

void* ScopedThread::trampoline(void* self) {
    auto* t = static_cast<ScopedThread*>(self);
    try {
        t->call_(t->obj_);
    } catch (...) {
        t->escaped_ = std::current_exception();
    }
    return nullptr;
}

void ScopedThread::start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SCOPED_THREAD_STACK);
    int rc = pthread_create(&tid_, &attr, &ScopedThread::trampoline, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) stop("failed to spawn thread");
    joinable_ = true;
}

std::exception_ptr ScopedThread::join() {
    if (!joinable_) return nullptr;
    pthread_join(tid_, nullptr);
    joinable_ = false;
    // Read only after pthread_join, when the thread can no longer write escaped_.
    return std::exchange(escaped_, nullptr);
}

}  // namespace dravik
