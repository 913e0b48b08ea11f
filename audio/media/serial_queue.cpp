#include "media/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quavora {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    std::thread thread;
    std::thread::id id;

    // The worker keeps the state alive until it has left the loop.
    static void run(std::shared_ptr<State> self, std::string name) {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->closing || !self->tasks.empty(); });
            if (self->tasks.empty()) return;  // closing and nothing left
            std::function<void()> task = std::move(self->tasks.front());
            self->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // whatever the task held is released off the lock
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(const std::string& label) : state_(std::make_shared<State>()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->thread = std::thread(&State::run, state_, label);
    state_->id = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closing = true;
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void SerialQueue::async(std::function<void()> task) {
    // Signalled under the lock: once it is released the task may run and
    // destroy this queue, so nothing of it is touched after that.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (std::this_thread::get_id() == state_->id) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        task();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

}  // namespace quavora
