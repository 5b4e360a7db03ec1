/*
 * Keeps no list of its own: closures go straight to the pool, whose shutdown ends the queue.
 */
#include "foundation/PooledQueue.h"

namespace korimo {

PooledQueue::PooledQueue(std::string label, std::size_t width)
    : pool_(WorkerPool::make(std::move(label), width)) {}

PooledQueue::~PooledQueue() { pool_->shutdown(std::chrono::seconds(5)); }

void PooledQueue::async(Task task) { pool_->submit(std::move(task)); }

}  // namespace korimo
