// A serial work queue: one thread of its own runs the queued tasks one after
// the other, in the order they were queued.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quavora {

class SerialQueue {
public:
    explicit SerialQueue(const std::string& label);
    // Runs what is still queued, then ends the thread: joined, or left to end
    // by itself when the queue is destroyed by one of its own tasks.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the task and returns at once.
    void async(std::function<void()> task);
    // Runs the task on the queue after what is queued before it and waits for
    // it; a task of this queue that calls sync runs the new task in place.
    void sync(const std::function<void()>& task);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quavora
